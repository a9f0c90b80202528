// The log ended by signals, SIGTERM and the faults, each end in a child process
// (tests/log/LogChild.cpp) with a temporary log directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogChildRun.h"
#include "LogTestSupport.h"
#include "tests/core/Waiting.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logtest::ChildResult;
using logtest::ChildSetup;
using logtest::log_files;
using logtest::run_child;

namespace {

// The seconds from the moment a term child sent itself SIGTERM (its "signalled" line
// on standard error) until now, right after it ended.
std::optional<double> seconds_since_signalled(const ChildResult& child) {
    const size_t at = child.errors.find("signalled ");
    long long signalled = 0;
    if (at == std::string::npos || std::sscanf(child.errors.c_str() + at, "signalled %lld", &signalled) != 1) {
        ADD_FAILURE() << "the child did not say when it signalled; standard error: " << child.errors;
        return std::nullopt;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec * 1000000000LL + now.tv_nsec - signalled) / 1e9;
}

// The number n of "<start>.log.<n>.txt".
unsigned file_number(const fs::path& file) {
    const std::string name = file.filename().string();
    return static_cast<unsigned>(std::stoul(name.substr(20, name.size() - 24)));
}

// The text of every log file of one run, in the order of their numbers. A file is
// only followed by another when it rolled, which it does past 5 MiB.
std::string log_text_in_order(const fs::path& dir) {
    constexpr uintmax_t kRollSize = 5 * 1024 * 1024;
    auto files = log_files(dir);
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return file_number(a) < file_number(b); });
    std::string text;
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(file_number(files[i]), i + 1) << files[i] << ": the files of one run are numbered from 1 on";
        if (i + 1 < files.size()) {
            EXPECT_GT(fs::file_size(files[i]), kRollSize) << files[i] << " was followed by "
                                                          << files[i + 1].filename() << " before it reached the roll size";
        }
        text += logtest::read_file(files[i]);
    }
    return text;
}

// Every record logged before the signal is in the file, whole and in each
// thread's order, and the child ends by that signal.
TEST(KivLogSignalTest, FatalSignalsKeepTheWholeLog) {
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
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << ", standard error: " << child.errors;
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

// The records of a log text, without a last one that the end cut: a log writer still
// writing when its time ran out is stopped in the middle of a write.
std::vector<std::string> records_but_one_the_end_cut(const std::string& text) {
    std::vector<std::string> records = logtest::split_records(text);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") != 0) {
        records.pop_back();
    }
    return records;
}

// SIGTERM again and again to threads that are busy writing to the console: the
// process ends by it, the file holds each thread's records from its first on, whole
// and without a gap, and standard output holds whole records in each thread's order,
// every record of the file among them but those the console said it dropped (a
// loaded machine lets its buffer fill). A handler that waited on what the
// interrupted thread holds would give up on the console, and its records with it.
TEST(KivLogSignalTest, SigtermToThreadsInTheMiddleOfConsoleWritesLosesNoConsoleLine) {
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        logtest::TempDir dir;
        const fs::path console = dir.path() / "console.txt";
        const fs::path logDir = dir.path() / "log";
        ChildSetup setup;
        setup.stdoutFile = console.string();
        const ChildResult child = run_child({"term-busy", logDir.string() + "/", "200"}, setup);
        ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status << ", standard error: " << child.errors;
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM);

        // The threads go on logging until the end stops the log, which a busy machine can
        // leave some time to: they may fill more than one file.
        const std::string logText = log_text_in_order(logDir);
        uint64_t dropped = 0;
        const std::string echo = without_drop_notices(logtest::read_file(console), dropped);
        std::vector<std::vector<uint64_t>> written;
        std::vector<std::vector<uint64_t>> echoed;
        ASSERT_TRUE(numbers_by_thread(records_but_one_the_end_cut(logText), written));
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

// How long the SIGTERM end may take in all, from the signal on, and what a busy
// machine may add between that bound and the process's death.
constexpr double kTerminationBound = 2.0;
constexpr double kEndLeeway = 2.5;

// SIGTERM as soon as four threads have handed over 15,000 records each, most of which
// the log writer has not written by then (without the console, handing a record over
// costs far less than writing it): the end gives the writer what it needs of its bound,
// and every record whose statement returned reaches the files. The thread sanitizer
// slows the writer tenfold and more: on a busy machine it wrote no more than some
// 14,000 records within the bound, so there the burst is 1,000 records each.
TEST(KivLogSignalTest, SigtermRightAfterABurstOfRecordsWritesEveryOneOfThem) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kPerThread = 1000;
#else
    constexpr int kPerThread = 15000;
