#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

// Wire fields are byte strings; this takes one that must be exactly N bytes long.
template <std::size_t N>
std::optional<ByteArray<N>> fixed_bytes(std::string_view bytes)
{
    if (bytes.size() != N)
        return std::nullopt;
    ByteArray<N> out;
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

template <std::size_t N>
std::string_view bytes_view(const ByteArray<N>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

template <std::size_t N>
std::string bytes_string(const ByteArray<N>& bytes)
{
    return std::string(bytes_view(bytes));
}

} // namespace crypto
