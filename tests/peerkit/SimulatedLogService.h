#pragma once

#include "Kiv.PolicyNotify.pb.h"
#include "Kiv.SystemLog.pb.h"

#include "tests/peerkit/PeerServer.h"
#include "tests/peerkit/Recorder.h"
#include "tests/peerkit/RequestRouter.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peerkit {

inline constexpr char kLogServiceHost[] = "127.0.0.1";
inline constexpr uint16_t kLogServicePort = 7200;
inline constexpr char kLogServiceId[] = "kivLogService";

// The suite's local log service as the daemon meets it: keeps the upload
// positions and serves the system-log pages of each kind.
//
// Threads: setEventLog before start(); everything else from any thread.
class SimulatedLogService {
public:
    using Kind = Kiv::PolicyNotify::EAuditUpType;
    using Row = std::vector<std::string>; // the strItem columns of one LineLogContent

    struct Position {
        Kind kind;
        int32_t pos;
    };
    struct Fetch {
        Kiv::ComDefine::ECmdType cmd;
        Kiv::SystemLog::SystemLogContentReq request;
    };

    explicit SimulatedLogService(Identity localIdentity,
                                 net::Address address = net::Address::tcp(kLogServiceHost, kLogServicePort));
    ~SimulatedLogService();

    std::error_code start();
    void stop();
    void setEventLog(EventLog log);
    PeerServer& server() { return m_server; }
    void setHandler(Kiv::ComDefine::ECmdType cmd, RequestHandler handler);

    // The positions that policy_lastUploadRecord lists, in this order; the
    // daemon's policy_setUploadRecord reports update them (a new kind goes last).
    void setPositions(std::vector<Position> positions);
    std::vector<Position> positions() const;
    // Appended to the store of a kind: classes 0-11, analysis 21, levels 31-38.
    void addRecords(Kind kind, const std::vector<Row>& rows);

    // What the daemon sent, in order.
    const Recorder<Kiv::Business::MessageData>& requests() const { return m_requests; }
    const Recorder<Kiv::PolicyNotify::AuditLogUploadInfo>& positionReports() const { return m_positionReports; }
    const Recorder<Fetch>& fetches() const { return m_fetches; }

private:
    void onFrame(PeerConnection& connection, const ReceivedFrame& frame);
    void answerPositions(PeerConnection& connection, const Kiv::Business::MessageData& request);
    void answerFetch(PeerConnection& connection, const Kiv::Business::MessageData& request);
    void storePosition(const Kiv::Business::MessageData& request);
    void log(const std::string& text) const;

    EventLog m_log;
    RequestRouter m_router;

    mutable std::mutex m_mutex;
    std::vector<Position> m_positions;
    std::map<int, std::vector<Row>> m_records; // by kind

    Recorder<Kiv::Business::MessageData> m_requests;
    Recorder<Kiv::PolicyNotify::AuditLogUploadInfo> m_positionReports;
    Recorder<Fetch> m_fetches;

    PeerServer m_server; // last: stopped before the members its handlers use
};

} // namespace peerkit
