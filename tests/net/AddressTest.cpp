/*
 * Table-driven checks of how an Address prints as a peer, how it converts to a socket endpoint and
 * back, and what reconnect delay each ReconnectSetting policy gives per retry. Each test walks a
 * const array of named rows, and SCOPED_TRACE tags any failure with the row's name.
 */
#include "net/Address.h"
#include "net/ReconnectSetting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

// IPv6 hosts come back in brackets before the port, and a Unix socket address has empty peer text.
TEST(Address, PeerTextByKind) {
    const struct {
        const char* name;
        Address address;
        std::string text;
    } cases[] = {
        {"ipv4", Address::tcp("127.0.0.1", 7200), "127.0.0.1:7200"},
        {"ipv6", Address::tcp("::1", 443), "[::1]:443"},
        {"ipv6 full", Address::tcp("fe80::1:2", 0), "[fe80::1:2]:0"},
        {"unix", Address::unixSocket("/tmp/.kivsec_1000"), ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.address.peerText(), row.text);
    }
}

// Only literal IP addresses give an endpoint: "localhost" fails like an empty host, and a path of
// 125 bytes is too long.
TEST(Address, EndpointOfEachKindAndTheErrors) {
    const struct {
        const char* name;
        Address address;
        bool ok;
        int family;
    } cases[] = {
        {"ipv4", Address::tcp("10.1.2.3", 80), true, AF_INET},
        {"ipv6", Address::tcp("::1", 80), true, AF_INET6},
        {"unix", Address::unixSocket("/tmp/x.sock"), true, AF_UNIX},
        {"host name", Address::tcp("localhost", 80), false, 0},
        {"empty host", Address::tcp("", 80), false, 0},
        {"empty path", Address::unixSocket(""), false, 0},
        {"path too long", Address::unixSocket("/tmp/" + std::string(120, 'a')), false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        const auto endpoint = row.address.endpoint(ec);
        EXPECT_EQ(!ec, row.ok) << ec.message();
        if (row.ok) {
            EXPECT_EQ(endpoint.data()->sa_family, row.family);
            // Converting back through fromEndpoint must give the same kind, peer text and path, so
            // the conversion loses nothing.
            const auto back = Address::fromEndpoint(endpoint);
            EXPECT_EQ(back.isUnix(), row.address.isUnix());
            EXPECT_EQ(back.peerText(), row.address.peerText());
            EXPECT_EQ(back.path(), row.address.path());
        }
    }
}

// Retries count from 1; for doubling, 1000 ms becomes 2000, 4000 and 8000, then 16000 is cut to
// the 10000 cap. When the maximum is below the minimum, the minimum wins.
TEST(ReconnectSetting, DelaysByPolicyAreCappedAtTheMaximum) {
    const struct {
        const char* name;
        ReconnectSetting setting;
        std::vector<uint32_t> delays; // for retries 1, 2, 3 ...
    } cases[] = {
        {"doubling 1 s to 10 s", {1000, 10000, ReconnectPolicy::Doubling, kInfinite}, {1000, 2000, 4000, 8000, 10000, 10000}},
        {"linear", {100, 350, ReconnectPolicy::Linear, kInfinite}, {100, 200, 300, 350, 350}},
        {"fixed", {250, 1000, ReconnectPolicy::Fixed, kInfinite}, {250, 250, 250}},
        {"maximum below minimum", {500, 100, ReconnectPolicy::Doubling, kInfinite}, {500, 500}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        for (size_t i = 0; i < row.delays.size(); ++i) {
            EXPECT_EQ(reconnectDelayMs(row.setting, static_cast<uint32_t>(i + 1)), row.delays[i]) << "retry " << i + 1;
        }
    }
    const ReconnectSetting doubling{1000, 10000, ReconnectPolicy::Doubling, kInfinite};
    // A million retries, far beyond any doubling that fits in 32 bits, still gives exactly the
    // maximum.
    EXPECT_EQ(reconnectDelayMs(doubling, 1000000), 10000u);
}

} // namespace
} // namespace net
