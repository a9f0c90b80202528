#include "crypto/Sm2KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "crypto/ErrorQueue.h"

namespace crypto {

namespace {

constexpr int kPbkdf2Iterations = 65536;

bool password_fits(std::string_view password)
{
    return password.size() <= static_cast<std::size_t>(INT_MAX);
}

} // namespace

std::optional<Sm2KeyPair> sm2_private_key_info_decrypt_from_pem(const std::string& path,
                                                                std::string_view password)
{
    ErrorQueueGuard errors;
    if (!password_fits(password))
        return std::nullopt;
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file)
        return std::nullopt;
    // Reading the encrypted structure first lets the password go in with its
    // length, so bytes after a NUL still count.
    X509SigPtr encrypted(PEM_read_bio_PKCS8(file.get(), nullptr, nullptr, nullptr));
    if (!encrypted)
        return std::nullopt;
    Pkcs8PrivateKeyInfoPtr info(PKCS8_decrypt_ex(encrypted.get(), password.data(),
                                                 static_cast<int>(password.size()), nullptr,
                                                 nullptr));
    if (!info)
        return std::nullopt;
    return Sm2KeyPair::adopt(EvpPkeyPtr(EVP_PKCS82PKEY_ex(info.get(), nullptr, nullptr)));
}

bool sm2_private_key_info_encrypt_to_pem(const Sm2KeyPair& key, const std::string& path,
                                         std::string_view password)
{
    ErrorQueueGuard errors;
    if (!password_fits(password))
        return false;
    EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr));
    Pkcs8PrivateKeyInfoPtr info(EVP_PKEY2PKCS8(key.evpPkey()));
    if (!cipher || !info)
        return false;
    // pbe_nid -1 selects PBES2 with the given cipher and a random salt and IV.
    X509SigPtr encrypted(PKCS8_encrypt_ex(-1, cipher.get(), password.data(),
                                          static_cast<int>(password.size()), nullptr, 0,
                                          kPbkdf2Iterations, info.get(), nullptr, nullptr));
    if (!encrypted)
        return false;

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // O_CREAT's mode applies only to a new file; an older one may be readable by others.
    const bool privateMode = ::fchmod(fd, 0600) == 0;
    BioPtr file(BIO_new_fd(fd, BIO_NOCLOSE));
    const bool written = privateMode && file && PEM_write_bio_PKCS8(file.get(), encrypted.get()) == 1;
    file.reset();
    return ::close(fd) == 0 && written;
}

} // namespace crypto
