#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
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

class LogDisk : public DaemonWorld {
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
    // Relays commands in windows, so that the peers' recordings and the daemon's
    // queues stay small, until done() holds or the echo has grown by `cap` bytes.
    const auto relayUntil = [&](const std::function<bool()>& done, size_t cap) {
        const size_t limit = m_daemon->stdoutText().size() + cap;
        return relayWhile([&] { return !done() && m_daemon->stdoutText().size() < limit; });
    };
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
