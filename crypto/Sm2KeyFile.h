#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/Sm2.h"

namespace crypto {

// Reads a PEM "ENCRYPTED PRIVATE KEY" (password-encrypted PKCS#8) holding an SM2
// key. nullopt when the file cannot be read, the password is wrong or the key
// is not a valid SM2 key pair.
std::optional<Sm2KeyPair> sm2_private_key_info_decrypt_from_pem(const std::string& path,
                                                                std::string_view password);

// Writes such a file (PBES2: PBKDF2-HMAC-SHA256, SM4-CBC), readable by its owner only.
bool sm2_private_key_info_encrypt_to_pem(const Sm2KeyPair& key, const std::string& path,
                                         std::string_view password);

} // namespace crypto
