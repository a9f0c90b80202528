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

using KivAsyncLog::FileWriter;
using logtest::numbered_record;
using logtest::numbers_from;
using logtest::record_numbers;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The writer looks at its file at most once a second.
constexpr auto kPastTheFileCheck = std::chrono::milliseconds(1100);

struct TruncationCase {
    const char* name;
    KivAsyncLog::STKivLogConfig config;
    uint64_t recordSize;
    // Records written before the truncation that may still follow it: those buffered then.
    uint64_t mayFollow;
};

void PrintTo(const TruncationCase& c, std::ostream* out) { *out << c.name; }

const TruncationCase kTruncationCases[] = {
    {"FlushedRecords", {0, 10, 30, 0}, 1000, 0},
    {"RecordsLongerThanTheStreamBuffer", {0, 10, 30, 0}, 20000, 0},
    {"BufferedRecords", {3, 10, 30, 0}, 1000, 11},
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
    FileWriter writer(m_dir.dir(), "w.log", 5);
    for (uint64_t i = 0; i < 100; ++i) {
        writer.write(numbered_record(i, c.recordSize));
    }
    fs::resize_file(file(1), 0);
    for (uint64_t i = 100; i < 200; ++i) {
        writer.write(numbered_record(i, c.recordSize));
    }
    writer.close();

    const std::string text = logtest::read_file(file(1));
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes at the old offset";
    const std::vector<uint64_t> numbers = record_numbers(file(1), c.recordSize);
    ASSERT_FALSE(numbers.empty());
    EXPECT_LE(numbers.front(), 100u);
    EXPECT_GE(numbers.front() + c.mayFollow, 100u);
    EXPECT_EQ(numbers, numbers_from(numbers.front(), 200 - numbers.front()));
    EXPECT_FALSE(fs::exists(file(2)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWriterTruncation, ::testing::ValuesIn(kTruncationCases),
                         [](const ::testing::TestParamInfo<TruncationCase>& info) { return info.param.name; });

// Once the writer has looked at its file again, the roll counts what the file holds,
// not what was written to it before the truncation.
TEST(FileWriterTruncationRoll, AfterTheFileCheckTheRollCountsTheBytesTheFileHolds) {
    logtest::TempDir dir;
    logtest::LogGlobalsGuard guard;
    *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0};
    const auto file = [&](unsigned number) { return dir.path() / ("w.log." + std::to_string(number) + ".txt"); };
    constexpr uint64_t kRecord = 1000;

    FileWriter writer(dir.dir(), "w.log", 5);
    uint64_t next = 0;
    while (next * kRecord < 4 * kMiB) {
        writer.write(numbered_record(next++, kRecord));
    }
    fs::resize_file(file(1), 0);
    std::this_thread::sleep_for(kPastTheFileCheck);

    const uint64_t first = next;
    while ((next - first) * kRecord < 4 * kMiB) {
        writer.write(numbered_record(next++, kRecord));
    }
    EXPECT_FALSE(fs::exists(file(2))) << "rolled on bytes that the truncation took away";
    EXPECT_EQ(fs::file_size(file(1)), (next - first) * kRecord);

    while (!fs::exists(file(2)) && (next - first) * kRecord < 6 * kMiB) {
        writer.write(numbered_record(next++, kRecord));
    }
    ASSERT_TRUE(fs::exists(file(2)));
    const uint64_t size = fs::file_size(file(1));
    EXPECT_GT(size, 5 * kMiB);
    EXPECT_LE(size, 5 * kMiB + kRecord);
    EXPECT_EQ(record_numbers(file(1), kRecord), numbers_from(first, size / kRecord));
}

// Truncations that land while records are being written, buffered several to a
// write: each write ends on a record boundary, so the file always starts with one.
TEST(FileWriterTruncationRace, TruncationsWhileRecordsAreWrittenLeaveTheFileStartingWithAWholeRecord) {
    logtest::TempDir dir;
    logtest::LogGlobalsGuard guard;
    *KivAsyncLog::m_logConfigPtr = {3, 10, 30, 0};
    const fs::path path = dir.path() / "w.log.1.txt";
    constexpr uint64_t kRecord = 1000;
    constexpr int kTruncations = 200;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread writing([&] {
        FileWriter writer(dir.dir(), "w.log", 5);
        while (!stop.load()) {
            writer.write(numbered_record(written.load(), kRecord));
            written.fetch_add(1);
        }
        writer.close();
    });
    std::vector<std::string> broken;
    for (int i = 0; i < kTruncations; ++i) {
        // Records written since the last truncation, so that it lands among writes.
        const uint64_t before = written.load();
        ASSERT_TRUE(logtest::spin_until([&] { return written.load() >= before + 30; },
                                        std::chrono::steady_clock::now() + std::chrono::seconds(30)))
            << "the writer stopped after " << written.load() << " records";
        fs::resize_file(path, 0);
        ASSERT_TRUE(logtest::spin_until([&] { return written.load() >= before + 60; },
                                        std::chrono::steady_clock::now() + std::chrono::seconds(30)))
            << "the writer stopped after " << written.load() << " records";
        const std::string head = logtest::read_file(path).substr(0, kRecord);
        if (head.size() == kRecord && !logtest::parse_header(head.substr(0, head.find("\n\n")))) {
            broken.push_back(head.substr(0, 40));
        }
    }
    stop.store(true);
    writing.join();
    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << kTruncations
                                << " truncations left a file that starts inside a record, first: " << broken.front();
    const std::vector<uint64_t> numbers = record_numbers(path, kRecord);
    EXPECT_TRUE(logtest::rising(numbers));
}

} // namespace
