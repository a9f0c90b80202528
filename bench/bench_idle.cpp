// The daemon with its four connections up and nothing to do: CPU (utime + stime
// of /proc/<pid>/stat) over a quiet interval and resident memory (VmRSS).
//
//   bench_idle [--seconds S] [--daemon-stdout PATH] [--daemon PATH]
//
// The three simulated peers of the peer kit; the measurement starts once every
// connection is through its key exchange and the start-up upload runs are over.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "bench/PeerWorld.h"

using namespace std::chrono_literals;

namespace {

constexpr char kServerIp[] = "127.0.0.5";
constexpr std::uint16_t kServerPort = 7300;

// Both server connections through their key exchanges: the audit one sends nothing
// of its own while there is nothing to upload, so it is not told by its traffic.
int usage() {
    std::cerr << "usage: bench_idle [--seconds S] [--daemon-stdout PATH] [--daemon PATH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string daemonStdout = "/dev/null";
    std::string daemonPath = KIV_DAEMON_PATH;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 == argc) return usage();
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--daemon-stdout") == 0) {
            daemonStdout = argv[i + 1];
        } else if (std::strcmp(argv[i], "--daemon") == 0) {
            daemonPath = argv[i + 1];
        } else {
            return usage();
        }
    }
    if (!bench::requireNamespace("bench_idle")) return 2;

    bench::PeerWorld world(kServerIp, kServerPort);
    if (!world.start("bench_idle", daemonPath, daemonStdout)) return 1;
    auto& daemon = world.daemon;
    // The start-up upload runs come 5 s after the audit and log connections.
    std::this_thread::sleep_for(7s);

    const auto before = bench::sampleProcess(daemon.pid());
    const auto start = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    const auto after = bench::sampleProcess(daemon.pid());
    const double elapsed = bench::secondsSince(start);
    if (daemon.waitForExit(0ms)) {
        std::cerr << "bench_idle: the daemon ended\n" << daemon.stderrText();
        return 1;
    }
    bench::stopDaemon(daemon);
    const auto runSeconds = bench::runSecondsBetween(before, after);

    std::cout << "idle daemon, four connections up, " << bench::fixed(elapsed, 1) << " s, "
              << bench::machineDescription() << "\ndaemon stdout: " << daemonStdout << "\n\n";
    bench::Table table({"measure", "value", "target"});
    table.add({"CPU (utime+stime), % of one core", bench::fixed((after.cpuSeconds - before.cpuSeconds) / elapsed * 100, 2),
               "< 1"});
    table.add({"CPU (scheduler run time), % of one core",
               runSeconds ? bench::fixed(*runSeconds / elapsed * 100, 3) : "n/a", "< 1"});
    table.add({"resident memory (VmRSS), MiB", bench::fixed(after.rssKiB / 1024.0, 1), "< 20"});
    table.add({"peak resident memory (VmHWM), MiB", bench::fixed(after.peakRssKiB / 1024.0, 1), ""});
    table.add({"threads", std::to_string(after.threads), ""});
    table.print();
    return 0;
}
