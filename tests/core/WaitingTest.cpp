#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "ConsoleCapture.h"
#include "Waiting.h"

using namespace std::chrono_literals;
using kivtest::waitWhileProgressing;

namespace {

constexpr auto kStallLimit = 300ms;

// A measure of work that moves on at each of its first `steps` looks and then stays,
// so that no busy machine can make it seem to stall or to move.
std::function<std::uint64_t()> movingForLooks(std::uint64_t steps) {
    return [looks = std::uint64_t{0}, steps]() mutable { return std::min(looks++, steps); };
}

}  // namespace

// The wait goes on while the work moves, until it is done three stall limits later.
TEST(WaitWhileProgressing, WorkThatKeepsMovingIsWaitedForFarPastTheStallLimit) {
    const auto started = std::chrono::steady_clock::now();
    const auto done = [&] { return std::chrono::steady_clock::now() - started > 3 * kStallLimit; };
    EXPECT_TRUE(waitWhileProgressing(done, {{"looks", movingForLooks(UINT64_MAX)}}, kStallLimit));
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3 * kStallLimit);
}

TEST(WaitWhileProgressing, WorkThatStopsFailsAfterTheStallLimitSayingHowFarItCame) {
    const auto started = std::chrono::steady_clock::now();
    const auto waited = waitWhileProgressing([] { return false; }, {{"steps", movingForLooks(5)}}, kStallLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(waited);
    EXPECT_GE(took, kStallLimit);
    EXPECT_LT(took, 10 * (kStallLimit + 5 * 100ms)) << "the watch looks every 100 ms";
    const std::string message = waited.message();
    EXPECT_NE(message.find("no progress for "), std::string::npos) << message;
    EXPECT_NE(message.find(": 5 steps (from 0)"), std::string::npos) << message;
}

TEST(WaitWhileProgressing, OnlyANewHighOfAMeasureIsProgress) {
    // Swings between 0 and 1 for ever: it moved once, then never beyond.
    std::atomic<std::uint64_t> reads{0};
    const auto swinging = [&]() -> std::uint64_t { return ++reads % 2; };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitWhileProgressing([] { return false; }, {{"swings", swinging}}, kStallLimit));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(WaitWhileProgressing, AnyMeasureMovingKeepsTheWaitGoing) {
    const auto started = std::chrono::steady_clock::now();
    const auto done = [&] { return std::chrono::steady_clock::now() - started > 3 * kStallLimit; };
    const auto still = [] { return std::uint64_t{7}; };
    EXPECT_TRUE(waitWhileProgressing(done, {{"still", still}, {"looks", movingForLooks(UINT64_MAX)}}, kStallLimit));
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
