#pragma once

// Drives the daemon's sessions without sockets: a session sits on a channel whose
// socket is not open (closed from the start, so its writes are dropped), its worker
// pool is replaced by a queue that the harness runs after each read, and what it
// hands on (doWork, answer callbacks, its key answer) is recorded. Nothing here
// changes what a session does with its bytes.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Kiv.Business.pb.h"
#include "KivThreadManager.h"
#include "crypto/Sm2.h"
#include "net/SocketChannel.h"
#include "session/KivAuditSession.h"
#include "session/KivBaseSession.h"
#include "session/KivDeviceSession.h"
#include "session/KivLocalLogSession.h"
#include "session/KivLocalSession.h"
#include "session/KivSessionTypes.h"
#include "tests/peerkit/KeyExchange.h"

namespace fuzz {

// Trust keys of known private halves, configured as the daemon's, and the peer's
// ephemeral key that every harness offer carries. Fixed, so that runs repeat.
struct HarnessKeys {
    crypto::Sm2KeyPair serverTrust;
    crypto::Sm2KeyPair localTrust;
    crypto::Sm2KeyPair ephemeral;
    peerkit::SessionKey sessionKey;  // of sessions that start encrypted
};
// Configures the trust keys (once) and quiets the protobuf runtime's reports.
const HarnessKeys& harnessKeys();

// The trust key that offers on a connection of this kind must be signed with, and the other one.
const crypto::Sm2KeyPair& trustOf(ESessionType type);
const crypto::Sm2KeyPair& otherTrustOf(ESessionType type);

// A key-offer frame in clear carrying this PubKeyInfo content.
std::string keyOfferFrame(const std::string& pubKeyInfo);
// pubKey with its signature by signer over the SM3 digest of its bytes, as a PubKeyInfo.
std::string signedPubKeyInfo(const crypto::Sm2KeyPair& signer, std::string_view pubKey);
// The offer of the harness's ephemeral key, signed with the right trust key.
std::string validOfferFrame(ESessionType type);

// A channel without a socket.
net::SocketChannelPtr closedChannel();

// The session's worker pool: tasks wait until run() runs them on the calling thread,
// in the order they came.
class QueuedWorkers : public IKivThreadManager {
public:
    void addPacket(std::shared_ptr<STLogPacket> packet) override;
    void addWork(std::function<void()> work) override;
    void run();

private:
    std::deque<std::function<void()>> m_tasks;
};

// A session of the daemon's kind Kind, observed.
template <typename Kind>
class HarnessSession final : public Kind {
public:
    HarnessSession(int fd, std::shared_ptr<net::SocketChannel> channel)
        : Kind(fd, std::move(channel)), m_workers(std::make_shared<QueuedWorkers>()) {
        this->m_threadMgr = m_workers;
    }

    void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) override {
        handed.push_back("work " + msg->SerializePartialAsString());
        Kind::doWork(std::move(msg));
    }

    void sendReqMsg(const std::string& body, ECmdType cmd, EModuleType module, int extra) override {
        if (cmd == Kiv::ComDefine::base_cmsKeyUp) keyAnswers.push_back(body);
        Kind::sendReqMsg(body, cmd, module, extra);
    }

    // As if the key exchange had drawn key.
    void startEncrypted(const peerkit::SessionKey& key) {
        this->m_encDec->setSessionKey(key.key, key.iv);
        this->m_encrypted.store(true);
    }
    bool encrypted() const { return this->m_encrypted.load(); }
    void runWork() { m_workers->run(); }

    // What reached doWork and the answer callbacks, in order.
    std::vector<std::string> handed;
    // Command data of every key answer the session sent.
    std::vector<std::string> keyAnswers;

private:
    std::shared_ptr<QueuedWorkers> m_workers;
};

// Sessions of all four kinds in the daemon's session registry, over closed channels,
// so that what a fuzzed session forwards runs through the real registry and sessions.
// When this ends, each channel runs its close handler and lets its session go.
class RegisteredPeers {
public:
    RegisteredPeers();
    ~RegisteredPeers();
    RegisteredPeers(const RegisteredPeers&) = delete;
    RegisteredPeers& operator=(const RegisteredPeers&) = delete;

    // The module table that the registry gives a policy session.
    const std::map<EModuleType, std::pair<int, int>>& moduleRanges() const { return m_moduleRanges; }

private:
    std::vector<net::SocketChannelPtr> m_channels;
    std::map<EModuleType, std::pair<int, int>> m_moduleRanges;
};

// One fuzzed session of kind Kind, typed and completed as the registry does it. The
// read handler holds the session; the channel lets it go when the run ends, as a
// closing channel does.
template <typename Kind>
class SessionRun {
public:
    SessionRun(ESessionType type, const RegisteredPeers& peers) : m_channel(closedChannel()) {
        m_session = KivBaseSession::create<HarnessSession<Kind>>(-1, m_channel);
        m_session->setType(type);
        if constexpr (std::is_same_v<Kind, KivDeviceSession>) m_session->moduleRanges = peers.moduleRanges();
        m_session->initCert();
    }
    ~SessionRun() { m_channel->onread = nullptr; }
    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    HarnessSession<Kind>& session() { return *m_session; }

    // One read of the channel, then the work it queued.
    void read(std::string_view bytes) {
        net::Buffer buffer{bytes.data(), bytes.size()};
        m_session->append(buffer);
        m_session->runWork();
    }

private:
    net::SocketChannelPtr m_channel;
    std::shared_ptr<HarnessSession<Kind>> m_session;
};

// Calls body with a null pointer of the session class of type, to pick the kind.
template <typename Body>
void withSessionKind(ESessionType type, Body&& body) {
    switch (type) {
    case Session_Local:
        return body(static_cast<KivLocalSession*>(nullptr));
    case Session_Policy:
        return body(static_cast<KivDeviceSession*>(nullptr));
    case Session_Audit:
        return body(static_cast<KivAuditSession*>(nullptr));
    case Session_LocalLog:
        return body(static_cast<KivLocalLogSession*>(nullptr));
    }
}

// Ends the process with a report when a property of the session does not hold, so
// that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const std::string& what);

}  // namespace fuzz
