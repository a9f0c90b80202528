#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/Bytes.h"

namespace crypto {

using Sm4Key = ByteArray<16>;
using Sm4Iv = ByteArray<16>;

// SM4-CBC with PKCS#7 padding; every message starts from the given IV.
// The ciphertext is the plaintext length rounded up to the next multiple of 16,
// a whole pad block when it already is one (so an empty plaintext gives one block).
std::optional<std::string> sm4_cbc_encrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view plaintext);

// nullopt unless the ciphertext is a non-empty whole number of blocks whose
// padding checks out.
std::optional<std::string> sm4_cbc_decrypt(const Sm4Key& key, const Sm4Iv& iv,
                                           std::string_view ciphertext);

// The same two on the bytes of buffer from offset on, which they replace, so that a
// large body needs no second buffer. Encryption appends the padding (a buffer with
// room for 16 more bytes is not moved); decryption strips it. False when the
// bytes do not encrypt, or do not decrypt as above; the buffer is then unspecified
// from offset on.
bool sm4_cbc_encrypt_in_place(const Sm4Key& key, const Sm4Iv& iv, std::string& buffer,
                              std::size_t offset);
bool sm4_cbc_decrypt_in_place(const Sm4Key& key, const Sm4Iv& iv, std::string& buffer,
                              std::size_t offset);

} // namespace crypto
