#pragma once

#include "Kiv.Business.pb.h"
#include "Kiv.EncAndDec.pb.h"

#include "crypto/Sm2.h"
#include "net/TcpClient.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/KeyExchange.h"
#include "tests/peerkit/Recorder.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace peerkit::test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 5s;
// The command that the tests' services echo: once its answer is back, all sent before it was handled.
inline constexpr auto kBarrierCommand = Kiv::ComDefine::base_StateConfig;

// Plays the daemon's side of one connection for the kit's own tests: the
// responder half of the key exchange, then SM4 both ways. Written from the
// protocol with the crypto primitives, not with the kit's offering half.
class DaemonStandIn {
public:
    struct Offer {
        Kiv::EncAndDec::PubKeyInfo info;
        bool verified = false;
    };
    struct Received {
        std::optional<Kiv::Business::MessageData> message; // nullopt: did not decrypt or parse
        bool encrypted = false;
        std::string body; // as it travelled
    };

    DaemonStandIn(net::Address peer, const crypto::Sm2PublicKey& trustKey);
    ~DaemonStandIn();

    // Set before start(). Offers that verify are answered at once unless held
    // (answerHeldOffer() answers later).
    void holdOffers() { m_hold = true; }
    // The plaintext the key answer carries instead of key || IV (wrong lengths).
    void setKeyAnswerPlaintext(std::string plain) { m_answerPlain = std::move(plain); }
    // The key answer's byMsg instead of an SM2 ciphertext.
    void setKeyAnswerCiphertext(std::string cipher) { m_answerCipher = std::move(cipher); }

    void start();
    bool answerHeldOffer();

    uint32_t sendRequest(Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                         const std::string& commandData);
    void sendAnswer(const Kiv::Business::MessageData& request, const std::string& commandData,
                    Kiv::ComDefine::EPackDataType kind = Kiv::ComDefine::PackDataAsr);

    // A kBarrierCommand request and its answer.
    bool roundTrip();
    bool waitForKeyExchange(std::chrono::milliseconds timeout = kWait) const;
    std::optional<SessionKey> sessionKey() const;
    const Recorder<Offer>& offers() const { return m_offers; }
    // Every frame but the offers.
    const Recorder<Received>& received() const { return m_received; }
    std::optional<Kiv::Business::MessageData> waitForAnswer(uint32_t seq, std::chrono::milliseconds timeout = kWait) const;
    std::optional<Kiv::Business::MessageData> waitForRequest(Kiv::ComDefine::ECmdType cmd,
                                                             std::chrono::milliseconds timeout = kWait) const;

private:
    void onBytes(const char* data, size_t size);
    void onBody(const std::string& body);
    bool answerOffer(const Kiv::EncAndDec::PubKeyInfo& info);
    void sendLocked(const Kiv::Business::MessageData& message);

    const net::Address m_peer;
    const crypto::Sm2PublicKey m_trustKey;
    bool m_hold = false;
    std::optional<std::string> m_answerPlain;
    std::optional<std::string> m_answerCipher;
    FrameReassembler m_reassembler; // loop thread only

    mutable std::mutex m_mutex;
    uint32_t m_nextSeq = 1;
    std::optional<Kiv::EncAndDec::PubKeyInfo> m_heldOffer;
    std::optional<SessionKey> m_key;
    Recorder<bool> m_established;

    Recorder<Offer> m_offers;
    Recorder<Received> m_received;
    net::TcpClient m_client; // last: stopped first
};

} // namespace peerkit::test
