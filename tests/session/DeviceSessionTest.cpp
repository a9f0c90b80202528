/*
 * Checks that when a device session relays a server request, the request reaches the session
 * registry as a local-session request with a callback, and that it keeps the server request's
 * module, command and full body. It also checks that the waiting callback does not keep the
 * server's original message alive. ProbeDeviceSession points the session at a PendingRegistry,
 * which records each params request under a lock the way a local session holds requests while
 * their answers are missing. At the end the test clears the registry, which breaks the cycle of
 * session, registry and callback owning one another.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/KivDeviceSession.h"
#include "tests/peerkit/Envelope.h"

using namespace Kiv::ComDefine;

namespace {

// A policy session without a connection that sends through the registry it is given.
class ProbeDeviceSession : public KivDeviceSession {
public:
    using KivDeviceSession::KivDeviceSession;
    // Overwrites the session's manager so that whatever the session sends goes to this registry.
    // Passing nullptr drops the session's reference to it.
    void sendThrough(std::shared_ptr<IKivSessionManager> registry) { m_sessionMgr = std::move(registry); }
};

// Keeps every request with a callback, as a local session does while its answer is missing.
class PendingRegistry : public IKivSessionManager {
public:
    void addSession(ESessionType, int, std::shared_ptr<net::SocketChannel>) override {}
    void sendData(ESessionType, const std::string&, ECmdType, EModuleType, int) override {}
    void sendData(ESessionType, const std::string&) override {}
    // Only this overload records anything; the others ignore their arguments, so pending() sees
    // just the requests sent with params.
    void sendData(ESessionType type, STReqParams& params) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back({type, params});
    }
    void watchEnded() override {}

    struct Pending {
        ESessionType type;
        STReqParams params;
    };
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // adding.
    std::vector<Pending> pending() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pending;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Pending> m_pending;
};

}  // namespace

TEST(DeviceSessionRelay, APendingRelayHoldsNotTheServerRequestWhateverItsBodySize) {
    const auto registry = std::make_shared<PendingRegistry>();
    const auto session = KivBaseSession::create<ProbeDeviceSession>(-1, nullptr);
    session->sendThrough(registry);
    // The body is 1 << 20 = 1048576 bytes, so a copy kept alive by the callback could not pass
    // unnoticed as a small one might.
    const std::string body(1u << 20, 'b');
    auto request = std::make_shared<Kiv::Business::MessageData>(peerkit::makeMessage(
        "kivNetDevice", "kivsecRovav", 41, PackDataReq, peerkit::businessData(Module_HostInfo, hostInfo_getSystemRes, body)));
    const std::weak_ptr<Kiv::Business::MessageData> held = request;

    // The session gets the only strong reference to the request. After this call, held expires
    // unless something the session kept still owns the message.
    session->doWork(std::move(request));

    const auto pending = registry->pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].type, Session_Local);
    EXPECT_EQ(pending[0].params.body, body);
    EXPECT_EQ(pending[0].params.cmd, hostInfo_getSystemRes);
    EXPECT_EQ(pending[0].params.module, Module_HostInfo);
    ASSERT_TRUE(pending[0].params.callback);
    EXPECT_TRUE(held.expired()) << "the waiting callback keeps the server's request alive";
    // The callback holds its session, which holds the registry that keeps the callback.
    session->sendThrough(nullptr);
}
