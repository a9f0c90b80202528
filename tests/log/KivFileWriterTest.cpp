#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"
#include "KivFileWriter.h"
#include "LogDirEntries.h"
#include "LogTestSupport.h"
#include "tests/core/ConsoleCapture.h"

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

// A run restarted within the second of the earlier run's start-up gets its file
// name: the earlier records stay, and the new ones follow as whole records after an
// empty line, also when the earlier run was killed inside a record.
TEST_F(FileWriterTest, AnExistingFileIsContinuedAfterItsLastByte) {
    const std::string whole = record_of_size(100).getLineLogInfo();
    const std::string header = whole.substr(0, whole.find('\n') + 1);
    const struct {
        const char* name;
        std::string earlier;
        std::string closing; // what the writer adds before its first record
    } cases[] = {
        {"empty file", "", ""},
        {"whole records", whole + whole, ""},
        {"cut inside a line", whole + header.substr(0, 10), "\n\n"},
        {"cut after its header line", whole + header, "\n"},
        {"a lone line end", "\n", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir dir;
        std::ofstream(dir.path() / "f.log.1.txt", std::ios::binary) << c.earlier;
        FileWriter writer(dir.dir(), "f.log", 5);
        const KivLogLine first = record_of_size(300);
        const KivLogLine second = record_of_size(200);
        writer.write(first);
        writer.write(second);
        const std::string added = first.getLineLogInfo() + second.getLineLogInfo();
        writer.close();
        EXPECT_EQ(logtest::read_file(dir.path() / "f.log.1.txt"), c.earlier + c.closing + added);
    }
}

TEST_F(FileWriterTest, BytesOfAnEarlierRunCountTowardTheRollSize) {
    std::ofstream(file(1), std::ios::binary) << std::string(kFiveMiB - 102, 'e') << "\n\n";
    FileWriter writer(m_dir.dir(), "w.log", 5);
    writer.write(record_of_size(100)); // exactly at the roll size
    EXPECT_EQ(size_of(1), kFiveMiB);
    EXPECT_FALSE(fs::exists(file(2)));
    writer.write(record_of_size(100));
    EXPECT_EQ(size_of(1), kFiveMiB + 100);
    EXPECT_TRUE(fs::exists(file(2)));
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

// What is written to standard error meanwhile, in a file of its own.
class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO)) {
        EXPECT_TRUE(m_file != nullptr && m_saved >= 0);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        kivtest::writeOutConsole();
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = pread(fileno(m_file), chunk, sizeof(chunk), static_cast<off_t>(text.size()))) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }

private:
    std::FILE* m_file;
    int m_saved;
};

// A record carrying `number` as its only argument.
KivLogLine numbered_record(uint64_t number) {
    KivLogLine line(LogLevel::INFO, "w", "w", 1);
    line << number;
    return line;
}

// The numbers of a file's records; fails the test unless each is a whole record.
std::vector<uint64_t> record_numbers(const fs::path& file) {
    std::vector<uint64_t> numbers;
    const std::string text = logtest::read_file(file);
    EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) << file << " ends in a cut record";
    for (const std::string& record : logtest::split_records(text)) {
        const auto header = logtest::parse_header(record);
        uint64_t number = 0;
        EXPECT_TRUE(header && std::sscanf(header->rest.c_str(), "%" SCNu64 " ", &number) == 1) << record;
        numbers.push_back(number);
    }
    return numbers;
}

