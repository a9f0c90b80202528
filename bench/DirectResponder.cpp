/*
 * Plays the daemon's half of the key exchange over one TCP connection, then echoes each encrypted
 * request. Bytes arriving on the loop thread pass through the frame reassembler to onBody, which
 * accepts plain bodies until m_key is set and SM4-CBC ciphertext after that. answerKeyOffer sets
 * m_key, and only after its own answer has been sent.
 */
#include "bench/DirectResponder.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "Kiv.EncAndDec.pb.h"
#include "crypto/Sm2.h"
#include "crypto/Sm4.h"
#include "tests/peerkit/Envelope.h"

namespace bench {

using namespace Kiv::ComDefine;

DirectResponder::DirectResponder(const net::Address& server) {
    m_client.onConnection = [this](const net::SocketChannelPtr& channel) {
        if (channel->isConnected()) {
            channel->onread = [this](net::Buffer& buffer) { onBytes(buffer.data(), buffer.size()); };
        }
    };
    m_client.createsocket(server);
    m_client.start();
}

void DirectResponder::onBytes(const char* data, std::size_t size) {
    // One read may yield no complete frame or several; each body is handled in order.
    for (const auto& frame : m_reassembler.feed(std::string_view(data, size))) onBody(frame.body);
}

void DirectResponder::onBody(const std::string& body) {
    Kiv::Business::MessageData message;
    if (!m_key) {
        // Before the key exchange, anything but a plain base_publicCertDown offer is dropped.
        if (message.ParseFromString(body) && peerkit::commandOf(message) == base_publicCertDown) answerKeyOffer(message);
        return;
    }
    const auto plain = crypto::sm4_cbc_decrypt(m_key->key, m_key->iv, body);
    // Bodies that fail to decrypt or parse, and anything that is not a request, are dropped
    // unanswered.
    if (!plain || !message.ParseFromString(*plain) || message.ndatatype() != PackDataReq) return;
    // The answer keeps the request's sequence number, goes back to its sender and repeats its
    // module, command and command data.
    send(peerkit::makeMessage("zuvoviz", message.strfromuserid(), message.nseqid(), PackDataAsr,
                              peerkit::businessData(peerkit::moduleOf(message), peerkit::commandOf(message),
                                                    peerkit::commandDataOf(message))));
}

// The bench trusts its own server: the offer's signature is not checked.
void DirectResponder::answerKeyOffer(const Kiv::Business::MessageData& offer) {
    Kiv::EncAndDec::PubKeyInfo info;
    info.ParseFromString(peerkit::commandDataOf(offer));
    const auto peerKey = crypto::fixed_bytes<64>(info.bypubkey());
    peerkit::SessionKey key;
    if (!peerKey || RAND_bytes(key.key.data(), 16) != 1 || RAND_bytes(key.iv.data(), 16) != 1) {
        throw std::runtime_error("direct responder: unusable key offer");
    }
    // The 16-byte key and the 16-byte IV travel as one 32-byte string, encrypted to the offered
    // public key.
    const auto cipher = crypto::sm2_encrypt(*peerKey, crypto::bytes_string(key.key) + crypto::bytes_string(key.iv));
    if (!cipher) throw std::runtime_error("direct responder: SM2 encryption failed");
    Kiv::EncAndDec::EncMsgData answer;
    answer.set_bymsg(*cipher);
    send(peerkit::makeMessage(peerkit::kDaemonId, "", 1, PackDataReq,
                              peerkit::businessData(Module_Base, base_cmsKeyUp, answer.SerializeAsString())));
    // m_key is set only after the answer has gone out, so send frames that answer while m_key is
    // still unset.
    m_key = key;
}

void DirectResponder::send(const Kiv::Business::MessageData& message) {
    const auto channel = m_client.channel();
    if (!channel) return;
    channel->write(peerkit::encodeFrameUnder(m_key, message.SerializeAsString()));
}

}  // namespace bench
