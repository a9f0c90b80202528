#include "NetTestSupport.h"

#include "net/TcpClient.h"
#include "tests/core/JoiningThread.h"

#include <asio/basic_socket_acceptor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net::test {
namespace {

enum class Transport { Tcp, Unix };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Tcp ? "Tcp" : "Unix";
}

// A server peer on loopback and a client connected to it, over TCP or a Unix socket.
class ChannelTest : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        listenAt = GetParam() == Transport::Tcp ? Address::tcp("127.0.0.1", 0) : Address::unixSocket("/tmp/net-test.sock");
        peer = std::make_unique<ServerPeer>(listenAt);
        client = std::make_unique<TcpClient>();
        client->onConnection = clientLog.connectionCallback();
        client->createsocket(peer->address(listenAt));
    }

    // Both ends up and started: a channel that is reported up but not yet started
    // sends what was queued when it starts, without a flush.
    void connect() {
        client->start();
        ASSERT_TRUE(waitUntil([&] { return clientLog.connects() == 1 && peer->log.connects() == 1; }))
            << "both ends reported up";
        ASSERT_TRUE(loopCaughtUp(client->loop()) && loopCaughtUp(peer->server.loop())) << "both ends started";
    }
    SocketChannelPtr clientChannel() { return clientLog.channel(0); }
    SocketChannelPtr serverChannel() { return peer->log.channel(0); }
    void closeFromOneSide(bool clientCloses);
    void writeConcurrently(uint32_t framesEach, uint32_t (*lengthOf)(uint32_t writer, uint32_t seq));
    SocketChannelPtr refusingChannelToAPausedPeer();

    using SilentAcceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
    // Where a peer that the test drives by hand listens.
    asio::generic::stream_protocol::endpoint silentEndpoint() const {
        if (GetParam() == Transport::Tcp) {
            return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        }
        ::unlink("/tmp/net-silent.sock");
        return asio::local::stream_protocol::endpoint("/tmp/net-silent.sock");
    }
    // A new client, connected to at.
    void restartClient(const Address& at) {
        client = std::make_unique<TcpClient>();
        client->onConnection = clientLog.connectionCallback();
        client->createsocket(at);
        client->start();
        ASSERT_TRUE(waitUntil([&] { return clientLog.connects() == 1; })) << "client reported up";
        ASSERT_TRUE(loopCaughtUp(client->loop())) << "client started";
    }

    Address listenAt = Address::unixSocket("");
    // Before the client: its handlers record here until it has ended. What a test's own
    // handlers use must outlive the client too, so they never capture the body's locals.
    PeerLog clientLog;
    std::unique_ptr<ServerPeer> peer;
    std::unique_ptr<TcpClient> client;
};

TEST_P(ChannelTest, BytesFlowBothWays) {
    // Written before the connection is up: waits, then goes out first.
    client->channel()->write("early, ");
    connect();
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(clientChannel()->isOpened());
    clientChannel()->write("hello server");
    serverChannel()->write("hello client");
    EXPECT_TRUE(waitUntil([&] { return peer->log.bytes() == "early, hello server"; }));
    EXPECT_TRUE(waitUntil([&] { return clientLog.bytes() == "hello client"; }));
}

void ChannelTest::closeFromOneSide(bool clientCloses) {
    connect();
    const auto closing = clientCloses ? clientChannel() : serverChannel();
    const auto other = clientCloses ? serverChannel() : clientChannel();
    // Several closes from several threads still make one close.
    std::vector<kivtest::JoiningThread> closers;
    for (int i = 0; i < 4; ++i) {
        closers.emplace_back([&] { closing->close(); });
    }
    for (auto& closer : closers) {
        closer.join();
    }
    EXPECT_FALSE(closing->isOpened());
    ASSERT_TRUE(waitUntil([&] { return clientLog.losses() == 1 && peer->log.losses() == 1; }));
    EXPECT_FALSE(other->isOpened());
    EXPECT_FALSE(client->isConnected());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(clientLog.losses(), 1u);
    EXPECT_EQ(peer->log.losses(), 1u);
}

