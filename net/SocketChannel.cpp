#include "net/SocketChannel.h"

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

namespace net {

namespace {
constexpr size_t kReadBufferSize = 64 * 1024;
// Frames of one system call when several wait: fewer calls while threads write at once.
constexpr size_t kMaxFramesPerSend = 64;
// System calls a writing thread makes for a flush before it leaves the rest to the loop.
constexpr size_t kMaxFlushRounds = 16;
}

SocketChannel::SocketChannel(const EventLoopPtr& loop, Socket socket, const Address& peer, bool connected)
    : m_loop(loop),
      m_fd(socket.is_open() ? socket.native_handle() : -1),
      m_peeraddr(socket.is_open() ? peer.peerText() : std::string()),
      m_status(!socket.is_open() ? Status::Closed : connected ? Status::Connected : Status::Opened),
      m_socket(std::make_unique<Socket>(std::move(socket))),
      m_readBuffer(std::make_unique<char[]>(kReadBufferSize)) {
    if (isConnected()) disableNagle();
}

void SocketChannel::disableNagle() {
    // Small requests follow each other while the peer waits for them; none may wait
    // for the acknowledgement of the one before. Set before anyone can write, so that
    // no frame goes out without it. Unix sockets refuse the option.
    std::error_code ignored;
    m_socket->set_option(asio::ip::tcp::no_delay(true), ignored);
}

SocketChannel::~SocketChannel() = default;

void SocketChannel::assertInLoopThread() const {
    if (const auto loop = m_loop.lock()) {
        loop->assertInLoopThread();
    }
}

bool SocketChannel::isOpened() const { return m_status.load() != Status::Closed; }

bool SocketChannel::isConnected() const { return m_status.load() == Status::Connected; }

bool SocketChannel::write(std::string frame) {
    const bool taken = queue(std::move(frame));
    flush();
    return taken;
}

bool SocketChannel::queue(std::string frame) {
    if (!isOpened()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (!isOpened()) {
            return false;
        }
        // A peer that does not read must not make us buffer without end; the bound
        // limits what waits, never a frame on its own.
        if (m_pendingBytes == 0 || m_pendingBytes + frame.size() <= m_maxWriteQueueBytes.load()) {
            const size_t bytes = frame.size();
            m_writeQueue.push_back(std::move(frame));
            m_pendingBytes += bytes;
            return true;
        }
    }
    if (m_writeBoundPolicy.load() == WriteBoundPolicy::CloseChannel) {
        close();
    }
    return false;
}

void SocketChannel::flush() {
    auto loop = m_loop.lock();
    if (!loop) {
        return;
    }
    bool failed = false;
    bool startWriting = false;
    {
        std::unique_lock<std::mutex> lock(m_writeMutex);
        // Before the connection is up, frames wait for startInLoop; while the loop
        // or another thread sends, they wait for that one.
        if (m_writing || m_flushing || m_writeQueue.empty() || !isConnected()) {
            return;
        }
        // What the socket takes goes out at once, from this thread; only the rest
        // waits for the loop. Frames queued meanwhile by others go out with it.
        m_flushing = true;
        iovec pieces[kMaxFramesPerSend];
        for (size_t round = 0; !m_writeQueue.empty() && isConnected(); ++round) {
            // A thread that others keep busy would never get back to its own work
            // (it may be another connection's loop): the loop takes over instead.
            if (round == kMaxFlushRounds) {
                m_writing = true;
                startWriting = true;
                break;
            }
            // The frames stay in place while others are appended behind them, and
            // nobody else takes them while this thread flushes.
            const size_t count = std::min(m_writeQueue.size(), kMaxFramesPerSend);
            for (size_t i = 0; i < count; ++i) {
                const size_t from = i == 0 ? m_frontSent : 0;
                pieces[i] = {m_writeQueue[i].data() + from, m_writeQueue[i].size() - from};
            }
            m_sendingNow = true;
            lock.unlock();
            const ssize_t sent = sendNow(pieces, count);
            lock.lock();
            m_sendingNow = false;
            m_sendDone.notify_all();
            if (sent < 0) {
                failed = true;
                break;
            }
            if (sent == 0) {
                m_writing = true;
                startWriting = true;
                break;
            }
            dropSent(static_cast<size_t>(sent));
        }
        m_flushing = false;
    }
    if (failed) {
        close();
    } else if (startWriting) {
        loop->runInLoop([self = shared_from_this()] { self->doWrite(); });
    }
}

ssize_t SocketChannel::sendNow(const iovec* pieces, size_t count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = ::sendmsg(m_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void SocketChannel::dropSent(size_t bytes) {
    m_pendingBytes -= bytes;
    while (bytes > 0) {
        const size_t left = m_writeQueue.front().size() - m_frontSent;
        if (bytes < left) {
            // A large frame is sent in many parts: its bytes are not moved for each.
            m_frontSent += bytes;
            return;
        }
        bytes -= left;
        m_frontSent = 0;
        m_writeQueue.pop_front();
    }
}

void SocketChannel::close() {
    m_status.store(Status::Closed);
    if (m_closeRequested.exchange(true)) {
        return;
    }
    if (auto loop = m_loop.lock()) {
        loop->queueInLoop([self = shared_from_this()] { self->closeInLoop(); });
    }
}

void SocketChannel::connectInLoop(const Address::Endpoint& endpoint, int timeoutMs,
                                  std::function<void()> onConnected) {
    assertInLoopThread();
    Status expected = Status::Opened;
    if (m_closed || !m_status.compare_exchange_strong(expected, Status::Connecting)) {
        close(); // no socket, or closed already: the close handler runs later, as for any failure
        return;
    }
    if (timeoutMs > 0) {
        m_connectTimer = std::make_unique<asio::steady_timer>(m_socket->get_executor());
        m_connectTimer->expires_after(std::chrono::milliseconds(timeoutMs));
        m_connectTimer->async_wait([self = shared_from_this()](const std::error_code& ec) {
            // A wait that completed while the connect did is no time-out.
            if (!ec && self->m_status.load() == Status::Connecting) {
                self->closeInLoop();
            }
        });
    }
    m_socket->async_connect(endpoint, [self = shared_from_this(), cb = std::move(onConnected)](
                                          const std::error_code& ec) { self->onConnected(ec, cb); });
}

void SocketChannel::onConnected(const std::error_code& ec, const std::function<void()>& onConnected) {
    assertInLoopThread();
    if (m_closed) {
        return;
    }
    m_connectTimer.reset();
    // Before the channel counts as connected: a writing thread may send at once then.
    if (!ec) {
        disableNagle();
    }
    Status expected = Status::Connecting;
    if (ec || !m_status.compare_exchange_strong(expected, Status::Connected)) {
        closeInLoop();
        return;
    }
    onConnected();
    startInLoop();
}

void SocketChannel::startInLoop() {
    assertInLoopThread();
    if (!isConnected()) {
        return;
    }
    doRead();
    bool startWriting = false;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (!m_writing && !m_flushing && !m_writeQueue.empty()) {
            m_writing = true;
            startWriting = true;
        }
    }
    if (startWriting) {
        doWrite();
    }
}

void SocketChannel::closeInLoop() {
    assertInLoopThread();
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_closeRequested.store(true);
    m_connectTimer.reset();
    {
        // Closed under the write lock and only after a flushing thread's system call,
        // which must never meet the descriptor closed (and perhaps reused); marked
        // closed first, so that such a thread stops after its current call.
        m_status.store(Status::Closed);
        std::unique_lock<std::mutex> lock(m_writeMutex);
        m_sendDone.wait(lock, [this] { return !m_sendingNow; });
        std::error_code ignored;
        m_socket->close(ignored);
    }
    // Released on the loop, so that a closed channel may outlive it; a
    // composed write refers to the socket object until it completes.
    if (!m_sending) {
        m_socket.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        // The frame of a write in flight stays until its completion: asio may still
        // refer to its bytes.
        m_writeQueue.erase(m_sending && !m_writeQueue.empty() ? m_writeQueue.begin() + 1 : m_writeQueue.begin(),
                           m_writeQueue.end());
        if (!m_sending) m_frontSent = 0;
        m_pendingBytes = 0;
    }
    auto closeHandler = std::move(onclose);
    onclose = nullptr;
    if (closeHandler) {
        closeHandler();
    }
    // Handlers often hold what holds this channel; letting them go breaks the cycle.
    onread = nullptr;
}

void SocketChannel::pauseReading() {
    if (auto loop = m_loop.lock()) {
        loop->runInLoop([self = shared_from_this()] { self->setReadingInLoop(true); });
    }
}

void SocketChannel::resumeReading() {
    if (auto loop = m_loop.lock()) {
        loop->runInLoop([self = shared_from_this()] { self->setReadingInLoop(false); });
    }
}

void SocketChannel::setReadingInLoop(bool paused) {
    assertInLoopThread();
    m_readPaused = paused;
    if (!paused && !m_closed && isConnected()) {
        doRead();
    }
}

void SocketChannel::doRead() {
    assertInLoopThread();
    // A resume from inside the read handler leaves the next read to onRead, which
    // starts it once the handler is done with the buffer.
    if (m_readPaused || m_readPending) {
        return;
    }
    m_readPending = true;
    m_socket->async_read_some(asio::buffer(m_readBuffer.get(), kReadBufferSize),
                              [self = shared_from_this()](const std::error_code& ec, size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
}

void SocketChannel::onRead(const std::error_code& ec, size_t bytes) {
    assertInLoopThread();
    if (m_closed || ec || !isConnected()) {
        m_readPending = false;
        closeInLoop(); // does nothing when closed already
        return;
    }
    // A copy, so that the handler may replace itself.
    if (auto handler = onread) {
        Buffer buffer{m_readBuffer.get(), bytes};
        handler(buffer);
    }
    m_readPending = false;
    if (isConnected()) {
        doRead();
    }
}

void SocketChannel::doWrite() {
    assertInLoopThread();
    if (m_closed) {
        return;
    }
    const std::string* frame = nullptr;
    size_t sent = 0; // of the front frame, by a writing thread before the loop took over
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (m_writeQueue.empty()) {
            m_writing = false;
            return;
        }
        // Elements of a deque stay in place while others are appended.
        frame = &m_writeQueue.front();
        sent = m_frontSent;
    }
    m_sending = true;
    asio::async_write(*m_socket, asio::buffer(frame->data() + sent, frame->size() - sent),
                      [self = shared_from_this()](const std::error_code& ec, size_t) { self->onWritten(ec); });
}

void SocketChannel::onWritten(const std::error_code& ec) {
    assertInLoopThread();
    m_sending = false;
    if (m_closed) {
        m_socket.reset();
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_writeQueue.clear();
        m_frontSent = 0;
        return;
    }
    if (ec) {
        closeInLoop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_pendingBytes -= m_writeQueue.front().size() - m_frontSent;
        m_frontSent = 0;
        m_writeQueue.pop_front();
    }
    doWrite();
}

} // namespace net
