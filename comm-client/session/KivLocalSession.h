#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "session/KivBaseSession.h"

// The session with the local security service. Server commands and pushed policies
// reach the service through it; of the frames that no callback waits for, error
// answers go on to the management server and pushed security-log records to the
// audit server, and everything else is dropped.
class KivLocalSession : public KivBaseSession {
public:
    KivLocalSession(int fd, std::shared_ptr<net::SocketChannel> channel);

    void initCert() override;
    void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) override;
    void swapKeyEnd() override;

    // Lets go of what was remembered under the answer's number; an error answer gets
    // the server's request id remembered there.
    void processAck(std::shared_ptr<Kiv::Business::MessageData> msg);

    // The host's MAC address without colons; set by the session registry before the
    // session is registered, read-only afterwards.
    void setMac(const std::string& mac) { m_mac = mac; }
    // Where the session learns, once keyed, whether the daemon is online (nullopt: nothing
    // to tell); set like the MAC address.
    void setOnlineState(std::function<std::optional<bool>()> current) { m_onlineState = std::move(current); }

private:
    // An error answer goes to the management server as it is.
    void forwardError(const Kiv::Business::MessageData& msg);
    // A pushed security-log record goes to the audit server.
    void forwardSecurityLog(std::string logData);

    std::string m_mac;
    std::function<std::optional<bool>()> m_onlineState;
};
