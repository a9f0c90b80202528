// The log started as the daemon starts it, each start in a child process
// (tests/log/LogChild.cpp) with a temporary log directory.
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogChildRun.h"
#include "LogDirEntries.h"
#include "LogTestSupport.h"

namespace fs = std::filesystem;
using logtest::ChildResult;
using logtest::log_files;
using logtest::run_child;

namespace {

// Parses the leading YYYYmmdd_HHMMSS of a log file name as local time. strptime stops at the end
// of the pattern, so the ".log.1.txt" that follows is ignored. tm_isdst = -1 lets mktime work out
// daylight saving itself rather than shifting the result by an hour.
std::time_t local_time_of_name(const std::string& name) {
    std::tm parts{};
    EXPECT_NE(strptime(name.c_str(), "%Y%m%d_%H%M%S", &parts), nullptr) << name;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// Covers three cases. In the first, the directory and its parents are missing and start-up must
// create them. In the second, forty old entries are present and must be pruned. In the third, the
// console is off, so nothing reaches standard output.
TEST(KivLogStartTest, StartUpOpensAFileNamedAfterTheStartTime) {
    const struct {
        const char* name;
        const char* mode;
        bool populate;
        bool echoed;
    } cases[] = {
        {"missing directory and parents", "start", false, true},
        {"forty entries present", "start", true, true},
        {"console off", "quiet", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logtest::TempDir temp;
        // Only the populated case logs into the temporary directory itself; the others nest three
        // levels that do not exist yet.
        const fs::path dir = c.populate ? temp.path() : temp.path() / "a" / "b" / "c";
        if (c.populate) {
            // A base 100000 s back puts every prepared entry well before the file the child opens.
            logtest::populate_forty_entries(dir, std::time(nullptr) - 100000);
        }

        // time() truncates to whole seconds, as the file name does, so the name's start time must
        // fall between before and after.
        const std::time_t before = std::time(nullptr);
        const ChildResult child = run_child({c.mode, dir.string() + "/"});
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

        const auto files = log_files(dir);
        // The child logs a single record, so exactly one file matching the log name pattern may
        // appear.
        ASSERT_EQ(files.size(), 1u);
        const std::string name = files[0].filename().string();
        EXPECT_TRUE(name.size() > 10 && name.compare(name.size() - 10, 10, ".log.1.txt") == 0) << name;
        const std::time_t started = local_time_of_name(name);
        EXPECT_GE(started, before);
        EXPECT_LE(started, after);

        const std::string text = logtest::read_file(files[0]);
        const auto header = logtest::parse_header(text);
        ASSERT_TRUE(header) << text;
        EXPECT_EQ(header->level, "INFO");
        // The header names the statement in LogChild's main as file:function:digits followed by 行.
        const std::string prefix = "tests/log/LogChild:main:";
        const std::string suffix = "行";
        const std::string& location = header->location;
        ASSERT_GT(location.size(), prefix.size() + suffix.size()) << location;
        EXPECT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
        EXPECT_EQ(location.compare(location.size() - suffix.size(), suffix.size(), suffix), 0) << location;
        EXPECT_TRUE(logtest::all_digits(
            location.substr(prefix.size(), location.size() - prefix.size() - suffix.size())))
            << location;
        // The message is followed by a space and then a blank line.
        EXPECT_EQ(header->rest, "tcpserver init \n\n");
        // With the console on, the echo matches the file byte for byte; with it off, the echo is
        // empty.
        EXPECT_EQ(child.output, c.echoed ? text : "");
        if (c.populate) {
            // The 36 files, lnk, dng, ff and sk make 40 counted entries, 41 with the new file.
            // Pruning to 30 keeps the new file, lnk, ff, sk and r10 to r35 (26 files), and drops
            // r00 to r09 and dng.
            EXPECT_EQ(logtest::entry_names(dir), logtest::pruned_forty_entries(name));
        }
    }
}

// Without a usable log directory the daemon keeps its console echo and says why
// the directory stays empty.
TEST(KivLogStartTest, UnusableLogDirectoryIsReportedAndTheEchoGoesOn) {
    // /proc allows no directory to be created, so the log file cannot open.
    const ChildResult child = run_child({"start", "/proc/no-such-dir/"});
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_NE(child.output.find("tcpserver init"), std::string::npos) << child.output;
    const std::string prefix = "kivsecRovav: cannot open log file /proc/no-such-dir/";
    const std::string suffix = ".log.1.txt: No such file or directory; logging to the console only until it opens\n";
    const std::string& line = child.errors;
    // Fifteen characters of start time between the fixed parts leave room for exactly this one
    // line on standard error.
    ASSERT_EQ(line.size(), prefix.size() + 15 + suffix.size()) << line; // the start time, YYYYmmdd_HHMMSS
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    EXPECT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix), 0) << line;
}

// Records longer than one write that a pipe keeps whole, echoed by two threads while
// two others echo short ones, still reach standard output whole and each once.
TEST(KivLogStartTest, LongAndShortRecordsOfConcurrentThreadsAreEchoedWhole) {
    // About 3.6 MB: within the console's buffer, so that none is dropped however
    // slowly this test reads.
    const int perThread = 300;
    logtest::TempDir dir;
    const ChildResult child = run_child({"long", dir.dir(), std::to_string(perThread)});
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;

    const auto echoed = logtest::split_records(child.output);
    // Four threads of 300 records give 1200 records, each of which must appear exactly once.
    ASSERT_EQ(echoed.size(), 4u * perThread);
    std::vector<int> next(4, 0);
    for (const auto& record : echoed) {
        const std::string arguments = logtest::arguments_of(record);
        int t = -1;
        int i = -1;
        // Each streamed argument is followed by a space. Thread 2's record 7, for example, reads
        // "t 2 r 7 " followed by 6000 'c' and a space.
        ASSERT_EQ(std::sscanf(arguments.c_str(), "t %d r %d ", &t, &i), 2) << record.substr(0, 200);
        ASSERT_TRUE(t >= 0 && t < 4) << record.substr(0, 200);
        const std::string numbers = "t " + std::to_string(t) + " r " + std::to_string(i) + " ";
        // Only even threads pad, with their own letter: 'a' for thread 0 and 'c' for thread 2.
        const std::string pad = t % 2 == 0 ? std::string(6000, static_cast<char>('a' + t)) + " " : "";
        EXPECT_EQ(arguments, numbers + pad) << "thread " << t;
        // next[t] requires each thread's records in their logged order, so a lost or repeated
        // record shows as a gap or a repeat.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

} // namespace
