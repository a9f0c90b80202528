/*
 * Two peer-kit servers for load runs, both with frame recording turned off. LoadServer notes each
 * connection that sends a host report and passes every other frame to the CommandLoad attached
 * through setLoad. waitForPolicyConnection returns the lowest-numbered reporting connection.
 * EchoService answers each load command with its own command data.
 */
#include "bench/LoadPeers.h"

#include <algorithm>

#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/SimulatedLocalService.h"
#include "tests/peerkit/SimulatedManagementServer.h"

namespace bench {

using namespace Kiv::ComDefine;

LoadServer::LoadServer(const peerkit::Identity& identity, const net::Address& address)
    : m_server(address, identity, peerkit::kManagementServerId, "management server") {
    m_server.setRecordFrames(false);
    m_server.setFrameHandler(
        [this](peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame) { onFrame(connection, frame); });
}

void LoadServer::onFrame(peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame) {
    if (frame.isRequestFor(policy_deviceInfoUp)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Reports are kept by connection number and never passed on to the load.
            m_policyConnections.insert(connection.number());
        }
        m_reported.notify_all();
        return;
    }
    CommandLoad* load;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        load = m_load;
    }
    // The pointer is copied under m_mutex and the load is called outside it, so the load's own
    // lock never nests inside this one.
    if (load) load->onFrame(connection, frame);
}

void LoadServer::setLoad(CommandLoad* load) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_load = load;
}

peerkit::PeerConnectionPtr LoadServer::waitForPolicyConnection(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_reported.wait_for(lock, timeout, [this] { return !m_policyConnections.empty(); })) return nullptr;
    // std::set is ordered, so when several connections have reported, the lowest connection number
    // wins.
    const int number = *m_policyConnections.begin();
    lock.unlock();
    // The connection has already reported, so no further wait is needed.
    return m_server.waitForConnection(std::chrono::milliseconds(0), static_cast<std::size_t>(number));
}

peerkit::PeerConnectionPtr LoadServer::waitForEncryptedConnection(std::chrono::milliseconds timeout,
                                                                  std::size_t number) {
    const auto deadline = Clock::now() + timeout;
    const auto connection = m_server.waitForConnection(timeout, number);
    // Both waits share one deadline: with 5000 ms and a connection after 1200 ms, the key exchange
    // gets 3800 ms, and none once the budget is spent.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return encrypted(connection, std::max(left, std::chrono::milliseconds(0))) ? connection : nullptr;
}

EchoService::EchoService(const peerkit::Identity& identity)
    : m_server(net::Address::unixSocket(peerkit::kLocalServicePath), identity, peerkit::kLocalServiceId,
               "local service") {
    m_server.setRecordFrames(false);
    m_server.setFrameHandler([](peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame) {
        // Requests for any other command get no answer.
        if (frame.isRequestFor(kLoadCommand)) connection.sendAnswer(*frame.message, frame.commandData());
    });
}

}  // namespace bench
