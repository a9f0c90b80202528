/*
 * Routes each request to a handler chosen by its command id, or to one shared fallback for
 * unmapped commands, and builds two stock handlers: one answering with the request's own command
 * data, one answering with a fixed MsgError. The map and fallback sit behind a mutex so that
 * handlers can be swapped while a service runs.
 */
#include "tests/peerkit/RequestRouter.h"

#include "tests/peerkit/Envelope.h"

namespace peerkit {

RequestHandler echoResponder() {
    return [](PeerConnection& connection, const Kiv::Business::MessageData& request) {
        connection.sendAnswer(request, commandDataOf(request));
    };
}

RequestHandler errorResponder(uint32_t errCode, std::string errMsg) {
    return [errCode, errMsg = std::move(errMsg)](PeerConnection& connection, const Kiv::Business::MessageData& request) {
        Kiv::Base::MsgError error;
        error.set_errcode(errCode);
        error.set_errmsg(errMsg);
        connection.sendError(request, error);
    };
}

void RequestRouter::setHandler(Kiv::ComDefine::ECmdType cmd, RequestHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[cmd] = std::move(handler);
}

void RequestRouter::setFallback(RequestHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fallback = std::move(handler);
}

void RequestRouter::dispatch(PeerConnection& connection, const Kiv::Business::MessageData& request) const {
    RequestHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_handlers.find(commandOf(request));
        // A mapped but empty handler wins over the fallback, so mapping a command to nullptr
        // silences it even when a fallback is set.
        handler = it != m_handlers.end() ? it->second : m_fallback;
    }
    if (handler) {
        handler(connection, request);
    }
}

} // namespace peerkit
