#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "session/KivBaseSession.h"

// The session of the policy connection to the management server: reports the host
// once the key exchange is done, relays every frame of the server that no callback
// waits for to the local security service and returns its answer, and forwards
// pushed policies without waiting for an answer.
class KivDeviceSession : public KivBaseSession {
public:
    KivDeviceSession(int fd, std::shared_ptr<net::SocketChannel> channel);

    void initCert() override;
    void doWork(std::shared_ptr<Kiv::Business::MessageData> msg) override;
    void swapKeyEnd() override;

    void sendDeviceInfo();

    // The lowest and highest command id of each module's block; filled by the session
    // registry before the session is registered, read-only afterwards.
    std::map<EModuleType, std::pair<int, int>> moduleRanges;

private:
    // The first module in key order whose block holds cmd strictly inside its bounds.
    EModuleType moduleOf(int cmd) const;
    // A pushed policy goes on without waiting for an answer.
    void forwardPolicy(const Kiv::Business::ModuleData& inner, std::uint32_t serverRequestId);
    // Moves the command data out of business.
    void relayCommand(const Kiv::Business::MessageData& msg, Kiv::Business::Businessdata&& business);
};
