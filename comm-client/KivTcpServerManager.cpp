/*
 * Stops the server handed in for tests; without one, stopping does nothing.
 */
#include "KivTcpServerManager.h"

#include "net/TcpServer.h"

void KivTcpServerManager::stopServe() {
    if (m_server) m_server->stop();
}
