/*
 * The session with the local log service keys with the local trust key and does nothing with
 * unsolicited frames.
 */
#include "session/KivLocalLogSession.h"

#include <utility>

KivLocalLogSession::KivLocalLogSession(int fd, std::shared_ptr<net::SocketChannel> channel)
    : KivBaseSession(fd, std::move(channel)) {}

void KivLocalLogSession::initCert() { m_encDec = std::make_shared<KivEncDecUtil>(true); }

void KivLocalLogSession::doWork(std::shared_ptr<Kiv::Business::MessageData>) {}
