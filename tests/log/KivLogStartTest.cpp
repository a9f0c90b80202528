// The log started as the daemon starts it, and ended by signals, each in a
// child process (tests/log/LogChild.cpp) with a temporary log directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogDirEntries.h"
#include "LogTestSupport.h"

namespace fs = std::filesystem;

namespace {

struct ChildResult {
    int status = 0;
    std::string output; // standard output
    std::string errors; // standard error
};

// Reads standard output and standard error of a child until both close; false when
// `timeout` passes first.
bool read_both(int outFd, int errFd, std::string& output, std::string& errors, std::chrono::seconds timeout) {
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

// With stdoutFile, the child's standard output goes to that file, which takes output
// as fast as any child writes it, and `output` stays empty. With ignoreSigterm the
// child starts with SIGTERM ignored, as under a parent that ignores it.
ChildResult run_child(const std::vector<std::string>& args, const std::string& stdoutFile = {},
                      bool ignoreSigterm = false) {
    int pipeFds[2];
    int errorFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errorFds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int outFd =
            stdoutFile.empty() ? pipeFds[1] : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(outFd, STDOUT_FILENO);
        dup2(errorFds[1], STDERR_FILENO);
        if (ignoreSigterm) {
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
        const char* tsan = std::getenv("TSAN_OPTIONS");
        setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":handle_segv=0:handle_abort=0").c_str(), 1);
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

std::vector<fs::path> log_files(const fs::path& dir) {
    std::vector<fs::path> files;
    // "YYYYmmdd_HHMMSS.log.<n>.txt"
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 24) {
            continue;
        }
        const std::string number = name.substr(20, name.size() - 24);
        if (logtest::all_digits(name.substr(0, 8)) && name.compare(8, 1, "_") == 0 &&
            logtest::all_digits(name.substr(9, 6)) && name.compare(15, 5, ".log.") == 0 &&
            logtest::all_digits(number) && name.compare(name.size() - 4, 4, ".txt") == 0) {
            files.push_back(entry.path());
        }
    }
    return files;
}

std::time_t local_time_of_name(const std::string& name) {
    std::tm parts{};
    EXPECT_NE(strptime(name.c_str(), "%Y%m%d_%H%M%S", &parts), nullptr) << name;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

TEST(KivLogStartTest, StartUpOpensAFileNamedAfterTheStartTime) {
    const struct {
        const char* name;
        const char* mode;
        bool populate;
        bool echoed;
    } cases[] = {
        {"missing directory and parents", "start", false, true},
        {"forty entries present", "start", true, true},
        {"console off", "quiet", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir temp;
        const fs::path dir = c.populate ? temp.path() : temp.path() / "a" / "b" / "c";
        if (c.populate) {
            logtest::populate_forty_entries(dir, std::time(nullptr) - 100000);
        }

        const std::time_t before = std::time(nullptr);
        const ChildResult child = run_child({c.mode, dir.string() + "/"});
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

        const auto files = log_files(dir);
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        EXPECT_TRUE(name.size() > 10 && name.compare(name.size() - 10, 10, ".log.1.txt") == 0) << name;
        const std::time_t started = local_time_of_name(name);
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);

        const std::string text = logtest::read_file(files[0]);
        const auto header = logtest::parse_header(text);
        ASSERT_TRUE(header) << text;
        EXPECT_EQ(header->level, "INFO");
        const std::string prefix = "tests/log/LogChild:main:";
        const std::string suffix = "行";
        const std::string& location = header->location;
        ASSERT_GT(location.size(), prefix.size() + suffix.size()) << location;
        EXPECT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
        EXPECT_EQ(location.compare(location.size() - suffix.size(), suffix.size(), suffix), 0) << location;
        EXPECT_TRUE(logtest::all_digits(
            location.substr(prefix.size(), location.size() - prefix.size() - suffix.size())))
            << location;
        EXPECT_EQ(header->rest, "tcpserver init \n\n");
        EXPECT_EQ(child.output, c.echoed ? text : "");
        if (c.populate) {
            EXPECT_EQ(logtest::entry_names(dir), logtest::pruned_forty_entries(name));
        }
    }
}

// Without a usable log directory the daemon keeps its console echo and says why
// the directory stays empty.
TEST(KivLogStartTest, UnusableLogDirectoryIsReportedAndTheEchoGoesOn) {
    const ChildResult child = run_child({"start", "/proc/no-such-dir/"});
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_NE(child.output.find("tcpserver init"), std::string::npos) << child.output;
    const std::string prefix = "kivsecRovav: cannot open log file /proc/no-such-dir/";
    const std::string suffix = ".log.1.txt: No such file or directory; logging to the console only until it opens\n";
    const std::string& line = child.errors;
    ASSERT_EQ(line.size(), prefix.size() + 15 + suffix.size()) << line; // the start time, YYYYmmdd_HHMMSS
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix), 0) << line;
}

