/*
 * Encodes frames and cuts a byte stream back into them. encodeFrame writes the body length low
 * byte first into the first four of 134 header bytes and leaves the rest zero. FrameReassembler
 * appends each chunk to its buffer, takes out every complete frame, and keeps any partial tail for
 * the next feed().
 */
#include "tests/peerkit/Frame.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace peerkit {

std::string frameHeader(uint32_t bodyLength) {
    std::string header(kFrameHeaderSize, '\0');
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x1234 gives 0x34, 0x12, 0, 0.
        header[i] = static_cast<char>((bodyLength >> (8 * i)) & 0xff);
    }
    return header;
}

std::string encodeFrame(std::string_view body) {
    // The length must fit the four header bytes, so a longer body is refused rather than
    // truncated.
    if (body.size() > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("frame body longer than a 32-bit length");
    }
    std::string frame = frameHeader(static_cast<uint32_t>(body.size()));
    frame.append(body);
    return frame;
}

namespace {

uint32_t announcedLength(const unsigned char* header) {
    return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
}

} // namespace

uint32_t FrameReassembler::pendingBodyLength() const {
    // Fewer than four buffered bytes cannot hold a length yet, so this returns 0.
    return m_buffer.size() < 4 ? 0 : announcedLength(reinterpret_cast<const unsigned char*>(m_buffer.data()));
}

std::vector<ReassembledFrame> FrameReassembler::feed(std::string_view bytes) {
    m_buffer.append(bytes);
    std::vector<ReassembledFrame> frames;
    size_t offset = 0;
    while (m_buffer.size() - offset >= kFrameHeaderSize) {
        const auto* header = reinterpret_cast<const unsigned char*>(m_buffer.data() + offset);
        // Held as 64-bit so that the header size plus a length near 2^32 cannot wrap in the check
        // below.
        const uint64_t length = announcedLength(header);
        if (m_buffer.size() - offset < kFrameHeaderSize + length) {
            // The frame is incomplete; its bytes stay buffered until a later feed completes it.
            break;
        }
        ReassembledFrame frame;
        // Non-zero reserved bytes are reported, but the frame is still yielded.
        frame.reservedBytesZero = std::all_of(header + 4, header + kFrameHeaderSize, [](unsigned char b) { return b == 0; });
        frame.body = m_buffer.substr(offset + kFrameHeaderSize, length);
        frames.push_back(std::move(frame));
        offset += kFrameHeaderSize + length;
    }
    // Consumed bytes are erased once per call instead of once per frame.
    m_buffer.erase(0, offset);
    return frames;
}

} // namespace peerkit
