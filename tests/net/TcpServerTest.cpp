/*
 * Tests TcpServer start and stop. Stop closes accepted channels before returning and stops
 * accepting. Start reports bind conflicts as error codes. A stale Unix socket file is replaced,
 * but a live socket or a regular file at the path is left alone.
 */
#include "NetTestSupport.h"

#include "net/TcpClient.h"

#include <asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace net::test {
namespace {

TEST(TcpServerStop, StartedServerClosesItsChannelsAndStopsListening) {
    auto peer = std::make_unique<ServerPeer>(Address::tcp("127.0.0.1", 0));
    const uint16_t port = peer->server.port();
    ASSERT_NE(port, 0);
    PeerLog clientLog;
    TcpClient client;
    client.onConnection = clientLog.connectionCallback();
    client.createsocket(Address::tcp("127.0.0.1", port));
    client.start();
    ASSERT_TRUE(waitUntil([&] { return clientLog.connects() == 1 && peer->log.connects() == 1; }));

    peer->server.stop();
    // Its accepted channel was closed and reported before stop() returned.
    EXPECT_EQ(peer->log.losses(), 1u);
    EXPECT_FALSE(peer->log.channel(0)->isOpened());
    EXPECT_TRUE(waitUntil([&] { return clientLog.losses() == 1; }));
    // The test expects a restart after stop to be rejected with already_started.
    EXPECT_EQ(peer->server.start(), asio::error::already_started);

    // A fresh attempt is refused, a second loss with no new connect, which shows the port is no
    // longer listening.
    client.loop()->runInLoop([&] { client.startConnect(); });
    EXPECT_TRUE(waitUntil([&] { return clientLog.losses() == 2; }));
    EXPECT_EQ(clientLog.connects(), 1u);
}

TEST(TcpServerStart, BindErrorComesBack) {
    ServerPeer first(Address::tcp("127.0.0.1", 0));
    TcpServer second(Address::tcp("127.0.0.1", first.server.port()));
    EXPECT_EQ(second.start(), asio::error::address_in_use);
}

TEST(TcpServerStart, StaleUnixSocketFileIsReplacedButNothingElse) {
    const std::string path = "/tmp/net-stale.sock";
    {
        // A listener that went away without removing its file.
        asio::io_context context;
        // The acceptor binds the path and is destroyed at the end of the scope, and lstat below
        // confirms the socket file is left behind.
        asio::local::stream_protocol::acceptor gone(context, asio::local::stream_protocol::endpoint(path));
    }
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    {
        ServerPeer peer(Address::unixSocket(path));
        PeerLog clientLog;
        TcpClient client;
        client.onConnection = clientLog.connectionCallback();
        client.createsocket(Address::unixSocket(path));
        client.start();
        EXPECT_TRUE(waitUntil([&] { return peer.log.connects() == 1; }));

        // A socket that someone still listens on is not taken over.
        TcpServer rival(Address::unixSocket(path));
        // The path is a socket with a live listener, so the bind fails with address_in_use instead
        // of replacing it.
        EXPECT_EQ(rival.start(), asio::error::address_in_use);
    }
    const std::string plain = "/tmp/net-plain-file";
    std::ofstream(plain) << "keep me";
    TcpServer server(Address::unixSocket(plain));
    // A regular file at the path yields EEXIST, and its content is checked unchanged below.
    EXPECT_EQ(server.start(), std::error_code(EEXIST, asio::error::get_system_category()));
    std::ifstream kept(plain);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

} // namespace
} // namespace net::test
