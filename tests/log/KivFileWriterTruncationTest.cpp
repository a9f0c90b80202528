// The file writer on a log file that someone else empties in place, as a rotation
// that copies and truncates does, or an operator's `: > file`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "KivFileWriter.h"
#include "LogTestSupport.h"
#include "tests/core/JoiningThread.h"

using KivAsyncLog::FileWriter;
using logtest::numbered_record;
using logtest::numbers_from;
using logtest::record_numbers;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

struct TruncationCase {
    const char* name;
    KivAsyncLog::STKivLogConfig config;
    uint64_t sizeBefore; // of the records written before the truncation
    uint64_t sizeAfter;
    // Records written before the truncation that may still follow it: those buffered then.
    uint64_t mayFollow;
};

void PrintTo(const TruncationCase& c, std::ostream* out) { *out << c.name; }

const TruncationCase kTruncationCases[] = {
    {"FlushedRecords", {0, 10, 30, 0}, 1000, 1000, 0},
    {"RecordsLongerThanTheStreamBuffer", {0, 10, 30, 0}, 20000, 20000, 0},
    {"BufferedRecords", {3, 10, 30, 0}, 1000, 1000, 11},
    // The stream buffer holds 8 KiB: these never fit it.
    {"BufferedRecordsLongerThanTheStreamBuffer", {3, 10, 30, 0}, 9000, 9000, 0},
    {"ABufferedLongRecordThenShortOnes", {3, 10, 30, 0}, 9000, 1000, 0},
};

class FileWriterTruncation : public ::testing::TestWithParam<TruncationCase> {
protected:
    void SetUp() override { *KivAsyncLog::m_logConfigPtr = GetParam().config; }

    fs::path file(unsigned number) const { return m_dir.path() / ("w.log." + std::to_string(number) + ".txt"); }

    logtest::TempDir m_dir;
    logtest::LogGlobalsGuard m_guard;
};

