// Server commands through the real daemon on loopback, against the same commands
// answered directly by a peer endpoint with the same crypto.
//
//   bench_relay [--seconds S] [--daemon-stdout PATH] [--daemon PATH] [--body BYTES] [--in-flight N]
//
// Relay: load server -> daemon policy session -> echo service (local security
// service) -> answer -> daemon -> load server. Direct: load server -> direct
// responder -> load server. Every run keeps N commands in flight (closed loop) and
// measures commands per second and the latency from send to answer at the server.
// The daemon's standard output goes to /dev/null unless --daemon-stdout names a file;
// --daemon runs another build of it (the one of this tree by default).
// --body and --in-flight run one cell of the table alone (for a profiler). Bodies of
// 1 MiB and more run with 1 in flight unless --in-flight says otherwise. Every cell
// gives the daemon's peak resident memory during its relay run.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/CommandLoad.h"
#include "bench/DirectResponder.h"
#include "bench/LoadPeers.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/SimulatedLogService.h"

using namespace std::chrono_literals;

namespace {

constexpr char kServerIp[] = "127.0.0.5";
constexpr char kDirectIp[] = "127.0.0.7";
constexpr std::uint16_t kServerPort = 7300;
constexpr auto kStartup = 30s;
constexpr auto kWarmup = 300ms;
// A cell counts at least this many answers, so that multi-second commands are not
// measured by one alone.
constexpr std::size_t kMinCommands = 3;
constexpr std::size_t kLargeBody = 1 << 20;

struct Cell {
    std::size_t body;
    std::size_t inFlight;
};

struct Options {
    double seconds = 2;
    std::string daemonStdout = "/dev/null";
    std::string daemon = KIV_DAEMON_PATH;
    std::vector<Cell> cells;
};

std::vector<Cell> cellsOf(std::optional<std::size_t> body, std::optional<std::size_t> inFlight) {
    std::vector<Cell> cells;
    const std::vector<std::size_t> bodies =
        body ? std::vector<std::size_t>{*body} : std::vector<std::size_t>{100, 4096, 65536, 1 << 20, 16 << 20};
    for (const std::size_t bytes : bodies) {
        const std::vector<std::size_t> depths = inFlight          ? std::vector<std::size_t>{*inFlight}
                                                : bytes >= kLargeBody ? std::vector<std::size_t>{1}
                                                                      : std::vector<std::size_t>{1, 16, 256};
        for (const std::size_t depth : depths) cells.push_back({bytes, depth});
    }
    return cells;
}

[[noreturn]] void usage() {
    std::cerr << "usage: bench_relay [--seconds S] [--daemon-stdout PATH] [--daemon PATH] [--body BYTES] [--in-flight N]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    std::optional<std::size_t> body, inFlight;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 == argc) usage();
        if (std::strcmp(argv[i], "--seconds") == 0) {
            options.seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--daemon-stdout") == 0) {
            options.daemonStdout = argv[i + 1];
        } else if (std::strcmp(argv[i], "--daemon") == 0) {
            options.daemon = argv[i + 1];
        } else if (std::strcmp(argv[i], "--body") == 0) {
            body = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--in-flight") == 0) {
            inFlight = std::strtoul(argv[i + 1], nullptr, 10);
        } else {
            usage();
        }
    }
    options.cells = cellsOf(body, inFlight);
    return options;
}

struct Measured {
    double commandsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    double cpuUsPerCommand = 0;  // of cpuOf, over the measured window
    long peakRssKiB = 0;         // of cpuOf, during the run; 0 when it could not be reset
};