TEST_P(ChannelTest, ClientCloseRunsEachCloseHandlerOnce) { closeFromOneSide(true); }

TEST_P(ChannelTest, ServerCloseRunsEachCloseHandlerOnce) { closeFromOneSide(false); }

// What a test's handlers noted, in order. The handlers hold it by shared_ptr: they
// run on the loop thread until the fixture's client has ended, after the test body.
class Notes {
public:
    void add(const char* what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notes.push_back(what);
    }
    std::vector<std::string> seen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

TEST_P(ChannelTest, WrappedCloseHandlerRunsBeforeTheTakenOne) {
    const auto notes = std::make_shared<Notes>();
    client->onConnection = [notes, record = clientLog.connectionCallback()](const SocketChannelPtr& channel) {
        record(channel);
        if (channel->isConnected()) {
            auto taken = std::move(channel->onclose);
            channel->onclose = [notes, taken] {
                notes->add("wrapper");
                if (taken) {
                    taken();
                }
            };
        } else {
            notes->add("client reported the loss");
        }
    };
    connect();
    serverChannel()->close();
    // Not the loss count: the loss is counted inside the taken handler, before its note.
    const std::vector<std::string> expected{"wrapper", "client reported the loss"};
    EXPECT_TRUE(waitUntil([&] { return notes->seen().size() >= expected.size(); })) << "both notes";
    EXPECT_EQ(notes->seen(), expected);
}

// Frames of n bytes: writer, sequence number and length up front, then a
// filler derived from all three, so that a torn or mixed frame shows.
std::string makeFrame(uint32_t writer, uint32_t seq, uint32_t length) {
    std::string frame(length, '\0');
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 4, &writer, 4);
    std::memcpy(frame.data() + 8, &seq, 4);
    for (uint32_t i = 12; i < length; ++i) {
        frame[i] = static_cast<char>((writer * 31 + seq * 7 + i) & 0xff);
    }
    return frame;
}

struct ReceivedFrame {
    uint32_t writer;
    uint32_t seq;
};

// The frames of makeFrame in the order received; a torn or mixed frame fails the test.
std::vector<ReceivedFrame> framesOf(const std::string& received) {
    std::vector<ReceivedFrame> frames;
    size_t offset = 0;
    while (offset < received.size()) {
        uint32_t length = 0;
        ReceivedFrame frame{};
        EXPECT_LE(offset + 12, received.size());
        if (offset + 12 > received.size()) break;
        std::memcpy(&length, received.data() + offset, 4);
        std::memcpy(&frame.writer, received.data() + offset + 4, 4);
        std::memcpy(&frame.seq, received.data() + offset + 8, 4);
        const bool whole = length >= 12 && offset + length <= received.size() &&
                           received.compare(offset, length, makeFrame(frame.writer, frame.seq, length)) == 0;
        EXPECT_TRUE(whole) << "torn frame at byte " << offset;
        if (!whole) break;
        frames.push_back(frame);
        offset += length;
    }
    return frames;
}