TEST_P(FileWriterTruncation, AFileEmptiedInPlaceGoesOnWithWholeRecordsAndNoHole) {
    const TruncationCase& c = GetParam();
    // An odd number: two long records pass the flush threshold, so the last one
    // written before the truncation is still buffered in part.
    constexpr uint64_t kBefore = 101;
    constexpr uint64_t kAll = 201;
    const auto size_of = [&c](uint64_t number) { return number < kBefore ? c.sizeBefore : c.sizeAfter; };
    FileWriter writer(m_dir.dir(), "w.log", 5);
    for (uint64_t i = 0; i < kBefore; ++i) {
        writer.write(numbered_record(i, size_of(i)));
    }
    fs::resize_file(file(1), 0);
    for (uint64_t i = kBefore; i < kAll; ++i) {
        writer.write(numbered_record(i, size_of(i)));
    }
    writer.close();

    const std::string text = logtest::read_file(file(1));
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes at the old offset";
    const std::vector<uint64_t> numbers = record_numbers(file(1), size_of);
    ASSERT_FALSE(numbers.empty()) << "the file starts with: " << text.substr(0, 60);
    EXPECT_LE(numbers.front(), kBefore);
    EXPECT_GE(numbers.front() + c.mayFollow, kBefore);
    EXPECT_EQ(numbers, numbers_from(numbers.front(), kAll - numbers.front()));
    EXPECT_FALSE(fs::exists(file(2)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWriterTruncation, ::testing::ValuesIn(kTruncationCases),
                         [](const ::testing::TestParamInfo<TruncationCase>& info) { return info.param.name; });

struct RollCase {
    const char* name;
    KivAsyncLog::STKivLogConfig config;
};

void PrintTo(const RollCase& c, std::ostream* out) { *out << c.name; }

class FileWriterTruncationRoll : public ::testing::TestWithParam<RollCase> {};

// From the first write after the truncation on, the roll counts what the file holds,
// not what was written to it before.
TEST_P(FileWriterTruncationRoll, RightAfterATruncationTheRollCountsTheBytesTheFileHolds) {
    logtest::TempDir dir;
    logtest::LogGlobalsGuard guard;
    *KivAsyncLog::m_logConfigPtr = GetParam().config;
    const auto file = [&](unsigned number) { return dir.path() / ("w.log." + std::to_string(number) + ".txt"); };
    constexpr uint64_t kRecord = 1000;

    FileWriter writer(dir.dir(), "w.log", 5);
    uint64_t next = 0;
    while (next * kRecord < 5 * kMiB - 20 * kRecord) {
        writer.write(numbered_record(next++, kRecord));
    }
    fs::resize_file(file(1), 0);

    const uint64_t first = next;
    while ((next - first) * kRecord < 40 * kRecord) {
        writer.write(numbered_record(next++, kRecord));
    }
    EXPECT_FALSE(fs::exists(file(2))) << "rolled on bytes that the truncation took away";

    while (!fs::exists(file(2)) && (next - first) * kRecord < 6 * kMiB) {
        writer.write(numbered_record(next++, kRecord));
    }
    ASSERT_TRUE(fs::exists(file(2)));
    const uint64_t size = fs::file_size(file(1));
    EXPECT_GT(size, 5 * kMiB);
    EXPECT_LE(size, 5 * kMiB + kRecord);
    EXPECT_EQ(record_numbers(file(1), kRecord), numbers_from(first, size / kRecord));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWriterTruncationRoll,
                         ::testing::Values(RollCase{"FlushedRecords", {0, 10, 30, 0}},
                                           RollCase{"BufferedRecords", {3, 10, 30, 0}}),
                         [](const ::testing::TestParamInfo<RollCase>& info) { return info.param.name; });

// Truncations that land while records are being written, buffered several to a
// write: each write ends on a record boundary, so the file always starts with one.
// The writer runs at most kLead records ahead of the round that the truncating
// thread is in, so the file never reaches its roll size, however fast either runs.
TEST(FileWriterTruncationRace, TruncationsWhileRecordsAreWrittenLeaveTheFileStartingWithAWholeRecord) {
    logtest::TempDir dir;
    logtest::LogGlobalsGuard guard;
    *KivAsyncLog::m_logConfigPtr = {3, 10, 30, 0};
    const fs::path path = dir.path() / "w.log.1.txt";
    constexpr uint64_t kRecord = 1000;
    constexpr uint64_t kLead = 1000;
    constexpr int kTruncations = 200;

    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> limit{kLead};
    kivtest::JoiningThread writing([&](const kivtest::StopFlag& stop) {
        FileWriter writer(dir.dir(), "w.log", 5);
        while (!stop.load()) {
            if (written.load() >= limit.load()) {
                std::this_thread::yield();
                continue;
            }
            writer.write(numbered_record(written.load(), kRecord));
            written.fetch_add(1);
        }
        writer.close();
    });

    const auto waitForRecords = [&](uint64_t count) {
        return logtest::spin_until([&] { return written.load() >= count; },
                                   std::chrono::steady_clock::now() + std::chrono::seconds(30));
    };
    std::vector<std::string> broken;
    for (int i = 0; i < kTruncations; ++i) {
        // Records written since the last truncation, so that it lands among writes.
        const uint64_t before = written.load();
        limit.store(before + kLead);
        ASSERT_TRUE(waitForRecords(before + 30)) << "the writer stopped after " << written.load() << " records";
        std::error_code error;
        fs::resize_file(path, 0, error);
        ASSERT_FALSE(error) << "truncation " << i << ": " << error.message();
        ASSERT_TRUE(waitForRecords(before + 60)) << "the writer stopped after " << written.load() << " records";
        const std::string head = logtest::read_file(path).substr(0, kRecord);
        if (head.size() == kRecord && !logtest::parse_header(head.substr(0, head.find("\n\n")))) {
            broken.push_back(head.substr(0, 40));
        }
    }
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << kTruncations
                                << " truncations left a file that starts inside a record, first: " << broken.front();
    EXPECT_FALSE(fs::exists(dir.path() / "w.log.2.txt")) << "the file rolled: the truncations no longer judge one file";
    writing.stop();
    const std::vector<uint64_t> numbers = record_numbers(path, kRecord);
    EXPECT_TRUE(logtest::rising(numbers));
}

} // namespace
