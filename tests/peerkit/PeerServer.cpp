/*
 * Listens on a loopback TCP address or a Unix path and creates a PeerConnection for each channel
 * the daemon opens. TcpServer's onConnection fires on both connect and disconnect, and onChannel
 * tells the two apart with isConnected. New connections and their channels are appended to two
 * parallel vectors under m_mutex, and a closed channel is looked up by index to notify its
 * connection. waitForConnection waits on m_accepted, which onChannel signals after each append.
 */
#include "tests/peerkit/PeerServer.h"

#include <arpa/inet.h>

#include <algorithm>

namespace peerkit {

namespace {

bool isLoopback(const net::Address& address) {
    if (address.isUnix()) {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, address.host().c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.host().c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace

PeerServer::PeerServer(net::Address address, Identity identity, std::string peerId, std::string name)
    : m_address(std::move(address)), m_identity(std::move(identity)), m_peerId(std::move(peerId)),
      m_name(std::move(name)), m_server(m_address) {
    m_server.onConnection = [this](const net::SocketChannelPtr& channel) { onChannel(channel); };
}

PeerServer::~PeerServer() { stop(); }

void PeerServer::setFrameHandler(FrameHandler handler) { m_onFrame = std::move(handler); }

void PeerServer::setEventLog(EventLog log) { m_log = std::move(log); }

void PeerServer::setOfferPolicy(OfferPolicy policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offerPolicy = std::move(policy);
}

std::error_code PeerServer::start() {
    // The address is refused before anything is bound.
    if (!isLoopback(m_address)) {
        return std::make_error_code(std::errc::permission_denied);
    }
    return m_server.start();
}

void PeerServer::stop() { m_server.stop(); }

net::Address PeerServer::boundAddress() const {
    // For TCP the port comes from the running server, so asking for port 0 yields the port
    // actually bound.
    return m_address.isUnix() ? m_address : net::Address::tcp(m_address.host(), m_server.port());
}

void PeerServer::onChannel(const net::SocketChannelPtr& channel) {
    if (!channel->isConnected()) {
        PeerConnectionPtr closed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = std::find(m_channels.begin(), m_channels.end(), channel);
            // A disconnect for a channel that was never recorded finds no index and is ignored.
            if (it != m_channels.end()) {
                // The index matches across both vectors because they are only ever appended to
                // together, under one lock.
                closed = m_connections[it - m_channels.begin()];
            }
        }
        if (closed) {
            closed->onClosed();
        }
        return;
    }
    OfferPolicy policy;
    PeerConnection::Setup setup{m_identity, m_peerId, m_name, 0, m_onFrame, m_log, m_recordFrames};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        policy = m_offerPolicy;
        setup.number = static_cast<int>(m_connections.size()) + 1;
    }
    // Only this loop thread adds connections, so the number stays right.
    auto connection = PeerConnection::attach(channel, std::move(setup), policy);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(connection);
        m_channels.push_back(channel);
    }
    m_accepted.notify_all();
}

PeerConnectionPtr PeerServer::waitForConnection(std::chrono::milliseconds timeout, size_t number) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Numbers count from 1, so 0 returns null at once without waiting.
    if (number == 0 ||
        !m_accepted.wait_for(lock, timeout, [&] { return m_connections.size() >= number; })) {
        return nullptr;
    }
    return m_connections[number - 1];
}

PeerConnectionPtr PeerServer::current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The search runs newest first and skips connections that have already closed.
    for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
        if ((*it)->isOpen()) {
            return *it;
        }
    }
    return nullptr;
}

std::vector<PeerConnectionPtr> PeerServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::uint64_t PeerServer::bulkBytesReceived() const {
    std::uint64_t total = 0;
    // connections() returns a copy, so each connection's atomic counter is read without holding
    // m_mutex.
    for (const auto& connection : connections()) {
        total += connection->bulkBytesReceived();
    }
    return total;
}

} // namespace peerkit
