#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/SimulatedLocalService.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

// The echo of the watch's one online report, which ends it.
constexpr char kWatchEnded[] = "netState :  1 \n";

// How the local service's connection comes up once the watch has ended.
enum class Arrival {
    StartedLate,  // the service starts only now
    Restarted,    // the service stops and starts again
    Reconnected,  // the service drops its connection, the daemon comes back
};

// What the policy connection does meanwhile.
enum class Policy {
    Up,
    ClosedBefore,   // closed, and its close handled, before the service is back
    ClosedAtOffer,  // closed as the service sends the key offer of its new connection
};

struct Row {
    const char* name;
    Arrival arrival;
    Policy policy;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

}  // namespace

// A local service whose connection comes up after the watch has ended hears whether the
// daemon is online from its own session, since the watch will never say it again.
class LateLocalService : public DaemonWorld, public ::testing::WithParamInterface<Row> {
protected:
    // Closes the policy connection and waits until the daemon has handled its close.
    void closePolicy() {
        const auto audit = auditConnection();
        ASSERT_TRUE(audit);
        m_policy->close();
        ASSERT_TRUE(audit->waitForClose(kWait)) << "the daemon did not take the audit connection down";
    }

    peerkit::PeerConnectionPtr m_policy;
};

TEST_P(LateLocalService, HearsTheDaemonsStateRightAfterItsUserReport) {
    const Row& row = GetParam();
    startLogService();
    startServer();
    if (row.arrival != Arrival::StartedLate) startLocalService();
    startDaemon();
    m_policy = policyConnection();
    ASSERT_TRUE(m_policy);
    ASSERT_TRUE(m_daemon->waitForOutput(kWatchEnded, kStartup)) << m_daemon->stdoutText();

    peerkit::PeerConnectionPtr first;
    if (row.arrival != Arrival::StartedLate) {
        first = localConnection();
        ASSERT_TRUE(first);
        ASSERT_TRUE(m_local->onlineReports().waitFor([](int32_t online) { return online == 1; }, kWait));
    }
    if (row.policy == Policy::ClosedAtOffer) {
        // The next connection waits for the test's offer.
        m_local->server().setOfferPolicy(peerkit::OfferPolicy{false, std::nullopt, nullptr});
    }
    switch (row.arrival) {
    case Arrival::StartedLate:
        break;
    case Arrival::Restarted:
        m_local.reset();
        break;
    case Arrival::Reconnected:
        first->close();
        break;
    }
    if (row.policy == Policy::ClosedBefore) closePolicy();
    if (row.arrival != Arrival::Reconnected) startLocalService();

    const size_t number = row.arrival == Arrival::Reconnected ? 2 : 1;
    const auto local = m_local->server().waitForConnection(kStartup, number);
    ASSERT_TRUE(local) << "the daemon did not connect to the local service\n" << m_daemon->stdoutText();
    if (row.policy == Policy::ClosedAtOffer) {
        m_policy->close();
        ASSERT_TRUE(local->sendKeyOffer(peerkit::OfferPolicy{}));
    }
    ASSERT_TRUE(local->waitFor(peerkit::requestFor(hostInfo_setUser), kWait)) << m_daemon->stdoutText();
    ASSERT_TRUE(waitUntil([&] { return !peerkit::onlineReportsOn(*local).empty(); }, kWait))
        << "no online-state report after the user report\n"
        << m_daemon->stdoutText();
    // Past a round of the watch, had it started again, and the close's report in any order.
    std::this_thread::sleep_for(3500ms);

    const auto reports = peerkit::onlineReportsOn(*local);
    const auto frames = local->snapshot();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(frames[1].isRequestFor(hostInfo_setUser));
    EXPECT_TRUE(frames[2].isRequestFor(systemconfig_configServerOnline)) << "not right after the user report";
    switch (row.policy) {
    case Policy::Up:
        EXPECT_EQ(reports, std::vector<int32_t>{1});
        break;
    case Policy::ClosedBefore:
        EXPECT_EQ(reports, std::vector<int32_t>{0});
        break;
    case Policy::ClosedAtOffer:
        // The close may come before or after the session tells its state.
        EXPECT_EQ(reports.back(), 0) << "the last report says online after the policy connection closed";
        EXPECT_LE(reports.size(), 2u);
        break;
    }
    EXPECT_TRUE(localRequestsFor(systemconfig_getServerInfo).empty());
}

INSTANTIATE_TEST_SUITE_P(OnlineState, LateLocalService,
                         ::testing::Values(Row{"StartedAfterTheWatchEnded", Arrival::StartedLate, Policy::Up},
                                           Row{"Restarted", Arrival::Restarted, Policy::Up},
                                           Row{"ConnectionLostAndBack", Arrival::Reconnected, Policy::Up},
                                           Row{"RestartedAfterThePolicyConnectionClosed", Arrival::Restarted,
                                               Policy::ClosedBefore},
                                           Row{"BackAsThePolicyConnectionCloses", Arrival::Reconnected,
                                               Policy::ClosedAtOffer}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
