#pragma once

#include <optional>
#include <string>

#include "Kiv.Business.pb.h"

#include "net/Address.h"
#include "net/TcpClient.h"
#include "tests/peerkit/Frame.h"
#include "tests/peerkit/KeyExchange.h"

namespace bench {

// The far end of the direct exchange, the limit the daemon is measured against: it
// connects to a peer-kit server, answers its key offer the way the daemon does, and
// then answers every request at once with the request's own command data, as the
// simulated local service does. Decrypt, parse, build, encrypt: the same work per
// frame as one peer endpoint, nothing in between.
class DirectResponder {
public:
    explicit DirectResponder(const net::Address& server);
    ~DirectResponder() = default;
    DirectResponder(const DirectResponder&) = delete;
    DirectResponder& operator=(const DirectResponder&) = delete;

private:
    void onBytes(const char* data, std::size_t size);
    void onBody(const std::string& body);
    void answerKeyOffer(const Kiv::Business::MessageData& offer);
    void send(const Kiv::Business::MessageData& message);

    peerkit::FrameReassembler m_reassembler;  // loop thread only
    std::optional<peerkit::SessionKey> m_key;  // loop thread only
    net::TcpClient m_client;                   // last: its loop ends first
};

}  // namespace bench
