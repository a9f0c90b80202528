/*
 * Tests policies that the server pushes to the daemon. Each push reaches the local service as a
 * request whose module comes from the block that holds its command, not from the module the server
 * names. An error answer from the local service goes back to the server with the push's id in a
 * MsgError body, while plain answers stay with the daemon. Further tests check that the id of an
 * answered push is forgotten, that an error frame without a sender id is dropped, and that a
 * security-log push from the local service becomes one upload on the audit connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Kiv.Base.pb.h"
#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.SecureLog.pb.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

using PolicyPush = DaemonWorld;

TEST_F(PolicyPush, PushedPoliciesGoToTheModuleWhoseBlockHoldsTheirCommandStrictly) {
    struct Case {
        ECmdType cmd;
        EModuleType module;
    };
    // The lower bounds measure_min and devcontrol_min and the upper bound policy_max are expected
    // to map differently from the commands inside a block. measure_min falls to Module_Policy, and
    // the other two fall to Module_unkonw, so a command equal to a block's own bound is not
    // counted as inside that block.
    const Case cases[] = {
        {measure_Start, Module_Measure},
        {measure_min, Module_Policy},  // a block's own bounds lie inside the policy row only
        {protect_ConfigKernelContent, Module_Base},
        {devcontrol_configFuncEnable, Module_DevControl},
        {devcontrol_min, Module_unkonw},
        {policy_max, Module_unkonw},
    };
    startAllPeers();
    startDaemon();
    waitForAllConnections();

    // Each push gets its own id and its own data, "policy 100", "policy 101" and so on. The
    // predicate at the wait matches on that data, so it picks the request forwarded for this very
    // push and not an earlier one.
    uint32_t nId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(peerkit::commandName(c.cmd));
        const std::string data = "policy " + std::to_string(nId);
        // The module the server names is not the one the daemon uses.
        ASSERT_TRUE(m_server->pushPolicy(Module_SecureLog, c.cmd, data, nId++));
        const auto forwarded = m_local->requests().waitFor(
            [&](const auto& request) { return peerkit::commandDataOf(request) == data; }, kWait);
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(peerkit::commandOf(*forwarded), c.cmd);
        EXPECT_EQ(peerkit::moduleOf(*forwarded), c.module);
        EXPECT_EQ(forwarded->ndatatype(), PackDataReq);
        // The session id of the forwarded request is fixed, whatever command or module the push
        // carried.
        EXPECT_EQ(forwarded->strtosessionid(), "zuvoviz");
    }
    // The local service answers every push; none of that goes back to the server.
    EXPECT_FALSE(m_server->answers().waitForCount(1, kQuiet));
}

TEST_F(PolicyPush, ErrorAnswerToAPushedPolicyReachesTheServerWithItsRequestId) {
    startAllPeers();
    // The local service answers measure_Start with an error of code 9, so the daemon has an error
    // frame to pass back for the push.
    m_local->setHandler(measure_Start, peerkit::errorResponder(9, "measurement refused"));
    startDaemon();
    waitForAllConnections();

    ASSERT_TRUE(m_server->pushPolicy(Module_Measure, measure_Start, "start", 77));
    // Only the first error frame is awaited; no other push is in flight, so it belongs to the push
    // of id 77.
    const auto error = m_server->answers().waitFor([](const auto& m) { return m.ndatatype() == PackDataErr; }, kWait);
    ASSERT_TRUE(error);
    const auto forwarded = localRequestsFor(measure_Start);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(error->nseqid(), forwarded[0].nseqid());  // the local request's number, not the server's
    EXPECT_EQ(error->strfromuserid(), peerkit::kLocalServiceId);
    EXPECT_EQ(error->strtosessionid(), "kivNetDevice");
    Kiv::Base::MsgError body;
    ASSERT_TRUE(body.ParseFromString(error->bybusinessdata()));
    // The id 77 travelled only with the server's push and never with the local request. Finding it
    // here shows the daemon mapped the local request number back to its push.
    EXPECT_EQ(body.nid(), 77u);
    EXPECT_EQ(body.errcode(), 9u);
    EXPECT_EQ(body.errmsg(), "measurement refused");
}

// The error answers of a burst are handled on the worker pool in any order; each must
// reach the server with the id of the push it answers.
TEST_F(PolicyPush, BurstOfErrorAnswersReachesTheServerEachWithTheIdOfItsOwnPush) {
    constexpr uint32_t kPushes = 200;
    constexpr uint32_t kFirstId = 1000;
    startAllPeers();
    m_local->setHandler(measure_Start, peerkit::errorResponder(9, "refused"));
    startDaemon();
    waitForAllConnections();

    for (uint32_t i = 0; i < kPushes; ++i) {
        // The data of each push is its id in decimal. The lookup below recovers the id from the
        // forwarded request with stoul, for example data "1005" gives id 1005.
        ASSERT_TRUE(m_server->pushPolicy(Module_Measure, measure_Start, std::to_string(kFirstId + i), kFirstId + i));
    }
    const auto isError = [](const auto& m) { return m.ndatatype() == PackDataErr; };
    // The wait is 0ms, so each call only counts the error answers already at the server. The outer
    // loop keeps polling while traffic still moves, which lets 200 answers take as long as they
    // need.
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return m_server->answers().waitForCount(kPushes, 0ms, isError); },
                                              trafficProgress()))
        << "error answers at the server";
    // Each push went to the local service as a request of its own number.
    std::map<uint32_t, uint32_t> idOfRequest;
    for (const auto& request : localRequestsFor(measure_Start)) {
        idOfRequest[request.nseqid()] = static_cast<uint32_t>(std::stoul(peerkit::commandDataOf(request)));
    }
    // 200 entries mean each push went out under a distinct local request number; a reused number
    // would overwrite an entry.
    ASSERT_EQ(idOfRequest.size(), kPushes);
    size_t wrong = 0;
    std::set<uint32_t> ids;
    for (const auto& error : m_server->answers().snapshot()) {
        if (!isError(error)) continue;
        Kiv::Base::MsgError body;
        ASSERT_TRUE(body.ParseFromString(error.bybusinessdata()));
        ids.insert(body.nid());
        // An error answer carries the local request number, so this lookup gives the id of the
        // push it answers. Mismatches are counted rather than asserted, so one failure reports
        // them all.
        const auto push = idOfRequest.find(error.nseqid());
        ASSERT_NE(push, idOfRequest.end()) << "an error answer under " << error.nseqid() << ", which no push had";
        if (body.nid() != push->second) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "error answers that carry another id than that of their push";
    // If every answer matched but two carried the same id, this count of distinct ids would fall
    // below 200.
    EXPECT_EQ(ids.size(), kPushes) << "distinct ids among the error answers";
}

TEST_F(PolicyPush, AnsweredPushIsForgottenWhileAnErrorAnswerStillFindsTheIdOfItsOwnPush) {
    startAllPeers();
    // measure_Start is answered as usual, measure_SystemScanCancel with an error.
    m_local->setHandler(measure_SystemScanCancel, peerkit::errorResponder(9, "refused"));
    startDaemon();
    waitForAllConnections();
    const auto local = localConnection();
    ASSERT_TRUE(local);

    // The refused push first: its error answer ends the entry of its own push only.
    ASSERT_TRUE(m_server->pushPolicy(Module_Measure, measure_SystemScanCancel, "refused", 78));
    const auto refused = m_server->answers().waitFor([](const auto& m) { return m.ndatatype() == PackDataErr; }, kWait);
    ASSERT_TRUE(refused);
    Kiv::Base::MsgError body;
    ASSERT_TRUE(body.ParseFromString(refused->bybusinessdata()));
    EXPECT_EQ(body.nid(), 78u);
    ASSERT_TRUE(m_server->pushPolicy(Module_Measure, measure_Start, "answered", 77));
    // Answers are handled on the worker pool in no order: the late error must come after.
    const auto answersHandled = [&] {
        // The count includes only records from the local session's worker whose text ends with the
        // answer type and a newline. For example, after the answer to push 77 is handled, it
        // reaches 1.
        const auto sources = recordSources(m_daemon->stdoutText(), std::to_string(PackDataAsr) + " \n");
        return std::count(sources.begin(), sources.end(), "comm-client/session/KivLocalSession:doWork");
    };
    // Waiting for that one handled answer puts the late error below strictly after it, since the
    // worker pool gives no order.
    ASSERT_TRUE(waitUntil([&] { return answersHandled() == 1; }, kWait)) << "the push's answer was not handled";

    // A late error under the number of the answered push: nothing is remembered for it.
    const auto answered = localRequestsFor(measure_Start);
    ASSERT_EQ(answered.size(), 1u);
    Kiv::Base::MsgError lateError;
    lateError.set_errcode(5);
    // The error reuses the number of the request that was already answered, so any id still tied
    // to that number would show up in its body.
    local->sendError(answered[0], lateError);
    const auto late = m_server->answers().waitFor(
        [&](const auto& m) { return m.ndatatype() == PackDataErr && m.nseqid() == answered[0].nseqid(); }, kWait);
    ASSERT_TRUE(late);
    Kiv::Base::MsgError lateBody;
    ASSERT_TRUE(lateBody.ParseFromString(late->bybusinessdata()));
    // An id of 0 means the daemon found no push for the number, yet it still passed on the error
    // code 5.
    EXPECT_EQ(lateBody.nid(), 0u) << "the answered push's id was still remembered";
    EXPECT_EQ(lateBody.errcode(), 5u);
}

TEST_F(PolicyPush, ErrorFrameThatLacksARequiredEnvelopeFieldIsNotPassedOn) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto local = localConnection();
    ASSERT_TRUE(local);

    Kiv::Base::MsgError error;
    error.set_errcode(1);
    auto incomplete = peerkit::makeMessage(peerkit::kLocalServiceId, peerkit::kDaemonId, 1000, PackDataErr,
                                           error.SerializeAsString());
    // Only the sender id is removed; the frame keeps its number 1000, its type and its body.
    incomplete.clear_strfromuserid();
    local->sendMessage(incomplete);
    // The complete frame with number 1001 follows on the same connection as a marker. Once it
    // arrives, a quiet wait checks that number 1000 never does.
    const auto complete = peerkit::makeMessage(peerkit::kLocalServiceId, peerkit::kDaemonId, 1001, PackDataErr,
                                               error.SerializeAsString());
    local->sendMessage(complete);

    const auto passed = m_server->answers().waitFor([](const auto& m) { return m.nseqid() == 1001; }, kWait);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->ndatatype(), PackDataErr);
    EXPECT_FALSE(m_server->answers().waitFor([](const auto& m) { return m.nseqid() == 1000; }, kQuiet));
}

TEST_F(PolicyPush, PushedSecurityLogRecordsReachTheAuditConnectionAsOneUpload) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();

    const auto record = auditRecord("access denied: /etc/shadow", "pushed at once");
    // Both copies go in one push, and the expected upload body below is built from the same two
    // records in the same order.
    ASSERT_TRUE(m_local->pushAuditRecords({record, record}));
    Kiv::SecureLog::AuditContentAsr pushed;
    *pushed.add_arrauditcontent() = record;
    *pushed.add_arrauditcontent() = record;

    ASSERT_TRUE(m_server->uploads().waitForCount(1, kWait));
    // No second upload within kQuiet shows that the two records were not split into separate
    // uploads.
    EXPECT_FALSE(m_server->uploads().waitForCount(2, kQuiet));
    const auto upload = m_server->uploads().snapshot()[0];
    EXPECT_EQ(upload.ntype(), Kiv::PolicyNotify::auditUpType_secLog);
    // The bytes match exactly, so the upload carries the pushed records as they were serialized.
    EXPECT_EQ(upload.bylogdata(), pushed.SerializeAsString());
    EXPECT_EQ(upload.strmac(), hostMac());
    // The upload is already at the server, so the frame that carried it is looked up without
    // waiting.
    const auto frame = auditConnection()->waitFor(peerkit::requestFor(policy_auditUp), 0ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->module(), Module_Policy);
    EXPECT_EQ(frame->message->strtosessionid(), "kivNetLog");
}
