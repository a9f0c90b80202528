/*
 * Makes SM2 identities whose copies share one key pair, and renders public keys as lower-case hex
 * for the daemon's [Trust] config.
 */
#include "tests/peerkit/Identity.h"

#include <stdexcept>

namespace peerkit {

Identity Identity::generate() {
    auto key = crypto::sm2_key_generate();
    if (!key) {
        throw std::runtime_error("cannot generate an SM2 key");
    }
    // Held through a shared pointer to a const key, so copying an Identity shares the pair instead
    // of duplicating it.
    return Identity(std::make_shared<const crypto::Sm2KeyPair>(std::move(*key)));
}

std::string Identity::publicKeyHex() const { return toHex(crypto::bytes_view(publicKey())); }

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High nibble first: byte 0xa5 becomes "a5".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::string renderConfig(const std::string& serverIp, uint16_t serverPort,
                         const crypto::Sm2PublicKey& serverKey, const crypto::Sm2PublicKey& localKey) {
    // Two sections: [IPInfo] with the server address and port, and [Trust] with both public keys
    // in hex.
    return "[IPInfo]\n"
           "IP=" + serverIp + "\n"
           "PORT=" + std::to_string(serverPort) + "\n"
           "[Trust]\n"
           "ServerKey=" + toHex(crypto::bytes_view(serverKey)) + "\n"
           "LocalKey=" + toHex(crypto::bytes_view(localKey)) + "\n";
}

} // namespace peerkit
