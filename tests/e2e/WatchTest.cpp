#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.SystemConfig.pb.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

constexpr double kWatchSeconds = 3.0;
constexpr double kTolerance = 0.3;

// Leaves the service's address requests unanswered until the test answers them; shared,
// as the service may still call the handler while the test ends.
std::shared_ptr<peerkit::Recorder<Kiv::Business::MessageData>> holdAddressRequests(
    peerkit::SimulatedLocalService& local) {
    auto held = std::make_shared<peerkit::Recorder<Kiv::Business::MessageData>>();
    local.setHandler(systemconfig_getServerInfo,
                     [held](peerkit::PeerConnection&, const Kiv::Business::MessageData& request) { held->add(request); });
    return held;
}

// A TCP listener whose queue of connections waiting to be accepted is full (one that it
// never accepts fills its queue of none): the kernel drops the SYNs of any further
// connection, which stays under way until its attempt times out.
class ListenerThatTakesNothing {
public:
    ListenerThatTakesNothing(const char* ip, std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, ip, &address.sin_addr);
        const auto* peer = reinterpret_cast<const sockaddr*>(&address);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        if (m_listener < 0 || setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            bind(m_listener, peer, sizeof address) != 0 || listen(m_listener, 0) != 0) {
            m_error = std::string("listen: ") + std::strerror(errno);
            return;
        }
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler < 0 || connect(m_filler, peer, sizeof address) != 0) {
            m_error = std::string("filling the queue: ") + std::strerror(errno);
        }
    }
    ~ListenerThatTakesNothing() {
        if (m_filler >= 0) close(m_filler);
        if (m_listener >= 0) close(m_listener);
    }
    ListenerThatTakesNothing(const ListenerThatTakesNothing&) = delete;
    ListenerThatTakesNothing& operator=(const ListenerThatTakesNothing&) = delete;

    bool listening() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

private:
    int m_listener = -1;
    int m_filler = -1;
    std::string m_error;
};

bool isOnlineReport(const Kiv::Business::MessageData& request, int32_t online) {
    if (peerkit::commandOf(request) != systemconfig_configServerOnline) return false;
    Kiv::SystemConfig::RovavOnlineState state;
    return state.ParseFromString(peerkit::commandDataOf(request)) && state.nonline() == online;
}

}  // namespace

class Watch : public DaemonWorld {
protected:
    // The daemon on a dead configured address, its address requests held until the test
    // answers them; waits for the first `count` of them and the local connection.
    void startDaemonHoldingAddressRequests(size_t count) {
        m_held = holdAddressRequests(*m_local);
        startDaemon(kDeadServerIp, kServerPort);
        ASSERT_TRUE(m_held->waitForCount(count, kStartup))
            << m_held->size() << " of " << count << " address requests\n" << m_daemon->stdoutText();
        m_localLink = localConnection();
        ASSERT_TRUE(m_localLink);
    }
    // Answers held request `index` (from 0) with ip and the server's port.
    void answerHeld(size_t index, const char* ip) {
        m_localLink->sendAnswer(m_held->snapshot()[index],
                                serverInfo(ip, std::to_string(kServerPort)).SerializeAsString());
    }

    std::shared_ptr<peerkit::Recorder<Kiv::Business::MessageData>> m_held;
    peerkit::PeerConnectionPtr m_localLink;
};

