// bench_upload: an upload run of 100,000 system-log records of about 200 bytes
// through the real daemon and the simulated peers on loopback, made three times.
//
//   tests/e2e/nsrun build/bench/bench_upload [--runs N] [--daemon PATH]
//
// --daemon runs another build of the daemon (the one of this tree by default).
//
// What is measured is the daemon's side of the chain; the peers are kept cheap so that
// they do not set the pace: the log service answers every fetch with a page serialized
// before the runs (as the simulated log service would build it), the management server
// keeps the uploads but not the frames around them, and this process's allocator keeps
// freed batch buffers instead of handing them back to the kernel after every batch. The
// daemon runs as it is.
//
// Prints, per run and for the median run, the records per second (first fetch received
// by the local log service to the last position report) and the CPU time of the daemon
// (and, per run, of the peers) during the run; then the daemon's peak resident memory.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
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
constexpr int kBatch = 1000;  // the daemon's fetch size
constexpr auto kKind = Kiv::PolicyNotify::auditUpType_packetInfo;
constexpr char kServerIp[] = "127.0.0.2";
constexpr uint16_t kServerPort = 7300;

// About 200 bytes on the wire.
SimulatedLogService::Row record(int number) {
    std::string message = "eth0: packet " + std::to_string(number) + " ";
    message.resize(170, 'x');
    return {"2024-05-01 10:00:00", "kernel", message};
}

// The log service's answers to the fetches of one run, by start position: full pages,
// then an empty one where the records end.
std::map<std::uint32_t, std::string> preparedPages() {
    std::map<std::uint32_t, std::string> pages;
    for (int start = 0; start <= kRecords; start += kBatch) {
        Kiv::SystemLog::SystemLogContentAsr page;
        for (int i = start; i < std::min(start + kBatch, kRecords); ++i) {
            auto* line = page.add_logcontent();
            for (const auto& item : record(i)) line->add_stritem(item);
        }
        pages[static_cast<std::uint32_t>(start)] = page.SerializeAsString();
    }
    return pages;
}

// Fetches of the benchmark's kind, answered from the prepared pages; a start that
// none begins at gets an empty page, as past the end.
RequestHandler pageServer(const std::map<std::uint32_t, std::string>& pages) {
    return [&pages](PeerConnection& connection, const Kiv::Business::MessageData& request) {
        Kiv::SystemLog::SystemLogContentReq fetch;
        fetch.ParsePartialFromString(commandDataOf(request));
        const auto page = pages.find(fetch.nstartpos());
        connection.sendAnswer(request, page != pages.end() ? page->second : std::string());
    };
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

struct Options {
    int runs = 3;
    std::string daemon = KIV_DAEMON_PATH;
};

[[noreturn]] void usage() {
    std::cerr << "usage: bench_upload [--runs N] [--daemon PATH]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 == argc) usage();
        if (std::strcmp(argv[i], "--runs") == 0) {
            options.runs = std::atoi(argv[i + 1]);
            if (options.runs < 1) usage();
        } else if (std::strcmp(argv[i], "--daemon") == 0) {
            options.daemon = argv[i + 1];
        } else {
            usage();
        }
    }
    return options;
}

int fail(const std::string& what) {
    std::cerr << "bench_upload: " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (!bench::requireNamespace("bench_upload")) return 2;

    // Freed batch buffers stay with this process: returned after every batch, each
    // new one would be faulted in afresh. Only the peers' process; the daemon is spawned.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    const Identity serverIdentity = Identity::generate();
    const Identity localIdentity = Identity::generate();
    SimulatedLocalService local(localIdentity);
    SimulatedLogService logs(localIdentity);
    SimulatedManagementServer server(serverIdentity, net::Address::tcp(kServerIp, kServerPort));
    const auto pages = preparedPages();
    logs.setHandler(log_classContent, pageServer(pages));
    server.server().setRecordFrames(false);
    if (local.start() || logs.start() || server.start()) return fail("cannot start the peers");

    kiv::e2e::DaemonProcess daemon(
        renderConfig(kServerIp, kServerPort, serverIdentity.publicKey(), localIdentity.publicKey()));
    // Its console output is not kept, as in the other benchmarks: reading it would add to the peers' CPU.
    if (!daemon.start(options.daemon, {}, std::string("/dev/null"))) return fail("cannot start the daemon");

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
    for (int run = 1; run <= options.runs; ++run) {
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
    std::printf("records uploaded: %zu of %d\n", uploaded, options.runs * kRecords);
    std::printf("records per second (median of %d runs): %.0f, daemon CPU in that run %.3f s\n", options.runs,
                kRecords / median.seconds, median.daemonCpu);
    std::printf("daemon peak resident memory (VmHWM): %.1f MiB\n", peakKiB / 1024.0);
    return uploaded == static_cast<std::size_t>(options.runs) * kRecords ? 0 : 1;
}
