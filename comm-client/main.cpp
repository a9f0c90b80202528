#include <csignal>
#include <thread>

#include "KivAsyncLog.h"
#include "KivGlobalInfoManager.h"
#include "KivLog.h"

namespace {

int serveInit() {
    // A peer that vanishes while we write to it must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);

    KivGlobalInfoManager::getInstance()->loadConfig();
    KivLog::instance().initLog(true, "/var/log/kivsecRovav/");
    KIV_INFO << "tcpserver init";

    for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}

}  // namespace

int main() {
    return serveInit();
}
