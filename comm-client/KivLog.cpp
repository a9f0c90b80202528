#include "KivLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

#include "KivAsyncLog.h"
#include "KivAsyncLogger.h"
#include "KivConsole.h"
#include "KivDeadline.h"
#include "KivFileWriter.h"

namespace {

constexpr int kKeptFiles = 30;
constexpr uint32_t kRollSizeMb = 5;
// The whole end on SIGTERM, log and console together, from the signal on.
constexpr std::chrono::milliseconds kTerminationBound{2000};

// "sigaction - <name>: <error text>" on standard error, as perror writes it, built
// without allocating or stdio: the handler reports this too.
void report_sigaction_failure(const std::string& name) {
    const char* const reason = strerrordesc_np(errno);
    char message[160];
    size_t length = 0;
    for (const char* part : {"sigaction - ", name.c_str(), ": ", reason != nullptr ? reason : "Unknown error", "\n"}) {
        const size_t size = std::min(std::strlen(part), sizeof(message) - length);
        std::memcpy(message + length, part, size);
        length += size;
    }
    for (size_t written = 0; written < length;) {
        const ssize_t n = ::write(STDERR_FILENO, message + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        written += static_cast<size_t>(n);
    }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    sigHander(sig);
}

// Posted by the handler (sem_post is async-signal-safe); never destroyed, so that a
// signal during exit still finds it.
sem_t g_termination;

std::string start_time_file_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::snprintf(name, sizeof(name), "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(name) + ".log";
}

} // namespace

KivLog& KivLog::instance() {
    static KivLog log;
    return log;
}

KivLog::KivLog()
    : m_sigNames{{SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
                 {SIGFPE, "SIGFPE"}, {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"}} {
    for (const auto& [sig, name] : m_sigNames) {
        m_oldActions[sig] = std::nullopt;
    }
}

void KivLog::initLog(const bool& console, const std::string& dir) {
    std::lock_guard<std::recursive_mutex> lock(m_logMutex);

    // The SIGTERM thread waits before the handler is in place, and acts only once
    // initLog is done, whose lock it takes.
    static const bool watching = [this] {
        sem_init(&g_termination, 0, 0);
        std::thread(&KivLog::awaitTermination, this).detach();
        return true;
    }();
    (void)watching;

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    for (const auto& [sig, name] : m_sigNames) {
        // The earlier action is stored before ours is in place, so that a
        // signal arriving in between finds it.
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0) {
            m_oldActions[sig] = previous;
            if (sigaction(sig, &action, nullptr) == 0) {
                continue;
            }
        }
        m_oldActions[sig].reset();
        report_sigaction_failure(name);
    }

    m_console.store(console, std::memory_order_relaxed);
    if (console) {
        KivAsyncLog::m_callback = [this](std::string text) { logProCallBack(std::move(text)); };
    } else {
        KivAsyncLog::m_callback = nullptr;
    }

    m_fileLog = true;
    m_maxLogFiles = kKeptFiles;
    *KivAsyncLog::m_logConfigPtr = {0, 10, kKeptFiles, 0};
    KivAsyncLog::loglevel.store(static_cast<uint32_t>(KivAsyncLog::LogLevel::INFO));

    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    deleteLogFile(dir, m_maxLogFiles);

    if (m_fileLog) {
        auto logger = std::make_unique<KivAsyncLog::AsyncLogger>(
            KivAsyncLog::UnboundedQueueTag{}, dir, start_time_file_name(), kRollSizeMb);
        // Published before an earlier logger goes, so no statement sees a dead one.
        KivAsyncLog::atomic_asynclogger.store(logger.get(), std::memory_order_release);
        KivAsyncLog::asynclogger.swap(logger);
    }
}

void KivLog::logProCallBack(std::string text) {
    if (!m_console.load(std::memory_order_relaxed)) {
        return;
    }
    // Records end with an empty line; the echo drops the last newline of the two.
    text.resize(std::strlen(text.c_str()));
    if (text.empty()) {
        text.push_back('\n');
    } else {
        text.back() = '\n';
    }
    KivConsole::out().write(text);
}

void KivLog::deleteLogFile(const std::string& dir, int maxFiles) {
    KivAsyncLog::FileWriter::deleteLogFile(dir, maxFiles);
}

void KivLog::awaitTermination() {
    while (sem_wait(&g_termination) != 0) {
    }
    // One deadline for every wait that follows: a console found stuck is not waited
    // for again, and a stalled log disk does not add its wait to the console's.
    const KivDeadline deadline = KivDeadline::after(kTerminationBound);
    // initLog holds the lock while it opens the first log file; without it, there is
    // no logger yet to end. Tried until the deadline rather than a timed lock: the thread
    // sanitizer does not see a timed lock's wait on the monotonic clock take the mutex.
    std::unique_lock<std::recursive_mutex> lock(m_logMutex, std::defer_lock);
    deadline.waitFor([&lock] { return lock.try_lock(); });
    if (KivAsyncLog::AsyncLogger* logger = KivAsyncLog::atomic_asynclogger.load(std::memory_order_acquire)) {
        logger->shutdown(deadline);
    }
    KivConsole::flush(KivConsole::kEndWait, deadline);
    // The end must not cut a later line in two on the console.
    KivConsole::pauseWrites(KivConsole::kEndWait, deadline);
    // With the earlier action put back (normally: end the process), the signal takes it.
    if (restoreEarlierAction(SIGTERM)) {
        raise(SIGTERM);
    }
    // An earlier action that let the process live: the echo goes on.
    KivConsole::resumeWrites();
}

bool KivLog::restoreEarlierAction(int sig) {
    const auto entry = m_oldActions.find(sig);
    if (entry == m_oldActions.end() || !entry->second) {
        return false;
    }
    const bool restored = sigaction(sig, &*entry->second, nullptr) == 0;
    if (!restored) {
        // Both maps hold every handled signal from construction on.
        report_sigaction_failure(m_sigNames.find(sig)->second);
    }
    entry->second.reset();
    return restored;
}

void sigHander(int sig) {
    const int savedErrno = errno;
    if (sig == SIGTERM) {
        sem_post(&g_termination);
        errno = savedErrno;
        return;
    }
    if (KivAsyncLog::AsyncLogger* logger = KivAsyncLog::atomic_asynclogger.load(std::memory_order_acquire)) {
        logger->shutdown_from_signal();
    }
    // What the console still holds goes out before the process ends.
    KivConsole::flush(KivConsole::kEndWait);
    KivLog::instance().restoreEarlierAction(sig);
    errno = savedErrno;
}
