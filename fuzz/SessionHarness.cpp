/*
 * Sets up what the session fuzz targets share: three fixed SM2 key pairs, a fixed session key, a
 * daemon configuration naming the two trust keys, key-offer frame builders, a registry of sessions
 * over closed channels, and a queue that runs deferred work on demand. harnessKeys must run before
 * anything reads the daemon's trust keys, because it loads that configuration inside its one-time
 * initialisation. RegisteredPeers registers one session per type when built and detaches them when
 * destroyed. fail reports a broken property and aborts.
 */
#include "fuzz/SessionHarness.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <google/protobuf/stubs/logging.h>

#include "KivGlobalInfoManager.h"
#include "KivManagerFactory.h"
#include "session/KivSessionManager.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/Identity.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

// The scalar is 32 copies of fill, such as 0x5151…51; a refused scalar throws, since no run can
// proceed without these keys.
crypto::Sm2KeyPair fixedKey(std::uint8_t fill) {
    crypto::Sm2PrivateScalar scalar;
    scalar.fill(fill);
    auto key = crypto::sm2_key_from_private(scalar);
    if (!key) throw std::runtime_error("cannot make a fixed SM2 key");
    return std::move(*key);
}

// The daemon reads its trust keys from config/config.ini of the current directory.
void configureTrustKeys(const HarnessKeys& keys) {
    // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string; the directory lives
    // only until loadConfig has read it.
    std::string pattern = (fs::temp_directory_path() / "kiv-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = pattern;
    fs::create_directories(dir / "config");
    std::ofstream(dir / "config" / "config.ini")
        << "[Trust]\nServerKey=" << peerkit::toHex(crypto::bytes_view(keys.serverTrust.publicKey()))
        << "\nLocalKey=" << peerkit::toHex(crypto::bytes_view(keys.localTrust.publicKey())) << "\n";
    const fs::path previous = fs::current_path();
    // The working directory changes only around loadConfig and is restored before the directory is
    // removed.
    fs::current_path(dir);
    KivGlobalInfoManager::getInstance()->loadConfig();
    fs::current_path(previous);
    fs::remove_all(dir);
}

// Malformed input makes the runtime report missing fields and bad UTF-8 on every
// run; only its fatal reports (which end the process anyway) are worth reading.
void fatalProtobufReportsOnly(google::protobuf::LogLevel level, const char* file, int line,
                              const std::string& message) {
    // Reports below LOGLEVEL_DFATAL are dropped silently.
    if (level >= google::protobuf::LOGLEVEL_DFATAL) std::fprintf(stderr, "[libprotobuf %s:%d] %s\n", file, line, message.c_str());
}

bool usesLocalTrust(ESessionType type) { return type == Session_Local || type == Session_LocalLog; }

}  // namespace

const HarnessKeys& harnessKeys() {
    static const HarnessKeys keys = [] {
        // Trust keys come from fills 0x51 and 0x52 and the ephemeral key from 0x53; session key
        // byte i is i and IV byte i is 0xa0 + i, so runs repeat exactly.
        HarnessKeys made{fixedKey(0x51), fixedKey(0x52), fixedKey(0x53), {}};
        for (std::size_t i = 0; i < made.sessionKey.key.size(); ++i) {
            made.sessionKey.key[i] = static_cast<std::uint8_t>(i);
            made.sessionKey.iv[i] = static_cast<std::uint8_t>(0xa0 + i);
        }
        configureTrustKeys(made);
        google::protobuf::SetLogHandler(fatalProtobufReportsOnly);
        return made;
    }();
    return keys;
}

// Local and LocalLog sessions trust the local key and all others the server key; otherTrustOf
// gives the opposite one, for offers that must be refused.
const crypto::Sm2KeyPair& trustOf(ESessionType type) {
    return usesLocalTrust(type) ? harnessKeys().localTrust : harnessKeys().serverTrust;
}

