#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include "bench/CommandLoad.h"
#include "net/Address.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/PeerServer.h"

namespace bench {

// The management server's side of a load run: a peer-kit server that records
// nothing, tells the policy connection by its host report and hands every frame
// to the load that runs on it.
class LoadServer {
public:
    LoadServer(const peerkit::Identity& identity, const net::Address& address);
    std::error_code start() { return m_server.start(); }

    // The daemon's policy connection, once its host report came; null on time-out.
    peerkit::PeerConnectionPtr waitForPolicyConnection(std::chrono::milliseconds timeout);
    // Connection `number` (1 = the first), once its key exchange is done.
    peerkit::PeerConnectionPtr waitForEncryptedConnection(std::chrono::milliseconds timeout, std::size_t number = 1);
    // Frames go to load from now on; nullptr detaches it.
    void setLoad(CommandLoad* load);

private:
    void onFrame(peerkit::PeerConnection& connection, const peerkit::ReceivedFrame& frame);

    std::mutex m_mutex;
    std::condition_variable m_reported;
    std::set<int> m_policyConnections;  // by connection number
    CommandLoad* m_load = nullptr;
    peerkit::PeerServer m_server;  // last: stopped before the members its handler uses
};

// The local security service's side: answers the load's commands at once with their
// own command data, as the simulated local service does, records nothing and leaves
// the daemon's reports unanswered.
class EchoService {
public:
    explicit EchoService(const peerkit::Identity& identity);
    std::error_code start() { return m_server.start(); }
    peerkit::PeerServer& server() { return m_server; }

private:
    peerkit::PeerServer m_server;
};

}  // namespace bench
