#include <csignal>

#include "KivAsyncLog.h"
#include "KivGlobalInfoManager.h"
#include "KivLog.h"
#include "KivManagerFactory.h"
#include "KivTcpClientMgr.h"

namespace {

int serveInit() {
    // A peer that vanishes while we write to it must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    KivGlobalInfoManager::getInstance()->loadConfig();
    KivLog::instance().initLog(true, "/var/log/kivsecRovav/");
    KIV_INFO << "tcpserver init";

    auto clientMgr = KivManagerFactory::getInstance()->getTcpClientManager();
    clientMgr->init();
    // Keeps this thread for the life of the process.
    clientMgr->start();
    clientMgr.reset();
    return 0;
}

}  // namespace

int main() {
    return serveInit();
}
