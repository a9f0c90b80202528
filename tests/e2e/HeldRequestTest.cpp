#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.Base.pb.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

// The daemon's bound on the bodies that wait for a key exchange.
constexpr std::size_t kMaxHeldBytes = 64u << 20;

}  // namespace

// The local service connects but offers its key only when the test says so; until
// then the daemon's requests on that connection wait.
class HeldRequests : public DaemonWorld {
protected:
    void startWithALocalServiceThatWaits() {
        startAllPeers();
        peerkit::OfferPolicy silent;
        silent.send = false;
        m_local->server().setOfferPolicy(silent);
        startDaemon();
        m_waiting = m_local->server().waitForConnection(kStartup);
        ASSERT_TRUE(m_waiting);
        ASSERT_TRUE(policyConnection());
    }

    // The daemon has read count frames of the server that it relays or forwards (each
    // writes a record with text), and has had time to hold what they make.
    void waitForRecords(const std::string& text, std::size_t count) {
        const auto records = [&]() -> std::uint64_t { return occurrences(m_daemon->stdoutText(), text); };
        ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return records() >= count; },
                                                  {{"\"" + text + "\" records", records}}))
            << records() << " of " << count << " \"" << text << "\"";
        std::this_thread::sleep_for(kQuiet);
    }

    void offerKey() {
        ASSERT_TRUE(m_waiting->sendKeyOffer({}));
        ASSERT_TRUE(m_waiting->waitForKeyExchange(kWait));
    }

    // From the key answer on, the daemon's frames on the waiting connection carry 1, 2, 3 ...
    void expectNumberedInWireOrder() {
        const auto frames = m_waiting->snapshot();
        ASSERT_FALSE(frames.empty());
        EXPECT_TRUE(frames[0].isRequestFor(base_cmsKeyUp));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i].message) << "frame " << i;
            EXPECT_EQ(frames[i].message->nseqid(), i + 1)
                << "frame " << i << ": " << peerkit::commandName(frames[i].command());
        }
    }

    peerkit::PeerConnectionPtr m_waiting;
};

TEST_F(HeldRequests, RequestsMadeBeforeTheKeyExchangeAreNumberedInWireOrderAndTheirAnswersFindTheirRequests) {
    startWithALocalServiceThatWaits();
    m_local->setHandler(measure_Start, peerkit::errorResponder(9, "measurement refused"));
    std::map<uint32_t, std::string> commands;
    for (const char* data : {"held a", "held b", "held c"}) {
        const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, data);
        ASSERT_TRUE(seq);
        commands[*seq] = data;
    }
    // Its error answer must find the policy's request id, kept under the local request's number.
    ASSERT_TRUE(m_server->pushPolicy(Module_Measure, measure_Start, "start", 77));
    waitForRecords("recv seqid:", commands.size());
    waitForRecords("收到包体:", 1);
    EXPECT_EQ(m_waiting->frames().size(), 0u);

    offerKey();
    for (const auto& [seq, data] : commands) {
        const auto answer = m_server->waitForAnswer(seq, kWait);
        ASSERT_TRUE(answer) << "no answer to " << data;
        EXPECT_EQ(answer->ndatatype(), PackDataAsr);
        EXPECT_EQ(peerkit::commandDataOf(*answer), data);
    }
    const auto error = m_server->answers().waitFor([](const auto& m) { return m.ndatatype() == PackDataErr; }, kWait);
    ASSERT_TRUE(error);
    Kiv::Base::MsgError body;
    ASSERT_TRUE(body.ParseFromString(error->bybusinessdata()));
    EXPECT_EQ(body.nid(), 77u);
    EXPECT_EQ(body.errmsg(), "measurement refused");
    expectNumberedInWireOrder();
}

TEST_F(HeldRequests, FloodBeforeALateKeyOfferIsHeldUpToTheByteBoundAndItsReleaseKeepsTheConnection) {
    if (kUnderThreadSanitizer) GTEST_SKIP() << "moves too much data for TSan";
    startWithALocalServiceThatWaits();
    const auto policy = policyConnection();
    const auto audit = auditConnection();
    ASSERT_TRUE(policy && audit);
    // 1 MiB commands, more of them than the hold takes; each names its number.
    constexpr std::size_t kCommandBytes = 1u << 20;
    constexpr int kCommands = 100;
    const auto commandData = [](int i) {
        std::string data = "command " + std::to_string(i) + ":";
        data.resize(kCommandBytes, 'f');
        return data;
    };
    std::map<uint32_t, int> commands;  // the server's number to the command's
    for (int i = 0; i < kCommands; ++i) {
        const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, commandData(i));
        ASSERT_TRUE(seq);
        commands[*seq] = i;
    }
    waitForRecords("recv seqid:", kCommands);

    offerKey();
    // Sent after the release, so relayed behind every held command.
    const auto last = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "after the release");
    ASSERT_TRUE(last);
    const auto isLast = [&](const Kiv::Business::MessageData& m) { return m.nseqid() == *last; };
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return m_server->answers().waitForCount(1, 0ms, isLast); },
                                              trafficProgress()))
        << "no answer after the release";

    const std::size_t held = localRequestsFor(hostInfo_getSystemRes).size() - 1;
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, kMaxHeldBytes / kCommandBytes) << "the hold took more than its bound";
    // Held commands are answered; dropped ones reach the local service never.
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return m_server->answers().size() >= held + 1; },
                                              trafficProgress()))
        << m_server->answers().size() << " of " << held + 1 << " answers";
    EXPECT_FALSE(m_server->answers().waitForCount(held + 2, kQuiet));
    for (const auto& answer : m_server->answers().snapshot()) {
        if (answer.nseqid() == *last) continue;
        const auto command = commands.find(answer.nseqid());
        ASSERT_NE(command, commands.end()) << "an answer under " << answer.nseqid();
        EXPECT_EQ(peerkit::commandDataOf(answer), commandData(command->second));
    }

    EXPECT_TRUE(m_waiting->isOpen()) << "the release closed the local connection";
    EXPECT_EQ(m_local->server().connections().size(), 1u);
    EXPECT_TRUE(policy->isOpen() && audit->isOpen());
    expectNumberedInWireOrder();
    EXPECT_FALSE(m_daemon->waitForExit(0ms)) << "the daemon ended";
}