const crypto::Sm2KeyPair& otherTrustOf(ESessionType type) {
    return usesLocalTrust(type) ? harnessKeys().serverTrust : harnessKeys().localTrust;
}

std::string keyOfferFrame(const std::string& pubKeyInfo) {
    auto message = peerkit::keyOfferMessage("peer", 1, pubKeyInfo);
    // Creation time is pinned to 0 rather than left to keyOfferMessage.
    message.set_ncreate_time(0);
    return peerkit::encodeFrame(message.SerializePartialAsString());
}

std::string signedPubKeyInfo(const crypto::Sm2KeyPair& signer, std::string_view pubKey) {
    const auto info = peerkit::signedKeyInfo(signer, pubKey);
    // fail aborts, so the dereference below runs only with a signed info.
    if (!info) fail("cannot sign an offer");
    return info->SerializePartialAsString();
}

std::string validOfferFrame(ESessionType type) {
    // Signed once per trust key: signatures are randomized, and runs should repeat.
    static const std::string local = keyOfferFrame(
        signedPubKeyInfo(harnessKeys().localTrust, crypto::bytes_view(harnessKeys().ephemeral.publicKey())));
    static const std::string server = keyOfferFrame(
        signedPubKeyInfo(harnessKeys().serverTrust, crypto::bytes_view(harnessKeys().ephemeral.publicKey())));
    return usesLocalTrust(type) ? local : server;
}

net::SocketChannelPtr closedChannel() {
    // Never destroyed: the registry's sessions keep channels until the process ends.
    static asio::io_context* const context = new asio::io_context;
    // Each channel gets its own socket on the one shared io_context.
    return std::make_shared<net::SocketChannel>(net::EventLoopPtr(), net::SocketChannel::Socket(*context),
                                                net::Address::unixSocket("/nonexistent"), false);
}

void QueuedWorkers::addPacket(std::shared_ptr<STLogPacket> packet) {
    // Null packets are dropped; a packet without func is queued but does nothing when run.
    if (!packet) return;
    m_tasks.push_back([packet = std::move(packet)] {
        if (packet->func) packet->func(packet->data);
    });
}

void QueuedWorkers::addWork(std::function<void()> work) { m_tasks.push_back(std::move(work)); }

// Each task is moved out and popped before it runs, so a task may queue more work, which the same
// call then runs.
void QueuedWorkers::run() {
    while (!m_tasks.empty()) {
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        if (task) task();
    }
}

// Registers one session per type with fd -1, keeping the channels so the destructor can close
// them; moduleRanges are copied only when the policy session is found.
RegisteredPeers::RegisteredPeers() {
    const auto registry =
        std::static_pointer_cast<KivSessionManager>(KivManagerFactory::getInstance()->getSessionManager());
    for (const ESessionType type : {Session_Local, Session_Policy, Session_Audit, Session_LocalLog}) {
        auto channel = closedChannel();
        registry->addSession(type, -1, channel);
        m_channels.push_back(std::move(channel));
    }
    if (const auto policy = std::static_pointer_cast<KivDeviceSession>(registry->getSession(Session_Policy))) {
        m_moduleRanges = policy->moduleRanges;
    }
}

RegisteredPeers::~RegisteredPeers() {
    // As a closing channel does: its close handler takes the session out of the
    // registry (sessions hold the registry, so one left there would never go), then
    // the handlers are released.
    for (const auto& channel : m_channels) {
        // The handler is moved out and cleared before it is called, so the channel holds no close
        // handler afterwards.
        const auto closeHandler = std::move(channel->onclose);
        channel->onclose = nullptr;
        if (closeHandler) closeHandler();
        channel->onread = nullptr;
    }
}

void fail(const std::string& what) {
    std::fprintf(stderr, "session property violated: %s\n", what.c_str());
    // Aborting turns a broken property into a crash, which the fuzzer records together with its
    // input.
    std::abort();
}

}  // namespace fuzz