TEST_F(Watch, OfflineAtOnceThenOneOnlineReportAtTheFirstCheckAndNoAddressRequest) {
    startAllPeers();
    startDaemon();
    ASSERT_TRUE(m_local->onlineReports().waitForCount(2, kStartup));
    const auto requests = m_local->requests().snapshot();
    std::vector<Kiv::Business::MessageData> reports;
    for (const auto& request : requests) {
        if (peerkit::commandOf(request) == systemconfig_configServerOnline) reports.push_back(request);
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(isOnlineReport(reports[0], 0));
    EXPECT_TRUE(isOnlineReport(reports[1], 1));
    EXPECT_EQ(peerkit::moduleOf(reports[0]), Module_systemConfig);
    EXPECT_NEAR(secondsBetween(reports[0], reports[1]), kWatchSeconds, kTolerance);

    // Longer than a round of the watch: it has ended.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(m_local->onlineReports().snapshot(), (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(localRequestsFor(systemconfig_getServerInfo).empty());
}

TEST_F(Watch, WhileThePolicyConnectionIsDownEveryThreeSecondsAnAddressRequestAndAnOfflineReport) {
    startLocalService();
    startLogService();
    // The service names the configured address: nothing changes.
    m_local->setServerInfo(serverInfo(kDeadServerIp, std::to_string(kServerPort)));
    startDaemon(kDeadServerIp, kServerPort);

    ASSERT_TRUE(waitUntil([&] { return localRequestsFor(systemconfig_getServerInfo).size() >= 3; }, kStartup));
    const auto asks = localRequestsFor(systemconfig_getServerInfo);
    EXPECT_NEAR(secondsBetween(asks[0], asks[1]), kWatchSeconds, kTolerance);
    EXPECT_NEAR(secondsBetween(asks[1], asks[2]), kWatchSeconds, kTolerance);
    EXPECT_EQ(peerkit::moduleOf(asks[0]), Module_systemConfig);
    EXPECT_EQ(peerkit::commandDataOf(asks[0]), "");

    // Each request comes with an offline report, and one came at the very start.
    const auto requests = m_local->requests().snapshot();
    size_t offlineBeforeThird = 0;
    for (const auto& request : requests) {
        if (request.nseqid() >= asks[2].nseqid()) break;
        offlineBeforeThird += isOnlineReport(request, 0);
    }
    EXPECT_EQ(offlineBeforeThird, 3u);
    EXPECT_EQ(m_local->onlineReports().waitForCount(1, 0ms, [](int32_t v) { return v == 1; }), false);
    EXPECT_EQ(m_daemon->stdoutText().find("check net is change:"), std::string::npos);
    // The server connections failed once each and were not tried again.
    const std::string failed = std::string("disconnected to ") + kDeadServerIp + ":7300!";
    EXPECT_EQ(occurrences(m_daemon->stdoutText(), failed), 2u);
}

TEST_F(Watch, AnAnswerNamingAnotherAddressMovesBothServerConnectionsThereAndEndsTheWatch) {
    startAllPeers();
    m_local->setServerInfo(serverInfo(kServerIp, std::to_string(kServerPort)));
    startDaemon(kDeadServerIp, kServerPort);

    ASSERT_TRUE(policyConnection());
    ASSERT_TRUE(auditConnection());
    EXPECT_EQ(m_server->server().connections().size(), 2u);
    EXPECT_TRUE(m_daemon->waitForOutput(std::string("new connect:") + kServerIp + ":7300\n", kWait));
    EXPECT_TRUE(m_daemon->waitForOutput("check net is change: " + std::string(kServerIp) + " 7300 \n", kWait));

    // The next check finds the policy connection up: one online report, and the watch is over.
    ASSERT_TRUE(m_local->onlineReports().waitForCount(1, kWait, [](int32_t v) { return v == 1; }));
    const size_t asks = localRequestsFor(systemconfig_getServerInfo).size();
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(localRequestsFor(systemconfig_getServerInfo).size(), asks);
    const auto reports = m_local->onlineReports().snapshot();
    EXPECT_EQ(reports.back(), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 1), 1);
    EXPECT_EQ(m_server->server().connections().size(), 2u);
}

struct AnsweredPort {
    const char* name;
    const char* port;          // as the local service answers it
    std::uint16_t serverPort;  // where the server listens
    bool reached;              // whether both server connections go there
};

void PrintTo(const AnsweredPort& row, std::ostream* os) { *os << row.name; }

class WatchAnsweredPort : public DaemonWorld, public ::testing::WithParamInterface<AnsweredPort> {};

