#pragma once

#include <map>
#include <memory>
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

    // The registered session of that kind; empty when there is none.
    std::shared_ptr<KivBaseSession> getSession(ESessionType type);

protected:
    // The session class of the kind, completed for its role; empty for a kind it cannot make.
    virtual std::shared_ptr<KivBaseSession> createSession(ESessionType type, int fd,
                                                          const std::shared_ptr<net::SocketChannel>& channel);

private:
    void bindCloseFunc(ESessionType type, const std::shared_ptr<net::SocketChannel>& channel);
    // The session that a sendData goes to; what reaches the audit connection while there
    // is no audit session is counted and said.
    std::shared_ptr<KivBaseSession> sessionToSendTo(ESessionType type);

    std::map<ESessionType, std::shared_ptr<KivBaseSession>> m_sessions;  // guarded by m_mutex
    KivDropCount m_framesWithoutAuditSession{"audit connection: frames dropped, no audit session:"};
};
