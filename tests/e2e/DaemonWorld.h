#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/Waiting.h"
#include "tests/e2e/DaemonProcess.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/SimulatedLocalService.h"
#include "tests/peerkit/SimulatedLogService.h"
#include "tests/peerkit/SimulatedManagementServer.h"

namespace kiv::e2e {

using namespace std::chrono_literals;

// The daemon waits 2 s before its server connections; sanitizer builds are slower.
inline constexpr auto kStartup = 20s;
inline constexpr auto kWait = 5s;
// How long a test waits for something that must not happen.
inline constexpr auto kQuiet = 500ms;

// Under TSan, hundreds of MiB through the daemon and the peers take many minutes;
// tests that exist to move such amounts run in the other builds only.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

inline const std::filesystem::path kLogDir = "/var/log/kivsecRovav";
// One whole record as the log file and the echo hold it: its header line (time stamp,
// level and thread as groups 1 to 3), its argument line and an empty line.
inline constexpr char kWholeRecordPattern[] =
    R"(\[([^\]\n]*)\]\[(INFO|DEBUG|WARN|ERROR)\]\[([0-9]+)\]\[[^\]\n]*行\]\n[^\n]*\n\n)";

inline constexpr char kServerIp[] = "127.0.0.5";
inline constexpr char kOtherServerIp[] = "127.0.0.6";
// A loopback address on which nothing listens.
inline constexpr char kDeadServerIp[] = "127.0.0.9";
inline constexpr std::uint16_t kServerPort = 7300;

// The host interface the daemon reports: a veth pair of the test's own namespace.
inline constexpr char kHostInterface[] = "eth9";
inline constexpr char kHostIp[] = "10.20.30.40";

// The real daemon against the three simulated peers in the test's private namespace.
// Members end in reverse order: the daemon first, then the peers.
class DaemonWorld : public ::testing::Test {
protected:
    DaemonWorld();
    // Fails the test when the daemon reported a sanitizer finding.
    ~DaemonWorld() override;

    // The peers, listening; the management server on address:port.
    void startLocalService();
    void startLogService();
    void startServer(const std::string& address = kServerIp, std::uint16_t port = kServerPort);
    void startAllPeers();

    // The daemon in a fresh directory whose config names address:port and trusts
    // the peers' identities; its standard streams as stdio says.
    void startDaemon(const std::string& address = kServerIp, std::uint16_t port = kServerPort,
                     const ChildStdio& stdio = {});
    void startDaemonWithoutConfig();

    // The policy connection once its host report came; fails the test after kStartup.
    peerkit::PeerConnectionPtr policyConnection();
    // The server connection that is not the policy one, once its key exchange is done.
    peerkit::PeerConnectionPtr auditConnection();
    // The newest local-service connection once its user report came.
    peerkit::PeerConnectionPtr localConnection(std::chrono::milliseconds timeout = kStartup);
    // The newest log-service connection once its key exchange is done.
    peerkit::PeerConnectionPtr logConnection(std::chrono::milliseconds timeout = kStartup);
    // All three peers connected and through their key exchanges.
    void waitForAllConnections();

    // The daemon's MAC address text of the host interface, without colons.
    static std::string hostMac();

    // Requests of the daemon that reached the local service with this command.
    std::vector<Kiv::Business::MessageData> localRequestsFor(Kiv::ComDefine::ECmdType cmd) const;

    // Bulk traffic of the daemon as the peers see it, for kivtest::waitWhileProgressing:
    // the bytes of bulk frames that each peer received, apart from small frames beside them.
    std::vector<kivtest::Progress> bulkBytesProgress() const;
    // Those and the answers and uploads that reached the server: for waits that no other
    // traffic runs beside.
    std::vector<kivtest::Progress> trafficProgress() const;

    // A server command, relayed and answered with its own data: once it is back, what
    // was sent before it on the same connections has been handled.
    ::testing::AssertionResult roundTrip(const std::string& data);
    // Relays server commands while more() holds, 200 at a time with at most 300 unanswered,
    // then waits for every answer while answers come. The numbers they went out under go to seqs.
    ::testing::AssertionResult relayWhile(const std::function<bool()>& more, std::vector<uint32_t>* seqs = nullptr);

    peerkit::Identity m_serverIdentity;
    peerkit::Identity m_localIdentity;
    std::unique_ptr<peerkit::SimulatedLocalService> m_local;
    std::unique_ptr<peerkit::SimulatedLogService> m_logs;
    std::unique_ptr<peerkit::SimulatedManagementServer> m_server;
    std::unique_ptr<DaemonProcess> m_daemon;
};

// Calls send(0), send(1), ... every 20 ms on a thread of its own until it ends.
class BackgroundTraffic {
public:
    explicit BackgroundTraffic(std::function<void(int)> send);
    ~BackgroundTraffic();
    BackgroundTraffic(const BackgroundTraffic&) = delete;
    BackgroundTraffic& operator=(const BackgroundTraffic&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A message of the peer under a number far above the daemon's own, so that it cannot
// meet a pending answer callback (which matches by number alone).
Kiv::Business::MessageData unaskedMessage(const peerkit::PeerConnection& connection,
                                          Kiv::ComDefine::EPackDataType kind, Kiv::ComDefine::EModuleType module,
                                          Kiv::ComDefine::ECmdType cmd, const std::string& data);

// A denied-access security-log record of root with the given texts.
peerkit::SimulatedLocalService::AuditRecord auditRecord(const std::string& summary, const std::string& desc);

// Polls until condition holds; false after timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// How often needle occurs in text.
size_t occurrences(const std::string& text, const std::string& needle);

// The "file:function" in the header of every record in the daemon's output whose
// arguments begin with text.
std::vector<std::string> recordSources(const std::string& output, const std::string& text);

std::string readFile(const std::filesystem::path& path);

// The daemon's log files ("<start time>.log.<n>.txt") in kLogDir.
std::vector<std::filesystem::path> daemonLogFiles();

// Empty when the text is a sequence of whole records (a header line, one argument
// line, an empty line), as a log file is; otherwise the first piece that is not one.
std::string firstBrokenRecord(const std::string& text);

// The local service's answer to the server-address request.
Kiv::SystemConfig::SystemServerInfo serverInfo(const std::string& ip, const std::string& port);

// Seconds between two frames by the daemon's own clock (nCreate_time).
double secondsBetween(const Kiv::Business::MessageData& earlier, const Kiv::Business::MessageData& later);

}  // namespace kiv::e2e
