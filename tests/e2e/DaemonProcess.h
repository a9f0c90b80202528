#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::e2e {

// How a child ended: signal is the terminating signal, or 0 when it exited with exitCode.
struct ProcessExit {
    int exitCode = -1;
    int signal = 0;
};

// Owns one file descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd;
};

// Where a child's standard streams go instead of the defaults (stdin from /dev/null,
// stdout and stderr captured).
struct ChildStdio {
    // stdout to this file (created or truncated).
    std::optional<std::string> stdoutFile;
    // stdout to this descriptor of the caller: the write end of a pipe or a terminal
    // that the test reads when it chooses.
    int stdoutFd = -1;
    // Standard descriptors (0, 1, 2) that the child starts without.
    std::vector<int> closed;
};

// One child process in a fresh working directory under /tmp, with its stderr and
// (unless ChildStdio sends it elsewhere) its stdout captured. Usable only inside
// tests/e2e/nsrun (KIV_IN_NAMESPACE set), where /tmp is a private tmpfs; elsewhere it
// fails the test and starts nothing.
class DaemonProcess {
public:
    // Prepares the working directory; writes config/config.ini when configText is given.
    explicit DaemonProcess(const std::optional<std::string>& configText);
    // Kills the child's process group, reaps the child and removes the working directory.
    ~DaemonProcess();

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Spawns executable with args in the working directory; fails the test on error.
    // With stdoutFile the child's stdout goes to that file (created or truncated)
    // instead of being captured.
    bool start(const std::string& executable, const std::vector<std::string>& args = {},
               const std::optional<std::string>& stdoutFile = std::nullopt);
    bool start(const std::string& executable, const std::vector<std::string>& args, const ChildStdio& stdio);

    const std::string& workDir() const { return m_workDir; }
    pid_t pid() const { return m_pid; }

    // True once stdout contains text; false on timeout or when stdout closed without it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    std::string stdoutText() const;
    // When the byte at offset of stdoutText() was read from the child; nullopt while it
    // has not been. Stamped as it is read, however late the test looks at it.
    std::optional<std::chrono::steady_clock::time_point> stdoutArrival(std::size_t offset) const;
    std::string stderrText() const;

    // Sends sig to the child alone; false when it has already ended.
    bool sendSignal(int sig);
    // The child's end, once it has ended and its output has been read; nullopt on timeout.
    std::optional<ProcessExit> waitForExit(std::chrono::milliseconds timeout);

private:
    void readOutput(UniqueFd stdoutFd, UniqueFd stderrFd);
    bool childEnded();

    std::string m_workDir;
    pid_t m_pid = -1;
    std::optional<ProcessExit> m_exit;  // set when the child has ended, still unreaped
    UniqueFd m_stopRead;                // readable once the reader is to end early
    UniqueFd m_stopWrite;
    std::thread m_reader;

    mutable std::mutex m_mutex;
    std::condition_variable m_outputChanged;
    std::string m_stdout;
    // One for each piece of stdout read: where it ends in m_stdout, and when it came.
    struct Arrival {
        std::size_t end;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Arrival> m_stdoutArrivals;
    std::string m_stderr;
    bool m_outputClosed = false;
};

}  // namespace kiv::e2e
