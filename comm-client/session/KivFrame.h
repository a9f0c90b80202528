#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "session/KivEncDecUtil.h"

// The unit on every connection: a 134-byte header, whose first four bytes hold the
// length of the body that follows (unsigned, little-endian) and the rest zero, then
// the body.
namespace KivFrame {

inline constexpr std::size_t kHeaderSize = 134;

std::uint32_t bodyLengthOf(const std::array<std::uint8_t, kHeaderSize>& header);

// One frame whose body is the pieces one after the other, SM4-CBC encrypted under
// encDec when it is given. The body is built once, in the frame's own buffer; one
// that fails to encrypt goes out empty.
std::string encode(std::initializer_list<std::string_view> pieces, const KivEncDecUtil* encDec);

}  // namespace KivFrame
