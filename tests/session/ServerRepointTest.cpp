#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "KivTcpClientMgr.h"
#include "SessionTestSupport.h"
#include "net/TcpClient.h"
#include "session/KivSessionManager.h"

using namespace sessiontest;

namespace {

DaemonClient::Factory registering(const std::shared_ptr<KivSessionManager>& registry, ESessionType type) {
    return [registry, type](int fd, const net::SocketChannelPtr& channel) {
        registry->addSession(type, fd, channel);
        return registry->getSession(type);
    };
}

}  // namespace

// The close of the old policy connection takes the audit session registered at that
// moment down with it; re-pointing must not let that be the audit session of the new address.
TEST(ServerRepoint, BothServerSessionsEndUpAtTheNewAddressWhenTheOldPolicyCloseRunsLate) {
    const auto registry = std::make_shared<KivSessionManager>();
    const auto oldServer = startPeer(trustedPeers().server);
    const auto newServer = startPeer(trustedPeers().server);
    DaemonClient policy(oldServer->boundAddress(), registering(registry, Session_Policy));
    DaemonClient audit(oldServer->boundAddress(), registering(registry, Session_Audit));
    const auto oldPolicy = policy.waitForSession();
    ASSERT_TRUE(oldPolicy && audit.waitForSession());

    // The old policy channel's close handler (the registry's) is held until the audit
    // client has registered at the new address: the order in which a late close lost the
    // new audit session. Where the audit client waits for that close, the hold ends after
    // a second.
    std::promise<void> held;
    policy.client().loop()->runInLoop([&audit, &held, channel = oldPolicy->getChannel()] {
        channel->onclose = [&audit, registryClose = std::move(channel->onclose)] {
            audit.waitForSession(2, 1s);
            if (registryClose) registryClose();
        };
        held.set_value();
    });
    ASSERT_EQ(held.get_future().wait_for(kWait), std::future_status::ready) << "the close handler to be wrapped";
    KivTcpClientMgr::repointServerClients(policy.client(), audit.client(), newServer->boundAddress());

    const auto newPolicy = policy.waitForSession(2);
    const auto newAudit = audit.waitForSession(2);
    ASSERT_TRUE(newPolicy && newAudit) << "both clients keep a session at the new address";
    ASSERT_TRUE(oldServer->waitForConnection(kWait, 1)->waitForClose(kWait));
    ASSERT_TRUE(oldServer->waitForConnection(kWait, 2)->waitForClose(kWait));
    ASSERT_TRUE(newServer->waitForConnection(kWait, 2));
    const auto newConnections = newServer->connections();
    ASSERT_EQ(newConnections.size(), 2u);
    for (const auto& connection : newConnections) {
        EXPECT_TRUE(connection->waitForKeyExchange(kWait));
        EXPECT_FALSE(connection->waitForClose(kQuiet)) << "connection #" << connection->number() << " was closed";
    }
    EXPECT_EQ(registry->getSession(Session_Policy), newPolicy);
    EXPECT_EQ(registry->getSession(Session_Audit), newAudit);
    EXPECT_TRUE(newAudit->getChannel()->isConnected());
}
