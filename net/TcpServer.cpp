/*
 * Listens on one TCP address or Unix path and accepts on a loop thread of its own. Each accepted
 * socket is wrapped in a channel, which stays in m_channels until its close handler removes it.
 * onConnection sees each channel before reading starts, and again when it closes. start binds on
 * the calling thread, so errors come back as return values, then starts the loop and the accept
 * chain. The state goes Idle, Running, Stopped, so a server starts at most once. stop shuts down
 * on the loop and again after the join.
 */
#include "net/TcpServer.h"

#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace net {

namespace {

constexpr int kAcceptRetryMs = 100;

// A socket file left by a listener that is gone blocks bind(); remove it, but
// never a file that is not a socket or a socket that someone still listens on.
std::error_code removeStaleSocket(asio::io_context& context, const std::string& path) {
    struct stat info {};
    // A path that does not exist leaves nothing to remove.
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? std::error_code() : std::error_code(errno, asio::error::get_system_category());
    }
    if (!S_ISSOCK(info.st_mode)) {
        return std::error_code(EEXIST, asio::error::get_system_category());
    }
    asio::local::stream_protocol::socket probe(context);
    std::error_code ec;
    // Only a refused connect shows the file is stale; a connect that succeeds means a live
    // listener.
    probe.connect(asio::local::stream_protocol::endpoint(path), ec);
    if (!ec) {
        return asio::error::address_in_use;
    }
    if (ec != asio::error::connection_refused) {
        return ec;
    }
    // ENOENT is accepted because the file may vanish between the probe and the unlink.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::error_code(errno, asio::error::get_system_category());
    }
    return {};
}

} // namespace

TcpServer::TcpServer(Address address) : m_address(std::move(address)) {}

TcpServer::~TcpServer() { stop(); }

std::error_code TcpServer::start() {
    if (m_state != State::Idle) {
        return asio::error::already_started;
    }
    if (auto ec = listen()) {
        // A half-opened acceptor is dropped, so later calls find no acceptor.
        m_acceptor.reset();
        return ec;
    }
    m_state = State::Running;
    m_loopThread.start(true);
    loop()->runInLoop([this] { doAccept(); });
    return {};
}

std::error_code TcpServer::listen() {
    std::error_code ec;
    const auto endpoint = m_address.endpoint(ec);
    if (ec) {
        return ec;
    }
    if (m_address.isUnix()) {
        if ((ec = removeStaleSocket(loop()->context(), m_address.path()))) {
            return ec;
        }
    }
    m_acceptor = std::make_unique<Acceptor>(loop()->context());
    m_acceptor->open(endpoint.protocol(), ec);
    if (!ec && !m_address.isUnix()) {
        // Only TCP gets reuse_address; a Unix path is handled by removeStaleSocket instead.
        m_acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        m_acceptor->bind(endpoint, ec);
    }
    if (!ec) {
        m_acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return ec;
    }
    const auto local = m_acceptor->local_endpoint(ec);
    if (ec) {
        return ec;
    }
    // The port is read back from the bound socket, so an address with port 0 reports the port the
    // system chose.
    m_port = Address::fromEndpoint(local).port();
    return {};
}

void TcpServer::stop() {
    if (m_state != State::Running) {
        return;
    }
    m_state = State::Stopped;
    m_loopThread.finishWith([this] { shutdownInLoop(); });
    // The loop thread is gone: whatever it left is ours to release.
    shutdownInLoop();
}

void TcpServer::doAccept() {
    if (!m_acceptor) {
        return;
    }
    m_acceptor->async_accept(
        [this](const std::error_code& ec, SocketChannel::Socket socket) { onAccepted(ec, std::move(socket)); });
}

void TcpServer::onAccepted(const std::error_code& ec, SocketChannel::Socket socket) {
    // Resetting the acceptor in shutdownInLoop cancels the pending accept, which completes with
    // operation_aborted.
    if (!m_acceptor || ec == asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        // Out of descriptors or the like: try again a little later rather than spin.
        loop()->setTimeout(kAcceptRetryMs, [this](TimerID) { doAccept(); });
        return;
    }
    std::error_code ignored;
    const auto peer = Address::fromEndpoint(socket.remote_endpoint(ignored));
    auto channel = std::make_shared<SocketChannel>(loop(), std::move(socket), peer, true);
    m_channels.insert(channel);
    channel->onclose = [this, weak = std::weak_ptr<SocketChannel>(channel)] {
        auto closed = weak.lock();
        m_channels.erase(closed);
        if (onConnection) {
            onConnection(closed);
        }
    };
    if (onConnection) {
        onConnection(channel);
    }
    // Reading starts only after onConnection, so that callback can install onread before the first
    // bytes arrive.
    channel->startInLoop();
    // Each accept queues the next one; the chain ends when the acceptor is reset.
    doAccept();
}

void TcpServer::shutdownInLoop() {
    m_acceptor.reset();
    // Moved out first because each closeInLoop runs a close handler that erases from m_channels.
    // clear() then leaves the moved-from set empty.
    const auto channels = std::move(m_channels);
    m_channels.clear();
    for (const auto& channel : channels) {
        channel->closeInLoop();
    }
}

} // namespace net
