#pragma once

#include <functional>
#include <memory>

#include "IKivObject.h"

namespace net {
class ThreadPool;
}

namespace Kiv {
namespace Business {
class MessageData;
}
}  // namespace Kiv

// One received message with the handler that the session layer bound to it.
struct STLogPacket {
    std::shared_ptr<Kiv::Business::MessageData> data;
    std::function<void(std::shared_ptr<Kiv::Business::MessageData>)> func;
};

class IKivThreadManager {
public:
    virtual ~IKivThreadManager() = default;
    virtual void addPacket(std::shared_ptr<STLogPacket> packet) = 0;
    virtual void addWork(std::function<void()> work) = 0;
};

// The worker pool that runs received requests and answer callbacks. Queuing never
// waits for a task; nobody sees its result.
class KivThreadManager : public IKivThreadManager, public IKivObject {
public:
    KivThreadManager();

    // Calls the packet's func with its data when func is set; the task holds the
    // packet until it has run.
    void addPacket(std::shared_ptr<STLogPacket> packet) override;
    // Calls work when it is set.
    void addWork(std::function<void()> work) override;

private:
    std::shared_ptr<net::ThreadPool> m_pool;
};
