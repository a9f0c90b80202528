/*
 * Exercises SimulatedLogService through a DaemonStandIn over TCP. A case table, each case on a
 * fresh service, checks the positions answer, paging per fetch command and log type, and that a
 * position report goes unanswered; two more tests check that reports change the next positions
 * answer and that each fetch is recorded with its command. Expected answers are built from the
 * same protobuf messages and compared as serialized bytes.
 */
#include "tests/peerkit/DaemonStandIn.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/SimulatedLogService.h"

#include <gtest/gtest.h>

#include <functional>

namespace peerkit::test {
namespace {

using namespace Kiv::ComDefine;
using namespace Kiv::PolicyNotify;
using Row = SimulatedLogService::Row;

// Rows of two columns, the tag and the row's index: rows("debug", 2) gives {debug, 0} and {debug,
// 1}.
std::vector<Row> rows(const std::string& tag, int count) {
    std::vector<Row> list;
    for (int n = 0; n < count; ++n) list.push_back({tag, std::to_string(n)});
    return list;
}

// Serialized like the service's page, so equal rows give equal bytes and no rows give an empty
// string.
std::string page(const std::vector<Row>& list) {
    Kiv::SystemLog::SystemLogContentAsr asr;
    for (const auto& row : list) {
        auto* line = asr.add_logcontent();
        for (const auto& item : row) line->add_stritem(item);
    }
    return asr.SerializeAsString();
}

// The filter fields are fixed; only the log type, nStartPos and nCount steer the service.
std::string fetch(int logType, uint32_t start, uint32_t count) {
    Kiv::SystemLog::SystemLogContentReq req;
    req.set_nlogtype(static_cast<Kiv::SystemLog::ESystemLogClassType>(logType));
    req.mutable_filtercon()->set_nlogtime(Kiv::SystemLog::LogTime_all);
    req.mutable_filtercon()->set_strcontent("");
    req.set_nstartpos(start);
    req.set_ncount(count);
    return req.SerializeAsString();
}

// Entries in the given order, matching how the service lists its positions.
std::string positions(const std::vector<std::pair<EAuditUpType, int32_t>>& list) {
    AuditLogUploadInfoAsr asr;
    for (const auto& [kind, pos] : list) {
        auto* info = asr.add_infos();
        info->set_ntype(kind);
        info->set_npos(pos);
    }
    return asr.SerializeAsString();
}

std::string uploadInfo(EAuditUpType kind, int32_t pos) {
    AuditLogUploadInfo info;
    info.set_ntype(kind);
    info.set_npos(pos);
    return info.SerializeAsString();
}

// Each kind here is one the cases read back: packetInfo as class 3, count as analysis kind 21, and
// debug, warning and emerg as levels 0, 3 and 7, kinds 31, 34 and 38.
void storeSampleRows(SimulatedLogService& s) {
    s.addRecords(auditUpType_packetInfo, rows("packet", 3));
    s.addRecords(auditUpType_count, rows("analysis", 2));
    s.addRecords(auditUpType_debug, rows("debug", 2));
    s.addRecords(auditUpType_emerg, rows("emerg", 1));
    s.addRecords(auditUpType_warning, rows("warning", 1));
}

TEST(SimulatedLogService, AnswersPositionsAndServesSystemLogPages) {
    const struct {
        const char* name;
        std::function<void(SimulatedLogService&)> setUp;
        EModuleType module;
        ECmdType cmd;
        std::string data;
        std::optional<std::string> answer; // command data of the answer; nullopt: none
    } cases[] = {
        {"positions are listed in their order",
         [](auto& s) { s.setPositions({{auditUpType_secLog, 0}, {auditUpType_packetInfo, 20}}); },
         Module_SystemAudit, policy_lastUploadRecord, "",
         positions({{auditUpType_secLog, 0}, {auditUpType_packetInfo, 20}})},
        {"no positions give an empty answer", nullptr, Module_SystemAudit, policy_lastUploadRecord, "",
         std::string()},
        {"a class fetch pages its kind", storeSampleRows, Module_SystemAudit, log_classContent, fetch(3, 1, 1000),
         page({{"packet", "1"}, {"packet", "2"}})},
        {"a class fetch takes at most nCount", storeSampleRows, Module_SystemAudit, log_classContent, fetch(3, 0, 1),
         page({{"packet", "0"}})},
        {"the analysis fetch serves kind 21", storeSampleRows, Module_SystemAudit, log_analyseContent,
         fetch(0, 0, 1000), page(rows("analysis", 2))},
        {"level 0 is kind 31", storeSampleRows, Module_SystemAudit, log_levelContent, fetch(0, 0, 1000),
         page(rows("debug", 2))},
        {"level 7 is kind 38", storeSampleRows, Module_SystemAudit, log_levelContent, fetch(7, 0, 1000),
         page(rows("emerg", 1))},
        {"level 3 is kind 34, not class 3", storeSampleRows, Module_SystemAudit, log_levelContent,
         fetch(3, 0, 1000), page(rows("warning", 1))},
        {"a fetch past the end gets an empty answer", storeSampleRows, Module_SystemAudit, log_classContent,
         fetch(3, 3, 1000), std::string()},
        {"a kind without rows gets an empty answer", storeSampleRows, Module_SystemAudit, log_classContent,
         fetch(11, 0, 1000), std::string()},
        {"a reported position is stored, not answered",
         [](auto& s) { s.setPositions({{auditUpType_secLog, 0}}); }, Module_Policy, policy_setUploadRecord,
         uploadInfo(auditUpType_packetInfo, 40), std::nullopt},
    };
    const Identity local = Identity::generate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedLogService service(local);
        // No fallback is set, so without this entry the barrier behind roundTrip() would go
        // unanswered.
        service.setHandler(kBarrierCommand, echoResponder());
        if (c.setUp) c.setUp(service);
        ASSERT_FALSE(service.start());
        DaemonStandIn daemon(net::Address::tcp(kLogServiceHost, kLogServicePort), local.publicKey());
        daemon.start();
        ASSERT_TRUE(daemon.waitForKeyExchange());

        const uint32_t seq = daemon.sendRequest(c.module, c.cmd, c.data);
        ASSERT_TRUE(daemon.roundTrip());
        // Checked without waiting, as roundTrip() has already returned; the position-report case
        // expects nothing.
        const auto answer = daemon.waitForAnswer(seq, 0ms);
        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        // Answers are compared by type, command and command data; error frames are not expected
        // here.
        if (c.answer) {
            EXPECT_EQ(answer->ndatatype(), PackDataAsr);
            EXPECT_EQ(commandOf(*answer), c.cmd);
            EXPECT_EQ(commandDataOf(*answer), *c.answer);
        }
    }
}

TEST(SimulatedLogService, ReportedPositionsUpdateTheNextPositionsAnswer) {
    const Identity local = Identity::generate();
    SimulatedLogService service(local);
    service.setPositions({{auditUpType_secLog, 0}, {auditUpType_packetInfo, 5}});
    ASSERT_FALSE(service.start());
    DaemonStandIn daemon(net::Address::tcp(kLogServiceHost, kLogServicePort), local.publicKey());
    daemon.start();
    ASSERT_TRUE(daemon.waitForKeyExchange());

    // Sent without waiting: these reports get no answer.
    daemon.sendRequest(Module_Policy, policy_setUploadRecord, uploadInfo(auditUpType_packetInfo, 1005));
    daemon.sendRequest(Module_Policy, policy_setUploadRecord, uploadInfo(auditUpType_debug, 3));
    // Waiting on the later positions request is enough, as both reports precede it on the
    // connection and each is stored when its frame arrives, before routing.
    const auto answer = daemon.waitForAnswer(daemon.sendRequest(Module_SystemAudit, policy_lastUploadRecord, ""));
    ASSERT_TRUE(answer);
    // packetInfo is updated in place from 5 to 1005; debug, a new kind, goes last.
    EXPECT_EQ(commandDataOf(*answer),
              positions({{auditUpType_secLog, 0}, {auditUpType_packetInfo, 1005}, {auditUpType_debug, 3}}));
    const auto reports = service.positionReports().snapshot();
    // Only the two reports are recorded; the positions request is not a report.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].ntype(), auditUpType_packetInfo);
    EXPECT_EQ(reports[0].npos(), 1005);
}

TEST(SimulatedLogService, RecordsEachFetchWithItsCommand) {
    const Identity local = Identity::generate();
    SimulatedLogService service(local);
    ASSERT_FALSE(service.start());
    DaemonStandIn daemon(net::Address::tcp(kLogServiceHost, kLogServicePort), local.publicKey());
    daemon.start();
    ASSERT_TRUE(daemon.waitForKeyExchange());
    // Level 2 is kind 33, which holds no rows: the answer is an empty page, but it must still
    // arrive.
    ASSERT_TRUE(daemon.waitForAnswer(daemon.sendRequest(Module_SystemAudit, log_levelContent, fetch(2, 7, 1000))));
    const auto fetches = service.fetches().snapshot();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].cmd, log_levelContent);
    // The fetch is recorded as sent, with the log type and start, not the kind they map to.
    EXPECT_EQ(fetches[0].request.nlogtype(), 2);
    EXPECT_EQ(fetches[0].request.nstartpos(), 7u);
}

} // namespace
} // namespace peerkit::test
