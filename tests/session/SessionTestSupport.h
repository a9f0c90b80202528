#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kiv.Business.pb.h"
#include "net/Address.h"
#include "net/TcpClient.h"
#include "session/KivBaseSession.h"
#include "session/KivSessionManager.h"
#include "tests/core/Waiting.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/PeerConnection.h"
#include "tests/peerkit/PeerServer.h"
#include "tests/peerkit/Recorder.h"

namespace sessiontest {

using namespace std::chrono_literals;
inline constexpr auto kWait = 5s;
// How long a test waits for something that must not happen.
inline constexpr auto kQuiet = 200ms;

// The long-term keys of the peers, generated once per process; their public halves
// are the daemon's configured trust keys.
struct TrustedPeers {
    peerkit::Identity server;
    peerkit::Identity local;
};
// Also configures kKeyFilePassword as the key-file password.
const TrustedPeers& trustedPeers();
inline constexpr char kKeyFilePassword[] = "session test";

// A session kind for the tests: records what reaches doWork and swapKeyEnd, and
// verifies offers with the trust key of the kind it was given.
class RecordingSession : public KivBaseSession {
public:
    RecordingSession(int fd, std::shared_ptr<net::SocketChannel> channel);

    void initCert() override;
    void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) override;
    void swapKeyEnd() override;

    // Runs inside swapKeyEnd.
    void setOnSwapKeyEnd(std::function<void(RecordingSession&)> hook);
    // True once the session has switched to encryption and entered swapKeyEnd, which it
    // does right after its key answer has gone out; false when it has not within timeout.
    bool waitForEncryption(std::chrono::milliseconds timeout) const;
    std::map<int, int> seqExtras() const;

    peerkit::Recorder<Kiv::Business::MessageData> work;
    std::atomic<int> swapKeyEnds{0};

private:
    std::mutex m_hookMutex;
    std::function<void(RecordingSession&)> m_onSwapKeyEnd;  // guarded by m_hookMutex
};

// A request sent from a thread of its own; the thread is let go rather than joined
// should the send never return.
class SendingThread {
public:
    SendingThread(const std::weak_ptr<RecordingSession>& session, std::string body);
    ~SendingThread();
    SendingThread(const SendingThread&) = delete;
    SendingThread& operator=(const SendingThread&) = delete;

    bool sent() const { return m_sent->load(); }
    bool waitForSent(std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<std::atomic<bool>> m_sent;
    std::thread m_thread;
};

// Makes, types and completes a session of class Session for a connected channel.
template <typename Session>
std::shared_ptr<KivBaseSession> makeSession(ESessionType type, int fd, const net::SocketChannelPtr& channel) {
    auto session = KivBaseSession::create<Session>(fd, channel);
    session->setType(type);
    session->initCert();
    return session;
}

// The daemon's side of one connection kind: a client whose every connection gets a
// session from the factory. It counts the bytes its sessions have handled, and keeps
// the sessions only weakly, so that a session lives as long as its channel lets it.
class DaemonClient {
public:
    using Factory = std::function<std::shared_ptr<KivBaseSession>(int fd, const net::SocketChannelPtr& channel)>;

    DaemonClient(const net::Address& peer, Factory factory, bool reconnect = false);
    // Closes the connection and waits until its sessions are gone, so that none of
    // their work outlives the test.
    ~DaemonClient();

    // The number-th session (1 is the first); null when it did not come in time.
    std::shared_ptr<KivBaseSession> waitForSession(std::size_t number = 1,
                                                   std::chrono::milliseconds timeout = kWait) const;
    std::shared_ptr<RecordingSession> waitForRecordingSession(std::size_t number = 1) const;
    std::weak_ptr<KivBaseSession> sessionRef(std::size_t number) const;
    // True once the sessions have handled reads of at least count bytes in all.
    bool waitForBytesRead(std::size_t count, std::chrono::milliseconds timeout = kWait) const;
    std::size_t bytesRead() const;
    // One entry per connection event: true when up, false when lost.
    const peerkit::Recorder<bool>& events() const { return m_events; }
    net::TcpClient& client() { return *m_client; }

private:
    Factory m_factory;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<KivBaseSession>> m_sessions;
    peerkit::Recorder<bool> m_events;
    peerkit::Recorder<std::size_t> m_reads;
    std::unique_ptr<net::TcpClient> m_client;  // last: its loop ends before the members it uses
};

// Collects the records of the diagnostic log while it lives. Made before the threads
// that log start, and gone after they have ended.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Records of that level whose source is "<file>:<function>" and whose arguments
    // render as args, e.g. ("DEBUG", "comm-client/session/KivBaseSession:append", "recv asr id:  2 ").
    std::size_t count(const std::string& level, const std::string& source, const std::string& args) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_records;
};

// A peer that makes no key offer of its own.
peerkit::OfferPolicy silentPeer();

// A peer on 127.0.0.1 that speaks with the given identity.
std::unique_ptr<peerkit::PeerServer> startPeer(const peerkit::Identity& identity,
                                               peerkit::OfferPolicy policy = {});

// One RecordingSession of a kind, connected to a peer. Members end in reverse order:
// the daemon side closes before the peer stops.
struct Link {
    std::unique_ptr<peerkit::PeerServer> peer;
    std::unique_ptr<DaemonClient> daemon;
    std::shared_ptr<RecordingSession> session;
    peerkit::PeerConnectionPtr connection;
};
// With the default policy the peer offers at once and the link comes back with the
// key exchange done; otherwise it comes back as soon as both ends are up.
Link connectSession(ESessionType type, const peerkit::Identity& identity, peerkit::OfferPolicy policy = {});

// One connection kind of the daemon registered through the registry, with its peer; the
// key exchange is done when it comes back.
struct RegisteredLink {
    RegisteredLink(const std::shared_ptr<KivSessionManager>& registry, ESessionType type,
                   const peerkit::Identity& identity);

    std::unique_ptr<peerkit::PeerServer> peer;
    std::unique_ptr<DaemonClient> daemon;
    std::shared_ptr<KivBaseSession> session;
    peerkit::PeerConnectionPtr connection;
};

// Frees OpenSSL's per-thread state on every worker of the daemon's pool, which is never
// joined: LeakSanitizer would report it at exit. For tests whose callbacks encrypt.
void releaseWorkersCryptoState();

// What the peer has received so far, for kivtest::waitWhileProgressing: its frames, and
// the bytes of bulk frames, one still arriving included.
std::vector<kivtest::Progress> receivedProgress(const peerkit::PeerConnection& connection);

// A serialized MessageData from the peer.
std::string peerMessage(uint32_t seq, Kiv::ComDefine::EPackDataType kind, const std::string& byBusinessdata);

}  // namespace sessiontest