#endif
    logtest::TempDir dir;
    const fs::path logDir = dir.path() / "log";
    const ChildResult child = run_child({"term-quiet", logDir.string() + "/", std::to_string(kPerThread)});
    const auto ended = seconds_since_signalled(child);
    ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM)
        << "status " << child.status << ", standard error: " << child.errors;
    ASSERT_TRUE(ended);

    std::vector<std::vector<uint64_t>> numbers;
    ASSERT_TRUE(numbers_by_thread(records_but_one_the_end_cut(log_text_in_order(logDir)), numbers));
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(numbers[t], logtest::numbers_from(0, kPerThread))
            << "thread " << t << ": " << numbers[t].size() << " of its " << kPerThread
            << " records reached the log; the process ended " << *ended << " s after the signal"
            << (*ended >= kTerminationBound ? ", when the end's bound had run out: the log writer was too slow" : "");
    }
}

// The names of the first file that a log started within `seconds` from now gets.
std::vector<fs::path> first_log_names_for_the_next(int seconds, const fs::path& dir) {
    std::vector<fs::path> names;
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second < now + seconds; ++second) {
        std::tm local{};
        localtime_r(&second, &local);
        char name[64];
        std::strftime(name, sizeof(name), "%Y%m%d_%H%M%S.log.1.txt", &local);
        names.push_back(dir / name);
    }
    return names;
}

// Those names as FIFOs that take no more than their pipe holds unless someone reads
// them: a log disk that stalls. Fewer than the 30 entries that start-up keeps.
std::vector<fs::path> fifos_for_the_next(int seconds, const fs::path& dir) {
    const std::vector<fs::path> fifos = first_log_names_for_the_next(seconds, dir);
    for (const auto& fifo : fifos) {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo << ": " << std::strerror(errno);
    }
    return fifos;
}