// Records longer than one write that a pipe keeps whole, echoed by two threads while
// two others echo short ones, still reach standard output whole and each once.
TEST(KivLogStartTest, LongAndShortRecordsOfConcurrentThreadsAreEchoedWhole) {
    // About 3.6 MB: within the console's buffer, so that none is dropped however
    // slowly this test reads.
    const int perThread = 300;
    logtest::TempDir dir;
    const ChildResult child = run_child({"long", dir.dir(), std::to_string(perThread)});
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

    const auto echoed = logtest::split_records(child.output);
    ASSERT_EQ(echoed.size(), 4u * perThread);
    std::vector<int> next(4, 0);
    for (const auto& record : echoed) {
        const std::string arguments = logtest::arguments_of(record);
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(arguments.c_str(), "t %d r %d ", &t, &i), 2) << record.substr(0, 200);
        ASSERT_TRUE(t >= 0 && t < 4) << record.substr(0, 200);
        const std::string numbers = "t " + std::to_string(t) + " r " + std::to_string(i) + " ";
        const std::string pad = t % 2 == 0 ? std::string(6000, static_cast<char>('a' + t)) + " " : "";
        EXPECT_EQ(arguments, numbers + pad) << "thread " << t;
        EXPECT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

// Every record logged before the signal is in the file, whole and in each
// thread's order, and the child ends by that signal.
TEST(KivLogStartTest, FatalSignalsKeepTheWholeLog) {
    const int perThread = 500;
    const struct {
        const char* mode;
        int signal;
    } cases[] = {
        {"term", SIGTERM},
        {"segv", SIGSEGV},
        {"abort", SIGABRT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        logtest::TempDir dir;
        const ChildResult child = run_child({c.mode, dir.dir(), std::to_string(perThread)});
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
        EXPECT_EQ(WTERMSIG(child.status), c.signal);

        const auto files = log_files(dir.path());
        ASSERT_EQ(files.size(), 1u);
        const std::string text = logtest::read_file(files[0]);
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
        auto records = logtest::split_records(text);
        ASSERT_EQ(records.size(), 4u * perThread);
        std::vector<int> next(4, 0);
        for (const auto& record : records) {
            int t = -1;
            int i = -1;
            ASSERT_EQ(std::sscanf(logtest::arguments_of(record).c_str(), "t %d r %d ", &t, &i), 2) << record;
            ASSERT_TRUE(t >= 0 && t < 4) << record;
            ASSERT_EQ(i, next[t]) << record;
            ++next[t];
        }

        // The console saw the same records, in the order the threads echoed them.
        auto echoed = logtest::split_records(child.output);
        std::sort(records.begin(), records.end());
        std::sort(echoed.begin(), echoed.end());
        EXPECT_EQ(echoed, records);
    }
}

// The thread and record numbers of "t<t>r<i>" records, as one list of record
// numbers per thread, in the order of the text; false when a record has another form.
bool numbers_by_thread(const std::vector<std::string>& records, std::vector<std::vector<uint64_t>>& numbers) {
    numbers.assign(4, {});
    for (const auto& record : records) {
        int t = -1;
        int i = -1;
        if (std::sscanf(logtest::arguments_of(record).c_str(), "t %d r %d ", &t, &i) != 2 || t < 0 || t >= 4) {
            ADD_FAILURE() << "not a record of the logging threads: " << record;
            return false;
        }
        numbers[t].push_back(static_cast<uint64_t>(i));
    }
    return true;
}

// Standard output without the console's drop notices, and the lines that those say
// were dropped: a console that cannot keep up drops whole lines and counts them.
std::string without_drop_notices(const std::string& text, uint64_t& dropped) {
    static const std::string kNotice = "kivsecRovav: standard output was blocked, ";
    std::string kept;
    dropped = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        unsigned long long lines = 0;
        if (text.compare(start, kNotice.size(), kNotice) == 0 &&
            std::sscanf(text.c_str() + start + kNotice.size(), "%llu lines dropped\n", &lines) == 1) {
            dropped += lines;
        } else {
            kept.append(text, start, end - start);
        }
        start = end;
    }
    return kept;
}

// SIGTERM again and again to threads that are busy writing to the console: the
// process ends by it, the file holds each thread's records from its first on, whole
// and without a gap, and standard output holds whole records in each thread's order,
// every record of the file among them but those the console said it dropped (a
// loaded machine lets its buffer fill). A handler that waited on what the
// interrupted thread holds would give up on the console, and its records with it.
TEST(KivLogStartTest, SigtermToThreadsInTheMiddleOfConsoleWritesLosesNoConsoleLine) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        logtest::TempDir dir;
        const fs::path console = dir.path() / "console.txt";
        const fs::path logDir = dir.path() / "log";
        const ChildResult child = run_child({"term-busy", logDir.string() + "/", "200"}, console.string());
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << ", standard error: " << child.errors;
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM);

        const auto files = log_files(logDir);
        ASSERT_EQ(files.size(), 1u);
        uint64_t dropped = 0;
        const std::string echo = without_drop_notices(logtest::read_file(console), dropped);
        std::vector<std::vector<uint64_t>> written;
        std::vector<std::vector<uint64_t>> echoed;
        ASSERT_TRUE(numbers_by_thread(logtest::split_records(logtest::read_file(files[0])), written));
        ASSERT_TRUE(numbers_by_thread(logtest::split_records(echo), echoed));
        uint64_t neverEchoed = 0;
        for (int t = 0; t < 4; ++t) {
            SCOPED_TRACE("thread " + std::to_string(t));
            ASSERT_GE(written[t].size(), 200u);
            EXPECT_EQ(written[t], logtest::numbers_from(0, written[t].size()));
            EXPECT_TRUE(logtest::rising(echoed[t])) << "standard output has a thread's records out of order";
            for (const uint64_t number : written[t]) {
                neverEchoed += std::binary_search(echoed[t].begin(), echoed[t].end(), number) ? 0 : 1;
            }
        }
        EXPECT_LE(neverEchoed, dropped) << neverEchoed
                                        << " records of the log file never reached standard output, and the console"
                                           " said it dropped "
                                        << dropped << " lines";
        if (HasFailure()) {
            return;
        }
    }
}

