/*
 * End-to-end tests that start the daemon, wait for its "tcpserver init" echo on stdout, then
 * inspect the log directory. consume matches text against a small digit pattern; startupRecordAt
 * and isFirstLogFileName build on it. waitForLogText polls the first log file until the start-up
 * record appears, because the file can lag the console. One test checks that this record also
 * appears verbatim on stdout; the other sends SIGTERM and checks the record is still on disk
 * afterwards.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/DaemonProcess.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kLogDir = "/var/log/kivsecRovav";

// Returns an empty list when the directory does not exist yet, so callers can poll before the
// daemon creates it.
std::vector<fs::path> logFiles() {
    std::vector<fs::path> files;
    if (fs::exists(kLogDir)) {
        for (const auto& entry : fs::directory_iterator(kLogDir)) files.push_back(entry.path());
    }
    return files;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Consumes `shape` from text[pos]: '9' stands for one digit, '+' for one or more
// digits, any other character for itself.
bool consume(const std::string& text, size_t& pos, const std::string& shape) {
    // Bounds-checked, so a pattern longer than the text fails instead of reading past its end.
    auto digit = [&](size_t at) { return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); };
    for (char c : shape) {
        if (c == '9') {
            // pos moves on even on failure; callers ignore pos once false is returned.
            if (!digit(pos++)) return false;
        } else if (c == '+') {
            // '+' needs at least one digit: against "12行", it consumes "12" and stops at the next
            // character.
            if (!digit(pos)) return false;
            while (digit(pos)) ++pos;
        } else if (pos >= text.size() || text[pos++] != c) {
            return false;
        }
    }
    return true;
}

// Length of the start-up record at text[pos], or 0 when another text stands there.
size_t startupRecordAt(const std::string& text, size_t pos) {
    const size_t begin = pos;
    const bool match = consume(text, pos, "[9999-99-99 99:99:99.999999][INFO][+][comm-client/main:serveInit:+行]\n"
                                          "tcpserver init \n\n");
    // The length includes the trailing blank line, so substr(0, length) is the whole record.
    return match ? pos - begin : 0;
}

bool isFirstLogFileName(const std::string& name) {
    size_t pos = 0;
    // The position check rejects trailing text, e.g. "…log.1.txt.bak".
    return consume(name, pos, "99999999_999999.log.1.txt") && pos == name.size();
}

// The echo precedes the queuing of a record: the file may lag the console briefly.
std::string waitForLogText(const std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto files = logFiles();
        // The last text read is kept, so on timeout the caller gets whatever the file held,
        // possibly empty.
        if (!files.empty()) text = readFile(files[0]);
        if (startupRecordAt(text, 0) > 0) break;
        std::this_thread::sleep_for(10ms);
    }
    return text;
}

TEST(Startup, FirstRecordOfTheFirstFileIsTheStartupRecordAlsoOnStdout) {
    kiv::e2e::DaemonProcess daemon(std::nullopt);
    ASSERT_TRUE(daemon.start(KIV_DAEMON_PATH));
    ASSERT_TRUE(daemon.waitForOutput("tcpserver init", 10s)) << daemon.stdoutText();

    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(isFirstLogFileName(files[0].filename().string())) << files[0];

    const std::string log = waitForLogText(10s);
    const size_t length = startupRecordAt(log, 0);
    ASSERT_GT(length, 0u) << log;
    EXPECT_NE(daemon.stdoutText().find(log.substr(0, length)), std::string::npos) << daemon.stdoutText();
}

TEST(Startup, SigtermEndsTheDaemonWithItsLogOnDisk) {
    kiv::e2e::DaemonProcess daemon(std::nullopt);
    ASSERT_TRUE(daemon.start(KIV_DAEMON_PATH));
    ASSERT_TRUE(daemon.waitForOutput("tcpserver init", 10s));
    ASSERT_GT(startupRecordAt(waitForLogText(10s), 0), 0u);

    ASSERT_TRUE(daemon.sendSignal(SIGTERM));
    const auto exit = daemon.waitForExit(10s);
    ASSERT_TRUE(exit.has_value());
    // The daemon must end by the signal itself, not by a normal exit status.
    EXPECT_EQ(exit->signal, SIGTERM);

    const auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(startupRecordAt(readFile(files[0]), 0), 0u);
}

}  // namespace
