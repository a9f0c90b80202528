#include "tests/peerkit/KeyExchange.h"

#include "crypto/Sm3.h"

#include <cstring>

namespace peerkit {

std::optional<KeyOffer> makeKeyOffer(const crypto::Sm2KeyPair& signer) {
    auto ephemeral = crypto::sm2_key_generate();
    if (!ephemeral) {
        return std::nullopt;
    }
    const auto publicKey = crypto::bytes_view(ephemeral->publicKey());
    const auto digest = crypto::sm3_digest(publicKey);
    if (!digest) {
        return std::nullopt;
    }
    const auto signature = crypto::sm2_do_sign(signer, *digest);
    if (!signature) {
        return std::nullopt;
    }
    Kiv::EncAndDec::PubKeyInfo info;
    info.set_bypubkey(std::string(publicKey));
    info.set_bypubkeysign(crypto::bytes_string(*signature));
    return KeyOffer{std::move(*ephemeral), std::move(info)};
}

std::optional<SessionKey> openKeyAnswer(const crypto::Sm2KeyPair& ephemeral, std::string_view commandData) {
    Kiv::EncAndDec::EncMsgData answer;
    if (!answer.ParseFromArray(commandData.data(), static_cast<int>(commandData.size()))) {
        return std::nullopt;
    }
    const auto plain = crypto::sm2_decrypt(ephemeral, answer.bymsg());
    if (!plain || plain->size() != 32) {
        return std::nullopt;
    }
    SessionKey key;
    std::memcpy(key.key.data(), plain->data(), 16);
    std::memcpy(key.iv.data(), plain->data() + 16, 16);
    return key;
}

} // namespace peerkit
