#include "session/KivSessionManager.h"

#include <mutex>
#include <utility>

#include "KivAsyncLog.h"
#include "KivComUtil.h"
#include "session/KivAuditSession.h"
#include "session/KivDeviceSession.h"
#include "session/KivLocalLogSession.h"
#include "session/KivLocalSession.h"
#include "session/KivOnlineReport.h"

namespace {

using namespace Kiv::ComDefine;

// The block of command ids of each module, lowest and highest.
const std::map<EModuleType, std::pair<int, int>> kModuleRanges = {
    {Module_Base, {0x0, 0x900}},
    {Module_HostInfo, {0x10600, 0x10699}},
    {Module_Reinforce, {0x10100, 0x10199}},
    {Module_Measure, {0x10200, 0x10299}},
    {Module_AccessControl, {0x10300, 0x10399}},
    {Module_SystemProtect, {0x10401, 0x10499}},
    {Module_SecureLog, {0x10500, 0x10599}},
    {Module_SystemAudit, {0x10800, 0x10899}},
    {Module_NetControl, {0x10700, 0x10799}},
    {Module_systemConfig, {0x10900, 0x10999}},
    {Module_DevControl, {0x11100, 0x11199}},
    {Module_Policy, {0x10000, 0x11000}},
};

// The MAC address of the interface that holds the host's IPv4 address, without colons.
std::string hostMac() {
    std::string mac = KivComUtil::getMacWithIp(KivComUtil::getCurIP());
    KivComUtil::removeStr(mac, ':');
    return mac;
}

}  // namespace

std::shared_ptr<KivBaseSession> KivSessionManager::createSession(ESessionType type, int fd,
                                                                 const std::shared_ptr<net::SocketChannel>& channel) {
    switch (type) {
    case Session_Local: {
        auto session = KivBaseSession::create<KivLocalSession>(fd, channel);
        session->setMac(hostMac());
        session->setOnlineState(onlineStateSource());
        return session;
    }
    case Session_Policy: {
        auto session = KivBaseSession::create<KivDeviceSession>(fd, channel);
        session->moduleRanges = kModuleRanges;
        return session;
    }
    case Session_Audit:
        return KivBaseSession::create<KivAuditSession>(fd, channel);
    case Session_LocalLog:
        return KivBaseSession::create<KivLocalLogSession>(fd, channel);
    default:
        return nullptr;
    }
}

void KivSessionManager::addSession(ESessionType type, int fd, std::shared_ptr<net::SocketChannel> channel) {
    if (!channel) return;
    const auto session = createSession(type, fd, channel);
    if (!session) return;
    session->setType(type);
    // The server connections are opened again only by the address watch: a server that
    // is slow to read costs frames, never the connection.
    if (type == Session_Policy) {
        session->dropFramesPastTheBound("policy connection: frames dropped, the server reads too slowly:");
    } else if (type == Session_Audit) {
        session->dropFramesPastTheBound("audit connection: frames dropped, the server reads too slowly:");
    }
    session->initCert();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_sessions[type] = session;
    }
    bindCloseFunc(type, channel);
}

void KivSessionManager::bindCloseFunc(ESessionType type, const std::shared_ptr<net::SocketChannel>& channel) {
    // The registry may be gone before a channel it served (never so in the daemon,
    // where the manager registry keeps it for the life of the process).
    std::weak_ptr<IKivObject> registry = shared_from_this();
    // Only compared, never followed: the handler runs while its channel lives.
    const net::SocketChannel* own = channel.get();
    channel->onclose = [registry, type, own, previous = std::move(channel->onclose)] {
        const auto self = std::static_pointer_cast<KivSessionManager>(registry.lock());
        if (!self) {
            if (previous) previous();
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
        // A newer connection of the kind may have registered meanwhile: its session stays,
        // and the close of a replaced policy connection reports nothing.
        const auto registered = self->m_sessions.find(type);
        const bool current = registered != self->m_sessions.end() && registered->second->getChannel().get() == own;
        if (current) self->m_sessions.erase(registered);
        KIV_DEBUG << "close session type:" << static_cast<int>(type);
        if (type == Session_Policy && current) {
            // The audit connection goes down with the policy connection.
            const auto audit = self->m_sessions.find(Session_Audit);
            if (audit != self->m_sessions.end()) {
                const auto session = std::move(audit->second);
                self->m_sessions.erase(audit);
                const auto auditChannel = session->getChannel();
                if (auditChannel && auditChannel->isOpened()) auditChannel->close();
            }
            // While the watch runs the state stays unknown; once it has ended the daemon is offline for good.
            auto online = OnlineState::Online;
            self->m_onlineState.compare_exchange_strong(online, OnlineState::Offline);
            KIV_DEBUG << "netState : false";
            self->sendData(Session_Local, KivOnlineReport::body(false), KivOnlineReport::kCmd, KivOnlineReport::kModule,
                           0);
        }
        if (previous) previous();
    };
}

std::shared_ptr<KivBaseSession> KivSessionManager::getSession(ESessionType type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_sessions.find(type);
    return found != m_sessions.end() ? found->second : nullptr;
}

std::shared_ptr<KivBaseSession> KivSessionManager::sessionToSendTo(ESessionType type) {
    auto session = getSession(type);
    // Security-log records and uploads are lost then; the other kinds stay silent (the
    // watch asks a missing local session every 3 s by design).
    if (type != Session_Audit) return session;
    if (session) {
        m_framesWithoutAuditSession.passed();
    } else {
        m_framesWithoutAuditSession.dropped();
    }
    return session;
}

void KivSessionManager::sendData(ESessionType type, const std::string& body, ECmdType cmd, EModuleType module,
                                 int extra) {
    if (const auto session = sessionToSendTo(type)) session->sendReqMsg(body, cmd, module, extra);
}

void KivSessionManager::sendData(ESessionType type, const std::string& body) {
    if (const auto session = sessionToSendTo(type)) session->writeBody(body);
}

void KivSessionManager::sendData(ESessionType type, STReqParams& params) {
    if (const auto session = sessionToSendTo(type)) session->sendReqMsgWithCallback(params);
}

std::function<std::optional<bool>()> KivSessionManager::onlineStateSource() {
    // The registry may be gone before a session it made (never so in the daemon).
    return [registry = std::weak_ptr<IKivObject>(shared_from_this())]() -> std::optional<bool> {
        const auto self = std::static_pointer_cast<KivSessionManager>(registry.lock());
        return self ? self->onlineState() : std::nullopt;
    };
}

std::optional<bool> KivSessionManager::onlineState() const {
    switch (m_onlineState.load()) {
    case OnlineState::Watching:
        return std::nullopt;
    case OnlineState::Online:
        return true;
    case OnlineState::Offline:
        return false;
    }
    return std::nullopt;
}

void KivSessionManager::watchEnded() {
    auto watching = OnlineState::Watching;
    m_onlineState.compare_exchange_strong(watching, OnlineState::Online);
}
