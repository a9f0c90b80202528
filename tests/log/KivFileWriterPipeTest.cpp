// The file writer on a log that is a pipe: a FIFO at the log file's name, read by a
// collector that falls behind, while a signal interrupts the log writer's writes.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "KivFileWriter.h"
#include "LogTestSupport.h"
#include "tests/core/JoiningThread.h"
#include "tests/core/Waiting.h"

using KivAsyncLog::FileWriter;
using logtest::numbered_record;
using logtest::numbers_from;
namespace fs = std::filesystem;

namespace {

// Far more than a busy machine needs to bring a thread into a write or a handler.
constexpr std::chrono::seconds kStepTimeout{60};
// Writes cut short, each followed by a call that a signal ends before it writes anything.
constexpr unsigned kCuts = 4;

std::atomic<unsigned> g_interruptions{0};

extern "C" void count_interruption(int) { g_interruptions.fetch_add(1); }

// SIGUSR1 with a handler that only counts, and without SA_RESTART: a write to a pipe
// that it interrupts comes back short once it has written part, with EINTR otherwise.
class CountedInterruptions {
public:
    CountedInterruptions() {
        g_interruptions.store(0);
        struct sigaction action{};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        m_installed = ::sigaction(SIGUSR1, &action, &m_previous) == 0;
    }
    ~CountedInterruptions() {
        if (m_installed) {
            ::sigaction(SIGUSR1, &m_previous, nullptr);
        }
    }
    CountedInterruptions(const CountedInterruptions&) = delete;
    CountedInterruptions& operator=(const CountedInterruptions&) = delete;

