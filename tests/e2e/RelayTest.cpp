/*
 * Tests the relay of server commands through the daemon to the local service and of their answers
 * back to the server. expectRelayedAnswer checks the envelope of each returned answer: type,
 * number, sender and target ids, module, command and data. Further cases cover two commands in
 * flight, an error answer coming back as an answer frame, the server's answer to the host report
 * relayed like a command, an answer after the policy connection closed, and which functions write
 * the daemon's relay records.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "Kiv.Base.pb.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

// Checks an answer frame that the daemon relayed to the server for its request seq.
void expectRelayedAnswer(const std::optional<Kiv::Business::MessageData>& answer, uint32_t seq, EModuleType module,
                         ECmdType cmd, const std::string& commandData) {
    // An ASSERT in a void helper returns only from the helper. The calling test goes on, but the
    // failure is still recorded.
    ASSERT_TRUE(answer) << "no answer under " << seq;
    EXPECT_EQ(answer->ndatatype(), PackDataAsr);
    EXPECT_EQ(answer->nseqid(), seq);
    EXPECT_EQ(answer->strfromuserid(), peerkit::kManagementServerId);  // the server's own sender id
    EXPECT_EQ(answer->strtosessionid(), "kivNetDevice");
    EXPECT_EQ(peerkit::moduleOf(*answer), module);
    EXPECT_EQ(peerkit::commandOf(*answer), cmd);
    EXPECT_EQ(peerkit::commandDataOf(*answer), commandData);
}

}  // namespace

using Relay = DaemonWorld;

TEST_F(Relay, ServerCommandIsRelayedAndItsAnswerReturnsUnderTheServerNumber) {
    startAllPeers();
    m_local->setHandler(hostInfo_getSystemRes, [](peerkit::PeerConnection& connection, const auto& request) {
        connection.sendAnswer(request, "answer to " + peerkit::commandDataOf(request));
    });
    startDaemon();
    waitForAllConnections();

    const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "question");
    ASSERT_TRUE(seq);
    expectRelayedAnswer(m_server->waitForAnswer(*seq, kWait), *seq, Module_HostInfo, hostInfo_getSystemRes,
                        "answer to question");
    const auto relayed = localRequestsFor(hostInfo_getSystemRes);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(peerkit::moduleOf(relayed[0]), Module_HostInfo);
    EXPECT_EQ(peerkit::commandDataOf(relayed[0]), "question");
    // The daemon puts its own sender and target session ids on the relayed request, not those of
    // the server's frame.
    EXPECT_EQ(relayed[0].strfromuserid(), "kivsecRovav");
    EXPECT_EQ(relayed[0].strtosessionid(), "zuvoviz");
}

TEST_F(Relay, TwoCommandsInFlightReturnEachUnderItsOwnNumber) {
    startAllPeers();
    // The first request waits until the second is there; they are answered in reverse order.
    // Shared: the service's thread may still be in the handler when the test ends.
    struct Held {
        std::mutex mutex;
        std::vector<Kiv::Business::MessageData> requests;
    };
    const auto held = std::make_shared<Held>();
    m_local->setHandler(hostInfo_getSystemRes, [held](peerkit::PeerConnection& connection, const auto& request) {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->requests.push_back(request);
        // The first request only waits in the vector. The second one triggers answers to both,
        // newest first, so the answers go back in reverse order.
        if (held->requests.size() < 2) return;
        for (auto it = held->requests.rbegin(); it != held->requests.rend(); ++it) {
            connection.sendAnswer(*it, "answer to " + peerkit::commandDataOf(*it));
        }
    });
    startDaemon();
    waitForAllConnections();

    const auto first = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "first");
    const auto second = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "second");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(m_server->answers().waitForCount(2, kWait));
    const auto answers = m_server->answers().snapshot();
    // The commands are relayed on workers in either order, so which is answered first is open.
    for (const auto& answer : answers) {
        // The number alone decides which command an answer belongs to, and so which data it must
        // carry.
        const bool isFirst = answer.nseqid() == *first;
        expectRelayedAnswer(answer, isFirst ? *first : *second, Module_HostInfo, hostInfo_getSystemRes,
                            isFirst ? "answer to first" : "answer to second");
    }
    EXPECT_NE(answers[0].nseqid(), answers[1].nseqid());
}

TEST_F(Relay, ErrorAnswerToARelayedCommandComesBackAsAnAnswerFrame) {
    startAllPeers();
    m_local->setHandler(hostInfo_getSystemRes, peerkit::errorResponder(7, "not here"));
    startDaemon();
    waitForAllConnections();

    const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "question");
    ASSERT_TRUE(seq);
    // The callback gets what the error frame's body yields when read as Businessdata.
    Kiv::Base::MsgError error;
    error.set_errcode(7);
    error.set_errmsg("not here");
    Kiv::Business::Businessdata asBusiness;
    asBusiness.ParsePartialFromString(error.SerializeAsString());
    expectRelayedAnswer(m_server->waitForAnswer(*seq, kWait), *seq, Module_HostInfo, hostInfo_getSystemRes,
                        asBusiness.moduledata().commanddata());
    // The error produces exactly one frame at the server and no second one.
    EXPECT_FALSE(m_server->answers().waitForCount(2, kQuiet));
}

TEST_F(Relay, ServerAnswerToTheHostReportIsRelayedLikeACommand) {
    startAllPeers();
    // The server answers the daemon's host report, and that answer is then expected to reach the
    // local service as a request.
    m_server->setHandler(policy_deviceInfoUp, [](peerkit::PeerConnection& connection, const auto& request) {
        connection.sendAnswer(request, "host known");
    });
    startDaemon();
    waitForAllConnections();

    ASSERT_TRUE(waitUntil([&] { return !localRequestsFor(policy_deviceInfoUp).empty(); }, kWait));
    const auto relayed = localRequestsFor(policy_deviceInfoUp);
    EXPECT_EQ(peerkit::moduleOf(relayed[0]), Module_Policy);
    EXPECT_EQ(peerkit::commandDataOf(relayed[0]), "host known");
    // The host report was the daemon's request 2 on the policy connection; its echo returns under 2.
    expectRelayedAnswer(m_server->waitForAnswer(2, kWait), 2, Module_Policy, policy_deviceInfoUp, "host known");
}

TEST_F(Relay, AnswerThatComesAfterThePolicyConnectionClosedIsDropped) {
    startAllPeers();
    std::mutex mutex;
    std::optional<Kiv::Business::MessageData> held;
    m_local->setHandler(hostInfo_getSystemRes, [&](peerkit::PeerConnection&, const auto& request) {
        std::lock_guard<std::mutex> lock(mutex);
        // The request is stored and never answered here, so the relay stays open until the test
        // answers it by hand.
        held = request;
    });
    startDaemon();
    waitForAllConnections();
    const auto policy = policyConnection();
    const auto audit = auditConnection();
    ASSERT_TRUE(policy && audit);

    ASSERT_TRUE(m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "late"));
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return held.has_value();
        },
        kWait));
    policy->close();
    // Closing the policy connection is expected to make the daemon take down the audit connection
    // as well.
    ASSERT_TRUE(audit->waitForClose(kWait));
    // The local service hears offline (0) before the late answer goes out, so the answer surely
    // comes after the daemon has handled the close.
    ASSERT_TRUE(m_local->onlineReports().waitFor([](int32_t online) { return online == 0; }, kWait));

    // The relay callback still holds the closed policy session; its write goes nowhere.
    {
        std::lock_guard<std::mutex> lock(mutex);
        localConnection()->sendAnswer(*held, "too late");
    }
    std::this_thread::sleep_for(kQuiet);
    // A wait of 0ms checks only that the daemon has not exited by now.
    EXPECT_FALSE(m_daemon->waitForExit(0ms));  // still running
    EXPECT_EQ(m_server->answers().size(), 0u);
    EXPECT_EQ(m_server->server().connections().size(), 2u);
}

TEST_F(Relay, RecordsOfTheRelayPathsAndTheWatchCarryTheFunctionsOperatorsGrepFor) {
    startAllPeers();
    // Moved to the server by the watch, which writes "check net is change:".
    m_local->setServerInfo(serverInfo(kServerIp, std::to_string(kServerPort)));
    startDaemon(kDeadServerIp, kServerPort);
    waitForAllConnections();
    ASSERT_TRUE(roundTrip("probe"));
    ASSERT_TRUE(m_server->pushPolicy(Module_Measure, measure_Start, "pushed", 0));
    const auto local = localConnection();
    ASSERT_TRUE(local);
    // An unasked error frame with empty data produces the "recv err msg" record.
    local->sendMessage(unaskedMessage(*local, PackDataErr, Module_Base, base_State, ""));
    ASSERT_TRUE(m_local->pushAuditRecords({auditRecord("probe", "record header")}));

    const struct {
        const char* text;
        const char* source;
    } records[] = {
        {"recv seqid:", "comm-client/session/KivDeviceSession:doWork"},
        {"收到包体:", "comm-client/session/KivDeviceSession:doWork"},
        {"recv err msg", "comm-client/session/KivLocalSession:doWork"},
        {"有安全日志实时推送", "comm-client/session/KivLocalSession:doWork"},
        {"check net is change:", "comm-client/KivTcpClientMgr:operator()"},
    };
    for (const auto& record : records) {
        SCOPED_TRACE(record.text);
        // The test first waits until at least one record with the text exists. After that, every
        // record with that text must name the expected source.
        ASSERT_TRUE(waitUntil([&] { return !recordSources(m_daemon->stdoutText(), record.text).empty(); }, kWait));
        for (const auto& source : recordSources(m_daemon->stdoutText(), record.text)) EXPECT_EQ(source, record.source);
    }
}
