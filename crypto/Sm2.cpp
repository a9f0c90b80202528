/*
 * Wraps OpenSSL's SM2 support behind fixed-size byte arrays: 64-byte x||y public keys, 64-byte
 * r||s signatures and 32-byte private scalars. Public keys are rebuilt from bytes as an
 * uncompressed point and curve-checked on each verify or encrypt. Key pairs exist only through
 * Sm2KeyPair::adopt, which runs a pairwise check and caches the public bytes. Signatures move
 * between the raw wire form and OpenSSL's DER through two helpers. Each public entry holds an
 * ErrorQueueGuard, so OpenSSL's error queue is empty on return whether the call succeeds or fails.
 */
#include "crypto/Sm2.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/ErrorQueue.h"

namespace crypto {

namespace {

constexpr std::size_t kCoordinateSize = 32;
// One prefix byte plus x and y: 1 + 2 * 32 = 65 bytes.
constexpr std::size_t kUncompressedPointSize = 1 + 2 * kCoordinateSize;
constexpr const char* kSm2 = "SM2";

using UncompressedPoint = ByteArray<kUncompressedPointSize>;

// Puts the uncompressed-point tag in front of the 64 x||y bytes, giving the 65-byte octet string
// that OSSL_PKEY_PARAM_PUB_KEY takes.
UncompressedPoint uncompressed_point(const Sm2PublicKey& publicKey)
{
    UncompressedPoint point;
    point[0] = POINT_CONVERSION_UNCOMPRESSED;
    std::copy(publicKey.begin(), publicKey.end(), point.begin() + 1);
    return point;
}

// Null library context and property query select the default providers; callers must test the
// result for null.
EvpPkeyCtxPtr context_for(EVP_PKEY* key)
{
    return EvpPkeyCtxPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
}

// selection chooses whether only the public half or the whole pair is imported; any failure
// returns null. The const_cast exists only because EVP_PKEY_fromdata takes non-const parameters.
EvpPkeyPtr key_from_params(const OSSL_PARAM* params, int selection)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kSm2, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1)
        return nullptr;
    return EvpPkeyPtr(key);
}

// Writes one coordinate left-padded to exactly 32 bytes, so a value of 0x01 becomes 31 zero bytes
// then 0x01; fails if the parameter is absent or the value needs more than 32 bytes.
bool coordinate(const EVP_PKEY* key, const char* name, std::uint8_t* out)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return false;
    BignumPtr value(raw);
    return BN_bn2binpad(value.get(), out, kCoordinateSize) == static_cast<int>(kCoordinateSize);
}

std::optional<Sm2PublicKey> public_key_bytes(const EVP_PKEY* key)
{
    Sm2PublicKey publicKey;
    if (!coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X, publicKey.data())
        || !coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y, publicKey.data() + kCoordinateSize))
        return std::nullopt;
    return publicKey;
}

// The wire carries r||s; OpenSSL signs and verifies DER.
std::optional<std::vector<unsigned char>> signature_to_der(const Sm2Signature& signature)
{
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are released from their
    // wrappers just after it; on failure they are still freed here.
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BignumPtr r(BN_bin2bn(signature.data(), kCoordinateSize, nullptr));
    BignumPtr s(BN_bin2bn(signature.data() + kCoordinateSize, kCoordinateSize, nullptr));
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return std::nullopt;
    r.release();
    s.release();
    // The first call, with no output buffer, only measures; the second writes into a buffer of
    // that size and must report the same length.
    const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (length <= 0)
        return std::nullopt;
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &out) != length)
        return std::nullopt;
    return der;
}

std::optional<Sm2Signature> signature_from_der(const unsigned char* der, std::size_t length)
{
    const unsigned char* in = der;
    // Input that leaves bytes after the SEQUENCE is refused, because in must end exactly at der +
    // length.
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)));
    if (!sig || in != der + length)
        return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig, not owned, and each is padded back to 32 bytes because DER
    // drops leading zero bytes.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    Sm2Signature signature;
    if (BN_bn2binpad(r, signature.data(), kCoordinateSize) != static_cast<int>(kCoordinateSize)
        || BN_bn2binpad(s, signature.data() + kCoordinateSize, kCoordinateSize)
               != static_cast<int>(kCoordinateSize))
        return std::nullopt;
    return signature;
}

// Shared by encrypt and decrypt: size query first, then the operation into a
// buffer of that size, whose final length must stay within it.
template <typename Init, typename Run>
std::optional<std::string> sized_pkey_operation(EVP_PKEY* key, std::string_view input, Init init,
                                                Run run)
{
    EvpPkeyCtxPtr ctx(context_for(key));
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t bound = 0;
    if (!ctx || init(ctx.get()) != 1 || run(ctx.get(), nullptr, &bound, in, input.size()) != 1)
        return std::nullopt;
    std::string output(bound, '\0');
    std::size_t length = bound;
    // length replaces the size estimate, which is only an upper bound; a result longer than the
    // buffer is refused.
    if (run(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &length, in, input.size()) != 1
        || length > bound)
        return std::nullopt;
    output.resize(length);
    return output;
}

} // namespace

Sm2KeyPair::Sm2KeyPair(EvpPkeyPtr key, const Sm2PublicKey& publicKey)
    : m_key(std::move(key)), m_publicKey(publicKey)
{
}

