#pragma once

#include "session/KivBaseSession.h"

// The session of the audit connection to the management server: it carries the
// uploads of other components and their answers, and drops every frame that no
// callback waits for.
class KivAuditSession : public KivBaseSession {
public:
    KivAuditSession(int fd, std::shared_ptr<net::SocketChannel> channel);

    void initCert() override;
    void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) override;
};
