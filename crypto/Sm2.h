#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/Bytes.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/Sm3.h"

namespace crypto {

// x then y, 32 bytes each, big-endian.
using Sm2PublicKey = ByteArray<64>;
// Raw signature: r then s, 32 bytes each, big-endian.
using Sm2Signature = ByteArray<64>;
// Private scalar d, big-endian.
using Sm2PrivateScalar = ByteArray<32>;

// An SM2 key with both halves.
class Sm2KeyPair {
public:
    // Takes an SM2 key whose private half matches its public half; nullopt otherwise.
    static std::optional<Sm2KeyPair> adopt(EvpPkeyPtr key);

    const Sm2PublicKey& publicKey() const noexcept { return m_publicKey; }
    EVP_PKEY* evpPkey() const noexcept { return m_key.get(); }

private:
    Sm2KeyPair(EvpPkeyPtr key, const Sm2PublicKey& publicKey);

    EvpPkeyPtr m_key;
    Sm2PublicKey m_publicKey;
};

// A public key as OpenSSL uses it; null unless the bytes are a valid point of the curve.
EvpPkeyPtr sm2_public_key_from_bytes(const Sm2PublicKey& publicKey);

std::optional<Sm2KeyPair> sm2_key_generate();

// nullopt unless 1 <= d <= n-2 (SM2 needs 1+d invertible mod n).
std::optional<Sm2KeyPair> sm2_key_from_private(const Sm2PrivateScalar& scalar);

// The digest is the message hash e itself: no Z value, no signer identity.
// SM2 signatures are randomized, so two signatures of one digest differ.
std::optional<Sm2Signature> sm2_do_sign(const Sm2KeyPair& key, const Sm3Digest& digest);

// True only for a valid point and a signature with r, s in [1, n-1] that verifies.
bool sm2_do_verify(const Sm2PublicKey& publicKey, const Sm3Digest& digest,
                   const Sm2Signature& signature);

// DER ciphertext SEQUENCE { INTEGER x, INTEGER y, OCTET STRING c3 (SM3, 32 bytes),
// OCTET STRING c2 } with SM3 as the hash; nullopt for an invalid point.
std::optional<std::string> sm2_encrypt(const Sm2PublicKey& publicKey, std::string_view plaintext);

// nullopt for malformed DER, a wrong key or a failed check value.
std::optional<std::string> sm2_decrypt(const Sm2KeyPair& key, std::string_view ciphertext);

} // namespace crypto
