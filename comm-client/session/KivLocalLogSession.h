#pragma once

#include "session/KivBaseSession.h"

// The session with the local log service: it carries the requests of other
// components and their answers, and drops every frame that no callback waits for.
class KivLocalLogSession : public KivBaseSession {
public:
    KivLocalLogSession(int fd, std::shared_ptr<net::SocketChannel> channel);

    void initCert() override;
    void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) override;
};
