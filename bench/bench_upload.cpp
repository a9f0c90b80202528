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
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.SystemLog.pb.h"
#include "bench/BenchSupport.h"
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

struct RunFigures {
    double seconds;    // first fetch received to last position report received
    double daemonCpu;  // the chain of one kind is serial: both CPU times add up to the run
    double peersCpu;
};

// One run: a fresh local-log connection makes the daemon run 5 s later, and the
// positions list the kind at 0, so the run uploads every record once.
std::optional<RunFigures> measureRun(SimulatedLogService& logs, pid_t daemonPid) {
    logs.setPositions({{kKind, 0}});
    const auto previous = logs.server().current();
    if (!previous) return std::nullopt;
    previous->close();
    PeerConnectionPtr connection;
    if (!bench::waitUntil([&] { return (connection = logs.server().current()) && connection != previous; }, 20s)) {
        return std::nullopt;
    }
    // The CPU times cover what is timed: first fetch to last report.
    const auto firstFetch = connection->waitFor(requestFor(log_classContent), 20s);
    const auto daemonBefore = bench::sampleProcess(daemonPid);
    const auto peersBefore = bench::sampleProcess(getpid());
    const auto lastReport = firstFetch ? connection->waitFor(
                                             [](const ReceivedFrame& frame) {
                                                 if (!frame.isRequestFor(policy_setUploadRecord)) return false;
                                                 Kiv::PolicyNotify::AuditLogUploadInfo report;
                                                 return report.ParseFromString(frame.commandData()) &&
                                                        report.npos() == kRecords;
                                             },
                                             120s)
                                       : std::nullopt;
    const auto daemonAfter = bench::sampleProcess(daemonPid);
    const auto peersAfter = bench::sampleProcess(getpid());
    // A frame is recorded before the service handles it: the next run must not set the
    // positions before this report is stored.
    bench::waitUntil(
        [&logs] {
            const auto positions = logs.positions();
            return positions.size() == 1 && positions[0].pos == kRecords;
        },
        5s);
    if (!lastReport) return std::nullopt;
    return RunFigures{std::chrono::duration<double>(lastReport->receivedAt - firstFetch->receivedAt).count(),
                      daemonAfter.cpuSeconds - daemonBefore.cpuSeconds, peersAfter.cpuSeconds - peersBefore.cpuSeconds};
}

int fail(const std::string& what) {
    std::cerr << "bench_upload: " << what << "\n";
    return 1;
}

}  // namespace

int main() {
    if (!bench::requireNamespace("bench_upload")) return 2;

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
    // Its console output is not kept, as in the other benchmarks: reading it would add to the peers' CPU.
    if (!daemon.start(KIV_DAEMON_PATH, {}, std::string("/dev/null"))) return fail("cannot start the daemon");

    // The start-up run and the runs after both connections find no kinds and end at once
    // (nothing reaches the audit server yet).
    const auto positionsAsked = [&logs] {
        std::size_t asked = 0;
        for (const auto& request : logs.requests().snapshot()) asked += commandOf(request) == policy_lastUploadRecord;
        return asked;
    };
    if (!bench::waitUntil([&] { return positionsAsked() >= 3; }, 20s)) {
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
    const long peakKiB = bench::sampleProcess(daemon.pid()).peakRssKiB;
    bench::stopDaemon(daemon);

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
    std::printf("daemon peak resident memory (VmHWM): %.1f MiB\n", peakKiB / 1024.0);
    return uploaded == static_cast<std::size_t>(kRuns) * kRecords ? 0 : 1;
}
