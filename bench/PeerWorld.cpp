/*
 * Starts the three simulated peers and a daemon configured for them, then waits until each of the
 * daemon's connections is up and encrypted. The constructor relies on the identities being
 * declared before the peers and the daemon that are built from them.
 */
#include "bench/PeerWorld.h"

#include <chrono>
#include <iostream>

#include "bench/BenchSupport.h"
#include "tests/peerkit/Envelope.h"

using namespace std::chrono_literals;

namespace bench {

namespace {

// Each wait in start gets this whole budget, so a slow start-up can take several times as long.
constexpr auto kStartup = 30s;

}  // namespace

PeerWorld::PeerWorld(const std::string& serverIp, std::uint16_t serverPort)
    : serverIdentity(peerkit::Identity::generate()),
      localIdentity(peerkit::Identity::generate()),
      server(serverIdentity, net::Address::tcp(serverIp, serverPort)),
      local(localIdentity),
      logs(localIdentity),
      daemon(peerkit::renderConfig(serverIp, serverPort, serverIdentity.publicKey(), localIdentity.publicKey())) {}

bool PeerWorld::start(const char* program, const std::string& daemonPath, const std::string& daemonStdout) {
    // The braced list calls all three start functions before any error is checked; the first
    // failure is the one reported.
    for (auto error : {server.start(), local.start(), logs.start()}) {
        if (error) {
            std::cerr << program << ": a peer cannot listen: " << error.message() << '\n';
            return false;
        }
    }
    if (!daemon.start(daemonPath, {}, daemonStdout)) return false;
    // Connections 1 and 2 of the server are the policy and the audit one.
    const bool up = server.waitForPolicyConnection(kStartup) &&
                    encrypted(server.server().waitForConnection(kStartup, 1), kStartup) &&
                    encrypted(server.server().waitForConnection(kStartup, 2), kStartup) &&
                    encrypted(local.server().waitForConnection(kStartup), kStartup) &&
                    encrypted(logs.server().waitForConnection(kStartup), kStartup) &&
                    local.onlineReports().waitFor([](int32_t online) { return online == 1; }, kStartup);
    // The daemon's standard error follows, to show where it stalled.
    if (!up) std::cerr << program << ": the daemon did not bring its four connections up\n" << daemon.stderrText();
    return up;
}

}  // namespace bench
