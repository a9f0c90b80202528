#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace peerkit {

// A frame: a 134-byte header whose first four bytes give the body length
// (unsigned, little-endian) and whose other bytes are zero, then the body.
inline constexpr size_t kFrameHeaderSize = 134;

// The header for a body of bodyLength bytes.
std::string frameHeader(uint32_t bodyLength);
// Header plus body; a body longer than 2^32 - 1 bytes throws std::length_error.
std::string encodeFrame(std::string_view body);

struct ReassembledFrame {
    std::string body;
    bool reservedBytesZero = true; // header bytes 4 to 133 were all zero
};

// Cuts a byte stream, however it is chunked, into whole frames.
class FrameReassembler {
public:
    // Takes the next bytes of the stream; returns the frames they complete, in order.
    std::vector<ReassembledFrame> feed(std::string_view bytes);
    // Bytes held for a frame that is not complete yet.
    size_t pendingBytes() const { return m_buffer.size(); }
    // The body length that the header of that frame announces; 0 before its first four bytes.
    uint32_t pendingBodyLength() const;

private:
    std::string m_buffer;
};

} // namespace peerkit
