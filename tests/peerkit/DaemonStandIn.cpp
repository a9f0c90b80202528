/*
 * Stands in for the daemon on one TCP connection: bytes read on the client's loop thread are cut
 * into frames, each body is SM4-decrypted once a session key exists, then parsed and recorded. A
 * clear base_publicCertDown request counts as a key offer. Its signature is checked against the
 * trust key, the offer is recorded, and a verified offer is either answered at once or held.
 * Answering generates a key and IV, SM2-encrypts them to the offered key, sends base_cmsKeyUp, and
 * only then sets m_key, so every later frame in both directions uses SM4. m_mutex guards the
 * sequence counter, the held offer and the key, and every send happens under it.
 */
#include "tests/peerkit/DaemonStandIn.h"

#include "crypto/Sm3.h"
#include "crypto/Sm4.h"
#include "tests/peerkit/Envelope.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace peerkit::test {

using namespace Kiv::ComDefine;

DaemonStandIn::DaemonStandIn(net::Address peer, const crypto::Sm2PublicKey& trustKey)
    : m_peer(std::move(peer)), m_trustKey(trustKey) {}

DaemonStandIn::~DaemonStandIn() = default;

void DaemonStandIn::start() {
    // The read handler is installed only on a connected channel; reads then run on the client's
    // loop thread, which is the only user of m_reassembler.
    m_client.onConnection = [this](const net::SocketChannelPtr& channel) {
        if (channel->isConnected()) {
            channel->onread = [this](net::Buffer& buffer) { onBytes(buffer.data(), buffer.size()); };
        }
    };
    m_client.createsocket(m_peer);
    m_client.start();
}

void DaemonStandIn::onBytes(const char* data, size_t size) {
    // One read may complete no frame, one frame or several; they are handled in stream order.
    for (const auto& frame : m_reassembler.feed(std::string_view(data, size))) {
        onBody(frame.body);
    }
}

void DaemonStandIn::onBody(const std::string& body) {
    // The key is read once under the mutex. answerOffer sends the key answer and sets m_key inside
    // one locked block, so any reply the peer encrypts after seeing that answer is read here with
    // the key.
    const auto key = sessionKey();
    Received received;
    received.encrypted = key.has_value();
    received.body = body;
    // A failed decryption leaves plain empty, so the frame is still recorded with its raw body but
    // without a message.
    const auto plain = key ? crypto::sm4_cbc_decrypt(key->key, key->iv, body) : std::optional<std::string>(body);
    Kiv::Business::MessageData message;
    if (plain && message.ParseFromString(*plain)) {
        received.message = message;
    }
    // Only a clear frame can be an offer. Once a key is set, a base_publicCertDown request goes to
    // m_received like any other frame, and offers themselves are never put there.
    if (!key && received.message && moduleOf(message) == Module_Base && commandOf(message) == base_publicCertDown) {
        Kiv::EncAndDec::PubKeyInfo info;
        // A partial parse lets missing or broken fields read as empty; they then fail the size and
        // signature checks below instead of dropping the frame.
        info.ParsePartialFromString(commandDataOf(message));
        // The daemon's check: plain SM3 of the 64 key bytes, raw r||s, the trust key.
        const auto digest = crypto::sm3_digest(info.bypubkey());
        const auto signature = crypto::fixed_bytes<64>(info.bypubkeysign());
        // Any empty optional or a key that is not 64 bytes long leaves the offer unverified.
        const bool verified = info.bypubkey().size() == 64 && signature && digest &&
                              crypto::sm2_do_verify(m_trustKey, *digest, *signature);
        // Every offer is recorded, verified or not, so tests can inspect rejected offers as well.
        m_offers.add(Offer{info, verified});
        if (verified) {
            // m_hold is read without the lock, which is why holdOffers() must come before start().
            if (m_hold) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_heldOffer = info;
            } else {
                answerOffer(info);
            }
        }
        return;
    }
    m_received.add(std::move(received));
}

bool DaemonStandIn::answerHeldOffer() {
    std::optional<Kiv::EncAndDec::PubKeyInfo> offer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The exchange empties the slot, so a held offer is answered at most once; with nothing
        // held this returns false.
        offer = std::exchange(m_heldOffer, std::nullopt);
    }
    return offer && answerOffer(*offer);
}

