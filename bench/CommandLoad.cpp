#include "bench/CommandLoad.h"

#include <thread>

namespace bench {

CommandLoad::CommandLoad(std::string commandData, std::size_t inFlight)
    : m_commandData(std::move(commandData)), m_inFlight(inFlight) {}

void CommandLoad::sendLocked(peerkit::PeerConnection& connection) {
    // Sent under the lock, so that the answer never finds its number missing.
    const auto sentAt = Clock::now();
    m_outstanding[connection.sendRequest(kLoadModule, kLoadCommand, m_commandData)] = sentAt;
}

bool CommandLoad::run(peerkit::PeerConnection& connection, std::chrono::milliseconds warmup,
                      std::chrono::milliseconds measure, LoadResult& result, std::optional<pid_t> sampledProcess) {
    const auto cpuSeconds = [&] { return sampledProcess ? sampleProcess(*sampledProcess).cpuSeconds : 0.0; };
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_phase = Phase::Warmup;
        for (std::size_t i = 0; i < m_inFlight; ++i) sendLocked(connection);
    }
    std::this_thread::sleep_for(warmup);
    Clock::time_point start;
    const double cpuAtStart = cpuSeconds();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_phase = Phase::Measure;
        m_result = LoadResult{};
        start = Clock::now();
    }
    std::this_thread::sleep_for(measure);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_phase = Phase::Drain;
    m_result.seconds = secondsSince(start);
    m_result.sampledCpuSeconds = cpuSeconds() - cpuAtStart;
    result = std::move(m_result);
    return m_drained.wait_for(lock, std::chrono::seconds(30), [this] { return m_outstanding.empty(); });
}

void CommandLoad::onFrame(peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame) {
    if (!frame.message || frame.isKind(Kiv::ComDefine::PackDataReq)) return;
    const auto answeredAt = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto sent = m_outstanding.find(frame.message->nseqid());
    if (sent == m_outstanding.end()) return;
    const auto latency = std::chrono::duration<double, std::micro>(answeredAt - sent->second).count();
    m_outstanding.erase(sent);
    if (m_phase == Phase::Drain) {
        if (m_outstanding.empty()) m_drained.notify_all();
        return;
    }
    if (m_phase == Phase::Measure) {
        ++m_result.completed;
        m_result.latenciesUs.push_back(latency);
    }
    sendLocked(connection);
}

}  // namespace bench
