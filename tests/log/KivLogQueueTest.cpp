#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KivLogQueue.h"
#include "LogTestSupport.h"

using KivAsyncLog::Buffer;
using KivAsyncLog::KivLogLine;
using KivAsyncLog::LogLevel;
using KivAsyncLog::QueueBuffer;

namespace {

KivLogLine numbered(uint32_t producer, uint32_t sequence) {
    KivLogLine line(LogLevel::INFO, "q", "q", 0);
    line << producer << sequence;
    return line;
}

struct Numbers {
    unsigned producer = 0;
    unsigned sequence = 0;
};

Numbers numbers_of(const KivLogLine& line) {
    Numbers n;
    const std::string args = logtest::arguments_of(line.getLineLogInfo());
    EXPECT_EQ(std::sscanf(args.c_str(), "%u %u", &n.producer, &n.sequence), 2) << args;
    return n;
}

TEST(QueueBufferTest, SingleProducerOrderAcrossBlockBoundaries) {
    QueueBuffer queue;
    KivLogLine out(LogLevel::INFO, "", "", 0);
    EXPECT_FALSE(queue.try_pop(out));

    // Fill more than two blocks without a pop, then drain and refill in turns.
    const uint32_t total = 2 * Buffer::kSlots + 5;
    uint32_t next = 0;
    for (uint32_t i = 0; i < total; ++i) {
        queue.push(numbered(0, i));
    }
    for (uint32_t i = 0; i < total; ++i) {
        ASSERT_TRUE(queue.try_pop(out)) << i;
        ASSERT_EQ(numbers_of(out).sequence, next++);
    }
    EXPECT_FALSE(queue.try_pop(out));
    for (uint32_t round = 0; round < 3; ++round) {
        for (uint32_t i = 0; i < Buffer::kSlots / 2 + 1; ++i) {
            queue.push(numbered(0, total + round * (Buffer::kSlots / 2 + 1) + i));
        }
        while (queue.try_pop(out)) {
            ASSERT_EQ(numbers_of(out).sequence, next++);
        }
    }
    EXPECT_EQ(next, total + 3 * (Buffer::kSlots / 2 + 1));
}

TEST(QueueBufferTest, RecordsWithHeapBuffersSurviveTheSlot) {
    QueueBuffer queue;
    const std::string long_text(1000, 'h');
    for (uint32_t i = 0; i < 3; ++i) {
        KivLogLine line(LogLevel::WARN, "q", "q", i);
        line << long_text << i;
        queue.push(std::move(line));
    }
    KivLogLine out(LogLevel::INFO, "", "", 0);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.try_pop(out));
        EXPECT_EQ(out.level(), LogLevel::WARN);
        EXPECT_EQ(logtest::arguments_of(out.getLineLogInfo()), long_text + " " + std::to_string(i) + " \n\n");
    }
}

// Unread records, some with heap buffers, are destroyed with the queue (the
// address build reports a leak or a double free otherwise).
TEST(QueueBufferTest, DestroyingTheQueueFreesUnreadRecords) {
    auto queue = std::make_unique<QueueBuffer>();
    for (uint32_t i = 0; i < Buffer::kSlots + 100; ++i) {
        KivLogLine line(LogLevel::INFO, "q", "q", 0);
        if (i % 1000 == 0) {
            line << std::string(600, 'u');
        }
        queue->push(std::move(line));
    }
    KivLogLine out(LogLevel::INFO, "", "", 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue->try_pop(out));
    }
    queue.reset();
}

long minor_faults_of_this_thread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Bounds every wait of these tests: a queue that loses or repeats records must fail
// them, not hang them.
constexpr std::chrono::seconds kBound{30};

