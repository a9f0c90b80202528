#pragma once

#include "crypto/Sm2.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace peerkit {

// A long-term SM2 key with which a peer signs its key offers. Copies share the key.
class Identity {
public:
    // A fresh key pair; throws std::runtime_error when OpenSSL cannot make one.
    static Identity generate();

    const crypto::Sm2KeyPair& keyPair() const { return *m_key; }
    const crypto::Sm2PublicKey& publicKey() const { return m_key->publicKey(); }
    // x||y as 128 lower-case hex digits, the form of the daemon's [Trust] keys.
    std::string publicKeyHex() const;

private:
    explicit Identity(std::shared_ptr<const crypto::Sm2KeyPair> key) : m_key(std::move(key)) {}

    std::shared_ptr<const crypto::Sm2KeyPair> m_key;
};

std::string toHex(std::string_view bytes);

// The daemon's config/config.ini: the server address and both trust keys.
std::string renderConfig(const std::string& serverIp, uint16_t serverPort,
                         const crypto::Sm2PublicKey& serverKey, const crypto::Sm2PublicKey& localKey);

} // namespace peerkit
