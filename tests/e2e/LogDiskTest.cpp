#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/DaemonWorld.h"
#include "tests/e2e/SmallDisk.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

namespace fs = std::filesystem;

// With the first file, the 30 entries that pruning keeps.
constexpr int kOlderLogs = 29;
constexpr size_t kRollSize = 5 * 1024 * 1024;
// Beyond one roll size of records that the full disk refuses.
constexpr size_t kEchoedBytes = 6 * 1024 * 1024;

std::set<std::string> entryNames() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(kLogDir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

class LogWorld : public DaemonWorld {
protected:
    // Relays commands until done() holds or the echo has grown by `cap` bytes.
    ::testing::AssertionResult relayUntil(const std::function<bool()>& done, size_t cap) {
        const size_t limit = m_daemon->stdoutText().size() + cap;
        return relayWhile([&] { return !done() && m_daemon->stdoutText().size() < limit; });
    }
};

class LogDisk : public LogWorld {
protected:
    SmallDisk m_disk{kLogDir, 8 * 1024 * 1024};
};

TEST_F(LogDisk, FullLogDirectoryLosesNoOlderLogThenLoggingResumesAndRollsAtFiveMiB) {
    ASSERT_TRUE(m_disk.mounted());
    const std::time_t base = std::time(nullptr) - 100000;
    std::set<std::string> older;
    for (int i = 0; i < kOlderLogs; ++i) {
        const std::string name = "20200101_0000" + std::to_string(10 + i) + ".log.1.txt";
        std::ofstream(kLogDir / name) << "an older run\n";
        const timespec times[2] = {{base + i, 0}, {base + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (kLogDir / name).c_str(), times, 0), 0);
        older.insert(name);
    }
    // Room for the first records only; the rest meets a full disk, one cut on the way.
    ASSERT_NO_FATAL_FAILURE(m_disk.fillLeaving(2 * SmallDisk::page()));

    startAllPeers();
    startDaemon();
    waitForAllConnections();
    ASSERT_TRUE(relayUntil([] { return false; }, kEchoedBytes));
    ASSERT_TRUE(roundTrip("still relaying")) << "the daemon stopped relaying on a full log disk";

    std::vector<fs::path> runFiles;
    for (const auto& file : daemonLogFiles()) {
        if (!older.count(file.filename().string())) runFiles.push_back(file);
    }
    ASSERT_EQ(runFiles.size(), 1u) << "a full disk rolled into more files";
    const fs::path first = runFiles.front();
    std::set<std::string> expected = older;
    expected.insert({first.filename().string(), "fill"});
    EXPECT_EQ(entryNames(), expected);

    // Room again: the next records reach the file, right after the last whole one,
    // and the file rolls once it holds 5 MiB.
    m_disk.removeFiller();
    const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "room again");
    ASSERT_TRUE(seq);
    const std::string marker = "recv seqid: " + std::to_string(*seq) + " ";
    ASSERT_TRUE(waitUntil([&] { return readFile(first).find(marker) != std::string::npos; }, kWait))
        << "no record reached the file once there was room";
    EXPECT_TRUE(m_daemon->waitForOutput(marker, kWait)) << "the console echo stopped";
    std::string second = first.string();
    second.replace(second.size() - std::string(".1.txt").size(), 2, ".2");
    ASSERT_TRUE(relayUntil([&] { return fs::exists(second); }, 2 * kEchoedBytes));
    ASSERT_TRUE(fs::exists(second));

    ASSERT_TRUE(m_daemon->sendSignal(SIGTERM));
    ASSERT_TRUE(m_daemon->waitForExit(kWait));
    const std::string log = readFile(first);
    EXPECT_NE(log.find("tcpserver init"), std::string::npos);
    EXPECT_NE(log.find(marker), std::string::npos);
    EXPECT_EQ(firstBrokenRecord(log), "");
    ASSERT_GT(log.size(), kRollSize);
    const size_t lastRecord = log.rfind("\n\n", log.size() - 3) + 2;
    EXPECT_LE(lastRecord, kRollSize) << "rolled only after the record that passed 5 MiB";
    EXPECT_EQ(firstBrokenRecord(readFile(second)), "");

    // That roll prunes the oldest log, as any roll does with 30 entries.
    expected.erase(*older.begin());
    expected.insert(fs::path(second).filename().string());
    EXPECT_EQ(entryNames(), expected);
}

// TZ for the daemons started while it lives.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone.c_str(), 1);
    }
    ~ScopedTimeZone() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

// The first log file of a daemon started at `when` in UTC.
fs::path firstLogFileAt(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char name[32];
    std::strftime(name, sizeof(name), "%Y%m%d_%H%M%S.log.1.txt", &parts);
    return kLogDir / name;
}

