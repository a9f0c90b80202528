#include "tests/peerkit/DaemonStandIn.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/SimulatedManagementServer.h"

#include <gtest/gtest.h>

namespace peerkit::test {
namespace {

using namespace Kiv::ComDefine;
using namespace Kiv::PolicyNotify;
using Role = SimulatedManagementServer::Role;
using UploadAnswer = SimulatedManagementServer::UploadAnswer;

std::string hostReport(const std::string& host) {
    DeviceInfoUp report;
    report.set_strmacaddr("0242ac110002");
    report.set_strlocalipaddr("10.0.0.5");
    report.set_strhostname(host);
    report.set_strsystemversion("Linux");
    return report.SerializeAsString();
}

std::string upload(EAuditUpType kind, const std::string& data) {
    AuditContentUpReq up;
    up.set_ntype(kind);
    up.set_bylogdata(data);
    up.set_strmac("0242ac110002");
    return up.SerializeAsString();
}

std::string reset(EAuditUpType kind) {
    AuditLogResetReq req;
    req.set_ntype(kind);
    req.set_strmac("0242ac110002");
    return req.SerializeAsString();
}

class ManagementServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.setHandler(kBarrierCommand, echoResponder());
        // An empty error_code converts to false, so this asserts that start succeeded.
        ASSERT_FALSE(server.start());
    }

    // A daemon connection whose key exchange is done.
    DaemonStandIn& connect(std::optional<DaemonStandIn>& slot) {
        slot.emplace(server.server().boundAddress(), identity.publicKey());
        slot->start();
        EXPECT_TRUE(slot->waitForKeyExchange());
        return *slot;
    }

    Identity identity = Identity::generate();
    // Port 0 lets the system choose a port. connect reads it back through boundAddress.
    SimulatedManagementServer server{identity, net::Address::tcp("127.0.0.2", 0)};
    std::optional<DaemonStandIn> policy;
    std::optional<DaemonStandIn> audit;
};

TEST_F(ManagementServer, TheHostReportMakesThePolicyConnectionAnythingElseTheAudit) {
    connect(audit);
    connect(policy);
    const auto first = server.server().waitForConnection(kWait, 1);
    const auto second = server.server().waitForConnection(kWait, 2);
    ASSERT_TRUE(first && second);
    // No frame has arrived yet, so neither connection has a role and policyConnection finds
    // nothing.
    EXPECT_EQ(server.roleOf(*first), Role::Unclassified);
    EXPECT_EQ(server.policyConnection(), nullptr);

    // Each connection's first frame decides its role: the host report makes `second` the policy
    // connection, and the reset makes `first` the audit one.
    policy->sendRequest(Module_Policy, policy_deviceInfoUp, hostReport("host-a"));
    audit->sendRequest(Module_Policy, policy_auditReset, reset(auditUpType_secLog));
    EXPECT_EQ(server.waitForPolicyConnection(kWait), second);
    EXPECT_EQ(server.waitForAuditConnection(kWait), first);
    EXPECT_EQ(server.roleOf(*first), Role::Audit);

    ASSERT_TRUE(server.hostReports().waitForCount(1, kWait));
    EXPECT_EQ(server.hostReports().snapshot()[0].strhostname(), "host-a");
    ASSERT_TRUE(server.resets().waitForCount(1, kWait));
    EXPECT_EQ(server.resets().snapshot()[0].ntype(), auditUpType_secLog);

    // A host report on the audit connection is the daemon's mistake: not recorded.
    audit->sendRequest(Module_Policy, policy_deviceInfoUp, hostReport("host-b"));
    // The barrier request follows the host report on the same connection. The test takes its echo
    // as the sign that the report was handled before checking the count.
    ASSERT_TRUE(audit->roundTrip());
    EXPECT_EQ(server.hostReports().size(), 1u);

    policy.reset();
    EXPECT_TRUE(second->waitForClose(kWait));
    EXPECT_EQ(server.policyConnection(), nullptr);
}

