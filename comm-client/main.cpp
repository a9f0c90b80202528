#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "KivAsyncLog.h"
#include "KivConsole.h"
#include "KivGlobalInfoManager.h"
#include "KivLog.h"
#include "KivManagerFactory.h"
#include "KivTcpClientMgr.h"

namespace {

// Started with standard input, output or error closed, the daemon would hand their
// numbers to the first files it opens: the log file as descriptor 1 would take the
// console's writes too. Runs before every other initialiser of the program.
__attribute__((constructor(101))) void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lower ones are open by now, so this takes fd itself.
            open("/dev/null", O_RDWR);
        }
    }
}

// Batches of a few hundred kilobytes pass through several buffers each; returned to the
// kernel after every batch, each new buffer is faulted in afresh, which costs more than
// the copies themselves. Freed heap up to kKeptHeapBytes stays for the next batch; a
// buffer above kOwnMappingBytes gets a mapping of its own, handed back once freed, so
// that large bodies do not stay resident after their command.
void tuneAllocator() {
    constexpr int kOwnMappingBytes = 2 << 20;
    constexpr int kKeptHeapBytes = 4 << 20;
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
}

int serveInit() {
    tuneAllocator();
    // A peer that vanishes while we write to it must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    KivConsole::takeProtobufReports();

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
