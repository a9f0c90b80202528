#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session/KivSessionTypes.h"

namespace audittest {

// One request as it reached the session registry.
struct SentRequest {
    ESessionType type = Session_Local;
    std::string body;
    ECmdType cmd{};
    EModuleType module{};
    int extra = 0;
    bool withCallback = false;
};

// An answer as the session layer hands it to a callback.
struct Answer {
    std::string commandData;
    EPackDataType kind = Kiv::ComDefine::PackDataAsr;
};

// A session registry without sockets: records what the upload manager sends and
// answers its callbacks, at once from a responder (on the sending thread) or later
// from the test (on the test thread).
class FakeSessionManager : public IKivSessionManager {
public:
    // The answer to a request with a callback; nullopt keeps the callback pending.
    using Responder = std::function<std::optional<Answer>(const SentRequest&)>;

    // Kinds with a session; requests for the others are dropped with their callbacks.
    void setRegistered(std::set<ESessionType> kinds);
    void setResponder(Responder responder);

    void addSession(ESessionType type, int fd, std::shared_ptr<net::SocketChannel> channel) override;
    void sendData(ESessionType type, const std::string& body, ECmdType cmd, EModuleType module, int extra) override;
    void sendData(ESessionType type, const std::string& body) override;
    void sendData(ESessionType type, STReqParams& params) override;
    void watchEnded() override {}

    // Delivered requests, in order.
    std::vector<SentRequest> sent() const;
    std::size_t dropped() const;
    std::size_t pending() const;
    // Answers the oldest pending request that matches; false when none does.
    bool answer(const std::function<bool(const SentRequest&)>& matches, const Answer& answer);

private:
    struct Pending {
        SentRequest request;
        std::shared_ptr<std::function<void(std::string)>> callback;
        std::shared_ptr<std::function<void(std::string, EPackDataType)>> kindCallback;
    };
    static void deliver(const Pending& pending, const Answer& answer);

    mutable std::mutex m_mutex;
    std::set<ESessionType> m_registered{Session_Local, Session_Policy, Session_Audit, Session_LocalLog};
    Responder m_responder;
    std::vector<SentRequest> m_sent;
    std::vector<Pending> m_pending;
    std::size_t m_dropped = 0;
};

}  // namespace audittest
