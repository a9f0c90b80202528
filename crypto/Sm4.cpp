#include "crypto/Sm4.h"

#include <climits>
#include <memory>

#include <gcrypt.h>

#include "crypto/ErrorQueue.h"
#include "crypto/OpenSslPtr.h"

namespace crypto {

namespace {

constexpr std::size_t kBlockSize = 16;

// Fetched once: a fetch per frame would search the provider store every time.
const EVP_CIPHER* sm4_cbc()
{
    static const EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
    return cipher.get();
}

// libgcrypt must be initialised once before its first use; the daemon keeps no
// secrets in its secure memory, so that pool is not set up.
bool gcrypt_ready()
{
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr)
            return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready;
}

struct GcryCipherClose {
    void operator()(gcry_cipher_hd_t handle) const noexcept { gcry_cipher_close(handle); }
};
using GcryCipherPtr = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, GcryCipherClose>;

// The PKCS#7 pad length of a decrypted body, or 0 when the padding is wrong. Every
// pad byte is looked at, whatever the first one says.
std::size_t pkcs7_pad_length(const std::string& padded)
{
    const auto last = static_cast<unsigned char>(padded.back());
    unsigned bad = (last == 0) | (last > kBlockSize);
    for (std::size_t i = 1; i <= kBlockSize; ++i) {
        const auto byte = static_cast<unsigned char>(padded[padded.size() - i]);
        bad |= (i <= last) & (byte != last);
    }
    return bad ? 0 : last;
}

} // namespace

// OpenSSL: CBC encryption is serial in both libraries, and OpenSSL's is the faster.
std::optional<std::string> sm4_cbc_encrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view plaintext)
{
    ErrorQueueGuard errors;
    const EVP_CIPHER* cipher = sm4_cbc();
    if (cipher == nullptr || plaintext.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize)
        return std::nullopt;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) != 1)
        return std::nullopt;

    const std::size_t expected = (plaintext.size() / kBlockSize + 1) * kBlockSize;
    std::string ciphertext(expected, '\0');
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    int updated = 0;
    if (!plaintext.empty()
        && EVP_EncryptUpdate(ctx.get(), out, &updated,
                             reinterpret_cast<const unsigned char*>(plaintext.data()),
                             static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int finished = 0;
    if (updated < 0 || static_cast<std::size_t>(updated) + kBlockSize > expected
        || EVP_EncryptFinal_ex(ctx.get(), out + updated, &finished) != 1
        || static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished) != expected)
        return std::nullopt;
    return ciphertext;
}

// libgcrypt: CBC decryption runs many blocks at once there, several times as fast
// as OpenSSL 3.0's block-at-a-time code.
std::optional<std::string> sm4_cbc_decrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view ciphertext)
{
    if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0 || !gcrypt_ready())
        return std::nullopt;
    gcry_cipher_hd_t opened = nullptr;
    if (gcry_cipher_open(&opened, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0) != 0)
        return std::nullopt;
    const GcryCipherPtr handle(opened);
    std::string plaintext(ciphertext.size(), '\0');
    if (gcry_cipher_setkey(handle.get(), key.data(), key.size()) != 0
        || gcry_cipher_setiv(handle.get(), iv.data(), iv.size()) != 0
        || gcry_cipher_decrypt(handle.get(), plaintext.data(), plaintext.size(), ciphertext.data(),
                               ciphertext.size())
               != 0)
        return std::nullopt;
    const std::size_t pad = pkcs7_pad_length(plaintext);
    if (pad == 0)
        return std::nullopt;
    plaintext.resize(plaintext.size() - pad);
    return plaintext;
}

} // namespace crypto
