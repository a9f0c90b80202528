#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/KeyExchange.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

class HostilePeer;

namespace {

// The daemon's bound on an announced body length.
constexpr uint32_t kMaxBodyLength = 64u << 20;

enum class Target { LocalService, LogService, PolicyConnection, AuditConnection };

// What becomes of the hostile connection.
enum class Outcome {
    Kept,         // stays open and in use
    Reconnected,  // closed (by either side); the daemon's next connection gets through its key exchange
    Replaced,     // closed by the peer, whose next connection never speaks
};

struct HostileCase {
    const char* name;
    Target target;
    Outcome outcome;
    std::function<void(HostilePeer&, peerkit::PeerConnection& hostile)> act;
    bool movesBulkData = false;  // skipped under TSan
};

// Test names carry the row's name, so its bytes need not be printed.
void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

// A frame whose body is encrypted under the connection's session key.
std::string encryptedFrame(const peerkit::PeerConnection& connection, const std::string& body) {
    const auto key = connection.sessionKey();
    EXPECT_TRUE(key);
    return peerkit::encodeFrameUnder(key, body);
}

// An unsolicited request of the peer.
std::string unaskedRequest(const peerkit::PeerConnection& connection, const std::string& data) {
    return unaskedMessage(connection, PackDataReq, Module_Base, base_State, data).SerializeAsString();
}

std::string pseudoRandomBytes(std::size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Command data of an answer to request whose frame body, encrypted, is exactly the
// daemon's bound on a body it receives.
std::string commandDataFillingTheBound(const peerkit::PeerConnection& connection,
                                       const Kiv::Business::MessageData& request) {
    const auto answerWith = [&](std::size_t size) {
        return peerkit::makeMessage(connection.peerId(), request.strfromuserid(), request.nseqid(), PackDataAsr,
                                    peerkit::businessData(peerkit::moduleOf(request), peerkit::commandOf(request),
                                                          std::string(size, 'L')));
    };
    const std::size_t probe = kMaxBodyLength - 4096;
    const std::size_t envelope = answerWith(probe).ByteSizeLong() - probe;
    // SM4-CBC pads 1 to 16 bytes: a plaintext one byte short of the bound fills it.
    return std::string(kMaxBodyLength - 1 - envelope, 'L');
}

// Answers relayed commands one per millisecond from a thread of its own: a local
// service that reads everything but is slower than the server.
class SlowResponder {
public:
    explicit SlowResponder(peerkit::SimulatedLocalService& local) : m_local(local), m_thread([this] { run(); }) {}
    ~SlowResponder() {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->stopping = true;
        }
        m_state->changed.notify_all();
        m_thread.join();
    }

    // For the local service; the queue outlives this object, as the daemon may still send.
    peerkit::RequestHandler handler() const {
        return [state = m_state](peerkit::PeerConnection&, const Kiv::Business::MessageData& request) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->requests.push_back(request);
            }
            state->changed.notify_all();
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Kiv::Business::MessageData> requests;
        bool stopping = false;
    };

    void run() {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        while (true) {
            m_state->changed.wait(lock, [&] { return m_state->stopping || !m_state->requests.empty(); });
            if (m_state->stopping) return;
            const auto request = std::move(m_state->requests.front());
            m_state->requests.pop_front();
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            if (const auto connection = m_local.server().current()) {
                connection->sendAnswer(request, peerkit::commandDataOf(request));
            }
            lock.lock();
        }
    }

    peerkit::SimulatedLocalService& m_local;
    const std::shared_ptr<State> m_state = std::make_shared<State>();
    std::thread m_thread;
};

}  // namespace

class HostilePeer : public DaemonWorld, public ::testing::WithParamInterface<HostileCase> {
public:
    // A server command whose answer must come back with the same data; its number.
    std::optional<uint32_t> sendCommand(const std::string& data) {
        const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, data);
        EXPECT_TRUE(seq);
        if (seq) expectAnswer(*seq, data);
        return seq;
    }

    // Large commands that the local service leaves unanswered, so that their relays keep waiting.
    void sendUnansweredCommands(int count, std::size_t size) {
        m_local->setHandler(base_State, nullptr);
        for (int i = 0; i < count; ++i) ASSERT_TRUE(m_server->sendCommand(Module_Base, base_State, std::string(size, 'u')));
    }

    void expectAnswer(uint32_t seq, const std::string& data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected[seq] = data;
    }

    // The answers to the server's commands seqs have come, waited for while bulk frames (or
    // the steps of more) move: the background traffic's answers are no progress of these.
    ::testing::AssertionResult waitForAnswers(const std::vector<std::optional<uint32_t>>& seqs,
                                              std::vector<kivtest::Progress> more = {}) const {
        const auto answered = [&](const std::optional<uint32_t>& seq) {
            return seq && m_server->answers().waitForCount(
                              1, 0ms, [&](const Kiv::Business::MessageData& m) { return m.nseqid() == *seq; });
        };
        auto progress = bulkBytesProgress();
        for (auto& measure : more) progress.push_back(std::move(measure));
        auto waited = kivtest::waitWhileProgressing([&] { return std::all_of(seqs.begin(), seqs.end(), answered); },
                                                    std::move(progress));
        if (!waited) {
            waited << "; no answer under";
            for (const auto& seq : seqs) {
                if (!answered(seq)) waited << " " << (seq ? std::to_string(*seq) : "(not sent)");
            }
        }
        return waited;
    }

    peerkit::SimulatedManagementServer& server() { return *m_server; }
    peerkit::SimulatedLocalService& localService() { return *m_local; }

    void answerSlowly() {
        m_slow = std::make_unique<SlowResponder>(*m_local);
        m_local->setHandler(hostInfo_getSystemRes, m_slow->handler());
    }

    peerkit::Identity localIdentity() const { return m_localIdentity; }
    peerkit::SimulatedLogService& logService() { return *m_logs; }

protected:
    peerkit::PeerConnectionPtr connectionOf(Target target) {
        switch (target) {
        case Target::LocalService:
            return localConnection();
        case Target::LogService:
            return logConnection();
        case Target::PolicyConnection:
            return policyConnection();
        case Target::AuditConnection:
            return auditConnection();
        }
        return nullptr;
    }

    // Every command came back once, under its own number, with its own data.
    void expectEveryCommandAnswered() {
        std::map<uint32_t, std::string> expected;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            expected = m_expected;
        }
        ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return m_server->answers().size() >= expected.size(); },
                                                  trafficProgress()))
            << m_server->answers().size() << " of " << expected.size() << " answers";
        std::map<uint32_t, int> seen;
        for (const auto& answer : m_server->answers().snapshot()) {
            ++seen[answer.nseqid()];
            const auto wanted = expected.find(answer.nseqid());
            if (wanted == expected.end()) {
                ADD_FAILURE() << "an answer under " << answer.nseqid() << " that no command asked for";
                continue;
            }
            EXPECT_EQ(answer.ndatatype(), PackDataAsr);
            EXPECT_EQ(peerkit::commandOf(answer), hostInfo_getSystemRes);
            EXPECT_EQ(peerkit::commandDataOf(answer), wanted->second);
        }
        for (const auto& [seq, count] : seen) EXPECT_EQ(count, 1) << "answers under " << seq;
    }

    // A security-log record pushed by the local service reaches the audit server.
    void expectAuditPushForwarded() {
        const size_t before = m_server->uploads().size();
        const auto record = auditRecord("probe", "after the hostile peer");
        ASSERT_TRUE(m_local->pushAuditRecords({record}));
        EXPECT_TRUE(m_server->uploads().waitForCount(before + 1, kWait)) << "the push did not reach the audit server";
    }

    // Every frame that the daemon wrote on any connection decrypted and parsed, and no
    // connection had a second key answer.
    void expectEveryDaemonFrameWhole() {
        for (auto* server : {&m_local->server(), &m_logs->server(), &m_server->server()}) {
            for (const auto& connection : server->connections()) {
                const auto frames = connection->snapshot();
                size_t keyAnswers = 0;
                for (size_t i = 0; i < frames.size(); ++i) {
                    EXPECT_TRUE(frames[i].message) << server->name() << " #" << connection->number() << ", frame " << i;
                    keyAnswers += frames[i].message && frames[i].isRequestFor(base_cmsKeyUp);
                }
                EXPECT_LE(keyAnswers, 1u) << server->name() << " #" << connection->number();
            }
        }
    }

    // The hostile connection went down and the daemon's next one is there.
    peerkit::PeerConnectionPtr nextLogConnection(const peerkit::PeerConnection& hostile) {
        EXPECT_TRUE(hostile.waitForClose(kWait));
        return m_logs->server().waitForConnection(kWait, static_cast<size_t>(hostile.number()) + 1);
    }

    void expectOutcome(Outcome outcome, Target target, const peerkit::PeerConnection& hostile) {
        const bool closed = hostile.waitForClose(outcome == Outcome::Kept ? kQuiet : kWait);
        if (outcome == Outcome::Kept) {
            EXPECT_FALSE(closed) << "the daemon closed the hostile connection";
            return;
        }
        ASSERT_TRUE(closed);
        // Only the local connections come back; the tests pick those when a connection goes.
        ASSERT_EQ(target, Target::LogService);
        const auto next = nextLogConnection(hostile);
        ASSERT_TRUE(next) << "the daemon did not connect again";
        if (outcome == Outcome::Replaced) {
            EXPECT_FALSE(next->frames().waitForCount(1, kQuiet)) << "the daemon spoke first to a silent peer";
        } else {
            EXPECT_TRUE(next->waitForKeyExchange(kWait));
        }
    }

    std::mutex m_mutex;
    std::map<uint32_t, std::string> m_expected;  // command data by the server's number
    std::unique_ptr<SlowResponder> m_slow;
};

