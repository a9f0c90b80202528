#pragma once

#include "Kiv.EncAndDec.pb.h"

#include "crypto/Sm2.h"
#include "crypto/Sm4.h"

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

// nullopt only when OpenSSL fails.
std::optional<KeyOffer> makeKeyOffer(const crypto::Sm2KeyPair& signer);

// The key answer's command data (a serialized EncMsgData) opened with the
// ephemeral key; nullopt unless it decrypts to exactly 32 bytes, key then IV.
std::optional<SessionKey> openKeyAnswer(const crypto::Sm2KeyPair& ephemeral, std::string_view commandData);

} // namespace peerkit
