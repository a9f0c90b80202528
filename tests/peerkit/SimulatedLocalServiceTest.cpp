/*
 * Drives SimulatedLocalService through a DaemonStandIn on the unix socket. A table of cases each
 * builds a fresh service, sends one request, and checks the answer or its absence, the recorded
 * requests and, where given, one recorder; a second test covers an unsolicited security-log push
 * before and after a connection. Helpers build bodies and expected payloads from the same protobuf
 * messages, so answers compare as serialized bytes.
 */
#include "tests/peerkit/DaemonStandIn.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/SimulatedLocalService.h"

#include "Kiv.HostInfo.pb.h"

#include <gtest/gtest.h>

#include <functional>

namespace peerkit::test {
namespace {

using namespace Kiv::ComDefine;
using AuditRecord = SimulatedLocalService::AuditRecord;

// Every field is set, and type, user, time and summary vary with n, so records stay distinct and
// compare byte for byte after the trip.
AuditRecord record(int n) {
    AuditRecord r;
    r.set_nprocessed(0);
    r.set_ntype(n);
    r.set_struser("user" + std::to_string(n));
    r.set_nresult(0);
    r.set_ntime(1700000000 + n);
    r.set_nop(1);
    r.set_strsummary("summary " + std::to_string(n));
    r.set_strdesc("description");
    r.set_nsubtype(2);
    return r;
}

// Half-open range: records(1, 4) gives records 1, 2 and 3.
std::vector<AuditRecord> records(int from, int to) {
    std::vector<AuditRecord> list;
    for (int n = from; n < to; ++n) list.push_back(record(n));
    return list;
}

// Built the same way as the service's page, so equal records in equal order serialize to equal
// bytes; an empty list gives an empty string.
std::string page(const std::vector<AuditRecord>& list) {
    Kiv::SecureLog::AuditContentAsr asr;
    for (const auto& r : list) *asr.add_arrauditcontent() = r;
    return asr.SerializeAsString();
}

// Only nStart and nCount steer the simulated service's paging; the other fields are fixed.
std::string fetch(int start, int count) {
    Kiv::SecureLog::AuditContentReq req;
    req.set_nstarttime(0);
    req.set_nendtime(2000000000);
    req.set_nstart(start);
    req.set_ncount(count);
    req.set_nprocessed(0);
    req.set_ntype(0);
    req.set_struser("");
    req.set_nresult(0);
    return req.SerializeAsString();
}

Kiv::SystemConfig::SystemServerInfo serverInfo(const std::string& ip, const std::string& port) {
    Kiv::SystemConfig::SystemServerInfo info;
    info.set_strip(ip);
    info.set_strport(port);
    return info;
}

std::string online(int state) {
    Kiv::SystemConfig::RovavOnlineState report;
    report.set_nonline(state);
    return report.SerializeAsString();
}

std::string user(const std::string& name) {
    Kiv::HostInfo::SystemUserReq report;
    report.set_struser(name);
    return report.SerializeAsString();
}

std::string error(uint32_t code, const std::string& text) {
    Kiv::Base::MsgError e;
    e.set_errcode(code);
    e.set_errmsg(text);
    return e.SerializeAsString();
}

// The expected reply of a case; a case without one expects no reply at all.
struct Answer {
    EPackDataType kind;
    std::string payload; // command data of an answer; the whole byBusinessdata of an error frame
};

TEST(SimulatedLocalService, AnswersAndRecordsTheDaemonsRequests) {
    const struct {
        const char* name;
        std::function<void(SimulatedLocalService&)> setUp;
        EModuleType module;
        ECmdType cmd;
        std::string data;
        std::optional<Answer> answer;
        std::function<void(SimulatedLocalService&)> check;
    } cases[] = {
        {"a relayed request is echoed", nullptr, Module_Measure, measure_Start, std::string("\0\1abc", 5),
         Answer{PackDataAsr, std::string("\0\1abc", 5)}, nullptr},
        {"a replaced responder answers with an error frame",
         [](auto& s) { s.setResponder(errorResponder(7, "busy")); }, Module_Measure, measure_Start, "x",
         Answer{PackDataErr, error(7, "busy")}, nullptr},
        {"the server address is answered", [](auto& s) { s.setServerInfo(serverInfo("127.0.0.9", "7301")); },
         Module_systemConfig, systemconfig_getServerInfo, "",
         Answer{PackDataAsr, serverInfo("127.0.0.9", "7301").SerializeAsString()}, nullptr},
        {"the server address can stay unanswered", [](auto& s) { s.setServerInfo(std::nullopt); },
         Module_systemConfig, systemconfig_getServerInfo, "", std::nullopt, nullptr},
        {"an online report is recorded, not answered", nullptr, Module_systemConfig,
         systemconfig_configServerOnline, online(1), std::nullopt,
         [](auto& s) { EXPECT_EQ(s.onlineReports().snapshot(), std::vector<int32_t>{1}); }},
        {"an offline report is recorded", nullptr, Module_systemConfig, systemconfig_configServerOnline, online(0),
         std::nullopt, [](auto& s) { EXPECT_EQ(s.onlineReports().snapshot(), std::vector<int32_t>{0}); }},
        {"a user report is recorded, not answered", nullptr, Module_HostInfo, hostInfo_setUser, user("alice"),
         std::nullopt, [](auto& s) { EXPECT_EQ(s.userReports().snapshot(), std::vector<std::string>{"alice"}); }},
        {"a security-log fetch gets at most nCount records from nStart",
         [](auto& s) { s.addAuditRecords(records(0, 5)); }, Module_SecureLog, audit_Content, fetch(1, 3),
         Answer{PackDataAsr, page(records(1, 4))},
         [](auto& s) {
             ASSERT_EQ(s.auditFetches().size(), 1u);
             EXPECT_EQ(s.auditFetches().snapshot()[0].nstart(), 1);
         }},
        {"a fetch past the last record gets the rest", [](auto& s) { s.addAuditRecords(records(0, 5)); },
         Module_SecureLog, audit_Content, fetch(3, 1000), Answer{PackDataAsr, page(records(3, 5))}, nullptr},
        {"a fetch with nothing left gets an empty answer", [](auto& s) { s.addAuditRecords(records(0, 5)); },
         Module_SecureLog, audit_Content, fetch(5, 1000), Answer{PackDataAsr, ""}, nullptr},
        {"a fetch of an empty log gets an empty answer", nullptr, Module_SecureLog, audit_Content, fetch(0, 1000),
         Answer{PackDataAsr, ""}, nullptr},
    };
    const Identity local = Identity::generate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service per case, so recorders and stored records start empty; its destructor
        // stops it at the end of the iteration.
        SimulatedLocalService service(local);
        // The barrier behind roundTrip() gets its own echo entry, so it is still answered when
        // setUp swaps the responder, as the error case does.
        service.setHandler(kBarrierCommand, echoResponder());
        if (c.setUp) c.setUp(service);
        ASSERT_FALSE(service.start());
        DaemonStandIn daemon(net::Address::unixSocket(kLocalServicePath), local.publicKey());
        daemon.start();
        ASSERT_TRUE(daemon.waitForKeyExchange());

        const uint32_t seq = daemon.sendRequest(c.module, c.cmd, c.data);
        ASSERT_TRUE(daemon.roundTrip());
        // Looked up without waiting: once roundTrip() has returned, an answer to the earlier
        // request is expected to be in, and its absence means none was sent.
        const auto answer = daemon.waitForAnswer(seq, 0ms);
        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        if (c.answer) {
            EXPECT_EQ(answer->ndatatype(), c.answer->kind);
            EXPECT_EQ(answer->strfromuserid(), kLocalServiceId);
            // Error frames carry MsgError as the whole business data, while answers carry module,
            // command and command data, so only answers have their module and command checked.
            const std::string payload = c.answer->kind == PackDataErr ? answer->bybusinessdata() : commandDataOf(*answer);
            EXPECT_EQ(payload, c.answer->payload);
            if (c.answer->kind != PackDataErr) {
                EXPECT_EQ(moduleOf(*answer), c.module);
                EXPECT_EQ(commandOf(*answer), c.cmd);
            }
        }
        const auto requests = service.requests().snapshot();
        // Two requests: the case's own, first, and the one behind roundTrip().
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(commandOf(requests[0]), c.cmd);
        if (c.check) c.check(service);
    }
}

TEST(SimulatedLocalService, PushesSecurityLogRecordsUnasked) {
    const Identity local = Identity::generate();
    SimulatedLocalService service(local);
    // Before start() there is no current connection, so nothing is sent.
    EXPECT_FALSE(service.pushAuditRecords(records(0, 1))); // nobody connected
    ASSERT_FALSE(service.start());
    DaemonStandIn daemon(net::Address::unixSocket(kLocalServicePath), local.publicKey());
    daemon.start();
    ASSERT_TRUE(daemon.waitForKeyExchange());
    // The push is the peer's own frame: it must have taken the key answer first.
    const auto peer = service.server().waitForConnection(kWait);
    ASSERT_TRUE(peer && peer->waitForKeyExchange(kWait));

    ASSERT_TRUE(service.pushAuditRecords(records(0, 2)));
    const auto pushed = daemon.received().waitFor([](const auto& r) { return r.message.has_value(); }, kWait);
    ASSERT_TRUE(pushed);
    EXPECT_TRUE(pushed->encrypted);
    EXPECT_EQ(pushed->message->ndatatype(), PackDataAsr);
    // Numbered apart from the daemon's requests, so that it is never taken for an answer.
    EXPECT_EQ(pushed->message->nseqid(), 1u << 24);
    // Same module, command and body as an answer to a fetch of records 0 and 1.
    EXPECT_EQ(moduleOf(*pushed->message), Module_SecureLog);
    EXPECT_EQ(commandOf(*pushed->message), audit_Content);
    EXPECT_EQ(commandDataOf(*pushed->message), page(records(0, 2)));
}

} // namespace
} // namespace peerkit::test
