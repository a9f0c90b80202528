// The daemon's resident memory (VmRSS) before and after a long run of relayed server
// commands, or of pushed policies that the local service answers (--pushes): growth that
// scales with them is memory kept per command.
//
//   bench_memory [--commands N] [--pushes] [--daemon-stdout PATH] [--daemon PATH]
//
// The three simulated peers of the peer kit; 1000 commands settle the allocator, the
// worker pool and the log's buffers before the first sample.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "bench/CommandLoad.h"
#include "bench/PeerWorld.h"
#include "tests/peerkit/SimulatedManagementServer.h"

using namespace std::chrono_literals;

namespace {

constexpr char kServerIp[] = "127.0.0.5";
constexpr std::uint16_t kServerPort = 7300;
constexpr auto kAnswers = 30s;
constexpr std::size_t kSettling = 1000;
// Commands sent ahead of the answers, so that the peers' recordings and the daemon's
// queues stay small.
constexpr std::size_t kWindow = 100;
// A pushed policy that the local service answers as usual.
constexpr auto kPushModule = Kiv::ComDefine::Module_Measure;
constexpr auto kPushCommand = Kiv::ComDefine::measure_Start;

// Sends count commands after the sent ones; false when their answers did not all come.
bool relay(peerkit::SimulatedManagementServer& server, std::size_t& sent, std::size_t count) {
    for (const std::size_t end = sent + count; sent < end;) {
        if (!server.sendCommand(bench::kLoadModule, bench::kLoadCommand, "command " + std::to_string(sent))) return false;
        if (++sent % kWindow == 0 && !server.answers().waitForCount(sent - kWindow, kAnswers)) return false;
    }
    return server.answers().waitForCount(sent, kAnswers);
}

// Pushes count policies with a request id after the sent ones; the local service answers
// each. False when they did not all reach it.
bool push(bench::PeerWorld& world, std::size_t& sent, std::size_t count) {
    const std::size_t before = world.local.requests().size() - sent;
    for (const std::size_t end = sent + count; sent < end;) {
        const auto id = static_cast<std::uint32_t>(sent + 1);
        if (!world.server.pushPolicy(kPushModule, kPushCommand, "policy " + std::to_string(sent), id)) {
            return false;
        }
        if (++sent % kWindow == 0 && !world.local.requests().waitForCount(before + sent - kWindow, kAnswers)) {
            return false;
        }
    }
    if (!world.local.requests().waitForCount(before + sent, kAnswers)) return false;
    // The answers are handled on the daemon's worker pool, after they have been sent.
    std::this_thread::sleep_for(1s);
    return true;
}

int usage() {
    std::cerr << "usage: bench_memory [--commands N] [--pushes] [--daemon-stdout PATH] [--daemon PATH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t commands = 10000;
    std::string daemonStdout = "/dev/null";
    std::string daemonPath = KIV_DAEMON_PATH;
    bool pushes = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--pushes") == 0) {
            pushes = true;
            --i;
            continue;
        }
        if (i + 1 == argc) return usage();
        if (std::strcmp(argv[i], "--commands") == 0) {
            commands = std::strtoul(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--daemon-stdout") == 0) {
            daemonStdout = argv[i + 1];
        } else if (std::strcmp(argv[i], "--daemon") == 0) {
            daemonPath = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (commands == 0) return usage();
    if (!bench::requireNamespace("bench_memory")) return 2;

    bench::PeerWorld world(kServerIp, kServerPort);
    if (!world.start("bench_memory", daemonPath, daemonStdout)) return 1;
    auto& server = world.server;
    auto& daemon = world.daemon;

    const auto load = [&](std::size_t& sent, std::size_t count) {
        return pushes ? push(world, sent, count) : relay(server, sent, count);
    };
    const char* what = pushes ? "pushed policies" : "relayed commands";
    std::size_t sent = 0;
    if (!load(sent, kSettling)) {
        std::cerr << "bench_memory: the settling " << what << " were not all answered\n" << daemon.stderrText();
        return 1;
    }
    const auto before = bench::sampleProcess(daemon.pid());
    bench::resetPeakRss(daemon.pid());
    const auto start = bench::Clock::now();
    if (!load(sent, commands)) {
        std::cerr << "bench_memory: the " << what << " were not all answered\n" << daemon.stderrText();
        return 1;
    }
    const double elapsed = bench::secondsSince(start);
    const auto after = bench::sampleProcess(daemon.pid());
    bench::stopDaemon(daemon);

    const long growthKiB = after.rssKiB - before.rssKiB;
    std::cout << commands << " " << what << " after " << kSettling << " settling ones, "
              << bench::fixed(elapsed, 1) << " s, " << bench::machineDescription()
              << "\ndaemon stdout: " << daemonStdout << "\n\n";
    bench::Table table({"measure", "value"});
    table.add({"resident memory before (VmRSS), MiB", bench::fixed(before.rssKiB / 1024.0, 1)});
    table.add({"resident memory after (VmRSS), MiB", bench::fixed(after.rssKiB / 1024.0, 1)});
    table.add({"growth, MiB", bench::fixed(growthKiB / 1024.0, 1)});
    table.add({"growth per command, bytes", bench::fixed(growthKiB * 1024.0 / static_cast<double>(commands), 0)});
    table.add({"peak resident memory during the run (VmHWM), MiB", bench::fixed(after.peakRssKiB / 1024.0, 1)});
    table.print();
    return 0;
}