// The names that a log started within `seconds` from now gets, as FIFOs that take no
// more than their pipe holds unless someone reads them: a log disk that stalls. Fewer
// than the 30 entries that start-up keeps.
std::vector<fs::path> fifos_for_the_next(int seconds, const fs::path& dir) {
    std::vector<fs::path> fifos;
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second < now + seconds; ++second) {
        std::tm local{};
        localtime_r(&second, &local);
        char name[64];
        std::strftime(name, sizeof(name), "%Y%m%d_%H%M%S.log.1.txt", &local);
        fifos.push_back(dir / name);
        EXPECT_EQ(mkfifo(fifos.back().c_str(), 0600), 0) << fifos.back() << ": " << std::strerror(errno);
    }
    return fifos;
}

// Reads the FIFOs a little at a time, as a slow disk takes a log, on a thread of its
// own that ends with it.
class SlowFifoReader {
public:
    explicit SlowFifoReader(const std::vector<fs::path>& fifos) {
        for (const auto& fifo : fifos) {
            m_fds.push_back(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                read_some(4096);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            read_some(SIZE_MAX);
        });
    }
    ~SlowFifoReader() {
        stop();
        for (const int fd : m_fds) {
            close(fd);
        }
    }
    SlowFifoReader(const SlowFifoReader&) = delete;
    SlowFifoReader& operator=(const SlowFifoReader&) = delete;

