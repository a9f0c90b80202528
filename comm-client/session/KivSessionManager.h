#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "IKivObject.h"
#include "session/KivBaseSession.h"
#include "session/KivDropCount.h"
#include "session/KivSessionTypes.h"

// Keeps the live session of each connection kind and is the way every component
// reaches a connection. Lock order: this registry, then a session.
class KivSessionManager : public IKivSessionManager, public IKivObject {
public:
    KivSessionManager() = default;

    void addSession(ESessionType type, int fd, std::shared_ptr<net::SocketChannel> channel) override;
    void sendData(ESessionType type, const std::string& body, ECmdType cmd, EModuleType module, int extra) override;
    void sendData(ESessionType type, const std::string& body) override;
    void sendData(ESessionType type, STReqParams& params) override;
    void watchEnded() override;

    // The registered session of that kind; empty when there is none.
    std::shared_ptr<KivBaseSession> getSession(ESessionType type);
    // Whether the daemon is online, as a local session keyed now is told: nullopt while the
    // server-address watch runs, whose own reports say it meanwhile; online from the
    // watch's end until the policy connection closes, offline after.
    std::optional<bool> onlineState() const;

protected:
    // The session class of the kind, completed for its role; empty for a kind it cannot make.
    virtual std::shared_ptr<KivBaseSession> createSession(ESessionType type, int fd,
                                                          const std::shared_ptr<net::SocketChannel>& channel);
    // onlineState for a local session to ask once keyed; it does not keep the registry alive.
    std::function<std::optional<bool>()> onlineStateSource();

private:
    void bindCloseFunc(ESessionType type, const std::shared_ptr<net::SocketChannel>& channel);
    // The session that a sendData goes to; what reaches the audit connection while there
    // is no audit session is counted and said.
    std::shared_ptr<KivBaseSession> sessionToSendTo(ESessionType type);

    std::map<ESessionType, std::shared_ptr<KivBaseSession>> m_sessions;  // guarded by m_mutex
    // Changed on the policy connection's loop only, each time before the report that says
    // it. A local session that read the state before a change is still in its key exchange
    // then: the report of the change, held or waiting for the exchange, reaches it behind
    // its own.
    enum class OnlineState { Watching, Online, Offline };
    std::atomic<OnlineState> m_onlineState{OnlineState::Watching};
    KivDropCount m_framesWithoutAuditSession{"audit connection: frames dropped, no audit session:"};
};
