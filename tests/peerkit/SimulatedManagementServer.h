#pragma once

#include "Kiv.PolicyNotify.pb.h"

#include "tests/peerkit/PeerServer.h"
#include "tests/peerkit/Recorder.h"
#include "tests/peerkit/RequestRouter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace peerkit {

inline constexpr char kManagementServerId[] = "kivNetDevice";

// The management server: both the daemon's policy and its audit connection
// reach it. The connection whose first frame is the host report is the policy
// connection; one whose first frame is anything else is the audit connection.
//
// Threads: setEventLog before start(); everything else from any thread.
class SimulatedManagementServer {
public:
    enum class Role { Unclassified, Policy, Audit };
    enum class UploadAnswer { Asr, Err, None };

    SimulatedManagementServer(Identity serverIdentity, net::Address address);
    ~SimulatedManagementServer();

    std::error_code start();
    void stop();
    void setEventLog(EventLog log);
    PeerServer& server() { return m_server; }
    void setHandler(Kiv::ComDefine::ECmdType cmd, RequestHandler handler);

    Role roleOf(const PeerConnection& connection) const;
    // The newest open connection of the role; null when there is none (yet).
    PeerConnectionPtr policyConnection() const;
    PeerConnectionPtr auditConnection() const;
    PeerConnectionPtr waitForPolicyConnection(std::chrono::milliseconds timeout) const;
    PeerConnectionPtr waitForAuditConnection(std::chrono::milliseconds timeout) const;

    // A server command on the policy connection; its sequence number, nullopt without a policy connection.
    std::optional<uint32_t> sendCommand(Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                                        const std::string& commandData);
    // policy_notify with BusinessPolicyDown {bsData = {module, {cmd, commandData}}, nId}.
    std::optional<uint32_t> pushPolicy(Kiv::ComDefine::EModuleType module, Kiv::ComDefine::ECmdType cmd,
                                       const std::string& commandData, uint32_t nId);
    // How uploads are answered: PackDataAsr with empty command data (the default),
    // PackDataErr with a MsgError, or not at all.
    void setUploadAnswer(UploadAnswer answer);

    // What the daemon sent, in order.
    const Recorder<Kiv::PolicyNotify::DeviceInfoUp>& hostReports() const { return m_hostReports; }
    // Host reports as policy connections sent them, uploads and resets as audit connections did.
    // Frames other than requests on policy connections: the relayed answers and error frames.
    const Recorder<Kiv::Business::MessageData>& answers() const { return m_answers; }
    std::optional<Kiv::Business::MessageData> waitForAnswer(uint32_t seq, std::chrono::milliseconds timeout) const;
    const Recorder<Kiv::PolicyNotify::AuditContentUpReq>& uploads() const { return m_uploads; }
    const Recorder<Kiv::PolicyNotify::AuditLogResetReq>& resets() const { return m_resets; }

private:
    void onFrame(PeerConnection& connection, const ReceivedFrame& frame);
    Role classify(const PeerConnection& connection, const ReceivedFrame& frame);
    void record(Role role, const Kiv::Business::MessageData& request);
    void answerUpload(PeerConnection& connection, const Kiv::Business::MessageData& request);
    PeerConnectionPtr newest(Role role) const;
    PeerConnectionPtr waitFor(Role role, std::chrono::milliseconds timeout) const;
    void log(const std::string& text) const;

    EventLog m_log;
    RequestRouter m_router;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_classified;
    std::map<int, Role> m_roles; // by connection number
    UploadAnswer m_uploadAnswer = UploadAnswer::Asr;

    Recorder<Kiv::PolicyNotify::DeviceInfoUp> m_hostReports;
    Recorder<Kiv::Business::MessageData> m_answers;
    Recorder<Kiv::PolicyNotify::AuditContentUpReq> m_uploads;
    Recorder<Kiv::PolicyNotify::AuditLogResetReq> m_resets;

    PeerServer m_server; // last: stopped before the members its handlers use
};

} // namespace peerkit
