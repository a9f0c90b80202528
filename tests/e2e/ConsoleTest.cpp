#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/core/JoiningThread.h"
#include "tests/e2e/DaemonWorld.h"
#include "tests/peerkit/Envelope.h"

using namespace kiv::e2e;
using namespace Kiv::ComDefine;

namespace {

// Beyond the console's 4 MiB buffer and what a pipe or terminal holds itself.
constexpr size_t kBeyondTheBuffer = 5 << 20;
// More than a terminal holds, well within the console's buffer.
constexpr size_t kWithinTheBuffer = 512 << 10;

const std::regex kRecord(kWholeRecordPattern);
const std::regex kDropNotice(R"(kivsecRovav: standard output was blocked, ([0-9]+) lines dropped\n)");

// An echoed or logged record, when it was logged (its time stamp, which sorts as text)
// and the thread that logged it.
struct Record {
    std::string text;
    std::string time;
    std::string thread;
};

// The daemon's output cut into records and console lines.
struct Output {
    std::vector<Record> records;
    std::vector<std::string> lines;
    // From the first piece that is neither, if any.
    std::string broken;
};

Output parse(const std::string& text) {
    Output output;
    for (auto at = text.begin(); at != text.end();) {
        std::smatch match;
        if (std::regex_search(at, text.end(), match, kRecord, std::regex_constants::match_continuous)) {
            output.records.push_back({match[0], match[1], match[3]});
            at = match[0].second;
            continue;
        }
        const auto end = std::find(at, text.end(), '\n');
        // A record cut short leaves a line of its header or an unterminated piece.
        if (*at == '[' || end == text.end()) {
            output.broken = std::string(at, text.end()).substr(0, 300);
            break;
        }
        output.lines.emplace_back(at, end + 1);
        at = end + 1;
    }
    return output;
}

// Of the records logged up to `until`, the echoed ones are, thread by thread, the
// logged ones in their order with `missing` of them left out. Later ones may race with
// the end, which stops the log before the console.
::testing::AssertionResult echoFollowsTheLog(const std::vector<Record>& echoed, const std::vector<Record>& logged,
                                             size_t missing, const std::string& until) {
    std::map<std::string, std::vector<const std::string*>> byThread;
    size_t loggedCount = 0;
    for (const auto& record : logged) {
        if (record.time > until) continue;
        byThread[record.thread].push_back(&record.text);
        ++loggedCount;
    }
    std::map<std::string, size_t> next;
    size_t echoedCount = 0;
    for (const auto& record : echoed) {
        if (record.time > until) continue;
        ++echoedCount;
        const auto& ofThread = byThread[record.thread];
        size_t& at = next[record.thread];
        const size_t from = at;
        while (at < ofThread.size() && *ofThread[at] != record.text) ++at;
        if (at == ofThread.size()) {
            const bool logged = std::any_of(ofThread.begin(), ofThread.begin() + static_cast<std::ptrdiff_t>(from),
                                            [&](const std::string* text) { return *text == record.text; });
            return ::testing::AssertionFailure() << (logged ? "echoed out of order:\n" : "echoed, never logged:\n")
                                                 << record.text;
        }
        ++at;
    }
    if (loggedCount != echoedCount + missing) {
        return ::testing::AssertionFailure() << loggedCount << " records logged, " << echoedCount << " echoed, "
                                             << missing << " reported dropped";
    }
    return ::testing::AssertionSuccess();
}

// Every log file of the run, in the order it rolled.
std::string logText() {
    auto files = daemonLogFiles();
    const auto number = [](const std::filesystem::path& file) {
        const std::string name = file.filename().string();
        return std::atoi(name.substr(name.find(".log.") + 5).c_str());
    };
    std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
    std::string text;
    for (const auto& file : files) text += readFile(file);
    return text;
}

size_t logBytes() {
    size_t bytes = 0;
    for (const auto& file : daemonLogFiles()) bytes += std::filesystem::file_size(file);
    return bytes;
}

// The numbers of the commands whose arrival the log records.
std::set<uint32_t> relayedSeqs(const std::string& log) {
    static const std::string kArrival = "recv seqid: ";
    std::set<uint32_t> seqs;
    for (size_t at = log.find(kArrival); at != std::string::npos; at = log.find(kArrival, at + 1)) {
        seqs.insert(static_cast<uint32_t>(std::strtoul(log.c_str() + at + kArrival.size(), nullptr, 10)));
    }
    return seqs;
}

// What the daemon writes to a pipe or terminal that the test holds and reads only when
// it chooses.
class HeldOutput {
public:
    explicit HeldOutput(UniqueFd fd) : m_fd(std::move(fd)) {}

