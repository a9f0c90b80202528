/*
 * Gives the audit session its own crypto state, and a handler that leaves unanswered frames
 * unhandled.
 */
#include "session/KivAuditSession.h"

#include <utility>

KivAuditSession::KivAuditSession(int fd, std::shared_ptr<net::SocketChannel> channel)
    : KivBaseSession(fd, std::move(channel)) {}

void KivAuditSession::initCert() { m_encDec = std::make_shared<KivEncDecUtil>(false); }

void KivAuditSession::doWork(std::shared_ptr<Kiv::Business::MessageData>) {}
