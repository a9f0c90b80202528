// A small daemon stand-in for the start-up and signal tests:
//   log_child start|quiet <dir>          initLog (console on|off), one record, exit 0
//   log_child term|segv|abort <dir> <n>  initLog, n records from each of four
//                                        threads, then SIGTERM to the process
//                                        (saying "signalled <ns>" with the time on
//                                        CLOCK_MONOTONIC on standard error first),
//                                        a write to an unmapped page, or abort()
//   log_child term-quiet <dir> <n>       term with the console off: the threads
//                                        hand their records over far faster than
//                                        the log writer writes them
//   log_child long <dir> <n>             initLog, n records from each of four
//                                        threads, those of two of them 6000 bytes
//                                        longer, exit 0
//   log_child term-busy <dir> <n>        initLog, four threads that log until the
//                                        end (or 250,000 records each, fewer than
//                                        the 30 kept files hold); once each has
//                                        logged n records, SIGTERM to each of them
//                                        every 200 us
//   log_child term-ignored <dir>         for a parent that ignores SIGTERM: initLog,
//                                        a record, SIGTERM to the process, and once its
//                                        end has put the ignoring back, another record;
//                                        the console written out, exit 0
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KivAsyncLog.h"
#include "KivConsole.h"
#include "KivLog.h"

namespace {

constexpr int kUsage = 64;
constexpr int kSurvived = 3;
constexpr int kEndNotSeen = 4;

constexpr size_t kLongPadding = 6000;

// A padded record carries a run of its thread's letter after its numbers; only the
// even threads pad theirs.
void log_from_threads(int records, size_t padding = 0) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, records, padding] {
            const std::string pad(t % 2 == 0 ? padding : 0, static_cast<char>('a' + t));
            for (int i = 0; i < records; ++i) {
                if (pad.empty()) {
                    KIV_INFO << "t" << t << "r" << i;
                } else {
                    KIV_INFO << "t" << t << "r" << i << pad;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// A real fault, not a raised signal: the handler returns and the store faults
// again under the restored action.
__attribute__((noinline)) void write_to_unmapped_page() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::exit(kUsage);
    }
    *static_cast<volatile int*>(page) = 1;
}

// Threads that log "t<t>r<i>" until the process ends, so that signals meet them
// inside their console writes. Should a busy machine hold the end up, they stop
// before their records fill more files than the log keeps, and wait for it.
[[noreturn]] void log_until_the_end_then_signal_each(int records) {
    constexpr int kMostRecords = 250000;
    std::atomic<int> started{0};
    std::vector<pthread_t> threads;
    for (int t = 0; t < 4; ++t) {
        std::thread thread([t, records, &started] {
            for (int i = 0; i < kMostRecords; ++i) {
                KIV_INFO << "t" << t << "r" << i;
                if (i == records) {
                    started.fetch_add(1);
                }
            }
            // Alive, so that the signals still find the thread.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(60));
            }
        });
        threads.push_back(thread.native_handle());
        thread.detach();
    }
    while (started.load() < 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        for (const pthread_t thread : threads) {
            pthread_kill(thread, SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::_Exit(kSurvived);
}

// For a parent that times the end: written straight to the descriptor, ahead of
// anything the console still holds.
void say_signalled() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int length = std::snprintf(line, sizeof(line), "signalled %lld\n",
                                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (write(STDERR_FILENO, line, static_cast<size_t>(length)) != length) {
        std::_Exit(kUsage);
    }
}

bool sigterm_ignored() {
    struct sigaction action {};
    return sigaction(SIGTERM, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

int log_across_an_ignored_sigterm() {
    KIV_INFO << "before the end";
    kill(getpid(), SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sigterm_ignored()) {
        if (std::chrono::steady_clock::now() > end) {
            return kEndNotSeen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    KIV_INFO << "after the end";
    KivConsole::flush(KivConsole::kEndWait);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return kUsage;
    }
    const std::string mode = argv[1];
    KivLog::instance().initLog(mode != "quiet" && mode != "term-quiet", argv[2]);

    if (mode == "start" || mode == "quiet") {
        KIV_INFO << "tcpserver init";
        return 0;
    }
    if (mode == "term-ignored") {
        return log_across_an_ignored_sigterm();
    }
    if (argc < 4) {
        return kUsage;
    }
    if (mode == "term-busy") {
        log_until_the_end_then_signal_each(std::atoi(argv[3]));
    }
    if (mode == "long") {
        log_from_threads(std::atoi(argv[3]), kLongPadding);
        return 0;
    }
    log_from_threads(std::atoi(argv[3]));
    if (mode == "term" || mode == "term-quiet") {
        say_signalled();
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        KIV_INFO << "still running";
        return kSurvived;
    }
    if (mode == "segv") {
        write_to_unmapped_page();
        return kSurvived;
    }
    if (mode == "abort") {
        std::abort();
    }
    return kUsage;
}