    bool installed() const { return m_installed; }
    unsigned count() const { return g_interruptions.load(); }

private:
    struct sigaction m_previous{};
    bool m_installed = false;
};

// Where thread `tid` of this process sleeps in the kernel; "0" while it runs.
std::string sleeping_in(pid_t tid) {
    return logtest::read_file("/proc/self/task/" + std::to_string(tid) + "/wchan");
}

// Asleep in a pipe write (pipe_write, anon_pipe_write on newer kernels): the pipe is
// full, and the write waits for room, which only a read or a signal ends.
bool waits_for_room(pid_t tid) { return tid > 0 && sleeping_in(tid).find("pipe_write") != std::string::npos; }

struct PipeCase {
    const char* name;
    KivAsyncLog::STKivLogConfig config;
    uint64_t recordSize;
    uint64_t records;
};

void PrintTo(const PipeCase& c, std::ostream* out) { *out << c.name; }

// A pipe never cuts a write of up to PIPE_BUF (4 KiB) bytes: it waits for room for all.
const PipeCase kPipeCases[] = {
    {"FlushedRecords", {0, 10, 30, 0}, 5000, 40},
    {"RecordsLongerThanTheStreamBuffer", {0, 10, 30, 0}, 20000, 10},
    // Eight buffered records go out with the ninth in one write of two parts: a cut
    // may end in either part.
    {"BufferedRecords", {3, 10, 30, 0}, 1000, 200},
};

// A FIFO at the log file's name whose pipe holds one page, and its reader, which reads
// only when the test says so.
class FileWriterPipe : public ::testing::TestWithParam<PipeCase> {
protected:
    void SetUp() override {
        *KivAsyncLog::m_logConfigPtr = GetParam().config;
        ASSERT_TRUE(m_interruptions.installed()) << "no handler for SIGUSR1";
        ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0) << std::strerror(errno);
        m_reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_reader, 0) << std::strerror(errno);
        ASSERT_GE(::fcntl(m_reader, F_SETPIPE_SZ, 4096), 0) << std::strerror(errno);
        // Short of a record: each waits for room at least once.
        ASSERT_LT(::fcntl(m_reader, F_GETPIPE_SZ), 5000) << "a pipe of one page";
    }
    void TearDown() override {
        if (m_reader >= 0) {
            ::close(m_reader);
        }
    }

    // One read: what the pipe holds, which makes room for one more page at most. 0 once
    // it has no writer and nothing more to give.
    ssize_t read_once() {
        char chunk[65536];
        const ssize_t n = ::read(m_reader, chunk, sizeof(chunk));
        if (n > 0) {
            m_received.append(chunk, static_cast<size_t>(n));
        }
        return n;
    }

    // Bytes the writer has put into the pipe: those read and those still in it.
    uint64_t delivered() const {
        int inPipe = 0;
        EXPECT_EQ(::ioctl(m_reader, FIONREAD, &inPipe), 0) << std::strerror(errno);
        return m_received.size() + static_cast<uint64_t>(inPipe);
    }

    // Sends SIGUSR1 to the writer once it waits for room, and waits for the handler.
    void interrupt(pid_t writer) {
        ASSERT_TRUE(kivtest::waitUntil([&] { return waits_for_room(writer); }, kStepTimeout))
            << "the writer does not wait for room in the pipe; it sleeps in " << sleeping_in(writer);
        const unsigned before = m_interruptions.count();
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), writer, SIGUSR1), 0) << std::strerror(errno);
        ASSERT_TRUE(kivtest::waitUntil([&] { return m_interruptions.count() > before; }, kStepTimeout))
            << "the signal's handler did not run";
    }

    // Whenever the writer waits for room within a record, its write has written part
    // of that record (a write starts with a record, or where the last cut one ended):
    // a signal cuts it short. The call that goes on with the rest finds the pipe still
    // full and waits at once: a second signal ends it before it writes anything. Then
    // the pipe is read once, and the writer goes on to the next wait.
    void cut_writes(const std::atomic<pid_t>& writer, const std::atomic<bool>& done) {
        const uint64_t size = GetParam().recordSize;
        uint64_t lastCut = 0;
        while (m_cuts < kCuts) {
            ASSERT_TRUE(kivtest::waitUntil([&] { return done.load() || waits_for_room(writer.load()); },
                                           kStepTimeout))
                << "the writer neither ended nor waited for room in the pipe; it sleeps in "
                << sleeping_in(writer.load());
            ASSERT_FALSE(done.load()) << "the writer ended after " << m_cuts << " of " << kCuts << " cut writes";
            const uint64_t at = delivered();
            if (at % size != 0 && at > lastCut) {
                ASSERT_NO_FATAL_FAILURE(interrupt(writer.load()));
                ASSERT_NO_FATAL_FAILURE(interrupt(writer.load()));
                ASSERT_EQ(delivered(), at) << "the pipe took bytes that nobody made room for";
                ++m_cuts;
                lastCut = at;
            }
            read_once();
        }
    }

    // The rest, once the writer has written its last record and closed the log.
    ::testing::AssertionResult read_to_end(const std::atomic<bool>& done) {
        const auto atEnd = [&] {
            ssize_t n;
            while ((n = read_once()) > 0) {
            }
            return n == 0 && done.load();
        };
        return kivtest::waitWhileProgressing(atEnd,
                                             {{"bytes read from the pipe", [&] { return m_received.size(); }}});
    }

    logtest::TempDir m_dir;
    logtest::LogGlobalsGuard m_guard;
    CountedInterruptions m_interruptions;
    const fs::path m_path = m_dir.path() / "w.log.1.txt";
    int m_reader = -1;
    std::string m_received;
    unsigned m_cuts = 0;
};

// A write that a signal cuts short is finished by the next call: a pipe's bytes cannot
// be taken back, and its reader must get whole records only, in the order written.
TEST_P(FileWriterPipe, WritesThatASignalCutsShortAreFinishedAndTheReaderGetsWholeRecordsInOrder) {
    const PipeCase& c = GetParam();
    std::atomic<pid_t> writer{0};
    std::atomic<bool> done{false};
    kivtest::JoiningThread writing([&] {
        writer.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        FileWriter log(m_dir.dir(), "w.log", 5);
        for (uint64_t i = 0; i < c.records; ++i) {
            log.write(numbered_record(i, c.recordSize));
        }
        log.close();
        done.store(true);
    });
    // Not fatal: whatever happened, the pipe is read to its end, so that the writer ends.
    cut_writes(writer, done);
    const ::testing::AssertionResult ended = read_to_end(done);
    writing.join();
    ASSERT_TRUE(ended);

    EXPECT_EQ(m_interruptions.count(), 2 * kCuts) << "signals that reached the writer";
    const auto size_of = [&c](uint64_t) { return c.recordSize; };
    EXPECT_EQ(logtest::record_numbers_in(m_received, "what the pipe's reader got", size_of),
              numbers_from(0, c.records));
    EXPECT_TRUE(fs::is_fifo(m_path)) << "the log replaced the pipe at its name";
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWriterPipe, ::testing::ValuesIn(kPipeCases),
                         [](const ::testing::TestParamInfo<PipeCase>& info) { return info.param.name; });

} // namespace
