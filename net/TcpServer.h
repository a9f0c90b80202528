#pragma once

#include "net/Address.h"
#include "net/EventLoopThread.h"
#include "net/SocketChannel.h"

#include <asio/basic_socket_acceptor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

namespace net {

// A listening stream socket (TCP or Unix) whose accepted connections run on
// one event-loop thread of its own.
//
// Threads: set onConnection before start(); start() and stop() from the owning
// thread, never from the loop thread. onConnection and the close handlers run
// on the loop thread.
class TcpServer {
public:
    using ConnectionCallback = std::function<void(const SocketChannelPtr&)>;

    explicit TcpServer(Address address);
    ~TcpServer(); // stop()
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Called with each accepted channel (connected) and again when it is lost
    // (not connected); the latter from the close handler the server installs.
    ConnectionCallback onConnection;

    // Binds and listens on this thread, so that errors come back here and
    // port() is known when it returns; then accepts on the loop thread. A stale
    // Unix socket file (one nobody listens on) is removed first. Once only.
    std::error_code start();
    // Stops accepting, closes the listening socket and every accepted channel
    // (their close handlers run, so onConnection reports each loss), lets the
    // loop finish and waits for its thread. Returns at once when the server
    // never started; final.
    void stop();

    uint16_t port() const { return m_port.load(); } // the bound TCP port, 0 before start()
    const EventLoopPtr& loop() const { return m_loopThread.loop(); }

private:
    using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
    enum class State { Idle, Running, Stopped };

    std::error_code listen();
    void doAccept();
    void onAccepted(const std::error_code& ec, SocketChannel::Socket socket);
    void shutdownInLoop();

    const Address m_address;
    EventLoopThread m_loopThread;
    State m_state = State::Idle; // owning thread only
    std::atomic<uint16_t> m_port{0};

    // Loop thread only (or before start).
    std::unique_ptr<Acceptor> m_acceptor;
    std::set<SocketChannelPtr> m_channels;
};

} // namespace net
