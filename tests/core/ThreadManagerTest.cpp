#include "KivManagerFactory.h"
#include "KivThreadManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

#include "Waiting.h"

using kivtest::Gate;
using kivtest::waitUntil;

namespace {

std::size_t threadsOfThisProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

std::shared_ptr<IKivThreadManager> threadManager() { return KivManagerFactory::getInstance()->getThreadManager(); }

}  // namespace

TEST(KivThreadManager, StartsOneWorkerPerHardwareThreadAtOnce) {
    if (KivManagerFactory::getInstance()->getObject("ThreadManager")) {
        GTEST_SKIP() << "the registry of this process already holds the thread manager; run this case alone";
    }
    std::thread([] {}).join();  // lets runtime helpers such as TSan's own thread start first
    const std::size_t before = threadsOfThisProcess();
    ASSERT_NE(threadManager(), nullptr);
    const std::size_t expected = std::max(std::thread::hardware_concurrency(), 1u);
    EXPECT_EQ(threadsOfThisProcess() - before, expected);
}

TEST(KivThreadManager, PacketTaskCallsItsFuncAndHoldsThePacketUntilItRan) {
    Gate gate;
    std::atomic<bool> called{false};
    auto packet = std::make_shared<STLogPacket>();
    packet->func = [&](std::shared_ptr<Kiv::Business::MessageData> data) {
        called = data == nullptr;
        gate.pass();
    };
    const std::weak_ptr<STLogPacket> held = packet;
    threadManager()->addPacket(std::move(packet));

    EXPECT_TRUE(waitUntil([&] { return called.load(); }));
    EXPECT_FALSE(held.expired());
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return held.expired(); }));
}

TEST(KivThreadManager, EmptyHandlersDoNothingAndLaterWorkStillRuns) {
    auto emptyPacket = std::make_shared<STLogPacket>();
    const std::weak_ptr<STLogPacket> held = emptyPacket;
    threadManager()->addPacket(std::move(emptyPacket));
    threadManager()->addPacket(nullptr);
    threadManager()->addWork(nullptr);
    threadManager()->addWork([] { throw 1; });

    std::atomic<bool> ran{false};
    threadManager()->addWork([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_TRUE(waitUntil([&] { return held.expired(); }));
}
