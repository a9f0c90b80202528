#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

using Clock = std::chrono::steady_clock;

// Threads of a process.
size_t taskCount(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

using Faults = DaemonWorld;

// The daemon's own threads beside the worker pool: main, log writer, the SIGTERM thread,
// the writers of standard output and error, the loops of the four clients and of the
// upload manager.
constexpr size_t kDaemonOwnThreads = 10;

TEST_F(Faults, EachPeerKilledAndRestartedMidTrafficLeavesEveryThreadOfTheDaemonRunning) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    ASSERT_TRUE(roundTrip("before"));
    const pid_t pid = m_daemon->pid();
    const size_t threadsBefore = taskCount(pid);
    ASSERT_GT(threadsBefore, kDaemonOwnThreads);
    // Server commands, not waited for, while the peers go and come back.
    std::optional<BackgroundTraffic> traffic;
    traffic.emplace([this](int i) {
        m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "traffic " + std::to_string(i));
    });

    // Killed, back after 2.5 s: the attempts 1 s and 3 s after the loss find it down and up.
    struct Restart {
        const char* name;
        std::function<void()> stop;
        std::function<void()> start;
        std::function<peerkit::PeerServer&()> server;
    };
    const Restart restarts[] = {
        {"log service", [&] { m_logs.reset(); }, [&] { startLogService(); }, [&]() -> peerkit::PeerServer& { return m_logs->server(); }},
        {"local service", [&] { m_local.reset(); }, [&] { startLocalService(); }, [&]() -> peerkit::PeerServer& { return m_local->server(); }},
    };
    for (const auto& restart : restarts) {
        SCOPED_TRACE(restart.name);
        const auto lost = Clock::now();
        restart.stop();
        std::this_thread::sleep_for(2500ms);
        restart.start();
        const auto back = restart.server().waitForConnection(kWait);
        ASSERT_TRUE(back);
        // The attempt 1 s after the loss fails, the one 2 s later finds the listener.
        const double reconnected = seconds(Clock::now() - lost);
        EXPECT_GT(reconnected, 2.8);
        EXPECT_LT(reconnected, 4.5);
        EXPECT_TRUE(back->waitForKeyExchange(kWait));
        // Commands in flight when the local service went are lost with its session; new ones get through.
        EXPECT_TRUE(roundTrip(std::string("after the ") + restart.name + " came back"));
    }

    // The management server killed: the daemon reports itself offline, and the rest goes on.
    traffic.reset();
    const size_t reportsBefore = m_local->onlineReports().size();
    m_server.reset();
    ASSERT_TRUE(m_local->onlineReports().waitForCount(reportsBefore + 1, kWait));
    EXPECT_EQ(m_local->onlineReports().snapshot().back(), 0);
    m_local.reset();
    startLocalService();
    EXPECT_TRUE(localConnection(kWait));

    const size_t threadsAfter = taskCount(pid);
    // Workers leave only after 60 s without work, which this test never reaches, and
    // the pool starts at its largest.
    EXPECT_GE(threadsAfter, threadsBefore);
    EXPECT_LE(threadsAfter, threadsBefore + std::thread::hardware_concurrency());
    EXPECT_FALSE(m_daemon->waitForExit(0ms)) << "the daemon ended";
}

TEST_F(Faults, TenThousandRelayedCommandsAreEachAnsweredOnceAndTheDaemonGoesOn) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();

    constexpr size_t kCommands = 10000;
    const auto answeredUpTo = [&](size_t count) {
        auto waited = kivtest::waitWhileProgressing([&] { return m_server->answers().size() >= count; },
                                                    trafficProgress());
        if (!waited) waited << "; " << m_server->answers().size() << " of " << count << " commands answered";
        return waited;
    };
    for (size_t sent = 0; sent < kCommands;) {
        ASSERT_TRUE(m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "command " + std::to_string(sent)));
        // A window, so that the peers' recordings and the daemon's queues stay small.
        if (++sent % 200 == 0) {
            ASSERT_TRUE(answeredUpTo(sent - 100));
        }
    }
    ASSERT_TRUE(answeredUpTo(kCommands));
    // A callback answered twice, or one kept and answered again, would show as more.
    EXPECT_FALSE(m_server->answers().waitForCount(kCommands + 1, 500ms));
    std::set<uint32_t> answered;
    for (const auto& answer : m_server->answers().snapshot()) answered.insert(answer.nseqid());
    EXPECT_EQ(answered.size(), kCommands);
    EXPECT_TRUE(roundTrip("after the load"));
    EXPECT_FALSE(m_daemon->waitForExit(0ms)) << "the daemon ended";
}
