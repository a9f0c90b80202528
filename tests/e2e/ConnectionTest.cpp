#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.HostInfo.pb.h"
#include "Kiv.PolicyNotify.pb.h"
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

// When each occurrence of needle in the daemon's stdout, from offset `from` on, was read.
std::vector<Clock::time_point> arrivalsOf(const DaemonProcess& daemon, const std::string& needle, size_t from) {
    const std::string text = daemon.stdoutText();
    std::vector<Clock::time_point> times;
    for (size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) {
        times.push_back(daemon.stdoutArrival(at + needle.size() - 1).value());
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

    // The delays before the failed attempts: doubling from 1 s up to the cap of 10 s.
    const double delays[] = {1, 2, 4, 8, 10, 10};
    constexpr size_t kAttempts = std::size(delays);
    // An attempt waits its delay from the failure before it, so none can come, nor its
    // line be read, before the sum of the delays since the service went down: these lower
    // bounds are exact, and a step taken twice, a lower cap or a delay cut short comes
    // early. A late thread only delays: a late timer or failure handling in the daemon
    // lengthens its gap (the next delay starts from the late failure), a late console
    // writer or reader of stdout lengthens one gap and shortens the next. So a gap between
    // two lines may be up to 1.8 s longer than its delay: less than a missing step or no
    // cap adds to some gap, 2 s at the least (10 s where 8 are due). Only a first delay
    // of 2 s instead of 1 would pass for a slow machine.
    constexpr double kLateness = 1.8;
    struct Link {
        const char* name;
        std::string line;  // of the loss and of each failed attempt
        Clock::time_point down;
    };
    Link links[] = {
        {"local service", "disconnected to ! connfd=", {}},
        {"log service", "disconnected to 127.0.0.1:7200! connfd=", {}},
    };
    const size_t from = m_daemon->stdoutText().size();  // lines before the loss do not count
    links[0].down = Clock::now();
    m_local.reset();
    links[1].down = Clock::now();
    m_logs.reset();

    // Lines later than the last bound fail anyway; what is missing then fails below.
    double lastBound = 0;
    for (const double delay : delays) lastBound += delay + kLateness;
    waitUntil(
        [&] {
            for (const auto& link : links) {
                if (arrivalsOf(*m_daemon, link.line, from).size() < kAttempts + 1) return false;
            }
            return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(lastBound)));
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        const auto lines = arrivalsOf(*m_daemon, link.line, from);
        std::ostringstream since;
        for (const auto& line : lines) since << ' ' << seconds(line - link.down);
        SCOPED_TRACE("lines after the service went down, in s:" + since.str());
        ASSERT_FALSE(lines.empty()) << "no line of the loss";
        double due = 0;
        for (size_t attempt = 1; attempt <= kAttempts; ++attempt) {
            const double delay = delays[attempt - 1];
            due += delay;
            if (lines.size() <= attempt) {
                ADD_FAILURE() << "no line of attempt " << attempt << ", due " << due
                              << " s after the service went down, by the end of the wait";
                break;
            }
            EXPECT_GE(seconds(lines[attempt] - link.down), due) << "attempt " << attempt << " came before its time";
            EXPECT_LE(seconds(lines[attempt] - lines[attempt - 1]), delay + kLateness)
                << "attempt " << attempt << " came later after the line before than a slow machine explains";
        }
    }
}