    // Reads until done(text()) holds; false when the other side closed or the timeout passed first.
    bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(m_text)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (m_closed || left.count() <= 0) return false;
            pollfd readable{m_fd.get(), POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t got = read(m_fd.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            // A terminal whose other side has closed reads as EIO.
            if (got <= 0) {
                m_closed = true;
                continue;
            }
            m_text.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }
    bool readToEnd(std::chrono::milliseconds timeout) {
        return readUntil([this](const std::string&) { return m_closed; }, timeout);
    }
    bool readable() const {
        pollfd readable{m_fd.get(), POLLIN, 0};
        return poll(&readable, 1, 0) > 0;
    }
    const std::string& text() const { return m_text; }
    int fd() const { return m_fd.get(); }

private:
    UniqueFd m_fd;
    std::string m_text;
    bool m_closed = false;
};

}  // namespace

class Console : public DaemonWorld {
protected:
    // The daemon with its standard output on fd, which the test holds elsewhere.
    void startDaemonWritingTo(UniqueFd fd) {
        startAllPeers();
        ChildStdio stdio;
        stdio.stdoutFd = fd.get();
        ASSERT_NO_FATAL_FAILURE(startDaemon(kServerIp, kServerPort, stdio));
        fd.reset();
        waitForAllConnections();
    }

    // Relays until the log has grown by `bytes`: every command is answered and logged.
    void relayWhileTheLogGrowsBy(size_t bytes) {
        const size_t target = logBytes() + bytes;
        std::vector<uint32_t> seqs;
        ASSERT_TRUE(relayWhile([&] { return logBytes() < target; }, &seqs))
            << "the daemon stopped relaying while its standard output took nothing";
        ASSERT_TRUE(roundTrip("still relaying"));
        const auto seqsLogged = [&]() -> std::uint64_t {
            const auto logged = relayedSeqs(logText());
            return std::count_if(seqs.begin(), seqs.end(), [&](uint32_t seq) { return logged.count(seq) > 0; });
        };
        ASSERT_TRUE(kivtest::waitWhileProgressing([&] { return seqsLogged() == seqs.size(); },
                                                  {{"relayed commands logged", seqsLogged}}))
            << "a relayed command is missing from the log, of " << seqs.size();
    }

    // A command relayed and answered, and its last record read from output. That record
    // is handed over before the answer goes out, so every record logged before it has
    // been handed over too: the end writes them all to the log and the console.
    struct Marker {
        std::string record;  // its argument line
        std::string time;    // its time stamp
    };
    Marker relayMarker(HeldOutput& output) {
        const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "marker");
        if (!seq || !m_server->waitForAnswer(*seq, kWait)) {
            ADD_FAILURE() << "the marker command was not answered";
            return {};
        }
        Marker marker{"ret seqid:  " + std::to_string(*seq) + " \n", ""};
        if (!output.readUntil([&](const std::string& t) { return t.find(marker.record) != std::string::npos; },
                              kStartup)) {
            ADD_FAILURE() << "the marker command's last record was not echoed";
            return {};
        }
        const std::string& text = output.text();
        const size_t header = text.rfind('\n', text.find(marker.record) - 2) + 1;
        marker.time = text.substr(header + 1, text.find(']', header) - header - 1);
        return marker;
    }

    // Ends the daemon, reading the rest of its output meanwhile.
    void endDaemon(HeldOutput& output) {
        ASSERT_TRUE(m_daemon->sendSignal(SIGTERM));
        ASSERT_TRUE(output.readToEnd(kWait)) << "the daemon's output did not end after SIGTERM";
        ASSERT_TRUE(m_daemon->waitForExit(kWait)) << "the daemon did not end on SIGTERM";
    }
};

TEST_F(Console, UnreadPipeStopsNeitherRelayNorLogAndOnceReadShowsWholeLinesAndOneDropCount) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    HeldOutput output{UniqueFd(ends[0])};
    ASSERT_NO_FATAL_FAILURE(startDaemonWritingTo(UniqueFd(ends[1])));
    ASSERT_NO_FATAL_FAILURE(relayWhileTheLogGrowsBy(kBeyondTheBuffer));

    // Read again: the buffer comes out, then the count of what did not fit, then what
    // came after.
    ASSERT_TRUE(output.readUntil([](const std::string& t) { return t.find(" lines dropped\n") != std::string::npos; },
                                 kStartup))
        << "no drop notice";
    const Marker after = relayMarker(output);
    ASSERT_FALSE(after.time.empty());
    ASSERT_NO_FATAL_FAILURE(endDaemon(output));

    const Output echoed = parse(output.text());
    EXPECT_EQ(echoed.broken, "");
    std::vector<size_t> dropCounts;
    for (const auto& line : echoed.lines) {
        std::smatch match;
        if (std::regex_match(line, match, kDropNotice)) dropCounts.push_back(std::stoul(match[1]));
    }
    ASSERT_EQ(dropCounts.size(), 1u);
    EXPECT_GT(dropCounts[0], 0u);
    EXPECT_LT(output.text().find("lines dropped\n"), output.text().find(after.record));

    const std::string log = logText();
    EXPECT_EQ(firstBrokenRecord(log), "");
    EXPECT_TRUE(echoFollowsTheLog(echoed.records, parse(log).records, dropCounts[0], after.time));
}

