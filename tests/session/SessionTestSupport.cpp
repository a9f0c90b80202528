/*
 * Test fixtures for the session layer: a peer server on loopback, a TCP client that plays the
 * daemon's side and wraps each connection in a session from a factory, and a session kind that
 * records what reaches it. trustedPeers makes the two peer identities once and loads their public
 * keys into the daemon's config. connectSession and RegisteredLink combine startPeer with
 * DaemonClient and wait for both ends and, where the peer offers, the key exchange. LogCapture
 * diverts the async log callback. Every wait polls with short sleeps against a steady_clock
 * deadline.
 */
#include "SessionTestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <stdexcept>

#include <openssl/crypto.h>

#include "KivAsyncLog.h"
#include "KivManagerFactory.h"
#include "KivThreadManager.h"
#include "KivGlobalInfoManager.h"
#include "tests/peerkit/Envelope.h"

namespace fs = std::filesystem;

namespace sessiontest {

namespace {

// Writes both trust keys into config/config.ini of a scratch directory and loads it.
void configureTrustKeys(const TrustedPeers& peers) {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
    // read back as the directory path.
    std::string pattern = (fs::temp_directory_path() / "kiv-session-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = pattern;
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.ini")
        << "[Trust]\nServerKey=" << peers.server.publicKeyHex() << "\nLocalKey=" << peers.local.publicKeyHex()
        << "\nKeyFilePassword=" << kKeyFilePassword << "\n";
    // loadConfig runs with the scratch directory as the working directory; the previous one is
    // restored before the directory is deleted.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    KivGlobalInfoManager::getInstance()->loadConfig();
    fs::current_path(previous);
    // The directory is deleted right after loading, so the values must already have been read in
    // by loadConfig.
    fs::remove_all(dir);
}

}  // namespace

const TrustedPeers& trustedPeers() {
    // A function-local static is initialised once even under concurrent first calls, so keys are
    // generated and the config written only on the first call.
    static const TrustedPeers peers = [] {
        TrustedPeers generated{peerkit::Identity::generate(), peerkit::Identity::generate()};
        configureTrustKeys(generated);
        return generated;
    }();
    return peers;
}

RecordingSession::RecordingSession(int fd, std::shared_ptr<net::SocketChannel> channel)
    : KivBaseSession(fd, std::move(channel)) {}

void RecordingSession::initCert() {
    const ESessionType type = getType();
    // Session_Local and Session_LocalLog build the util with true and every other type with false;
    // the type must already be set, which makeSession does before calling initCert.
    m_encDec = std::make_shared<KivEncDecUtil>(type == Session_Local || type == Session_LocalLog);
}

void RecordingSession::doWork(std::shared_ptr<Kiv::Business::MessageData> msg) { work.add(*msg); }

void RecordingSession::swapKeyEnd() {
    // The counter rises before the hook lock is taken, so waitForEncryption can see it while the
    // hook is still running.
    ++swapKeyEnds;
    // The hook runs under the same non-recursive mutex that setOnSwapKeyEnd takes, so a hook that
    // calls setOnSwapKeyEnd would deadlock.
    std::lock_guard<std::mutex> lock(m_hookMutex);
    if (m_onSwapKeyEnd) m_onSwapKeyEnd(*this);
}

// m_sent is declared before m_thread and so is built first; the thread holds its own copy of the
// flag, which keeps it alive after a detach. If the session is already gone, nothing is sent but
// the flag is still set.
SendingThread::SendingThread(const std::weak_ptr<RecordingSession>& session, std::string body)
    : m_sent(std::make_shared<std::atomic<bool>>(false)), m_thread([session, body = std::move(body), sent = m_sent] {
          using namespace Kiv::ComDefine;
          if (const auto held = session.lock()) held->sendReqMsg(body, base_State, Module_Base, 0);
          *sent = true;
      }) {}

SendingThread::~SendingThread() {
    // Joined only when the send has returned; otherwise detached, so the destructor never blocks
    // on a stuck send.
    if (m_thread.joinable()) m_sent->load() ? m_thread.join() : m_thread.detach();
}

bool SendingThread::waitForSent(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!sent() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Rechecked after the loop, so a send that finishes at the deadline still counts.
    return sent();
}

void RecordingSession::setOnSwapKeyEnd(std::function<void(RecordingSession&)> hook) {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    m_onSwapKeyEnd = std::move(hook);
}

bool RecordingSession::waitForEncryption(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Both must hold: swapKeyEnd has been entered at least once and the base session's m_encrypted
    // flag is set.
    while (swapKeyEnds.load() == 0 || !m_encrypted.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::map<int, int> RecordingSession::seqExtras() const {
    std::lock_guard<std::mutex> answers(m_answersMutex);
    // Returned as a copy taken under the lock.
    return m_seqExtras;
}

DaemonClient::DaemonClient(const net::Address& peer, Factory factory, bool reconnect)
    : m_factory(std::move(factory)), m_client(std::make_unique<net::TcpClient>()) {
    m_client->createsocket(peer);
    if (reconnect) {
        net::ReconnectSetting setting;
        // Equal minimum and maximum fix each reconnect delay at 10 ms.
        setting.minDelayMs = 10;
        setting.maxDelayMs = 10;
        m_client->setReconnect(&setting);
    }
    // Called both on connect and on loss; a lost connection only records false and makes no
    // session.
    m_client->onConnection = [this](const net::SocketChannelPtr& channel) {
        if (!channel->isConnected()) {
            m_events.add(false);
            return;
        }
        const auto session = m_factory(channel->fd(), channel);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions.push_back(session);
        }
        // The session's own read handler is wrapped so each buffer is counted after the session
        // has handled it; with no handler installed, nothing is counted.
        if (auto sessionHandler = channel->onread) {
            channel->onread = [this, sessionHandler = std::move(sessionHandler)](net::Buffer& buffer) {
                sessionHandler(buffer);
                m_reads.add(buffer.size());
            };
        }
        // Recorded after the session is stored, so a waiter that sees this event will find it in
        // m_sessions.
        m_events.add(true);
    };
    m_client->start();
}

DaemonClient::~DaemonClient() {
    // Resetting the client closes the connection first; the waits below then share one deadline,
    // so all sessions together get kWait, not each.
    m_client.reset();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (const auto& session : m_sessions) {
        while (!session.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(session.expired()) << "a session outlived its connection";
    }
}

std::shared_ptr<KivBaseSession> DaemonClient::waitForSession(std::size_t number,
                                                             std::chrono::milliseconds timeout) const {
    // Only up events count: after connect, loss and reconnect the events are true, false, true,
    // and number 2 waits for the second true and returns m_sessions[1].
    if (!m_events.waitForCount(number, timeout, [](bool up) { return up; })) return nullptr;
    return sessionRef(number).lock();
}

std::shared_ptr<RecordingSession> DaemonClient::waitForRecordingSession(std::size_t number) const {
    // The cast is unchecked, so the factory must have made RecordingSession objects.
    return std::static_pointer_cast<RecordingSession>(waitForSession(number));
}

std::weak_ptr<KivBaseSession> DaemonClient::sessionRef(std::size_t number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Numbers are 1-based; 0 or one past the end gives an empty weak_ptr, which locks to null.
    return number >= 1 && number <= m_sessions.size() ? m_sessions[number - 1] : std::weak_ptr<KivBaseSession>();
}

bool DaemonClient::waitForBytesRead(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytesRead() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

std::size_t DaemonClient::bytesRead() const {
    std::size_t total = 0;
    // Sums every recorded read, e.g. reads of 10 and 6 bytes give 16.
    for (const std::size_t size : m_reads.snapshot()) total += size;
    return total;
}

LogCapture::LogCapture() {
    // Replaces the single global callback, so only one capture can be active; it holds this, and
    // the destructor clears it.
    KivAsyncLog::m_callback = [this](std::string record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(record));
    };
}

LogCapture::~LogCapture() { KivAsyncLog::m_callback = nullptr; }

std::size_t LogCapture::count(const std::string& level, const std::string& source, const std::string& args) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& record : m_records) {
        // Records are split at the first header terminator; a record without one is skipped.
        const auto headerEnd = record.find("行]\n");
        if (headerEnd == std::string::npos) continue;
        const std::string header = record.substr(0, headerEnd);
        const std::string rendered = record.substr(headerEnd + std::string("行]\n").size());
        // Level must appear bracketed, source must be followed by ':', and args must be a prefix
        // of the rendered text; the bool adds 0 or 1.
        n += header.find("][" + level + "][") != std::string::npos &&
             header.find("][" + source + ":") != std::string::npos && rendered.rfind(args, 0) == 0;
    }
    return n;
}

peerkit::OfferPolicy silentPeer() {
    peerkit::OfferPolicy policy;
    policy.send = false;
    return policy;
}

std::unique_ptr<peerkit::PeerServer> startPeer(const peerkit::Identity& identity, peerkit::OfferPolicy policy) {
    // Port 0 lets the system pick a free port; callers read it back through boundAddress.
    auto peer = std::make_unique<peerkit::PeerServer>(net::Address::tcp("127.0.0.1", 0), identity, "peer", "peer");
    peer->setOfferPolicy(std::move(policy));
    const auto error = peer->start();
    // A start failure is a non-fatal expectation, so the peer is still returned.
    EXPECT_FALSE(error) << error.message();
    return peer;
}

Link connectSession(ESessionType type, const peerkit::Identity& identity, peerkit::OfferPolicy policy) {
    // Read before the policy is moved into the peer.
    const bool offers = policy.send;
    Link link;
    link.peer = startPeer(identity, std::move(policy));
    link.daemon = std::make_unique<DaemonClient>(link.peer->boundAddress(), [type](int fd, const auto& channel) {
        return makeSession<RecordingSession>(type, fd, channel);
    });
    link.session = link.daemon->waitForRecordingSession();
    link.connection = link.peer->waitForConnection(kWait);
    EXPECT_TRUE(link.session && link.connection);
    // The key exchange is awaited only when the peer sends its own offer.
    if (offers && link.connection) {
        EXPECT_TRUE(link.connection->waitForKeyExchange(kWait));
    }
    return link;
}

std::vector<kivtest::Progress> receivedProgress(const peerkit::PeerConnection& connection) {
    return {{"frames the peer received", [&connection] { return connection.frames().size(); }},
            {"bulk bytes the peer received", [&connection] { return connection.bulkBytesReceived(); }}};
}

std::string peerMessage(uint32_t seq, Kiv::ComDefine::EPackDataType kind, const std::string& byBusinessdata) {
    return peerkit::makeMessage("peer", peerkit::kDaemonId, seq, kind, byBusinessdata).SerializeAsString();
}

void releaseWorkersCryptoState() {
    const auto workers = KivManagerFactory::getInstance()->getThreadManager();
    // hardware_concurrency may return 0, hence the floor of 1; count must match the pool's workers
    // for each to take exactly one task.
    const std::size_t count = std::max(std::thread::hardware_concurrency(), 1u);
    // Shared so that tasks still running after a timed-out wait keep their counters alive.
    auto arrived = std::make_shared<std::atomic<std::size_t>>(0);
    auto released = std::make_shared<peerkit::Recorder<bool>>();
    for (std::size_t i = 0; i < count; ++i) {
        workers->addWork([arrived, released, count] {
            // Every worker holds one of these tasks at the same time, so each runs on its own.
            ++*arrived;
            while (*arrived < count) std::this_thread::sleep_for(1ms);
            // Frees the calling worker thread's OpenSSL state.
            OPENSSL_thread_stop();
            released->add(true);
        });
    }
    EXPECT_TRUE(released->waitForCount(count, kWait));
}

RegisteredLink::RegisteredLink(const std::shared_ptr<KivSessionManager>& registry, ESessionType type,
                               const peerkit::Identity& identity)
    : peer(startPeer(identity)) {
    // Each connection is registered in the registry, and the registry's session of that type is
    // what DaemonClient keeps.
    daemon = std::make_unique<DaemonClient>(peer->boundAddress(), [registry, type](int fd, const auto& channel) {
        registry->addSession(type, fd, channel);
        return registry->getSession(type);
    });
    session = daemon->waitForSession();
    connection = peer->waitForConnection(kWait);
    // The default policy has the peer offer, so the key exchange is always awaited here.
    EXPECT_TRUE(session && connection && connection->waitForKeyExchange(kWait));
}

}  // namespace sessiontest
