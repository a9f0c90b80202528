/*
 * Builds a frame in one buffer: a zeroed 134-byte header, then the body pieces, encrypted in place
 * when encDec is given; the body's final length then goes into the header's first four bytes,
 * little-endian, which bodyLengthOf reads back.
 */
#include "session/KivFrame.h"

namespace KivFrame {

namespace {

constexpr std::size_t kCipherBlock = 16;

}  // namespace

std::uint32_t bodyLengthOf(const std::array<std::uint8_t, kHeaderSize>& header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

std::string encode(std::initializer_list<std::string_view> pieces, const KivEncDecUtil* encDec) {
    std::size_t plainSize = 0;
    for (const auto piece : pieces) plainSize += piece.size();
    std::string frame;
    // Room for the padding too, so that encryption never moves the frame.
    frame.reserve(kHeaderSize + plainSize + kCipherBlock);
    frame.assign(kHeaderSize, '\0');
    for (const auto piece : pieces) frame.append(piece);
    if (encDec && !encDec->encryptBody(frame, kHeaderSize)) frame.resize(kHeaderSize);
    // Taken after encryption, so it counts the padded ciphertext, or 0 for a body that failed to
    // encrypt.
    const auto length = static_cast<std::uint32_t>(frame.size() - kHeaderSize);
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i) & 0xff);
    return frame;
}

}  // namespace KivFrame
