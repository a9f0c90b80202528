#pragma once

#include <asio/generic/stream_protocol.hpp>

#include <cstdint>
#include <string>
#include <system_error>

namespace net {

// Where a stream socket connects or listens: a TCP host (an IPv4 or IPv6
// literal) and port, or the path of a Unix stream socket.
class Address {
public:
    using Endpoint = asio::generic::stream_protocol::endpoint;

    static Address tcp(std::string host, uint16_t port);
    static Address unixSocket(std::string path);
    // The address of a connected or bound socket; a Unix peer without a name
    // gives an empty path.
    static Address fromEndpoint(const Endpoint& endpoint);

    bool isUnix() const { return m_unix; }
    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }
    const std::string& path() const { return m_path; }

    // "host:port" for IPv4, "[host]:port" for IPv6, "" for a Unix socket.
    std::string peerText() const;
    // A host that is no IP literal or a path too long for sockaddr_un fails.
    Endpoint endpoint(std::error_code& ec) const;

private:
    Address() = default;

    bool m_unix = false;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_path;
};

} // namespace net
