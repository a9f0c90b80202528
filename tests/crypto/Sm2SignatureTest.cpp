#include <gtest/gtest.h>

#include "SmVectors.h"
#include "crypto/Sm2.h"

namespace crypto::test {
namespace {

// n, the order of the SM2 base point.
const char* const kOrderHex = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

template <std::size_t N>
ByteArray<N> flip_bit(ByteArray<N> bytes, std::size_t index)
{
    bytes[index / 8] ^= static_cast<std::uint8_t>(1u << (index % 8));
    return bytes;
}

class Sm2SignatureTest : public SmVectorsTest {
protected:
    void SetUp() override
    {
        SmVectorsTest::SetUp();
        if (HasFatalFailure())
            return;
        longterm = array<64>("longterm_public");
        digest = array<32>("sm3_of_ephemeral_public");
        signature = array<64>("signature_rs");
    }

    Sm2PublicKey longterm{};
    Sm3Digest digest{};
    Sm2Signature signature{};
};

TEST_F(Sm2SignatureTest, KeyOfferSignedWithoutZValueVerifies)
{
    EXPECT_TRUE(sm2_do_verify(longterm, digest, signature));
}

TEST_F(Sm2SignatureTest, AlteredOrMalformedOffersDoNotVerify)
{
    Sm2Signature zeroR = signature;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    Sm2Signature sEqualsN = signature;
    const auto order = *fixed_bytes<32>(from_hex(kOrderHex));
    std::copy(order.begin(), order.end(), sEqualsN.begin() + 32);
    Sm2Signature sAllOnes = signature;
    std::fill(sAllOnes.begin() + 32, sAllOnes.end(), 0xff);
    Sm2PublicKey offCurve = longterm;
    offCurve[63] ^= 0x01;

    const struct {
        const char* name;
        Sm2PublicKey key;
        Sm3Digest digest;
        Sm2Signature signature;
    } cases[] = {
        {"unrelated key", array<64>("unrelated_public"), digest, signature},
        {"bit flipped in key x", flip_bit(longterm, 3), digest, signature},
        {"bit flipped in digest", longterm, flip_bit(digest, 200), signature},
        {"bit flipped in r", longterm, digest, flip_bit(signature, 100)},
        {"bit flipped in s", longterm, digest, flip_bit(signature, 300)},
        {"r = 0", longterm, digest, zeroR},
        {"s = n", longterm, digest, sEqualsN},
        {"s > n", longterm, digest, sAllOnes},
        {"all-zero signature", longterm, digest, Sm2Signature{}},
        {"key not on the curve", offCurve, digest, signature},
        {"all-zero key", Sm2PublicKey{}, digest, signature},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(sm2_do_verify(row.key, row.digest, row.signature));
    }
}

TEST_F(Sm2SignatureTest, PublicKeyFromBytesRejectsPointsOffTheCurve)
{
    EXPECT_NE(sm2_public_key_from_bytes(longterm), nullptr);
    Sm2PublicKey offCurve = longterm;
    offCurve[63] ^= 0x01;
    EXPECT_EQ(sm2_public_key_from_bytes(offCurve), nullptr);
    EXPECT_EQ(sm2_public_key_from_bytes(Sm2PublicKey{}), nullptr);
}

TEST_F(Sm2SignatureTest, PrivateScalarRederivesItsPublicKey)
{
    const auto key = sm2_key_from_private(array<32>("longterm_private"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->publicKey(), longterm);
    const auto ephemeral = sm2_key_from_private(array<32>("ephemeral_private"));
    ASSERT_TRUE(ephemeral);
    EXPECT_EQ(ephemeral->publicKey(), array<64>("ephemeral_public"));
}

TEST_F(Sm2SignatureTest, PrivateScalarsOutsideOneToNMinusTwoAreRejected)
{
    auto order = *fixed_bytes<32>(from_hex(kOrderHex));
    auto minus = [&](std::uint8_t k) {
        auto value = order;
        value[31] = static_cast<std::uint8_t>(value[31] - k); // n ends in 0x23: no borrow
        return value;
    };
    EXPECT_FALSE(sm2_key_from_private(Sm2PrivateScalar{}));
    EXPECT_FALSE(sm2_key_from_private(minus(1)));
    EXPECT_FALSE(sm2_key_from_private(order));
    Sm2PrivateScalar allOnes;
    allOnes.fill(0xff);
    EXPECT_FALSE(sm2_key_from_private(allOnes));
    EXPECT_TRUE(sm2_key_from_private(minus(2)));
    Sm2PrivateScalar one{};
    one[31] = 1;
    EXPECT_TRUE(sm2_key_from_private(one));
}

TEST_F(Sm2SignatureTest, SignaturesOfFreshAndKnownKeysVerifyWithoutZValue)
{
    const auto fresh = sm2_key_generate();
    ASSERT_TRUE(fresh);
    const auto known = sm2_key_from_private(array<32>("longterm_private"));
    ASSERT_TRUE(known);
    for (const Sm2KeyPair* key : {&*fresh, &*known}) {
        const auto first = sm2_do_sign(*key, digest);
        const auto second = sm2_do_sign(*key, digest);
        ASSERT_TRUE(first);
        ASSERT_TRUE(second);
        EXPECT_TRUE(sm2_do_verify(key->publicKey(), digest, *first));
        EXPECT_TRUE(sm2_do_verify(key->publicKey(), digest, *second));
        EXPECT_NE(*first, *second);
        EXPECT_FALSE(sm2_do_verify(key->publicKey(), flip_bit(digest, 0), *first));
    }
    EXPECT_NE(fresh->publicKey(), known->publicKey());
}

} // namespace
} // namespace crypto::test
