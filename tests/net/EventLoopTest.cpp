#include "NetTestSupport.h"

#include "net/EventLoop.h"
#include "net/EventLoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace net::test {
namespace {

// A running loop thread and thread-safe records of what its callbacks saw.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override { thread.start(); }

    // Declared after the locals that a test's callbacks capture, it ends the loop, and
    // every callback with it, before they go: also when an assertion ends the test.
    struct LoopStopper {
        EventLoopThread& thread;
        ~LoopStopper() { thread.stop(true); }
    };
    LoopStopper stopLoopOnExit() { return LoopStopper{thread}; }

    void record(TimerID id) {
        std::lock_guard<std::mutex> lock(mutex);
        fired.push_back(id);
        onLoopThread = onLoopThread && loop()->isInLoopThread();
    }
    size_t firedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired.size();
    }
    std::vector<TimerID> firedIds() {
        std::lock_guard<std::mutex> lock(mutex);
        return fired;
    }
    const EventLoopPtr& loop() { return thread.loop(); }
    // Runs fn on the loop and waits for it, so that the loop has taken up
    // everything queued before.
    void sync(Functor fn = [] {}) {
        // Shared: a loop that does not get to it in time runs it after this returns.
        const auto done = std::make_shared<std::atomic<bool>>(false);
        loop()->queueInLoop([fn, done] {
            fn();
            *done = true;
        });
        ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    }

    std::mutex mutex;
    std::vector<TimerID> fired;
    bool onLoopThread = true;
    // Last, so that it ends first: no callback runs on the members above once they go.
    EventLoopThread thread;
};

TEST_F(EventLoopTest, OneShotTimerFiresOnceOnTheLoopThreadAfterItsTimeout) {
    const auto start = Clock::now();
    std::atomic<long long> elapsed{-1};
    const auto loopStopper = stopLoopOnExit();
    const TimerID id = loop()->setTimeout(50, [&](TimerID fired) {
        elapsed = msSince(start);
        record(fired);
    });
    ASSERT_TRUE(waitUntil([&] { return firedCount() == 1; }));
    EXPECT_GE(elapsed.load(), 50);
    EXPECT_LT(elapsed.load(), 1000);
    std::this_thread::sleep_for(milliseconds(120));
    EXPECT_EQ(firedIds(), std::vector<TimerID>{id});
    EXPECT_TRUE(onLoopThread);
}

TEST_F(EventLoopTest, RepeatingTimerRunsItsCountThenEnds) {
    const TimerID id = loop()->setTimer(20, [&](TimerID fired) { record(fired); }, 3, 77);
    EXPECT_EQ(id, 77u);
    ASSERT_TRUE(waitUntil([&] { return firedCount() == 3; }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(firedIds(), (std::vector<TimerID>{77, 77, 77}));
}

TEST_F(EventLoopTest, ExplicitIdZeroReachesTheCallback) {
    const TimerID id = loop()->setTimer(10, [&](TimerID fired) { record(fired); }, kInfinite, 0);
    EXPECT_EQ(id, 0u);
    ASSERT_TRUE(waitUntil([&] { return firedCount() >= 3; }));
    loop()->killTimer(0);
    sync();
    const size_t afterKill = firedCount();
    for (TimerID fired : firedIds()) {
        EXPECT_EQ(fired, 0u);
    }
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(firedCount(), afterKill);
}

TEST_F(EventLoopTest, GeneratedIdsAreFreshAndNeverZero) {
    std::set<TimerID> ids;
    for (int i = 0; i < 100; ++i) {
        ids.insert(loop()->setTimeout(60000, [](TimerID) {}));
        ids.insert(loop()->generateTimerID());
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(EventLoopTest, KilledTimersDoNotFire) {
    // Killed before it fires, killed from its own callback, and an interval
    // killed from outside after it has run.
    const TimerID early = loop()->setTimeout(40, [&](TimerID fired) { record(fired); });
    loop()->killTimer(early);
    std::atomic<int> selfRuns{0};
    std::atomic<int> intervalRuns{0};
    const auto loopStopper = stopLoopOnExit();
    loop()->setInterval(10, [&](TimerID self) {
        ++selfRuns;
        loop()->killTimer(self);
    });
    const TimerID interval = loop()->setInterval(10, [&](TimerID) { ++intervalRuns; });
    ASSERT_TRUE(waitUntil([&] { return intervalRuns >= 2; }));
    loop()->killTimer(interval);
    sync();
    const int afterKill = intervalRuns;
    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_EQ(firedCount(), 0u);
    EXPECT_EQ(selfRuns.load(), 1);
    EXPECT_EQ(intervalRuns.load(), afterKill);
}

TEST_F(EventLoopTest, SettingAnIdInUseReplacesThatTimer) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    const auto loopStopper = stopLoopOnExit();
    loop()->setTimer(30, [&](TimerID) { ++first; }, 1, 5);
    loop()->setTimer(30, [&](TimerID) { ++second; }, 1, 5);
    ASSERT_TRUE(waitUntil([&] { return second == 1; }));
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
}

TEST_F(EventLoopTest, RunInLoopRunsAtOnceOnTheLoopAndQueuesFromElsewhere) {
    std::vector<std::string> order; // touched on the loop thread only
    std::vector<std::string> fromOutside;
    const auto loopStopper = stopLoopOnExit();
    sync([&] {
        loop()->queueInLoop([&] { order.push_back("queued"); });
        loop()->runInLoop([&] { order.push_back("run"); });
        order.push_back("after both calls");
    });
    sync();
    EXPECT_EQ(order, (std::vector<std::string>{"run", "after both calls", "queued"}));

    // From another thread both queue, in call order.
    loop()->runInLoop([&] { fromOutside.push_back("run"); });
    loop()->queueInLoop([&] { fromOutside.push_back("queued"); });
    sync();
    EXPECT_EQ(fromOutside, (std::vector<std::string>{"run", "queued"}));
    EXPECT_FALSE(loop()->isInLoopThread());
}

TEST(EventLoopBeforeRun, QueuedWorkRunsWhenTheLoopStartsAndTimersCountFromThen) {
    std::atomic<bool> workRan{false};
    std::atomic<long long> timerAfterStart{-1};
    Clock::time_point started;
    // After what its callbacks capture, so that it ends first.
    EventLoopThread thread;
    const auto& loop = thread.loop();
    loop->runInLoop([&] { workRan = true; });
    loop->setTimer(100, [&](TimerID) { timerAfterStart = msSince(started); }, 1, 0);
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_FALSE(workRan.load());
    started = Clock::now();
    thread.start();
    ASSERT_TRUE(waitUntil([&] { return timerAfterStart.load() >= 0; }));
    EXPECT_TRUE(workRan.load());
    EXPECT_GE(timerAfterStart.load(), 100);
}

TEST(EventLoopThreadLifecycle, StartWaitsForTheLoopAndStopJoins) {
    std::atomic<bool> onLoop{false};
    std::atomic<bool> ranAfterStop{false};
    EventLoopThread thread;
    thread.start();
    EXPECT_TRUE(thread.isRunning());
    thread.loop()->queueInLoop([&] { onLoop = thread.loop()->isInLoopThread(); });
    ASSERT_TRUE(waitUntil([&] { return onLoop.load(); }));
    thread.stop(true);
    EXPECT_FALSE(thread.isRunning());
    // Work handed to a stopped loop is dropped, never run.
    thread.loop()->queueInLoop([&] { ranAfterStop = true; });
    thread.join();
    EXPECT_FALSE(ranAfterStop.load());
}

} // namespace
} // namespace net::test
