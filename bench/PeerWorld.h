#pragma once

#include <cstdint>
#include <string>

#include "tests/e2e/DaemonProcess.h"
#include "tests/peerkit/Identity.h"
#include "tests/peerkit/SimulatedLocalService.h"
#include "tests/peerkit/SimulatedLogService.h"
#include "tests/peerkit/SimulatedManagementServer.h"

namespace bench {

// The three simulated peers of the peer kit on loopback and a daemon configured for them.
class PeerWorld {
public:
    PeerWorld(const std::string& serverIp, std::uint16_t serverPort);

    // The peers listen, the daemon starts and all four of its connections come through
    // their key exchanges, the watch ending with its online report. On failure a line
    // naming program goes to standard error and false comes back.
    bool start(const char* program, const std::string& daemonPath, const std::string& daemonStdout);

    const peerkit::Identity serverIdentity;
    const peerkit::Identity localIdentity;
    peerkit::SimulatedManagementServer server;
    peerkit::SimulatedLocalService local;
    peerkit::SimulatedLogService logs;
    kiv::e2e::DaemonProcess daemon;
};

}  // namespace bench
