// The file writer on a log directory that runs full, on a tmpfs of its own
// (the cases run in the private mount namespace of tests/e2e/nsrun).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "KivFileWriter.h"
#include "LogDirEntries.h"
#include "LogTestSupport.h"
#include "tests/e2e/SmallDisk.h"

using KivAsyncLog::FileWriter;
using KivAsyncLog::KivLogLine;
using logtest::numbered_record;
using logtest::numbers_from;
using logtest::record_numbers;
using logtest::rising;
using kiv::e2e::SmallDisk;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFiveMiB = 5 * 1024 * 1024;
constexpr int kOlderLogs = 29; // with the first file, the 30 entries that pruning keeps

std::string older_log(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "old%02d.txt", i);
    return name;
}

struct FullDiskCase {
    const char* name;
    KivAsyncLog::STKivLogConfig config;
    uint64_t recordSize;
    uint64_t freePages; // left on the disk when the first file is opened
    // Bytes of whole records that fit but may be cut back with the one that did
    // not fit: those buffered together with it. Later ones may still fit.
    uint64_t mayLose;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

const FullDiskCase kFullDiskCases[] = {
    {"FlushedRecords", {0, 10, 30, 0}, 1000, 12, 0},
    {"RecordsLongerThanTheStreamBuffer", {0, 10, 30, 0}, 20000, 12, 0},
    {"BufferedRecords", {3, 10, 30, 0}, 1000, 12, 8192 + 1000},
    {"DiskFullFromTheStart", {0, 10, 30, 0}, 1000, 0, 0},
    // Full within the last record or buffer before 5 MiB (1,280 pages of 4 KiB): the
    // records that would pass the roll size do not reach the file, so it must not roll.
    {"DiskFullWithinTheLastRecordBeforeTheRollSize", {0, 10, 30, 0}, 1000, 1280, 0},
    {"DiskFullWithinTheLastBufferBeforeTheRollSize", {3, 10, 30, 0}, 1000, 1280, 8192 + 1000},
};

// A log directory on a small disk of its own, with 29 older logs in it.
class SmallLogDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_disk.mounted());
        const std::time_t base = std::time(nullptr) - 100000;
        for (int i = 0; i < kOlderLogs; ++i) {
            logtest::make_file(m_dir.path() / older_log(i), base + i);
        }
    }

    fs::path file(unsigned number) const {
        return m_dir.path() / ("w.log." + std::to_string(number) + ".txt");
    }

    std::set<std::string> older_logs_left() const {
        std::set<std::string> names = logtest::entry_names(m_dir.path());
        for (auto it = names.begin(); it != names.end();) {
            it = it->rfind("old", 0) == 0 ? std::next(it) : names.erase(it);
        }
        return names;
    }

    logtest::TempDir m_dir;
    SmallDisk m_disk{m_dir.path(), 6 * 1024 * 1024};
    logtest::LogGlobalsGuard m_guard;
};

class FileWriterFullDiskTest : public SmallLogDisk, public ::testing::WithParamInterface<FullDiskCase> {
protected:
    void SetUp() override {
        SmallLogDisk::SetUp();
        *KivAsyncLog::m_logConfigPtr = GetParam().config;
    }
};

TEST_P(FileWriterFullDiskTest, FullDiskKeepsOlderLogsAndWholeRecordsThenRollsAtFiveMiBWritten) {
    const FullDiskCase& c = GetParam();
    const uint64_t freeBytes = c.freePages * SmallDisk::page();
    ASSERT_NO_FATAL_FAILURE(m_disk.fillLeaving(freeBytes));
    const std::set<std::string> older = older_logs_left();
    ASSERT_EQ(older.size(), static_cast<size_t>(kOlderLogs));

    FileWriter writer(m_dir.dir(), "w.log", 5);
    uint64_t next = 0;
    // Three roll sizes of output that the full disk refuses.
    while (next * c.recordSize < 3 * kFiveMiB) {
        writer.write(numbered_record(next++, c.recordSize));
    }
    EXPECT_EQ(older_logs_left(), older);
    EXPECT_FALSE(fs::exists(file(2)));
    const std::vector<uint64_t> kept = record_numbers(file(1), c.recordSize);
    const uint64_t fitting = freeBytes / c.recordSize;
    EXPECT_LE(kept.size(), fitting);
    EXPECT_GE(kept.size() * c.recordSize + c.mayLose, fitting * c.recordSize);
    EXPECT_TRUE(rising(kept));
    EXPECT_TRUE(kept.empty() || kept.front() == 0);

    // Room again: the file goes on from its last whole record and rolls once it
    // holds more than 5 MiB.
    m_disk.removeFiller();
    const uint64_t resumed = next;
    while (!fs::exists(file(2)) && next < resumed + kFiveMiB / c.recordSize + 2) {
        writer.write(numbered_record(next++, c.recordSize));
    }
    ASSERT_TRUE(fs::exists(file(2)));
    const uint64_t size = fs::file_size(file(1));
    EXPECT_GT(size, kFiveMiB);
    EXPECT_LE(size - c.recordSize, kFiveMiB);
    // Records still buffered when room came may come first.
    const std::vector<uint64_t> all = record_numbers(file(1), c.recordSize);
    const uint64_t sinceRoom = next - resumed;
    EXPECT_TRUE(rising(all));
    ASSERT_GE(all.size(), kept.size() + sinceRoom);
    EXPECT_EQ(std::vector<uint64_t>(all.begin(), all.begin() + kept.size()), kept);
    EXPECT_EQ(std::vector<uint64_t>(all.end() - sinceRoom, all.end()), numbers_from(resumed, sinceRoom));

    // The one roll prunes the oldest log, as any roll does with 30 entries.
    std::set<std::string> olderButOldest = older;
    olderButOldest.erase(older_log(0));
    EXPECT_EQ(older_logs_left(), olderButOldest);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileWriterFullDiskTest, ::testing::ValuesIn(kFullDiskCases),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });


// A run restarted within the second of the earlier one's start-up continues its file:
// a full disk cuts back the new records, never the earlier run's bytes, and once
// there is room the new records still start after an empty line.
TEST_F(SmallLogDisk, AContinuedFileOnAFullDiskKeepsTheEarlierRunsBytes) {
    *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0};
    // The earlier run was killed inside a record, one byte short of a full page.
    std::string earlier = numbered_record(0, 1000).getLineLogInfo() + "[2026-01-02 09:05:03.000042][INFO]";
    earlier.resize(SmallDisk::page() - 1, 'x');
    std::ofstream(file(1), std::ios::binary) << earlier;
    ASSERT_NO_FATAL_FAILURE(m_disk.fillLeaving(0));
    const std::set<std::string> older = older_logs_left();

    FileWriter writer(m_dir.dir(), "w.log", 5);
    for (uint64_t i = 1; i <= 20; ++i) {
        writer.write(numbered_record(i, 1000));
    }
    EXPECT_EQ(logtest::read_file(file(1)), earlier);

    m_disk.removeFiller();
    const KivLogLine first = numbered_record(21, 1000);
    const KivLogLine second = numbered_record(22, 1000);
    writer.write(first);
    writer.write(second);
    EXPECT_EQ(logtest::read_file(file(1)), earlier + "\n\n" + first.getLineLogInfo() + second.getLineLogInfo());
    EXPECT_FALSE(fs::exists(file(2)));
    EXPECT_EQ(older_logs_left(), older);
}

// A file emptied in place and then refused by a full disk: the cut-back takes back
// only what reached the emptied file, and never extends it to its old size.
TEST_F(SmallLogDisk, AFileEmptiedInPlaceAndThenRefusedIsCutBackWithoutAHole) {
    *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0};
    constexpr uint64_t kRecord = 1000;
    FileWriter writer(m_dir.dir(), "w.log", 5);
    uint64_t next = 0;
    while (next * kRecord < 2 * 1024 * 1024) {
        writer.write(numbered_record(next++, kRecord));
    }
    fs::resize_file(file(1), 0);
    ASSERT_NO_FATAL_FAILURE(m_disk.fillLeaving(12 * SmallDisk::page()));
    const uint64_t first = next;
    for (int i = 0; i < 100; ++i) {
        writer.write(numbered_record(next++, kRecord));
    }
    const std::string text = logtest::read_file(file(1));
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes";
    EXPECT_LE(text.size(), 12 * SmallDisk::page());
    const std::vector<uint64_t> kept = record_numbers(file(1), kRecord);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept, numbers_from(first, kept.size()));

    m_disk.removeFiller();
    const uint64_t resumed = next;
    for (int i = 0; i < 10; ++i) {
        writer.write(numbered_record(next++, kRecord));
    }
    const std::vector<uint64_t> all = record_numbers(file(1), kRecord);
    ASSERT_EQ(all.size(), kept.size() + 10);
    EXPECT_EQ(std::vector<uint64_t>(all.end() - 10, all.end()), numbers_from(resumed, 10));
}

// Compares texts of megabytes: a failure shows where they part, not the whole of both.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
    const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (parted.first == actual.end() && parted.second == expected.end()) {
        return ::testing::AssertionSuccess();
    }
    const size_t at = static_cast<size_t>(parted.first - actual.begin());
    const size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << "of " << actual.size() << " bytes, " << expected.size()
                                         << " expected, the first " << at << " agree; then\n  "
                                         << ::testing::PrintToString(actual.substr(from, 160)) << "\nwhere\n  "
                                         << ::testing::PrintToString(expected.substr(from, 160))
                                         << "\nwas expected";
}

