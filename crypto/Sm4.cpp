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
std::size_t pkcs7_pad_length(std::string_view padded)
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

std::optional<std::string> sm4_cbc_encrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view plaintext)
{
    std::string ciphertext;
    ciphertext.reserve(plaintext.size() + kBlockSize);
    ciphertext.assign(plaintext);
    if (!sm4_cbc_encrypt_in_place(key, iv, ciphertext, 0))
        return std::nullopt;
    return ciphertext;
}

std::optional<std::string> sm4_cbc_decrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view ciphertext)
{
    std::string plaintext(ciphertext);
    if (!sm4_cbc_decrypt_in_place(key, iv, plaintext, 0))
        return std::nullopt;
    return plaintext;
}

// OpenSSL: CBC encryption is serial in both libraries, and OpenSSL's is the faster.
bool sm4_cbc_encrypt_in_place(const Sm4Key& key, const Sm4Iv& iv, std::string& buffer,
                              std::size_t offset)
{
    ErrorQueueGuard errors;
    const EVP_CIPHER* cipher = sm4_cbc();
    if (cipher == nullptr || offset > buffer.size()
        || buffer.size() - offset > static_cast<std::size_t>(INT_MAX) - kBlockSize)
        return false;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    const std::size_t pad = kBlockSize - (buffer.size() - offset) % kBlockSize;
    buffer.append(pad, static_cast<char>(pad));
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data() + offset);
    const int size = static_cast<int>(buffer.size() - offset);
    int updated = 0;
    int finished = 0;
    return EVP_EncryptUpdate(ctx.get(), bytes, &updated, bytes, size) == 1 && updated == size
           && EVP_EncryptFinal_ex(ctx.get(), bytes + updated, &finished) == 1 && finished == 0;
}

// libgcrypt: CBC decryption runs many blocks at once there, several times as fast
// as OpenSSL 3.0's block-at-a-time code.
bool sm4_cbc_decrypt_in_place(const Sm4Key& key, const Sm4Iv& iv, std::string& buffer,
                              std::size_t offset)
{
    if (offset >= buffer.size() || (buffer.size() - offset) % kBlockSize != 0 || !gcrypt_ready())
        return false;
    gcry_cipher_hd_t opened = nullptr;
    if (gcry_cipher_open(&opened, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0) != 0)
        return false;
    const GcryCipherPtr handle(opened);
    if (gcry_cipher_setkey(handle.get(), key.data(), key.size()) != 0
        || gcry_cipher_setiv(handle.get(), iv.data(), iv.size()) != 0
        || gcry_cipher_decrypt(handle.get(), buffer.data() + offset, buffer.size() - offset, nullptr,
                               0)
               != 0)
        return false;
    const std::size_t pad = pkcs7_pad_length(std::string_view(buffer).substr(offset));
    if (pad == 0)
        return false;
    buffer.resize(buffer.size() - pad);
    return true;
}

} // namespace crypto
