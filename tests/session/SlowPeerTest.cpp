#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "session/KivSessionManager.h"
#include "tests/peerkit/Envelope.h"

using namespace sessiontest;
using namespace Kiv::ComDefine;

namespace {

constexpr char kWarnSource[] = "comm-client/session/KivDropCount:say";
// Cheaper than the daemon's bound; the session's rules do not depend on its size.
constexpr std::size_t kBound = 1u << 20;
constexpr std::size_t kBodySize = 64 * 1024;

// A request whose callback counts its calls and holds a token, so that a test sees it let go.
struct TrackedRequest {
    STReqParams params;
    std::weak_ptr<int> alive;
};

TrackedRequest trackedRequest(std::atomic<int>& calls) {
    auto token = std::make_shared<int>(0);
    STReqParams params{std::string(kBodySize, 'r'), base_State, Module_Base,
                       std::make_shared<std::function<void(std::string)>>([&calls, token](std::string) { ++calls; })};
    return {std::move(params), token};
}

// With the peer's reading paused: requests until the socket's buffers and the queue are
// full, then a few more, each taken or dropped on its own as the socket drains. The
// number dropped, told by their callbacks let go.
std::size_t sendPastTheBound(KivSessionManager& registry, ESessionType type, const net::SocketChannel& channel,
                             std::atomic<int>& calls) {
    std::size_t refused = 0;
    for (int i = 0; i < 2000 && refused < 4 && channel.isOpened(); ++i) {
        auto request = trackedRequest(calls);
        registry.sendData(type, request.params);
        request.params.callback.reset();
        refused += request.alive.expired();
    }
    return refused;
}

struct SlowPeerCase {
    const char* name;
    ESessionType type;
    bool serverIdentity;
    const char* warnText;  // nullptr: a frame past the bound closes the connection
};

}  // namespace

TEST(SlowPeer, ServerConnectionsDropRequestsPastTheBoundAndLocalOnesCloseAsBefore) {
    const SlowPeerCase cases[] = {
        {"policy", Session_Policy, true, "policy connection: frames dropped, the server reads too slowly:"},
        {"audit", Session_Audit, true, "audit connection: frames dropped, the server reads too slowly:"},
        {"local log", Session_LocalLog, false, nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const LogCapture records;
        const auto registry = std::make_shared<KivSessionManager>();
        RegisteredLink link(registry, row.type, row.serverIdentity ? trustedPeers().server : trustedPeers().local);
        ASSERT_TRUE(link.session && link.connection);
        const auto channel = link.session->getChannel();
        channel->setMaxWriteQueueBytes(kBound);
        link.connection->pauseReading();

        std::atomic<int> calls{0};
        const std::size_t refused = sendPastTheBound(*registry, row.type, *channel, calls);
        if (!row.warnText) {
            // The peer reads nothing, so only the daemon's side sees the close.
            EXPECT_TRUE(link.daemon->events().waitFor([](bool up) { return !up; }, kWait))
                << "the bound did not close the connection";
            EXPECT_EQ(refused, 0u) << "a local connection dropped a request";
            EXPECT_EQ(records.count("WARN", kWarnSource, ""), 0u);
            continue;
        }
        ASSERT_GT(refused, 0u) << "no request was dropped";
        EXPECT_TRUE(channel->isOpened());
        // The taken requests still wait for their answers.
        const std::size_t pending = link.session->pendingCallbacks();
        EXPECT_EQ(records.count("WARN", kWarnSource, ""), 0u) << "said while the burst goes on";

        link.connection->resumeReading();
        // The socket's buffers and the queue, some MiB, drained to a peer that reads again.
        const auto& requests = link.connection->frames();
        ASSERT_TRUE(kivtest::waitWhileProgressing(
            [&] { return requests.waitForCount(pending, 0ms, peerkit::requestFor(base_State)); },
            receivedProgress(*link.connection)))
            << requests.size() << " frames of " << pending << " requests and those before them";
        auto after = trackedRequest(calls);
        registry->sendData(row.type, after.params);
        ASSERT_TRUE(requests.waitForCount(pending + 1, kWait, peerkit::requestFor(base_State)))
            << "the request after the drain did not arrive";
        // A dropped request never was: the wire still counts 1, 2, 3 ... (the key answer,
        // the host report of the policy connection, the requests).
        const auto frames = link.connection->snapshot();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(frames[i].message);
            EXPECT_EQ(frames[i].message->nseqid(), i + 1);
        }
        EXPECT_EQ(link.session->pendingCallbacks(), pending + 1);
        EXPECT_EQ(calls.load(), 0);
        // Said once the burst ended, by the request that was taken again.
        EXPECT_EQ(records.count("WARN", kWarnSource, ""), 1u);
        EXPECT_EQ(records.count("WARN", kWarnSource, std::string(row.warnText) + " " + std::to_string(refused) + " "),
                  1u);
        EXPECT_TRUE(link.connection->isOpen());
    }
}

TEST(SlowPeer, ABurstStillGoingOnIsSaidWhenTheSessionEnds) {
    const LogCapture records;
    const auto registry = std::make_shared<KivSessionManager>();
    std::atomic<int> calls{0};
    std::size_t refused = 0;
    {
        RegisteredLink audit(registry, Session_Audit, trustedPeers().server);
        ASSERT_TRUE(audit.session && audit.connection);
        audit.session->getChannel()->setMaxWriteQueueBytes(kBound);
        audit.connection->pauseReading();
        refused = sendPastTheBound(*registry, Session_Audit, *audit.session->getChannel(), calls);
        ASSERT_GT(refused, 0u);
        EXPECT_EQ(records.count("WARN", kWarnSource, ""), 0u);
        audit.session.reset();
    }  // the connection closes, and its session goes
    EXPECT_EQ(records.count("WARN", kWarnSource, "audit connection: frames dropped, the server reads too slowly: " +
                                                     std::to_string(refused) + " "),
              1u);
    EXPECT_EQ(calls.load(), 0);
}

TEST(SlowPeer, FramesForTheAuditConnectionWithoutASessionAreSaidWhenOneReachesAnAuditSessionAgain) {
    const LogCapture records;
    const auto registry = std::make_shared<KivSessionManager>();
    registry->sendData(Session_Audit, "nowhere", base_State, Module_Base, 0);
    registry->sendData(Session_Audit, "nowhere");
    STReqParams params{"nowhere", base_State, Module_Base, nullptr};
    registry->sendData(Session_Audit, params);
    // Other kinds stay silent: the watch asks a missing local session every 3 s.
    registry->sendData(Session_Local, "nowhere");
    registry->sendData(Session_Policy, params);
    EXPECT_EQ(records.count("WARN", kWarnSource, ""), 0u) << "said while the burst goes on";

    RegisteredLink audit(registry, Session_Audit, trustedPeers().server);
    ASSERT_TRUE(audit.session);
    registry->sendData(Session_Audit, "arrives", base_State, Module_Base, 0);
    ASSERT_TRUE(audit.connection->waitFor(peerkit::requestFor(base_State), kWait));
    EXPECT_EQ(records.count("WARN", kWarnSource, ""), 1u);
    EXPECT_EQ(records.count("WARN", kWarnSource, "audit connection: frames dropped, no audit session: 3 "), 1u);
}
