#include <malloc.h>

#include <csignal>

#include "KivAsyncLog.h"
#include "KivGlobalInfoManager.h"
#include "KivLog.h"
#include "KivManagerFactory.h"
#include "KivTcpClientMgr.h"

namespace {

// Bodies of many megabytes come and go on several threads: buffers that large are
// given back to the system when freed, instead of glibc raising its thresholds and
// keeping freed ones resident in each thread's arena.
void boundLargeBuffers() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

int serveInit() {
    boundLargeBuffers();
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