// A supervisor restarts a killed daemon at once, within the second of its start-up:
// both runs get the same file name, the new run continues the file, and the killed
// run's records stay in it. So that a busy machine's slow start-up cannot miss that
// second, the killed run's log also lies under the name of every second in which the
// restart may begin.
TEST_F(LogWorld, ARestartUnderTheSameFileNameKeepsTheKilledRunsLog) {
    constexpr auto kStartUpSlack = 20s;
    const ScopedTimeZone utc("UTC0");
    ASSERT_NO_FATAL_FAILURE(startDaemonWithoutConfig());
    ASSERT_TRUE(waitUntil([] { return !daemonLogFiles().empty(); }, kStartup)) << "the first run opened no log file";
    const fs::path first = daemonLogFiles().at(0);
    ASSERT_TRUE(waitUntil([&] { return readFile(first).find("tcpserver init") != std::string::npos; }, kStartup))
        << "the first run's start-up record did not reach its log file";
    ASSERT_TRUE(m_daemon->sendSignal(SIGKILL));
    ASSERT_TRUE(m_daemon->waitForExit(kWait));
    const std::string killed = readFile(first);

    const auto restart = std::chrono::system_clock::now();
    for (auto second = 0s; second <= kStartUpSlack; ++second) {
        const fs::path file = firstLogFileAt(restart + second);
        if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << killed;
    }
    ASSERT_NO_FATAL_FAILURE(startDaemonWithoutConfig());
    ASSERT_TRUE(m_daemon->waitForOutput("tcpserver init", kStartup)) << "the second run did not start";
    std::optional<fs::path> continued;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& file : daemonLogFiles()) {
                if (occurrences(readFile(file), "tcpserver init") == 2) continued = file;
            }
            return continued.has_value();
        },
        kWait))
        << "no log file holds both start-up records; the second run's output:\n" << m_daemon->stdoutText();

    const std::string log = readFile(*continued);
    EXPECT_EQ(log.substr(0, killed.size()), killed) << "the killed run's records are not the file's first";
    EXPECT_EQ(recordSources(log, "tcpserver init \n\n"),
              (std::vector<std::string>{"comm-client/main:serveInit", "comm-client/main:serveInit"}))
        << log;
    EXPECT_EQ(firstBrokenRecord(log), "");
}

// An operator's clean-up removes the log directory while the daemon relays under
// load: standard error says that the log file cannot be opened, and once the
// directory is back, records reach a log file again, whole.
TEST_F(LogWorld, ALogDirectoryRemovedWhileRelayingGetsRecordsAgainOnceItIsBack) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    ASSERT_TRUE(relayUntil([] { return false; }, 256 * 1024));
    // Whichever file of the run: until the once-a-second check notices, records go on
    // into the removed file, and may roll it.
    std::string runName = daemonLogFiles().at(0).filename().string();
    runName.erase(runName.size() - std::string("1.txt").size());
    const std::regex line("kivsecRovav: cannot open log file " + kLogDir.string() + "/" +
                          std::regex_replace(runName, std::regex(R"(\.)"), R"(\.)") +
                          R"([0-9]+\.txt: No such file or directory; logging to the console only until it opens\n)");
    const auto said = [&] { return std::regex_search(m_daemon->stderrText(), line); };

    // Repeated: the daemon may open its file again while the directory is being removed.
    ASSERT_TRUE(waitUntil(
        [] {
            std::error_code ec;
            fs::remove_all(kLogDir, ec);
            return !fs::exists(kLogDir);
        },
        kWait));
    const auto removed = std::chrono::steady_clock::now();
    ASSERT_TRUE(relayWhile([&] { return !said() && std::chrono::steady_clock::now() - removed < 10s; }));
    ASSERT_TRUE(said()) << "within 10 s of the removal standard error did not say that the log file cannot be "
                           "opened:\n"
                        << m_daemon->stderrText();

    fs::create_directories(kLogDir);
    const auto back = std::chrono::steady_clock::now();
    const auto reached = [] {
        const auto files = daemonLogFiles();
        return !files.empty() && fs::file_size(files[0]) > 0;
    };
    ASSERT_TRUE(relayWhile([&] { return !reached() && std::chrono::steady_clock::now() - back < 10s; }));
    ASSERT_TRUE(reached()) << "no record reached a log file within 10 s of the directory's return";

    const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "back");
    ASSERT_TRUE(seq);
    const std::string marker = "recv seqid: " + std::to_string(*seq) + " ";
    const auto files = daemonLogFiles();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return readFile(files[0]).find(marker) != std::string::npos; }, kWait))
        << "a record of a command relayed after the return is missing from " << files[0];
    ASSERT_TRUE(roundTrip("still relaying"));

    ASSERT_TRUE(m_daemon->sendSignal(SIGTERM));
    ASSERT_TRUE(m_daemon->waitForExit(kWait));
    EXPECT_EQ(firstBrokenRecord(readFile(files[0])), "");
    EXPECT_EQ(occurrences(m_daemon->stderrText(), "cannot open log file"), 1u) << m_daemon->stderrText();
}

// A rotation that copies the log and truncates it in place, repeated while commands
// are relayed: the file goes on at its new end, with whole records and no hole.
TEST_F(LogWorld, ALogFileTruncatedInPlaceWhileRelayingGoesOnWithWholeRecords) {
    constexpr int kTruncations = 5;
    constexpr size_t kBetween = 128 * 1024;  // of echo between two truncations
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    ASSERT_TRUE(relayUntil([] { return false; }, kBetween));
    const fs::path file = daemonLogFiles().at(0);

    int truncations = 0;
    size_t next = m_daemon->stdoutText().size() + kBetween;
    ASSERT_TRUE(relayUntil(
        [&] {
            if (m_daemon->stdoutText().size() < next) return false;
            if (truncations == kTruncations) return true;
            fs::resize_file(file, 0);
            ++truncations;
            next = m_daemon->stdoutText().size() + kBetween;
            return false;
        },
        2 * kTruncations * kBetween + kEchoedBytes));
    ASSERT_EQ(truncations, kTruncations) << "the relay ended before every truncation was made";
    ASSERT_TRUE(roundTrip("after the truncations"));

    ASSERT_TRUE(m_daemon->sendSignal(SIGTERM));
    ASSERT_TRUE(m_daemon->waitForExit(kWait));
    EXPECT_EQ(daemonLogFiles(), std::vector<fs::path>{file}) << "the log rolled on bytes the truncations took away";
    const std::string log = readFile(file);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find('\0'), std::string::npos) << "a hole of NUL bytes at offset " << log.find('\0');
    EXPECT_EQ(firstBrokenRecord(log), "");
}
