#include "net/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "JoiningThread.h"
#include "Waiting.h"

using kivtest::Gate;
using kivtest::waitUntil;
using kivtest::waitWhileProgressing;
using namespace std::chrono_literals;

namespace {

// Counts the tasks that are running at once and the most seen so far.
struct Concurrency {
    std::atomic<int> running{0};
    std::atomic<int> most{0};

    void enter() {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --running; }
};

}  // namespace

TEST(ThreadPool, StartsWorkersOnlyWhileQueuedWorkOutnumbersIdleOnes) {
    net::ThreadPool pool(1, 4, 60s);
    pool.start(2);
    EXPECT_EQ(pool.currentThreads(), 2u);
    EXPECT_EQ(pool.idleThreads(), 2u);

    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    auto blocked = [&] {
        ++started;
        gate.pass();
        ++finished;
    };
    struct Step {
        int tasks;    // committed so far
        int workers;  // workers afterwards
        int running;
    };
    // Two idle workers take the first two tasks; then every task adds a worker up
    // to the maximum, and the fifth waits in the queue.
    const Step steps[] = {{1, 2, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 4, 4}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.tasks);
        pool.commit(blocked);
        EXPECT_TRUE(waitUntil([&] { return started == step.running; }));
        EXPECT_EQ(pool.currentThreads(), static_cast<std::size_t>(step.workers));
    }
    EXPECT_EQ(pool.queuedTasks(), 1u);
    EXPECT_EQ(pool.idleThreads(), 0u);

    gate.open();
    EXPECT_TRUE(waitUntil([&] { return finished == 5; }));
    EXPECT_TRUE(waitUntil([&] { return pool.idleThreads() == 4; }));
    EXPECT_EQ(pool.queuedTasks(), 0u);
}

