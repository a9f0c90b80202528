/*
 * Drives KivAuditUploadManager over a FakeSessionManager that records each request the manager
 * sends and can answer it. Peers and respondAs play the local stores, the log service's position
 * list and the audit server: each fetch gets a page of at most 1000 records built from its start,
 * so a whole chain of fetches, uploads and position reports runs within one call. The helpers
 * decode the recorded requests back into fetch starts, reports and uploads, and LogCapture counts
 * the manager's debug records. The tests cover a run's order, each kind's fetch command, chains,
 * error answers, missing sessions, row counting, timers and the factory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.SecureLog.pb.h"
#include "Kiv.SystemLog.pb.h"
#include "KivAsyncLog.h"
#include "KivAuditUploadManager.h"
#include "KivManagerFactory.h"
#include "session/KivSessionManager.h"
#include "tests/audit/FakeSessionManager.h"

using namespace audittest;
using namespace Kiv::ComDefine;
using namespace Kiv::PolicyNotify;
using namespace std::chrono_literals;

namespace {

// The MAC text the manager is given; every reset and upload must carry it.
constexpr char kMac[] = "a1b2c3d4e5f6";
constexpr int kSecLog = auditUpType_secLog;
// Held as 64-bit so record counts past the 32-bit limit, such as kInt32Max + 5000, can be written.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// One entry per (kind, position) pair, in the order given; kinds outside the enum, such as 500 or
// -1, are cast as they are.
std::string positionsAnswer(const std::vector<std::pair<int, int>>& positions) {
    AuditLogUploadInfoAsr answer;
    for (const auto& [kind, position] : positions) {
        auto* info = answer.add_infos();
        info->set_ntype(static_cast<EAuditUpType>(kind));
        info->set_npos(position);
    }
    return answer.SerializeAsString();
}

// A page of count distinct records, starting at record number first.
std::string securityPage(std::int64_t first, int count) {
    Kiv::SecureLog::AuditContentAsr page;
    for (int i = 0; i < count; ++i) {
        auto* row = page.add_arrauditcontent();
        row->set_nprocessed(0);
        row->set_ntype(1);
        row->set_struser("root");
        row->set_nresult(0);
        row->set_ntime(1700000000);
        row->set_nop(2);
        // The number in the summary makes each record, and so each page, distinct.
        row->set_strsummary("record " + std::to_string(first + i));
        row->set_strdesc("");
        row->set_nsubtype(3);
    }
    return page.SerializeAsString();
}

// Each row's first item is its record number and its second a fixed text.
std::string systemPage(std::int64_t first, int count) {
    Kiv::SystemLog::SystemLogContentAsr page;
    for (int i = 0; i < count; ++i) {
        auto* row = page.add_logcontent();
        row->add_stritem(std::to_string(first + i));
        row->add_stritem("kernel: line");
    }
    return page.SerializeAsString();
}

bool isSystemFetch(ECmdType cmd) {
    return cmd == log_classContent || cmd == log_levelContent || cmd == log_analyseContent;
}

// The kind that a fetch asks for, read back from its command and log type.
int kindOfFetch(const SentRequest& fetch) {
    if (fetch.cmd == audit_Content) return kSecLog;
    Kiv::SystemLog::SystemLogContentReq query;
    query.ParseFromString(fetch.body);
    // An analyse fetch maps to auditUpType_count, and a level fetch of log type n to
    // auditUpType_debug + n.
    if (fetch.cmd == log_analyseContent) return auditUpType_count;
    if (fetch.cmd == log_levelContent) return auditUpType_debug + query.nlogtype();
    return query.nlogtype();
}

// The start offset is nstart for the security log and nstartpos for the system kinds.
std::int64_t fetchStartOf(const SentRequest& fetch) {
    if (fetch.cmd == audit_Content) {
        Kiv::SecureLog::AuditContentReq query;
        query.ParseFromString(fetch.body);
        return query.nstart();
    }
    Kiv::SystemLog::SystemLogContentReq query;
    query.ParseFromString(fetch.body);
    return query.nstartpos();
}

// The three peers of an upload run as the fake's responder plays them.
struct Peers {
    std::vector<std::pair<int, int>> positions;  // as the local log service lists them
    std::map<int, std::int64_t> records;         // records held per kind
    // The packet type given to every answer to an upload.
    EPackDataType uploadAnswer = PackDataAsr;
    std::vector<std::string> pages;  // every fetch answer given, in order
};

// The responder holds the peers by shared pointer, so a test can change them between runs.
// Position requests get the listed positions, and uploads get an empty body of type uploadAnswer.
// Commands that are not fetches get no answer. A fetch gets held minus start records, clamped to
// 0..1000: with 2500 held, starts 0 and 1000 get full pages and 2000 gets 500, which ends the
// chain.
FakeSessionManager::Responder respondAs(const std::shared_ptr<Peers>& peers) {
    return [peers](const SentRequest& request) -> std::optional<Answer> {
        if (request.cmd == policy_lastUploadRecord) return Answer{positionsAnswer(peers->positions)};
        if (request.cmd == policy_auditUp) return Answer{"", peers->uploadAnswer};
        if (request.cmd != audit_Content && !isSystemFetch(request.cmd)) return std::nullopt;
        const int kind = kindOfFetch(request);
        const std::int64_t start = fetchStartOf(request);
        const auto held = peers->records.find(kind);
        const std::int64_t left = held == peers->records.end() ? 0 : held->second - start;
        const int count = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000));
        // A page of 0 records serializes to an empty string, which is why the chain test drops
        // empty pages before matching uploads.
        const std::string page = kind == kSecLog ? securityPage(start, count) : systemPage(start, count);
        peers->pages.push_back(page);
        return Answer{page};
    };
}

// The requests with command cmd, in the order sent.
std::vector<SentRequest> withCommand(const std::vector<SentRequest>& sent, ECmdType cmd) {
    std::vector<SentRequest> matching;
    for (const auto& request : sent) {
        if (request.cmd == cmd) matching.push_back(request);
    }
    return matching;
}

// The security fetches and the three system fetch commands, in the order sent.
std::vector<SentRequest> fetches(const std::vector<SentRequest>& sent) {
    std::vector<SentRequest> matching;
    for (const auto& request : sent) {
        if (request.cmd == audit_Content || isSystemFetch(request.cmd)) matching.push_back(request);
    }
    return matching;
}

// The (kind, start) of every fetch, in the order sent.
std::vector<std::pair<int, std::int64_t>> fetchStarts(const std::vector<SentRequest>& sent) {
    std::vector<std::pair<int, std::int64_t>> starts;
    for (const auto& fetch : fetches(sent)) starts.emplace_back(kindOfFetch(fetch), fetchStartOf(fetch));
    return starts;
}

// The (kind, position) of every position report, in the order sent.
std::vector<std::pair<int, int>> reports(const std::vector<SentRequest>& sent) {
    std::vector<std::pair<int, int>> reported;
    for (const auto& request : withCommand(sent, policy_setUploadRecord)) {
        AuditLogUploadInfo report;
        report.ParseFromString(request.body);
        reported.emplace_back(report.ntype(), report.npos());
    }
    return reported;
}

// Each upload's body parsed back into its request message, in the order sent.
std::vector<AuditContentUpReq> uploads(const std::vector<SentRequest>& sent) {
    std::vector<AuditContentUpReq> uploaded;
    for (const auto& request : withCommand(sent, policy_auditUp)) {
        uploaded.emplace_back();
        uploaded.back().ParseFromString(request.body);
    }
    return uploaded;
}

// Collects the diagnostic log's records while it lives.
class LogCapture {
public:
    // Replaces KivAsyncLog's static callback, so only one capture listens at a time. Records are
    // added under a mutex because the manager logs from its own threads.
    LogCapture() {
        KivAsyncLog::m_callback = [this](std::string record) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(std::move(record));
        };
    }
    // Cleared on destruction, so no record reaches a capture that is gone.
    ~LogCapture() { KivAsyncLog::m_callback = nullptr; }

    // Records of the manager from that function whose argument line is args.
    std::size_t count(const std::string& function, const std::string& args) const {
        // A record matches only when it is a debug record, its source tag names this function of
        // the manager and its argument line follows the header line exactly, so args "0 " does not
        // match a line "10 ".
        const std::string source = "][comm-client/KivAuditUploadManager:" + function + ":";
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const auto& record : m_records) {
            n += record.find("][DEBUG][") != std::string::npos && record.find(source) != std::string::npos &&
                 record.find("行]\n" + args + "\n") != std::string::npos;
        }
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_records;
};

// A manager over a fake registry, initialised, with a known MAC text.
struct Uploader {
    Uploader() {
        manager->setMacaddr(kMac);
        manager->init();
    }

    // One run, answered at once by the peers.
    void runAgainst(const std::shared_ptr<Peers>& peers) {
        fake->setResponder(respondAs(peers));
        manager->reqLastUploadRecord();
    }

    // fake is declared before manager, so it exists when the manager is built over it.
    std::shared_ptr<FakeSessionManager> fake = std::make_shared<FakeSessionManager>();
    std::shared_ptr<KivAuditUploadManager> manager = std::make_shared<KivAuditUploadManager>(fake);
};

class AuditUpload : public ::testing::Test {
protected:
    void runAgainst(const std::shared_ptr<Peers>& peers) { upload.runAgainst(peers); }

    LogCapture records;  // first: outlives the manager's threads
    Uploader upload;
    // References into upload, valid because upload is declared, and so built, before them.
    const std::shared_ptr<FakeSessionManager>& fake = upload.fake;
    const std::shared_ptr<KivAuditUploadManager>& manager = upload.manager;
};

// The fake answers only the positions request, so each chain stops at its first fetch and exactly
// four requests go out: the request itself, one reset, the security fetch and the class fetch for
// kind 3 from 20. No request carries kind 500; the only reset is for the security log, a kind the
// answer does not list.
TEST_F(AuditUpload, ARunAsksForPositionsResetsKindsAtZeroThenFetchesSecurityLogThenSystemKinds) {
    manager->reqLastUploadRecord();
    // before and after bracket the answer, and with it the end of the security fetch's time
    // window.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(fake->answer([](const SentRequest& r) { return r.cmd == policy_lastUploadRecord; },
                             {positionsAnswer({{500, 0}, {3, 20}})}));
    const std::time_t after = std::time(nullptr);

    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].type, Session_LocalLog);
    EXPECT_EQ(sent[0].module, Module_SystemAudit);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_TRUE(sent[0].withCallback);

    EXPECT_EQ(sent[1].type, Session_Audit);
    EXPECT_EQ(sent[1].cmd, policy_auditReset);
    EXPECT_EQ(sent[1].module, Module_Policy);
    EXPECT_FALSE(sent[1].withCallback);
    AuditLogResetReq reset;
    ASSERT_TRUE(reset.ParseFromString(sent[1].body));
    EXPECT_EQ(reset.ntype(), auditUpType_secLog);
    EXPECT_EQ(reset.strmac(), kMac);

    EXPECT_EQ(sent[2].type, Session_Local);
    EXPECT_EQ(sent[2].cmd, audit_Content);
    EXPECT_EQ(sent[2].module, Module_SecureLog);
    EXPECT_TRUE(sent[2].withCallback);
    Kiv::SecureLog::AuditContentReq query;
    ASSERT_TRUE(query.ParseFromString(sent[2].body));  // every required field is there
    const std::time_t windowStart = query.nstarttime();
    std::tm start{};
    ASSERT_TRUE(localtime_r(&windowStart, &start));
    // The window start's year and month fields in local time must have these fixed values.
    EXPECT_EQ(start.tm_year, 78);
    EXPECT_EQ(start.tm_mon, 1);
    EXPECT_GE(query.nendtime(), before);
    EXPECT_LE(query.nendtime(), after);
    EXPECT_EQ(query.nstart(), 0);
    // The page size; respondAs caps its pages at the same 1000.
    EXPECT_EQ(query.ncount(), 1000);
    EXPECT_EQ(query.nprocessed(), 0);
    EXPECT_EQ(query.ntype(), 0);
    EXPECT_EQ(query.struser(), "");
    EXPECT_EQ(query.nresult(), 0);

    EXPECT_EQ(sent[3].type, Session_LocalLog);
    EXPECT_EQ(sent[3].cmd, log_classContent);
    EXPECT_EQ(sent[3].module, Module_SystemAudit);
    EXPECT_TRUE(sent[3].withCallback);
    Kiv::SystemLog::SystemLogContentReq classQuery;
    ASSERT_TRUE(classQuery.ParseFromString(sent[3].body));
    EXPECT_EQ(classQuery.nlogtype(), 3);
    EXPECT_EQ(classQuery.filtercon().nlogtime(), Kiv::SystemLog::LogTime_all);
    EXPECT_EQ(classQuery.filtercon().strcontent(), "");
    EXPECT_EQ(classQuery.nstartpos(), 20u);
    EXPECT_EQ(classQuery.ncount(), 1000u);

    // The manager logs the size of the positions answer once; here it has two entries.
    EXPECT_EQ(records.count("operator()", "record asr size:  2 "), 1u);
}

// Each row is one kind listed alone at position 0, with the fetch command and log type it must
// get; policy_min marks kind -1, which gets no fetch. Every row has a fresh Uploader. Its requests
// go out in order: the position request, the reset for the kind, the security fetch and then the
// kind's own fetch.
TEST(AuditUploadKinds, EachKindIsFetchedWithTheCommandAndLogTypeOfItsTable) {
    struct Row {
        int kind;
        ECmdType cmd;  // policy_min: no fetch
        int logType;
    };
    const Row table[] = {
        {0, log_classContent, 0},    {1, log_classContent, 1},    {2, log_classContent, 2},
        {3, log_classContent, 3},    {4, log_classContent, 4},    {5, log_classContent, 5},
        {6, log_classContent, 6},    {7, log_classContent, 7},    {8, log_classContent, 8},
        {9, log_classContent, 9},    {10, log_classContent, 10},  {11, log_classContent, 11},
        {21, log_analyseContent, 0}, {31, log_levelContent, 0},   {32, log_levelContent, 1},
        {33, log_levelContent, 2},   {34, log_levelContent, 3},   {35, log_levelContent, 4},
        {36, log_levelContent, 5},   {37, log_levelContent, 6},   {38, log_levelContent, 7},
        {-1, policy_min, 0},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.kind);
        const Uploader upload;
        const auto& fake = upload.fake;
        upload.manager->reqLastUploadRecord();
        // Listed at 0, so the kind is reset before any fetch of the run.
        ASSERT_TRUE(fake->answer([](const SentRequest&) { return true; }, {positionsAnswer({{row.kind, 0}})}));

        const auto sent = fake->sent();
        ASSERT_EQ(sent.size(), row.cmd == policy_min ? 3u : 4u);
        AuditLogResetReq reset;
        ASSERT_EQ(sent[1].cmd, policy_auditReset);
        reset.ParseFromString(sent[1].body);
        EXPECT_EQ(reset.ntype(), row.kind);
        EXPECT_EQ(sent[2].cmd, audit_Content);
        if (row.cmd == policy_min) continue;
        EXPECT_EQ(sent[3].type, Session_LocalLog);
        EXPECT_EQ(sent[3].cmd, row.cmd);
        EXPECT_EQ(sent[3].module, Module_SystemAudit);
        Kiv::SystemLog::SystemLogContentReq query;
        ASSERT_TRUE(query.ParseFromString(sent[3].body));
        EXPECT_EQ(query.nlogtype(), row.logType);
        EXPECT_EQ(query.nstartpos(), 0u);
        EXPECT_EQ(query.ncount(), 1000u);
    }
}

// A full page of 1000 leads to a fetch from the advanced position, and a short or empty page ends
// the chain. An empty page is neither uploaded nor reported: 1000 held from 0 gives starts 0 and
// 1000 but only the report 1000. Positions below 0 fetch from 0, and positions stop at the int32
// maximum: from kInt32Max − 500 a full page reports kInt32Max and the chain ends.
TEST(AuditUploadChains, FullBatchesAreFollowedFromTheAdvancedPositionUntilAShortOrEmptyOneWithinTheInt32Field) {
    struct Row {
        const char* name;
        int kind;
        int position;
        std::int64_t records;
        std::vector<std::int64_t> starts;
        std::vector<int> reported;
    };
    const int nearMax = static_cast<int>(kInt32Max - 500);
    const int max = static_cast<int>(kInt32Max);
    const Row table[] = {
        {"security log, exactly 1000", kSecLog, 0, 1000, {0, 1000}, {1000}},
        {"security log, 999", kSecLog, 0, 999, {0}, {999}},
        {"class, exactly 1000 from 20", 3, 20, 1020, {20, 1020}, {1020}},
        {"class, 999 from 20", 3, 20, 1019, {20}, {1019}},
        {"level, three batches", 31, 0, 2500, {0, 1000, 2000}, {1000, 2000, 2500}},
        {"negative class position fetches from 0", 3, -5, 10, {0}, {10}},
        {"negative security position fetches from 0", kSecLog, -1, 10, {0}, {10}},
        {"class near the limit ends at it", 3, nearMax, kInt32Max + 5000, {nearMax}, {max}},
        {"security log at the limit stays there", kSecLog, max, kInt32Max + 5000, {max}, {max}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        // Declared before the Uploader, so it is destroyed after it.
        const LogCapture records;
        Uploader upload;
        const auto peers = std::make_shared<Peers>();
        peers->positions = {{row.kind, row.position}};
        peers->records[row.kind] = row.records;
        upload.runAgainst(peers);

        const auto sent = upload.fake->sent();
        std::vector<std::int64_t> starts;
        std::vector<int> reported;
        // Every run also fetches the security log. Filtering by kind keeps only the row's own
        // chain, and for the system rows that extra fetch gets an empty page, so it adds no upload
        // or report.
        for (const auto& [kind, start] : fetchStarts(sent)) {
            if (kind == row.kind) starts.push_back(start);
        }
        for (const auto& [kind, position] : reports(sent)) {
            EXPECT_EQ(kind, row.kind);
            reported.push_back(position);
        }
        EXPECT_EQ(starts, row.starts);
        EXPECT_EQ(reported, row.reported);
        for (const auto& report : withCommand(sent, policy_setUploadRecord)) {
            EXPECT_EQ(report.type, Session_LocalLog);
            EXPECT_EQ(report.module, Module_Policy);
            EXPECT_FALSE(report.withCallback);
        }

        // Every non-empty page went up as it came, in order.
        std::vector<std::string> nonEmpty;
        for (const auto& page : peers->pages) {
            if (!page.empty()) nonEmpty.push_back(page);
        }
        const auto uploaded = uploads(sent);
        ASSERT_EQ(uploaded.size(), nonEmpty.size());
        for (std::size_t i = 0; i < uploaded.size(); ++i) {
            EXPECT_EQ(uploaded[i].ntype(), row.kind);
            EXPECT_EQ(uploaded[i].bylogdata(), nonEmpty[i]);
            EXPECT_EQ(uploaded[i].strmac(), kMac);
        }
        for (const auto& upload : withCommand(sent, policy_auditUp)) {
            EXPECT_EQ(upload.type, Session_Audit);
            EXPECT_EQ(upload.module, Module_Policy);
        }

        // The system kinds log each upload with its rows and the new position; the security log does not.
        ASSERT_EQ(uploaded.size(), reported.size());
        // A system upload's log line holds its row count and the position reported after it, for
        // example "asr log size :  1000 2000 " for the level row's second batch.
        std::size_t uploadRecords = 0;
        for (std::size_t i = 0; i < uploaded.size(); ++i) {
            Kiv::SystemLog::SystemLogContentAsr page;
            page.ParseFromString(uploaded[i].bylogdata());
            const std::string args = "asr log size :  " + std::to_string(page.logcontent_size()) + " " +
                                     std::to_string(reported[i]) + " ";
            uploadRecords += records.count("operator()", args);
        }
        EXPECT_EQ(uploadRecords, row.kind == kSecLog ? 0u : reported.size());
    }
}

// With no kinds listed, the run stops after its position request: not even the security log is
// reset or fetched, and no size record is logged.
TEST_F(AuditUpload, APositionsAnswerWithoutKindsEndsTheRun) {
    const auto peers = std::make_shared<Peers>();
    runAgainst(peers);
    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, policy_lastUploadRecord);
    EXPECT_EQ(records.count("operator()", "record asr size:  0 "), 0u);
}

TEST_F(AuditUpload, AKindListedInAnEarlierRunIsFetchedFromItsStoredPosition) {
    const auto peers = std::make_shared<Peers>();
    peers->positions = {{3, 20}};
    // 25 held from position 20 give one short page of 5, reported as 25.
    peers->records[3] = 25;
    runAgainst(peers);
    EXPECT_EQ(reports(fake->sent()), (std::vector<std::pair<int, int>>{{3, 25}}));

    const std::size_t firstRun = fake->sent().size();
    // The second run lists only kind 5, so kind 3 must start from the position the manager kept
    // after the first run's report.
    peers->positions = {{5, 7}};
    runAgainst(peers);
    const auto sent = fake->sent();
    const std::vector<SentRequest> secondRun(sent.begin() + static_cast<std::ptrdiff_t>(firstRun), sent.end());
    // Security log first (it is stored from the first run on), then the kinds in ascending order.
    EXPECT_EQ(fetchStarts(secondRun), (std::vector<std::pair<int, std::int64_t>>{{kSecLog, 0}, {3, 25}, {5, 7}}));
}

TEST_F(AuditUpload, WithoutASessionNothingIsSentAndTheChainsOfOtherKindsGoOn) {
    // With no session registered, the fake drops each request and counts it rather than queueing
    // it.
    fake->setRegistered({});
    const auto peers = std::make_shared<Peers>();
    peers->positions = {{3, 0}};
    peers->records = {{kSecLog, 10}, {3, 10}};
    runAgainst(peers);
    EXPECT_TRUE(fake->sent().empty());
    EXPECT_EQ(fake->dropped(), 1u);
    EXPECT_EQ(fake->pending(), 0u);

    // No local security service: only the security-log chain stops.
    fake->setRegistered({Session_Audit, Session_LocalLog});
    runAgainst(peers);
    EXPECT_EQ(fake->dropped(), 2u);
    // Without the local session only the security fetch is dropped; kind 3 runs its chain from 0
    // and reports 10.
    EXPECT_EQ(reports(fake->sent()), (std::vector<std::pair<int, int>>{{3, 10}}));

    // Now the security chain is no longer blocked: it fetches from 0 and reports 10. Kind 3, at 10
    // with 10 held, gets an empty page and no report.
    fake->setRegistered({Session_Local, Session_Audit, Session_LocalLog});
    const std::size_t before = fake->sent().size();
    peers->positions = {{3, 10}};
    runAgainst(peers);
    const auto sent = fake->sent();
    const std::vector<SentRequest> lastRun(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
    EXPECT_EQ(fetchStarts(lastRun), (std::vector<std::pair<int, std::int64_t>>{{kSecLog, 0}, {3, 10}}));
    EXPECT_EQ(reports(lastRun), (std::vector<std::pair<int, int>>{{kSecLog, 10}}));
}

// Each row uploads one batch of 1000 from 20 and answers it with the given packet type. An error
// answer leaves no report and no log record. The next run lists only kind -1, so it must fetch and
// upload the same batch again from the position the manager kept. PackDataAsr and PackDataReq
// answers advance the position to 1020.
TEST(AuditUploadAnswers, AnErrorAnswerToAnUploadKeepsThePositionSoTheNextRunSendsTheBatchAgain) {
    struct Row {
        const char* name;
        int kind;
        EPackDataType answer;
        bool advances;
    };
    const Row table[] = {
        {"security log, error answer", kSecLog, PackDataErr, false},
        {"class, error answer", 3, PackDataErr, false},
        {"class, answer", 3, PackDataAsr, true},
        {"class, frame without a kind", 3, PackDataReq, true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const LogCapture records;
        Uploader upload;
        const auto peers = std::make_shared<Peers>();
        peers->positions = {{row.kind, 20}};
        peers->records[row.kind] = 1020;
        peers->uploadAnswer = row.answer;
        upload.runAgainst(peers);

        auto sent = upload.fake->sent();
        ASSERT_EQ(uploads(sent).size(), 1u);
        if (!row.advances) {
            EXPECT_TRUE(reports(sent).empty());
            EXPECT_EQ(records.count("operator()", "asr log size :  1000 1020 "), 0u);
            // Only the local store knows the kind now: the next run fetches the same batch.
            peers->positions = {{-1, 5}};
            peers->uploadAnswer = PackDataAsr;
            upload.runAgainst(peers);
            sent = upload.fake->sent();
            const auto uploaded = uploads(sent);
            ASSERT_GE(uploaded.size(), 2u);
            EXPECT_EQ(uploaded[1].bylogdata(), uploaded[0].bylogdata());
            // The first run made no report, so front() belongs to the retried batch.
            EXPECT_EQ(reports(sent).front(), std::make_pair(row.kind, 1020));
        } else {
            EXPECT_EQ(reports(sent), (std::vector<std::pair<int, int>>{{row.kind, 1020}}));
        }
    }
}

// The upload carries the answer's bytes unchanged. The position report for kind 3 is 10 plus the
// row count the library's own parse finds in the same bytes, whatever that parse returns.
TEST(AuditUploadRows, RowsAreCountedAsAParseOfTheAnswerCountsThem) {
    const std::string rows = systemPage(0, 3);
    Kiv::SystemLog::SystemLogContentAsr withUnknown;
    withUnknown.ParseFromString(rows);
    // Unknown fields go into the message of the first three rows; appending systemPage(3, 2) adds
    // two more rows, since parsing concatenated messages merges their repeated fields.
    withUnknown.mutable_unknown_fields()->AddVarint(2, 7);
    withUnknown.mutable_unknown_fields()->AddLengthDelimited(5, "not a row");
    const struct {
        const char* name;
        std::string answer;
    } table[] = {
        {"whole rows", rows},
        {"last row cut short", rows.substr(0, rows.size() - 4)},
        {"unknown fields between the rows", withUnknown.SerializeAsString() + systemPage(3, 2)},
        {"field 1 with another wire type", rows + std::string("\x08\x05", 2)},
        {"broken tag after two rows", systemPage(0, 2) + std::string("\xff", 1)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Kiv::SystemLog::SystemLogContentAsr parsed;
        parsed.ParseFromString(row.answer);
        Uploader upload;
        // Only the fetch from 10 gets the row answer; the next fetch and the security fetch get
        // empty answers, which end their chains.
        upload.fake->setResponder([&row](const SentRequest& request) -> std::optional<Answer> {
            if (request.cmd == policy_lastUploadRecord) return Answer{positionsAnswer({{3, 10}})};
            if (request.cmd == log_classContent && fetchStartOf(request) == 10) return Answer{row.answer};
            if (request.cmd == policy_auditUp) return Answer{};
            return Answer{""};
        });
        upload.manager->reqLastUploadRecord();
        const auto sent = upload.fake->sent();
        ASSERT_EQ(uploads(sent).size(), 1u);
        EXPECT_EQ(uploads(sent)[0].bylogdata(), row.answer);
        EXPECT_EQ(reports(sent), (std::vector<std::pair<int, int>>{{3, 10 + parsed.logcontent_size()}}));
    }
}

// sltTimeout logs its id on every call, but only id 0 starts a run, seen as the single position
// request.
TEST_F(AuditUpload, TimerIdZeroStartsARunAndOtherIdsDoNothing) {
    manager->sltTimeout(0);
    EXPECT_EQ(withCommand(fake->sent(), policy_lastUploadRecord).size(), 1u);
    EXPECT_EQ(records.count("sltTimeout", "0 "), 1u);
    manager->sltTimeout(1);
    manager->sltTimeout(42);
    EXPECT_EQ(fake->sent().size(), 1u);
    EXPECT_EQ(records.count("sltTimeout", "42 "), 1u);
}

// start() runs the manager's loop, and delayGetUploadRecord must send the position request about
// five seconds later. The wait polls every 5 ms for at most 10 s, so a missing request fails the
// size check instead of hanging.
TEST_F(AuditUpload, ADelayedRunComesFiveSecondsLaterOnTheLoopWithoutTheHandlerMap) {
    manager->start();
    const auto asked = std::chrono::steady_clock::now();
    manager->delayGetUploadRecord();
    const auto deadline = asked + 10s;
    while (fake->sent().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const auto waited = std::chrono::steady_clock::now() - asked;
    const auto sent = fake->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, policy_lastUploadRecord);
    // Late timers are the only slack a busy machine adds; 8 s would be a wrong delay.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LE(waited, 7s);
    // The delayed timer has an id of its own and never passes through sltTimeout.
    for (const char* id : {"0 ", "1 ", "2 "}) EXPECT_EQ(records.count("sltTimeout", id), 0u);
    // The loop stops before the manager and the capture are destroyed.
    manager->stop();
}

// The factory hands out one shared manager: a second call returns the same one, and getObject
// finds it by name.
TEST(AuditUploadRegistry, IsHandedOutUnderItsNameAndUsesTheRegistrysSessions) {
    const auto manager = KivManagerFactory::getInstance()->getAuditUploadManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(KivManagerFactory::getInstance()->getAuditUploadManager(), manager);
    const auto object = KivManagerFactory::getInstance()->getObject("AuditUploadManager");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getName(), "AuditUploadManager");
    // The run's first request waits on the registry's local-log session (closed, and
    // before its key exchange) with the callback of its answer.
    const auto registry =
        std::static_pointer_cast<KivSessionManager>(KivManagerFactory::getInstance()->getSessionManager());
    static asio::io_context* const context = new asio::io_context;  // outlives the channel
    const auto channel = std::make_shared<net::SocketChannel>(
        net::EventLoopPtr(), net::SocketChannel::Socket(*context), net::Address::unixSocket("/nonexistent"), false);
    // Session id -1 with this channel becomes the registry's local-log session, the one the
    // manager's first request goes to.
    registry->addSession(Session_LocalLog, -1, channel);
    const auto session = registry->getSession(Session_LocalLog);
    ASSERT_TRUE(session);
    manager->init();
    manager->reqLastUploadRecord();
    // One pending callback means the position request waits on this session for its answer.
    EXPECT_EQ(session->pendingCallbacks(), 1u);
    // The channel never closes by itself; its close handler lets the registry drop the
    // session, which would otherwise outlive the test with the registry it holds.
    channel->onread = nullptr;
    channel->onclose();
    // Once the close handler has run, the registry no longer hands out the session.
    EXPECT_EQ(registry->getSession(Session_LocalLog), nullptr);
}

}  // namespace
