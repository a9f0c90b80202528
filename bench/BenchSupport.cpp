/*
 * Helpers shared by the benchmark programs: they read a process's CPU time, per-thread scheduler
 * time and memory from /proc, poll conditions against a steady-clock deadline, take quantiles of
 * latency samples and print aligned text tables. sampleProcess and runSecondsBetween work as a
 * pair: two samples of one pid, taken before and after a measured stretch, give its scheduler run
 * time. A pid that has ended yields a sample of zeros with an empty thread map rather than an
 * error.
 */
#include "bench/BenchSupport.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace bench {

bool requireNamespace(const char* program) {
    if (std::getenv("KIV_IN_NAMESPACE") != nullptr) return true;
    std::cerr << program
              << ": uses the daemon's fixed paths and ports; run it through scripts/bench or tests/e2e/nsrun\n";
    return false;
}

std::string machineDescription() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        // Only the first "model name" line is read; without one the text stays "unknown CPU".
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) model = line.substr(line.find_first_not_of(' ', colon + 1));
            break;
        }
    }
    return std::to_string(std::thread::hardware_concurrency()) + " x " + model;
}

ProcessSample sampleProcess(pid_t pid) {
    ProcessSample sample;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks and parentheses: state is field 3.
    const auto close = stat.rfind(')');
    // rfind takes the last ')', so a name that itself holds ')' cannot shift the fields; close + 2
    // steps over ") ".
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;) values.push_back(value);
        // utime and stime are fields 14 and 15, the 12th and 13th after the name.
        if (values.size() > 12) {
            const double ticks = std::stod(values[11]) + std::stod(values[12]);
            // Example: utime 250 and stime 50 ticks at 100 ticks per second give 3.0 s.
            sample.cpuSeconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    std::error_code error;
    // A missing task directory ends the loop empty instead of throwing; each entry's name is a
    // thread id, and the first number in schedstat is that thread's run time in nanoseconds.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds) {
            sample.threadRunSeconds[static_cast<pid_t>(std::stol(task.path().filename().string()))] = nanoseconds / 1e9;
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // atol skips the blanks after the colon and stops at the " kB" unit, so "VmRSS:   1234 kB"
        // gives 1234.
        const auto number = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKiB = number();
        if (line.rfind("VmHWM:", 0) == 0) sample.peakRssKiB = number();
        if (line.rfind("Threads:", 0) == 0) sample.threads = static_cast<int>(number());
    }
    return sample;
}

std::optional<double> runSecondsBetween(const ProcessSample& before, const ProcessSample& after) {
    if (before.threadRunSeconds.empty() || after.threadRunSeconds.empty()) return std::nullopt;
    for (const auto& [thread, seconds] : before.threadRunSeconds) {
        const auto later = after.threadRunSeconds.find(thread);
        // Gone, or its id taken by a new thread that has run less.
        if (later == after.threadRunSeconds.end() || later->second < seconds) return std::nullopt;
    }
    // Example: before {10: 1.0, 11: 2.0} and after {10: 1.5, 11: 2.5, 12: 0.3} give 0.5 + 0.5 +
    // 0.3 = 1.3 s, with thread 12 counting from 0.
    double total = 0;
    for (const auto& [thread, seconds] : after.threadRunSeconds) {
        const auto earlier = before.threadRunSeconds.find(thread);
        total += seconds - (earlier == before.threadRunSeconds.end() ? 0 : earlier->second);
    }
    return total;
}

bool resetPeakRss(pid_t pid) {
    std::ofstream clearRefs("/proc/" + std::to_string(pid) + "/clear_refs");
    // Writing 5 to clear_refs asks the kernel to reset the peak; the stream state after flush
    // tells whether it refused.
    clearRefs << "5";
    clearRefs.flush();
    return static_cast<bool>(clearRefs);
}

void stopDaemon(kiv::e2e::DaemonProcess& daemon) {
    // When sendSignal reports failure, nothing is waited for.
    if (daemon.sendSignal(SIGTERM)) daemon.waitForExit(std::chrono::seconds(5));
}

bool encrypted(const peerkit::PeerConnectionPtr& connection, std::chrono::milliseconds timeout) {
    return connection && connection->waitForKeyExchange(timeout);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds returns true even
    // with a zero timeout.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double quantile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0;
    // ceil(q * n) - 1 is the zero-based rank: q = 0.5 over 4 samples gives index 1, q = 0.99 over
    // 100 gives 98, and q = 0 gives the minimum.
    const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - (q > 0 ? 1 : 0);
    const auto nth = samples.begin() + static_cast<std::ptrdiff_t>(std::min(at, samples.size() - 1));
    std::nth_element(samples.begin(), nth, samples.end());
    return *nth;
}

void Table::print() const {
    std::vector<std::size_t> widths;
    // Widths in characters, not bytes: "µ" takes two bytes and one column.
    const auto columns = [](const std::string& text) {
        return static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    };
    for (const auto& row : m_rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
    }
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < m_rows[r].size(); ++i) {
            const std::string& cell = m_rows[r][i];
            // Padding counts columns, not bytes, so "12 µs" (6 bytes, 5 columns) in a 7-column
            // cell gets two blanks.
            const std::string pad(widths[i] - columns(cell), ' ');
            // The first column reads left-aligned, numbers right-aligned.
            line += i == 0 ? cell + pad : pad + cell;
            if (i + 1 < m_rows[r].size()) line += "  ";
        }
        std::cout << line << '\n';
        if (r == 0) {
            std::size_t total = 0;
            for (std::size_t w : widths) total += w + 2;
            // Each column adds its width and two blanks, less the last two: widths 5 and 3 give 8
            // dashes.
            std::cout << std::string(total - 2, '-') << '\n';
        }
    }
    std::cout.flush();
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string bodyLabel(std::size_t bytes) {
    // Only whole units qualify: 16777216 gives "16 MiB" and 4096 gives "4 KiB", but 1536 is no
    // whole KiB and gives "1536 B".
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " B";
}

}  // namespace bench
