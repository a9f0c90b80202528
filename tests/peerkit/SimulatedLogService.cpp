/*
 * Simulates the log service on a PeerServer: each request frame is recorded, then routed by
 * command. Upload positions live in m_positions; policy_lastUploadRecord lists them in order, and
 * the daemon's policy_setUploadRecord reports overwrite or append them before routing, getting no
 * answer since the router has no fallback. The three system-log fetches map their log type to a
 * kind and get a page of that kind's stored rows, or an empty page. m_mutex guards positions and
 * rows, which tests may change while the server runs.
 */
#include "tests/peerkit/SimulatedLogService.h"

#include "tests/peerkit/Envelope.h"

#include <algorithm>

namespace peerkit {

using namespace Kiv::ComDefine;

namespace {

// Kind numbers the fetches map to: analysis rows are stored under 21, levels 0 to 7 under 31 to
// 38.
constexpr int kAnalysisKind = 21;
constexpr int kFirstLevelKind = 31;

// The kind a fetch asks for; nullopt for a command and log type that name none.
std::optional<int> kindOfFetch(ECmdType cmd, int logType) {
    // For example, log_classContent type 3 is kind 3, log_levelContent type 3 is kind 34,
    // log_analyseContent type 0 is kind 21; class 12, level 8 or analysis 1 name none.
    switch (cmd) {
    case log_classContent:
        return logType >= 0 && logType <= 11 ? std::optional<int>(logType) : std::nullopt;
    case log_analyseContent:
        return logType == 0 ? std::optional<int>(kAnalysisKind) : std::nullopt;
    case log_levelContent:
        return logType >= 0 && logType <= 7 ? std::optional<int>(kFirstLevelKind + logType) : std::nullopt;
    default:
        return std::nullopt;
    }
}

} // namespace

SimulatedLogService::SimulatedLogService(Identity localIdentity, net::Address address)
    : m_server(std::move(address), std::move(localIdentity), kLogServiceId, "log service") {
    m_server.setFrameHandler([this](PeerConnection& connection, const ReceivedFrame& frame) { onFrame(connection, frame); });
    m_router.setHandler(policy_lastUploadRecord, [this](PeerConnection& connection, const auto& request) {
        answerPositions(connection, request);
    });
    // One handler for all three commands; answerFetch reads the command back from the request to
    // pick the kind.
    for (const ECmdType fetch : {log_classContent, log_levelContent, log_analyseContent}) {
        m_router.setHandler(fetch, [this](PeerConnection& connection, const auto& request) {
            answerFetch(connection, request);
        });
    }
}

SimulatedLogService::~SimulatedLogService() { stop(); }

std::error_code SimulatedLogService::start() { return m_server.start(); }

void SimulatedLogService::stop() { m_server.stop(); }

void SimulatedLogService::setEventLog(EventLog log) {
    m_log = log;
    m_server.setEventLog(std::move(log));
}

void SimulatedLogService::setHandler(ECmdType cmd, RequestHandler handler) {
    m_router.setHandler(cmd, std::move(handler));
}

void SimulatedLogService::setPositions(std::vector<Position> positions) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_positions = std::move(positions);
}

std::vector<SimulatedLogService::Position> SimulatedLogService::positions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_positions;
}

void SimulatedLogService::addRecords(Kind kind, const std::vector<Row>& rows) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& store = m_records[kind];
    store.insert(store.end(), rows.begin(), rows.end());
}

void SimulatedLogService::onFrame(PeerConnection& connection, const ReceivedFrame& frame) {
    if (!frame.isKind(PackDataReq)) {
        return;
    }
    m_requests.add(*frame.message);
    // Stored whatever answers it: the daemon does not wait for one.
    if (frame.command() == policy_setUploadRecord) {
        storePosition(*frame.message);
    }
    m_router.dispatch(connection, *frame.message);
}

void SimulatedLogService::answerPositions(PeerConnection& connection, const Kiv::Business::MessageData& request) {
    Kiv::PolicyNotify::AuditLogUploadInfoAsr answer;
    std::string listed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& position : m_positions) {
            auto* info = answer.add_infos();
            info->set_ntype(position.kind);
            info->set_npos(position.pos);
            listed += " " + std::to_string(position.kind) + "=" + std::to_string(position.pos);
        }
    }
    // The text is only for the event log; the answer lists positions in vector order.
    log("upload positions asked:" + (listed.empty() ? std::string(" none listed") : listed));
    // No kinds: an empty body, which ends the daemon's run.
    connection.sendAnswer(request, answer.SerializeAsString());
}

void SimulatedLogService::answerFetch(PeerConnection& connection, const Kiv::Business::MessageData& request) {
    const ECmdType cmd = commandOf(request);
    Kiv::SystemLog::SystemLogContentReq fetch;
    fetch.ParsePartialFromString(commandDataOf(request));
    // Recorded before the kind is checked, so fetches naming no kind are recorded too.
    m_fetches.add(Fetch{cmd, fetch});
    const auto kind = kindOfFetch(cmd, fetch.nlogtype());
    Kiv::SystemLog::SystemLogContentAsr page;
    // No kind leaves the page empty, yet an answer is still sent.
    if (kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A kind never filled gets an empty store here and pages as empty.
        const auto& store = m_records[*kind];
        // With 3 rows: nStartPos 1 and nCount 1000 give rows 1 and 2; nStartPos 0 and nCount 1
        // give row 0; nStartPos 3 gives none.
        const size_t start = std::min<size_t>(fetch.nstartpos(), store.size());
        const size_t end = start + std::min<size_t>(fetch.ncount(), store.size() - start);
        for (size_t i = start; i < end; ++i) {
            auto* line = page.add_logcontent();
            for (const auto& item : store[i]) {
                line->add_stritem(item);
            }
        }
    }
    log("system log " + commandName(cmd) + " kind " + (kind ? std::to_string(*kind) : std::string("none")) +
        " fetched from " + std::to_string(fetch.nstartpos()) + ": " + std::to_string(page.logcontent_size()) +
        " row(s)");
    connection.sendAnswer(request, page.SerializeAsString());
}

void SimulatedLogService::storePosition(const Kiv::Business::MessageData& request) {
    Kiv::PolicyNotify::AuditLogUploadInfo info;
    info.ParsePartialFromString(commandDataOf(request));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Matched by kind: a known kind's position is overwritten, a new kind is appended last, so
        // the positions answer lists it at the end.
        const auto it = std::find_if(m_positions.begin(), m_positions.end(),
                                     [&](const Position& position) { return position.kind == info.ntype(); });
        if (it != m_positions.end()) {
            it->pos = info.npos();
        } else {
            m_positions.push_back(Position{info.ntype(), info.npos()});
        }
    }
    log("upload position of kind " + std::to_string(info.ntype()) + " is now " + std::to_string(info.npos()));
    // Recorded after the store, outside the lock, so a test that sees the report also sees the
    // updated position.
    m_positionReports.add(info);
}

void SimulatedLogService::log(const std::string& text) const {
    if (m_log) {
        m_log("log service: " + text);
    }
}

} // namespace peerkit
