#pragma once

#include "net/Address.h"
#include "net/EventLoopThread.h"
#include "net/ReconnectSetting.h"
#include "net/SocketChannel.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace net {

// One outgoing stream connection (TCP or Unix) with an event-loop thread of
// its own.
//
// Threads: set up (createsocket, setReconnect, setConnectTimeout,
// onConnection) before start() or on the loop thread; startConnect(),
// channel() and isConnected() from any thread. onConnection and the close
// handlers run on the loop thread.
class TcpClient {
public:
    using ConnectionCallback = std::function<void(const SocketChannelPtr&)>;

    static constexpr int kDefaultConnectTimeoutMs = 10000;

    TcpClient();
    // Closes the channel (its close handler runs, but the client reports
    // nothing more and does not reconnect), then stops and joins the loop.
    // Never on the loop thread.
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // A new channel with a new socket for address, which later connects go to.
    // A still-open earlier channel is closed; its close handler runs as for a
    // loss. Returns the new socket's descriptor, -1 when none could be made.
    int createsocket(const Address& address);
    // Copied; nullptr turns reconnecting off.
    void setReconnect(const ReconnectSetting* setting);
    void setConnectTimeout(int timeoutMs);

    // Called with the channel when it has connected (channel connected) and
    // when it is lost or an attempt fails or times out (channel not connected).
    // The close handler that the client installs on each channel reports the
    // loss here and then schedules a reconnect when a setting exists.
    ConnectionCallback onConnection;

    // Starts the loop thread, then connects.
    void start();
    // Connects on the loop: a closed channel is replaced by a new socket for
    // the same address; one that is connecting or connected is left alone.
    void startConnect();

    SocketChannelPtr channel() const;
    const EventLoopPtr& loop() const { return m_loopThread.loop(); }
    bool isConnected() const;

private:
    SocketChannelPtr newChannel(const Address& address);
    void connectInLoop();
    void onChannelClosed(const SocketChannelPtr& channel);
    void cancelReconnect();
    void shutdownInLoop();
    void assertConfigurable() const;

    EventLoopThread m_loopThread;
    std::atomic<bool> m_started{false};

    // Loop thread only (or before start).
    std::optional<Address> m_address;
    std::optional<ReconnectSetting> m_reconnect;
    uint32_t m_retryCount = 0;
    std::optional<TimerID> m_reconnectTimer;
    int m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    bool m_stopping = false;

    mutable std::mutex m_channelMutex;
    SocketChannelPtr m_channel; // replaced on the loop thread only
};

} // namespace net