// A terminal stopped with Ctrl-S for less than the console holds: nothing is lost.
TEST_F(Console, StoppedTerminalStopsNeitherRelayNorLogAndOnceResumedShowsEveryRecord) {
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    UniqueFd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.get(), 0) << std::strerror(errno);
    termios settings{};
    ASSERT_EQ(tcgetattr(terminal.get(), &settings), 0);
    // Lines as written, no \r added; Ctrl-S and Ctrl-Q keep their meaning.
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    settings.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(terminal.get(), TCSANOW, &settings), 0);
    HeldOutput output(std::move(master));
    ASSERT_EQ(write(output.fd(), "\x13", 1), 1);

    ASSERT_NO_FATAL_FAILURE(startDaemonWritingTo(std::move(terminal)));
    ASSERT_NO_FATAL_FAILURE(relayWhileTheLogGrowsBy(kWithinTheBuffer));
    EXPECT_FALSE(output.readable()) << "the stopped terminal showed output";

    ASSERT_EQ(write(output.fd(), "\x11", 1), 1);
    // Read before the end, so that the end's bounded wait for the console is not spent on it.
    const auto headers = [](const std::string& text) { return occurrences(text, "行]\n"); };
    const size_t logged = headers(logText());
    ASSERT_TRUE(output.readUntil([&](const std::string& t) { return headers(t) >= logged; }, kStartup))
        << "the terminal showed " << headers(output.text()) << " of " << logged << " records";
    const Marker last = relayMarker(output);
    ASSERT_FALSE(last.time.empty());
    ASSERT_NO_FATAL_FAILURE(endDaemon(output));

    const Output echoed = parse(output.text());
    EXPECT_EQ(echoed.broken, "");
    for (const auto& line : echoed.lines) EXPECT_FALSE(std::regex_match(line, kDropNotice)) << line;
    const std::string log = logText();
    EXPECT_EQ(firstBrokenRecord(log), "");
    EXPECT_TRUE(echoFollowsTheLog(echoed.records, parse(log).records, 0, last.time));
}

// SIGTERM to every thread of a daemon that logs flat out, again and again until it
// has ended, as a supervisor that repeats its SIGTERM does: the daemon ends by it,
// promptly, and every record of its log file reached standard output, whole.
TEST_F(Console, SigtermToEveryThreadOfADaemonBusyLoggingLosesNoRecordOnTheConsole) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    HeldOutput output{UniqueFd(ends[0])};
    ASSERT_NO_FATAL_FAILURE(startDaemonWritingTo(UniqueFd(ends[1])));
    kivtest::JoiningThread reader([&] { output.readToEnd(10min); });

    // Commands without pause, at most 300 unanswered, until the daemon has ended.
    kivtest::JoiningThread load([&](const kivtest::StopFlag& ended) {
        const size_t before = m_server->answers().size();
        for (size_t sent = 0; !ended.load();) {
            if (sent - (m_server->answers().size() - before) >= 300) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (!m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "c" + std::to_string(sent++))) break;
        }
    });
    const size_t busy = logBytes() + (1 << 20);
    const auto wasBusy = kivtest::waitWhileProgressing([&] { return logBytes() >= busy; },
                                                       {{"bytes of log", [] { return logBytes(); }}});

    const auto storm = std::chrono::steady_clock::now();
    std::optional<ProcessExit> end;
    while (!(end = m_daemon->waitForExit(1ms)) && std::chrono::steady_clock::now() - storm < kStartup) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(m_daemon->pid()) + "/task")) {
            syscall(SYS_tgkill, m_daemon->pid(), std::atoi(task.path().filename().c_str()), SIGTERM);
        }
    }
    const auto took = std::chrono::steady_clock::now() - storm;
    load.stop();
    reader.join();
    ASSERT_TRUE(wasBusy) << "the log did not grow by 1 MiB under load";
    ASSERT_TRUE(end) << "the daemon had not ended after " << kStartup.count() << " s of SIGTERM";
    EXPECT_EQ(end->signal, SIGTERM);
    EXPECT_LT(took, kWait) << "the end took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";

    const Output echoed = parse(output.text());
    EXPECT_EQ(echoed.broken, "");
    std::set<std::string> echoedTexts;
    for (const auto& record : echoed.records) echoedTexts.insert(record.text);
    const Output logged = parse(logText());
    EXPECT_EQ(logged.broken, "");
    size_t missing = 0;
    for (const auto& record : logged.records) missing += echoedTexts.count(record.text) == 0;
    EXPECT_EQ(missing, 0u) << "of " << logged.records.size() << " records in the log file, never echoed";
}