// Writers on several threads at once: every frame arrives whole, and the frames of
// each writer in its order.
void ChannelTest::writeConcurrently(uint32_t framesEach, uint32_t (*lengthOf)(uint32_t writer, uint32_t seq)) {
    connect();
    constexpr uint32_t kWriters = 6;
    size_t total = 0;
    for (uint32_t w = 0; w < kWriters; ++w) {
        for (uint32_t s = 0; s < framesEach; ++s) {
            total += lengthOf(w, s);
        }
    }
    std::vector<kivtest::JoiningThread> writers;
    const auto channel = clientChannel();
    for (uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (uint32_t s = 0; s < framesEach; ++s) {
                channel->write(makeFrame(w, s, lengthOf(w, s)));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(receivedBytes(peer->log, total));
    std::map<uint32_t, uint32_t> nextSeq;
    for (const auto& frame : framesOf(peer->log.bytes())) {
        ASSERT_LT(frame.writer, kWriters);
        ASSERT_EQ(frame.seq, nextSeq[frame.writer]++) << "writer " << frame.writer;
    }
    for (uint32_t w = 0; w < kWriters; ++w) {
        EXPECT_EQ(nextSeq[w], framesEach);
    }
    EXPECT_TRUE(clientChannel()->isConnected());
}

// Large frames go out partly from the writing thread and then from the loop.
TEST_P(ChannelTest, ConcurrentWritersFramesArriveWholeAndInOrderPerWriter) {
    writeConcurrently(5, [](uint32_t writer, uint32_t seq) { return (1u << 20) + writer * 1000 + seq * 17; });
}

// Small frames go out from whichever writing thread is sending, several in one call.
TEST_P(ChannelTest, ConcurrentWritersOfSmallFramesHaveThemArriveWholeAndInOrderPerWriter) {
    writeConcurrently(2000, [](uint32_t writer, uint32_t seq) { return 64 + writer * 3 + seq % 61; });
}

// A session numbers its frames and queues them under its own lock, then flushes
// after letting the lock go: the wire keeps the order of the queue calls, whichever
// thread's flush sends them, and a flush that finds another thread sending leaves
// no frame behind. The writers start each round together, so flushes overlap.
TEST_P(ChannelTest, FramesQueuedUnderACallersLockLeaveInThatOrderWhoeverFlushes) {
    connect();
    constexpr uint32_t kWriters = 6;
    constexpr uint32_t kRounds = 200;
    constexpr uint32_t kFramesPerRound = 4;
    auto lengthOf = [](uint32_t seq) { return 40 + seq % 97; };
    std::mutex numbering;
    uint32_t next = 0;
    std::atomic<uint32_t> started{0};
    std::atomic<uint32_t> finished{0};
    std::atomic<uint32_t> checked{0};
    std::atomic<uint32_t> roundsLeftBehind{0};
    auto bytesUpTo = [&](uint32_t frames) {
        size_t bytes = 0;
        for (uint32_t seq = 0; seq < frames; ++seq) bytes += lengthOf(seq);
        return bytes;
    };
    std::vector<kivtest::JoiningThread> writers;
    const auto channel = clientChannel();
    for (uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (uint32_t round = 0; round < kRounds; ++round) {
                started.fetch_add(1);
                while (started.load() < (round + 1) * kWriters) {
                    std::this_thread::yield();
                }
                for (uint32_t i = 0; i < kFramesPerRound; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(numbering);
                        const uint32_t seq = next++;
                        channel->queue(makeFrame(w, seq, lengthOf(seq)));
                    }
                    channel->flush();
                }
                // Every frame of the round arrives without another flush.
                if (finished.fetch_add(1) + 1 == (round + 1) * kWriters) {
                    const size_t queued = bytesUpTo((round + 1) * kWriters * kFramesPerRound);
                    if (roundsLeftBehind.load() == 0 &&
                        !waitUntil([&] { return peer->log.byteCount() == queued; }, milliseconds(5000))) {
                        roundsLeftBehind.fetch_add(1);
                    }
                    checked.store(round + 1);
                }
                while (checked.load() < round + 1) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(roundsLeftBehind.load(), 0u) << "rounds with frames left queued";
    uint32_t expected = 0;
    for (const auto& frame : framesOf(peer->log.bytes())) {
        ASSERT_EQ(frame.seq, expected++);
    }
    EXPECT_EQ(expected, kWriters * kRounds * kFramesPerRound);
}

TEST_P(ChannelTest, QueuedFramesWaitForAFlush) {
    connect();
    clientChannel()->queue(makeFrame(0, 0, 100));
    clientChannel()->queue(makeFrame(0, 1, 100));
    // Nothing to wait for but time: a frame sent without a flush would arrive well
    // within this.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(peer->log.byteCount(), 0u);
    clientChannel()->flush();
    ASSERT_TRUE(waitUntil([&] { return peer->log.byteCount() == 200; }));
    const auto frames = framesOf(peer->log.bytes());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].seq, 1u);
}

// A thread in its system call for a flush must find its frames and the descriptor as
// it left them when the loop closes the channel meanwhile. A send buffer that takes the
// whole queue makes that one long call, and the peer has the channel closed as soon as
// the call's first bytes arrive, so that the close falls inside it (under ASan, frames
// freed there are seen at once).
TEST_P(ChannelTest, CloseFromTheLoopWaitsForAThreadThatIsSending) {
    constexpr size_t kFrameBytes = 128u << 10;
    constexpr size_t kFrames = 64; // as many as one system call sends
    constexpr int kRounds = 3;
    std::string frame(kFrameBytes, '\0');
    for (size_t i = 0; i < kFrameBytes; ++i) {
        frame[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    asio::io_context context;
    SilentAcceptor acceptor(context, silentEndpoint());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PeerLog log;
        TcpClient writer;
        writer.onConnection = log.connectionCallback();
        writer.createsocket(Address::fromEndpoint(acceptor.local_endpoint()));
        writer.start();
        ASSERT_TRUE(waitUntil([&] { return log.connects() == 1; })) << "client reported up";
        ASSERT_TRUE(loopCaughtUp(writer.loop())) << "client started";
        const auto channel = log.channel(0);
        const int sendBuffer = 2 * kFrames * kFrameBytes;
        ASSERT_EQ(setsockopt(channel->fd(), SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer), 0)
            << std::strerror(errno);
        asio::generic::stream_protocol::socket accepted(context);
        acceptor.accept(accepted);

        std::atomic<bool> intact{true};
        std::atomic<bool> readerDone{false};
        kivtest::JoiningThread reader([&] {
            std::vector<char> chunk(kFrameBytes);
            size_t offset = 0;
            std::error_code ec;
            for (size_t got; (got = accepted.read_some(asio::buffer(chunk), ec)) > 0 && !ec; offset += got) {
                if (offset == 0) channel->close();
                // What arrives is the frames' bytes, never those of memory freed under the send.
                for (size_t done = 0; done < got;) {
                    const size_t at = (offset + done) % kFrameBytes;
                    const size_t length = std::min(got - done, kFrameBytes - at);
                    if (std::memcmp(chunk.data() + done, frame.data() + at, length) != 0) intact = false;
                    done += length;
                }
            }
            readerDone = true;
        });
        for (size_t i = 0; i < kFrames; ++i) {
            channel->queue(frame);
        }
        channel->flush();
        EXPECT_TRUE(waitUntil([&] { return log.losses() == 1; })) << "the close handler of the channel";
        // The reader ends with the channel's socket; one that stays open is woken here.
        if (!waitUntil([&] { return readerDone.load(); })) {
            ADD_FAILURE() << "the channel's socket stayed open";
            ::shutdown(accepted.native_handle(), SHUT_RDWR);
        }
        reader.join();
        EXPECT_TRUE(intact);
        EXPECT_FALSE(channel->isOpened());
    }
}

TEST_P(ChannelTest, WriteAfterCloseIsDroppedSilently) {
    connect();
    const auto channel = clientChannel();
    channel->close();
    channel->write("too late");
    ASSERT_TRUE(waitUntil([&] { return peer->log.losses() == 1; }));
    channel->write("later still");
    // The channel outlives its client and loop; writing on it stays harmless.
    client.reset();
    channel->write("after the loop is gone");
    EXPECT_EQ(peer->log.bytes(), "");
    EXPECT_EQ(channel->loop(), nullptr);
}

TEST_P(ChannelTest, WriteQueueBeyondItsBoundClosesTheConnection) {
    // A peer that is connected at the socket level but never reads: the queue
    // grows until the bound closes the channel.
    asio::io_context context;
    SilentAcceptor silent(context, silentEndpoint());
    restartClient(Address::fromEndpoint(silent.local_endpoint()));
    const auto channel = clientChannel();
    channel->setMaxWriteQueueBytes(1u << 20);
    const std::string frame(256 * 1024, 'x');
    for (int i = 0; i < 400 && channel->isOpened(); ++i) {
        channel->write(frame);
    }
    EXPECT_TRUE(waitUntil([&] { return clientLog.losses() == 1; }));
    EXPECT_FALSE(channel->isOpened());
}

TEST_P(ChannelTest, FrameLargerThanTheBoundIsTakenWhenNothingWaitsAndTheNextWriteClosesTheConnection) {
    // The bound limits the unsent bytes, never one frame: a frame larger than the
    // bound still goes out when it waits behind nothing. Behind it, the peer that
    // never reads has the bound passed and loses the connection.
    asio::io_context context;
    SilentAcceptor silent(context, silentEndpoint());
    restartClient(Address::fromEndpoint(silent.local_endpoint()));
    const auto channel = clientChannel();
    channel->setMaxWriteQueueBytes(1u << 20);
    channel->write(std::string(32u << 20, 'x'));
    EXPECT_TRUE(channel->isOpened());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(clientLog.losses(), 0u);
    channel->write("y");
    EXPECT_TRUE(waitUntil([&] { return clientLog.losses() == 1; }));
    EXPECT_FALSE(channel->isOpened());
}

// A read handler that pauses and resumes reading itself: the next read waits until the
// handler is done with the bytes, and one read at a time fills the buffer.
TEST_P(ChannelTest, ReadingPausedAndResumedInsideTheReadHandlerKeepsEveryByteOnceAndInOrder) {
    client->onConnection = [this, record = clientLog.connectionCallback()](const SocketChannelPtr& channel) {
        record(channel);
        if (!channel->isConnected()) return;
        channel->onread = [this, raw = channel.get()](Buffer& buffer) {
            raw->pauseReading();
            raw->resumeReading();
            // After the resume, so that a read started by it into the same bytes would show.
            clientLog.received(buffer);
        };
    };
    connect();
    constexpr uint32_t kFrames = 3000;
    size_t total = 0;
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        // Lengths that do not line up with the reads.
        const uint32_t length = 12 + (seq * 797) % 8192;
        serverChannel()->write(makeFrame(0, seq, length));
        total += length;
    }
    ASSERT_TRUE(receivedBytes(clientLog, total));
    ASSERT_TRUE(loopCaughtUp(client->loop()));
    EXPECT_EQ(clientLog.byteCount(), total);
    uint32_t expected = 0;
    for (const auto& frame : framesOf(clientLog.bytes())) {
        ASSERT_EQ(frame.seq, expected++);
    }
    EXPECT_EQ(expected, kFrames);
    EXPECT_TRUE(clientChannel()->isConnected());
}

// A channel that refuses frames past its bound, to a peer that has stopped reading.
SocketChannelPtr ChannelTest::refusingChannelToAPausedPeer() {
    connect();
    serverChannel()->pauseReading();
    const auto channel = clientChannel();
    channel->setMaxWriteQueueBytes(1u << 20);
    channel->setWriteBoundPolicy(SocketChannel::WriteBoundPolicy::RefuseFrame);
    return channel;
}

TEST_P(ChannelTest, RefusingChannelDropsTheFramesPastTheBoundAndSendsTheRestInOrder) {
    const auto channel = refusingChannelToAPausedPeer();
    // Until the socket's buffers and the queue are full.
    std::vector<uint32_t> taken;
    uint32_t seq = 0;
    for (bool refused = false; !refused && seq < 2000; ++seq) {
        refused = !channel->write(makeFrame(0, seq, 64 * 1024));
        if (!refused) taken.push_back(seq);
    }
    ASSERT_LT(seq, 2000u) << "no frame was refused";
    // Behind the refused one: taken or refused, each on its own.
    for (const uint32_t end = seq + 3; seq < end; ++seq) {
        if (channel->write(makeFrame(0, seq, 64 * 1024))) taken.push_back(seq);
    }
    EXPECT_TRUE(channel->isOpened());
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(clientLog.losses(), 0u);

    serverChannel()->resumeReading();
    ASSERT_TRUE(receivedBytes(peer->log, taken.size() * 64 * 1024)) << taken.size() << " frames taken";
    // A frame that fits is taken again.
    ASSERT_TRUE(channel->write(makeFrame(0, seq, 100)));
    taken.push_back(seq);
    ASSERT_TRUE(waitUntil([&] { return peer->log.byteCount() == (taken.size() - 1) * 64 * 1024 + 100; }));
    std::vector<uint32_t> received;
    for (const auto& frame : framesOf(peer->log.bytes())) received.push_back(frame.seq);
    EXPECT_EQ(received, taken);
    EXPECT_TRUE(channel->isConnected());
    EXPECT_EQ(peer->log.losses(), 0u);
}

TEST_P(ChannelTest, RefusingChannelTakesAFrameLargerThanTheBoundWhenNothingWaitsAndRefusesTheNext) {
    const auto channel = refusingChannelToAPausedPeer();
    EXPECT_TRUE(channel->write(makeFrame(0, 0, 32u << 20)));
    EXPECT_FALSE(channel->write(makeFrame(0, 1, 100)));
    EXPECT_TRUE(channel->isOpened());

    serverChannel()->resumeReading();
    ASSERT_TRUE(receivedBytes(peer->log, 32u << 20));
    EXPECT_TRUE(channel->write(makeFrame(0, 2, 100)));
    ASSERT_TRUE(waitUntil([&] { return peer->log.byteCount() == (32u << 20) + 100; }));
    const auto frames = framesOf(peer->log.bytes());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].seq, 0u);
    EXPECT_EQ(frames[1].seq, 2u);
    EXPECT_EQ(clientLog.losses(), 0u);
}

