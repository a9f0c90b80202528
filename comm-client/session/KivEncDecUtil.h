#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/Sm2.h"
#include "crypto/Sm4.h"

// The crypto state of one session: the trust key that its peer's key offer must be
// signed with, the peer's ephemeral key, the SM4 key and IV of the session and, for
// the offering half of the exchange, the session's own SM2 key.
class KivEncDecUtil {
public:
    // Copies both trust keys from the configuration; useLocalKey picks the one of the
    // local services instead of the server's.
    explicit KivEncDecUtil(bool useLocalKey);

    enum class EKeyDraw { Drawn, OpenFailed, ReadFailed };

    // True when pubKey is exactly 64 bytes and the first 64 bytes of signature are an
    // SM2 signature of its SM3 digest under the trust key. Nothing is stored.
    bool verifyPeerOffer(std::string_view pubKey, std::string_view signature) const;
    void setPeerPubKey(const crypto::Sm2PublicKey& key) { m_peerPubKey = key; }
    // Fills the SM4 key and IV with 32 bytes of "/dev/urandom".
    EKeyDraw drawSessionKey();
    // A known key and IV in place of drawn ones, for harnesses that drive a session
    // without a peer; the daemon itself always draws them.
    void setSessionKey(const crypto::Sm4Key& key, const crypto::Sm4Iv& iv) {
        m_sm4Key = key;
        m_sm4Iv = iv;
    }
    // The SM4 key then IV, SM2-encrypted to the peer's key; nullopt when that fails.
    std::optional<std::string> encryptSessionKey() const;

    // The body is the bytes of buffer from offset on, replaced in place. Decryption is
    // false for a body that is not whole blocks with valid padding under the session key.
    bool encryptBody(std::string& buffer, std::size_t offset) const;
    bool decryptBody(std::string& buffer, std::size_t offset) const;

    // Offering half: a fresh own key pair (any earlier one is released first).
    bool generateOwnKey();
    // The own public key and its signature by signer; nullopt without an own key.
    std::optional<std::pair<crypto::Sm2PublicKey, crypto::Sm2Signature>> signOwnKey(
        const crypto::Sm2KeyPair& signer) const;

    const crypto::Sm2PublicKey& trustKey() const { return m_useLocalKey ? m_localTrustKey : m_serverTrustKey; }

private:
    std::optional<crypto::Sm2KeyPair> m_ownKey;
    crypto::Sm2PublicKey m_peerPubKey{};
    crypto::Sm4Key m_sm4Key{};
    crypto::Sm4Iv m_sm4Iv{};
    crypto::Sm2PublicKey m_serverTrustKey{};
    crypto::Sm2PublicKey m_localTrustKey{};
    bool m_useLocalKey;
};
