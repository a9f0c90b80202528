#pragma once

#include "Kiv.Business.pb.h"
#include "Kiv.EncAndDec.pb.h"

#include "crypto/Sm2.h"
#include "crypto/Sm4.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peerkit {

// The session key that the daemon's key answer carries.
struct SessionKey {
    crypto::Sm4Key key;
    crypto::Sm4Iv iv;
};

// The peer's half of the key exchange: a fresh ephemeral key, offered signed.
struct KeyOffer {
    crypto::Sm2KeyPair ephemeral;
    Kiv::EncAndDec::PubKeyInfo info; // byPubKey = x||y, byPubKeySign = r||s over plain SM3 of those 64 bytes
};

// pubKey with signer's signature over its plain SM3 digest; nullopt only when OpenSSL fails.
std::optional<Kiv::EncAndDec::PubKeyInfo> signedKeyInfo(const crypto::Sm2KeyPair& signer, std::string_view pubKey);

// nullopt only when OpenSSL fails.
std::optional<KeyOffer> makeKeyOffer(const crypto::Sm2KeyPair& signer);

// The key-offer request of peer from under seq, stamped now, whose command data is
// pubKeyInfo as it is (a serialized PubKeyInfo, or any bytes).
Kiv::Business::MessageData keyOfferMessage(const std::string& from, uint32_t seq, std::string_view pubKeyInfo);

// A frame around body, SM4-encrypted under key when there is one; throws
// std::runtime_error when the encryption fails.
std::string encodeFrameUnder(const std::optional<SessionKey>& key, std::string_view body);

// The key answer's command data (a serialized EncMsgData) opened with the
// ephemeral key; nullopt unless it decrypts to exactly 32 bytes, key then IV.
std::optional<SessionKey> openKeyAnswer(const crypto::Sm2KeyPair& ephemeral, std::string_view commandData);

} // namespace peerkit
