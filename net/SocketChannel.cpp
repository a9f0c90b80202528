#include "net/SocketChannel.h"

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace net {

namespace {
constexpr size_t kReadBufferSize = 64 * 1024;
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

bool SocketChannel::isOpened() const { return m_status.load() != Status::Closed; }

bool SocketChannel::isConnected() const { return m_status.load() == Status::Connected; }

void SocketChannel::write(std::string frame) {
    if (!isOpened()) {
        return;
    }
    auto loop = m_loop.lock();
    if (!loop) {
        return;
    }
    bool failed = false;
    bool startWriting = false;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (!isOpened()) {
            return;
        }
        if (m_pendingBytes > 0 && m_pendingBytes + frame.size() > m_maxWriteQueueBytes.load()) {
            // A peer that does not read must not make us buffer without end; the bound
            // limits what waits, never a frame on its own.
            failed = true;
        } else if (!m_writing && m_writeQueue.empty() && isConnected()) {
            // Nothing waits before this frame: what the socket takes goes out at once,
            // from this thread, and only the rest waits for the loop.
            const ssize_t sent = sendNow(frame);
            if (sent < 0) {
                failed = true;
            } else if (static_cast<size_t>(sent) < frame.size()) {
                frame.erase(0, static_cast<size_t>(sent));
                m_pendingBytes += frame.size();
                m_writeQueue.push_back(std::move(frame));
                m_writing = true;
                startWriting = true;
            }
        } else {
            m_pendingBytes += frame.size();
            m_writeQueue.push_back(std::move(frame));
            // Before the connection is up, frames wait; startInLoop sends them.
            if (!m_writing && isConnected()) {
                m_writing = true;
                startWriting = true;
            }
        }
    }
    if (failed) {
        close();
    } else if (startWriting) {
        loop->runInLoop([self = shared_from_this()] { self->doWrite(); });
    }
}

ssize_t SocketChannel::sendNow(const std::string& frame) {
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return static_cast<ssize_t>(sent);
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
    if (m_closed) {
        return;
    }
    m_connectTimer.reset();
    Status expected = Status::Connecting;
    if (ec || !m_status.compare_exchange_strong(expected, Status::Connected)) {
        closeInLoop();
        return;
    }
    disableNagle();
    onConnected();
    startInLoop();
}

void SocketChannel::startInLoop() {
    if (!isConnected()) {
        return;
    }
    doRead();
    bool startWriting = false;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (!m_writing && !m_writeQueue.empty()) {
            m_writing = true;
            startWriting = true;
        }
    }
    if (startWriting) {
        doWrite();
    }
}

void SocketChannel::closeInLoop() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_closeRequested.store(true);
    m_connectTimer.reset();
    {
        // Under the write lock: a write that sends at once must never meet the
        // descriptor after it is closed (and perhaps reused).
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_status.store(Status::Closed);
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

void SocketChannel::doRead() {
    m_socket->async_read_some(asio::buffer(m_readBuffer.get(), kReadBufferSize),
                              [self = shared_from_this()](const std::error_code& ec, size_t bytes) {
                                  self->onRead(ec, bytes);
                              });
}

void SocketChannel::onRead(const std::error_code& ec, size_t bytes) {
    if (m_closed) {
        return;
    }
    if (ec || !isConnected()) {
        closeInLoop();
        return;
    }
    // A copy, so that the handler may replace itself.
    if (auto handler = onread) {
        Buffer buffer{m_readBuffer.get(), bytes};
        handler(buffer);
    }
    if (isConnected()) {
        doRead();
    }
}

void SocketChannel::doWrite() {
    if (m_closed) {
        return;
    }
    const std::string* frame = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        if (m_writeQueue.empty()) {
            m_writing = false;
            return;
        }
        // Elements of a deque stay in place while others are appended.
        frame = &m_writeQueue.front();
    }
    m_sending = true;
    asio::async_write(*m_socket, asio::buffer(*frame),
                      [self = shared_from_this()](const std::error_code& ec, size_t) { self->onWritten(ec); });
}

void SocketChannel::onWritten(const std::error_code& ec) {
    m_sending = false;
    if (m_closed) {
        m_socket.reset();
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_writeQueue.clear();
        return;
    }
    if (ec) {
        closeInLoop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_pendingBytes -= m_writeQueue.front().size();
        m_writeQueue.pop_front();
    }
    doWrite();
}

} // namespace net
