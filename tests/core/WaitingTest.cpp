#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ConsoleCapture.h"
#include "Waiting.h"

using namespace std::chrono_literals;
using kivtest::waitWhileProgressing;

namespace {

// Counts up every `step` from its own thread until it reaches `end`.
class Worker {
public:
    Worker(std::uint64_t end, std::chrono::milliseconds step)
        : m_thread([this, end, step] {
              while (m_count < end && !m_stop) {
                  std::this_thread::sleep_for(step);
                  ++m_count;
              }
          }) {}
    ~Worker() {
        m_stop = true;
        m_thread.join();
    }
    std::uint64_t count() const { return m_count; }

private:
    std::atomic<std::uint64_t> m_count{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST(WaitWhileProgressing, WorkThatKeepsMovingIsWaitedForFarPastTheStallLimit) {
    const Worker work(40, 20ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitWhileProgressing([&] { return work.count() == 40; }, {{"steps", [&] { return work.count(); }}},
                                     300ms));
    EXPECT_GT(std::chrono::steady_clock::now() - started, 600ms);
}

TEST(WaitWhileProgressing, WorkThatStopsFailsAfterTheStallLimitSayingHowFarItCame) {
    const Worker work(5, 10ms);
    const auto started = std::chrono::steady_clock::now();
    const auto waited = waitWhileProgressing([] { return false; }, {{"steps", [&] { return work.count(); }}}, 300ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(waited);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    const std::string message = waited.message();
    EXPECT_NE(message.find("no progress for "), std::string::npos) << message;
    EXPECT_NE(message.find(": 5 steps (from 0)"), std::string::npos) << message;
}

TEST(WaitWhileProgressing, OnlyANewHighOfAMeasureIsProgress) {
    // Swings between 0 and 1 for ever: it moved once, then never beyond.
    std::atomic<std::uint64_t> reads{0};
    const auto swinging = [&]() -> std::uint64_t { return ++reads % 2; };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitWhileProgressing([] { return false; }, {{"swings", swinging}}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(WaitWhileProgressing, AnyMeasureMovingKeepsTheWaitGoing) {
    const Worker work(40, 20ms);
    const auto still = [] { return std::uint64_t{7}; };
    EXPECT_TRUE(waitWhileProgressing([&] { return work.count() == 40; },
                                     {{"still", still}, {"steps", [&] { return work.count(); }}}, 300ms));
}

TEST(ConsoleCaptureDeathTest, ACaptureLeftUntakenGivesItsTextBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            { kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stderr); std::cerr << "said inside"; }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "said inside");
}

TEST(ConsoleCapture, TakeHandsOverWhatWasWrittenAndEndsTheCapture) {
    kivtest::ConsoleCapture capture(kivtest::ConsoleCapture::Stream::Stdout);
    std::cout << "captured\n" << std::flush;
    EXPECT_EQ(capture.take(), "captured\n");
}