// The bound counts what waits, not what has gone out.
TEST_P(ChannelTest, ConnectionCarriesManyTimesItsWriteBoundToAPeerThatReadsEverything) {
    connect();
    const auto channel = clientChannel();
    constexpr uint32_t kBound = 1u << 20;
    constexpr uint32_t kFrames = 40;
    channel->setMaxWriteQueueBytes(kBound);
    size_t written = 0;
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        // Half the bound, more than a Unix socket takes at once: there part of each frame
        // goes out from this thread and the rest from the loop. Each one arrives before
        // the next is written, so that never more than two wait.
        channel->write(makeFrame(0, seq, kBound / 2));
        written += kBound / 2;
        ASSERT_TRUE(kivtest::waitWhileProgressing(
            [&] { return peer->log.byteCount() == written || !channel->isOpened(); },
            {{"bytes received", [&] { return peer->log.byteCount(); }}}, kStall))
            << "frame " << seq << " to arrive";
        ASSERT_TRUE(channel->isConnected()) << "closed at frame " << seq << " after " << written << " bytes";
    }
    EXPECT_EQ(clientLog.losses(), 0u);
    uint32_t expected = 0;
    for (const auto& frame : framesOf(peer->log.bytes())) {
        EXPECT_EQ(frame.seq, expected++);
    }
    EXPECT_EQ(expected, kFrames);
}

