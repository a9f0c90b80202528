#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.HostInfo.pb.h"
#include "Kiv.PolicyNotify.pb.h"
#include "tests/core/JoiningThread.h"
#include "tests/core/UrandomReplacement.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

using Clock = std::chrono::steady_clock;

std::string thisHostName() {
    char name[100] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The times at which the daemon's stdout first held 1, 2, ... count occurrences of needle.
std::vector<Clock::time_point> occurrenceTimes(kiv::e2e::DaemonProcess& daemon, const std::string& needle,
                                               size_t count, std::chrono::milliseconds timeout) {
    std::vector<Clock::time_point> times;
    const auto deadline = Clock::now() + timeout;
    while (times.size() < count && Clock::now() < deadline) {
        const size_t seen = occurrences(daemon.stdoutText(), needle);
        while (times.size() < seen && times.size() < count) times.push_back(Clock::now());
        std::this_thread::sleep_for(5ms);
    }
    return times;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

using Connection = DaemonWorld;

TEST_F(Connection, WithoutConfigBothServerConnectionsGoToPort7300OfTheAnyAddress) {
    startServer("127.0.0.1", 7300);
    startDaemonWithoutConfig();
    EXPECT_NE(m_server->server().waitForConnection(kStartup, 2), nullptr) << m_daemon->stdoutText();
    EXPECT_TRUE(m_daemon->waitForOutput("new connect:0.0.0.0:7300\n", kWait)) << m_daemon->stdoutText();
}

TEST_F(Connection, HostAndUserReportsAreTheFirstEncryptedFramesOfTheirConnections) {
    startAllPeers();
    startDaemon();
    const auto policy = policyConnection();
    ASSERT_TRUE(policy);
    const auto frames = policy->snapshot();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_FALSE(frames[0].encrypted);  // the key answer
    EXPECT_TRUE(frames[1].encrypted);
    ASSERT_TRUE(frames[1].isRequestFor(policy_deviceInfoUp));
    EXPECT_EQ(frames[1].module(), Module_Policy);
    EXPECT_EQ(frames[1].message->strfromuserid(), "kivsecRovav");
    EXPECT_EQ(frames[1].message->strtosessionid(), "kivNetDevice");
    EXPECT_EQ(frames[1].message->nseqid(), 2u);  // after the key answer
    Kiv::PolicyNotify::DeviceInfoUp report;
    ASSERT_TRUE(report.ParseFromString(frames[1].commandData()));
    EXPECT_EQ(report.strmacaddr(), hostMac());
    EXPECT_EQ(report.strmacaddr().size(), 12u);
    EXPECT_EQ(report.strlocalipaddr(), kHostIp);
    EXPECT_EQ(report.strhostname(), thisHostName());
    EXPECT_EQ(report.strsystemversion(), "Linux");
    EXPECT_FALSE(report.has_strnetipaddr());
    EXPECT_FALSE(report.has_nonlinestate());
    EXPECT_FALSE(report.has_strgroupname());
    EXPECT_TRUE(m_daemon->waitForOutput(std::string("new connect:") + kServerIp + ":7300\n", kWait));

    const auto local = localConnection();
    ASSERT_TRUE(local);
    const auto localFrames = local->snapshot();
    ASSERT_GE(localFrames.size(), 2u);
    EXPECT_FALSE(localFrames[0].encrypted);
    EXPECT_TRUE(localFrames[1].encrypted);
    ASSERT_TRUE(localFrames[1].isRequestFor(hostInfo_setUser));
    EXPECT_EQ(localFrames[1].module(), Module_HostInfo);
    EXPECT_EQ(localFrames[1].message->strtosessionid(), "zuvoviz");
    Kiv::HostInfo::SystemUserReq user;
    ASSERT_TRUE(user.ParseFromString(localFrames[1].commandData()));
    EXPECT_EQ(user.struser(), "root");
}

TEST_F(Connection, PolicyCloseTakesTheAuditConnectionAlongReportsOfflineOnceAndNeitherReconnects) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto policy = policyConnection();
    const auto audit = auditConnection();
    ASSERT_TRUE(policy && audit);
    // The watch has ended with its only online report; how many offline reports came
    // before it depends on when the local session was registered.
    ASSERT_TRUE(m_local->onlineReports().waitForCount(1, kStartup, [](int32_t online) { return online == 1; }));
    auto reports = m_local->onlineReports().snapshot();
    ASSERT_EQ(reports.back(), 1);

    policy->close();
    EXPECT_TRUE(audit->waitForClose(kWait));
    EXPECT_TRUE(m_local->onlineReports().waitForCount(reports.size() + 1, kWait));
    // Longer than one round of the watch, had it started again.
    std::this_thread::sleep_for(3500ms);
    reports.push_back(0);
    EXPECT_EQ(m_local->onlineReports().snapshot(), reports);
    EXPECT_EQ(m_server->server().connections().size(), 2u);
    EXPECT_EQ(occurrences(m_daemon->stdoutText(), std::string("disconnected to ") + kServerIp + ":7300!"), 2u);
    EXPECT_TRUE(localRequestsFor(systemconfig_getServerInfo).empty());
}

TEST_F(Connection, LocalConnectionsComeBackAboutASecondAfterTheirLoss) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto local = localConnection();
    const auto logs = logConnection();
    ASSERT_TRUE(local && logs);

    const auto lost = Clock::now();
    local->close();
    logs->close();
    const auto newLocal = m_local->server().waitForConnection(kWait, 2);
    const auto newLog = m_logs->server().waitForConnection(kWait, 2);
    ASSERT_TRUE(newLocal && newLog);
    const double elapsed = seconds(Clock::now() - lost);
    // The attempt after the first would come 2 s later still, at 3 s.
    EXPECT_GT(elapsed, 0.8);
    EXPECT_LT(elapsed, 2.9);

    // A new session with its own numbering takes the place of the old one.
    ASSERT_TRUE(newLocal->waitFor(peerkit::requestFor(hostInfo_setUser), kWait));
    // The key answer is recorded just after the switch.
    ASSERT_TRUE(newLog->frames().waitForCount(1, kWait));
    for (const auto& connection : {newLocal, newLog}) {
        const auto keyAnswer = connection->snapshot()[0];
        ASSERT_TRUE(keyAnswer.message && keyAnswer.isRequestFor(base_cmsKeyUp));
        EXPECT_EQ(keyAnswer.message->nseqid(), 1u);
    }
    const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "after the reconnect");
    ASSERT_TRUE(seq);
    EXPECT_TRUE(newLocal->waitFor(peerkit::requestFor(hostInfo_getSystemRes), kWait));
    EXPECT_TRUE(m_server->waitForAnswer(*seq, kWait));
}

