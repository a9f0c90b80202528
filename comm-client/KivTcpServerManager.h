#pragma once

#include "IKivObject.h"

namespace net {
class TcpServer;
}

// The manager slot for a listening TCP server; the daemon listens on no port.
class IKivTcpServerManager {
public:
    virtual void init() = 0;
    virtual void startServe() = 0;
    virtual void stopServe() = 0;
};

// Holds no server in the daemon, so its operations have no effect there. The server,
// when one is given, stays owned by the caller.
class KivTcpServerManager : public IKivObject, public IKivTcpServerManager {
public:
    KivTcpServerManager() = default;
    // For tests: a server that stopServe shuts down.
    explicit KivTcpServerManager(net::TcpServer* server) : m_server(server) {}

    void init() override {}
    void startServe() override {}
    // Stops accepting, closes the listening socket and the accepted connections and
    // waits for the server's loop thread; nothing without a server.
    void stopServe() override;

private:
    net::TcpServer* m_server = nullptr;
};
