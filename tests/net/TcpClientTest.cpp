/*
 * Tests TcpClient's reconnect back-off, connect time-out, address handling, repointing and
 * teardown. Each test configures a client with setReconnect, then createsocket, then start,
 * pointing it at a loopback port or Unix path where nothing or a ServerPeer listens. It then polls
 * the peer logs with waitUntil until an expected count of connects or losses appears. Timing
 * checks compare the gaps between logged loss times against the configured delays, with slack for
 * scheduling.
 */
#include "NetTestSupport.h"

#include "net/TcpClient.h"

#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace net::test {
namespace {

// A loopback port nobody listens on (the test's namespace is private).
uint16_t unusedPort() {
    // Binding to port 0 lets the kernel pick a free port. The acceptor closes on return, so
    // connects to that port are refused.
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// The result is truncated to whole milliseconds, which is why lower bounds below allow one
// millisecond less than the delay.
long long gapMs(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// A client whose connection events are logged.
struct LoggedClient {
    // The callback is installed before any test calls start, so the first attempt is already
    // logged.
    LoggedClient() { client.onConnection = log.connectionCallback(); }
    PeerLog log;
    TcpClient client;
};

// Doubling from 100 capped at 1000 gives 100, 200, 400, 800, then 1600 clipped to 1000, then 1000
// again.
TEST(TcpClientReconnect, DelaysGrowByThePolicyUpToTheMaximum) {
    LoggedClient c;
    const ReconnectSetting setting{100, 1000, ReconnectPolicy::Doubling, kInfinite};
    c.client.setReconnect(&setting);
    c.client.createsocket(Address::tcp("127.0.0.1", unusedPort()));
    c.client.start();
    const std::vector<long long> expected{100, 200, 400, 800, 1000, 1000};
    // Seven losses give the six gaps compared below. The 400 ms upper slack absorbs timer and
    // scheduling delay.
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() > expected.size(); }, milliseconds(15000)));
    const auto times = c.log.lossTimes();
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("retry " + std::to_string(i + 1));
        const long long gap = gapMs(times[i], times[i + 1]);
        EXPECT_GE(gap, expected[i] - 1);
        EXPECT_LE(gap, expected[i] + 400);
    }
    // Nothing ever listens, so every attempt must end as a loss.
    EXPECT_EQ(c.log.connects(), 0u);
}

TEST(TcpClientReconnect, CountStartsAgainAfterASuccessfulConnection) {
    LoggedClient c;
    const uint16_t port = unusedPort();
    const ReconnectSetting setting{100, 1000, ReconnectPolicy::Doubling, kInfinite};
    c.client.setReconnect(&setting);
    c.client.createsocket(Address::tcp("127.0.0.1", port));
    c.client.start();
    // Three failures (the next retry waits 800 ms), then the peer comes up.
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() == 3; }));
    // The server binds the same port the client keeps retrying, so a later retry succeeds.
    auto server = std::make_unique<ServerPeer>(Address::tcp("127.0.0.1", port));
    ASSERT_TRUE(waitUntil([&] { return c.log.connects() == 1; }));
    // Dropping the server gives loss 4, the connection closing, and loss 5, the first refused
    // retry. Their gap is the first back-off step after the reset, 100 ms if the count started
    // again.
    server.reset();
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() == 5; }));
    const auto times = c.log.lossTimes();
    const long long gap = gapMs(times[3], times[4]);
    EXPECT_GE(gap, 99);
    EXPECT_LE(gap, 600);  // well below the 800 ms that no reset would give
}

// Without a setting, only the first attempt happens. A Fixed 30 ms setting with limit 2 gives the
// first attempt plus two retries, three losses.
TEST(TcpClientReconnect, RetryLimitAndNoSettingEndTheAttempts) {
    const struct {
        const char* name;
        std::optional<ReconnectSetting> setting;
        size_t attempts;
    } cases[] = {
        {"no setting", std::nullopt, 1},
        {"two retries", ReconnectSetting{30, 30, ReconnectPolicy::Fixed, 2}, 3},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LoggedClient c;
        // A null pointer leaves reconnect off.
        c.client.setReconnect(row.setting ? &*row.setting : nullptr);
        c.client.createsocket(Address::tcp("127.0.0.1", unusedPort()));
        c.client.start();
        ASSERT_TRUE(waitUntil([&] { return c.log.losses() == row.attempts; }));
        // 300 ms is ten Fixed periods, long enough for any extra attempt to show up as another
        // loss.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(c.log.losses(), row.attempts);
        EXPECT_FALSE(c.client.isConnected());
    }
}

TEST(TcpClientReconnect, UnixPeerThatComesBackIsReached) {
    LoggedClient c;
    const Address at = Address::unixSocket("/tmp/net-late.sock");
    const ReconnectSetting setting{50, 100, ReconnectPolicy::Doubling, kInfinite};
    c.client.setReconnect(&setting);
    c.client.createsocket(at);
    c.client.start();
    // At least two refused attempts pass before the Unix listener appears, so the connect comes
    // from a retry.
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() >= 2; }));
    ServerPeer server(at);
    ASSERT_TRUE(waitUntil([&] { return c.log.connects() == 1 && server.log.connects() == 1; }));
    EXPECT_TRUE(c.client.isConnected());
}

