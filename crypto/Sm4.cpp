#include "crypto/Sm4.h"

#include <climits>

#include "crypto/ErrorQueue.h"
#include "crypto/OpenSslPtr.h"

namespace crypto {

namespace {

constexpr std::size_t kBlockSize = 16;

enum class Direction { Decrypt = 0, Encrypt = 1 };

// Fetched once: a fetch per frame would search the provider store every time.
const EVP_CIPHER* sm4_cbc()
{
    static const EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
    return cipher.get();
}

std::optional<std::string> sm4_cbc_run(const Sm4Key& key, const Sm4Iv& iv,
                                       std::string_view input, Direction direction)
{
    ErrorQueueGuard errors;
    const EVP_CIPHER* cipher = sm4_cbc();
    if (cipher == nullptr || input.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize)
        return std::nullopt;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(),
                              static_cast<int>(direction), nullptr) != 1)
        return std::nullopt;

    // Room for one block more than the input, as both directions may need.
    std::string output(input.size() + kBlockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int updated = 0;
    if (!input.empty()
        && EVP_CipherUpdate(ctx.get(), out, &updated,
                            reinterpret_cast<const unsigned char*>(input.data()),
                            static_cast<int>(input.size())) != 1)
        return std::nullopt;
    int finished = 0;
    if (updated < 0 || EVP_CipherFinal_ex(ctx.get(), out + updated, &finished) != 1 || finished < 0)
        return std::nullopt;
    const std::size_t total = static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
    if (total > output.size())
        return std::nullopt;
    output.resize(total);
    return output;
}

} // namespace

std::optional<std::string> sm4_cbc_encrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view plaintext)
{
    auto ciphertext = sm4_cbc_run(key, iv, plaintext, Direction::Encrypt);
    if (ciphertext && ciphertext->size() != (plaintext.size() / kBlockSize + 1) * kBlockSize)
        return std::nullopt;
    return ciphertext;
}

std::optional<std::string> sm4_cbc_decrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view ciphertext)
{
    if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0)
        return std::nullopt;
    auto plaintext = sm4_cbc_run(key, iv, ciphertext, Direction::Decrypt);
    // PKCS#7 strips 1 to 16 bytes, never more and never none.
    if (plaintext
        && (plaintext->size() >= ciphertext.size() || plaintext->size() + kBlockSize < ciphertext.size()))
        return std::nullopt;
    return plaintext;
}

} // namespace crypto
