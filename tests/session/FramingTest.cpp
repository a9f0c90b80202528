#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "crypto/Sm4.h"
#include "tests/peerkit/Envelope.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/KeyExchange.h"

using namespace sessiontest;
using namespace Kiv::ComDefine;

namespace {

// Sequence numbers of what has reached doWork from index from on.
std::multiset<uint32_t> workSeqs(const RecordingSession& session, std::size_t from = 0) {
    std::multiset<uint32_t> seqs;
    const auto work = session.work.snapshot();
    for (std::size_t i = from; i < work.size(); ++i) seqs.insert(work[i].nseqid());
    return seqs;
}

class SessionFraming : public ::testing::Test {
protected:
    void SetUp() override {
        m_link = connectSession(Session_Audit, trustedPeers().server);
        ASSERT_TRUE(m_link.session && m_link.connection);
        m_key = m_link.connection->sessionKey();
        ASSERT_TRUE(m_key);
    }

    // An encrypted request of the peer under seq.
    std::string frame(uint32_t seq) const {
        return peerkit::encodeFrameUnder(m_key, peerMessage(seq, PackDataReq,
                                             peerkit::businessData(Module_Base, base_State, "frame " + std::to_string(seq))));
    }

    // Sends the chunks as separate reads: each one is handled before the next goes.
    void sendReads(const std::vector<std::string>& chunks) {
        for (const auto& chunk : chunks) {
            const std::size_t before = m_link.daemon->bytesRead();
            m_link.connection->sendRawBytes(chunk);
            ASSERT_TRUE(m_link.daemon->waitForBytesRead(before + chunk.size()));
        }
    }

    // A frame that the session cannot read, made again while its body happens to decrypt
    // under the session key (one body in 256 of a whole number of blocks passes the
    // padding check under a wrong key).
    std::string unreadableFrame(const std::function<std::string(uint32_t salt)>& make) const {
        for (uint32_t salt = 0;; ++salt) {
            std::string bytes = make(salt);
            if (!crypto::sm4_cbc_decrypt(m_key->key, m_key->iv, bytes.substr(peerkit::kFrameHeaderSize))) return bytes;
        }
    }

    Link m_link;
    std::optional<peerkit::SessionKey> m_key;
};

}  // namespace

TEST_F(SessionFraming, FrameSplitAtEveryOffsetIsHandledOnceWhenItsLastByteArrives) {
    const std::size_t frameSize = frame(1).size();
    std::multiset<uint32_t> expected;
    for (uint32_t split = 1; split < frameSize; ++split) {
        SCOPED_TRACE(split);
        const std::string bytes = frame(split);
        ASSERT_EQ(bytes.size(), frameSize);
        sendReads({bytes.substr(0, split), bytes.substr(split)});
        expected.insert(split);
    }
    ASSERT_TRUE(m_link.session->work.waitForCount(expected.size(), kWait));
    EXPECT_EQ(workSeqs(*m_link.session), expected);
}

TEST_F(SessionFraming, EveryFrameOfAReadIsHandledInOrderWhateverBecameOfTheOnesBefore) {
    const auto otherKey = peerkit::SessionKey{{1, 2, 3}, {4, 5, 6}};
    const std::string unreadable =
        unreadableFrame([&](uint32_t salt) { return peerkit::encodeFrameUnder(otherKey, peerMessage(90, PackDataReq, "x" + std::to_string(salt))); });
    const std::string acknowledgement = peerkit::encodeFrameUnder(m_key, peerMessage(91, PackDataAck, ""));
    const std::string clear =
        unreadableFrame([&](uint32_t salt) { return peerkit::encodeFrameUnder(std::nullopt, peerMessage(92, PackDataReq, "clear" + std::to_string(salt))); });
    const std::string notAMessage = peerkit::encodeFrameUnder(m_key, "\xff\xff\xff\xff");
    Kiv::Business::MessageData partial;
    partial.set_nseqid(15);
    const std::string lacksRequiredFields = peerkit::encodeFrameUnder(m_key, partial.SerializePartialAsString());
    const std::string emptyBody = peerkit::frameHeader(0);

    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::multiset<uint32_t> handled;
    };
    const Case cases[] = {
        {"fewer bytes than a header, then the rest", {frame(1).substr(0, 100), frame(1).substr(100)}, {1}},
        {"the header alone, then the body", {frame(2).substr(0, 134), frame(2).substr(134)}, {2}},
        {"three frames in one read", {frame(3) + frame(4) + frame(5)}, {3, 4, 5}},
        {"after a frame under another key", {unreadable + frame(6)}, {6}},
        {"after an acknowledgement", {acknowledgement + frame(7)}, {7}},
        {"after a clear frame", {clear + frame(8)}, {8}},
        {"after a body of length 0", {emptyBody + frame(9)}, {9}},
        {"a body that is no message, with default fields", {notAMessage + frame(14)}, {0, 14}},
        {"a message that lacks required fields", {lacksRequiredFields}, {15}},
        {"a body of length 0 alone", {emptyBody}, {}},
        {"a frame and the start of the next", {frame(10) + frame(11).substr(0, 50), frame(11).substr(50)}, {10, 11}},
        {"a frame and the next one's header", {frame(12) + frame(13).substr(0, 134), frame(13).substr(134)}, {12, 13}},
    };
    // A marker after each case shows that everything before it was handled.
    uint32_t marker = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = m_link.session->work.size();
        sendReads(c.reads);
        sendReads({frame(++marker)});
        ASSERT_TRUE(m_link.session->work.waitForCount(from + c.handled.size() + 1, kWait));
        auto expected = c.handled;
        expected.insert(marker);
        EXPECT_EQ(workSeqs(*m_link.session, from), expected);
    }
}

TEST_F(SessionFraming, OversizeBodyLengthClosesTheConnection) {
    const std::size_t before = m_link.daemon->bytesRead();
    // The next frame's bytes in the same read are not looked at.
    m_link.connection->sendRawBytes(peerkit::frameHeader(KivBaseSession::kMaxBodyLength + 1) + frame(1));
    EXPECT_TRUE(m_link.connection->waitForClose(kWait));
    EXPECT_TRUE(m_link.daemon->waitForBytesRead(before + 1));
    EXPECT_FALSE(m_link.session->work.waitForCount(1, kQuiet));
}

TEST_F(SessionFraming, BodyLengthAtTheBoundIsBuffered) {
    // The header of the largest allowed body keeps the connection; a frame after the
    // partial body would be read as part of it, so only the open connection is checked.
    m_link.connection->sendRawBytes(peerkit::frameHeader(KivBaseSession::kMaxBodyLength) + std::string(1000, 'x'));
    EXPECT_FALSE(m_link.connection->waitForClose(kQuiet));
}
