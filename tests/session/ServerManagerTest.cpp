/*
 * Tests KivTcpServerManager against a real net::TcpServer on the loopback. With no server, or with
 * one that was never started, init, startServe and two stopServe calls must all return within 100
 * ms and leave the server unbound. With a started server that holds one accepted connection,
 * stopServe must close that connection and the listening socket. connectTo gives the client side a
 * blocking socket with a 5-second receive timeout, so a read that never ends fails the test
 * instead of hanging it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "KivTcpServerManager.h"
#include "net/TcpServer.h"

namespace {

using namespace std::chrono_literals;

// A blocking TCP connection to 127.0.0.1:port; -1 with errno when refused.
int connectTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved across close because close may overwrite it, and callers read errno after the
    // -1 to tell a refusal apart.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

}  // namespace

TEST(ServerManager, StartingDoesNothingAndStoppingWithoutOrWithANeverStartedServerReturnsAtOnce) {
    net::TcpServer neverStarted(net::Address::tcp("127.0.0.1", 0));
    // The cast gives the initializer list a single element type; the null entry checks that a
    // manager holding no server also returns at once.
    for (net::TcpServer* held : {static_cast<net::TcpServer*>(nullptr), &neverStarted}) {
        SCOPED_TRACE(held ? "never started server" : "no server");
        KivTcpServerManager manager(held);
        const auto started = std::chrono::steady_clock::now();
        manager.init();
        manager.startServe();
        manager.stopServe();
        manager.stopServe();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    }
    EXPECT_EQ(neverStarted.port(), 0);  // nothing made it listen
}

TEST(ServerManager, StopServeShutsTheHeldServerDown) {
    net::TcpServer server(net::Address::tcp("127.0.0.1", 0));
    std::atomic<int> accepted{0};
    server.onConnection = [&](const net::SocketChannelPtr& channel) { accepted += channel->isConnected(); };
    // The test treats a false return from start as success; port 0 lets the system pick the port
    // that is read next.
    ASSERT_FALSE(server.start());
    const std::uint16_t port = server.port();
    const int client = connectTo(port);
    ASSERT_GE(client, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (accepted == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(accepted.load(), 1);

    KivTcpServerManager manager(&server);
    manager.stopServe();

    char byte = 0;
    // A read of 0 means an orderly end of stream; the receive timeout would give -1 instead.
    EXPECT_EQ(read(client, &byte, 1), 0);  // the accepted connection was closed
    close(client);
    EXPECT_EQ(connectTo(port), -1);  // and nothing listens any more
    EXPECT_EQ(errno, ECONNREFUSED);
}
