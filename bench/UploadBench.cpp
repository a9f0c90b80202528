// bench_upload: an upload run of 100,000 system-log records of about 200 bytes
// through the real daemon and the simulated peers on loopback, made three times.
//
//   tests/e2e/nsrun build/bench/bench_upload
//
// Prints, per run and as the median, the records per second (first fetch received
// by the local log service to the last position report), the CPU time of the daemon
// and of the peers during the run, and the daemon's peak resident memory.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.SystemLog.pb.h"
#include "tests/e2e/DaemonProcess.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/SimulatedLocalService.h"
#include "tests/peerkit/SimulatedLogService.h"
#include "tests/peerkit/SimulatedManagementServer.h"

using namespace peerkit;
using namespace Kiv::ComDefine;
using namespace std::chrono_literals;

namespace {

constexpr int kRecords = 100000;
constexpr int kRuns = 3;
constexpr auto kKind = Kiv::PolicyNotify::auditUpType_packetInfo;
constexpr char kServerIp[] = "127.0.0.2";
constexpr uint16_t kServerPort = 7300;

// About 200 bytes on the wire.
SimulatedLogService::Row record(int number) {
    std::string message = "eth0: packet " + std::to_string(number) + " ";
    message.resize(170, 'x');
    return {"2024-05-01 10:00:00", "kernel", message};
}

std::optional<long> peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return std::nullopt;
}

// User and system time of a process so far.
std::optional<double> cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct RunFigures {
    double seconds;    // first fetch received to last position report received
    double daemonCpu;  // the chain of one kind is serial: both CPU times add up to the run
    double peersCpu;
};

// One run: a fresh local-log connection makes the daemon run 5 s later, and the
// positions list the kind at 0, so the run uploads every record once.
std::optional<RunFigures> measureRun(SimulatedLogService& logs, pid_t daemonPid) {
    const auto daemonCpuBefore = cpuSeconds(daemonPid);
    const auto peersCpuBefore = cpuSeconds(getpid());
    logs.setPositions({{kKind, 0}});
    const auto previous = logs.server().current();
    if (!previous) return std::nullopt;
    previous->close();
    PeerConnectionPtr connection;
    if (!waitUntil([&] { return (connection = logs.server().current()) && connection != previous; }, 20s)) {
        return std::nullopt;
    }
    const auto lastReport = connection->waitFor(
        [](const ReceivedFrame& frame) {
            if (!frame.isRequestFor(policy_setUploadRecord)) return false;
            Kiv::PolicyNotify::AuditLogUploadInfo report;
            return report.ParseFromString(frame.commandData()) && report.npos() == kRecords;
        },
        120s);
    const auto firstFetch = connection->waitFor(requestFor(log_classContent), 1s);
    const auto daemonCpuAfter = cpuSeconds(daemonPid);
    const auto peersCpuAfter = cpuSeconds(getpid());
    // A frame is recorded before the service handles it: the next run must not set the
    // positions before this report is stored.
    waitUntil(
        [&logs] {
            const auto positions = logs.positions();
            return positions.size() == 1 && positions[0].pos == kRecords;
        },
        5s);
    if (!lastReport || !firstFetch || !daemonCpuBefore || !daemonCpuAfter || !peersCpuBefore || !peersCpuAfter) {
        return std::nullopt;
    }
    return RunFigures{std::chrono::duration<double>(lastReport->receivedAt - firstFetch->receivedAt).count(),
                      *daemonCpuAfter - *daemonCpuBefore, *peersCpuAfter - *peersCpuBefore};
}

int fail(const std::string& what) {
    std::cerr << "bench_upload: " << what << "\n";
    return 1;
}

}  // namespace

int main() {
    if (std::getenv("KIV_IN_NAMESPACE") == nullptr) return fail("run it under tests/e2e/nsrun");

    const Identity serverIdentity = Identity::generate();
    const Identity localIdentity = Identity::generate();
    SimulatedLocalService local(localIdentity);
    SimulatedLogService logs(localIdentity);
    SimulatedManagementServer server(serverIdentity, net::Address::tcp(kServerIp, kServerPort));
    std::vector<SimulatedLogService::Row> rows;
    rows.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) rows.push_back(record(i));
    logs.addRecords(kKind, rows);
    if (local.start() || logs.start() || server.start()) return fail("cannot start the peers");

    kiv::e2e::DaemonProcess daemon(
        renderConfig(kServerIp, kServerPort, serverIdentity.publicKey(), localIdentity.publicKey()));
    if (!daemon.start(KIV_DAEMON_PATH)) return fail("cannot start the daemon");

    // The start-up run and the runs after both connections find no kinds and end at once
    // (nothing reaches the audit server yet).
    const auto positionsAsked = [&logs] {
        std::size_t asked = 0;
        for (const auto& request : logs.requests().snapshot()) asked += commandOf(request) == policy_lastUploadRecord;
        return asked;
    };
    if (!waitUntil([&] { return positionsAsked() >= 3; }, 20s)) {
        return fail("the daemon did not come up with its connections and runs");
    }
    std::this_thread::sleep_for(500ms);

    std::vector<RunFigures> runs;
    for (int run = 1; run <= kRuns; ++run) {
        const auto figures = measureRun(logs, daemon.pid());
        if (!figures) return fail("run " + std::to_string(run) + " did not report all records");
        runs.push_back(*figures);
        std::printf("run %d: %.3f s, %.0f records/s, CPU daemon %.3f s, peers %.3f s\n", run, figures->seconds,
                    kRecords / figures->seconds, figures->daemonCpu, figures->peersCpu);
    }
    const auto peakKiB = peakResidentKiB(daemon.pid());

    std::size_t uploaded = 0;
    for (const auto& upload : server.uploads().snapshot()) {
        Kiv::SystemLog::SystemLogContentAsr page;
        page.ParseFromString(upload.bylogdata());
        uploaded += static_cast<std::size_t>(page.logcontent_size());
    }
    std::sort(runs.begin(), runs.end(),
              [](const RunFigures& a, const RunFigures& b) { return a.seconds < b.seconds; });
    const RunFigures& median = runs[runs.size() / 2];
    std::printf("records uploaded: %zu of %d\n", uploaded, kRuns * kRecords);
    std::printf("records per second (median of %d runs): %.0f\n", kRuns, kRecords / median.seconds);
    std::printf("daemon peak resident memory (VmHWM): %.1f MiB\n", peakKiB ? *peakKiB / 1024.0 : -1.0);
    return uploaded == static_cast<std::size_t>(kRuns) * kRecords ? 0 : 1;
}
