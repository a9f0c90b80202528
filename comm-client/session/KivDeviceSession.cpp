#include "session/KivDeviceSession.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <utility>

#include "Kiv.PolicyNotify.pb.h"
#include "KivAsyncLog.h"
#include "KivComUtil.h"
#include "session/KivEnvelope.h"

using Kiv::Business::Businessdata;
using Kiv::Business::MessageData;
using Kiv::Business::ModuleData;

namespace {

std::uint64_t nowMicroseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000);
}

std::string hostName() {
    std::array<char, 100> name{};
    if (gethostname(name.data(), name.size()) != 0) return {};
    // A truncated name need not be terminated.
    return std::string(name.data(), strnlen(name.data(), name.size()));
}

// The first word of /proc/version: the kernel's name.
std::string kernelName() {
    std::ifstream version("/proc/version");
    std::string word;
    version >> word;
    return word;
}

}  // namespace

KivDeviceSession::KivDeviceSession(int fd, std::shared_ptr<net::SocketChannel> channel)
    : KivBaseSession(fd, std::move(channel)) {}

void KivDeviceSession::initCert() { m_encDec = std::make_shared<KivEncDecUtil>(false); }

void KivDeviceSession::swapKeyEnd() { sendDeviceInfo(); }

// Every frame is taken by its command id alone: the server's answers and error frames
// to our own requests are relayed like its commands.
void KivDeviceSession::doWork(std::shared_ptr<MessageData> msg) {
    Businessdata business;
    // The message lets its business data go: a relayed command's data is moved on, not copied.
    KivEnvelope::parseBusiness(business, std::move(*msg->mutable_bybusinessdata()));
    if (business.moduledata().ncommandid() == Kiv::ComDefine::policy_notify) {
        Kiv::PolicyNotify::BusinessPolicyDown push;
        push.ParseFromString(business.moduledata().commanddata());
        const ModuleData& inner = push.bsdata().moduledata();
        KIV_DEBUG << "收到包体:" << Kiv::ComDefine::ECmdType_Name(inner.ncommandid());
        forwardPolicy(inner, push.nid());
    } else {
        KIV_DEBUG << "recv seqid:" << msg->nseqid();
        relayCommand(*msg, std::move(business));
    }
}

void KivDeviceSession::forwardPolicy(const ModuleData& inner, std::uint32_t serverRequestId) {
    // The module the server names is not used: the command's block decides.
    const EModuleType module = moduleOf(inner.ncommandid());
    // The local session keeps the server's request id, so that an error answer can carry it back.
    m_sessionMgr->sendData(Session_Local, inner.commanddata(), inner.ncommandid(), module,
                           static_cast<int>(serverRequestId));
}

EModuleType KivDeviceSession::moduleOf(int cmd) const {
    for (const auto& [module, range] : moduleRanges) {
        if (range.first < cmd && cmd < range.second) return module;
    }
    return Kiv::ComDefine::Module_unkonw;
}

void KivDeviceSession::relayCommand(const MessageData& msg, Businessdata&& business) {
    // The answer needs only these: a pending command costs the same whatever its body.
    struct Request {
        std::uint32_t seq;
        std::string sender;
        ECmdType cmd;
        EModuleType module;
    };
    const Request request{msg.nseqid(), msg.strfromuserid(), business.moduledata().ncommandid(),
                          business.nmoduletype()};
    auto self = std::static_pointer_cast<KivDeviceSession>(shared_from_this());
    STReqParams params{std::move(*business.mutable_moduledata()->mutable_commanddata()), request.cmd, request.module,
                       nullptr};
    params.callback = std::make_shared<std::function<void(std::string)>>(
        [request, session = std::move(self)](std::string answer) {
            MessageData reply;
            reply.set_strfromuserid(request.sender);
            reply.set_strtosessionid(session->m_peerNames.at(Session_Policy));
            reply.set_nseqid(request.seq);
            reply.set_ndatatype(Kiv::ComDefine::PackDataAsr);
            reply.set_ncreate_time(nowMicroseconds());
            KIV_DEBUG << "ret seqid: " << request.seq;
            // Dropped when this connection has closed, even if a newer one is up.
            session->writeEnvelope(reply, request.module, request.cmd, answer);
        });
    m_sessionMgr->sendData(Session_Local, params);
}

void KivDeviceSession::sendDeviceInfo() {
    Kiv::PolicyNotify::DeviceInfoUp report;
    const std::string ip = KivComUtil::getCurIP();
    report.set_strlocalipaddr(ip);
    std::string mac = KivComUtil::getMacWithIp(ip);
    KivComUtil::removeStr(mac, ':');
    KIV_DEBUG << "mac addr :" << mac;
    report.set_strmacaddr(mac);
    report.set_strhostname(hostName());
    report.set_strsystemversion(kernelName());
    sendReqMsg(report.SerializeAsString(), Kiv::ComDefine::policy_deviceInfoUp, Kiv::ComDefine::Module_Policy, 0);
}
