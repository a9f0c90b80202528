/*
 * Tests the SM4-CBC functions, both the copying and the in-place forms, against known answers read
 * by SmVectorsTest, with a key and IV that the fixture loads before each test. Each known case
 * must encrypt to its stored ciphertext, encrypt the same way twice, and decrypt back. The
 * in-place forms must leave the bytes before the offset alone and give what the copying forms
 * give. A large body checks the round trip and the rounding up to whole blocks. A table of bad
 * ciphertexts, some made by encrypting through OpenSSL with padding off, must be rejected by both
 * decrypt forms.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "SmVectors.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/Sm4.h"

namespace crypto::test {
namespace {

class Sm4CbcTest : public SmVectorsTest {
protected:
    void SetUp() override
    {
        SmVectorsTest::SetUp();
        // After a fatal failure the vectors were never loaded, so the key and IV are not looked
        // up.
        if (HasFatalFailure())
            return;
        key = array<16>("sm4_key");
        iv = array<16>("sm4_iv");
    }

    // Encrypts whole blocks without padding, to build ciphertexts whose padding is wrong.
    std::string encrypt_unpadded(const std::string& blocks) const
    {
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_sm4_cbc(), key.data(), iv.data(), nullptr), 1);
        // With padding off, the last block goes out exactly as given, including whatever pad bytes
        // the caller chose; the input must be whole 16-byte blocks.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        std::string out(blocks.size(), '\0');
        int length = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                                    reinterpret_cast<const unsigned char*>(blocks.data()),
                                    static_cast<int>(blocks.size())),
                  1);
        // For whole blocks without padding, the update writes every byte, so no final call is
        // needed.
        EXPECT_EQ(length, static_cast<int>(blocks.size()));
        return out;
    }

    Sm4Key key{};
    Sm4Iv iv{};
};

TEST_F(Sm4CbcTest, KnownAnswersEncryptAndDecryptBack)
{
    // 0: empty body gives one pad block; 1: a short body; 2: a whole block gains a pad block.
    for (const char* name : {"sm4_cbc_case0", "sm4_cbc_case1", "sm4_cbc_case2"}) {
        SCOPED_TRACE(name);
        const std::string plaintext = bytes(std::string(name) + "_plaintext");
        const std::string ciphertext = bytes(std::string(name) + "_ciphertext");
        EXPECT_EQ(sm4_cbc_encrypt(key, iv, plaintext), ciphertext);
        // For a fixed key and IV, encryption must give the same bytes every time.
        EXPECT_EQ(sm4_cbc_encrypt(key, iv, plaintext), sm4_cbc_encrypt(key, iv, plaintext));
        EXPECT_EQ(sm4_cbc_decrypt(key, iv, ciphertext), plaintext);
    }
}

TEST_F(Sm4CbcTest, InPlaceFormsLeaveTheBytesBeforeTheOffsetAndMatchTheCopyingOnes)
{
    const std::string header = "header bytes";
    for (const char* name : {"sm4_cbc_case0", "sm4_cbc_case1", "sm4_cbc_case2"}) {
        SCOPED_TRACE(name);
        const std::string plaintext = bytes(std::string(name) + "_plaintext");
        const std::string ciphertext = bytes(std::string(name) + "_ciphertext");
        std::string buffer = header + plaintext;
        ASSERT_TRUE(sm4_cbc_encrypt_in_place(key, iv, buffer, header.size()));
        EXPECT_EQ(buffer, header + ciphertext);
        ASSERT_TRUE(sm4_cbc_decrypt_in_place(key, iv, buffer, header.size()));
        EXPECT_EQ(buffer, header + plaintext);
    }
    std::string buffer = header;
    // The offset lies one byte past the end of the buffer, so it is refused.
    EXPECT_FALSE(sm4_cbc_encrypt_in_place(key, iv, buffer, header.size() + 1));
    // Nothing follows the offset, and an empty ciphertext is not valid.
    EXPECT_FALSE(sm4_cbc_decrypt_in_place(key, iv, buffer, header.size()));
}

TEST_F(Sm4CbcTest, LargeBodyRoundTripsAndIsRoundedUpToWholeBlocks)
{
    std::string body(100'003, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 131 + 7);
    const auto ciphertext = sm4_cbc_encrypt(key, iv, body);
    ASSERT_TRUE(ciphertext);
    // 100,003 bytes is 6,250 whole blocks plus 3 bytes; padding fills a 6,251st block, giving
    // 100,016.
    EXPECT_EQ(ciphertext->size(), 100'016u);
    EXPECT_EQ(sm4_cbc_decrypt(key, iv, *ciphertext), body);
}

TEST_F(Sm4CbcTest, UndecryptableCiphertextsAreRejected)
{
    const std::string valid = bytes("sm4_cbc_case2_ciphertext");
    Sm4Key otherKey = key;
    otherKey[0] ^= 0x01;
    // Fifteen filler bytes plus one chosen byte make a single block whose last byte is read as the
    // pad length: 0 and 17 fall outside 1 to 16, and ending in 01 02 claims two pad bytes that
    // differ.
    const std::string fifteen(15, 'a');
    const struct {
        const char* name;
        Sm4Key key;
        std::string ciphertext;
    } cases[] = {
        {"wrong key", otherKey, valid},
        {"pad byte 0", key, encrypt_unpadded(fifteen + '\x00')},
        {"pad byte 17", key, encrypt_unpadded(fifteen + '\x11')},
        {"pad bytes disagree", key, encrypt_unpadded(std::string(14, 'a') + "\x01\x02")},
        {"not a whole block", key, valid.substr(0, 31)},
        {"one byte past a block", key, valid + 'x'},
        {"empty", key, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sm4_cbc_decrypt(row.key, iv, row.ciphertext), std::nullopt);
        std::string buffer = row.ciphertext;
        // With offset 0 the in-place form treats the whole buffer as ciphertext, just like the
        // copying form.
        EXPECT_FALSE(sm4_cbc_decrypt_in_place(row.key, iv, buffer, 0));
    }
}

} // namespace
} // namespace crypto::test