TEST(TcpClientConnect, AttemptThatGetsNoAnswerTimesOutThroughTheCloseHandler) {
    // A listener whose accept queue is full: the kernel drops further SYNs, so
    // a connect gets no answer at all.
    asio::io_context context;
    // Backlog 0 plus the filler connection fills the accept queue, so the client's SYN is dropped
    // rather than refused.
    asio::ip::tcp::acceptor full(context);
    full.open(asio::ip::tcp::v4());
    full.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    full.listen(0);
    asio::ip::tcp::socket filler(context);
    filler.connect(full.local_endpoint());

    LoggedClient c;
    const ReconnectSetting setting{100, 100, ReconnectPolicy::Fixed, kInfinite};
    c.client.setReconnect(&setting);
    c.client.setConnectTimeout(200);
    c.client.createsocket(Address::tcp("127.0.0.1", full.local_endpoint().port()));
    const auto start = Clock::now();
    c.client.start();
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() >= 1; }));
    // The first loss can come no sooner than the 200 ms connect time-out.
    const long long first = msSince(start);
    EXPECT_GE(first, 199);
    EXPECT_LE(first, 1500);
    EXPECT_FALSE(c.client.isConnected());
    // The time-out went through the close handler, so the reconnect follows.
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() >= 2; }));
    const auto times = c.log.lossTimes();
    // The second loss waits for the 100 ms reconnect delay plus another 200 ms time-out: 300, less
    // one for truncation.
    EXPECT_GE(gapMs(times[0], times[1]), 299);
    EXPECT_EQ(c.log.connects(), 0u);
}

TEST(TcpClientConnect, AddressThatIsNoIpFailsLikeARefusedAttempt) {
    LoggedClient c;
    // createsocket returns -1 for an unparsable address, yet start still reports the failure
    // through the connection callback as one loss.
    EXPECT_EQ(c.client.createsocket(Address::tcp("not-an-ip", 80)), -1);
    c.client.start();
    ASSERT_TRUE(waitUntil([&] { return c.log.losses() == 1; }));
    EXPECT_EQ(c.log.connects(), 0u);
}

TEST(TcpClientConnect, RepointingMovesToTheNewAddressWithANewSocket) {
    ServerPeer first(Address::tcp("127.0.0.1", 0));
    ServerPeer second(Address::unixSocket("/tmp/net-second.sock"));
    LoggedClient c;
    // The reconnect setting must not bring the replaced channel back.
    const ReconnectSetting setting{30, 30, ReconnectPolicy::Fixed, kInfinite};
    c.client.setReconnect(&setting);
    c.client.createsocket(Address::tcp("127.0.0.1", first.server.port()));
    c.client.start();
    ASSERT_TRUE(waitUntil([&] { return c.log.connects() == 1 && first.log.connects() == 1; }));
    const auto old = c.client.channel();

    // Repointing runs on the client's own loop, so it does not race the loop's handling of the
    // current channel.
    c.client.loop()->runInLoop([&] {
        c.client.createsocket(Address::unixSocket("/tmp/net-second.sock"));
        c.client.startConnect();
    });
    ASSERT_TRUE(waitUntil([&] { return c.log.connects() == 2 && second.log.connects() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return first.log.losses() == 1; }));
    // The log shows up to the first server, down as the old channel closes, then up to the second
    // server.
    EXPECT_EQ(c.log.upDown(), (std::vector<bool>{true, false, true}));
    EXPECT_NE(c.client.channel(), old);
    EXPECT_FALSE(old->isOpened());
    // A Unix-socket peer yields an empty peer address.
    EXPECT_EQ(c.client.channel()->peeraddr(), "");
    // 150 ms is five Fixed periods. If the replaced channel were reconnected, first would log a
    // second connect.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(first.log.connects(), 1u);
    EXPECT_EQ(c.log.connects(), 2u);
}

TEST(TcpClientLifetime, DestroyingTheClientRunsTheCloseHandlerButNoConnectionCallback) {
    ServerPeer peer(Address::tcp("127.0.0.1", 0));
    std::atomic<int> wrapperRuns{0};
    std::atomic<int> connectionCalls{0};
    auto client = std::make_unique<TcpClient>();
    client->onConnection = [&](const SocketChannelPtr& channel) {
        ++connectionCalls;
        if (channel->isConnected()) {
            // The client's own close handler is moved into the wrapper, so it still runs and each
            // run is counted.
            auto taken = std::move(channel->onclose);
            channel->onclose = [&wrapperRuns, taken] {
                ++wrapperRuns;
                taken();
            };
        }
    };
    const ReconnectSetting setting{10, 10, ReconnectPolicy::Fixed, kInfinite};
    client->setReconnect(&setting);
    client->createsocket(Address::tcp("127.0.0.1", peer.server.port()));
    client->start();
    ASSERT_TRUE(waitUntil([&] { return connectionCalls == 1; }));
    const auto channel = client->channel();
    // Destruction is synchronous. The wrapped close handler ran exactly once, and the connection
    // callback was not called for this disconnect.
    client.reset();
    EXPECT_EQ(wrapperRuns.load(), 1);
    EXPECT_EQ(connectionCalls.load(), 1);
    EXPECT_FALSE(channel->isOpened());
    EXPECT_TRUE(waitUntil([&] { return peer.log.losses() == 1; }));
}

// Covers a client never started, one configured but not started, and one parked in a 5000 ms retry
// delay.
TEST(TcpClientLifetime, DestroyingIdleOrRetryingClientsIsSafe) {
    { TcpClient neverStarted; }
    {
        TcpClient configured;
        configured.createsocket(Address::tcp("127.0.0.1", 1));
    }
    {
        LoggedClient retrying;
        const ReconnectSetting setting{5000, 5000, ReconnectPolicy::Fixed, kInfinite};
        retrying.client.setReconnect(&setting);
        retrying.client.createsocket(Address::tcp("127.0.0.1", unusedPort()));
        retrying.client.start();
        // Leaving this block destroys the client while its retry timer is still pending.
        ASSERT_TRUE(waitUntil([&] { return retrying.log.losses() == 1; }));
    }
}

} // namespace
} // namespace net::test
