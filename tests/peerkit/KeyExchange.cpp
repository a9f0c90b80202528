/*
 * Implements the peer's half of the key exchange. makeKeyOffer signs a fresh ephemeral public key
 * with the long-term key, keyOfferMessage wraps it as a base_publicCertDown request to the daemon,
 * and openKeyAnswer recovers the key and IV from the daemon's base_cmsKeyUp with the ephemeral
 * key. encodeFrameUnder then frames bodies in clear before the key is known and SM4-encrypted
 * after.
 */
#include "tests/peerkit/KeyExchange.h"

#include "crypto/Sm3.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Frame.h"

#include <cstring>
#include <stdexcept>

namespace peerkit {

std::optional<Kiv::EncAndDec::PubKeyInfo> signedKeyInfo(const crypto::Sm2KeyPair& signer, std::string_view pubKey) {
    // The signature covers the SM3 digest of the raw key bytes, which is the same digest
    // DaemonStandIn checks.
    const auto digest = crypto::sm3_digest(pubKey);
    if (!digest) {
        return std::nullopt;
    }
    const auto signature = crypto::sm2_do_sign(signer, *digest);
    if (!signature) {
        return std::nullopt;
    }
    Kiv::EncAndDec::PubKeyInfo info;
    info.set_bypubkey(std::string(pubKey));
    info.set_bypubkeysign(crypto::bytes_string(*signature));
    return info;
}

std::optional<KeyOffer> makeKeyOffer(const crypto::Sm2KeyPair& signer) {
    auto ephemeral = crypto::sm2_key_generate();
    if (!ephemeral) {
        return std::nullopt;
    }
    // Offers the ephemeral key's public bytes, x||y.
    auto info = signedKeyInfo(signer, crypto::bytes_view(ephemeral->publicKey()));
    if (!info) {
        return std::nullopt;
    }
    return KeyOffer{std::move(*ephemeral), std::move(*info)};
}

Kiv::Business::MessageData keyOfferMessage(const std::string& from, uint32_t seq, std::string_view pubKeyInfo) {
    return makeMessage(from, kDaemonId, seq, Kiv::ComDefine::PackDataReq,
                       businessData(Kiv::ComDefine::Module_Base, Kiv::ComDefine::base_publicCertDown, pubKeyInfo));
}

std::string encodeFrameUnder(const std::optional<SessionKey>& key, std::string_view body) {
    if (!key) {
        return encodeFrame(body);
    }
    // A failed encryption throws rather than sending the body in clear.
    const auto cipher = crypto::sm4_cbc_encrypt(key->key, key->iv, body);
    if (!cipher) {
        throw std::runtime_error("SM4 encryption failed");
    }
    return encodeFrame(*cipher);
}

std::optional<SessionKey> openKeyAnswer(const crypto::Sm2KeyPair& ephemeral, std::string_view commandData) {
    Kiv::EncAndDec::EncMsgData answer;
    if (!answer.ParseFromArray(commandData.data(), static_cast<int>(commandData.size()))) {
        return std::nullopt;
    }
    const auto plain = crypto::sm2_decrypt(ephemeral, answer.bymsg());
    // Anything other than exactly 32 bytes is rejected, 31 and 33 included.
    if (!plain || plain->size() != 32) {
        return std::nullopt;
    }
    SessionKey key;
    // The first 16 bytes are the SM4 key and the next 16 are the IV.
    std::memcpy(key.key.data(), plain->data(), 16);
    std::memcpy(key.iv.data(), plain->data() + 16, 16);
    return key;
}

} // namespace peerkit
