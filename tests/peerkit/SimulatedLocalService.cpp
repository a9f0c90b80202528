/*
 * Simulates the local security service on a PeerServer: each request frame from the daemon is
 * recorded, then routed by command. Built-in routes answer the server-address question from
 * m_serverInfo and page security-log fetches out of m_auditRecords; online-state and user reports
 * are parsed into recorders and left unanswered; other commands go to the fallback, an echo until
 * replaced. m_mutex guards the server info and records, which tests may change while the server
 * runs. pushAuditRecords sends an unasked answer frame, numbered by its own counter.
 */
#include "tests/peerkit/SimulatedLocalService.h"

#include "Kiv.HostInfo.pb.h"

#include "tests/peerkit/Envelope.h"

#include <algorithm>

namespace peerkit {

using namespace Kiv::ComDefine;

SimulatedLocalService::SimulatedLocalService(Identity localIdentity, net::Address address)
    : m_server(std::move(address), std::move(localIdentity), kLocalServiceId, "local service") {
    m_server.setFrameHandler([this](PeerConnection& connection, const ReceivedFrame& frame) { onFrame(connection, frame); });
    m_router.setFallback(echoResponder());
    // These built-in routes share the router with setHandler, so a test can replace any of them
    // per command.
    m_router.setHandler(systemconfig_getServerInfo, [this](PeerConnection& connection, const auto& request) {
        answerServerInfo(connection, request);
    });
    m_router.setHandler(audit_Content, [this](PeerConnection& connection, const auto& request) {
        answerAuditFetch(connection, request);
    });
    // Reports the daemon sends without waiting for an answer.
    m_router.setHandler(systemconfig_configServerOnline, nullptr);
    // Mapped to empty handlers rather than left out, so the echo fallback never answers these
    // reports.
    m_router.setHandler(hostInfo_setUser, nullptr);
}

// The destructor body runs before any member is destroyed, so the server is stopped while the
// router and recorders still exist.
SimulatedLocalService::~SimulatedLocalService() { stop(); }

std::error_code SimulatedLocalService::start() { return m_server.start(); }

void SimulatedLocalService::stop() { m_server.stop(); }

void SimulatedLocalService::setEventLog(EventLog log) {
    // A copy stays here for log(), which reads it without the lock; hence the rule to call this
    // before start().
    m_log = log;
    m_server.setEventLog(std::move(log));
}

// Replaces only the fallback; commands with their own entry, the built-in ones included, keep it.
void SimulatedLocalService::setResponder(RequestHandler responder) { m_router.setFallback(std::move(responder)); }

void SimulatedLocalService::setHandler(ECmdType cmd, RequestHandler handler) {
    m_router.setHandler(cmd, std::move(handler));
}

void SimulatedLocalService::setServerInfo(std::optional<Kiv::SystemConfig::SystemServerInfo> info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serverInfo = std::move(info);
}

void SimulatedLocalService::addAuditRecords(const std::vector<AuditRecord>& records) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_auditRecords.insert(m_auditRecords.end(), records.begin(), records.end());
}

bool SimulatedLocalService::pushAuditRecords(const std::vector<AuditRecord>& records) {
    const auto connection = m_server.current();
    if (!connection) {
        return false;
    }
    Kiv::SecureLog::AuditContentAsr content;
    for (const auto& record : records) {
        *content.add_arrauditcontent() = record;
    }
    // The first push is numbered 16777216 (1 << 24), the next 16777217, and so on across
    // connections.
    const uint32_t seq = m_nextPushSeq++;
    connection->sendMessage(makeMessage(connection->peerId(), kDaemonId, seq, PackDataAsr,
                                        businessData(Module_SecureLog, audit_Content, content.SerializeAsString())));
    log("pushed " + std::to_string(records.size()) + " security-log record(s) as seq " + std::to_string(seq));
    return true;
}

