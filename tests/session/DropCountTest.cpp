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
    // Long enough that the quick drops below fall within one interval on a busy machine.
    constexpr auto kEvery = 500ms;
    KivDropCount drops("frames dropped:", kEvery);
    drops.dropped();
    std::this_thread::sleep_for(kEvery + 50ms);
    drops.dropped();
    EXPECT_EQ(records.count("WARN", kSource, "frames dropped: 2 "), 1u);

    // The interval starts again with that record: the drops that follow within it wait.
    for (int i = 0; i < 3; ++i) drops.dropped();
    EXPECT_EQ(records.count("WARN", kSource, ""), 1u) << "drops within the interval after a record were said";
    std::this_thread::sleep_for(kEvery + 50ms);
    drops.dropped();
    EXPECT_EQ(records.count("WARN", kSource, "frames dropped: 4 "), 1u);
    EXPECT_EQ(records.count("WARN", kSource, ""), 2u);

    // Nothing unsaid is left for the end of the burst.
    drops.passed();
    EXPECT_EQ(records.count("WARN", kSource, ""), 2u);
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
