#pragma once

#include "Kiv.Business.pb.h"

#include "tests/peerkit/PeerConnection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace peerkit {

// What a simulated service does with one request of the daemon.
using RequestHandler = std::function<void(PeerConnection&, const Kiv::Business::MessageData& request)>;

// A PackDataAsr whose command data is the request's.
RequestHandler echoResponder();
// A PackDataErr carrying MsgError {errCode, errMsg}.
RequestHandler errorResponder(uint32_t errCode, std::string errMsg);

// A simulated service's answers by command id, replaceable while it runs.
class RequestRouter {
public:
    // An empty handler makes the service leave requests of cmd unanswered.
    void setHandler(Kiv::ComDefine::ECmdType cmd, RequestHandler handler);
    // For the commands without a handler of their own; empty: leave them unanswered.
    void setFallback(RequestHandler handler);
    // Runs the handler outside the lock, so that it may send and replace handlers.
    void dispatch(PeerConnection& connection, const Kiv::Business::MessageData& request) const;

private:
    mutable std::mutex m_mutex;
    std::map<Kiv::ComDefine::ECmdType, RequestHandler> m_handlers;
    RequestHandler m_fallback;
};

} // namespace peerkit
