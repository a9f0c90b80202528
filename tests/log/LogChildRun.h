#pragma once

// Runs the log's child program (tests/log/LogChild.cpp, at KIV_LOG_CHILD) and reads
// what it leaves: its status, its standard output and error, its log files.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "tests/core/JoiningThread.h"

namespace logtest {

struct ChildResult {
    int status = 0;
    std::string output; // standard output
    std::string errors; // standard error
};

// Reads standard output and standard error of a child until both close; false when
// `timeout` passes first.
inline bool read_both(int outFd, int errFd, std::string& output, std::string& errors, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&output, &errors};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
            if (n > 0) {
                texts[i]->append(chunk, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
    return true;
}

struct ChildSetup {
    // The child's standard output goes to this file instead of the pipe that the test
    // reads, and `output` stays empty: a regular file takes output as fast as any child
    // writes it, a FIFO as fast as its reader takes it.
    std::string stdoutFile;
    // The child starts with SIGTERM ignored, as under a parent that ignores it.
    bool ignoreSigterm = false;
    // Runs on a thread of its own while the child runs, given its pid.
    std::function<void(pid_t)> whileRunning;
};

inline ChildResult run_child(const std::vector<std::string>& args, const ChildSetup& setup = {}) {
    int pipeFds[2];
    int errorFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errorFds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int outFd = setup.stdoutFile.empty()
                              ? pipeFds[1]
                              : open(setup.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(outFd, STDOUT_FILENO);
        dup2(errorFds[1], STDERR_FILENO);
        if (setup.ignoreSigterm) {
            signal(SIGTERM, SIG_IGN);
        }
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // The sanitizer runtime must not catch the faults itself: the child
        // has to die by them under the action it started with.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") +
                                    ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        // A report of the thread sanitizer ends the child at once (exit status 66), also
        // one that a signal would end before it could exit with that status.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":handle_segv=0:handle_abort=0:halt_on_error=1").c_str(),
               1);
        std::vector<char*> argv;
        std::string program = KIV_LOG_CHILD;
        argv.push_back(program.data());
        std::vector<std::string> copies(args);
        for (auto& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    close(errorFds[1]);
    ChildResult result;
    std::optional<kivtest::JoiningThread> beside;
    if (setup.whileRunning) {
        beside.emplace([&setup, pid] { setup.whileRunning(pid); });
    }
    // The term child sleeps 10 s should SIGTERM not end it.
    constexpr std::chrono::seconds kChildBound{30};
    if (!read_both(pipeFds[0], errorFds[0], result.output, result.errors, kChildBound)) {
        std::string command = "log_child";
        for (const auto& arg : args) {
            command += " " + arg;
        }
        ADD_FAILURE() << command << " had not ended within " << kChildBound.count() << " s";
        kill(pid, SIGKILL);
    }
    close(pipeFds[0]);
    close(errorFds[0]);
    EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
    return result;
}


inline std::vector<std::filesystem::path> log_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    // "YYYYmmdd_HHMMSS.log.<n>.txt"
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 24) {
            continue;
        }
        const std::string number = name.substr(20, name.size() - 24);
        if (all_digits(name.substr(0, 8)) && name.compare(8, 1, "_") == 0 &&
            all_digits(name.substr(9, 6)) && name.compare(15, 5, ".log.") == 0 &&
            all_digits(number) && name.compare(name.size() - 4, 4, ".txt") == 0) {
            files.push_back(entry.path());
        }
    }
    return files;
}


} // namespace logtest
