/*
 * Runs the real daemon binary against a simulated local service, log service and management
 * server, and gives tests helpers to wait for connections, relay commands and read the daemon's
 * output and log files. The constructor creates a veth interface only when KIV_IN_NAMESPACE is
 * set. The start methods create the peers, then the daemon, whose rendered config carries the
 * server and local identities' public keys. The connection getters poll the peers' servers until a
 * connection reaches the wanted state. roundTrip and relayWhile send server commands and wait for
 * their answers, and the destructor kills the daemon and checks its stderr for sanitizer reports.
 */
#include "tests/e2e/DaemonWorld.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/peerkit/Envelope.h"

namespace kiv::e2e {

using namespace Kiv::ComDefine;

namespace {

// A nonzero status from the shell fails the test, with the command in the message; ASSERT returns
// only from this helper, so the caller goes on running.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero timeout, and one that turns true during the last 10 ms sleep is still seen.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa"
    // gives 2.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::vector<std::string> recordSources(const std::string& output, const std::string& text) {
    // A header ends in "[file:function:line行]" and the arguments follow on the next line.
    const std::string headerEnd = "行]\n";
    std::vector<std::string> sources;
    // Searching for the header end followed by text only matches records whose argument line
    // begins with text.
    for (size_t at = output.find(headerEnd + text); at != std::string::npos;
         at = output.find(headerEnd + text, at + 1)) {
        // The last '[' before the match opens the header's final field, "file:function:line行".
        const size_t open = output.rfind('[', at);
        const std::string source = output.substr(open + 1, at - open - 1);
        // For a field "Foo.cpp:run:42", the substring is "Foo.cpp:run:42", and cutting at its last
        // ':' leaves "Foo.cpp:run".
        sources.push_back(source.substr(0, source.rfind(':')));
    }
    return sources;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::filesystem::path> daemonLogFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code missing;  // a test may have removed the directory
    // With the error_code overload, a missing directory yields an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(kLogDir, missing)) {
        // Any name containing ".log." counts, such as "x.log.1.txt".
        if (entry.path().filename().string().find(".log.") != std::string::npos) files.push_back(entry.path());
    }
    return files;
}

std::string firstBrokenRecord(const std::string& text) {
    static const std::regex record(kWholeRecordPattern);
    for (auto at = text.begin(); at != text.end();) {
        std::smatch match;
        // match_continuous anchors each match at the current position, so records must follow one
        // another with nothing between them. The first position where no whole record starts
        // returns at most 300 characters from there. Empty text returns empty.
        if (!std::regex_search(at, text.end(), match, record, std::regex_constants::match_continuous)) {
            return std::string(at, text.end()).substr(0, 300);
        }
        at = match[0].second;
    }
    return {};
}

Kiv::SystemConfig::SystemServerInfo serverInfo(const std::string& ip, const std::string& port) {
    Kiv::SystemConfig::SystemServerInfo info;
    info.set_strip(ip);
    info.set_strport(port);
    return info;
}

double secondsBetween(const Kiv::Business::MessageData& earlier, const Kiv::Business::MessageData& later) {
    // The stamps are in microseconds: values 1,500,000 apart give 1.5. They are subtracted as
    // doubles, so a later frame stamped before the earlier one gives a negative result.
    return (static_cast<double>(later.ncreate_time()) - static_cast<double>(earlier.ncreate_time())) / 1e6;
}

BackgroundTraffic::BackgroundTraffic(std::function<void(int)> send)
    : m_thread([this, send = std::move(send)] {
          for (int i = 0; !m_stop.load(); ++i) {
              send(i);
              std::this_thread::sleep_for(20ms);
          }
      }) {}

BackgroundTraffic::~BackgroundTraffic() {
    // The loop only sees the flag between sends, so the join can wait for one more send plus up to
    // 20 ms.
    m_stop = true;
    m_thread.join();
}

Kiv::Business::MessageData unaskedMessage(const peerkit::PeerConnection& connection, EPackDataType kind,
                                          EModuleType module, ECmdType cmd, const std::string& data) {
    // A single counter for the whole process, shared by all connections and tests. It starts at
    // 5000 and rises by one per message.
    static std::atomic<uint32_t> seq{5000};
    return peerkit::makeMessage(connection.peerId(), peerkit::kDaemonId, seq++, kind,
                                peerkit::businessData(module, cmd, data));
}

