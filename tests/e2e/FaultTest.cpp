#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// Resident memory of a process in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

using Faults = DaemonWorld;

// The daemon's own threads beside the worker pool: main, log writer, the loops of the
// four clients and of the upload manager.
constexpr size_t kDaemonOwnThreads = 7;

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
        // Never before the 2.5 s, as the listener is back only then.
        EXPECT_LT(seconds(Clock::now() - lost), 4.5);
        EXPECT_TRUE(back->waitForKeyExchange(kWait));
        // Commands in flight when the local service went are lost with its session; new ones get through.
        EXPECT_TRUE(localConnection(kWait)) << m_daemon->stdoutText();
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

TEST_F(Faults, TenThousandRelayedCommandsLeaveTheDaemonsMemoryBounded) {
    // Freed memory that ASan holds back would look like growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const pid_t pid = m_daemon->pid();

    size_t sent = 0;
    const auto relay = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "command " + std::to_string(sent++)));
            // A window, so that the peers' recordings and the daemon's queues stay small.
            if (sent % 200 == 0) {
                ASSERT_TRUE(m_server->answers().waitForCount(sent - 100, kStartup));
            }
        }
        ASSERT_TRUE(m_server->answers().waitForCount(sent, kStartup));
    };
    // The first thousand settle the allocator, the pool and the log's buffers.
    ASSERT_NO_FATAL_FAILURE(relay(1000));
    const long before = residentKiB(pid);
    ASSERT_NO_FATAL_FAILURE(relay(10000));
    const long after = residentKiB(pid);
    ASSERT_GT(before, 0);
    RecordProperty("rss_before_kib", static_cast<int>(before));
    RecordProperty("rss_after_kib", static_cast<int>(after));
    // A leak of one request per command would be tens of MiB; noise is far less.
    EXPECT_LT(after - before, 16 * 1024) << "VmRSS " << before << " KiB before, " << after << " KiB after";
}
