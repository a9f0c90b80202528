#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SessionTestSupport.h"
#include "session/KivDropCount.h"

using namespace sessiontest;

namespace {

constexpr char kSource[] = "comm-client/session/KivDropCount:say";

}  // namespace

TEST(DropCount, ABurstIsSaidOnceWithItsCountWhenAFrameGoesThroughAgain) {
    const LogCapture records;
    KivDropCount drops("frames dropped:");
    drops.passed();
    for (int i = 0; i < 5; ++i) drops.dropped();
    EXPECT_EQ(records.count("WARN", kSource, ""), 0u) << "said before the burst ended";
    drops.passed();
    drops.passed();
    EXPECT_EQ(records.count("WARN", kSource, ""), 1u);
    EXPECT_EQ(records.count("WARN", kSource, "frames dropped: 5 "), 1u);

    drops.dropped();
    drops.passed();
    EXPECT_EQ(records.count("WARN", kSource, "frames dropped: 1 "), 1u);
}

TEST(DropCount, ABurstThatGoesOnIsSaidAgainOnceTheIntervalHasPassed) {
    const LogCapture records;
    constexpr auto kEvery = 100ms;
    KivDropCount drops("frames dropped:", kEvery);
    drops.dropped();
    std::this_thread::sleep_for(kEvery + 50ms);
    drops.dropped();
    EXPECT_EQ(records.count("WARN", kSource, "frames dropped: 2 "), 1u);
    // Nothing unsaid is left for the end of the burst.
    drops.passed();
    EXPECT_EQ(records.count("WARN", kSource, ""), 1u);
}

TEST(DropCount, TheEndOfTheOwnerSaysWhatIsUnsaid) {
    const LogCapture records;
    KivDropCount drops("frames dropped:");
    drops.dropped();
    drops.dropped();
    drops.end();
    EXPECT_EQ(records.count("WARN", kSource, "frames dropped: 2 "), 1u);
    drops.end();
    EXPECT_EQ(records.count("WARN", kSource, ""), 1u);
}