peerkit::SimulatedLocalService::AuditRecord auditRecord(const std::string& summary, const std::string& desc) {
    peerkit::SimulatedLocalService::AuditRecord record;
    record.set_nprocessed(0);
    record.set_ntype(2);
    record.set_struser("root");
    record.set_nresult(1);
    record.set_ntime(1700000000);
    record.set_nop(1);
    record.set_strsummary(summary);
    record.set_strdesc(desc);
    record.set_nsubtype(0);
    return record;
}

DaemonWorld::DaemonWorld()
    : m_serverIdentity(peerkit::Identity::generate()), m_localIdentity(peerkit::Identity::generate()) {
    // Without the variable, no interface is made and the constructor does nothing more.
    if (std::getenv("KIV_IN_NAMESPACE") == nullptr) return;  // DaemonProcess fails the test
    const std::string name = kHostInterface;
    // A veth pair named kHostInterface and kHostInterface plus "p". Only the first end gets the
    // address and is set up.
    run("ip link add " + name + " type veth peer name " + name + "p");
    run("ip addr add " + std::string(kHostIp) + "/24 dev " + name);
    run("ip link set " + name + " up");
}

DaemonWorld::~DaemonWorld() {
    if (!m_daemon) return;
    // Ended and drained first: a report written just before the end is read in full.
    m_daemon->sendSignal(SIGKILL);
    m_daemon->waitForExit(kWait);
    const std::string errors = m_daemon->stderrText();
    m_daemon.reset();
    for (const char* finding : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ(errors.find(finding), std::string::npos) << errors;
    }
}

void DaemonWorld::startLocalService() {
    // The assignment destroys any previous local service before the new one starts listening. The
    // same holds in the other start methods.
    m_local = std::make_unique<peerkit::SimulatedLocalService>(m_localIdentity);
    const auto error = m_local->start();
    ASSERT_FALSE(error) << error.message();
}

void DaemonWorld::startLogService() {
    m_logs = std::make_unique<peerkit::SimulatedLogService>(m_localIdentity);
    const auto error = m_logs->start();
    ASSERT_FALSE(error) << error.message();
}

void DaemonWorld::startServer(const std::string& address, std::uint16_t port) {
    m_server = std::make_unique<peerkit::SimulatedManagementServer>(m_serverIdentity, net::Address::tcp(address, port));
    const auto error = m_server->start();
    ASSERT_FALSE(error) << error.message();
}

void DaemonWorld::startAllPeers() {
    startLocalService();
    startLogService();
    startServer();
}

void DaemonWorld::startDaemon(const std::string& address, std::uint16_t port, const ChildStdio& stdio) {
    // The config uses both identities' public keys, so the daemon must be started after
    // construction has generated them.
    m_daemon = std::make_unique<DaemonProcess>(
        peerkit::renderConfig(address, port, m_serverIdentity.publicKey(), m_localIdentity.publicKey()));
    ASSERT_TRUE(m_daemon->start(KIV_DAEMON_PATH, {}, stdio));
}

void DaemonWorld::startDaemonWithoutConfig() {
    m_daemon = std::make_unique<DaemonProcess>(std::nullopt);
    ASSERT_TRUE(m_daemon->start(KIV_DAEMON_PATH));
}

peerkit::PeerConnectionPtr DaemonWorld::policyConnection() {
    // On timeout, the daemon's stdout is attached to the failure to show how far it got.
    auto connection = m_server->waitForPolicyConnection(kStartup);
    EXPECT_TRUE(connection) << "no policy connection\n" << m_daemon->stdoutText();
    return connection;
}

peerkit::PeerConnectionPtr DaemonWorld::auditConnection() {
    peerkit::PeerConnectionPtr audit;
    const auto policy = policyConnection();
    // Any open, encrypted server connection other than the policy one qualifies; if several do,
    // the last one listed wins. The wait's result is ignored because EXPECT_TRUE below reports it.
    waitUntil(
        [&] {
            for (const auto& connection : m_server->server().connections()) {
                if (connection != policy && connection->isOpen() && connection->isEncrypted()) audit = connection;
            }
            return audit != nullptr;
        },
        kStartup);
    EXPECT_TRUE(audit) << "no audit connection";
    return audit;
}

peerkit::PeerConnectionPtr DaemonWorld::localConnection(std::chrono::milliseconds timeout) {
    peerkit::PeerConnectionPtr found;
    waitUntil(
        [&] {
            found = m_local->server().current();
            // A 0 ms wait only checks whether the setUser request has already arrived, so the poll
            // never blocks.
            return found && found->waitFor(peerkit::requestFor(hostInfo_setUser), 0ms);
        },
        timeout);
    EXPECT_TRUE(found && found->waitFor(peerkit::requestFor(hostInfo_setUser), 0ms)) << "no local connection";
    return found;
}