// Frames written before the connection is up wait whole, so the queue holds exactly
// what was written.
TEST_P(ChannelTest, WriteQueueFilledToExactlyItsBoundIsKeptAndOneByteMoreClosesTheConnection) {
    constexpr uint32_t kBound = 1000;
    constexpr uint32_t kFirst = 400;
    struct Case {
        const char* name;
        uint32_t second;
        bool kept;
    };
    const Case cases[] = {
        {"to exactly the bound", kBound - kFirst, true},
        {"one byte past it", kBound - kFirst + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerLog log;
        TcpClient writer;
        writer.onConnection = log.connectionCallback();
        writer.createsocket(peer->address(listenAt));
        const auto channel = writer.channel();
        channel->setMaxWriteQueueBytes(kBound);
        const size_t before = peer->log.byteCount();
        channel->write(makeFrame(0, 0, kFirst));
        channel->write(makeFrame(0, 1, c.second));
        ASSERT_EQ(channel->isOpened(), c.kept);
        writer.start();
        if (c.kept) {
            ASSERT_TRUE(receivedBytes(peer->log, before + kBound)) << "both frames";
            EXPECT_TRUE(channel->isConnected());
            EXPECT_EQ(log.losses(), 0u);
        } else {
            ASSERT_TRUE(waitUntil([&] { return log.losses() == 1; })) << "the close handler of the channel";
            // Its frames went with it; the client connects again with a fresh channel.
            ASSERT_TRUE(loopCaughtUp(peer->server.loop()));
            EXPECT_EQ(peer->log.byteCount(), before);
        }
    }
}

TEST_P(ChannelTest, PeerThatClosesDuringAWriteRaisesNoSigpipe) {
    // SIGPIPE's default action ends the process. A peer that closes while a
    // big frame is still going out makes the next send fail with EPIPE (a Unix
    // socket does so at once), which must come back as an error only.
    auto* previous = std::signal(SIGPIPE, SIG_DFL);
    asio::io_context context;
    SilentAcceptor silent(context, silentEndpoint());
    restartClient(Address::fromEndpoint(silent.local_endpoint()));
    asio::generic::stream_protocol::socket accepted(context);
    silent.accept(accepted);
    clientChannel()->write(std::string(32u << 20, 'y'));
    ASSERT_TRUE(waitUntil([&] { return accepted.available() > 0; }));
    accepted.close();
    EXPECT_TRUE(waitUntil([&] { return clientLog.losses() == 1; }));
    std::signal(SIGPIPE, previous);
}

TEST_P(ChannelTest, PeerAddressAndDescriptor) {
    connect();
    if (GetParam() == Transport::Tcp) {
        EXPECT_EQ(clientChannel()->peeraddr(), "127.0.0.1:" + std::to_string(peer->server.port()));
        EXPECT_EQ(serverChannel()->peeraddr().rfind("127.0.0.1:", 0), 0u) << serverChannel()->peeraddr();
    } else {
        EXPECT_EQ(clientChannel()->peeraddr(), "");
        EXPECT_EQ(serverChannel()->peeraddr(), "");
    }
    const int fd = clientChannel()->fd();
    EXPECT_GE(fd, 0);
    clientChannel()->close();
    ASSERT_TRUE(waitUntil([&] { return clientLog.losses() == 1; }));
    EXPECT_EQ(clientChannel()->fd(), fd);
}

// Requests and answers are small frames in turn: none may wait for the acknowledgement
// of the previous one (40 ms of delayed acknowledgement per frame otherwise). The option
// is set already when the connection callback runs, which may write at once.
TEST_P(ChannelTest, TcpChannelsSendWithoutNagleDelay) {
    if (GetParam() != Transport::Tcp) GTEST_SKIP() << "Unix sockets have no Nagle algorithm";
    auto noDelay = [](const SocketChannelPtr& channel) {
        int value = 0;
        socklen_t size = sizeof value;
        EXPECT_EQ(getsockopt(channel->fd(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0) << std::strerror(errno);
        return value != 0;
    };
    // Held by the handler, which runs until the fixture's client has ended.
    const auto noDelayInCallback = std::make_shared<std::atomic<bool>>(false);
    client->onConnection = [noDelay, noDelayInCallback,
                            record = clientLog.connectionCallback()](const SocketChannelPtr& channel) {
        if (channel->isConnected()) *noDelayInCallback = noDelay(channel);
        record(channel);
    };
    connect();
    EXPECT_TRUE(noDelayInCallback->load());
    EXPECT_TRUE(noDelay(clientChannel()));
    EXPECT_TRUE(noDelay(serverChannel()));
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTest, ::testing::Values(Transport::Tcp, Transport::Unix), transportName);

TEST(ChannelIpv6, PeerAddressIsBracketed) {
    ServerPeer peer(Address::tcp("::1", 0));
    PeerLog log;
    TcpClient client;
    client.onConnection = log.connectionCallback();
    client.createsocket(Address::tcp("::1", peer.server.port()));
    client.start();
    ASSERT_TRUE(waitUntil([&] { return log.connects() == 1; }));
    EXPECT_EQ(log.channel(0)->peeraddr(), "[::1]:" + std::to_string(peer.server.port()));
}

} // namespace
} // namespace net::test
