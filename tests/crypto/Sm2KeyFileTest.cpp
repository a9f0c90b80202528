#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/Sm2KeyFile.h"

namespace crypto::test {
namespace {

class Sm2KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kiv-keyfile-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "key.pem").string();
        auto generated = sm2_key_generate();
        ASSERT_TRUE(generated);
        key.emplace(std::move(*generated));
    }

    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    const std::string password = std::string("fifteen\0bytes!!", 15);
    std::filesystem::path dir;
    std::string path;
    std::optional<Sm2KeyPair> key;
};

TEST_F(Sm2KeyFileTest, EncryptedKeyRoundTripsWithItsPassword)
{
    ASSERT_TRUE(sm2_private_key_info_encrypt_to_pem(*key, path, password));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(path);
    std::string firstLine;
    std::getline(file, firstLine);
    EXPECT_EQ(firstLine, "-----BEGIN ENCRYPTED PRIVATE KEY-----");

    const auto loaded = sm2_private_key_info_decrypt_from_pem(path, password);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->publicKey(), key->publicKey());
    const Sm3Digest digest{1, 2, 3};
    const auto signature = sm2_do_sign(*loaded, digest);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(sm2_do_verify(key->publicKey(), digest, *signature));
}

TEST_F(Sm2KeyFileTest, UnreadableKeysAreRejected)
{
    ASSERT_TRUE(sm2_private_key_info_encrypt_to_pem(*key, path, password));
    const std::string notPem = (dir / "not.pem").string();
    std::ofstream(notPem) << "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n";
    const struct {
        const char* name;
        std::string path;
        std::string password;
    } cases[] = {
        {"wrong password", path, "another password"},
        {"password cut at its NUL", path, "fifteen"},
        {"empty password", path, ""},
        {"missing file", (dir / "absent.pem").string(), password},
        {"not a key file", notPem, password},
        {"a directory", dir.string(), password},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(sm2_private_key_info_decrypt_from_pem(row.path, row.password));
    }
}

} // namespace
} // namespace crypto::test