TEST(ThreadPool, IdleWorkersLeaveDownToTheMinimum) {
    const auto idleTime = 30ms;
    net::ThreadPool pool(1, 4, idleTime);
    pool.start(4);
    EXPECT_EQ(pool.currentThreads(), 4u);

    EXPECT_TRUE(waitUntil([&] { return pool.currentThreads() == 1; }));
    std::this_thread::sleep_for(5 * idleTime);
    EXPECT_EQ(pool.currentThreads(), 1u);
    EXPECT_EQ(pool.idleThreads(), 1u);

    std::atomic<bool> ran{false};
    pool.commit([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST(ThreadPool, NeverExceedsTheMaximumUnderConcurrentSubmission) {
    constexpr std::size_t kMax = 3;
    constexpr int kSubmitters = 8;
    constexpr int kTasksEach = 200;
    // A short idle time makes workers leave and start again while tasks pour in.
    net::ThreadPool pool(1, kMax, 2ms);
    pool.start(1);

    Concurrency concurrency;
    std::atomic<std::size_t> mostWorkers{0};
    std::atomic<int> done{0};
    auto task = [&] {
        concurrency.enter();
        const std::size_t workers = pool.currentThreads();
        std::size_t seen = mostWorkers.load();
        while (workers > seen && !mostWorkers.compare_exchange_weak(seen, workers)) {
        }
        std::this_thread::sleep_for(100us);
        concurrency.leave();
        ++done;
    };
    std::vector<kivtest::JoiningThread> submitters;
    for (int i = 0; i < kSubmitters; ++i) {
        submitters.emplace_back([&, i] {
            for (int n = 0; n < kTasksEach; ++n) {
                pool.commit(task);
                if ((n + i) % 16 == 0) std::this_thread::sleep_for(3ms);
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();

    EXPECT_TRUE(waitWhileProgressing([&] { return done == kSubmitters * kTasksEach; },
                                     {{"tasks done", [&] { return done.load(); }}}, 10s))
        << kSubmitters * kTasksEach << " tasks submitted";
    EXPECT_LE(concurrency.most.load(), static_cast<int>(kMax));
    EXPECT_LE(mostWorkers.load(), kMax);
    EXPECT_LE(pool.currentThreads(), kMax);
}

// Right after a task a worker looks for the next one for a moment instead of sleeping;
// tasks that come in quick succession must still each find a worker of their own.
TEST(ThreadPool, TasksCommittedInQuickSuccessionRunSideBySide) {
    constexpr int kTasks = 4;
    net::ThreadPool pool(kTasks, kTasks, 60s);
    pool.start(kTasks);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> started{0};
        std::atomic<int> together{0};
        // A quick task first, so that its worker is looking for the next one.
        pool.commit([] {});
        for (int i = 0; i < kTasks; ++i) {
            pool.commit([&] {
                ++started;
                // Each task waits until all of them run: one worker for all would never get there.
                if (waitUntil([&] { return started == kTasks; }, 5s)) ++together;
            });
        }
        ASSERT_TRUE(waitUntil([&] { return together == kTasks; }));
        ASSERT_TRUE(waitUntil([&] { return pool.idleThreads() == kTasks; }));
    }
}

TEST(ThreadPool, ThrowingTaskEndsOnlyItself) {
    net::ThreadPool pool(1, 1, 60s);
    pool.start(1);
    std::atomic<int> ran{0};
    pool.commit([] { throw std::runtime_error("task failure"); });
    pool.commit([] { throw 42; });
    pool.commit([&] { ++ran; });
    pool.commit(nullptr);
    pool.commit([&] { ++ran; });
    EXPECT_TRUE(waitUntil([&] { return ran == 2; }));
    EXPECT_EQ(pool.currentThreads(), 1u);
}

TEST(ThreadPool, StopWaitsForRunningTasksAndDropsQueuedOnes) {
    net::ThreadPool pool(1, 1, 60s);
    pool.start(1);
    Gate gate;
    std::atomic<bool> blockerStarted{false};
    std::atomic<bool> blockerFinished{false};
    std::atomic<int> queuedRan{0};
    pool.commit([&] {
        blockerStarted = true;
        gate.pass();
        blockerFinished = true;
    });
    ASSERT_TRUE(waitUntil([&] { return blockerStarted.load(); }));
    for (int i = 0; i < 3; ++i) pool.commit([&] { ++queuedRan; });
    EXPECT_EQ(pool.queuedTasks(), 3u);

    std::atomic<bool> stopped{false};
    kivtest::JoiningThread stopper([&] {
        pool.stop();
        stopped = true;
    });
    EXPECT_TRUE(waitUntil([&] { return pool.queuedTasks() == 0; }));
    EXPECT_EQ(pool.currentThreads(), 0u);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stopped.load()) << "stop returned while a task was running";

    gate.open();
    stopper.join();
    EXPECT_TRUE(blockerFinished.load());
    EXPECT_EQ(queuedRan.load(), 0);

    // A commit on the stopped pool starts it again with the minimum.
    pool.commit([&] { ++queuedRan; });
    EXPECT_TRUE(waitUntil([&] { return queuedRan == 1; }));
    EXPECT_EQ(pool.currentThreads(), 1u);
}

TEST(ThreadPool, CommitOnANeverStartedPoolStartsTheMinimum) {
    net::ThreadPool pool(2, 4, 60s);
    EXPECT_EQ(pool.currentThreads(), 0u);
    std::atomic<bool> ran{false};
    pool.commit([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_EQ(pool.currentThreads(), 2u);
}

// A session that holds the last reference to the pool can be released on a worker.
TEST(ThreadPool, PoolReleasedByItsOwnTaskEndsWithoutJoiningItself) {
    auto pool = std::make_shared<net::ThreadPool>(1, 2, 60s);
    pool->start(2);
    std::atomic<bool> released{false};
    std::shared_ptr<void> sentinel(nullptr, [&](void*) { released = true; });
    pool->commit([owner = pool, sentinel] {});
    sentinel.reset();
    pool.reset();
    EXPECT_TRUE(waitUntil([&] { return released.load(); }));
}
