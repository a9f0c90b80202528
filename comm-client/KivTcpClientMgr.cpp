#include "KivTcpClientMgr.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "Kiv.SystemConfig.pb.h"
#include "KivAsyncLog.h"
#include "KivConsole.h"
#include "KivGlobalInfoManager.h"
#include "KivManagerFactory.h"
#include "net/Address.h"
#include "net/ReconnectSetting.h"
#include "net/TcpClient.h"
#include "session/KivOnlineReport.h"

using namespace std::chrono_literals;

namespace {

constexpr char kLocalServicePath[] = "/tmp/.kivsec_1000";
constexpr char kLocalLogHost[] = "127.0.0.1";
constexpr std::uint16_t kLocalLogPort = 7200;
constexpr int kWatchIntervalMs = 3000;

// A port outside the TCP range is taken as 0, to which no connection succeeds,
// rather than cut down to some other port.
net::Address serverAddress(const std::string& ip, long port) {
    return net::Address::tcp(ip, port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0);
}

std::shared_ptr<IKivSessionManager> sessionManager() { return KivManagerFactory::getInstance()->getSessionManager(); }

}  // namespace

KivTcpClientMgr::KivTcpClientMgr() = default;

KivTcpClientMgr::~KivTcpClientMgr() = default;

void KivTcpClientMgr::init() {
    std::this_thread::sleep_for(1s);

    m_auditUploadMgr = KivManagerFactory::getInstance()->getAuditUploadManager();
    m_auditUploadMgr->init();
    m_auditUploadMgr->start();

    m_localClient = std::make_unique<net::TcpClient>();
    startClient(*m_localClient, net::Address::unixSocket(kLocalServicePath), Session_Local, true);
    m_localLogClient = std::make_unique<net::TcpClient>();
    startClient(*m_localLogClient, net::Address::tcp(kLocalLogHost, kLocalLogPort), Session_LocalLog, true);

    std::this_thread::sleep_for(1s);

    const STServeInfo serve = KivGlobalInfoManager::getInstance()->getServeInfo();
    m_policyClient = std::make_unique<net::TcpClient>();
    m_auditClient = std::make_unique<net::TcpClient>();
    m_serverAddress = serverAddress(serve.ip, serve.port);
    m_watching = true;
    // Armed before the loop runs: the first check comes 3 s after the loop starts.
    checkPolicyConnState();
    startClient(*m_policyClient, *m_serverAddress, Session_Policy, false);
    startClient(*m_auditClient, *m_serverAddress, Session_Audit, false);

    m_auditUploadMgr->reqLastUploadRecord();
}

void KivTcpClientMgr::start() {
    m_running = true;
    while (m_running) std::this_thread::sleep_for(10s);
}

void KivTcpClientMgr::startClient(net::TcpClient& client, const net::Address& address, ESessionType type,
                                  bool reconnect) {
    client.createsocket(address);
    client.onConnection = [this, type](const net::SocketChannelPtr& channel) { onConnection(type, channel); };
    if (reconnect) {
        // 1 s, doubling up to 10 s, without limit.
        net::ReconnectSetting setting;
        setting.minDelayMs = 1000;
        setting.maxDelayMs = 10000;
        setting.delayPolicy = net::ReconnectPolicy::Doubling;
        setting.maxRetryCount = net::kInfinite;
        client.setReconnect(&setting);
    }
    client.start();
}

void KivTcpClientMgr::onConnection(ESessionType type, const net::SocketChannelPtr& channel) {
    const std::string& peer = channel->peeraddr();
    if (!channel->isConnected()) {
        // Console lines go to standard output, never to the log.
        KivConsole::out().writef("disconnected to %s! connfd=%d\n", peer.c_str(), channel->fd());
        return;
    }
    sessionManager()->addSession(type, channel->fd(), channel);
    switch (type) {
    case Session_Policy:
        KivConsole::out().writef("new connect:%s\n", peer.c_str());
        break;
    case Session_Audit:
    case Session_LocalLog:
        m_auditUploadMgr->delayGetUploadRecord();
        break;
    case Session_Local:
        break;
    }
}

