#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Kiv.SecureLog.pb.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

constexpr std::size_t kRecordSize = 1u << 20;
// Well past the audit connection's bound of 256 MiB, which about 255 of them fill; the
// sockets hold a few more.
constexpr int kPushedWhileStalled = 288;
// Small records after the stall: one fits as soon as the server has read anything.
constexpr int kFirstLater = 1000;
constexpr int kLaterAfterTheFirstTaken = 2;
constexpr char kPushRecord[] = "有安全日志实时推送";
constexpr char kDropWarning[] = "audit connection: frames dropped, the server reads too slowly: ";

// The text of record number: 1 MiB while the server is stalled, small after.
std::size_t textSize(int number) { return number < kFirstLater ? kRecordSize : 100; }
char textFill(int number) { return static_cast<char>('a' + number % 26); }

// A security-log record whose summary is its number.
peerkit::SimulatedLocalService::AuditRecord numberedRecord(int number) {
    return auditRecord(std::to_string(number), std::string(textSize(number), textFill(number)));
}

bool isSmall(const Kiv::PolicyNotify::AuditContentUpReq& upload) { return upload.bylogdata().size() < 4096; }

// The numbers of the records of an upload; fails the test on a record that is not whole.
std::vector<int> recordNumbers(const Kiv::PolicyNotify::AuditContentUpReq& upload) {
    Kiv::SecureLog::AuditContentAsr content;
    EXPECT_TRUE(content.ParseFromString(upload.bylogdata()));
    std::vector<int> numbers;
    for (const auto& record : content.arrauditcontent()) {
        const int number = std::atoi(record.strsummary().c_str());
        const std::string& text = record.strdesc();
        EXPECT_TRUE(text.size() == textSize(number) && text.find_first_not_of(textFill(number)) == std::string::npos)
            << "record " << number << " is not whole";
        numbers.push_back(number);
    }
    return numbers;
}

// The counts of the daemon's WARN records about dropped audit frames.
std::vector<std::uint64_t> dropCounts(const std::string& output) {
    std::vector<std::uint64_t> counts;
    const std::string marker = std::string("行]\n") + kDropWarning;
    for (auto at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
        const auto header = output.rfind("\n[", at);
        EXPECT_LT(output.find("][WARN][", header == std::string::npos ? 0 : header), at) << "not a WARN record";
        counts.push_back(std::strtoull(output.c_str() + at + marker.size(), nullptr, 10));
    }
    return counts;
}

}  // namespace

using SlowServer = DaemonWorld;

TEST_F(SlowServer, AuditServerThatStopsReadingCostsOnlyTheRecordsPastTheBoundAndKeepsItsConnection) {
    if (kUnderThreadSanitizer) GTEST_SKIP() << "moves too much data for TSan";
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto audit = auditConnection();
    ASSERT_TRUE(audit);
    const std::size_t framesBefore = audit->frames().size();
    const std::size_t outputBefore = m_daemon->stdoutText().size();

    audit->pauseReading();
    std::vector<uint32_t> commands;
    for (int n = 0; n < kPushedWhileStalled; ++n) {
        ASSERT_TRUE(m_local->pushAuditRecords({numberedRecord(n)}));
        // Server commands meanwhile, on the policy connection to the same server.
        if (n % 40 == 0) {
            const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "stalled " + std::to_string(n));
            ASSERT_TRUE(seq);
            commands.push_back(*seq);
        }
    }
    const auto pushesHandled = [&]() -> std::uint64_t { return occurrences(m_daemon->stdoutText(), kPushRecord); };
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return pushesHandled() >= kPushedWhileStalled; },
                                              {{"pushes handled", pushesHandled}}))
        << "the daemon handled " << pushesHandled() << " of the pushes";
    const auto answered = [&](uint32_t seq) { return m_server->waitForAnswer(seq, 0ms).has_value(); };
    EXPECT_TRUE(kivtest::waitWhileProgressing(
        [&] { return std::all_of(commands.begin(), commands.end(), answered); }, trafficProgress()));
    for (const uint32_t seq : commands) {
        EXPECT_TRUE(answered(seq)) << "no answer to command " << seq << " during the stall";
    }
    EXPECT_TRUE(audit->isOpen());

    audit->resumeReading();
    // Until one is taken and arrives; those before it may still meet a full queue.
    int pushed = kPushedWhileStalled;
    int later = kFirstLater;
    kivtest::ProgressWatch drain(bulkBytesProgress());
    do {
        ASSERT_TRUE(m_local->pushAuditRecords({numberedRecord(later++)}));
        ++pushed;
    } while (!m_server->uploads().waitFor(isSmall, 200ms) && drain.moving());
    ASSERT_TRUE(m_server->uploads().waitFor(isSmall, 0ms))
        << "no record pushed after the stall arrived; the server read " << audit->frames().size() << " frames; "
        << drain.report();
    for (int i = 0; i < kLaterAfterTheFirstTaken; ++i, ++pushed) {
        ASSERT_TRUE(m_local->pushAuditRecords({numberedRecord(later++)}));
    }
    ASSERT_TRUE(waitUntil([&] { return !dropCounts(m_daemon->stdoutText().substr(outputBefore)).empty(); }, kWait))
        << "no WARN record about the dropped records";
    std::uint64_t dropped = 0;
    for (const auto count : dropCounts(m_daemon->stdoutText().substr(outputBefore))) dropped += count;
    ASSERT_GT(dropped, 0u);
    ASSERT_LE(dropped, static_cast<std::uint64_t>(pushed));
    ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return m_server->uploads().size() >= pushed - dropped; },
                                              trafficProgress()))
        << m_server->uploads().size() << " records arrived, " << dropped << " said dropped, of " << pushed;

    // Every record arrived whole, once, or was said dropped.
    std::map<int, int> arrived;
    m_server->uploads().forEach([&](const Kiv::PolicyNotify::AuditContentUpReq& upload) {
        EXPECT_EQ(upload.ntype(), Kiv::PolicyNotify::auditUpType_secLog);
        for (const int number : recordNumbers(upload)) ++arrived[number];
    });
    std::size_t arrivedOfTheStall = 0;
    for (const auto& [number, times] : arrived) {
        EXPECT_EQ(times, 1) << "record " << number;
        arrivedOfTheStall += number < kPushedWhileStalled;
    }
    EXPECT_EQ(arrived.size() + dropped, static_cast<std::size_t>(pushed));
    // Only what would pass the bound was dropped: 256 MiB of records waited for the server.
    EXPECT_GE(arrivedOfTheStall, 255u);
    for (int n = later - kLaterAfterTheFirstTaken; n < later; ++n) EXPECT_EQ(arrived.count(n), 1u) << "record " << n;

    // The frames left in the order of their numbers, which count on without a gap.
    std::uint32_t frames = 0;
    audit->frames().forEach([&](const peerkit::ReceivedFrame& frame) {
        ++frames;
        EXPECT_TRUE(frame.message && frame.message->nseqid() == frames) << "frame " << frames;
    });
    EXPECT_EQ(frames, framesBefore + arrived.size());
    EXPECT_TRUE(audit->isOpen());
    EXPECT_EQ(m_daemon->stdoutText().find("disconnected to", outputBefore), std::string::npos);
    EXPECT_TRUE(roundTrip("after the stall"));
}
