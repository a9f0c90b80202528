#pragma once

#include <optional>
#include <string_view>

#include "crypto/Bytes.h"

namespace crypto {

using Sm3Digest = ByteArray<32>;

// nullopt only when OpenSSL itself cannot run SM3.
std::optional<Sm3Digest> sm3_digest(std::string_view data);

} // namespace crypto