void KivTcpClientMgr::checkPolicyConnState() {
    onlineConfigReq(false);
    m_policyClient->loop()->setTimeout(kWatchIntervalMs, [this](net::TimerID) { checkOnce(); });
}

void KivTcpClientMgr::checkOnce() {
    if (m_policyClient->isConnected()) {
        // The watch ends for good.
        m_watching = false;
        // Before the report: a local service keyed from now on hears the state as well.
        sessionManager()->watchEnded();
        onlineConfigReq(true);
        return;
    }
    STReqParams params{"", Kiv::ComDefine::systemconfig_getServerInfo, Kiv::ComDefine::Module_systemConfig, nullptr};
    params.callback = std::make_shared<std::function<void(std::string)>>(
        [weak = weak_from_this(), request = ++m_addressRequests](std::string commandData) {
            if (const auto self = weak.lock()) static_cast<KivTcpClientMgr&>(*self).onServerInfo(commandData, request);
        });
    sessionManager()->sendData(Session_Local, params);
    checkPolicyConnState();
}

void KivTcpClientMgr::onServerInfo(const std::string& commandData, std::uint64_t request) {
    Kiv::SystemConfig::SystemServerInfo info;
    info.ParseFromString(commandData);
    // Whether the watch runs, and where the clients point, is known on the policy loop.
    m_policyClient->loop()->runInLoop([this, request, ip = info.strip(), port = info.strport()] {
        // An answer that comes after the watch has ended changes nothing.
        if (!m_watching) return;
        // Answers reach this loop through the workers in any order: an older one never undoes a newer one,
        // also where the newer one changed nothing.
        if (request <= m_followedRequest) return;
        m_followedRequest = request;
        const STServeInfo serve = KivGlobalInfoManager::getInstance()->getServeInfo();
        if (ip == serve.ip && port == std::to_string(serve.port)) return;
        const net::Address address = serverAddress(ip, std::strtol(port.c_str(), nullptr, 10));
        // Answers that were held back and come together name one address: one re-pointing.
        // A client whose attempt there has failed is tried again.
        const auto policyChannel = m_policyClient->channel();
        if (address.host() == m_serverAddress->host() && address.port() == m_serverAddress->port() && policyChannel &&
            policyChannel->isOpened()) {
            return;
        }
        // The texts are the local service's: written so that they cannot forge a record.
        KIV_DEBUG << "check net is change:" << KivAsyncLog::peer_text(ip) << KivAsyncLog::peer_text(port);
        // The configuration stays as it is: later answers are compared with it again.
        m_serverAddress = address;
        repointServerClients(*m_policyClient, *m_auditClient, address);
    });
}

void KivTcpClientMgr::repointServerClients(net::TcpClient& policy, net::TcpClient& audit,
                                           const net::Address& address) {
    // A client's channel is replaced only on its own loop.
    policy.loop()->runInLoop([&policy, &audit, address] {
        // Queues the close of the old policy channel, whose handler takes the audit
        // session that is registered then down with it.
        policy.createsocket(address);
        policy.startConnect();
        // Behind that close: the new audit session cannot be registered before it has run.
        policy.loop()->queueInLoop([&audit, address] {
            audit.loop()->runInLoop([&audit, address] {
                audit.createsocket(address);
                audit.startConnect();
            });
        });
    });
}

void KivTcpClientMgr::onlineConfigReq(bool online) {
    KIV_DEBUG << "netState : " << static_cast<std::int32_t>(online ? 1 : 0);
    sessionManager()->sendData(Session_Local, KivOnlineReport::body(online), KivOnlineReport::kCmd,
                               KivOnlineReport::kModule, 0);
}
