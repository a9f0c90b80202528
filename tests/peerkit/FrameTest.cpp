/*
 * Tests the frame header layout and checks that the reassembler yields each body exactly once, in
 * order, as soon as its last byte arrives, however the stream is split into reads: whole, byte by
 * byte, in 133-byte pieces, at header boundaries, randomly, and at every split point of two
 * frames.
 */
#include "tests/peerkit/Frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace peerkit {
namespace {

// Length values paired with the four bytes expected for them, up to the full 32-bit range.
TEST(FrameHeader, CarriesTheLengthLittleEndianAndZerosElsewhere) {
    const struct {
        uint32_t length;
        unsigned char bytes[4];
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {1, 0, 0, 0}},
        {0x1234, {0x34, 0x12, 0, 0}},
        {0x01020304, {4, 3, 2, 1}},
        {0xffffffff, {0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string header = frameHeader(c.length);
        ASSERT_EQ(header.size(), 134u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(header[i]), c.bytes[i]) << "byte " << i;
        }
        // All 130 reserved bytes, positions 4 to 133, must be zero.
        EXPECT_EQ(header.substr(4), std::string(130, '\0'));
    }
    EXPECT_EQ(encodeFrame("abc"), frameHeader(3) + "abc");
}

// Splits a stream into the chunks that one read each would deliver.
using Chunking = std::function<std::vector<size_t>(size_t streamSize, const std::vector<size_t>& frameEnds)>;

// Sizes of fixed-length reads with a short last one: a stream of 10 bytes in chunks of 4 gives 4,
// 4, 2.
std::vector<size_t> chunksOf(size_t streamSize, size_t chunk) {
    std::vector<size_t> sizes;
    for (size_t done = 0; done < streamSize; done += chunk) sizes.push_back(std::min(chunk, streamSize - done));
    return sizes;
}

TEST(FrameReassembler, YieldsEveryBodyOnceWhenItsLastByteArrivesInAnyChunking) {
    // Cover an empty body, one byte, a body as long as a header, and 70000 bytes, whose length
    // (bytes 0x70, 0x11, 0x01, 0) needs the third length byte.
    const std::vector<std::string> bodies = {"", "a", std::string(134, 'h'), std::string(70000, 'x'), "tail"};
    std::string stream;
    std::vector<size_t> frameEnds;
    for (const auto& body : bodies) {
        stream += encodeFrame(body);
        frameEnds.push_back(stream.size());
    }
    const struct {
        const char* name;
        Chunking chunking;
    } cases[] = {
        {"whole stream in one read", [](size_t size, const auto&) { return std::vector<size_t>{size}; }},
        {"one byte per read", [](size_t size, const auto&) { return chunksOf(size, 1); }},
        {"133 bytes per read", [](size_t size, const auto&) { return chunksOf(size, 133); }},
        {"reads ending right after each header",
         [](size_t, const auto& ends) {
             std::vector<size_t> sizes;
             size_t at = 0;
             for (size_t end : ends) {
                 sizes.push_back(kFrameHeaderSize);
                 // An empty body gives a zero-length read, so feeding an empty view must also
                 // work.
                 sizes.push_back(end - at - kFrameHeaderSize); // the body, maybe empty
                 at = end;
             }
             return sizes;
         }},
        {"random reads",
         [](size_t size, const auto&) {
             // A fixed seed keeps the random split the same on every run.
             std::mt19937 random(7);
             std::vector<size_t> sizes;
             for (size_t done = 0; done < size;) {
                 const size_t chunk = std::min<size_t>(size - done, random() % 300 + 1);
                 sizes.push_back(chunk);
                 done += chunk;
             }
             return sizes;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReassembler reassembler;
        std::vector<std::string> got;
        size_t fed = 0;
        for (size_t chunk : c.chunking(stream.size(), frameEnds)) {
            for (auto& frame : reassembler.feed(std::string_view(stream).substr(fed, chunk))) {
                EXPECT_TRUE(frame.reservedBytesZero);
                got.push_back(std::move(frame.body));
            }
            fed += chunk;
            // After each read, exactly the frames whose last byte has arrived must be out: none
            // early and none held back.
            const size_t complete = std::count_if(frameEnds.begin(), frameEnds.end(), [&](size_t end) { return end <= fed; });
            ASSERT_EQ(got.size(), complete) << "after " << fed << " bytes";
        }
        EXPECT_EQ(fed, stream.size());
        EXPECT_EQ(got, bodies);
        // A stream made of whole frames leaves nothing buffered.
        EXPECT_EQ(reassembler.pendingBytes(), 0u);
    }
}

TEST(FrameReassembler, SplitAtEveryOffsetOfTwoFramesYieldsBothInOrder) {
    const std::string stream = encodeFrame("first") + encodeFrame("second frame");
    // Running split up to and including the stream size also covers an empty first feed and an
    // empty second feed.
    for (size_t split = 0; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        FrameReassembler reassembler;
        auto frames = reassembler.feed(std::string_view(stream).substr(0, split));
        for (auto& frame : reassembler.feed(std::string_view(stream).substr(split))) frames.push_back(std::move(frame));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].body, "first");
        EXPECT_EQ(frames[1].body, "second frame");
    }
}

TEST(FrameReassembler, NonZeroReservedBytesAreReported) {
    std::string frame = encodeFrame("body");
    // Only the last reserved byte is set, so the check must reach the end of the header.
    frame[133] = 1;
    FrameReassembler reassembler;
    const auto frames = reassembler.feed(frame);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].reservedBytesZero);
    EXPECT_EQ(frames[0].body, "body");
}

} // namespace
} // namespace peerkit