peerkit::PeerConnectionPtr DaemonWorld::logConnection(std::chrono::milliseconds timeout) {
    peerkit::PeerConnectionPtr found;
    waitUntil(
        [&] {
            found = m_logs->server().current();
            return found && found->isEncrypted();
        },
        timeout);
    EXPECT_TRUE(found && found->isEncrypted()) << "no log-service connection";
    return found;
}

void DaemonWorld::waitForAllConnections() {
    // Each wait has its own kStartup budget, and the first failure ends the test.
    ASSERT_TRUE(localConnection());
    ASSERT_TRUE(logConnection());
    ASSERT_TRUE(policyConnection());
    ASSERT_TRUE(auditConnection());
}

std::string DaemonWorld::hostMac() {
    // Reads text such as "aa:bb:cc:dd:ee:ff" and returns "aabbccddeeff"; a missing file gives an
    // empty string.
    std::ifstream file(std::string("/sys/class/net/") + kHostInterface + "/address");
    std::string mac;
    std::getline(file, mac);
    std::string bare;
    for (const char c : mac) {
        if (c != ':') bare += c;
    }
    return bare;
}

std::vector<Kiv::Business::MessageData> DaemonWorld::localRequestsFor(ECmdType cmd) const {
    std::vector<Kiv::Business::MessageData> found;
    for (const auto& request : m_local->requests().snapshot()) {
        if (peerkit::commandOf(request) == cmd) found.push_back(request);
    }
    return found;
}

std::vector<kivtest::Progress> DaemonWorld::bulkBytesProgress() const {
    // Read at each poll: a test may replace a peer meanwhile.
    const auto bytesOf = [](const auto& peer) {
        // peer is a reference to the member pointer itself, so each probe reads whichever peer the
        // member holds at that moment, and 0 while none exists.
        return [&peer] { return peer ? peer->server().bulkBytesReceived() : 0; };
    };
    return {{"bulk bytes the local service received", bytesOf(m_local)},
            {"bulk bytes the log service received", bytesOf(m_logs)},
            {"bulk bytes the server received", bytesOf(m_server)}};
}

std::vector<kivtest::Progress> DaemonWorld::trafficProgress() const {
    auto progress = bulkBytesProgress();
    progress.push_back({"answers the server received", [this] { return m_server ? m_server->answers().size() : 0; }});
    progress.push_back({"uploads the server received", [this] { return m_server ? m_server->uploads().size() : 0; }});
    return progress;
}

::testing::AssertionResult DaemonWorld::roundTrip(const std::string& data) {
    // The command's data comes back in the answer, which the daemon produces by relaying to the
    // local service, so a mismatch means the answer belongs to another command.
    const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, data);
    if (!seq) return ::testing::AssertionFailure() << "the server could not send \"" << data << "\"";
    const auto answer = m_server->waitForAnswer(*seq, kWait);
    if (!answer) return ::testing::AssertionFailure() << "no answer to \"" << data << "\"";
    const std::string answered = peerkit::commandDataOf(*answer);
    if (answered != data) {
        return ::testing::AssertionFailure() << "the answer to \"" << data << "\" carries \"" << answered << "\"";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DaemonWorld::relayWhile(const std::function<bool()>& more, std::vector<uint32_t>* seqs) {
    constexpr size_t kWindow = 200;
    // Answers that arrived before this call are excluded from the counts.
    const size_t before = m_server->answers().size();
    size_t sent = 0;
    const auto answered = [&](size_t count) {
        auto waited = kivtest::waitWhileProgressing([&] { return m_server->answers().size() >= before + count; },
                                                    trafficProgress());
        if (!waited) {
            waited << "; the daemon answered " << m_server->answers().size() - before << " of " << sent << " commands";
        }
        return waited;
    };
    // more() is checked only between batches; if it is false at the start, nothing is sent and the
    // final wait is for zero answers.
    while (more()) {
        for (size_t i = 0; i < kWindow; ++i) {
            const auto seq = m_server->sendCommand(Module_HostInfo, hostInfo_getSystemRes, "c" + std::to_string(sent));
            if (!seq) return ::testing::AssertionFailure() << "the server could not send command " << sent;
            if (seqs) seqs->push_back(*seq);
            ++sent;
        }
        // Waiting for sent minus 100 keeps the backlog bounded: after the first batch of 200 the
        // wait is for 100 answers, and after the second, with 400 sent, it is for 300.
        if (auto waited = answered(sent - kWindow / 2); !waited) return waited;
    }
    // Every command sent must be answered before success.
    return answered(sent);
}

}  // namespace kiv::e2e