void SimulatedLocalService::onFrame(PeerConnection& connection, const ReceivedFrame& frame) {
    // Frames of any other kind, answers included, are neither recorded nor routed.
    if (!frame.isKind(PackDataReq)) {
        return;
    }
    // Recorded before routing, so by the time the daemon sees an answer the request is already in
    // the recorders.
    record(*frame.message);
    m_router.dispatch(connection, *frame.message);
}

void SimulatedLocalService::record(const Kiv::Business::MessageData& request) {
    m_requests.add(request);
    const ECmdType cmd = commandOf(request);
    if (cmd == systemconfig_configServerOnline) {
        Kiv::SystemConfig::RovavOnlineState state;
        // The parse result is ignored: fields absent from the body read as defaults, so an empty
        // body is recorded as 0, offline.
        state.ParsePartialFromString(commandDataOf(request));
        log(std::string("daemon reports itself ") + (state.nonline() ? "online" : "offline"));
        m_onlineReports.add(state.nonline());
    } else if (cmd == hostInfo_setUser) {
        Kiv::HostInfo::SystemUserReq user;
        user.ParsePartialFromString(commandDataOf(request));
        log("daemon runs as user \"" + user.struser() + "\"");
        m_userReports.add(user.struser());
    } else if (cmd == audit_Content) {
        Kiv::SecureLog::AuditContentReq fetch;
        fetch.ParsePartialFromString(commandDataOf(request));
        m_auditFetches.add(fetch);
    } else if (cmd != systemconfig_getServerInfo) {
        log("request " + commandName(cmd) + " seq " + std::to_string(request.nseqid()) + " (" +
            std::to_string(commandDataOf(request).size()) + " bytes)");
    }
}

void SimulatedLocalService::answerServerInfo(PeerConnection& connection, const Kiv::Business::MessageData& request) {
    std::optional<Kiv::SystemConfig::SystemServerInfo> info;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock and sent after it, so setServerInfo may run meanwhile.
        info = m_serverInfo;
    }
    if (!info) {
        log("server address asked, left unanswered");
        return;
    }
    log("server address asked, answered " + info->strip() + ":" + info->strport());
    connection.sendAnswer(request, info->SerializeAsString());
}

void SimulatedLocalService::answerAuditFetch(PeerConnection& connection, const Kiv::Business::MessageData& request) {
    Kiv::SecureLog::AuditContentReq fetch;
    fetch.ParsePartialFromString(commandDataOf(request));
    Kiv::SecureLog::AuditContentAsr page;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t size = m_auditRecords.size();
        // Negative nStart or nCount count as 0 and the range is clipped to the log: with 5
        // records, nStart 1 and nCount 3 give records 1 to 3; nStart 3 and nCount 1000 give 3 and
        // 4; nStart 5 gives none.
        const size_t start = std::min<size_t>(std::max(fetch.nstart(), 0), size);
        const size_t end = start + std::min<size_t>(std::max(fetch.ncount(), 0), size - start);
        for (size_t i = start; i < end; ++i) {
            *page.add_arrauditcontent() = m_auditRecords[i];
        }
    }
    log("security log fetched from " + std::to_string(fetch.nstart()) + ", count " + std::to_string(fetch.ncount()) +
        ": " + std::to_string(page.arrauditcontent_size()) + " record(s)");
    // A page without records serializes to nothing: the empty answer that ends the daemon's chain.
    connection.sendAnswer(request, page.SerializeAsString());
}

void SimulatedLocalService::log(const std::string& text) const {
    if (m_log) {
        m_log("local service: " + text);
    }
}

// Unlike onlineReports(), which spans every connection and records whatever a partial parse
// yields, this reads one connection's captured frames, checks the module too and skips bodies that
// fail a full parse.
std::vector<int32_t> onlineReportsOn(const PeerConnection& connection) {
    std::vector<int32_t> values;
    for (const auto& frame : connection.snapshot()) {
        Kiv::SystemConfig::RovavOnlineState state;
        if (frame.isRequestFor(systemconfig_configServerOnline) && frame.module() == Module_systemConfig &&
            state.ParseFromString(frame.commandData())) {
            values.push_back(state.nonline());
        }
    }
    return values;
}

} // namespace peerkit
