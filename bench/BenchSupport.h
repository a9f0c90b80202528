#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/DaemonProcess.h"
#include "tests/peerkit/PeerConnection.h"

namespace bench {

// True inside tests/e2e/nsrun; otherwise prints how to run the program and returns false.
bool requireNamespace(const char* program);

// "8 x Intel(R) Xeon(R) ..." from nproc and /proc/cpuinfo.
std::string machineDescription();

// What the kernel accounts for one process (all its threads).
struct ProcessSample {
    double cpuSeconds = 0;  // utime + stime of /proc/<pid>/stat (clock ticks)
    // Time on a CPU as the scheduler counts it, by thread id (/proc/<pid>/task/*/schedstat);
    // empty where the kernel keeps no schedstat.
    std::map<pid_t, double> threadRunSeconds;
    long rssKiB = 0;      // VmRSS
    long peakRssKiB = 0;  // VmHWM
    int threads = 0;
};
ProcessSample sampleProcess(pid_t pid);

// Scheduler run time between two samples of one process, summed per thread (one
// started in between counts from 0). nullopt without schedstat or when a thread
// ended in between: its run time since the first sample is lost with it.
std::optional<double> runSecondsBetween(const ProcessSample& before, const ProcessSample& after);

// Resets the process's VmHWM to its current VmRSS; false when the kernel refused.
bool resetPeakRss(pid_t pid);

// Ends the daemon with SIGTERM, as an operator stops it, so that it writes out what
// it holds; the DaemonProcess destructor kills it if it has not ended within 5 s.
void stopDaemon(kiv::e2e::DaemonProcess& daemon);

// True once connection is through its key exchange, within timeout; false for null.
bool encrypted(const peerkit::PeerConnectionPtr& connection, std::chrono::milliseconds timeout);

// Polls until condition holds; false after timeout.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The q-quantile (0..1) of the samples; they are sorted in place. 0 for none.
double quantile(std::vector<double>& samples, double q);

// Fixed-width text table: a header row, then rows of cells, columns padded.
class Table {
public:
    explicit Table(std::vector<std::string> header) : m_rows{std::move(header)} {}
    void add(std::vector<std::string> row) { m_rows.push_back(std::move(row)); }
    void print() const;

private:
    std::vector<std::vector<std::string>> m_rows;
};

// Numbers as the tables show them.
std::string fixed(double value, int decimals);
std::string bodyLabel(std::size_t bytes);  // "100 B", "4 KiB", "16 MiB"

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench
