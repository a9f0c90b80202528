#pragma once

#include "net/Address.h"
#include "net/TcpServer.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/PeerConnection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace peerkit {

// A peer that the daemon connects to: listens on a loopback TCP address or a
// Unix path and plays one PeerConnection per accepted connection.
//
// Threads: setFrameHandler and setEventLog before start(); start() and stop()
// from the owning thread; everything else from any thread. Handlers run on
// the server's loop thread (on the owning thread for the closes during stop()).
class PeerServer {
public:
    // name labels the event lines ("local service #1: ...").
    PeerServer(net::Address address, Identity identity, std::string peerId, std::string name);
    ~PeerServer(); // stop()
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    void setFrameHandler(FrameHandler handler);
    void setEventLog(EventLog log);
    // For connections accepted from now on.
    void setOfferPolicy(OfferPolicy policy);
    // Before start(): false keeps the connections from recording their frames.
    void setRecordFrames(bool record) { m_recordFrames = record; }

    // A TCP address outside 127.0.0.0/8 and ::1 is refused: the peers stay on loopback.
    std::error_code start();
    void stop();

    // The address to connect to (the bound port when 0 was asked for).
    net::Address boundAddress() const;
    const Identity& identity() const { return m_identity; }
    const std::string& name() const { return m_name; }

    // The number-th connection accepted (1 is the first), waiting for it up to timeout; null on time-out.
    PeerConnectionPtr waitForConnection(std::chrono::milliseconds timeout, size_t number = 1) const;
    // The newest open connection; null when none is open.
    PeerConnectionPtr current() const;
    // Every connection accepted so far, in order.
    std::vector<PeerConnectionPtr> connections() const;
    // PeerConnection::bulkBytesReceived over every connection so far.
    std::uint64_t bulkBytesReceived() const;

private:
    void onChannel(const net::SocketChannelPtr& channel);

    const net::Address m_address;
    const Identity m_identity;
    const std::string m_peerId;
    const std::string m_name;
    FrameHandler m_onFrame;
    EventLog m_log;
    bool m_recordFrames = true;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_accepted;
    OfferPolicy m_offerPolicy;
    std::vector<PeerConnectionPtr> m_connections;
    std::vector<net::SocketChannelPtr> m_channels; // beside m_connections, to find a closed one

    net::TcpServer m_server; // last: stopped before the members its handlers use
};

} // namespace peerkit