// Checks run in order: non-null, SM2 type, then a pairwise check that needs the private half. Only
// after all pass are the public bytes read, so m_publicKey always belongs to the same key.
std::optional<Sm2KeyPair> Sm2KeyPair::adopt(EvpPkeyPtr key)
{
    ErrorQueueGuard errors;
    if (!key || EVP_PKEY_is_a(key.get(), kSm2) != 1)
        return std::nullopt;
    EvpPkeyCtxPtr ctx(context_for(key.get()));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1)
        return std::nullopt;
    auto publicKey = public_key_bytes(key.get());
    if (!publicKey)
        return std::nullopt;
    return Sm2KeyPair(std::move(key), *publicKey);
}

EvpPkeyPtr sm2_public_key_from_bytes(const Sm2PublicKey& publicKey)
{
    ErrorQueueGuard errors;
    UncompressedPoint point = uncompressed_point(publicKey);
    // The parameters only point at kSm2 and point, so point must live until key_from_params
    // returns, as this local does.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kSm2), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EvpPkeyPtr key = key_from_params(params, EVP_PKEY_PUBLIC_KEY);
    if (!key)
        return nullptr;
    EvpPkeyCtxPtr ctx(context_for(key.get()));
    // A key that imports but fails the public check still yields null.
    if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1)
        return nullptr;
    return key;
}

std::optional<Sm2KeyPair> sm2_key_generate()
{
    ErrorQueueGuard errors;
    // Routed through adopt so a generated key gets the same pairwise check and cached public
    // bytes; a null from keygen gives nullopt there.
    return Sm2KeyPair::adopt(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, kSm2)));
}

std::optional<Sm2KeyPair> sm2_key_from_private(const Sm2PrivateScalar& scalar)
{
    ErrorQueueGuard errors;
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr bnCtx(BN_CTX_new());
    // A secure BIGNUM also makes the parameter builder keep d in memory that is cleared on free.
    SecretBignumPtr d(BN_secure_new());
    // limit starts as the group order n; BN_sub_word turns it into n-1.
    BignumPtr limit(group ? BN_dup(EC_GROUP_get0_order(group.get())) : nullptr);
    if (!group || !bnCtx || !d || !limit
        || BN_bin2bn(scalar.data(), scalar.size(), d.get()) == nullptr
        || BN_sub_word(limit.get(), 1) != 1)
        return std::nullopt;
    // Accepts only 1 <= d <= n-2: d = n-1 gives BN_cmp 0 and is refused, as is d = 0.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0)
        return std::nullopt;

    // OpenSSL 3.0 does not derive the public half when a key is built from d alone.
    EcPointPtr point(EC_POINT_new(group.get()));
    UncompressedPoint encoded;
    // Computes Q = d·G and encodes it uncompressed; any length other than 65 is a failure.
    if (!point
        || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1
        || EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                              encoded.data(), encoded.size(), bnCtx.get())
               != encoded.size())
        return std::nullopt;

    OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder
        || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kSm2, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                            encoded.size())
               != 1
        || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
        return std::nullopt;
    // Packs group name, public point and d into one parameter block that OsslParamPtr frees.
    OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params)
        return std::nullopt;
    // adopt re-checks that Q really matches d.
    return Sm2KeyPair::adopt(key_from_params(params.get(), EVP_PKEY_KEYPAIR));
}

std::optional<Sm2Signature> sm2_do_sign(const Sm2KeyPair& key, const Sm3Digest& digest)
{
    ErrorQueueGuard errors;
    // EVP_PKEY_sign takes the digest as e; only the DigestSign path would prepend Z.
    EvpPkeyCtxPtr ctx(context_for(key.evpPkey()));
    std::size_t bound = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_sign(ctx.get(), nullptr, &bound, digest.data(), digest.size()) != 1)
        return std::nullopt;
    std::vector<unsigned char> der(bound);
    std::size_t length = bound;
    // DER size varies with leading zeros in r and s, so length may be below bound;
    // signature_from_der restores the fixed 32-byte halves.
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) != 1
        || length > bound)
        return std::nullopt;
    return signature_from_der(der.data(), length);
}

bool sm2_do_verify(const Sm2PublicKey& publicKey, const Sm3Digest& digest,
                   const Sm2Signature& signature)
{
    ErrorQueueGuard errors;
    // Both the curve check and the DER conversion run before any context exists; an off-curve key
    // or an unencodable signature yields false.
    EvpPkeyPtr key = sm2_public_key_from_bytes(publicKey);
    auto der = signature_to_der(signature);
    if (!key || !der)
        return false;
    EvpPkeyCtxPtr ctx(context_for(key.get()));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1
           && EVP_PKEY_verify(ctx.get(), der->data(), der->size(), digest.data(), digest.size()) == 1;
}

std::optional<std::string> sm2_encrypt(const Sm2PublicKey& publicKey, std::string_view plaintext)
{
    ErrorQueueGuard errors;
    EvpPkeyPtr key = sm2_public_key_from_bytes(publicKey);
    if (!key)
        return std::nullopt;
    // The encrypt function pair plugs into the shared size-then-run helper; an invalid point has
    // already returned nullopt.
    return sized_pkey_operation(key.get(), plaintext, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

std::optional<std::string> sm2_decrypt(const Sm2KeyPair& key, std::string_view ciphertext)
{
    ErrorQueueGuard errors;
    return sized_pkey_operation(key.evpPkey(), ciphertext, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

} // namespace crypto