// A key exchange that cannot open /dev/urandom closes its connection rather than leave
// it unkeyed for good: the local connections come back by their reconnect rule and, once
// /dev/urandom opens again, are keyed and carry frames.
TEST_F(Connection, LocalConnectionsWhoseKeyExchangeCannotOpenUrandomCloseAndComeBackKeyed) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto local = localConnection();
    const auto logs = logConnection();
    ASSERT_TRUE(local && logs);
    struct Link {
        const char* name;
        const peerkit::PeerServer& server;
        std::string closeLine;
        size_t connectionsBefore;
        size_t closeLinesBefore;
    };
    Link links[] = {
        {"local service", m_local->server(), "disconnected to ! connfd=", 0, 0},
        {"log service", m_logs->server(), "disconnected to 127.0.0.1:7200! connfd=", 0, 0},
    };
    {
        const kivtest::UrandomReplacement unopenable(kivtest::UrandomReplacement::Kind::NoDevice);
        for (auto& link : links) {
            link.connectionsBefore = link.server.connections().size();
            link.closeLinesBefore = occurrences(m_daemon->stdoutText(), link.closeLine);
        }
        local->close();
        logs->close();
        for (const auto& link : links) {
            SCOPED_TRACE(link.name);
            const auto unkeyed = link.server.waitForConnection(kStartup, link.connectionsBefore + 1);
            ASSERT_TRUE(unkeyed) << "no reconnect\n" << m_daemon->stdoutText();
            EXPECT_TRUE(unkeyed->waitForClose(kWait)) << "the connection stayed open, never to be keyed\n"
                                                      << m_daemon->stdoutText();
            EXPECT_EQ(unkeyed->frames().size(), 0u) << "frames on a connection without a key";
            // The loss, then the close of the unkeyed connection.
            EXPECT_TRUE(waitUntil(
                [&] { return occurrences(m_daemon->stdoutText(), link.closeLine) >= link.closeLinesBefore + 2; }, kWait))
                << m_daemon->stdoutText();
        }
        EXPECT_GE(occurrences(m_daemon->stdoutText(), "Failed to open /dev/urandom\n"), 2u);
    }
    const auto keyedLocal = localConnection();
    const auto keyedLog = logConnection();
    ASSERT_TRUE(keyedLocal && keyedLog) << m_daemon->stdoutText();
    EXPECT_TRUE(roundTrip("after /dev/urandom came back"));
    // The upload run 5 s after the log connection came up begins with the positions.
    EXPECT_TRUE(keyedLog->waitFor(peerkit::requestFor(policy_lastUploadRecord), kStartup))
        << "no positions request on the new log connection";
    EXPECT_EQ(m_daemon->stdoutText().find("Failed to read"), std::string::npos);
}

TEST_F(Connection, LocalConnectionsRetryAfterOneTwoFourAndEightSecondsThenEveryTenWhileTheirServicesAreDown) {
    startAllPeers();
    startDaemon();
    ASSERT_TRUE(localConnection());
    ASSERT_TRUE(logConnection());

    const std::string localLine = "disconnected to ! connfd=";
    const std::string logLine = "disconnected to 127.0.0.1:7200! connfd=";
    m_local.reset();
    m_logs.reset();
    // The loss, then the failed attempts; the last two gaps are the cap.
    const double expected[] = {1, 2, 4, 8, 10, 10};
    constexpr size_t kLines = std::size(expected) + 1;
    std::vector<Clock::time_point> localTimes;
    kivtest::JoiningThread localWatch([&] { localTimes = occurrenceTimes(*m_daemon, localLine, kLines, 50s); });
    std::vector<Clock::time_point> logTimes = occurrenceTimes(*m_daemon, logLine, kLines, 50s);
    localWatch.join();
    for (const auto* times : {&localTimes, &logTimes}) {
        ASSERT_EQ(times->size(), kLines) << m_daemon->stdoutText();
        for (size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE(testing::Message() << "gap " << i + 1);
            // A late poll of the output shortens the next gap as much as it lengthens this one.
            const double gap = seconds((*times)[i + 1] - (*times)[i]);
            EXPECT_GT(gap, expected[i] - 0.6);
            EXPECT_LT(gap, expected[i] + 0.9);
        }
    }
}