TEST_P(WatchAnsweredPort, IsTakenAsItIsWithinTheTcpRangeAndNeverCutDownToAnother) {
    const AnsweredPort& row = GetParam();
    startLocalService();
    startLogService();
    startServer(kServerIp, row.serverPort);
    m_local->setServerInfo(serverInfo(kServerIp, row.port));
    startDaemon(kDeadServerIp, kServerPort);

    ASSERT_TRUE(m_daemon->waitForOutput("check net is change: " + std::string(kServerIp) + " " + row.port + " \n",
                                        kStartup));
    if (row.reached) {
        ASSERT_TRUE(policyConnection());
        ASSERT_TRUE(auditConnection());
        EXPECT_TRUE(m_daemon->waitForOutput("new connect:" + std::string(kServerIp) + ":" + row.port + "\n", kWait));
        return;
    }
    const std::string failed = std::string("disconnected to ") + kServerIp + ":0!";
    EXPECT_TRUE(waitUntil([&] { return occurrences(m_daemon->stdoutText(), failed) == 2; }, kWait))
        << m_daemon->stdoutText();
    EXPECT_EQ(m_server->server().waitForConnection(kQuiet), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Watch, WatchAnsweredPort,
                         ::testing::Values(AnsweredPort{"TheHighest", "65535", 65535, true},
                                           // 72836 is 7300 + 65536: cut to 16 bits it would reach the server.
                                           AnsweredPort{"BeyondTheRange", "72836", kServerPort, false}),
                         [](const ::testing::TestParamInfo<AnsweredPort>& info) { return info.param.name; });

TEST_F(Watch, AnAnswerThatComesAfterTheWatchHasEndedChangesNothing) {
    startAllPeers();
    // Requests at 3 and 6 s; the answer to the second moves the daemon to the server.
    ASSERT_NO_FATAL_FAILURE(startDaemonHoldingAddressRequests(2));
    answerHeld(1, kServerIp);
    const auto policy = policyConnection();
    const auto audit = auditConnection();
    ASSERT_TRUE(policy && audit);
    ASSERT_TRUE(m_local->onlineReports().waitForCount(1, kWait, [](int32_t v) { return v == 1; }));

    // The first answer comes late and names yet another address.
    answerHeld(0, kOtherServerIp);
    EXPECT_FALSE(policy->waitForClose(1s)) << m_daemon->stdoutText();
    EXPECT_FALSE(audit->waitForClose(0ms));
    EXPECT_EQ(m_local->onlineReports().snapshot().back(), 1);
    EXPECT_EQ(m_server->server().connections().size(), 2u);
    EXPECT_EQ(m_daemon->stdoutText().find(std::string("check net is change: ") + kOtherServerIp), std::string::npos);
    EXPECT_TRUE(roundTrip("after the late answer"));
}

TEST_F(Watch, IdenticalAnswersReleasedTogetherMoveTheServerConnectionsOnce) {
    startAllPeers();
    ASSERT_NO_FATAL_FAILURE(startDaemonHoldingAddressRequests(3));
    for (size_t i = 0, asks = m_held->size(); i < asks; ++i) answerHeld(i, kServerIp);

    const auto policy = policyConnection();
    const auto audit = auditConnection();
    ASSERT_TRUE(policy && audit);
    ASSERT_TRUE(m_local->onlineReports().waitForCount(1, kWait, [](int32_t v) { return v == 1; }));
    EXPECT_FALSE(policy->waitForClose(kQuiet));
    EXPECT_FALSE(audit->waitForClose(0ms));
    EXPECT_EQ(m_server->server().connections().size(), 2u);
    EXPECT_EQ(occurrences(m_daemon->stdoutText(), "check net is change:"), 1u);
    EXPECT_EQ(m_local->onlineReports().snapshot().back(), 1);
}

TEST_F(Watch, AnAnswerToAnEarlierRequestThatArrivesLastLeavesTheConnectionsWhereTheLaterAnswerMovedThem) {
    startAllPeers();
    // Where the earlier answer points: a server that must end without a connection.
    peerkit::SimulatedManagementServer earlierServer(m_serverIdentity, net::Address::tcp(kOtherServerIp, kServerPort));
    const auto error = earlierServer.start();
    ASSERT_FALSE(error) << error.message();
    ASSERT_NO_FATAL_FAILURE(startDaemonHoldingAddressRequests(2));
    // Released at once, the later request answered first: the answers arrive in reverse order.
    answerHeld(1, kServerIp);
    answerHeld(0, kOtherServerIp);

    ASSERT_TRUE(m_local->onlineReports().waitForCount(1, kWait, [](int32_t v) { return v == 1; }))
        << m_daemon->stdoutText();
    // The check that ends the watch comes one round after the last address request.
    const auto requests = m_local->requests().snapshot();
    const auto report =
        std::find_if(requests.begin(), requests.end(), [](const auto& request) { return isOnlineReport(request, 1); });
    const auto lastAsk = std::find_if(std::make_reverse_iterator(report), requests.rend(), [](const auto& request) {
        return peerkit::commandOf(request) == systemconfig_getServerInfo;
    });
    ASSERT_NE(lastAsk, requests.rend());
    EXPECT_NEAR(secondsBetween(*lastAsk, *report), kWatchSeconds, kTolerance);

    size_t openAtEarlier = 0;
    const auto earlierLeft = [&] {
        const auto connections = earlierServer.server().connections();
        openAtEarlier = std::count_if(connections.begin(), connections.end(),
                                      [](const auto& connection) { return connection->isOpen(); });
        return openAtEarlier == 0;
    };
    ASSERT_TRUE(waitUntil(earlierLeft, kWait))
        << openAtEarlier << " connection(s) stay open at " << kOtherServerIp << ", which the earlier answer named\n"
        << m_daemon->stdoutText();
    const auto policy = policyConnection();
    const auto audit = auditConnection();
    ASSERT_TRUE(policy && audit);
    EXPECT_FALSE(policy->waitForClose(kQuiet));
    EXPECT_FALSE(audit->waitForClose(0ms));
    EXPECT_EQ(m_server->server().connections().size(), 2u);
    EXPECT_EQ(m_local->onlineReports().snapshot().back(), 1);
}

// Answer 2 names the configured address and changes nothing, yet it is the newest: answer
// 1, handled after it, must not move the connections.
TEST_F(Watch, AnOlderAnswerHandledAfterANewerOneThatNamedTheConfiguredAddressMovesNothing) {
    startAllPeers();
    ASSERT_NO_FATAL_FAILURE(startDaemonHoldingAddressRequests(2));
    answerHeld(1, kDeadServerIp);
    // A round of the watch later the newer answer has long been handled.
    ASSERT_TRUE(m_held->waitForCount(3, kStartup)) << "no third address request\n" << m_daemon->stdoutText();
    answerHeld(0, kServerIp);

    // One more round for the older answer; the policy connection stays down, so the watch goes on.
    const bool watching = m_held->waitForCount(4, kStartup);
    EXPECT_TRUE(m_server->server().connections().empty())
        << "the older answer moved the connections to " << kServerIp << "\n" << m_daemon->stdoutText();
    EXPECT_EQ(m_daemon->stdoutText().find("check net is change:"), std::string::npos);
    EXPECT_TRUE(watching) << "no fourth address request: the watch ended\n" << m_daemon->stdoutText();
}

// Answer 4 finds the connections already under way to where answer 2 moved them; answer
// 3, handled after it, must leave them there. The listener there takes no connection, so
// that they stay under way and the watch goes on while the answers come; each answer has
// a round of the watch to be handled before the next one comes.
TEST_F(Watch, AnOlderAnswerHandledAfterANewerOneThatFoundTheConnectionsThereMovesNothing) {
    startLocalService();
    startLogService();
    const ListenerThatTakesNothing underWay(kServerIp, kServerPort);
    ASSERT_TRUE(underWay.listening()) << underWay.error();
    // Where answer 3 points: a server that must end without a connection.
    peerkit::SimulatedManagementServer olderServer(m_serverIdentity, net::Address::tcp(kOtherServerIp, kServerPort));
    const auto error = olderServer.start();
    ASSERT_FALSE(error) << error.message();
    ASSERT_NO_FATAL_FAILURE(startDaemonHoldingAddressRequests(4));

    answerHeld(1, kServerIp);
    ASSERT_TRUE(m_daemon->waitForOutput(
        "check net is change: " + std::string(kServerIp) + " " + std::to_string(kServerPort) + " \n", kWait))
        << "answer 2 moved nothing\n" << m_daemon->stdoutText();
    answerHeld(3, kServerIp);
    ASSERT_TRUE(m_held->waitForCount(5, kStartup)) << "the watch ended\n" << m_daemon->stdoutText();
    answerHeld(2, kOtherServerIp);
    ASSERT_TRUE(m_held->waitForCount(6, kStartup)) << "the watch ended\n" << m_daemon->stdoutText();

    const std::string output = m_daemon->stdoutText();
    const std::uint32_t third = m_held->snapshot()[2].nseqid();
    EXPECT_NE(output.find("callfunc is call: " + std::to_string(third) + " "), std::string::npos)
        << "answer 3 did not reach the daemon\n" << output;
    EXPECT_EQ(output.find(std::string("check net is change: ") + kOtherServerIp), std::string::npos) << output;
    EXPECT_FALSE(olderServer.server().waitForConnection(0ms))
        << "answer 3 moved the connections to " << kOtherServerIp << "\n" << output;
}

TEST_F(Watch, AnAnswerNamingTheSameAddressAgainRetriesWhereTheFirstAttemptFailed) {
    startLocalService();
    startLogService();
    ASSERT_NO_FATAL_FAILURE(startDaemonHoldingAddressRequests(1));
    answerHeld(0, kServerIp);
    // Nothing listens there yet: both attempts fail.
    const std::string failed = std::string("disconnected to ") + kServerIp + ":7300!";
    ASSERT_TRUE(waitUntil([&] { return occurrences(m_daemon->stdoutText(), failed) == 2; }, kWait))
        << m_daemon->stdoutText();

    startServer();
    ASSERT_TRUE(m_held->waitForCount(2, kWait));
    answerHeld(1, kServerIp);
    ASSERT_TRUE(policyConnection());
    ASSERT_TRUE(auditConnection());
}

TEST_F(Watch, AnAnswerWhoseTextsHoldLineBreaksAndEscapesForgesNoRecord) {
    startAllPeers();
    const std::string forged = "[2026-01-01 00:00:00.000000][ERROR][1][comm-client/main:serveInit:12行]";
    m_local->setServerInfo(serverInfo("127.0.0.7\n\n" + forged + "\nforged\r\x1b[2K", "7300\n"));
    startDaemon(kDeadServerIp, kServerPort);

    // The header's 行 goes as its UTF-8 bytes.
    const std::string forgedEscaped = "[2026-01-01 00:00:00.000000][ERROR][1][comm-client/main:serveInit:12\\xe8\\xa1\\x8c]";
    const std::string escaped =
        "check net is change: 127.0.0.7\\n\\n" + forgedEscaped + "\\nforged\\r\\x1b[2K 7300\\n \n";
    ASSERT_TRUE(m_daemon->waitForOutput(escaped, kStartup)) << m_daemon->stdoutText();
    std::string logText;
    // The echo comes before the record reaches the file.
    const auto logHoldsIt = [&] {
        logText.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/var/log/kivsecRovav")) {
            std::ifstream file(entry.path(), std::ios::binary);
            logText.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return logText.find(escaped) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(logHoldsIt, kWait)) << "the record did not reach the log file:\n" << logText;
    const std::string console = m_daemon->stdoutText();
    const std::string* outputs[] = {&logText, &console};
    for (const auto* output : outputs) {
        for (const char* raw : {"\nforged", "\r", "\x1b", "\n[2026-01-01"}) {
            EXPECT_EQ(output->find(raw), std::string::npos) << "raw peer text " << testing::PrintToString(raw);
        }
    }
}