// A log file that cannot be opened, at start-up or later, or that loses its name, is
// opened again by a record that comes a second or more after the last try; the
// directory is made again, and standard error says once per outage why the file is missing.
TEST_F(FileWriterTest, ALogFileOutOfReachIsOpenedAgainAboutOnceASecond) {
    using std::chrono::milliseconds;
    const fs::path blocker = m_dir.path() / "blocked";
    const struct {
        const char* name;
        fs::path dir;
        std::function<void()> cutOff; // before the writer starts, or after a record reached the file
        bool atStartUp;
        int outages;                  // after start-up: each once the file was reached again
        milliseconds blockedFor;      // then the blocker goes
        // The first record that can reach the file again: a second after the last try.
        milliseconds earliest;
        const char* reason; // of the line on standard error; none when empty
    } cases[] = {
        // Tried at start-up and a second later, in vain; the line comes once.
        {"directory that cannot be made at start-up", blocker / "logs", [&] { std::ofstream(blocker) << "a file"; },
         true, 1, milliseconds(1500), milliseconds(1500), "Not a directory"},
        // Found gone a second after the open, made again a second after that.
        {"directory removed while the file is open", m_dir.path() / "gone",
         [&] { fs::remove_all(m_dir.path() / "gone"); }, false, 1, milliseconds(0), milliseconds(2000),
         "No such file or directory"},
        // The reopen between the outages makes the second one worth a line of its own.
        {"directory removed again once the file is back", m_dir.path() / "gone",
         [&] { fs::remove_all(m_dir.path() / "gone"); }, false, 2, milliseconds(0), milliseconds(2000),
         "No such file or directory"},
        {"file removed while open", m_dir.path() / "kept",
         [&] { fs::remove(m_dir.path() / "kept" / "w.log.1.txt"); }, false, 1, milliseconds(0), milliseconds(1000),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(m_dir.path() / "gone");
        fs::create_directories(m_dir.path() / "kept");
        const fs::path file = c.dir / "w.log.1.txt";
        StderrCapture errors;
        // When the last try before the outage was made, or earlier.
        auto start = std::chrono::steady_clock::now();
        if (c.atStartUp) {
            c.cutOff();
        }
        FileWriter writer(c.dir.string() + "/", "w.log", 5);
        uint64_t next = 0;
        writer.write(numbered_record(next++));
        for (int outage = 1; outage <= c.outages; ++outage) {
            SCOPED_TRACE("outage " + std::to_string(outage));
            if (!c.atStartUp) {
                c.cutOff();
            }
            // Records come every 10 ms until one reaches the file again.
            bool blocked = c.atStartUp;
            auto lastWrite = start;
            while (!fs::exists(file) || fs::file_size(file) == 0) {
                lastWrite = std::chrono::steady_clock::now();
                const auto elapsed = lastWrite - start;
                ASSERT_TRUE(elapsed < std::chrono::seconds(10)) << "no record reached " << file << " again within 10 s";
                if (blocked && elapsed >= c.blockedFor) {
                    fs::remove(blocker);
                    blocked = false;
                }
                writer.write(numbered_record(next++));
                std::this_thread::sleep_for(milliseconds(10));
            }
            const auto reached =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
            EXPECT_GE(reached, c.earliest.count()) << "ms: tried again before a second had passed";
            // A busy machine delays the records that bring the next try, and so the try.
            EXPECT_LT(reached, (c.earliest + std::chrono::seconds(3)).count()) << "ms";
            // The record that reached the file opened it: the next outage is timed from there.
            start = lastWrite;
        }

        // The file goes on with whole records, from the one that opened it.
        const uint64_t first = next - 1;
        writer.write(numbered_record(next++));
        writer.close();
        EXPECT_EQ(record_numbers(file), (std::vector<uint64_t>{first, first + 1}));
        std::string lines;
        for (int outage = 0; c.reason[0] != '\0' && outage < c.outages; ++outage) {
            lines += "kivsecRovav: cannot open log file " + file.string() + ": " + c.reason +
                     "; logging to the console only until it opens\n";
        }
        EXPECT_EQ(errors.text(), lines);
    }
}

// Opening prunes only when it succeeds: a file that cannot be opened must not cost
// an older log while it writes nothing.
TEST_F(FileWriterTest, AFileThatCannotBeOpenedPrunesNothing) {
    const std::time_t base = std::time(nullptr) - 100000;
    // One more than pruning keeps.
    for (int i = 0; i < 31; ++i) {
        make_file(m_dir.path() / ("old" + std::to_string(i)), base + i);
    }
    fs::create_directory(file(1)); // in the file's place
    const std::set<std::string> before = entry_names(m_dir.path());
    StderrCapture errors;
    FileWriter writer(m_dir.dir(), "w.log", 5);
    writer.write(record_of_size(100));
    writer.close();
    EXPECT_EQ(entry_names(m_dir.path()), before);
    EXPECT_NE(errors.text().find(": Is a directory;"), std::string::npos) << errors.text();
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
