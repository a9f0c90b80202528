#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "IKivAuditUploadManager.h"
#include "IKivObject.h"
#include "net/Address.h"
#include "net/SocketChannel.h"
#include "session/KivSessionTypes.h"

namespace net {
class TcpClient;
}  // namespace net

// The connection manager as main sees it.
class IKivTcpClientMgr {
public:
    virtual void init() = 0;
    virtual void start() = 0;
};

// Opens and keeps the daemon's four client connections, turns each one that comes up
// into a session, and watches the server address until the policy connection is
// first found up.
//
// The local and local-log connections reconnect on their own; the policy and audit
// connections are opened again only by the watch, when the local security service
// names another server address.
class KivTcpClientMgr : public IKivTcpClientMgr, public IKivObject {
public:
    KivTcpClientMgr();
    // Ends the clients and their loops; the daemon, which has no orderly stop, never gets here.
    ~KivTcpClientMgr();

    // Starts the connections; on the main thread, once.
    void init() override;
    // Keeps the calling thread for the life of the process.
    void start() override;

    // One step of the server-address watch: an offline report, then the next check in 3 s.
    void checkPolicyConnState();
    // Tells the local security service whether the policy connection is up.
    void onlineConfigReq(bool online);

    // Points both server clients at address, each on its own loop; from any thread.
    // The audit client follows only once the close of the old policy channel has run,
    // so that this close cannot take down the audit session of the new address.
    static void repointServerClients(net::TcpClient& policy, net::TcpClient& audit, const net::Address& address);

private:
    void startClient(net::TcpClient& client, const net::Address& address, ESessionType type, bool reconnect);
    void onConnection(ESessionType type, const net::SocketChannelPtr& channel);
    // On the policy client's loop thread, 3 s after checkPolicyConnState.
    void checkOnce();
    // The answer to the server-address request numbered request, on a worker thread.
    void onServerInfo(const std::string& commandData, std::uint64_t request);

    std::unique_ptr<net::TcpClient> m_localClient;
    std::unique_ptr<net::TcpClient> m_policyClient;
    std::unique_ptr<net::TcpClient> m_auditClient;
    std::unique_ptr<net::TcpClient> m_localLogClient;
    bool m_running = false;
    // Policy loop only, once that loop runs: whether the watch still runs, the
    // address that both server clients point at, the number of the last address
    // request, and the number of the newest answer so far (older ones change nothing).
    bool m_watching = false;
    std::optional<net::Address> m_serverAddress;
    std::uint64_t m_addressRequests = 0;
    std::uint64_t m_followedRequest = 0;
    std::shared_ptr<IKivAuditUploadManager> m_auditUploadMgr;
};
