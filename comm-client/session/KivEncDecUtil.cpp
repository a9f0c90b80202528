/*
 * Holds one session's crypto state. Trust keys are copied from the global info manager when the
 * state is made, and a peer's key offer is checked against the trust key. A fresh SM4 key and IV
 * are drawn for the session and SM2-encrypted to the peer's key, and bodies are SM4-CBC processed
 * in place from an offset. An own SM2 key pair can be made and signed with a given key pair.
 */
#include "session/KivEncDecUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "KivGlobalInfoManager.h"
#include "crypto/Sm3.h"

namespace {

constexpr char kRandomDevice[] = "/dev/urandom";

// Closes the descriptor it was given when it goes out of scope.
struct FdGuard {
    int fd;
    ~FdGuard() { ::close(fd); }
};

}  // namespace

KivEncDecUtil::KivEncDecUtil(bool useLocalKey) : m_useLocalKey(useLocalKey) {
    const STTrustKeys keys = KivGlobalInfoManager::getInstance()->getTrustKeys();
    m_serverTrustKey = keys.serverKey;
    m_localTrustKey = keys.localKey;
}

bool KivEncDecUtil::verifyPeerOffer(std::string_view pubKey, std::string_view signature) const {
    const auto key = crypto::fixed_bytes<64>(pubKey);
    // The offer must give 64 key bytes and at least 64 signature bytes; only the first 64 are read
    // as the signature, so any trailing bytes are ignored.
    if (!key || signature.size() < 64) return false;
    // The digest is taken over the key bytes exactly as offered.
    const auto digest = crypto::sm3_digest(pubKey);
    const auto rs = crypto::fixed_bytes<64>(signature.substr(0, 64));
    return digest && crypto::sm2_do_verify(trustKey(), *digest, *rs);
}

KivEncDecUtil::EKeyDraw KivEncDecUtil::drawSessionKey() {
    const int fd = ::open(kRandomDevice, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return EKeyDraw::OpenFailed;
    // The guard closes the descriptor on every return below, the failed read included.
    const FdGuard guard{fd};
    std::uint8_t bytes[32];
    // A short read fails the draw before anything is copied, so the key and IV keep their earlier
    // values.
    if (::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) return EKeyDraw::ReadFailed;
    // The 32 bytes split 16 and 16, the size of an SM4 key and of its block.
    std::copy(bytes, bytes + 16, m_sm4Key.begin());
    std::copy(bytes + 16, bytes + 32, m_sm4Iv.begin());
    return EKeyDraw::Drawn;
}

std::optional<std::string> KivEncDecUtil::encryptSessionKey() const {
    // The plaintext is the key followed by the IV, 32 bytes, in the order of the draw.
    return crypto::sm2_encrypt(m_peerPubKey, crypto::bytes_string(m_sm4Key) + crypto::bytes_string(m_sm4Iv));
}

bool KivEncDecUtil::encryptBody(std::string& buffer, std::size_t offset) const {
    return crypto::sm4_cbc_encrypt_in_place(m_sm4Key, m_sm4Iv, buffer, offset);
}

bool KivEncDecUtil::decryptBody(std::string& buffer, std::size_t offset) const {
    return crypto::sm4_cbc_decrypt_in_place(m_sm4Key, m_sm4Iv, buffer, offset);
}

bool KivEncDecUtil::generateOwnKey() {
    // The old key is let go before generating, so a failed generation leaves no key and signOwnKey
    // returns nullopt.
    m_ownKey.reset();
    m_ownKey = crypto::sm2_key_generate();
    return m_ownKey.has_value();
}

std::optional<std::pair<crypto::Sm2PublicKey, crypto::Sm2Signature>> KivEncDecUtil::signOwnKey(
    const crypto::Sm2KeyPair& signer) const {
    // Any failed step gives nullopt; the signature is over the SM3 digest of the own public key,
    // as verifyPeerOffer checks a peer's.
    if (!m_ownKey) return std::nullopt;
    const crypto::Sm2PublicKey& publicKey = m_ownKey->publicKey();
    const auto digest = crypto::sm3_digest(crypto::bytes_view(publicKey));
    if (!digest) return std::nullopt;
    const auto signature = crypto::sm2_do_sign(signer, *digest);
    if (!signature) return std::nullopt;
    return std::make_pair(publicKey, *signature);
}