TEST_P(HostilePeer, DaemonKeepsRunningAndItsOtherConnectionsLoseNothing) {
    const HostileCase& row = GetParam();
    if (row.movesBulkData && kUnderThreadSanitizer) GTEST_SKIP() << "moves too much data for TSan";
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto hostile = connectionOf(row.target);
    ASSERT_TRUE(hostile);
    {
        // Server commands while the hostile peer acts.
        const BackgroundTraffic traffic([this](int i) { sendCommand("background " + std::to_string(i)); });
        row.act(*this, *hostile);
        std::this_thread::sleep_for(200ms);
    }

    expectOutcome(row.outcome, row.target, *hostile);
    sendCommand("after");
    expectEveryCommandAnswered();
    expectAuditPushForwarded();
    expectEveryDaemonFrameWhole();
    EXPECT_FALSE(m_daemon->waitForExit(0ms)) << "the daemon ended";
}

namespace {

const HostileCase kHostileCases[] = {
    {"GarbageBodiesInWholeFrames", Target::LogService, Outcome::Kept,
     [](HostilePeer&, peerkit::PeerConnection& hostile) {
         std::string bytes;
         for (uint32_t i = 1; i <= 200; ++i) bytes += peerkit::encodeFrame(pseudoRandomBytes(i, i));
         hostile.sendRawBytes(bytes);
     }},
    // The first header announces 1000 bytes, so the daemon cuts a frame of random bytes
    // before it meets a random header: with this seed one beyond the bound.
    {"RandomBytes", Target::LogService, Outcome::Reconnected,
     [](HostilePeer&, peerkit::PeerConnection& hostile) {
         std::string bytes = pseudoRandomBytes(64 * 1024, 7);
         bytes.replace(0, 4, peerkit::frameHeader(1000), 0, 4);
         hostile.sendRawBytes(bytes);
     }},
    {"HeaderAnnouncingMoreThanTheBound", Target::LogService, Outcome::Reconnected,
     [](HostilePeer&, peerkit::PeerConnection& hostile) {
         hostile.sendRawBytes(peerkit::frameHeader(kMaxBodyLength + 1) + std::string(1000, 'x'));
     }},
    {"FrameCutOffByADisconnect", Target::LogService, Outcome::Reconnected,
     [](HostilePeer&, peerkit::PeerConnection& hostile) {
         const std::string frame = encryptedFrame(hostile, unaskedRequest(hostile, std::string(300, 'c')));
         hostile.sendRawBytes(frame.substr(0, frame.size() / 2));
         std::this_thread::sleep_for(50ms);
         hostile.close();
     }},
    {"ThousandsOfTinyFramesInOneWrite", Target::AuditConnection, Outcome::Kept,
     [](HostilePeer&, peerkit::PeerConnection& hostile) {
         std::string bytes;
         for (uint32_t i = 0; i < 3000; ++i) {
             bytes += peerkit::frameHeader(0);
             bytes += encryptedFrame(hostile, unaskedRequest(hostile, ""));
         }
         hostile.sendRawBytes(bytes);
     }},
    {"FloodOfCommandsWhileTheLocalServiceIsSlow", Target::PolicyConnection, Outcome::Kept,
     [](HostilePeer& world, peerkit::PeerConnection&) {
         world.answerSlowly();
         for (int i = 0; i < 2000; ++i) world.sendCommand("flood " + std::to_string(i));
     }},
    {"LargeCommandsThatTheLocalServiceNeverAnswers", Target::PolicyConnection, Outcome::Kept,
     [](HostilePeer& world, peerkit::PeerConnection&) { world.sendUnansweredCommands(64, 1u << 20); }},
    {"OfferReplayedInClearAfterTheExchange", Target::LocalService, Outcome::Kept,
     [](HostilePeer& world, peerkit::PeerConnection& hostile) {
         const auto offer = peerkit::makeKeyOffer(world.localIdentity().keyPair());
         ASSERT_TRUE(offer);
         const auto message = peerkit::keyOfferMessage(hostile.peerId(), 1, offer->info.SerializeAsString());
         hostile.sendRawBytes(peerkit::encodeFrame(message.SerializeAsString()));
     }},
    {"FreshOfferUnderTheSessionKey", Target::LocalService, Outcome::Kept,
     [](HostilePeer&, peerkit::PeerConnection& hostile) { ASSERT_TRUE(hostile.sendKeyOffer({})); }},
    // The local service's answer is as large as a received frame may be; the frame
    // relayed to the server is larger still by its header and envelope.
    {"AnswerOfTheLargestBodyRelayedToTheServer", Target::PolicyConnection, Outcome::Kept,
     [](HostilePeer& world, peerkit::PeerConnection&) {
         // Making and encrypting the answer takes long and shows on no connection: its steps count.
         struct Answering {
             std::promise<std::string> data;
             std::atomic<std::uint64_t> steps{0};
         };
         const auto answering = std::make_shared<Answering>();
         world.localService().setHandler(
             hostInfo_getSystemRes, [answering](peerkit::PeerConnection& connection, const auto& request) {
                 if (peerkit::commandDataOf(request) != "largest answer") {
                     connection.sendAnswer(request, peerkit::commandDataOf(request));
                     return;
                 }
                 ++answering->steps;
                 const std::string data = commandDataFillingTheBound(connection, request);
                 const auto answer = peerkit::makeMessage(connection.peerId(), request.strfromuserid(),
                                                          request.nseqid(), PackDataAsr,
                                                          peerkit::businessData(peerkit::moduleOf(request),
                                                                                peerkit::commandOf(request), data));
                 // Padded to whole SM4 blocks, the body is the bound exactly.
                 EXPECT_EQ((answer.ByteSizeLong() / 16 + 1) * 16, kMaxBodyLength);
                 // Told before it goes, so that the test knows the data once the server has it.
                 answering->data.set_value(data);
                 ++answering->steps;
                 connection.sendMessage(answer);
                 ++answering->steps;
             });
         const auto seq = world.server().sendCommand(Module_HostInfo, hostInfo_getSystemRes, "largest answer");
         ASSERT_TRUE(seq);
         EXPECT_TRUE(world.waitForAnswers(
             {seq}, {{"steps of the local service's answer", [answering] { return answering->steps.load(); }}}))
             << "the largest answer did not reach the server";
         auto data = answering->data.get_future();
         ASSERT_EQ(data.wait_for(0s), std::future_status::ready) << "the local service did not answer";
         world.expectAnswer(*seq, data.get());
     },
     true},
    // More than one such command waits at once on the local connection. Short answers:
    // the bound under test is that of the commands' way, and the echo would double the cost.
    {"ThreeCommandsOf48MiBInARow", Target::LocalService, Outcome::Kept,
     [](HostilePeer& world, peerkit::PeerConnection&) {
         const auto shortAnswer = [](const std::string& data) { return std::to_string(data.size()) + data.front(); };
         world.localService().setHandler(
             hostInfo_getSystemRes, [shortAnswer](peerkit::PeerConnection& connection, const auto& request) {
                 const std::string data = peerkit::commandDataOf(request);
                 connection.sendAnswer(request, data.size() < 1024 ? data : shortAnswer(data));
             });
         std::vector<std::optional<uint32_t>> seqs;
         for (char fill : {'a', 'b', 'c'}) {
             const std::string data(48u << 20, fill);
             seqs.push_back(world.sendCommand(data));
             if (seqs.back()) world.expectAnswer(*seqs.back(), shortAnswer(data));
         }
         EXPECT_TRUE(world.waitForAnswers(seqs));
     },
     true},
    {"PeerThatNeverAnswers", Target::LogService, Outcome::Replaced,
     [](HostilePeer& world, peerkit::PeerConnection& hostile) {
         world.logService().server().setOfferPolicy(peerkit::OfferPolicy{false, std::nullopt, nullptr});
         hostile.close();
     }},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeer, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });
