#pragma once

#include "Kiv.SecureLog.pb.h"
#include "Kiv.SystemConfig.pb.h"

#include "tests/peerkit/PeerServer.h"
#include "tests/peerkit/Recorder.h"
#include "tests/peerkit/RequestRouter.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peerkit {

inline constexpr char kLocalServicePath[] = "/tmp/.kivsec_1000";
inline constexpr char kLocalServiceId[] = "zuvoviz";

// The suite's local security service as the daemon meets it: answers relayed
// requests, the server-address question and security-log fetches; records the
// daemon's online-state and user reports.
//
// Threads: setEventLog before start(); everything else from any thread.
class SimulatedLocalService {
public:
    using AuditRecord = Kiv::SecureLog::AuditContentAsr_AuditContent;

    explicit SimulatedLocalService(Identity localIdentity,
                                   net::Address address = net::Address::unixSocket(kLocalServicePath));
    ~SimulatedLocalService();

    std::error_code start();
    void stop();
    void setEventLog(EventLog log);
    PeerServer& server() { return m_server; }

    // Every request without a behaviour of its own; echoResponder() until replaced.
    void setResponder(RequestHandler responder);
    // Replaces the behaviour for one command, built-in ones included.
    void setHandler(Kiv::ComDefine::ECmdType cmd, RequestHandler handler);

    // The answer to systemconfig_getServerInfo; nullopt: leave it unanswered.
    void setServerInfo(std::optional<Kiv::SystemConfig::SystemServerInfo> info);
    // Appended to the security log that audit_Content fetches page through.
    void addAuditRecords(const std::vector<AuditRecord>& records);
    // An unsolicited audit_Content PackDataAsr on the current connection; false when none is open.
    bool pushAuditRecords(const std::vector<AuditRecord>& records);

    // What the daemon sent, in order.
    const Recorder<Kiv::Business::MessageData>& requests() const { return m_requests; }
    const Recorder<int32_t>& onlineReports() const { return m_onlineReports; } // nOnline values
    const Recorder<std::string>& userReports() const { return m_userReports; }
    const Recorder<Kiv::SecureLog::AuditContentReq>& auditFetches() const { return m_auditFetches; }

private:
    void onFrame(PeerConnection& connection, const ReceivedFrame& frame);
    void record(const Kiv::Business::MessageData& request);
    void answerServerInfo(PeerConnection& connection, const Kiv::Business::MessageData& request);
    void answerAuditFetch(PeerConnection& connection, const Kiv::Business::MessageData& request);
    void log(const std::string& text) const;

    EventLog m_log;
    RequestRouter m_router;

    // Pushes are numbered apart from the daemon's requests: the daemon matches answers by
    // number alone, and takes a push under the number of a request that waits for its answer.
    std::atomic<uint32_t> m_nextPushSeq{1u << 24};
    mutable std::mutex m_mutex;
    std::optional<Kiv::SystemConfig::SystemServerInfo> m_serverInfo;
    std::vector<AuditRecord> m_auditRecords;

    Recorder<Kiv::Business::MessageData> m_requests;
    Recorder<int32_t> m_onlineReports;
    Recorder<std::string> m_userReports;
    Recorder<Kiv::SecureLog::AuditContentReq> m_auditFetches;

    PeerServer m_server; // last: stopped before the members its handlers use
};

// The nOnline values of the online-state reports that one connection carried, in order.
std::vector<int32_t> onlineReportsOn(const PeerConnection& connection);

} // namespace peerkit
