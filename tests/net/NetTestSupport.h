#pragma once

#include "net/Address.h"
#include "net/EventLoop.h"
#include "net/SocketChannel.h"
#include "net/TcpServer.h"
#include "tests/core/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline bool waitUntil(const std::function<bool()>& condition, milliseconds timeout = milliseconds(5000)) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// True once work queued on loop now has run: whatever the loop was doing when asked
// (a connection callback and the start of the channel that follows it) is done.
inline bool loopCaughtUp(const EventLoopPtr& loop, milliseconds timeout = milliseconds(5000)) {
    const auto ran = std::make_shared<std::atomic<bool>>(false);
    loop->queueInLoop([ran] { ran->store(true); });
    return waitUntil([&] { return ran->load(); }, timeout);
}

inline long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// What a peer has seen on its connections; filled on a loop thread, read by the test.
class PeerLog {
public:
    void connected(const SocketChannelPtr& channel) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channels.push_back(channel);
        m_events.push_back({Clock::now(), true});
    }
    void lost() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({Clock::now(), false});
    }
    void received(const Buffer& buffer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.append(buffer.data(), buffer.size());
    }
    // The connection callback of a client or server that records into this log
    // and collects what arrives on each new channel. It holds the log by reference:
    // declare the log before the client or server, so that it ends after their loops.
    std::function<void(const SocketChannelPtr&)> connectionCallback() {
        return [this](const SocketChannelPtr& channel) {
            if (channel->isConnected()) {
                channel->onread = [this](Buffer& buffer) { received(buffer); };
                connected(channel);
            } else {
                lost();
            }
        };
    }

    size_t connects() const { return count(true); }
    size_t losses() const { return count(false); }
    std::string bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    size_t byteCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }
    SocketChannelPtr channel(size_t index) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_channels.size() ? m_channels[index] : nullptr;
    }
    // Times of the losses (failed attempts included), in order.
    std::vector<Clock::time_point> lossTimes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Clock::time_point> times;
        for (const auto& event : m_events) {
            if (!event.up) {
                times.push_back(event.at);
            }
        }
        return times;
    }
    std::vector<bool> upDown() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<bool> sequence;
        for (const auto& event : m_events) {
            sequence.push_back(event.up);
        }
        return sequence;
    }

private:
    struct Event {
        Clock::time_point at;
        bool up;
    };
    size_t count(bool up) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& event : m_events) {
            n += event.up == up ? 1 : 0;
        }
        return n;
    }

    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::vector<SocketChannelPtr> m_channels;
    std::string m_bytes;
};

// How long traffic through loopback may stand still before a wait for it fails.
inline constexpr milliseconds kStall{10000};

// The log has received count bytes, waited for while bytes come; more fail too.
inline ::testing::AssertionResult receivedBytes(const PeerLog& log, size_t count) {
    auto waited = kivtest::waitWhileProgressing([&] { return log.byteCount() >= count; },
                                                {{"bytes received", [&] { return log.byteCount(); }}}, kStall);
    if (!waited) return waited << "; " << count << " expected";
    if (log.byteCount() != count) {
        return ::testing::AssertionFailure() << log.byteCount() << " bytes received of " << count;
    }
    return waited;
}

// A listening peer on loopback: TCP on 127.0.0.1 (port chosen by the system)
// or a Unix socket under /tmp (private to the test's namespace).
struct ServerPeer {
    explicit ServerPeer(const Address& listenAt) : server(listenAt) {
        server.onConnection = log.connectionCallback();
        const auto ec = server.start();
        EXPECT_FALSE(ec) << ec.message();
    }
    Address address(const Address& listenAt) const {
        return listenAt.isUnix() ? listenAt : Address::tcp(listenAt.host(), server.port());
    }

    PeerLog log;
    TcpServer server;
};

} // namespace net::test
