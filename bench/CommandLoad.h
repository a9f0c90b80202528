#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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
    double commandsPerSecond() const { return seconds > 0 ? static_cast<double>(completed) / seconds : 0; }
};

// A closed loop of server commands on one connection: `inFlight` commands are kept
// outstanding, and every answer sends the next one. Answers reach it through
// onFrame, which the owner calls from its frame handler.
class CommandLoad {
public:
    CommandLoad(std::string commandData, std::size_t inFlight);

    // Warms up, measures, then stops sending and waits for the commands still out.
    // False when they did not all come back.
    bool run(peerkit::PeerConnection& connection, std::chrono::milliseconds warmup,
             std::chrono::milliseconds measure, LoadResult& result);
    // Any frame of the loaded connection (on its loop thread).
    void onFrame(peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame);

private:
    enum class Phase { Warmup, Measure, Drain };

    void sendLocked(peerkit::PeerConnection& connection);

    const std::string m_commandData;
    const std::size_t m_inFlight;

    std::mutex m_mutex;
    std::condition_variable m_drained;
    Phase m_phase = Phase::Warmup;
    std::map<std::uint32_t, Clock::time_point> m_outstanding;  // by sequence number
    LoadResult m_result;
};

}  // namespace bench
