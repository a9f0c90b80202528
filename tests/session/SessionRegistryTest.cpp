/*
 * Tests KivSessionManager, the registry that hands out one session per session kind. Each test
 * connects daemon-side clients to simulated peers (RegisteredLink, DaemonClient, startPeer) and
 * checks three things: which frames the peers receive, which session getSession returns, and which
 * close handlers run in which order. RecordingRegistry and InterruptingRegistry override
 * createSession to put observable session classes in place for chosen kinds, while the other kinds
 * keep the registry's own classes. InterruptedLocalSession runs a test step inside the local key
 * exchange, so the online-state tests can close the policy connection at a chosen point and check
 * that the offline report arrives last.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "Kiv.SystemConfig.pb.h"
#include "KivManagerFactory.h"
#include "SessionTestSupport.h"
#include "session/KivLocalSession.h"
#include "session/KivSessionManager.h"
#include "tests/core/JoiningThread.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/SimulatedLocalService.h"

using namespace sessiontest;
using namespace Kiv::ComDefine;

namespace {

// Makes recording sessions for the kinds whose classes live elsewhere, so that the
// registry's own handling of them can be watched.
class RecordingRegistry : public KivSessionManager {
protected:
    // Only the local and policy kinds get a RecordingSession; audit and local log still get the
    // registry's own session classes, so their close handling stays the real one.
    std::shared_ptr<KivBaseSession> createSession(ESessionType type, int fd,
                                                  const std::shared_ptr<net::SocketChannel>& channel) override {
        if (type == Session_Local || type == Session_Policy) return KivBaseSession::create<RecordingSession>(fd, channel);
        return KivSessionManager::createSession(type, fd, channel);
    }
};

// The token is captured only to tie its lifetime to the callback: once every copy of the callback
// is destroyed, a weak_ptr to the token expires, which lets a test see that a dropped callback was
// released.
std::shared_ptr<std::function<void(std::string)>> countingCallback(std::atomic<int>& calls,
                                                                     std::shared_ptr<int> token = nullptr) {
    return std::make_shared<std::function<void(std::string)>>([&calls, token](std::string) { ++calls; });
}

// A channel that is closed from the start; its socket's context outlives every channel.
net::SocketChannelPtr closedChannel() {
    // A single context serves every call; it is created on first use and never destroyed.
    static asio::io_context* const context = new asio::io_context;
    return std::make_shared<net::SocketChannel>(net::EventLoopPtr(), net::SocketChannel::Socket(*context),
                                                net::Address::unixSocket("/nonexistent"), false);
}

// Counts only a systemconfig_configServerOnline request in Module_systemConfig whose body parses
// as RovavOnlineState with nonline 0; an online report or a body that fails to parse does not
// count.
bool isOfflineReport(const peerkit::ReceivedFrame& frame) {
    if (!frame.isRequestFor(systemconfig_configServerOnline)) return false;
    Kiv::SystemConfig::RovavOnlineState state;
    return frame.module() == Module_systemConfig && state.ParseFromString(frame.commandData()) && state.nonline() == 0;
}

}  // namespace

// Each call to the factory must give the same registry, and the lookup by the name
// "SessionManager" must give that same object when viewed as IKivSessionManager.
TEST(SessionRegistry, IsHandedOutByTheManagerRegistryUnderItsName) {
    const auto registry = KivManagerFactory::getInstance()->getSessionManager();
    ASSERT_TRUE(registry);
    EXPECT_EQ(KivManagerFactory::getInstance()->getSessionManager(), registry);
    const auto object = KivManagerFactory::getInstance()->getObject("SessionManager");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getName(), "SessionManager");
    EXPECT_EQ(std::dynamic_pointer_cast<IKivSessionManager>(object), registry);
}

// Covers three sendData forms: a body with an extra value, a prebuilt message, and STReqParams
// with a callback. The peer receives them as frames 1 to 3, after the key answer in frame 0.
TEST(SessionRegistry, SendDataReachesTheRegisteredSessionInEachForm) {
    const auto registry = std::make_shared<KivSessionManager>();
    RegisteredLink audit(registry, Session_Audit, trustedPeers().server);
    ASSERT_TRUE(audit.session);

    registry->sendData(Session_Audit, "with extra", base_State, Module_Base, 5);
    registry->sendData(Session_Audit, peerMessage(77, PackDataAsr, "raw"));
    std::atomic<int> calls{0};
    STReqParams params{"with callback", base_StateConfig, Module_Base, countingCallback(calls)};
    registry->sendData(Session_Audit, params);

    // Four frames: the key answer plus the three sends.
    ASSERT_TRUE(audit.connection->frames().waitForCount(4, kWait));
    const auto frames = audit.connection->snapshot();
    EXPECT_EQ(frames[1].commandData(), "with extra");
    EXPECT_EQ(frames[1].message->nseqid(), 2u);  // the key answer was number 1
    // The raw body is framed and encrypted as it is, without a new envelope.
    EXPECT_EQ(frames[2].message->nseqid(), 77u);
    EXPECT_EQ(frames[2].message->strfromuserid(), "peer");
    EXPECT_EQ(frames[3].commandData(), "with callback");
    // Answering the callback request must run the counting callback exactly once, which is polled
    // for up to kWait.
    audit.connection->sendAnswer(*frames[3].message, "answer");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls.load(), 1);
}

// With no audit session registered, every sendData form must drop its data.
TEST(SessionRegistry, NothingIsSentToAKindWithoutSessionAndItsCallbackIsDestroyedUncalled) {
    const auto registry = std::make_shared<KivSessionManager>();
    std::atomic<int> calls{0};
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> alive = token;
    STReqParams params{"nowhere", base_State, Module_Base, countingCallback(calls, token)};
    // After this reset only the callback holds the token, so the token's expiry later shows that
    // the callback itself was destroyed.
    token.reset();
    registry->sendData(Session_Audit, params);
    // Drops the test's own reference; anything still alive after this would be held by the
    // registry.
    params.callback.reset();
    registry->sendData(Session_Audit, "nowhere", base_State, Module_Base, 3);
    registry->sendData(Session_Audit, "nowhere");
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(registry->getSession(Session_Audit), nullptr);
}

// The values 4, -1 and 256 lie outside the session kinds. The factory returns no session, so the
// test only waits for the daemon's first event and then checks that nothing was registered.
TEST(SessionRegistry, ValuesOutsideTheKindsAreRejected) {
    const auto registry = std::make_shared<KivSessionManager>();
    auto peer = startPeer(trustedPeers().server);
    std::atomic<bool> handlersKept{false};
    DaemonClient daemon(peer->boundAddress(), [&](int fd, const net::SocketChannelPtr& channel) {
        const bool hadReadHandler = static_cast<bool>(channel->onread);
        for (const int type : {4, -1, 256}) {
            registry->addSession(static_cast<ESessionType>(type), fd, channel);
        }
        // Compares only whether a read handler is set, before and after, and not which handler it
        // is.
        handlersKept = static_cast<bool>(channel->onread) == hadReadHandler;
        return std::shared_ptr<KivBaseSession>();
    });
    ASSERT_TRUE(daemon.events().waitForCount(1, kWait));
    EXPECT_TRUE(handlersKept.load());
    for (const auto type : {Session_Local, Session_Policy, Session_Audit, Session_LocalLog}) {
        EXPECT_EQ(registry->getSession(type), nullptr);
    }
}

// Meant for the TSan run: an unguarded lookup shows up as a race with the adds.
TEST(SessionRegistry, LookupsAndSendsRaceSafelyWithAdds) {
    // Two readers loop over getSession and sendData until the adds are done, while two adders each
    // register 100 closed channels under their kind.
    const auto registry = std::make_shared<KivSessionManager>();
    const ESessionType kinds[] = {Session_Audit, Session_LocalLog};
    std::vector<kivtest::JoiningThread> readers;
    for (const ESessionType kind : kinds) {
        readers.emplace_back([&, kind](const kivtest::StopFlag& addsDone) {
            while (!addsDone) {
                if (const auto session = registry->getSession(kind)) {
                    // A session handed out under a kind must report that same kind.
                    EXPECT_EQ(session->getType(), kind);
                }
                registry->sendData(kind, "dropped on a closed channel");
            }
        });
    }
    // The test keeps the channels alive so that their read handlers can be cleared at the end.
    std::vector<net::SocketChannelPtr> channels[std::size(kinds)];
    std::vector<kivtest::JoiningThread> adders;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        adders.emplace_back([&, k] {
            for (int i = 0; i < 100; ++i) {
                channels[k].push_back(closedChannel());
                registry->addSession(kinds[k], -1, channels[k].back());
            }
        });
    }
    for (auto& adder : adders) adder.join();
    // Readers are stopped only after every adder has joined, so the lookups overlap the whole run
    // of adds.
    for (auto& reader : readers) reader.stop();
    // After all the adds, each kind must hold a session.
    for (const ESessionType kind : kinds) EXPECT_NE(registry->getSession(kind), nullptr);
    // A channel that never closes keeps its session by the read handler.
    for (auto& ofKind : channels) {
        for (const auto& channel : ofKind) channel->onread = nullptr;
    }
}

TEST(SessionRegistry, RelayedCommandsAreAnsweredAndLetTheirCallbacksGo) {
    // The daemon's sessions relay through the registry that the manager registry hands out.
    const auto registry =
        std::static_pointer_cast<KivSessionManager>(KivManagerFactory::getInstance()->getSessionManager());
    RegisteredLink local(registry, Session_Local, trustedPeers().local);
    RegisteredLink policy(registry, Session_Policy, trustedPeers().server);
    ASSERT_TRUE(local.session && policy.session);
    // Counted before the loop, so the later check measures only the relays made here.
    const std::size_t pendingBefore = local.session->pendingCallbacks();

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string data = "command " + std::to_string(i);
        // The policy peer sends a request, the daemon relays it to the local peer, and the local
        // peer's answer must come back to the policy peer as the answer to seq.
        const uint32_t seq = policy.connection->sendRequest(Module_HostInfo, hostInfo_getSystemRes, data);
        const auto relayed = local.connection->waitFor(
            [&data](const peerkit::ReceivedFrame& f) { return f.isRequestFor(hostInfo_getSystemRes) && f.commandData() == data; },
            kWait);
        ASSERT_TRUE(relayed);
        local.connection->sendAnswer(*relayed->message, "answer " + std::to_string(i));
        const auto answer = policy.connection->waitFor([seq](const peerkit::ReceivedFrame& f) { return f.isAnswerTo(seq); }, kWait);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->commandData(), "answer " + std::to_string(i));
    }
    // Each relay's callback must be released once its answer has been handled.
    EXPECT_EQ(local.session->pendingCallbacks(), pendingBefore);

    // Nothing that a relay made holds the policy session once its connection has gone.
    const std::weak_ptr<KivBaseSession> policySession = policy.session;
    // Drops the test's reference first, so only objects made by the daemon could still keep the
    // session alive.
    policy.session.reset();
    policy.connection->close();
    ASSERT_TRUE(policy.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!policySession.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(policySession.expired());
    releaseWorkersCryptoState();
}

// A second registration of the same kind replaces the first in the registry, but the first session
// must keep working: a callback request sent on it still gets its answer, and its callback runs
// once.
TEST(SessionRegistry, NewerSessionReplacesTheOlderWhileTheOlderStillGetsItsFrames) {
    const auto registry = std::make_shared<KivSessionManager>();
    RegisteredLink first(registry, Session_Audit, trustedPeers().server);
    RegisteredLink second(registry, Session_Audit, trustedPeers().server);
    ASSERT_TRUE(first.session && second.session);
    EXPECT_NE(first.session, second.session);
    EXPECT_EQ(registry->getSession(Session_Audit), second.session);

    std::atomic<int> calls{0};
    STReqParams params{"on the older", base_State, Module_Base, countingCallback(calls)};
    first.session->sendReqMsgWithCallback(params);
    const auto request = first.connection->waitFor(peerkit::requestFor(base_State), kWait);
    ASSERT_TRUE(request);
    first.connection->sendAnswer(*request->message, "answer");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST(SessionRegistry, CloseHandlerDropsTheEntryAndThenCallsTheHandlerItTook) {
    const auto registry = std::make_shared<KivSessionManager>();
    auto peer = startPeer(trustedPeers().local);
    std::atomic<int> takenHandlerCalls{0};
    std::atomic<bool> entryGoneFirst{false};
    DaemonClient daemon(peer->boundAddress(), [&](int fd, const net::SocketChannelPtr& channel) {
        // The wrapper is installed before addSession, so the registry takes it as the handler to
        // call after its own. Inside it, a missing entry shows that the registry dropped the entry
        // before calling the handler it took. clientHandler is still called so that the daemon's
        // events see the close.
        channel->onclose = [&, clientHandler = channel->onclose] {
            entryGoneFirst = registry->getSession(Session_LocalLog) == nullptr;
            ++takenHandlerCalls;
            if (clientHandler) clientHandler();
        };
        registry->addSession(Session_LocalLog, fd, channel);
        return registry->getSession(Session_LocalLog);
    });
    const auto connection = peer->waitForConnection(kWait);
    ASSERT_TRUE(connection && connection->waitForKeyExchange(kWait));
    ASSERT_NE(registry->getSession(Session_LocalLog), nullptr);

    // Closing from the peer side triggers the daemon's close path; the daemon's down event marks
    // the moment the handlers have run.
    connection->close();
    ASSERT_TRUE(daemon.events().waitFor([](bool up) { return !up; }, kWait));
    EXPECT_EQ(takenHandlerCalls.load(), 1);
    EXPECT_TRUE(entryGoneFirst.load());
    EXPECT_EQ(registry->getSession(Session_LocalLog), nullptr);
}

// Closing the policy connection must also close the audit connection, and the local peer must hear
// exactly one encrypted offline report addressed to "zuvoviz".
TEST(SessionRegistry, PolicyCloseTakesTheAuditConnectionDownAndReportsOfflineOnce) {
    const LogCapture records;
    const auto registry = std::make_shared<RecordingRegistry>();
    RegisteredLink local(registry, Session_Local, trustedPeers().local);
    RegisteredLink policy(registry, Session_Policy, trustedPeers().server);
    RegisteredLink audit(registry, Session_Audit, trustedPeers().server);
    ASSERT_TRUE(local.session && policy.session && audit.session);

    policy.connection->close();
    EXPECT_TRUE(audit.connection->waitForClose(kWait));
    const auto report = local.connection->waitFor(isOfflineReport, kWait);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->encrypted);
    EXPECT_EQ(report->message->strtosessionid(), "zuvoviz");
    // No third frame arrives within kQuiet, so the local peer received nothing besides the key
    // answer and the single report.
    EXPECT_FALSE(local.connection->frames().waitForCount(3, kQuiet));  // key answer and the one report
    EXPECT_EQ(registry->getSession(Session_Policy), nullptr);
    EXPECT_EQ(registry->getSession(Session_Audit), nullptr);
    EXPECT_EQ(registry->getSession(Session_Local), local.session);
    // Each expected log record must appear exactly once. The second close record is counted only
    // after the audit daemon reports down, because that later close is what logs it.
    const std::string source = "comm-client/session/KivSessionManager:operator()";
    EXPECT_EQ(records.count("DEBUG", source, "close session type: 1 "), 1u);
    EXPECT_EQ(records.count("DEBUG", source, "netState : false "), 1u);
    ASSERT_TRUE(audit.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    EXPECT_EQ(records.count("DEBUG", source, "close session type: 2 "), 1u);
}

// Closing the audit and local-log connections removes only those two entries, leaves the policy
// connection open and sends no offline report.
TEST(SessionRegistry, AuditOrLocalLogCloseDropsOnlyItsOwnEntryAndReportsNothing) {
    const auto registry = std::make_shared<RecordingRegistry>();
    RegisteredLink local(registry, Session_Local, trustedPeers().local);
    RegisteredLink policy(registry, Session_Policy, trustedPeers().server);
    RegisteredLink audit(registry, Session_Audit, trustedPeers().server);
    RegisteredLink localLog(registry, Session_LocalLog, trustedPeers().local);
    ASSERT_TRUE(local.session && policy.session && audit.session && localLog.session);

    audit.connection->close();
    localLog.connection->close();
    ASSERT_TRUE(audit.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    ASSERT_TRUE(localLog.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    EXPECT_EQ(registry->getSession(Session_Audit), nullptr);
    EXPECT_EQ(registry->getSession(Session_LocalLog), nullptr);
    EXPECT_EQ(registry->getSession(Session_Policy), policy.session);
    EXPECT_EQ(registry->getSession(Session_Local), local.session);
    EXPECT_FALSE(local.connection->waitFor(isOfflineReport, kQuiet));
    EXPECT_TRUE(policy.connection->isOpen());
}

// Closing older connections of a kind must not remove the newer sessions registered under it. It
// must also not close the newer audit connection or report offline.
TEST(SessionRegistry, AnOlderConnectionClosingLeavesTheNewerSessionsRegisteredAndReportsNothing) {
    const auto registry = std::make_shared<RecordingRegistry>();
    RegisteredLink local(registry, Session_Local, trustedPeers().local);
    RegisteredLink olderPolicy(registry, Session_Policy, trustedPeers().server);
    RegisteredLink olderAudit(registry, Session_Audit, trustedPeers().server);
    RegisteredLink policy(registry, Session_Policy, trustedPeers().server);
    RegisteredLink audit(registry, Session_Audit, trustedPeers().server);
    ASSERT_TRUE(local.session && olderPolicy.session && olderAudit.session && policy.session && audit.session);

    olderAudit.connection->close();
    olderPolicy.connection->close();
    ASSERT_TRUE(olderAudit.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    ASSERT_TRUE(olderPolicy.daemon->events().waitFor([](bool up) { return !up; }, kWait));
    EXPECT_EQ(registry->getSession(Session_Policy), policy.session);
    EXPECT_EQ(registry->getSession(Session_Audit), audit.session);
    EXPECT_FALSE(audit.connection->waitForClose(kQuiet));
    // 0ms is enough here because the earlier kQuiet wait already gave any report time to arrive.
    EXPECT_FALSE(local.connection->waitFor(isOfflineReport, 0ms));
}

namespace {

// A local session that runs a step of the test inside its key exchange, just before or
// just after it tells the service its state.
class InterruptedLocalSession : public KivLocalSession {
public:
    using KivLocalSession::KivLocalSession;
    // These run on the local session's loop, around the base swapKeyEnd, which sends the user
    // report and, depending on the watch state, the state report.
    std::function<void()> beforeReports;
    std::function<void()> afterReports;

    void swapKeyEnd() override {
        if (beforeReports) beforeReports();
        KivLocalSession::swapKeyEnd();
        if (afterReports) afterReports();
    }
};

class InterruptingRegistry : public KivSessionManager {
public:
    std::function<void()> beforeReports;
    std::function<void()> afterReports;

protected:
    std::shared_ptr<KivBaseSession> createSession(ESessionType type, int fd,
                                                  const std::shared_ptr<net::SocketChannel>& channel) override {
        // Only local sessions are replaced. The hooks are copied when the session is created, so
        // they must be set on the registry before the local link is made; the session also gets
        // the registry's online-state source.
        if (type != Session_Local) return KivSessionManager::createSession(type, fd, channel);
        auto session = KivBaseSession::create<InterruptedLocalSession>(fd, channel);
        session->setOnlineState(onlineStateSource());
        session->beforeReports = beforeReports;
        session->afterReports = afterReports;
        return session;
    }
};

}  // namespace

// A local service that connects later hears the state once, right after the user report;
// while the watch runs its own reports say it, and the session adds none.
TEST(SessionRegistryOnlineState, ALocalSessionKeyedLaterHearsTheStateRightAfterItsUserReport) {
    // heard lists the online values that the local peer receives in state reports, in the order
    // they arrive.
    struct Case {
        const char* name;
        bool watchEnded;
        bool policyClosed;
        std::vector<int32_t> heard;
    };
    const Case cases[] = {
        {"watch running", false, false, {}},
        {"policy closed while the watch runs", false, true, {}},
        {"watch ended, policy up", true, false, {1}},
        {"watch ended, then policy closed", true, true, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto registry = std::make_shared<KivSessionManager>();
        RegisteredLink policy(registry, Session_Policy, trustedPeers().server);
        ASSERT_TRUE(policy.session);
        // Before watchEnded the session itself adds no state report, which is why the first two
        // cases expect none.
        if (c.watchEnded) registry->watchEnded();
        if (c.policyClosed) {
            policy.connection->close();
            ASSERT_TRUE(policy.daemon->events().waitFor([](bool up) { return !up; }, kWait));
        }

        // The local link is made only after the policy state is settled, so the session reads the
        // final state during its key exchange.
        RegisteredLink local(registry, Session_Local, trustedPeers().local);
        ASSERT_TRUE(local.session);
        // Two frames, the key answer and the user report, plus one frame for each expected state
        // report.
        ASSERT_TRUE(local.connection->frames().waitForCount(2 + c.heard.size(), kWait));
        EXPECT_FALSE(local.connection->frames().waitForCount(3 + c.heard.size(), kQuiet)) << "a report too many";
        const auto frames = local.connection->snapshot();
        EXPECT_TRUE(frames[1].isRequestFor(hostInfo_setUser));
        // 1 while the policy connection is up, 0 once it has closed.
        EXPECT_EQ(peerkit::onlineReportsOn(*local.connection), c.heard);
        if (!c.heard.empty()) {
            EXPECT_TRUE(frames[2].encrypted);
            EXPECT_EQ(frames[2].message->strtosessionid(), "zuvoviz");
        }
    }
}

// The policy connection closes while a local session is being keyed, before it reads the
// state or after it has told it: either way the last report the service hears says
// offline, and neither waits for the other for good.
TEST(SessionRegistryOnlineState, ThePolicyConnectionClosingDuringALocalKeyExchangeLeavesOfflineLast) {
    struct Case {
        const char* name;
        bool closeBeforeTheReport;
        // With the close first, the session reads offline and reports 0, then the close handler
        // reports 0. With the close after, the session has already reported 1, and the close
        // handler's 0 follows it.
        std::vector<int32_t> heard;  // the session's own report, then the close's
    };
    const Case cases[] = {
        {"close before the session reads the state", true, {0, 0}},
        {"close after the session has told online", false, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture records;
        const auto registry = std::make_shared<InterruptingRegistry>();
        RegisteredLink policy(registry, Session_Policy, trustedPeers().server);
        ASSERT_TRUE(policy.session);
        // Ends the watch, so the local session sends its own state report during the exchange.
        registry->watchEnded();

        // One entry once the step has run: whether the close handler reached its report.
        peerkit::Recorder<bool> closeSeen;
        // On the local loop, inside the exchange: the close handler runs on the policy loop
        // meanwhile, up to its report, which must wait for the exchange to end.
        const auto closePolicy = [&] {
            // Runs on the local loop inside swapKeyEnd. It waits up to kWait for the close
            // handler's "netState : false" record, notes whether that record appeared, and then
            // sleeps kQuiet so that a report that did not wait for the exchange would show up out
            // of order.
            policy.connection->close();
            closeSeen.add(kivtest::waitUntil(
                [&] {
                    return records.count("DEBUG", "comm-client/session/KivSessionManager:operator()",
                                         "netState : false") == 1;
                },
                kWait));
            std::this_thread::sleep_for(kQuiet);
        };
        (c.closeBeforeTheReport ? registry->beforeReports : registry->afterReports) = closePolicy;

        RegisteredLink local(registry, Session_Local, trustedPeers().local);
        ASSERT_TRUE(local.session);
        // The peer sees the exchange done with the key answer, before the step runs.
        ASSERT_TRUE(closeSeen.waitForCount(1, 2 * kWait)) << "the step inside the exchange did not end";
        // The close handler must have logged while the exchange was still running, which shows it
        // ran in parallel on the policy loop.
        EXPECT_TRUE(closeSeen.snapshot()[0]) << "the close handler did not reach its report while the exchange ran";
        ASSERT_TRUE(local.connection->frames().waitForCount(2 + c.heard.size(), kWait))
            << local.connection->frames().size() << " frames";
        EXPECT_FALSE(local.connection->frames().waitForCount(3 + c.heard.size(), kQuiet)) << "a report too many";
        EXPECT_EQ(peerkit::onlineReportsOn(*local.connection), c.heard);
        // After both reports, the registry's stored state must be offline.
        EXPECT_EQ(registry->onlineState(), std::optional<bool>(false));
    }
}