Measured measure(bench::LoadServer& server, peerkit::PeerConnection& connection, std::size_t bodyBytes,
                 std::size_t inFlight, std::chrono::milliseconds window, std::optional<pid_t> cpuOf) {
    bench::CommandLoad load(std::string(bodyBytes, 'x'), inFlight);
    server.setLoad(&load);
    bench::LoadResult result;
    const bool peakReset = cpuOf && bench::resetPeakRss(*cpuOf);
    const bool drained = load.run(connection, kWarmup, window, result, cpuOf, kMinCommands);
    server.setLoad(nullptr);
    if (!drained || result.completed == 0) {
        std::cerr << "bench_relay: commands did not come back (" << bench::bodyLabel(bodyBytes) << ", " << inFlight
                  << " in flight)\n";
        std::exit(1);
    }
    return {result.commandsPerSecond(), bench::quantile(result.latenciesUs, 0.5),
            bench::quantile(result.latenciesUs, 0.99), result.sampledCpuUsPerCommand(),
            peakReset ? bench::sampleProcess(*cpuOf).peakRssKiB : 0};
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (!bench::requireNamespace("bench_relay")) return 2;
    const auto window = std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));

    const auto serverIdentity = peerkit::Identity::generate();
    const auto localIdentity = peerkit::Identity::generate();
    bench::LoadServer relayServer(serverIdentity, net::Address::tcp(kServerIp, kServerPort));
    bench::LoadServer directServer(serverIdentity, net::Address::tcp(kDirectIp, kServerPort));
    bench::EchoService local(localIdentity);
    peerkit::SimulatedLogService logs(localIdentity);
    for (auto error : {relayServer.start(), directServer.start(), local.start(), logs.start()}) {
        if (error) {
            std::cerr << "bench_relay: a peer cannot listen: " << error.message() << '\n';
            return 1;
        }
    }

    kiv::e2e::DaemonProcess daemon(
        peerkit::renderConfig(kServerIp, kServerPort, serverIdentity.publicKey(), localIdentity.publicKey()));
    if (!daemon.start(options.daemon, {}, options.daemonStdout)) return 1;
    // The four daemon connections through their key exchanges: connections 1 and 2 of
    // the relay server are its policy and audit ones.
    const auto policy = relayServer.waitForPolicyConnection(kStartup);
    const bool daemonUp = policy && relayServer.waitForEncryptedConnection(kStartup, 1) &&
                          relayServer.waitForEncryptedConnection(kStartup, 2) &&
                          bench::encrypted(local.server().waitForConnection(kStartup), kStartup) &&
                          bench::encrypted(logs.server().waitForConnection(kStartup), kStartup);
    bench::DirectResponder responder(net::Address::tcp(kDirectIp, kServerPort));
    const auto direct = directServer.waitForEncryptedConnection(kStartup);
    if (!daemonUp || !direct) {
        std::cerr << "bench_relay: " << (daemonUp ? "the direct responder" : "the daemon") << " did not connect\n"
                  << daemon.stderrText();
        return 1;
    }
    // Past the start-up upload runs (5 s after the audit and log connections).
    std::this_thread::sleep_for(6s);
    // VmHWM from here on covers the runs alone.
    const bool peakReset = bench::resetPeakRss(daemon.pid());
    long peakKiB = 0;

    std::cout << "relay through the daemon vs direct exchange, " << options.seconds << " s per run, "
              << bench::machineDescription() << "\n"
              << "daemon stdout: " << options.daemonStdout << "; latency from send to answer at the server\n\n";
    bench::Table table({"body", "in flight", "direct cmd/s", "relay cmd/s", "ratio", "direct p50 µs",
                        "direct p99 µs", "relay p50 µs", "relay p99 µs", "added p99 µs", "daemon CPU µs/cmd",
                        "daemon peak MiB"});
    std::optional<double> ratio16x4k, added16x100;
    for (const auto [body, inFlight] : options.cells) {
        const Measured straight = measure(directServer, *direct, body, inFlight, window, std::nullopt);
        const Measured relayed = measure(relayServer, *policy, body, inFlight, window, daemon.pid());
        const double ratio = relayed.commandsPerSecond / straight.commandsPerSecond;
        const double added = relayed.p99Us - straight.p99Us;
        if (inFlight == 16 && body == 4096) ratio16x4k = ratio;
        if (inFlight == 16 && body == 100) added16x100 = added;
        peakKiB = std::max(peakKiB, relayed.peakRssKiB);
        table.add({bench::bodyLabel(body), std::to_string(inFlight), bench::fixed(straight.commandsPerSecond, 0),
                   bench::fixed(relayed.commandsPerSecond, 0), bench::fixed(ratio, 2),
                   bench::fixed(straight.p50Us, 0), bench::fixed(straight.p99Us, 0),
                   bench::fixed(relayed.p50Us, 0), bench::fixed(relayed.p99Us, 0), bench::fixed(added, 0),
                   bench::fixed(relayed.cpuUsPerCommand, 1),
                   relayed.peakRssKiB > 0 ? bench::fixed(relayed.peakRssKiB / 1024.0, 1) : "n/a"});
    }
    table.print();
    const auto daemonAfter = bench::sampleProcess(daemon.pid());
    std::cout << '\n';
    if (ratio16x4k) std::cout << "relay/direct at 16 in flight, 4 KiB: " << bench::fixed(*ratio16x4k, 2) << " (target >= 0.50)\n";
    if (added16x100) std::cout << "added p99 at 16 in flight, 100 B: " << bench::fixed(*added16x100, 0) << " µs (target < 1000)\n";
    std::cout << "daemon peak RSS " << (peakReset ? "during the runs" : "since its start") << ": "
              << std::max(peakKiB, daemonAfter.peakRssKiB) / 1024 << " MiB\n";
    if (daemon.waitForExit(0ms)) {
        std::cerr << "bench_relay: the daemon ended during the runs\n" << daemon.stderrText();
        return 1;
    }
    bench::stopDaemon(daemon);
    return 0;
}