bool DaemonStandIn::answerOffer(const Kiv::EncAndDec::PubKeyInfo& info) {
    SessionKey key;
    if (RAND_bytes(key.key.data(), 16) != 1 || RAND_bytes(key.iv.data(), 16) != 1) {
        throw std::runtime_error("no random bytes");
    }
    // 32 bytes, key then IV, which is the layout openKeyAnswer splits.
    std::string plain = crypto::bytes_string(key.key) + crypto::bytes_string(key.iv);
    if (m_answerPlain) {
        plain = *m_answerPlain;
    }
    const auto peerKey = crypto::fixed_bytes<64>(info.bypubkey());
    // An offered key that is not 64 bytes long yields no ciphertext, and the answer is then not
    // sent unless a test override supplies one.
    auto cipher = peerKey ? crypto::sm2_encrypt(*peerKey, plain) : std::nullopt;
    if (m_answerCipher) {
        cipher = *m_answerCipher;
    }
    if (!cipher) {
        return false;
    }
    Kiv::EncAndDec::EncMsgData answer;
    answer.set_bymsg(*cipher);
    {
        // sendLocked reads m_key before it is assigned, so the key answer itself goes out in clear
        // and only the frames after it are encrypted.
        std::lock_guard<std::mutex> lock(m_mutex);
        sendLocked(makeMessage(kDaemonId, "", m_nextSeq++, PackDataReq,
                               businessData(Module_Base, base_cmsKeyUp, answer.SerializeAsString())));
        m_key = key;
    }
    // One entry is added per answered offer; waitForKeyExchange waits for the first.
    m_established.add(true);
    return true;
}

// Numbers start at 1 and are shared with key answers, so an answered offer uses up one of them.
uint32_t DaemonStandIn::sendRequest(EModuleType module, ECmdType cmd, const std::string& commandData) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint32_t seq = m_nextSeq++;
    sendLocked(makeMessage(kDaemonId, "", seq, PackDataReq, businessData(module, cmd, commandData)));
    return seq;
}

// The answer reuses the request's sender id, sequence number, module and command, which is what
// waitForAnswer on the peer's side matches on.
void DaemonStandIn::sendAnswer(const Kiv::Business::MessageData& request, const std::string& commandData,
                               EPackDataType kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sendLocked(makeMessage(request.strfromuserid(), "", request.nseqid(), kind,
                           businessData(moduleOf(request), commandOf(request), commandData)));
}

// The caller must hold m_mutex, because m_key is read here. With no channel yet, or none any more,
// the message is silently dropped.
void DaemonStandIn::sendLocked(const Kiv::Business::MessageData& message) {
    const auto channel = m_client.channel();
    if (!channel) {
        return;
    }
    channel->write(encodeFrameUnder(m_key, message.SerializeAsString()));
}

// The tests' services echo kBarrierCommand, so its answer coming back means every earlier frame
// has been handled.
bool DaemonStandIn::roundTrip() {
    return waitForAnswer(sendRequest(Module_Base, kBarrierCommand, "barrier")).has_value();
}

bool DaemonStandIn::waitForKeyExchange(std::chrono::milliseconds timeout) const {
    return m_established.waitForCount(1, timeout);
}

std::optional<SessionKey> DaemonStandIn::sessionKey() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key;
}

std::optional<Kiv::Business::MessageData> DaemonStandIn::waitForAnswer(uint32_t seq,
                                                                       std::chrono::milliseconds timeout) const {
    const auto found = m_received.waitFor(
        [seq](const Received& r) {
            // Any kind other than a request counts as an answer, errors included; only the
            // sequence number has to match.
            return r.message && r.message->ndatatype() != PackDataReq && r.message->nseqid() == seq;
        },
        timeout);
    return found ? found->message : std::nullopt;
}

std::optional<Kiv::Business::MessageData> DaemonStandIn::waitForRequest(ECmdType cmd,
                                                                        std::chrono::milliseconds timeout) const {
    const auto found = m_received.waitFor(
        [cmd](const Received& r) {
            // Matches on the command only, whatever the module.
            return r.message && r.message->ndatatype() == PackDataReq && commandOf(*r.message) == cmd;
        },
        timeout);
    return found ? found->message : std::nullopt;
}

} // namespace peerkit::test
