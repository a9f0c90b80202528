/*
 * Computes SM3 digests through OpenSSL's EVP interface, fetching the method once and accepting
 * only a 32-byte result.
 */
#include "crypto/Sm3.h"

#include "crypto/ErrorQueue.h"
#include "crypto/OpenSslPtr.h"

namespace crypto {

namespace {

const EVP_MD* sm3()
{
    // Fetched on first call with thread-safe static initialisation; a failed fetch stays null for
    // the process.
    static const EvpMdPtr md(EVP_MD_fetch(nullptr, "SM3", nullptr));
    return md.get();
}

} // namespace

std::optional<Sm3Digest> sm3_digest(std::string_view data)
{
    ErrorQueueGuard errors;
    const EVP_MD* md = sm3();
    if (md == nullptr)
        return std::nullopt;
    Sm3Digest digest;
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr) != 1
        || length != digest.size())
        return std::nullopt;
    return digest;
}

} // namespace crypto
