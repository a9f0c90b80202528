#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "KivFileWriter.h"
#include "LogDirEntries.h"
#include "LogTestSupport.h"

using KivAsyncLog::FileWriter;
using KivAsyncLog::KivLogLine;
using KivAsyncLog::LogLevel;
using logtest::entry_names;
using logtest::make_file;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFiveMiB = 5 * 1024 * 1024;

// A record whose text is exactly `size` bytes.
KivLogLine record_of_size(uint64_t size, LogLevel level = LogLevel::INFO) {
    KivLogLine probe(level, "w", "w", 1);
    probe << std::string();
    const uint64_t base = probe.getLineLogInfo().size();
    EXPECT_GE(size, base);
    KivLogLine line(level, "w", "w", 1);
    line << std::string(size - base, 'r');
    EXPECT_EQ(line.getLineLogInfo().size(), size);
    return line;
}

class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override { *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0}; }

    fs::path file(unsigned number) const {
        return m_dir.path() / ("w.log." + std::to_string(number) + ".txt");
    }
    uint64_t size_of(unsigned number) const { return fs::file_size(file(number)); }

    logtest::TempDir m_dir;
    logtest::LogGlobalsGuard m_guard;
};

TEST_F(FileWriterTest, RollsAfterTheRecordThatPassesFiveMiB) {
    FileWriter writer(m_dir.dir(), "w.log", 5);
    ASSERT_TRUE(fs::exists(file(1)));

    const uint64_t chunk = 1000000;
    uint64_t written = 0;
    while (written + chunk < kFiveMiB) {
        writer.write(record_of_size(chunk));
        written += chunk;
    }
    writer.write(record_of_size(kFiveMiB - written)); // exactly at the roll size
    EXPECT_EQ(size_of(1), kFiveMiB);
    EXPECT_FALSE(fs::exists(file(2)));

    writer.write(record_of_size(100)); // still into the first file, then roll
    EXPECT_EQ(size_of(1), kFiveMiB + 100);
    ASSERT_TRUE(fs::exists(file(2)));
    EXPECT_EQ(size_of(2), 0u);

    writer.write(record_of_size(200));
    EXPECT_EQ(size_of(1), kFiveMiB + 100);
    EXPECT_EQ(size_of(2), 200u);
    EXPECT_FALSE(fs::exists(file(3)));
}

TEST_F(FileWriterTest, FlushRules) {
    const struct {
        const char* name;
        KivAsyncLog::STKivLogConfig config;
        std::vector<std::pair<uint64_t, LogLevel>> records;
        std::vector<uint64_t> onDisk; // bytes in the file after each record
    } cases[] = {
        {"interval 0 flushes every record", {0, 10, 30, 0},
         {{100, LogLevel::INFO}, {300, LogLevel::DEBUG}}, {100, 400}},
        {"within the interval records wait", {3, 10, 30, 0},
         {{100, LogLevel::INFO}, {300, LogLevel::WARN}}, {0, 0}},
        {"an ERROR record flushes itself", {3, 10, 30, 0},
         {{100, LogLevel::INFO}, {300, LogLevel::ERROR}}, {0, 400}},
        {"10 KiB unflushed force a flush", {3, 10, 30, 0},
         {{4000, LogLevel::INFO}, {4000, LogLevel::INFO}, {2240, LogLevel::INFO}, {100, LogLevel::INFO}},
         {0, 0, 10240, 10240}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir dir;
        *KivAsyncLog::m_logConfigPtr = c.config;
        FileWriter writer(dir.dir(), "f.log", 5);
        for (size_t i = 0; i < c.records.size(); ++i) {
            writer.write(record_of_size(c.records[i].first, c.records[i].second));
            EXPECT_EQ(fs::file_size(dir.path() / "f.log.1.txt"), c.onDisk[i]) << "after record " << i;
        }
        writer.close();
        uint64_t total = 0;
        for (const auto& r : c.records) {
            total += r.first;
        }
        EXPECT_EQ(fs::file_size(dir.path() / "f.log.1.txt"), total) << "after close";
    }
}

TEST_F(FileWriterTest, UnopenableFileLosesRecordsQuietly) {
    FileWriter writer(m_dir.dir() + "missing/", "w.log", 5);
    for (int i = 0; i < 3; ++i) {
        writer.write(record_of_size(kFiveMiB / 2));
    }
    writer.close();
    EXPECT_TRUE(entry_names(m_dir.path()).empty());
}

TEST_F(FileWriterTest, OpeningAFilePrunesToTheThirtyNewestEntries) {
    const std::time_t base = std::time(nullptr) - 100000;
    logtest::populate_forty_entries(m_dir.path(), base);

    FileWriter writer(m_dir.dir(), "w.log", 5);
    EXPECT_EQ(entry_names(m_dir.path()), logtest::pruned_forty_entries("w.log.1.txt"));
    EXPECT_TRUE(fs::exists(m_dir.path() / "sub" / "inner"));
}

TEST_F(FileWriterTest, NewFileSurvivesEntriesWithNewerTimes) {
    const std::time_t future = std::time(nullptr) + 86400;
    for (int i = 0; i < 35; ++i) {
        make_file(m_dir.path() / ("future" + std::to_string(i)), future + i);
    }
    FileWriter writer(m_dir.dir(), "w.log", 5);
    const auto names = entry_names(m_dir.path());
    EXPECT_EQ(names.size(), 30u);
    EXPECT_EQ(names.count("w.log.1.txt"), 1u);
    EXPECT_EQ(names.count("future34"), 1u);
    EXPECT_EQ(names.count("future5"), 0u);

    writer.roll_file();
    const auto afterRoll = entry_names(m_dir.path());
    EXPECT_EQ(afterRoll.size(), 30u);
    EXPECT_EQ(afterRoll.count("w.log.2.txt"), 1u);
}

TEST_F(FileWriterTest, PruningAMissingDirectoryNeitherThrowsNorCreatesIt) {
    EXPECT_NO_THROW(FileWriter::deleteLogFile(m_dir.dir() + "missing/", 30));
    EXPECT_FALSE(fs::exists(m_dir.path() / "missing"));
}

} // namespace
