/*
 * Checks that the daemon ignores traffic it did not ask for and traffic that comes before a
 * connection's key offer. sendUnasked builds a frame with unaskedMessage and sends it on the given
 * connection. Each test ends with a round trip as a barrier, then compares counts of requests,
 * answers, uploads and frames with what that round trip alone adds.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

void sendUnasked(peerkit::PeerConnection& connection, EPackDataType kind, EModuleType module, ECmdType cmd,
                 const std::string& data) {
    connection.sendMessage(unaskedMessage(connection, kind, module, cmd, data));
}

}  // namespace

using Quiet = DaemonWorld;

TEST_F(Quiet, UnsolicitedFramesOfTheAuditAndLogConnectionsAndRequestsOfTheLocalServiceChangeNothing) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto audit = auditConnection();
    const auto logs = logConnection();
    const auto local = localConnection();
    ASSERT_TRUE(audit && logs && local);
    // These counts are taken before any unasked frame, so the checks below measure only what the
    // frames and the barrier add.
    const size_t localRequestsBefore = m_local->requests().size();
    const size_t localFramesBefore = local->frames().size();

    sendUnasked(*audit, PackDataReq, Module_HostInfo, hostInfo_getSystemRes, "to the audit connection");
    sendUnasked(*audit, PackDataAsr, Module_Policy, policy_auditUp, "unasked answer");
    sendUnasked(*audit, PackDataErr, Module_Policy, policy_auditUp, "unasked error");
    sendUnasked(*logs, PackDataReq, Module_SystemAudit, log_classContent, "to the daemon");
    sendUnasked(*logs, PackDataAsr, Module_SystemAudit, policy_lastUploadRecord, "unasked answer");
    sendUnasked(*local, PackDataReq, Module_HostInfo, hostInfo_getSystemRes, "from the local service");
    sendUnasked(*local, PackDataAsr, Module_HostInfo, hostInfo_getSystemRes, "unasked answer");
    // This frame uses the command of a security-log push, but as a plain request from the local
    // service, which must not start an upload.
    sendUnasked(*local, PackDataReq, Module_SecureLog, audit_Content, "a request, not a push");

    // The barrier adds one request at the local service and one answer at the server; every
    // expected count below allows for exactly that.
    ASSERT_TRUE(roundTrip("barrier"));
    EXPECT_FALSE(local->frames().waitForCount(localFramesBefore + 2, kQuiet));  // the barrier only
    // Exactly one more request shows that the request to the audit connection and the one from the
    // local service were not forwarded.
    EXPECT_EQ(m_local->requests().size(), localRequestsBefore + 1);
    EXPECT_EQ(m_server->answers().size(), 1u);
    EXPECT_EQ(m_server->uploads().size(), 0u);
    EXPECT_EQ(audit->frames().size(), 1u);  // its key answer
    EXPECT_TRUE(audit->isOpen() && logs->isOpen() && local->isOpen());
}

TEST_F(Quiet, FramesBeforeTheKeyOfferAreDropped) {
    startLocalService();
    startLogService();
    startServer();
    peerkit::OfferPolicy silent;
    silent.send = false;
    // With send set to false, neither service offers a key on its own, so the daemon's connections
    // stay unkeyed until the test sends the offers.
    m_server->server().setOfferPolicy(silent);
    m_local->server().setOfferPolicy(silent);
    startDaemon();

    const auto local = m_local->server().waitForConnection(kStartup);
    const auto first = m_server->server().waitForConnection(kStartup, 1);
    // The server side waits for two connections by their order, 1 and 2, and each gets an early
    // command below.
    const auto second = m_server->server().waitForConnection(kStartup, 2);
    ASSERT_TRUE(local && first && second);
    // In clear before any offer: an error frame that would otherwise go to the server,
    // and a command that would otherwise reach the local service.
    local->sendNumbered(PackDataErr, Module_Base, base_State, "early error");
    // The same early command goes on both server connections, so neither one may let a frame
    // through before its offer.
    for (const auto& connection : {first, second}) {
        connection->sendRequest(Module_HostInfo, hostInfo_getSystemRes, "early command");
    }
    ASSERT_TRUE(local->sendKeyOffer({}));
    ASSERT_TRUE(first->sendKeyOffer({}) && second->sendKeyOffer({}));
    ASSERT_TRUE(localConnection());
    ASSERT_TRUE(policyConnection());

    ASSERT_TRUE(roundTrip("barrier"));
    // Each early command would have added a request here beyond what the barrier brings.
    EXPECT_EQ(localRequestsFor(hostInfo_getSystemRes).size(), 1u);
    EXPECT_EQ(m_server->answers().size(), 1u);  // the barrier's answer, no error frame
}
