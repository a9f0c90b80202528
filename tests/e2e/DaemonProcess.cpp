/*
 * Runs one child process for end-to-end tests. The constructor makes a private working directory
 * under /tmp, optionally with a config file. start spawns the child there through posix_spawn in a
 * process group of its own, and a reader thread moves the child's piped stdout and stderr into
 * buffers guarded by m_mutex. waitForOutput, stdoutText, stdoutArrival and stderrText read those
 * buffers under the same lock and are woken by m_outputChanged. childEnded notes the child's end
 * without reaping it, and the destructor kills the group, reaps the child, stops the reader
 * through the stop pipe and removes the directory.
 */
#include "tests/e2e/DaemonProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// Handed to posix_spawn so that the child inherits the test's whole environment, KIV_IN_NAMESPACE
// included.
extern char** environ;

namespace kiv::e2e {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// A pipe whose both ends close on exec; posix_spawn's dup2 clears that flag on the
// child's copies only.
bool makePipe(std::array<int, 2>& ends) { return pipe2(ends.data(), O_CLOEXEC) == 0; }

}  // namespace

// Closes the held descriptor only when it is valid, so reset() on an empty UniqueFd is harmless;
// start and readOutput use reset() to drop a stream that is not to be read any more.
void UniqueFd::reset(int fd) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
}

DaemonProcess::DaemonProcess(const std::optional<std::string>& configText) {
    // Checked before anything is created, so outside the namespace nothing is made under the
    // shared /tmp and m_workDir stays empty, which later makes start return false.
    if (std::getenv("KIV_IN_NAMESPACE") == nullptr) {
        ADD_FAILURE() << "DaemonProcess refuses to run outside tests/e2e/nsrun (KIV_IN_NAMESPACE is not set): "
                         "register this test with NAMESPACE so that /tmp is private";
        return;
    }
    // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the path of the directory
    // it created.
    char pattern[] = "/tmp/kiv-daemon-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "cannot create a working directory under /tmp: " << errnoText(errno);
        return;
    }
    m_workDir = pattern;
    if (!configText) return;

    std::error_code error;
    // Errors land in error instead of throwing; they are checked together with the stream state
    // after the write, so a missing directory and a failed write give the same failure.
    std::filesystem::create_directory(m_workDir + "/config", error);
    std::ofstream file(m_workDir + "/config/config.ini", std::ios::binary);
    file << *configText;
    file.close();
    if (error || !file) {
        ADD_FAILURE() << "cannot write " << m_workDir << "/config/config.ini";
        // An empty m_workDir makes start refuse to run the child.
        m_workDir.clear();
    }
}

DaemonProcess::~DaemonProcess() {
    // m_pid is positive only after a successful start; the negative id addresses the whole group,
    // so descendants in that group die too.
    if (m_pid > 0) {
        // The unreaped child still holds its process id, so the group id cannot
        // have been reused by an unrelated process.
        kill(-m_pid, SIGKILL);
        // Retried on EINTR so that the child is really reaped before the reader is stopped.
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Writing to the stop pipe wakes the reader's poll, so join returns even while some other
    // process still holds the write ends of the output pipes open.
    if (m_reader.joinable()) {
        const char stop = 0;
        (void)!write(m_stopWrite.get(), &stop, 1);
        m_reader.join();
    }
    if (!m_workDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_workDir, error);
    }
}

bool DaemonProcess::start(const std::string& executable, const std::vector<std::string>& args,
                          const std::optional<std::string>& stdoutFile) {
    ChildStdio stdio;
    stdio.stdoutFile = stdoutFile;
    return start(executable, args, stdio);
}

bool DaemonProcess::start(const std::string& executable, const std::vector<std::string>& args,
                          const ChildStdio& stdio) {
    if (m_workDir.empty()) return false;  // the constructor has reported why
    if (m_pid > 0) {
        ADD_FAILURE() << "DaemonProcess::start called twice";
        return false;
    }

    // Three pipes: stdout, stderr, and the stop pipe through which the destructor ends the reader.
    std::array<int, 2> out{}, err{}, stop{};
    if (!makePipe(out) || !makePipe(err) || !makePipe(stop)) {
        ADD_FAILURE() << "pipe2: " << errnoText(errno);
        return false;
    }
    // Wrapped at once so every early return closes all six ends; the write ends close when start
    // returns, which leaves the child's copies as the only writers, so the reader sees end of file
    // when those close.
    UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]), stopRead(stop[0]),
        stopWrite(stop[1]);

    // The child runs in the working directory, so relative paths must be resolved here.
    const std::string program = std::filesystem::absolute(executable).string();
    const std::string stdoutPath =
        stdio.stdoutFile ? std::filesystem::absolute(*stdio.stdoutFile).string() : std::string();
    const auto closed = [&](int fd) {
        return std::find(stdio.closed.begin(), stdio.closed.end(), fd) != stdio.closed.end();
    };
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argStrings, which therefore must outlive the posix_spawn call below.
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added, so this chdir comes before the open of stdoutPath,
    // which is why that path was made absolute.
    posix_spawn_file_actions_addchdir_np(&actions, m_workDir.c_str());
    if (closed(STDIN_FILENO)) {
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    } else {
        // stdin is /dev/null unless closed, so the child never reads the test's own input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (closed(STDOUT_FILENO)) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        // Every branch that does not use the stdout pipe drops its read end; the reader then sees
        // -1 for that stream and waits only on stderr, so stdoutText stays empty.
        outRead.reset();
    } else if (stdio.stdoutFile) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        outRead.reset();
    } else if (stdio.stdoutFd >= 0) {
        // The caller keeps its own descriptor; the child gets a copy as descriptor 1.
        posix_spawn_file_actions_adddup2(&actions, stdio.stdoutFd, STDOUT_FILENO);
        outRead.reset();
    } else {
        posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    }
    if (closed(STDERR_FILENO)) {
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
        errRead.reset();
    } else {
        posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
    }
    // Sockets of the test (a simulated peer's listener, say) must not live on in the
    // child: a peer that stops has to be gone for the daemon too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // Its own process group, so that the destructor also ends what it started, and
    // the default signal actions, which the daemon's handlers later restore.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // SETSIGDEF with a full set puts every signal back to its default action, even ones the test
    // process ignores, and SETSIGMASK with an empty set starts the child with nothing blocked.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group id 0 makes the child's pid its group id, which is what the destructor's kill(-m_pid)
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t signals;
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence errnoText(spawned).
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << errnoText(spawned);
        return false;
    }
    m_pid = pid;
    // The stop pipe's ends move into members: the reader polls m_stopRead and the destructor
    // writes to m_stopWrite.
    m_stopRead = std::move(stopRead);
    m_stopWrite = std::move(stopWrite);
    // The reader thread takes ownership of both read ends and closes them when it finishes.
    m_reader = std::thread(&DaemonProcess::readOutput, this, std::move(outRead), std::move(errRead));
    return true;
}

