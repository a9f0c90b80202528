#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "KivAsyncLogger.h"
#include "KivLog.h"
#include "KivLogQueue.h"
#include "LogTestSupport.h"
#include "tests/core/JoiningThread.h"
#include "tests/core/Waiting.h"

using KivAsyncLog::AsyncLogger;
using KivAsyncLog::LogLevel;
using namespace std::chrono_literals;

namespace {

class AsyncLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0};
        m_logger = std::make_unique<AsyncLogger>(KivAsyncLog::UnboundedQueueTag{}, m_dir.dir(), "run.log", 5);
        KivAsyncLog::atomic_asynclogger.store(m_logger.get());
    }

    void capture_echo() {
        KivAsyncLog::m_callback = [this](std::string text) { m_echoed.push_back(std::move(text)); };
    }

    // Stops the writer (which first writes what is queued) and returns the file.
    std::string stop_and_read() {
        m_logger.reset();
        return logtest::read_file(m_dir.path() / "run.log.1.txt");
    }

    logtest::TempDir m_dir;
    logtest::LogGlobalsGuard m_guard;
    std::unique_ptr<AsyncLogger> m_logger;
    std::vector<std::string> m_echoed;
};

TEST_F(AsyncLoggerTest, FirstFileIsOpenBeforeAnyRecord) {
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "run.log.1.txt"));
    EXPECT_EQ(stop_and_read(), "");
}

TEST_F(AsyncLoggerTest, ConcurrentStatementsAllReachTheFileInOrder) {
    const unsigned threads = 8;
    const unsigned perThread = 5000; // more records than one queue block holds
    logtest::BoundedThreads loggers(threads, [](unsigned t) {
        for (unsigned i = 0; i < perThread; ++i) {
            KIV_INFO << "p" << t << "n" << i;
        }
    });
    if (!loggers.ended_within(30s)) {
        m_logger.release(); // still in use by a stuck thread
        FAIL() << "the logging threads had not handed over their records within 30 s";
    }

    const auto records = logtest::split_records(stop_and_read());
    ASSERT_EQ(records.size(), threads * perThread);
    std::vector<unsigned> next(threads, 0);
    for (const auto& record : records) {
        ASSERT_EQ(record.front(), '[');
        ASSERT_NE(record.find("行]\n"), std::string::npos) << record;
        unsigned t = 0;
        unsigned i = 0;
        ASSERT_EQ(std::sscanf(logtest::arguments_of(record).c_str(), "p %u n %u ", &t, &i), 2) << record;
        ASSERT_LT(t, threads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

TEST_F(AsyncLoggerTest, ARecordOfAnIdleDaemonReachesTheFileWithoutWaitingOutTheWritersSleep) {
    const auto file = m_dir.path() / "run.log.1.txt";
    const auto waitForRecords = [&](size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (logtest::split_records(logtest::read_file(file)).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    // A record just written, then a pause: the writer has gone to its 1 s sleep, and
    // a wake-up that is not sent leaves the next record waiting some 900 ms.
    KIV_INFO << "first";
    ASSERT_TRUE(waitForRecords(1, 5s));
    auto fastest = std::chrono::steady_clock::duration::max();
    for (size_t i = 2; i <= 4; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto logged = std::chrono::steady_clock::now();
        KIV_INFO << "record " << i;
        ASSERT_TRUE(waitForRecords(i, 5s));
        fastest = std::min(fastest, std::chrono::steady_clock::now() - logged);
    }
    // The fastest of three, so that a busy machine needs to be quick only once.
    EXPECT_LT(fastest, 500ms);
}

TEST_F(AsyncLoggerTest, RecordBelowTheLevelIsEchoedButNotWritten) {
    capture_echo();
    KivAsyncLog::loglevel.store(static_cast<uint32_t>(LogLevel::WARN));
    KivAsyncLog::LogHandover() == (KivAsyncLog::KivLogLine(LogLevel::DEBUG, "f", "g", 1) << "echo only");
    KivAsyncLog::LogHandover() == (KivAsyncLog::KivLogLine(LogLevel::WARN, "f", "g", 2) << "both");

    ASSERT_EQ(m_echoed.size(), 2u);
    const auto records = logtest::split_records(stop_and_read());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(logtest::arguments_of(records[0]), "both ");
}

TEST_F(AsyncLoggerTest, AfterAFaultSignalsHandlerRecordsAreEchoedButNotWritten) {
    capture_echo();
    KIV_INFO << "before";
    // No earlier action was saved in this process, so the handler only stops
    // and closes the log.
    sigHander(SIGSEGV);
    EXPECT_FALSE(m_logger->is_ready());
    KIV_INFO << "after";

    ASSERT_EQ(m_echoed.size(), 2u);
    EXPECT_NE(m_echoed[1].find("after"), std::string::npos);
    const std::string text = stop_and_read();
    const auto records = logtest::split_records(text);
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(logtest::arguments_of(records[0]), "before ");
    EXPECT_EQ(text, m_echoed[0]);
}

// Producer threads that log "p<t>n<i>" until the test ends, each at most `limit`
// records, and count the statements of each that have returned.
class Producers {
public:
    Producers(unsigned count, uint64_t limit) : m_returned(count) {
        for (unsigned t = 0; t < count; ++t) {
            m_threads.emplace_back([this, t, limit] {
                for (uint64_t i = 0; !m_stop.load() && i < limit; ++i) {
                    KIV_INFO << "p" << t << "n" << i;
                    m_returned[t].value.store(i + 1);
                }
            });
        }
    }
    ~Producers() {
        m_stop.store(true);
        for (auto& thread : m_threads) {
            thread.join();
        }
    }
    Producers(const Producers&) = delete;
    Producers& operator=(const Producers&) = delete;

    uint64_t returned(unsigned t) const { return m_returned[t].value.load(); }

private:
    struct Count {
        std::atomic<uint64_t> value{0};
    };
    std::vector<Count> m_returned;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

class AsyncLoggerEnd : public ::testing::Test {
protected:
    // A logger on a directory of its own, with the given flush settings.
    std::unique_ptr<AsyncLogger> start_logger(const logtest::TempDir& dir, KivAsyncLog::STKivLogConfig config) {
        *KivAsyncLog::m_logConfigPtr = config;
        auto logger = std::make_unique<AsyncLogger>(KivAsyncLog::UnboundedQueueTag{}, dir.dir(), "end.log", 5);
        KivAsyncLog::atomic_asynclogger.store(logger.get());
        return logger;
    }
    // The record numbers of each producer in the files, in its order.
    static std::vector<std::vector<uint64_t>> numbers_by_producer(const logtest::TempDir& dir, unsigned producers) {
        std::vector<std::vector<uint64_t>> numbers(producers);
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "end.log.1.txt"))
            << "the first file was pruned: the records filled more files than the log keeps";
        for (unsigned file = 1; std::filesystem::exists(dir.path() / ("end.log." + std::to_string(file) + ".txt"));
             ++file) {
            const auto path = dir.path() / ("end.log." + std::to_string(file) + ".txt");
            for (const auto& record : logtest::split_records(logtest::read_file(path))) {
                unsigned t = 0;
                unsigned long long i = 0;
                if (std::sscanf(logtest::arguments_of(record).c_str(), "p %u n %llu ", &t, &i) != 2 ||
                    t >= producers) {
                    ADD_FAILURE() << "not a record of the producers in " << path << ": " << record;
                    return numbers;
                }
                numbers[t].push_back(i);
            }
        }
        return numbers;
    }

    logtest::LogGlobalsGuard m_guard;
};

// Every record whose statement returned before the shutdown reaches the file, also
// those queued behind a record that another producer was still moving in then. The
// producers stop on their own after 20,000 records each: a busy machine that starts the
// last of them late must not let the others fill more files than the log keeps (30 of
// 5 MiB), which would prune the first ones.
TEST_F(AsyncLoggerEnd, EveryRecordHandedOverBeforeTheShutdownIsWritten) {
    constexpr unsigned kProducers = 32;
    constexpr uint64_t kMostPerProducer = 20000;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        logtest::TempDir dir;
        const auto logger = start_logger(dir, {0, 10, 30, 0});
        std::vector<uint64_t> returned(kProducers);
        {
            Producers producers(kProducers, kMostPerProducer);
            ASSERT_TRUE(logtest::spin_until(
                [&] {
                    for (unsigned t = 0; t < kProducers; ++t) {
                        if (producers.returned(t) < 10) {
                            return false;
                        }
                    }
                    return true;
                },
                std::chrono::steady_clock::now() + 30s))
                << "the producers did not get going";
            for (unsigned t = 0; t < kProducers; ++t) {
                returned[t] = producers.returned(t);
            }
            logger->shutdown();
        }
        const auto numbers = numbers_by_producer(dir, kProducers);
        for (unsigned t = 0; t < kProducers; ++t) {
            ASSERT_GE(numbers[t].size(), returned[t])
                << "producer " << t << ": " << returned[t] << " statements had returned before the shutdown, "
                << numbers[t].size() << " of their records reached the file";
            EXPECT_EQ(numbers[t], logtest::numbers_from(0, numbers[t].size())) << "producer " << t;
        }
    }
}

// A record whose producer has taken its slot in the queue and not yet moved the record
// in: where a producer that the machine stops in the middle of its hand-over leaves it.
// Moved in by publish(), or at the latest on the way out of the test, so that no end
// waits for it for ever.
class HeldHandover {
public:
    HeldHandover(KivAsyncLog::QueueBuffer& queue, KivAsyncLog::KivLogLine&& line)
        : m_queue(queue), m_slot(queue.take_slot()), m_line(std::move(line)) {}
    ~HeldHandover() { publish(); }
    HeldHandover(const HeldHandover&) = delete;
    HeldHandover& operator=(const HeldHandover&) = delete;

    void publish() {
        if (!std::exchange(m_published, true)) {
            m_queue.publish(m_slot, std::move(m_line));
        }
    }

private:
    KivAsyncLog::QueueBuffer& m_queue;
    const KivAsyncLog::QueueBuffer::TakenSlot m_slot;
    KivAsyncLog::KivLogLine m_line;
    bool m_published = false;
};

// A shutdown while a producer is still handing a record over waits for that record
// however long a busy machine keeps the producer from going on, also past the half
// second after which a fault handler's end gives up on it, and then writes it and the
// records queued behind it.
TEST_F(AsyncLoggerEnd, TheShutdownWaitsForARecordThatAProducerIsStillHandingOver) {
    constexpr uint64_t kBehind = 100;
    constexpr auto kHeld = 1500ms;
    logtest::TempDir dir;
    *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0};
    auto queue = std::make_unique<KivAsyncLog::QueueBuffer>();
    KivAsyncLog::QueueBuffer& handovers = *queue;
    const auto logger = std::make_unique<AsyncLogger>(std::move(queue), dir.dir(), "end.log", 5);
    KivAsyncLog::atomic_asynclogger.store(logger.get());

    // The shutdown's thread is joined after the held record is published, whichever way
    // the test ends; its wait is bounded.
    std::atomic<bool> ended{false};
    bool writerDone = false;
    kivtest::JoiningThread ending;
    KIV_INFO << "p" << 0u << "n" << 0u;
    KivAsyncLog::KivLogLine heldRecord(LogLevel::INFO, "f", "g", 1);
    heldRecord << "p" << 0u << "n" << 1u;
    HeldHandover held(handovers, std::move(heldRecord));
    for (uint64_t i = 2; i < 2 + kBehind; ++i) {
        KIV_INFO << "p" << 0u << "n" << i;
    }
    ending = kivtest::JoiningThread([&] {
        writerDone = logger->shutdown(KivDeadline::after(60s));
        ended.store(true);
    });
    ASSERT_TRUE(kivtest::waitUntil([&] { return !logger->is_ready(); }, 30s))
        << "the shutdown had not been requested within 30 s";
    std::this_thread::sleep_for(kHeld);
    EXPECT_FALSE(ended.load()) << "the shutdown ended while a record was still being handed over";
    held.publish();
    ending.join();
    EXPECT_TRUE(writerDone) << "the writer had not ended 60 s after the shutdown";
    EXPECT_EQ(numbers_by_producer(dir, 1)[0], logtest::numbers_from(0, 2 + kBehind))
        << "the held record or those behind it did not reach the file";
}

// The end of SIGTERM and a fault signal's handler that meet close the file once:
// the records still buffered for it reach it once.
TEST_F(AsyncLoggerEnd, TheSigtermEndAndAFaultHandlerAtOnceCloseTheFileOnce) {
    constexpr int kRounds = 50;
    constexpr uint64_t kRecords = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        logtest::TempDir dir;
        // Flushed by time only after 3 s: the records wait in the stream for the close.
        const auto logger = start_logger(dir, {3, 10, 30, 0});
        for (uint64_t i = 0; i < kRecords; ++i) {
            KIV_INFO << "p" << 0u << "n" << i;
        }
        std::atomic<int> ready{0};
        const auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        kivtest::JoiningThread sigtermEnd([&] {
            together();
            logger->shutdown(KivDeadline::after(AsyncLogger::kEndPatience));
        });
        together();
        logger->shutdown_from_signal();
        sigtermEnd.join();
        EXPECT_EQ(numbers_by_producer(dir, 1)[0], logtest::numbers_from(0, kRecords));
    }
}

// A fault handler that meets the SIGTERM end while that end closes the file returns
// only once the close is done: the process ends right after it, and the records still
// buffered for the file must have reached it by then. The file is a FIFO whose pipe
// holds one page, so that the close, which writes more, waits for a reader, who comes
// only some time after the handler began to wait.
TEST_F(AsyncLoggerEnd, AFaultHandlerThatMeetsTheSigtermEndClosingTheFileReturnsOnlyOnceItIsClosed) {
    constexpr uint64_t kRecords = 50;  // some 5.5 KB: more than the pipe, less than the stream buffers
    constexpr auto kReaderDelay = 300ms;
    logtest::TempDir dir;
    const auto fifo = dir.path() / "end.log.1.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int reading = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reading, 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(reading, F_SETPIPE_SZ, 4096), 4096) << std::strerror(errno);
    // Flushed by time only after 3 s: the records wait in the stream for the close.
    const auto logger = start_logger(dir, {3, 10, 30, 0});
    for (uint64_t i = 0; i < kRecords; ++i) {
        KIV_INFO << "p" << 0u << "n" << i;
    }
    const auto pipeHolds = [reading] {
        int bytes = 0;
        return ioctl(reading, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    EXPECT_EQ(pipeHolds(), 0) << "the records were written before the close";

    kivtest::JoiningThread sigtermEnd([&] { logger->shutdown(KivDeadline::after(60s)); });
    ASSERT_TRUE(kivtest::waitUntil([&] { return pipeHolds() == 4096; }, 60s))
        << "the SIGTERM end's close did not fill the pipe: it holds " << pipeHolds() << " bytes";

    std::atomic<bool> readerBegan{false};
    std::string taken;
    kivtest::JoiningThread reader([&](const kivtest::StopFlag& stop) {
        std::this_thread::sleep_for(kReaderDelay);
        readerBegan.store(true);
        pollfd readable{reading, POLLIN, 0};
        while (!stop.load() && poll(&readable, 1, 100) >= 0) {
            char chunk[4096];
            const ssize_t n = read(reading, chunk, sizeof chunk);
            if (n == 0) return;  // the close is done
            if (n > 0) taken.append(chunk, static_cast<size_t>(n));
        }
    });
    logger->shutdown_from_signal();
    const bool returnedAfterTheReaderBegan = readerBegan.load();
    reader.join();
    sigtermEnd.join();
    close(reading);

    EXPECT_TRUE(returnedAfterTheReaderBegan)
        << "the fault handler returned while the SIGTERM end's close still waited for the pipe";
    std::vector<uint64_t> numbers;
    for (const auto& record : logtest::split_records(taken)) {
        unsigned t = 0;
        unsigned long long i = 0;
        ASSERT_EQ(std::sscanf(logtest::arguments_of(record).c_str(), "p %u n %llu ", &t, &i), 2) << record;
        numbers.push_back(i);
    }
    EXPECT_EQ(numbers, logtest::numbers_from(0, kRecords));
}

} // namespace
