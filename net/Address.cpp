/*
 * Builds and converts socket addresses. The two factories fill either a host and port or a path,
 * fromEndpoint reads a socket's raw sockaddr back into an Address, and endpoint turns one into an
 * asio generic endpoint, reporting failures through the error code instead of throwing.
 */
#include "net/Address.h"

#include <asio/ip/tcp.hpp>
#include <asio/error.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace net {

Address Address::tcp(std::string host, uint16_t port) {
    Address address;
    address.m_host = std::move(host);
    address.m_port = port;
    return address;
}

Address Address::unixSocket(std::string path) {
    Address address;
    address.m_unix = true;
    address.m_path = std::move(path);
    return address;
}

Address Address::fromEndpoint(const Endpoint& endpoint) {
    const int family = endpoint.data()->sa_family;
    if (family == AF_INET || family == AF_INET6) {
        asio::ip::tcp::endpoint ip;
        // Copies at most the TCP endpoint's capacity, so a longer generic sockaddr is cut short
        // rather than overrunning it.
        std::memcpy(ip.data(), endpoint.data(), std::min<size_t>(endpoint.size(), ip.capacity()));
        return tcp(ip.address().to_string(), ip.port());
    }
    // An unnamed Unix peer carries no path bytes, fails this size test and ends below with an
    // empty path.
    if (family == AF_UNIX && endpoint.size() > offsetof(sockaddr_un, sun_path)) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(endpoint.data());
        const size_t length = endpoint.size() - offsetof(sockaddr_un, sun_path);
        // sun_path need not end in a NUL, so strnlen stops at the received length.
        return unixSocket(std::string(un->sun_path, strnlen(un->sun_path, length)));
    }
    // Any other family also becomes an empty Unix address.
    return unixSocket("");
}

std::string Address::peerText() const {
    if (m_unix) {
        return "";
    }
    const std::string port = std::to_string(m_port);
    // A colon marks an IPv6 literal, so brackets keep the port apart: "::1" and 80 give
    // "[::1]:80".
    if (m_host.find(':') != std::string::npos) {
        return "[" + m_host + "]:" + port;
    }
    return m_host + ":" + port;
}

Address::Endpoint Address::endpoint(std::error_code& ec) const {
    ec.clear();
    if (m_unix) {
        if (m_path.empty()) {
            ec = asio::error::invalid_argument;
            return {};
        }
        // The path needs room for its terminating NUL, so one that fills sun_path fails.
        if (m_path.size() >= sizeof(sockaddr_un::sun_path)) {
            ec = asio::error::name_too_long;
            return {};
        }
        return asio::local::stream_protocol::endpoint(m_path);
    }
    // Only IP literals parse; a host name sets ec.
    const auto ip = asio::ip::make_address(m_host, ec);
    if (ec) {
        return {};
    }
    return asio::ip::tcp::endpoint(ip, m_port);
}

} // namespace net