void DaemonProcess::readOutput(UniqueFd stdoutFd, UniqueFd stderrFd) {
    std::array<UniqueFd*, 2> streams{&stdoutFd, &stderrFd};
    std::array<std::string*, 2> buffers{&m_stdout, &m_stderr};
    while (stdoutFd.get() >= 0 || stderrFd.get() >= 0) {
        std::array<pollfd, 3> fds{};
        // A stream already reset has descriptor -1, which poll skips, so an ended stream never
        // wakes the loop again.
        for (std::size_t i = 0; i < streams.size(); ++i) fds[i] = {streams[i]->get(), POLLIN, 0};
        fds[2] = {m_stopRead.get(), POLLIN, 0};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop request wins over any data still pending in the pipes.
        if (fds[2].revents != 0) break;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(streams[i]->get(), chunk, sizeof chunk);
            // The stamp is taken right after the read and before the lock, so a test holding the
            // lock cannot delay it.
            const auto readAt = std::chrono::steady_clock::now();
            if (got < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (got > 0) {
                buffers[i]->append(chunk, static_cast<std::size_t>(got));
                // Each entry records where this piece ends in m_stdout; reads of "first\n" and
                // then "second\n" give ends 6 and 13.
                if (buffers[i] == &m_stdout) m_stdoutArrivals.push_back({m_stdout.size(), readAt});
            } else {
                // End of file, or a read error other than EINTR, ends this stream for good.
                streams[i]->reset();
            }
            m_outputChanged.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputClosed = true;
    m_outputChanged.notify_all();
}

bool DaemonProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Stops waiting when the text appears or the reader has finished; the search is repeated
    // afterwards, so both timeout and closed output give false unless the text is there.
    m_outputChanged.wait_for(lock, timeout,
                             [&] { return m_stdout.find(text) != std::string::npos || m_outputClosed; });
    return m_stdout.find(text) != std::string::npos;
}

std::string DaemonProcess::stdoutText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stdout;
}

std::optional<std::chrono::steady_clock::time_point> DaemonProcess::stdoutArrival(std::size_t offset) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries are sorted by end because m_stdout only grows, so upper_bound finds the first piece
    // ending after offset. With ends 6 and 13, offsets 0 to 5 map to the first piece, 6 to 12 to
    // the second, and 13 to none.
    const auto piece = std::upper_bound(m_stdoutArrivals.begin(), m_stdoutArrivals.end(), offset,
                                        [](std::size_t at, const Arrival& arrival) { return at < arrival.end; });
    if (piece == m_stdoutArrivals.end()) return std::nullopt;
    return piece->at;
}

std::string DaemonProcess::stderrText() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stderr;
}

bool DaemonProcess::sendSignal(int sig) {
    // An unreaped child still owns its pid and kill would succeed, so a child that has ended is
    // detected here instead.
    if (m_pid <= 0 || childEnded()) return false;
    return kill(m_pid, sig) == 0;
}

// Looks without reaping: the zombie keeps the process id and group id reserved
// until the destructor has killed the group.
bool DaemonProcess::childEnded() {
    // The result is cached, so later calls skip waitid.
    if (m_exit) return true;
    siginfo_t info{};
    // With WNOHANG, si_pid stays 0 while the child runs; WNOWAIT leaves the child waitable for the
    // destructor.
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != m_pid) {
        return false;
    }
    ProcessExit exit;
    if (info.si_code == CLD_EXITED) {
        exit.exitCode = info.si_status;
    } else {
        // Any other si_code means a signal ended the child; exitCode then keeps its default of -1.
        exit.signal = info.si_status;
    }
    m_exit = exit;
    return true;
}

std::optional<ProcessExit> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polled every 5 ms because childEnded never blocks.
    while (!childEnded()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Output that the child wrote just before its end may still be in the pipes;
    // a descendant that keeps them open only delays this until the deadline.
    std::unique_lock<std::mutex> lock(m_mutex);
    // This wait shares the same deadline, so timeout bounds the whole call, not each part.
    m_outputChanged.wait_until(lock, deadline, [&] { return m_outputClosed; });
    return m_exit;
}

}  // namespace kiv::e2e