// A log file that refuses every cut-back (chattr +a: ftruncate fails with EPERM),
// made empty before the writer continues it.
class AppendOnlyLog : public SmallLogDisk {
protected:
    void SetUp() override {
        SmallLogDisk::SetUp();
        *KivAsyncLog::m_logConfigPtr = {0, 10, 30, 0};
        std::ofstream(file(1), std::ios::binary).close();
        const int fd = ::open(file(1).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int flags = 0;
        bool marked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags |= FS_APPEND_FL;
        marked = marked && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        const int markErrno = errno;
        ::close(fd);
        ASSERT_TRUE(marked) << "chattr +a on the tmpfs: " << std::strerror(markErrno);
        ASSERT_EQ(::truncate(file(1).c_str(), 0), -1) << "an append-only file let itself be cut";
    }

    // The record that the full disk cut: its number, and how many of its bytes the file kept.
    struct CutRecord {
        size_t number = 0;
        uint64_t keptBytes = 0;
    };

    // Writes records of `size` bytes until one reaches the file only in part, and keeps
    // the texts written; the cut one is the last.
    void write_until_cut(FileWriter& writer, uint64_t size, CutRecord& cut) {
        while (fs::file_size(file(1)) % size == 0) {
            ASSERT_LT(m_texts.size() * size, 2 * kFiveMiB) << "no record was cut by the full disk";
            write_record(writer, size);
        }
        cut.number = m_texts.size() - 1;
        cut.keptBytes = fs::file_size(file(1)) - cut.number * size;
    }

    void write_record(FileWriter& writer, uint64_t size) {
        const KivLogLine line = numbered_record(m_texts.size(), size);
        writer.write(line);
        m_texts.push_back(line.getLineLogInfo());
    }

    std::string texts(size_t from, size_t to) const {
        std::string text;
        for (size_t i = from; i < to; ++i) {
            text += m_texts[i];
        }
        return text;
    }

    std::vector<std::string> m_texts;
};

// The cut part stays; the next record that reaches the file closes it with line ends,
// so that it starts on a line of its own, and no record carries another's header.
TEST_F(AppendOnlyLog, ACutRecordThatTheFileKeepsIsClosedBeforeTheNextRecord) {
    constexpr uint64_t kRecord = 1000;
    ASSERT_NO_FATAL_FAILURE(m_disk.fillLeaving(12 * SmallDisk::page()));
    FileWriter writer(m_dir.dir(), "w.log", 5);
    CutRecord cut;
    ASSERT_NO_FATAL_FAILURE(write_until_cut(writer, kRecord, cut));

    // Room at once: the record after the cut one is the first to follow it.
    m_disk.removeFiller();
    for (int i = 0; i < 3; ++i) {
        write_record(writer, kRecord);
    }
    // The cut ends inside the argument line: the header alone is far shorter.
    const std::string kept = m_texts[cut.number].substr(0, cut.keptBytes);
    EXPECT_TRUE(same_text(logtest::read_file(file(1)),
                          texts(0, cut.number) + kept + "\n\n" + texts(cut.number + 1, m_texts.size())));
    EXPECT_FALSE(fs::exists(file(2)));
}

// The cut bytes count toward the roll size as the file holds them: a cut that takes
// the file past 5 MiB rolls it at once, and the next record opens the new file.
TEST_F(AppendOnlyLog, ACutRecordThatTheFileKeepsCountsTowardTheRollSize) {
    // Records longer than a page, so that one that starts below 5 MiB (1,280 pages) is
    // cut at the end of page 1,281.
    constexpr uint64_t kRecord = 10000;
    ASSERT_NO_FATAL_FAILURE(m_disk.fillLeaving(1281 * SmallDisk::page()));
    FileWriter writer(m_dir.dir(), "w.log", 5);
    CutRecord cut;
    ASSERT_NO_FATAL_FAILURE(write_until_cut(writer, kRecord, cut));
    ASSERT_LE(cut.number * kRecord, kFiveMiB) << "the records before the cut one passed the roll size";
    ASSERT_GT(fs::file_size(file(1)), kFiveMiB);
    EXPECT_TRUE(fs::exists(file(2))) << "no roll after the cut record took the file to "
                                     << fs::file_size(file(1)) << " bytes";

    m_disk.removeFiller();
    write_record(writer, kRecord);
    EXPECT_TRUE(same_text(logtest::read_file(file(2)), m_texts.back()));
    const std::string kept = m_texts[cut.number].substr(0, cut.keptBytes);
    EXPECT_TRUE(same_text(logtest::read_file(file(1)), texts(0, cut.number) + kept));
}

} // namespace
