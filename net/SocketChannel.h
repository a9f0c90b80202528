#pragma once

#include "net/Address.h"
#include "net/Buffer.h"
#include "net/EventLoop.h"

#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>

namespace net {

// One stream connection (TCP or Unix). Its socket belongs to its loop. Made by
// TcpClient and TcpServer; users hold it as SocketChannelPtr.
//
// Threads: write(), queue(), flush(), close(), the reading pause and the state
// queries are callable from any thread. onread and onclose are set on the loop thread (in the connection
// callback) or before the connection starts, and run on the loop thread.
class SocketChannel : public std::enable_shared_from_this<SocketChannel> {
public:
    using Socket = asio::generic::stream_protocol::socket;

    // Bytes queued and not yet taken by the socket: room for three frames of the
    // largest body a session accepts (64 MiB) besides their headers.
    static constexpr size_t kDefaultMaxWriteQueueBytes = 256u << 20;

    // A socket that is not open makes a channel that is closed from the start.
    SocketChannel(const EventLoopPtr& loop, Socket socket, const Address& peer, bool connected);
    ~SocketChannel();
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    // Called for every read with the bytes received.
    std::function<void(Buffer&)> onread;
    // Called once, on the loop thread, when the channel closes for any reason
    // (peer closed, read or write error, close(), a failed or timed-out
    // connect). A user may take the current handler and install one that
    // calls it last. Both handlers are released after it has run.
    std::function<void()> onclose;

    // What a frame does that would take the unsent bytes beyond the bound.
    enum class WriteBoundPolicy {
        CloseChannel, // closes the channel: a peer that does not read loses it
        RefuseFrame,  // is refused alone: the channel stays, and what waits still goes out
    };

    // Sends frame as one whole: what the socket takes at once goes out from the
    // calling thread (or from the one already sending), the rest is queued for the
    // loop; frames go out in the order of the write() calls. Dropped silently once
    // the channel is closed. A frame is always taken when nothing waits before it,
    // whatever its size; one that would take the unsent bytes beyond the bound is
    // handled by the write-bound policy; a write error closes the channel.
    // True when the frame was taken; false when it was dropped (closed channel) or
    // refused (past the bound).
    // Taken by value, so that a frame handed over as an rvalue is not copied.
    bool write(std::string frame);
    // write() in two steps, for callers that order frames under a lock of their own
    // and must not hold it for a system call: queue() keeps the frame's place, with
    // the same bound and close rules and the same result; flush() sends what is
    // queued. A flush that finds another thread sending leaves its frames to that thread.
    bool queue(std::string frame);
    void flush();
    // The channel counts as closed at once; the socket is closed and onclose
    // runs later on the loop thread.
    void close();

    bool isOpened() const;    // has a socket that is not closed (connecting or connected)
    bool isConnected() const;
    int fd() const { return m_fd; } // kept after close
    const std::string& peeraddr() const { return m_peeraddr; }
    EventLoopPtr loop() const { return m_loop.lock(); }

    void setMaxWriteQueueBytes(size_t bytes) { m_maxWriteQueueBytes.store(bytes); }
    // CloseChannel unless set otherwise.
    void setWriteBoundPolicy(WriteBoundPolicy policy) { m_writeBoundPolicy.store(policy); }

    // Reading stops after the read under way and goes on at resumeReading(), so that
    // the peer's sends back up into its own queue; from any thread, the read handler
    // included.
    void pauseReading();
    void resumeReading();

private:
    friend class TcpClient;
    friend class TcpServer;

    enum class Status { Opened, Connecting, Connected, Closed };

    // Asserts the loop thread (any thread while none runs the loop, or without one).
    void assertInLoopThread() const;
    // Loop thread only.
    void connectInLoop(const Address::Endpoint& endpoint, int timeoutMs, std::function<void()> onConnected);
    void onConnected(const std::error_code& ec, const std::function<void()>& onConnected);
    void startInLoop(); // reading and writing of a connected channel begin
    void disableNagle(); // TCP_NODELAY on a connected socket, before its first write
    void closeInLoop();
    void doRead();
    void onRead(const std::error_code& ec, size_t bytes);
    void setReadingInLoop(bool paused);
    void doWrite();
    void onWritten(const std::error_code& ec);
    // One system call for the pieces, without waiting: the bytes the socket took,
    // 0 when it has no room, or -1 on an error.
    ssize_t sendNow(const iovec* pieces, size_t count);
    // Under m_writeMutex: counts the sent bytes off the front of m_writeQueue.
    void dropSent(size_t bytes);

    const std::weak_ptr<EventLoop> m_loop;
    const int m_fd;
    const std::string m_peeraddr;
    std::atomic<Status> m_status;
    std::atomic<bool> m_closeRequested{false};
    std::atomic<size_t> m_maxWriteQueueBytes{kDefaultMaxWriteQueueBytes};
    std::atomic<WriteBoundPolicy> m_writeBoundPolicy{WriteBoundPolicy::CloseChannel};

    // Loop thread only.
    std::unique_ptr<Socket> m_socket;
    std::unique_ptr<asio::steady_timer> m_connectTimer;
    std::unique_ptr<char[]> m_readBuffer;
    bool m_closed = false;
    bool m_sending = false; // an async_write is in flight
    bool m_readPaused = false;
    // An async_read_some is in flight, or its bytes are with the read handler: one read
    // at a time into m_readBuffer.
    bool m_readPending = false;

    // Frames waiting or in flight, sent either by the loop (m_writing: its front
    // frame is being written) or by one writing thread at a time (m_flushing).
    std::mutex m_writeMutex;
    std::deque<std::string> m_writeQueue;
    size_t m_pendingBytes = 0;
    bool m_writing = false;
    bool m_flushing = false;
    size_t m_frontSent = 0; // bytes of the front frame already sent
    // A flushing thread is in its system call: the socket must not be closed under it.
    bool m_sendingNow = false;
    std::condition_variable m_sendDone;
};

using SocketChannelPtr = std::shared_ptr<SocketChannel>;

} // namespace net
