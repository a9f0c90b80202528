#include <gtest/gtest.h>

#include "SmVectors.h"
#include "crypto/Sm2.h"

namespace crypto::test {
namespace {

// Reads one DER element off the front of `in`.
std::optional<std::pair<std::uint8_t, std::string_view>> read_element(std::string_view& in)
{
    if (in.size() < 2)
        return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(in[0]);
    std::size_t length = static_cast<std::uint8_t>(in[1]);
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > 2 || in.size() < 2 + count)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | static_cast<std::uint8_t>(in[2 + i]);
        if (length < 0x80 || (count == 2 && length < 0x100)) // DER wants the shortest form
            return std::nullopt;
        header += count;
    }
    if (in.size() - header < length)
        return std::nullopt;
    const std::string_view content = in.substr(header, length);
    in.remove_prefix(header + length);
    return std::make_pair(tag, content);
}

// A positive INTEGER below 2^256 in minimal form.
bool is_minimal_coordinate(std::string_view content)
{
    if (content.empty() || content.size() > 33)
        return false;
    const auto first = static_cast<std::uint8_t>(content[0]);
    if (first >= 0x80)
        return false; // negative
    if (first == 0 && content.size() > 1)
        return static_cast<std::uint8_t>(content[1]) >= 0x80; // the zero only keeps the sign
    return content.size() < 33;
}

struct CiphertextLayout {
    std::size_t xLength = 0;
    std::size_t yLength = 0;
    std::size_t ciphertextLength = 0;
};

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING (32), OCTET STRING } and nothing after it.
std::optional<CiphertextLayout> parse_layout(std::string_view der)
{
    auto sequence = read_element(der);
    if (!sequence || sequence->first != 0x30 || !der.empty())
        return std::nullopt;
    std::string_view body = sequence->second;
    auto x = read_element(body);
    auto y = read_element(body);
    auto check = read_element(body);
    auto ciphertext = read_element(body);
    if (!x || !y || !check || !ciphertext || !body.empty() || x->first != 0x02 || y->first != 0x02
        || check->first != 0x04 || ciphertext->first != 0x04 || !is_minimal_coordinate(x->second)
        || !is_minimal_coordinate(y->second) || check->second.size() != 32)
        return std::nullopt;
    return CiphertextLayout{x->second.size(), y->second.size(), ciphertext->second.size()};
}

class Sm2EncryptionTest : public SmVectorsTest {
protected:
    void SetUp() override
    {
        SmVectorsTest::SetUp();
        if (HasFatalFailure())
            return;
        auto key = sm2_key_from_private(array<32>("ephemeral_private"));
        ASSERT_TRUE(key);
        ephemeral.emplace(std::move(*key));
        plaintext = bytes("sm2_plaintext");
        knownCiphertext = bytes("sm2_ciphertext_der");
    }

    std::optional<Sm2KeyPair> ephemeral;
    std::string plaintext;
    std::string knownCiphertext;
};

TEST_F(Sm2EncryptionTest, GmsslCiphertextWithShortCoordinateDecrypts)
{
    const auto layout = parse_layout(knownCiphertext);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->xLength, 31u);
    EXPECT_EQ(layout->ciphertextLength, 32u);
    EXPECT_EQ(sm2_decrypt(*ephemeral, knownCiphertext), plaintext);
}

TEST_F(Sm2EncryptionTest, OwnCiphertextHasTheGmsslLayoutAndDecryptsBack)
{
    // Coordinates vary in encoded length with the random k; several runs cover more forms.
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        const auto ciphertext = sm2_encrypt(ephemeral->publicKey(), plaintext);
        ASSERT_TRUE(ciphertext);
        const auto layout = parse_layout(*ciphertext);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->ciphertextLength, plaintext.size());
        EXPECT_LE(ciphertext->size(), 366u);
        EXPECT_EQ(sm2_decrypt(*ephemeral, *ciphertext), plaintext);
    }
}

TEST_F(Sm2EncryptionTest, EncryptionToAnInvalidPointFails)
{
    Sm2PublicKey offCurve = ephemeral->publicKey();
    offCurve[63] ^= 0x01;
    EXPECT_EQ(sm2_encrypt(offCurve, plaintext), std::nullopt);
    EXPECT_EQ(sm2_encrypt(Sm2PublicKey{}, plaintext), std::nullopt);
}

TEST_F(Sm2EncryptionTest, DamagedCiphertextOrWrongKeyFails)
{
    auto flipped = [&](std::size_t offset) {
        std::string damaged = knownCiphertext;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        return damaged;
    };
    const std::size_t size = knownCiphertext.size();
    const auto longterm = sm2_key_from_private(array<32>("longterm_private"));
    ASSERT_TRUE(longterm);
    const struct {
        const char* name;
        const Sm2KeyPair& key;
        std::string ciphertext;
    } cases[] = {
        {"empty", *ephemeral, ""},
        {"last byte cut", *ephemeral, knownCiphertext.substr(0, size - 1)},
        {"cut in half", *ephemeral, knownCiphertext.substr(0, size / 2)},
        {"bit flipped in x", *ephemeral, flipped(6)},
        {"bit flipped in check value", *ephemeral, flipped(size - 40)},
        {"bit flipped in ciphertext", *ephemeral, flipped(size - 1)},
        {"sequence length wrong", *ephemeral, flipped(2)},
        {"not DER", *ephemeral, plaintext},
        {"wrong key", *longterm, knownCiphertext},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sm2_decrypt(row.key, row.ciphertext), std::nullopt);
    }
}

} // namespace
} // namespace crypto::test