TEST_F(ManagementServer, UploadsAreRecordedAndAnsweredAsConfigured) {
    const struct {
        const char* name;
        UploadAnswer mode;
        std::optional<EPackDataType> kind;
    } cases[] = {
        {"answered by default", UploadAnswer::Asr, PackDataAsr},
        {"answered with an error frame", UploadAnswer::Err, PackDataErr},
        {"left unanswered", UploadAnswer::None, std::nullopt},
    };
    connect(audit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setUploadAnswer(c.mode);
        const size_t before = server.uploads().size();
        // "rows" is not a real batch. The fixture sets no event log, so record never parses it to
        // count rows.
        const uint32_t seq = audit->sendRequest(Module_Policy, policy_auditUp, upload(auditUpType_packetInfo, "rows"));
        ASSERT_TRUE(audit->roundTrip());
        // With a 0 ms wait, the None case fails fast instead of waiting for an answer that never
        // comes.
        const auto answer = audit->waitForAnswer(seq, 0ms);
        ASSERT_EQ(answer.has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(answer->ndatatype(), *c.kind);
            EXPECT_EQ(answer->strfromuserid(), kManagementServerId);
        }
        if (c.kind == PackDataAsr) {
            EXPECT_EQ(commandOf(*answer), policy_auditUp);
            EXPECT_EQ(commandDataOf(*answer), "");
        }
        const auto uploads = server.uploads().snapshot();
        // Every mode records the upload, because record runs before the router's answer handler.
        ASSERT_EQ(uploads.size(), before + 1);
        EXPECT_EQ(uploads.back().ntype(), auditUpType_packetInfo);
        EXPECT_EQ(uploads.back().bylogdata(), "rows");
    }
}

TEST_F(ManagementServer, CommandsAndPushedPoliciesGoOutOnThePolicyConnectionAndAnswersAreRecorded) {
    // Before any policy connection exists, no command can be sent.
    EXPECT_EQ(server.sendCommand(Module_HostInfo, hostInfo_getSystemRes, ""), std::nullopt);
    connect(policy);
    // The host report is what turns this connection into the policy connection that sendCommand
    // needs.
    policy->sendRequest(Module_Policy, policy_deviceInfoUp, hostReport("host-a"));
    ASSERT_TRUE(server.waitForPolicyConnection(kWait));

    const auto seq = server.sendCommand(Module_HostInfo, hostInfo_getSystemRes, "query");
    ASSERT_TRUE(seq);
    const auto command = policy->waitForRequest(hostInfo_getSystemRes);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->nseqid(), *seq);
    EXPECT_EQ(command->strfromuserid(), kManagementServerId);
    EXPECT_EQ(moduleOf(*command), Module_HostInfo);
    EXPECT_EQ(commandDataOf(*command), "query");
    policy->sendAnswer(*command, "resources");
    const auto answer = server.waitForAnswer(*seq, kWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ndatatype(), PackDataAsr);
    EXPECT_EQ(commandDataOf(*answer), "resources");

    const auto pushSeq = server.pushPolicy(Module_Measure, measure_Start, "policy", 77);
    ASSERT_TRUE(pushSeq);
    const auto push = policy->waitForRequest(policy_notify);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->nseqid(), *pushSeq);
    // The push's envelope module is Policy, while Module_Measure appears only inside the decoded
    // BusinessPolicyDown.
    EXPECT_EQ(moduleOf(*push), Module_Policy);
    BusinessPolicyDown down;
    ASSERT_TRUE(down.ParseFromString(commandDataOf(*push)));
    EXPECT_EQ(down.nid(), 77u);
    EXPECT_EQ(down.bsdata().nmoduletype(), Module_Measure);
    EXPECT_EQ(down.bsdata().moduledata().ncommandid(), measure_Start);
    EXPECT_EQ(down.bsdata().moduledata().commanddata(), "policy");
}

} // namespace
} // namespace peerkit::test