// A peer can make the protobuf runtime report (here with a sender name that is not
// UTF-8): the report reaches standard error in the runtime's own form.
TEST_F(Console, ProtobufRuntimeReportsReachStandardErrorInTheRuntimesOwnForm) {
    startAllPeers();
    startDaemon();
    waitForAllConnections();
    const auto audit = auditConnection();
    ASSERT_TRUE(audit);
    audit->sendMessage(peerkit::makeMessage("\xFF", peerkit::kDaemonId, 6000, PackDataReq,
                                            peerkit::businessData(Module_HostInfo, hostInfo_getSystemRes, "x")));
    const std::regex report(
        R"(\[libprotobuf ERROR [^ \]]+:[0-9]+\] String field 'Kiv\.Business\.MessageData\.strFromUserId' )"
        R"(contains invalid UTF-8 data when parsing a protocol buffer\. Use the 'bytes' type if you intend to )"
        R"(send raw bytes\. \n)");
    EXPECT_TRUE(waitUntil([&] { return std::regex_search(m_daemon->stderrText(), report); }, kWait))
        << m_daemon->stderrText();
}

namespace {

struct ClosedStreams {
    const char* name;
    std::vector<int> closed;
};

void PrintTo(const ClosedStreams& streams, std::ostream* out) { *out << streams.name; }

bool isClosed(int fd, const ClosedStreams& streams) {
    return std::find(streams.closed.begin(), streams.closed.end(), fd) != streams.closed.end();
}

}  // namespace

class ClosedAtStart : public DaemonWorld, public ::testing::WithParamInterface<ClosedStreams> {};

// Standard error is written to while the log is open (a sender name that is not UTF-8
// makes the protobuf runtime report): a closed one must not have become the log file.
TEST_P(ClosedAtStart, DaemonRelaysAndItsLogHoldsOnlyWholeRecords) {
    startAllPeers();
    ChildStdio stdio;
    stdio.closed = GetParam().closed;
    ASSERT_NO_FATAL_FAILURE(startDaemon(kServerIp, kServerPort, stdio));
    waitForAllConnections();
    int windows = 0;
    std::vector<uint32_t> seqs;
    ASSERT_TRUE(relayWhile([&] { return windows++ < 2; }, &seqs));
    const auto policy = policyConnection();
    ASSERT_TRUE(policy);
    // An acknowledgement is parsed and dropped; the round trip behind it on the same
    // connection comes back once it has been parsed.
    policy->sendMessage(peerkit::makeMessage("\xFF", peerkit::kDaemonId, 6000, PackDataAck,
                                            peerkit::businessData(Module_HostInfo, hostInfo_getSystemRes, "x")));
    ASSERT_TRUE(roundTrip("relayed"));
    ASSERT_TRUE(m_daemon->sendSignal(SIGTERM));
    ASSERT_TRUE(m_daemon->waitForExit(kWait));
    if (!isClosed(STDERR_FILENO, GetParam())) {
        EXPECT_NE(m_daemon->stderrText().find("contains invalid UTF-8 data"), std::string::npos)
            << "the protobuf runtime did not report:\n" << m_daemon->stderrText();
    }

    const auto files = daemonLogFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string log = readFile(files[0]);
    EXPECT_EQ(firstBrokenRecord(log), "");
    EXPECT_EQ(log.find("tcpserver init"), log.find("]\n") + 2) << "the first record is not the start-up record";
    EXPECT_EQ(relayedSeqs(log).count(seqs.back()), 1u);
}

INSTANTIATE_TEST_SUITE_P(, ClosedAtStart,
                         ::testing::Values(ClosedStreams{"Stdin", {STDIN_FILENO}},
                                           ClosedStreams{"Stdout", {STDOUT_FILENO}},
                                           ClosedStreams{"Stderr", {STDERR_FILENO}},
                                           ClosedStreams{"StdoutAndStderr", {STDOUT_FILENO, STDERR_FILENO}}),
                         [](const auto& info) { return std::string(info.param.name); });
