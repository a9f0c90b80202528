#include "session/KivLocalSession.h"

#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "Kiv.Base.pb.h"
#include "Kiv.HostInfo.pb.h"
#include "Kiv.PolicyNotify.pb.h"
#include "KivAsyncLog.h"
#include "session/KivEnvelope.h"
#include "session/KivOnlineReport.h"

using Kiv::Business::Businessdata;
using Kiv::Business::MessageData;

namespace {

// The login name of the effective user; empty for an account without an entry or name.
std::string effectiveUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
        return {};
    }
    return found->pw_name;
}

}  // namespace

KivLocalSession::KivLocalSession(int fd, std::shared_ptr<net::SocketChannel> channel)
    : KivBaseSession(fd, std::move(channel)) {}

void KivLocalSession::initCert() { m_encDec = std::make_shared<KivEncDecUtil>(true); }

void KivLocalSession::swapKeyEnd() {
    Kiv::HostInfo::SystemUserReq user;
    user.set_struser(effectiveUserName());
    sendReqMsg(user.SerializeAsString(), Kiv::ComDefine::hostInfo_setUser, Kiv::ComDefine::Module_HostInfo, 0);
    // A service that connects once the watch has ended hears the state from no one else.
    // Sent from inside the key exchange, it goes ahead of every report that another thread
    // makes meanwhile, so the last one the service hears is the newest. Sent on this
    // session itself: the registry may be held by a close handler that waits for the exchange.
    const auto online = m_onlineState ? m_onlineState() : std::nullopt;
    if (!online) return;
    KIV_DEBUG << "netState : " << static_cast<std::int32_t>(*online ? 1 : 0);
    sendReqMsg(KivOnlineReport::body(*online), KivOnlineReport::kCmd, KivOnlineReport::kModule, 0);
}

void KivLocalSession::doWork(std::shared_ptr<MessageData> msg) {
    KIV_DEBUG << static_cast<std::int32_t>(msg->ndatatype());
    switch (msg->ndatatype()) {
    case Kiv::ComDefine::PackDataErr:
        processAck(msg);
        msg->set_strtosessionid(m_peerNames.at(Session_Policy));
        KIV_DEBUG << "recv err msg";
        forwardError(*msg);
        break;
    case Kiv::ComDefine::PackDataAsr: {
        Businessdata business;
        // The pushed records are moved on into the upload, not copied.
        KivEnvelope::parseBusiness(business, std::move(*msg->mutable_bybusinessdata()));
        if (business.moduledata().ncommandid() != Kiv::ComDefine::audit_Content) {
            // An answer to one of our requests: what was remembered for it is done with.
            processAck(msg);
            break;
        }
        KIV_DEBUG << "有安全日志实时推送";
        forwardSecurityLog(std::move(*business.mutable_moduledata()->mutable_commanddata()));
        break;
    }
    default:
        // Requests of the service are not served.
        break;
    }
}

void KivLocalSession::forwardError(const MessageData& msg) {
    // A frame that lacks a required envelope field cannot be written out again.
    if (!msg.IsInitialized()) return;
    m_sessionMgr->sendData(Session_Policy, msg.SerializeAsString());
}

void KivLocalSession::forwardSecurityLog(std::string logData) {
    Kiv::PolicyNotify::AuditContentUpReq record;
    record.set_ntype(Kiv::PolicyNotify::auditUpType_secLog);
    record.set_bylogdata(std::move(logData));
    record.set_strmac(m_mac);
    STReqParams params{record.SerializeAsString(), Kiv::ComDefine::policy_auditUp, Kiv::ComDefine::Module_Policy,
                       nullptr};
    m_sessionMgr->sendData(Session_Audit, params);
}

void KivLocalSession::processAck(std::shared_ptr<MessageData> msg) {
    // Each answer ends its own entry and no other: the pool hands answers over in any order.
    const auto extra = takeExtra(static_cast<int>(msg->nseqid()));
    if (!extra || msg->ndatatype() != Kiv::ComDefine::PackDataErr) return;
    Kiv::Base::MsgError error;
    error.ParseFromString(msg->bybusinessdata());
    error.set_nid(static_cast<std::uint32_t>(*extra));
    msg->set_bybusinessdata(error.SerializeAsString());
}
