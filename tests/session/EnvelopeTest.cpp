/*
 * Tests how a session frames outgoing requests and routes the answers back. Each request carries
 * the sender id, the receiver of its session kind, a create time and a sequence number counted
 * from 1 on each connection, and the key answer takes number 1. AnswerLog builds callbacks that
 * write into a shared Recorder and note whether they ran on the event loop thread. The tests cover
 * numbering under concurrent senders, answers matched to callbacks by number alone, callbacks
 * destroyed uncalled with their session, requests held until the key exchange ends, the count and
 * byte bounds on that hold, and writes made after the connection closed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.Business.pb.h"
#include "SessionTestSupport.h"
#include "tests/core/JoiningThread.h"
#include "tests/peerkit/Envelope.h"

using namespace sessiontest;
using namespace Kiv::ComDefine;

namespace {

// What the answer callbacks of a test got, and where they ran. The callbacks share the
// record, as a worker may still be in one when the test ends.
class AnswerLog {
public:
    // onLoopThread is true only when the loop still exists at call time and the callback runs on
    // the loop's thread.
    struct Answer {
        std::string name;
        std::string commandData;
        bool onLoopThread;
    };

    // A callback that records under name; it holds token, so a test can see it destroyed.
    std::shared_ptr<std::function<void(std::string)>> callback(const std::string& name, const net::EventLoopPtr& loop,
                                                                std::shared_ptr<int> token = nullptr) {
        // The lambda captures the shared recorder and not the AnswerLog, so a worker that runs it
        // after the log is gone still writes into live storage. The loop is held weakly so a
        // pending callback never keeps the loop alive. token is captured only so that its lifetime
        // ends with the callback's.
        return std::make_shared<std::function<void(std::string)>>(
            [answers = m_answers, name, loop = std::weak_ptr<net::EventLoop>(loop), token](std::string commandData) {
                const auto eventLoop = loop.lock();
                answers->add({name, std::move(commandData), eventLoop && eventLoop->isInLoopThread()});
            });
    }
    // Returns the first answer recorded under name, or nullopt once the timeout passes without
    // one.
    std::optional<Answer> waitFor(const std::string& name, std::chrono::milliseconds timeout = kWait) const {
        return m_answers->waitFor([&](const Answer& answer) { return answer.name == name; }, timeout);
    }
    std::size_t size() const { return m_answers->size(); }

private:
    std::shared_ptr<peerkit::Recorder<Answer>> m_answers = std::make_shared<peerkit::Recorder<Answer>>();
};

// Every request built here uses hostInfo_setUser in Module_HostInfo; only the body and the
// callback vary.
STReqParams request(const std::string& body, std::shared_ptr<std::function<void(std::string)>> callback) {
    return STReqParams{body, hostInfo_setUser, Module_HostInfo, std::move(callback)};
}

}  // namespace

TEST(SessionEnvelope, RequestsCarryTheHeaderOfTheKindNumberedFromOnePerConnection) {
    struct Case {
        ESessionType type;
        const peerkit::Identity& identity;
        const char* receiver;
    };
    // Each case pairs a session kind with the peer identity it connects to and the receiver id its
    // requests must carry in strtosessionid.
    const Case cases[] = {
        {Session_Local, trustedPeers().local, "zuvoviz"},
        {Session_Policy, trustedPeers().server, "kivNetDevice"},
        {Session_Audit, trustedPeers().server, "kivNetLog"},
        {Session_LocalLog, trustedPeers().local, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.receiver);
        Link link = connectSession(c.type, c.identity);
        ASSERT_TRUE(link.session);
        // before and after bracket the three sends, so each frame's create time must fall between
        // them.
        const uint64_t before = peerkit::nowMicros();
        link.session->sendReqMsg("first", systemconfig_configServerOnline, Module_systemConfig, 0);
        link.session->sendReqMsg("second", policy_auditUp, Module_Policy, 42);
        STReqParams params = request("third", nullptr);
        link.session->sendReqMsgWithCallback(params);
        const uint64_t after = peerkit::nowMicros();

        // Four frames arrive: the key answer from the exchange, then the three requests. That is
        // why frames[i + 1] skips index 0.
        ASSERT_TRUE(link.connection->frames().waitForCount(4, kWait));  // the key answer first
        const auto frames = link.connection->snapshot();
        const struct {
            const char* data;
            ECmdType cmd;
            EModuleType module;
        } sent[] = {{"first", systemconfig_configServerOnline, Module_systemConfig},
                    {"second", policy_auditUp, Module_Policy},
                    {"third", hostInfo_setUser, Module_HostInfo}};
        for (uint32_t i = 0; i < 3; ++i) {
            const auto& frame = frames[i + 1];
            ASSERT_TRUE(frame.encrypted && frame.message);
            const auto& msg = *frame.message;
            EXPECT_EQ(msg.strfromuserid(), "kivsecRovav");
            EXPECT_TRUE(msg.has_strtosessionid());
            EXPECT_EQ(msg.strtosessionid(), c.receiver);
            // The numbers rise by one per request: "first" is 2, "second" is 3 and the callback
            // request "third" is 4.
            EXPECT_EQ(msg.nseqid(), i + 2);  // the key answer was number 1
            EXPECT_EQ(msg.ndatatype(), PackDataReq);
            EXPECT_GE(msg.ncreate_time(), before);
            EXPECT_LE(msg.ncreate_time(), after);
            EXPECT_EQ(frame.module(), sent[i].module);
            EXPECT_EQ(frame.command(), sent[i].cmd);
            EXPECT_EQ(frame.commandData(), sent[i].data);
        }
        // Only a non-zero extra is remembered; a request without a callback keeps none.
        EXPECT_EQ(link.session->seqExtras(), (std::map<int, int>{{3, 42}}));
        // The third request passed a null callback, so nothing waits for its answer.
        EXPECT_EQ(link.session->pendingCallbacks(), 0u);
    }
}

// Requests of many threads at once: each takes its number and its place on the wire
// under the session lock, and the send comes after the lock; the wire order must
// stay that of the numbers.
TEST(SessionEnvelope, RequestsOfConcurrentThreadsLeaveInTheOrderOfTheirNumbers) {
    Link link = connectSession(Session_Policy, trustedPeers().server);
    ASSERT_TRUE(link.session);
    // 6 threads times 300 requests each gives 1800 requests, and with the key answer 1801 frames
    // are expected.
    constexpr int kThreads = 6;
    constexpr int kRequestsEach = 300;
    std::vector<kivtest::JoiningThread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&link, t] {
            for (int i = 0; i < kRequestsEach; ++i) {
                // (i + t) % 2 alternates the two send paths within a thread, and odd and even
                // threads start on different paths, so both paths race each other at all times.
                if ((i + t) % 2 == 0) {
                    link.session->sendReqMsg("plain", base_State, Module_Base, 0);
                } else {
                    STReqParams params = request("with callback", nullptr);
                    link.session->sendReqMsgWithCallback(params);
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    constexpr std::size_t kFrames = 1 + kThreads * kRequestsEach;  // the key answer first
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return link.connection->frames().size() >= kFrames; },
                                              receivedProgress(*link.connection)))
        << link.connection->frames().size() << " of " << kFrames << " frames";
    const auto frames = link.connection->snapshot();
    ASSERT_EQ(frames.size(), kFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].message);
        // Frame i must carry number i + 1. If any request reached the wire in a different order
        // from the order its number was taken, this check would fail.
        ASSERT_EQ(frames[i].message->nseqid(), i + 1);
    }
}

TEST(SessionEnvelope, NumberingStartsAgainAtOneOnANewConnection) {
    auto peer = startPeer(trustedPeers().server);
    // The factory builds a RecordingSession of kind Session_Audit for each channel the daemon
    // opens.
    DaemonClient daemon(
        peer->boundAddress(),
        [](int fd, const auto& channel) { return makeSession<RecordingSession>(Session_Audit, fd, channel); },
        true);
    for (std::size_t connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        const auto session = daemon.waitForRecordingSession(connection);
        const auto peerSide = peer->waitForConnection(kWait, connection);
        ASSERT_TRUE(session && peerSide && peerSide->waitForKeyExchange(kWait));
        session->sendReqMsg("a", base_State, Module_Base, 0);
        session->sendReqMsg("b", base_State, Module_Base, 0);
        ASSERT_TRUE(peerSide->frames().waitForCount(3, kWait));
        const auto frames = peerSide->snapshot();
        EXPECT_EQ(frames[0].command(), base_cmsKeyUp);
        // frames[0] is the key answer with number 1, then "a" has 2 and "b" has 3, on the first
        // connection and again on the second.
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].message->nseqid(), i + 1);
        // Closing the peer side ends this connection. The second pass then waits for a second
        // connection and expects its numbering to start from 1 again.
        peerSide->close();
    }
}

TEST(SessionEnvelope, AnswersReachTheirCallbacksOnTheWorkerPoolByNumberAlone) {
    const LogCapture records;
    Link link = connectSession(Session_Audit, trustedPeers().server);
    ASSERT_TRUE(link.session);
    const auto loop = link.daemon->client().loop();
    AnswerLog log;
    // Each name labels one request whose answer takes a different form below, so the log can tell
    // the callbacks apart.
    const std::string names[] = {"asr", "empty business", "no module data", "error", "acknowledged", "request"};
    std::vector<Kiv::Business::MessageData> requests;
    for (const auto& name : names) {
        STReqParams params = request(name, log.callback(name, loop));
        link.session->sendReqMsgWithCallback(params);
        const auto frame = link.connection->waitFor(
            [&name](const peerkit::ReceivedFrame& f) { return f.message && f.commandData() == name; }, kWait);
        ASSERT_TRUE(frame);
        requests.push_back(*frame->message);
    }
    // All six callbacks are registered before any answer is sent.
    EXPECT_EQ(link.session->pendingCallbacks(), 6u);
    auto& peer = *link.connection;
    peer.sendAnswer(requests[0], "answer data");
    // Answers requests[1] with an empty business payload and requests[2] with a business that
    // names a module but carries no module data. Both still reach their callbacks, each with empty
    // command data.
    peer.sendMessage(peerkit::makeMessage("peer", "kivsecRovav", requests[1].nseqid(), PackDataAsr, ""));
    Kiv::Business::Businessdata noModuleData;
    noModuleData.set_nmoduletype(Module_HostInfo);
    peer.sendMessage(
        peerkit::makeMessage("peer", "kivsecRovav", requests[2].nseqid(), PackDataAsr, noModuleData.SerializeAsString()));
    // Error and request kinds reach their callbacks with their data just as an answer does; the
    // acknowledgement below does not.
    peer.sendAnswer(requests[3], "error data", PackDataErr);
    peer.sendAnswer(requests[4], "ack data", PackDataAck);
    peer.sendAnswer(requests[5], "request data", PackDataReq);

    const struct {
        const char* name;
        const char* commandData;
    } expected[] = {{"asr", "answer data"},
                    {"empty business", ""},
                    {"no module data", ""},
                    {"error", "error data"},
                    {"request", "request data"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto answer = log.waitFor(e.name);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->commandData, e.commandData);
        // Every callback ran off the loop thread, on the worker pool.
        EXPECT_FALSE(answer->onLoopThread);
    }
    // The acknowledgement was dropped: its callback still waits, and the next answer reaches it.
    EXPECT_FALSE(log.waitFor("acknowledged", kQuiet));
    // Only the acknowledged request's callback is still registered.
    EXPECT_EQ(link.session->pendingCallbacks(), 1u);
    // None of these answers went to doWork, since each either found its callback or was an
    // acknowledgement.
    EXPECT_TRUE(link.session->work.snapshot().empty());
    peer.sendAnswer(requests[4], "late answer");
    const auto late = log.waitFor("acknowledged");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->commandData, "late answer");
    EXPECT_EQ(link.session->pendingCallbacks(), 0u);

    // A callback runs once: a second answer under a number goes to doWork.
    const uint32_t first = requests[0].nseqid();
    // This number's callback was already used, so this second answer finds none and goes to doWork
    // instead.
    peer.sendAnswer(requests[0], "again");
    const auto again = link.session->work.waitFor([first](const auto& msg) { return msg.nseqid() == first; }, kWait);
    ASSERT_TRUE(again);
    EXPECT_EQ(peerkit::commandDataOf(*again), "again");
    // Still six: the repeated answer did not call any callback again.
    EXPECT_EQ(log.size(), 6u);

    const std::string source = "comm-client/session/KivBaseSession:";
    const std::string seq = std::to_string(first) + " ";
    // The first request leaves one bind record and two receive records, one for each of its
    // answers. It has a single call record, and that record carries the size of the serialized
    // business it got.
    EXPECT_EQ(records.count("DEBUG", source + "sendReqMsgWithCallback", "call back bind id :  " + seq), 1u);
    EXPECT_EQ(records.count("DEBUG", source + "append", "recv asr id:  " + seq), 2u);
    const std::size_t businessSize = peerkit::businessData(Module_HostInfo, hostInfo_setUser, "answer data").size();
    EXPECT_EQ(records.count("DEBUG", source + "append", "callfunc is call: " + seq + std::to_string(businessSize) + " "),
              1u);
    // The acknowledgement left no record.
    const std::string acknowledged = std::to_string(requests[4].nseqid()) + " ";
    // The one receive record for this number comes from the late answer.
    EXPECT_EQ(records.count("DEBUG", source + "append", "recv asr id:  " + acknowledged), 1u);
}

TEST(SessionEnvelope, AKindCallbackAlsoLearnsTheFrameKindOfItsAnswer) {
    Link link = connectSession(Session_Audit, trustedPeers().server);
    ASSERT_TRUE(link.session);
    struct Answer {
        std::string commandData;
        EPackDataType kind;
    };
    const auto answers = std::make_shared<peerkit::Recorder<Answer>>();
    const EPackDataType kinds[] = {PackDataAsr, PackDataErr, PackDataReq};
    for (const EPackDataType kind : kinds) {
        const std::string name = EPackDataType_Name(kind);
        STReqParams params = request(name, nullptr);
        // Only kindCallback is set; the plain callback is null.
        params.kindCallback = std::make_shared<std::function<void(std::string, EPackDataType)>>(
            [answers](std::string commandData, EPackDataType answerKind) { answers->add({commandData, answerKind}); });
        link.session->sendReqMsgWithCallback(params);
        const auto frame = link.connection->waitFor(
            [&name](const peerkit::ReceivedFrame& f) { return f.message && f.commandData() == name; }, kWait);
        ASSERT_TRUE(frame);
        link.connection->sendAnswer(*frame->message, name + " data", kind);
        // Waits for each answer before sending the next request, so the order of got matches
        // kinds.
        ASSERT_TRUE(answers->waitForCount(1, kWait, [&name](const Answer& a) { return a.commandData == name + " data"; }));
    }
    const auto got = answers->snapshot();
    ASSERT_EQ(got.size(), 3u);
    // Each answer's kind reaches the callback unchanged: Asr, then Err, then Req.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].kind, kinds[i]);
    // Each kind callback is removed once it has run.
    EXPECT_EQ(link.session->pendingCallbacks(), 0u);
}

TEST(SessionEnvelope, PendingCallbacksAreDestroyedUncalledWhenTheSessionGoes) {
    Link link = connectSession(Session_Audit, trustedPeers().server);
    ASSERT_TRUE(link.session);
    AnswerLog log;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> alive = token;
    // Once token and params.callback are reset, the only owner of the token left is the callback
    // registered in the session, so alive tracks that callback's lifetime.
    STReqParams params = request("never answered", log.callback("pending", link.daemon->client().loop(), token));
    token.reset();
    link.session->sendReqMsgWithCallback(params);
    params.callback.reset();
    ASSERT_FALSE(alive.expired());

    const std::weak_ptr<KivBaseSession> session = link.session;
    // Drops the test's reference, so the session's own channel decides when it is destroyed.
    link.session.reset();
    link.connection->close();
    // Waits for the daemon to report the connection down.
    ASSERT_TRUE(link.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    // The session is destroyed on the loop thread once its channel lets it go.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(session.expired());
    EXPECT_TRUE(alive.expired());
    // The callback was destroyed without ever being called.
    EXPECT_EQ(log.size(), 0u);
}

TEST(SessionEnvelope, RequestsBeforeTheKeyExchangeWaitAndFollowSwapKeyEndEncryptedNumberedInWireOrder) {
    Link link = connectSession(Session_Audit, trustedPeers().server, silentPeer());
    ASSERT_TRUE(link.session);
    AnswerLog log;
    // The hook sends a request from inside swapKeyEnd, so it is made after the held requests but
    // runs before they are released.
    link.session->setOnSwapKeyEnd(
        [](RecordingSession& session) { session.sendReqMsg("from swapKeyEnd", hostInfo_setUser, Module_HostInfo, 0); });

    // Three writes before any exchange: a request with extra 7, a raw body, and a request with a
    // callback.
    link.session->sendReqMsg("held 1", base_State, Module_Base, 7);
    link.session->writeBody("raw body");
    STReqParams params = request("held 2", log.callback("held", link.daemon->client().loop()));
    link.session->sendReqMsgWithCallback(params);
    // Nothing is numbered or registered before it goes out.
    EXPECT_TRUE(link.session->seqExtras().empty());
    EXPECT_EQ(link.session->pendingCallbacks(), 0u);
    // Nothing reaches the peer while the exchange has not run.
    EXPECT_FALSE(link.connection->frames().waitForCount(1, kQuiet));
    // Taken after every held write is made and before the exchange starts.
    const auto heldUntil = peerkit::nowMicros();

    ASSERT_TRUE(link.connection->sendKeyOffer({}));
    ASSERT_TRUE(link.connection->waitForKeyExchange(kWait));
    // Five frames in order: the key answer, the swapKeyEnd request, then the three held writes in
    // the order they were made.
    ASSERT_TRUE(link.connection->frames().waitForCount(5, kWait));
    const auto frames = link.connection->snapshot();
    ASSERT_EQ(frames.size(), 5u);
    // The key answer is the one clear frame; numbers rise by one on the wire from it on.
    EXPECT_FALSE(frames[0].encrypted);
    EXPECT_EQ(frames[0].command(), base_cmsKeyUp);
    EXPECT_EQ(frames[0].message->nseqid(), 1u);
    EXPECT_EQ(frames[1].commandData(), "from swapKeyEnd");
    EXPECT_EQ(frames[1].message->nseqid(), 2u);
    EXPECT_EQ(frames[2].commandData(), "held 1");
    EXPECT_EQ(frames[2].message->nseqid(), 3u);
    ASSERT_TRUE(frames[3].encrypted);
    // The raw body goes out with no message envelope, so it is checked by decrypting it with the
    // session key.
    EXPECT_FALSE(frames[3].message);
    EXPECT_EQ(crypto::sm4_cbc_decrypt(link.connection->sessionKey()->key, link.connection->sessionKey()->iv,
                                      frames[3].body),
              "raw body");
    EXPECT_EQ(frames[4].commandData(), "held 2");
    // The raw body took no number, so "held 2" gets 4 right after the 3 of "held 1".
    EXPECT_EQ(frames[4].message->nseqid(), 4u);
    // Only the key answer at index 0 is sent in the clear; every later frame is encrypted.
    for (const auto& frame : frames) EXPECT_EQ(frame.encrypted, &frame != &frames[0]);
    // Held requests keep the time they were made, not the time they went out.
    EXPECT_LE(frames[2].message->ncreate_time(), heldUntil);
    EXPECT_LE(frames[4].message->ncreate_time(), heldUntil);
    // The swapKeyEnd request was made after heldUntil, so its create time is later than the held
    // ones.
    EXPECT_GT(frames[1].message->ncreate_time(), heldUntil);

    // Extra and callback sit under the numbers the frames carry.
    EXPECT_EQ(link.session->seqExtras(), (std::map<int, int>{{3, 7}}));
    // Answering under frame 4's number reaches the callback, which is registered under that same
    // number.
    link.connection->sendAnswer(*frames[4].message, "answer to held");
    const auto answer = log.waitFor("held");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->commandData, "answer to held");
}

// A send of another thread while the exchange runs (here: during swapKeyEnd) waits for
// it, and goes out after what the exchange sends and releases.
TEST(SessionEnvelope, ARequestMadeWhileTheKeyExchangeRunsWaitsAndFollowsTheReleasedOnes) {
    Link link = connectSession(Session_Audit, trustedPeers().server, silentPeer());
    ASSERT_TRUE(link.session);
    std::mutex otherMutex;
    // The other thread's session is held weakly, so the hook does not keep the session alive.
    std::unique_ptr<SendingThread> other;  // guarded by otherMutex
    link.session->setOnSwapKeyEnd([&, weak = std::weak_ptr<RecordingSession>(link.session)](RecordingSession& session) {
        session.sendReqMsg("from swapKeyEnd", hostInfo_setUser, Module_HostInfo, 0);
        std::lock_guard<std::mutex> lock(otherMutex);
        // Starts the other thread's send from inside swapKeyEnd, while the exchange is still
        // running.
        other = std::make_unique<SendingThread>(weak, "during the exchange");
        // Room for the other thread to reach its send; it must not get through meanwhile.
        std::this_thread::sleep_for(kQuiet);
        EXPECT_FALSE(other->sent());
    });
    link.session->sendReqMsg("held", base_State, Module_Base, 0);

    ASSERT_TRUE(link.connection->sendKeyOffer({}));
    // arrived is read before otherMutex is taken, so the hook has a chance to finish creating the
    // other thread.
    const bool arrived = link.connection->frames().waitForCount(4, kWait);
    {
        std::lock_guard<std::mutex> lock(otherMutex);
        ASSERT_TRUE(other) << "swapKeyEnd did not run";
        ASSERT_TRUE(other->waitForSent(kWait)) << "the send made during the exchange never returned";
    }
    ASSERT_TRUE(arrived);
    const auto frames = link.connection->snapshot();
    ASSERT_EQ(frames.size(), 4u);
    // Index 0 is the key answer and is not checked. After it come the swapKeyEnd request, the held
    // one, and the other thread's send, numbered 2, 3 and 4.
    const char* const expected[] = {nullptr, "from swapKeyEnd", "held", "during the exchange"};
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_TRUE(frames[i].message);
        EXPECT_TRUE(frames[i].encrypted);
        EXPECT_EQ(frames[i].commandData(), expected[i]);
        EXPECT_EQ(frames[i].message->nseqid(), i + 1);
    }
}

TEST(SessionEnvelope, HoldIsBoundedInCountAndBytesAndARequestPastEitherBoundIsDropped) {
    struct Case {
        const char* name;
        std::size_t heldCount;  // held up to (or near) the bound, each of bodySize bytes
        std::size_t bodySize;
        std::size_t pastSize;   // the size of each request past the bound
        // A request after those that fits the room left, and is held.
        std::optional<std::size_t> laterSize;
    };
    // In "count" the hold is full at kMaxHeldBodies bodies, so even zero-size requests are
    // dropped. In the last case, a lone body over kMaxHeldBytes is still held, and the zero-size
    // requests after it are then dropped.
    const Case cases[] = {
        {"count", KivBaseSession::kMaxHeldBodies, 4, 0, std::nullopt},
        // 64 bytes of room are left: the requests of 65 take none of it, and a later one
        // fills the hold to exactly the bound.
        {"bytes", 64, KivBaseSession::kMaxHeldBytes / 64 - 1, 65, 64},
        {"one body beyond the byte bound, held alone", 1, KivBaseSession::kMaxHeldBytes + 1, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link = connectSession(Session_Audit, trustedPeers().server, silentPeer());
        ASSERT_TRUE(link.session);
        const std::string body(c.bodySize, 'h');
        for (std::size_t i = 0; i < c.heldCount; ++i) link.session->sendReqMsg(body, base_State, Module_Base, 0);
        AnswerLog log;
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> alive = token;
        const std::string past(c.pastSize, 'p');
        STReqParams params = request(past, log.callback("dropped", link.daemon->client().loop(), token));
        token.reset();
        // Three writes go past the bound: a request with a callback, a request with extra 9, and a
        // raw body.
        link.session->sendReqMsgWithCallback(params);
        params.callback.reset();
        // The dropped request's callback is destroyed at once, because with token and
        // params.callback reset it has no owner left.
        EXPECT_TRUE(alive.expired());
        link.session->sendReqMsg(past, base_State, Module_Base, 9);
        link.session->writeBody(past);
        if (c.laterSize) link.session->sendReqMsg(std::string(*c.laterSize, 'l'), base_State, Module_Base, 0);

        ASSERT_TRUE(link.connection->sendKeyOffer({}));
        // The key answer, every held request, and the later one if that case has it.
        const std::size_t expected = 1 + c.heldCount + (c.laterSize ? 1 : 0);
        ASSERT_TRUE(kivtest::waitWhileProgressing(
            [&] { return link.connection->frames().size() >= 1 + c.heldCount; }, receivedProgress(*link.connection)))
            << link.connection->frames().size() << " frames of the key answer and " << c.heldCount << " held";
        ASSERT_TRUE(link.connection->frames().waitForCount(expected, kWait)) << "the request held after those dropped";
        // Nothing past the expected frames arrives, so all three writes past the bound really were
        // dropped.
        EXPECT_FALSE(link.connection->frames().waitForCount(expected + 1, kQuiet));
        // Dropped requests register neither a callback nor an extra.
        EXPECT_EQ(link.session->pendingCallbacks(), 0u);
        EXPECT_TRUE(link.session->seqExtras().empty());
        const auto frames = link.connection->snapshot();
        // Dropped requests took no number: the key answer is 1 and the held ones follow.
        EXPECT_EQ(frames[0].message->nseqid(), 1u);
        for (std::size_t i = 1; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i].message);
            EXPECT_EQ(frames[i].message->nseqid(), i + 1);
            // Held frames carry bodySize bytes; the one after them carries laterSize.
            EXPECT_EQ(frames[i].commandData().size(), i <= c.heldCount ? c.bodySize : *c.laterSize);
        }
        // Dropping requests leaves the connection open.
        EXPECT_TRUE(link.connection->isOpen());
    }
}

TEST(SessionEnvelope, WritesAfterTheConnectionClosedAreDroppedAndTheirCallbacksKept) {
    Link link = connectSession(Session_Audit, trustedPeers().server);
    ASSERT_TRUE(link.session);
    link.connection->close();
    ASSERT_TRUE(link.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    AnswerLog log;
    // Three writes after the close: a raw body, a request with extra 4, and a request with a
    // callback.
    link.session->writeBody("after close");
    link.session->sendReqMsg("after close", base_State, Module_Base, 4);
    STReqParams params = request("after close", log.callback("closed", link.daemon->client().loop()));
    link.session->sendReqMsgWithCallback(params);
    // The requests were made, so they keep what they registered; nothing went out.
    EXPECT_EQ(link.session->pendingCallbacks(), 1u);
    // The extra sits under 2: the key answer took 1, and the raw body took no number.
    EXPECT_EQ(link.session->seqExtras(), (std::map<int, int>{{2, 4}}));
    EXPECT_EQ(log.size(), 0u);
}
