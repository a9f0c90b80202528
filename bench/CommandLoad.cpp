/*
 * Drives a closed loop of requests on one connection and times their answers. run primes the
 * pipeline and blocks, while onFrame, on the connection's loop thread, matches each answer to its
 * send time by sequence number and sends a replacement. Both share the phase, the outstanding map
 * and the result under m_mutex. m_changed wakes run when the window closes and again when the last
 * outstanding answer arrives.
 */
#include "bench/CommandLoad.h"

#include <algorithm>

namespace bench {

CommandLoad::CommandLoad(std::string commandData, std::size_t inFlight)
    : m_commandData(std::move(commandData)), m_inFlight(inFlight) {}

void CommandLoad::sendLocked(peerkit::PeerConnection& connection) {
    // Sent under the lock, so that the answer never finds its number missing.
    const auto sentAt = Clock::now();
    m_outstanding[connection.sendRequest(kLoadModule, kLoadCommand, m_commandData)] = sentAt;
}

double CommandLoad::sampledCpuSeconds() const {
    return m_sampledProcess ? sampleProcess(*m_sampledProcess).cpuSeconds : 0.0;
}

bool CommandLoad::run(peerkit::PeerConnection& connection, std::chrono::milliseconds warmup,
                      std::chrono::milliseconds measure, LoadResult& result, std::optional<pid_t> sampledProcess,
                      std::size_t minCompleted) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_phase = Phase::Warmup;
    m_sampledProcess = sampledProcess;
    m_warmupEnds = Clock::now() + warmup;
    m_measure = measure;
    // At least one answer is required, so a closed window never holds zero completions.
    m_minCompleted = std::max<std::size_t>(minCompleted, 1);
    m_result = LoadResult{};
    // onFrame blocks on m_mutex until wait_for releases it, so none of these answers is handled
    // before all have been sent.
    for (std::size_t i = 0; i < m_inFlight; ++i) sendLocked(connection);
    // Bounded, so that a daemon that stopped answering ends the run; generous, since
    // a 16 MiB command can take a minute on a busy machine.
    const auto limit = warmup + measure + std::chrono::minutes(30);
    if (!m_changed.wait_for(lock, limit, [this] { return m_phase == Phase::Drain; })) return false;
    // On the time-out above, result is left untouched; from here on it is filled even if the drain
    // below fails.
    result = std::move(m_result);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_outstanding.empty(); });
}

void CommandLoad::onFrame(peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame) {
    // Only answers count: frames without a message and incoming requests are ignored here, and
    // sequence numbers not in flight are ignored below.
    if (!frame.message || frame.isKind(Kiv::ComDefine::PackDataReq)) return;
    const auto answeredAt = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto sent = m_outstanding.find(frame.message->nseqid());
    if (sent == m_outstanding.end()) return;
    const auto latency = std::chrono::duration<double, std::micro>(answeredAt - sent->second).count();
    m_outstanding.erase(sent);
    switch (m_phase) {
    case Phase::Drain:
        if (m_outstanding.empty()) m_changed.notify_all();
        return;
    case Phase::Warmup:
        // The first answer at or after the warm-up end opens the window but is not itself counted
        // in it.
        if (answeredAt >= m_warmupEnds) {
            m_phase = Phase::Measure;
            m_windowStart = answeredAt;
            m_cpuAtWindowStart = sampledCpuSeconds();
        }
        break;
    case Phase::Measure:
        ++m_result.completed;
        m_result.latenciesUs.push_back(latency);
        if (answeredAt - m_windowStart >= m_measure && m_result.completed >= m_minCompleted) {
            m_phase = Phase::Drain;
            m_result.seconds = std::chrono::duration<double>(answeredAt - m_windowStart).count();
            m_result.sampledCpuSeconds = sampledCpuSeconds() - m_cpuAtWindowStart;
            m_changed.notify_all();
            return;
        }
        break;
    }
    sendLocked(connection);
}

}  // namespace bench