// Reads the FIFOs a little at a time, `step` bytes of each every 10 ms, as a slow disk
// takes a log or a slow terminal its output, on a thread of its own that ends with it.
class SlowFifoReader {
public:
    explicit SlowFifoReader(const std::vector<fs::path>& fifos, size_t step = 4096) {
        for (const auto& fifo : fifos) {
            m_fds.push_back(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        m_thread = std::thread([this, step] {
            while (!m_stop.load()) {
                read_some(step);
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

// However the log's disk and the console stall, alone or together, SIGTERM ends the
// process, by SIGTERM, within the end's one bound after the signal (the child lives on
// 10 s after it should the end hang), and not before it, for something stalls in every
// row: a wait that found something stuck is not made again, and the waits for the log
// and for the console do not add up. The log file takes nothing, or takes it so slowly
// (400 kB/s) that a backlog of some 8 MB, 20 s of reading, waits behind it; what reached
// it then is whole records in each thread's order. A standard output that is read slowly
// but steadily (100 kB/s) never stalls the console: behind a log that used up the bound,
// only the end's deadline stops its wait for some 800 kB of echo, which would keep the
// end going some 5 s past its bound.
TEST(KivLogSignalTest, SigtermEndsWithinOneBoundWhateverStalls) {
    enum class Log { Takes, TakesNothing, TakesSlowly };
    enum class Console { Takes, TakesNothing, TakesSlowly };
    const struct {
        const char* name;
        int perThread;
        Log log;
        Console console;
    } cases[] = {
        {"a log file that takes nothing", 2000, Log::TakesNothing, Console::Takes},
        {"a backlog behind a slow log file", 20000, Log::TakesSlowly, Console::Takes},
        {"a standard output that nobody reads", 2000, Log::Takes, Console::TakesNothing},
        {"a log file and a standard output that take nothing", 2000, Log::TakesNothing, Console::TakesNothing},
        {"a log file that takes nothing and a slow standard output", 2000, Log::TakesNothing, Console::TakesSlowly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir dir;
        logtest::TempDir consoleDir;
        std::vector<fs::path> fifos;
        if (c.log != Log::Takes) {
            fifos = fifos_for_the_next(20, dir.path());
        }
        std::optional<SlowFifoReader> reader;
        if (c.log == Log::TakesSlowly) {
            reader.emplace(fifos);
        }
        ChildSetup setup;
        setup.stdoutFile = (consoleDir.path() / "console").string();
        if (c.console != Console::Takes) {
            ASSERT_EQ(mkfifo(setup.stdoutFile.c_str(), 0600), 0) << std::strerror(errno);
        }
        int unreadConsole = -1;
        if (c.console == Console::TakesNothing) {
            // Opened and never read: once its pipe is full, the console takes nothing.
            unreadConsole = open(setup.stdoutFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(unreadConsole, 0) << std::strerror(errno);
        }
        std::optional<SlowFifoReader> consoleReader;
        if (c.console == Console::TakesSlowly) {
            consoleReader.emplace(std::vector<fs::path>{setup.stdoutFile}, 1024);
        }
        const ChildResult child = run_child({"term", dir.dir(), std::to_string(c.perThread)}, setup);
        const auto ended = seconds_since_signalled(child);
        if (unreadConsole >= 0) {
            close(unreadConsole);
        }
        ASSERT_TRUE(WIFSIGNALED(child.status))
            << "status " << child.status << " (exit status 3: still running 10 s after SIGTERM), standard error: "
            << child.errors;
        EXPECT_EQ(WTERMSIG(child.status), SIGTERM);
        ASSERT_TRUE(ended);
        EXPECT_GE(*ended, kTerminationBound)
            << "the end gave up on what stalled after " << *ended << " s, before its bound of " << kTerminationBound
            << " s";
        EXPECT_LT(*ended, kTerminationBound + kEndLeeway)
            << "the end took " << *ended << " s, its bound is " << kTerminationBound << " s";
        for (const auto& file : log_files(dir.path())) {
            const std::string name = file.filename().string();
            EXPECT_TRUE(c.log == Log::Takes || fs::is_fifo(file) || name.compare(name.size() - 6, 6, ".1.txt") != 0)
                << file << ": the child started later than the FIFOs' seconds";
        }
        if (!reader) {
            continue;
        }
        std::vector<std::vector<uint64_t>> numbers;
        ASSERT_TRUE(numbers_by_thread(records_but_one_the_end_cut(reader->stop()), numbers));
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(numbers[t], logtest::numbers_from(0, numbers[t].size())) << "thread " << t;
        }
    }
}

// Read leases on the names that a log started within `seconds` from now gets. A process
// that opens one of them for writing waits in open(2) until the lease is let go (or the
// kernel's lease-break time of some 45 s passes), as on a network file system whose
// server recalls a delegation: a log disk that hangs while start-up opens the first file.
class LeasedLogNames {
public:
    LeasedLogNames(const fs::path& dir, int seconds) {
        for (const auto& path : first_log_names_for_the_next(seconds, dir)) {
            const int created = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            EXPECT_GE(created, 0) << path << ": " << std::strerror(errno);
            close(created);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Announced with a signal that is ignored unless handled; SIGIO would end the test.
            EXPECT_EQ(fcntl(fd, F_SETSIG, SIGURG), 0) << std::strerror(errno);
            EXPECT_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0) << path << ": " << std::strerror(errno);
            m_fds.push_back(fd);
        }
    }
    ~LeasedLogNames() {
        for (const int fd : m_fds) {
            close(fd);
        }
    }
    LeasedLogNames(const LeasedLogNames&) = delete;
    LeasedLogNames& operator=(const LeasedLogNames&) = delete;

    // Whether some process waits in open(2) on one of the names: its lease is being broken.
    bool opened() const {
        return std::any_of(m_fds.begin(), m_fds.end(), [](int fd) { return fcntl(fd, F_GETLEASE) == F_UNLCK; });
    }

private:
    std::vector<int> m_fds;
};

// SIGTERM while start-up waits for the log disk to open the first file: the end does not
// wait for start-up to finish, it comes within its bound (the child would otherwise wait
// some 45 s for the lease, and run_child gives it 30).
TEST(KivLogSignalTest, SigtermWhileStartUpWaitsToOpenTheFirstLogFileEndsWithinTheBound) {
    logtest::TempDir dir;
    LeasedLogNames leased(dir.path(), 20);
    bool waiting = false;
    std::chrono::steady_clock::time_point signalled;
    ChildSetup setup;
    setup.whileRunning = [&](pid_t pid) {
        waiting = kivtest::waitUntil([&] { return leased.opened(); }, 20s);
        signalled = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
    };
    const ChildResult child = run_child({"start", dir.dir()}, setup);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(waiting) << "the child did not open its first log file within 20 s; standard error: "
                         << child.errors;
    ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGTERM)
        << "status " << child.status << ", standard error: " << child.errors;
    EXPECT_LT(took.count(), kTerminationBound + kEndLeeway)
        << "the end took " << took.count() << " s, its bound is " << kTerminationBound << " s";
}

// A daemon whose parent ignored SIGTERM lives on after it, echoing its records but
// no longer writing them to its file: the end's pause of the console is lifted.
TEST(KivLogSignalTest, AfterASigtermThatTheParentIgnoresTheEchoGoesOn) {
    logtest::TempDir dir;
    ChildSetup setup;
    setup.ignoreSigterm = true;
    const ChildResult child = run_child({"term-ignored", dir.dir()}, setup);
    ASSERT_TRUE(WIFEXITED(child.status)) << "status " << child.status << ", standard error: " << child.errors;
    ASSERT_EQ(WEXITSTATUS(child.status), 0)
        << "exit status 4: the end never put SIGTERM's ignoring back, 66: a sanitizer's report; standard error: "
        << child.errors;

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
