#pragma once

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The process-wide switch of the diagnostic log: console echo, file logger and
// the handler of the fatal signals.
class KivLog {
public:
    static KivLog& instance();

    // Installs the fatal-signal handler, sets the console echo, prepares and
    // prunes `dir` (which must end with '/') and starts the file logger on a
    // file named after the start time. Called once, before other threads exist.
    void initLog(const bool& console, const std::string& dir);
    // The console echo: the record's text to standard output, which never keeps the
    // logging thread waiting.
    void logProCallBack(std::string text);
    // Keeps the `maxFiles` newest entries of `dir` that are not directories.
    void deleteLogFile(const std::string& dir, int maxFiles);

    KivLog(const KivLog&) = delete;
    KivLog& operator=(const KivLog&) = delete;

private:
    KivLog();
    friend void sigHander(int sig);

    // The thread that ends the daemon on SIGTERM, which the handler only wakes: it
    // stops and closes the file log, writes out the console and puts back the earlier
    // action, then raises the signal again. Outside the handler, it waits on no lock
    // that the thread the signal interrupted might hold, and all of its waits together
    // end by one deadline, so a stalled disk or console cannot keep the process alive.
    void awaitTermination();
    // Puts back the action that sig had before initLog; false when there was none
    // or it could not be put back (reported on standard error). Async-signal-safe:
    // lookups in maps whose entries exist from construction on, sigaction(2) and write(2).
    bool restoreEarlierAction(int sig);

    // initLog may hold it on a log disk that hangs: the SIGTERM end only tries it, until
    // its deadline.
    std::recursive_mutex m_logMutex;
    int m_maxLogFiles = 30;
    bool m_fileLog = true;
    // Read by every echo without the mutex.
    std::atomic<bool> m_console{true};
    // One entry per handled signal from construction on, so that the handler
    // never changes the map itself; an empty value means nothing to restore.
    std::map<int, std::optional<struct sigaction>> m_oldActions;
    std::map<int, std::string> m_sigNames;
};

// Handler of SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV and SIGTERM. SIGTERM only wakes
// the daemon's termination thread (see KivLog), so the handler never waits, whichever
// thread it interrupts. A fault signal saves the log and writes out the console, each
// a bounded wait that skips what the interrupted thread holds, and puts back the
// signal's earlier action: the fault then recurs under it.
void sigHander(int sig);
