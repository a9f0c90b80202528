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

// Handler of SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV and SIGTERM: saves the log,
// writes out the console (each a bounded wait) and puts back the signal's earlier
// action. For SIGTERM it then raises the signal again, so that the earlier action
// (normally: end the process) follows with the whole log on disk; a fault recurs
// under the earlier action by itself.
void sigHander(int sig);