    // Stops reading, once the FIFOs hold nothing more; what was read.
    const std::string& stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_text;
    }

private:
    void read_some(size_t limit) {
        char chunk[4096];
        for (const int fd : m_fds) {
            for (size_t taken = 0; taken < limit;) {
                const ssize_t n = read(fd, chunk, std::min(sizeof(chunk), limit - taken));
                if (n <= 0) {
                    break;
                }
                m_text.append(chunk, static_cast<size_t>(n));
                taken += static_cast<size_t>(n);
            }
        }
    }

    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::string m_text;
    std::thread m_thread;
};

// A log file that takes nothing, or takes it so slowly (400 kB/s) that a backlog of
// some 8 MB, 20 s of reading, waits behind it: SIGTERM still ends the process, by
// SIGTERM, within the log's patience (the child lives on 10 s after the signal should
// the end hang), and what reached the log is whole records in each thread's order.
TEST(KivLogStartTest, SigtermEndsTheProcessInBoundedTimeWhenTheLogFileStalls) {
    const struct {
        const char* name;
        int perThread;
        bool read;
    } cases[] = {
        {"a log file that takes nothing", 2000, false},
        {"a backlog behind a slow log file", 20000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir dir;
        const auto fifos = fifos_for_the_next(20, dir.path());
        std::optional<SlowFifoReader> reader;
        if (c.read) {
            reader.emplace(fifos);
        }
        const ChildResult child = run_child({"term", dir.dir(), std::to_string(c.perThread)});
        ASSERT_TRUE(WIFSIGNALED(child.status))
            << "status " << child.status << " (exit status 3: still running 10 s after SIGTERM)";
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM);
        for (const auto& file : log_files(dir.path())) {
            const std::string name = file.filename().string();
            EXPECT_TRUE(fs::is_fifo(file) || name.compare(name.size() - 6, 6, ".1.txt") != 0)
                << file << ": the child started later than the FIFOs' seconds";
        }
        if (!reader) {
            continue;
        }
        const std::string& taken = reader->stop();
        std::vector<std::string> records = logtest::split_records(taken);
        // The end may come in the middle of a write to the pipe.
        if (taken.size() >= 2 && taken.compare(taken.size() - 2, 2, "\n\n") != 0) {
            records.pop_back();
        }
        std::vector<std::vector<uint64_t>> numbers;
        ASSERT_TRUE(numbers_by_thread(records, numbers));
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(numbers[t], logtest::numbers_from(0, numbers[t].size())) << "thread " << t;
        }
    }
}

// A daemon whose parent ignored SIGTERM lives on after it, echoing its records but
// no longer writing them to its file: the end's pause of the console is lifted.
TEST(KivLogStartTest, AfterASigtermThatTheParentIgnoresTheEchoGoesOn) {
    logtest::TempDir dir;
    const ChildResult child = run_child({"term-ignored", dir.dir()}, {}, true);
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status;
    ASSERT_EQ(WEXITSTATUS(child.status), 0) << "exit status 4: the end never put SIGTERM's ignoring back";

    std::vector<std::string> echoed;
    for (const auto& record : logtest::split_records(child.output)) {
        echoed.push_back(logtest::arguments_of(record));
    }
    EXPECT_EQ(echoed, (std::vector<std::string>{"before the end ", "after the end "}))
        << "standard output: " << child.output;
    const auto files = log_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const auto written = logtest::split_records(logtest::read_file(files[0]));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(logtest::arguments_of(written[0]), "before the end ");
}

} // namespace
