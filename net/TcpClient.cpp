/*
 * Keeps one current channel to a stored address and connects it on the loop thread. onConnection
 * reports every connect, failure and loss. After the current channel closes, a reconnect is
 * scheduled with reconnectDelayMs, up to maxRetryCount retries. createsocket replaces the channel.
 * connectInLoop makes a new one when the current channel is closed or closing. m_channel sits
 * under a mutex so other threads may read it; the other members are loop-thread state.
 */
#include "net/TcpClient.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace net {

TcpClient::TcpClient() = default;

TcpClient::~TcpClient() {
    // When the thread never started this does nothing, and the call below does the whole shutdown.
    m_loopThread.finishWith([this] { shutdownInLoop(); });
    // The loop thread is gone (or never ran): its objects are ours to release.
    shutdownInLoop();
}

// Before start() any thread may configure; after it, only the loop thread.
void TcpClient::assertConfigurable() const { assert(!m_started || loop()->isInLoopThread()); }

int TcpClient::createsocket(const Address& address) {
    assertConfigurable();
    cancelReconnect();
    if (auto old = channel(); old && old->isOpened()) {
        old->close();
    }
    m_address = address;
    return newChannel(address)->fd();
}

SocketChannelPtr TcpClient::newChannel(const Address& address) {
    std::error_code ec;
    const auto endpoint = address.endpoint(ec);
    SocketChannel::Socket socket(loop()->context());
    if (!ec) {
        socket.open(endpoint.protocol(), ec);
    }
    // Without a socket the channel is closed from the start; connecting it
    // then runs its close handler like any failed attempt.
    auto channel = std::make_shared<SocketChannel>(loop(), std::move(socket), address, false);
    // Held weakly because the channel owns this handler; a strong capture would make the channel
    // keep itself alive.
    channel->onclose = [this, weak = std::weak_ptr<SocketChannel>(channel)] { onChannelClosed(weak.lock()); };
    std::lock_guard<std::mutex> lock(m_channelMutex);
    m_channel = channel;
    return channel;
}

void TcpClient::setReconnect(const ReconnectSetting* setting) {
    assertConfigurable();
    if (setting) {
        m_reconnect = *setting;
    } else {
        m_reconnect.reset();
    }
}

void TcpClient::setConnectTimeout(int timeoutMs) {
    assertConfigurable();
    m_connectTimeoutMs = timeoutMs;
}

void TcpClient::start() {
    m_loopThread.start(true);
    m_started = true;
    startConnect();
}

void TcpClient::startConnect() {
    loop()->runInLoop([this] { connectInLoop(); });
}

SocketChannelPtr TcpClient::channel() const {
    std::lock_guard<std::mutex> lock(m_channelMutex);
    return m_channel;
}

bool TcpClient::isConnected() const {
    auto current = channel();
    return current && current->isConnected();
}

void TcpClient::connectInLoop() {
    if (m_stopping || !m_address) {
        return;
    }
    cancelReconnect();
    auto current = channel();
    // A channel that is closed, or whose close is pending, is never reused.
    if (!current || current->m_closeRequested.load()) {
        current = newChannel(*m_address);
    } else if (current->m_status.load() == SocketChannel::Status::Connecting || current->isConnected()) {
        return;
    }
    std::error_code ec;
    const auto endpoint = m_address->endpoint(ec);
    // Captures this channel, so the report names it even if the channel is later replaced.
    current->connectInLoop(endpoint, m_connectTimeoutMs, [this, current] {
        // Success resets the count, so the next loss starts again from the minimum delay.
        m_retryCount = 0;
        if (onConnection) {
            onConnection(current);
        }
    });
}

void TcpClient::onChannelClosed(const SocketChannelPtr& closed) {
    if (m_stopping) {
        return;
    }
    if (onConnection) {
        onConnection(closed);
    }
    // A channel replaced by createsocket is reported, but not reconnected.
    if (closed != channel() || !m_reconnect) {
        return;
    }
    if (m_reconnect->maxRetryCount != kInfinite && m_retryCount >= m_reconnect->maxRetryCount) {
        return;
    }
    ++m_retryCount;
    // setTimeout takes an int, and a capped delay of up to 2^32-1 ms would not fit in one.
    const auto delay = static_cast<int>(std::min<uint32_t>(reconnectDelayMs(*m_reconnect, m_retryCount), INT32_MAX));
    m_reconnectTimer = loop()->setTimeout(delay, [this](TimerID) {
        m_reconnectTimer.reset();
        connectInLoop();
    });
}

void TcpClient::cancelReconnect() {
    if (m_reconnectTimer) {
        loop()->killTimer(*m_reconnectTimer);
        m_reconnectTimer.reset();
    }
}

void TcpClient::shutdownInLoop() {
    // Set first, so the close handler that closeInLoop runs reports nothing and schedules no
    // reconnect.
    m_stopping = true;
    cancelReconnect();
    if (auto current = channel()) {
        current->closeInLoop();
    }
}

} // namespace net
