/*
 * Runs the daemon against simulated peers (a local security service, a log service and an audit
 * server), feeds them records and checks what reaches the audit server. DaemonWorld supplies the
 * peers, the daemon and their connections, and AuditUploadEndToEnd adds a wait that lasts until
 * the upload runs settle on wanted positions. Each test then reads the snapshots the peers kept.
 * It compares the uploaded pages with the records fed in, and compares the creation times of
 * resets, uploads and fetches with each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.SecureLog.pb.h"
#include "Kiv.SystemLog.pb.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace peerkit;
using namespace Kiv::ComDefine;
using namespace Kiv::PolicyNotify;
using namespace std::chrono_literals;

namespace {

// Fields cycle with the number, so records differ in more than their summary; the summary alone
// holds the number and is the key the first test looks records up by. For number 5: processed 1,
// type 2, result 2, time 1700000005.
SimulatedLocalService::AuditRecord securityRecord(int number) {
    SimulatedLocalService::AuditRecord record;
    record.set_nprocessed(number % 2);
    record.set_ntype(1 + number % 4);
    record.set_struser("root");
    record.set_nresult(number % 3);
    record.set_ntime(1700000000 + number);
    record.set_nop(7);
    record.set_strsummary("security record " + std::to_string(number));
    record.set_strdesc("protected file changed: /etc/hosts");
    record.set_nsubtype(2);
    return record;
}

// Only the third item carries the number, so every row of a test is distinct.
SimulatedLogService::Row systemRow(int number) {
    return {"2024-05-01 10:00:00", "kernel", "system record " + std::to_string(number)};
}

// Each item is followed by the character 0x1f, giving one string per row that can go into a set
// and match a row rebuilt from an uploaded page.
std::string rowText(const SimulatedLogService::Row& row) {
    std::string text;
    for (const auto& item : row) text += item + '\x1f';
    return text;
}

// The daemon and its peers with the upload's own waits.
class AuditUploadEndToEnd : public DaemonWorld {
protected:
    // The runs of start-up and of both connections have asked for positions, the local
    // log service holds these positions and no upload has come for a while, so that
    // overlapping runs are over. Waited for while the runs move.
    ::testing::AssertionResult waitForPositions(const std::map<int, int>& wanted) {
        // uploadsSeen and quietSince live across calls of settled: whenever the audit server's
        // upload count changes, the quiet period restarts. settled holds only after 1.5 s with no
        // new upload, with at least three position requests made and the log service's positions
        // equal to wanted.
        std::size_t uploadsSeen = 0;
        auto quietSince = std::chrono::steady_clock::now();
        const auto settled = [&] {
            const std::size_t uploads = m_server->uploads().size();
            if (uploads != uploadsSeen) {
                uploadsSeen = uploads;
                quietSince = std::chrono::steady_clock::now();
            }
            return positionsAsked() >= 3 && positions() == wanted &&
                   std::chrono::steady_clock::now() - quietSince > 1500ms;
        };
        // The log service's requests and the local service's fetches join the world's traffic
        // counters as signs that the runs are still moving.
        auto progress = trafficProgress();
        progress.push_back({"requests the log service received", [this] { return m_logs->requests().size(); }});
        progress.push_back({"fetches the local service received", [this] { return m_local->auditFetches().size(); }});
        return kivtest::waitWhileProgressing(settled, std::move(progress));
    }

    // Each comparison adds 1 or 0, so this is the number of position requests the log service
    // received.
    std::size_t positionsAsked() const {
        std::size_t asked = 0;
        for (const auto& request : m_logs->requests().snapshot()) asked += commandOf(request) == policy_lastUploadRecord;
        return asked;
    }

    // A kind listed twice keeps its last position.
    std::map<int, int> positions() const {
        std::map<int, int> current;
        for (const auto& position : m_logs->positions()) current[position.kind] = position.pos;
        return current;
    }
};

// Fed 1200 security records and 2500 system rows from position 0, the daemon must upload each one
// unchanged and bring both positions to those counts. The records go in after the peers start and
// before the daemon, so its first run already finds them.
TEST_F(AuditUploadEndToEnd, EveryRecordReachesTheAuditServerUnchangedAndThePositionsAreReported) {
    std::map<std::string, std::string> securityRecords;  // summary -> serialized record
    std::vector<SimulatedLocalService::AuditRecord> security;
    for (int i = 0; i < 1200; ++i) {
        security.push_back(securityRecord(i));
        // The serialized bytes are kept per summary so uploaded records compare byte for byte.
        securityRecords[security.back().strsummary()] = security.back().SerializeAsString();
    }
    startAllPeers();
    m_local->addAuditRecords(security);
    std::set<std::string> systemRows;
    std::vector<SimulatedLogService::Row> rows;
    for (int i = 0; i < 2500; ++i) {
        rows.push_back(systemRow(i));
        systemRows.insert(rowText(rows.back()));
    }
    m_logs->addRecords(auditUpType_packetInfo, rows);
    m_logs->setPositions({{auditUpType_secLog, 0}, {auditUpType_packetInfo, 0}});
    startDaemon();

    ASSERT_TRUE(waitForPositions({{auditUpType_secLog, 1200}, {auditUpType_packetInfo, 2500}}))
        << "positions reached: " << positions()[auditUpType_secLog] << ", " << positions()[auditUpType_packetInfo];

    ASSERT_FALSE(hostMac().empty());
    // Overlapping runs may upload a batch twice; every record counts once.
    std::set<std::string> securitySeen;
    std::set<std::string> systemSeen;
    for (const auto& upload : m_server->uploads().snapshot()) {
        EXPECT_EQ(upload.strmac(), hostMac());
        if (upload.ntype() == auditUpType_secLog) {
            Kiv::SecureLog::AuditContentAsr page;
            ASSERT_TRUE(page.ParseFromString(upload.bylogdata()));
            for (const auto& record : page.arrauditcontent()) {
                const auto original = securityRecords.find(record.strsummary());
                ASSERT_NE(original, securityRecords.end()) << record.strsummary();
                EXPECT_EQ(record.SerializeAsString(), original->second);
                securitySeen.insert(record.strsummary());
            }
        } else {
            // Only these two kinds hold records, so any other upload type fails the test.
            ASSERT_EQ(upload.ntype(), auditUpType_packetInfo);
            Kiv::SystemLog::SystemLogContentAsr page;
            ASSERT_TRUE(page.ParseFromString(upload.bylogdata()));
            for (const auto& line : page.logcontent()) {
                // The repeated stritem field rebuilds the row, so rowText gives the text the row
                // was stored under.
                const std::string text = rowText({line.stritem().begin(), line.stritem().end()});
                // A set holds a text at most once, so a count of 1 means the row is one that was
                // fed in.
                EXPECT_EQ(systemRows.count(text), 1u) << text;
                systemSeen.insert(text);
            }
        }
    }
    EXPECT_EQ(securitySeen.size(), 1200u);
    EXPECT_EQ(systemSeen, systemRows);
}

// A kind listed at position 0 must see its audit reset before any upload of it and before any
// fetch of it from 0.
TEST_F(AuditUploadEndToEnd, AKindAtPositionZeroIsResetBeforeAnyFetchOfItsRun) {
    std::vector<SimulatedLogService::Row> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(systemRow(i));
    startAllPeers();
    m_logs->addRecords(auditUpType_softUpdateInfo, rows);
    m_logs->setPositions({{auditUpType_softUpdateInfo, 0}});
    // A reset sent while no audit session exists goes nowhere, and on a busy machine the
    // log link can come first; the log service offers its key once the audit link is up.
    peerkit::OfferPolicy silent;
    silent.send = false;
    m_logs->server().setOfferPolicy(silent);
    startDaemon();
    ASSERT_TRUE(auditConnection());
    const auto logs = m_logs->server().waitForConnection(kStartup);
    ASSERT_TRUE(logs);
    // The key offer is sent only now, so the log link comes up after the audit link.
    ASSERT_TRUE(logs->sendKeyOffer({}));
    ASSERT_TRUE(waitForPositions({{auditUpType_softUpdateInfo, 10}}));

    const auto audit = m_server->auditConnection();
    ASSERT_TRUE(audit);
    std::vector<uint64_t> resetTimes;
    bool uploadSeen = false;
    for (const auto& frame : audit->snapshot()) {
        if (frame.isRequestFor(policy_auditReset)) {
            AuditLogResetReq reset;
            ASSERT_TRUE(reset.ParseFromString(frame.commandData()));
            if (reset.ntype() != auditUpType_softUpdateInfo) continue;
            EXPECT_EQ(reset.strmac(), hostMac());
            // A later run that still finds position 0 resets again after the first
            // run's upload (runs may overlap); the first reset must come first.
            if (resetTimes.empty()) {
                EXPECT_FALSE(uploadSeen) << "the first upload of the kind came before its reset";
            }
            // Creation times come from the daemon's clock, so the first reset's time can bound the
            // fetches checked below.
            resetTimes.push_back(frame.message->ncreate_time());
        } else if (frame.isRequestFor(policy_auditUp)) {
            uploadSeen = true;
        }
    }
    ASSERT_FALSE(resetTimes.empty());
    EXPECT_TRUE(uploadSeen);
    // Every fetch from 0 was made after a reset of its kind: the daemon's own clock on both.
    for (const auto& request : m_logs->requests().snapshot()) {
        if (commandOf(request) != log_classContent) continue;
        Kiv::SystemLog::SystemLogContentReq fetch;
        ASSERT_TRUE(fetch.ParseFromString(commandDataOf(request)));
        if (fetch.nlogtype() != Kiv::SystemLog::logClass_softUpdateInfo || fetch.nstartpos() != 0) continue;
        // A fetch stamped with the same time as the reset still passes, since the check is
        // less-or-equal.
        EXPECT_LE(resetTimes.front(), request.ncreate_time());
    }
}

}  // namespace
