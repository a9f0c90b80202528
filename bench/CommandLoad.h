#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/peerkit/PeerConnection.h"

namespace bench {

// The command the load sends; the services answer it with its own command data.
inline constexpr auto kLoadModule = Kiv::ComDefine::Module_HostInfo;
inline constexpr auto kLoadCommand = Kiv::ComDefine::hostInfo_getSystemRes;

struct LoadResult {
    std::size_t completed = 0;         // answers within the measured window
    double seconds = 0;                // length of that window
    std::vector<double> latenciesUs;   // send to answer, of those answers
    double sampledCpuSeconds = 0;      // utime + stime of the sampled process in that window
    double commandsPerSecond() const { return seconds > 0 ? static_cast<double>(completed) / seconds : 0; }
    double sampledCpuUsPerCommand() const {
        return completed > 0 ? sampledCpuSeconds * 1e6 / static_cast<double>(completed) : 0;
    }
};

// A closed loop of server commands on one connection: `inFlight` commands are kept
// outstanding, and every answer sends the next one. Answers reach it through
// onFrame, which the owner calls from its frame handler. The measured window opens
// at the first answer after the warm-up and closes at an answer, so that a command
// that takes seconds is counted whole or not at all.
class CommandLoad {
public:
    CommandLoad(std::string commandData, std::size_t inFlight);

    // Warms up, measures for at least `measure` and `minCompleted` answers, then stops
    // sending and waits for the commands still out. False when they did not all come
    // back. The CPU time of sampledProcess is taken over the measured window alone.
    bool run(peerkit::PeerConnection& connection, std::chrono::milliseconds warmup,
             std::chrono::milliseconds measure, LoadResult& result,
             std::optional<pid_t> sampledProcess = std::nullopt, std::size_t minCompleted = 1);
    // Any frame of the loaded connection (on its loop thread).
    void onFrame(peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame);

private:
    enum class Phase { Warmup, Measure, Drain };

    void sendLocked(peerkit::PeerConnection& connection);
    double sampledCpuSeconds() const;

    const std::string m_commandData;
    const std::size_t m_inFlight;

    std::mutex m_mutex;
    std::condition_variable m_changed;  // the window closed, or the last command came back
    Phase m_phase = Phase::Warmup;
    std::optional<pid_t> m_sampledProcess;
    Clock::time_point m_warmupEnds;
    std::chrono::milliseconds m_measure{0};
    std::size_t m_minCompleted = 1;
    Clock::time_point m_windowStart;
    double m_cpuAtWindowStart = 0;
    std::map<std::uint32_t, Clock::time_point> m_outstanding;  // by sequence number
    LoadResult m_result;
};

}  // namespace bench