// A reader that keeps up hands every finished block back for reuse, also when it
// finishes one while its producer is still installing the next: fresh pages cost a
// fault each, about 2,048 per block, and would be paid again for every block.
TEST(QueueBufferTest, AQueueWhoseReaderKeepsUpReusesItsBlocks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow of reused pages faults anew";
#endif
    // Shared with the reader, which may outlive a failed test.
    struct Reading {
        QueueBuffer queue;
        std::atomic<uint32_t> popped{0};
        std::atomic<bool> stop{false};
    };
    const auto reading = std::make_shared<Reading>();
    logtest::BoundedThreads reader(1, [reading](unsigned) {
        KivLogLine out(LogLevel::INFO, "", "", 0);
        while (!reading->stop.load()) {
            if (reading->queue.try_pop(out)) {
                reading->popped.fetch_add(1);
            }
        }
    });
    constexpr uint32_t kBlocks = 6;
    constexpr uint32_t kBatch = 512;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    long faultsBefore = 0;
    uint32_t pushed = 0;
    for (uint32_t block = 0; block < kBlocks && !::testing::Test::HasFailure(); ++block) {
        // The first two blocks are fresh: the one made with the queue and its successor.
        if (block == 2) {
            faultsBefore = minor_faults_of_this_thread();
        }
        for (uint32_t i = 0; i < Buffer::kSlots && !::testing::Test::HasFailure(); i += kBatch) {
            for (uint32_t j = 0; j < kBatch; ++j) {
                reading->queue.push(numbered(0, pushed++));
            }
            EXPECT_TRUE(logtest::spin_until([&] { return reading->popped.load() >= pushed; }, deadline))
                << "the reader had not popped the " << pushed << " records pushed within " << kBound.count() << " s";
            EXPECT_EQ(reading->popped.load(), pushed) << "records popped of " << pushed << " pushed";
        }
    }
    const long faults = minor_faults_of_this_thread() - faultsBefore;
    reading->stop.store(true);
    EXPECT_TRUE(reader.ended_within(kBound)) << "the reader did not stop";
    EXPECT_LT(faults, 1024) << "page faults while filling " << kBlocks - 2 << " reused blocks";
}

// Many producers cross block boundaries while one consumer drains: nothing is
// lost or duplicated and every producer's records keep their order.
TEST(QueueBufferTest, ManyProducersOneConsumer) {
    const uint32_t producers = 8;
    const uint32_t perProducer = 3 * Buffer::kSlots / producers + 4321; // over three blocks
    const uint32_t total = producers * perProducer;

    for (const bool concurrentConsumer : {true, false}) {
        SCOPED_TRACE(concurrentConsumer ? "consumer runs along" : "consumer starts afterwards");
        // Shared with the producers, which may outlive a failed test stuck in a push.
        struct Producing {
            QueueBuffer queue;
            std::atomic<bool> go{false};
        };
        const auto producing = std::make_shared<Producing>();
        logtest::BoundedThreads pushers(producers, [producing, perProducer](unsigned p) {
            while (!producing->go.load()) {
                std::this_thread::yield();
            }
            for (uint32_t i = 0; i < perProducer; ++i) {
                producing->queue.push(numbered(p, i));
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        std::vector<uint32_t> nextOf(producers, 0);
        uint32_t popped = 0;
        auto consume = [&] {
            KivLogLine out(LogLevel::INFO, "", "", 0);
            while (popped < total && std::chrono::steady_clock::now() < deadline) {
                const bool allPushed = pushers.all_ended();
                if (!producing->queue.try_pop(out)) {
                    if (allPushed) {
                        break; // everything pushed and nothing ready: a record is missing
                    }
                    std::this_thread::yield();
                    continue;
                }
                const Numbers n = numbers_of(out);
                ASSERT_LT(n.producer, producers);
                ASSERT_EQ(n.sequence, nextOf[n.producer]) << "producer " << n.producer;
                ++nextOf[n.producer];
                ++popped;
            }
        };

        producing->go.store(true);
        if (concurrentConsumer) {
            consume();
        }
        ASSERT_TRUE(pushers.ended_within(deadline - std::chrono::steady_clock::now()))
            << "the producers had not pushed their " << total << " records within " << kBound.count() << " s";
        if (!concurrentConsumer) {
            consume();
        }
        EXPECT_EQ(popped, total);
        KivLogLine out(LogLevel::INFO, "", "", 0);
        EXPECT_FALSE(producing->queue.try_pop(out));
    }
}

} // namespace
