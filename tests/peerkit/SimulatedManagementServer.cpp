/*
 * Plays the management server for tests and the demo. A PeerServer accepts daemon connections and
 * hands each decoded frame to onFrame. onFrame fixes a connection's role from its first frame,
 * records requests into per-kind recorders and routes them through a RequestRouter; non-request
 * frames on a policy connection go to the answers recorder. Commands and policy pushes go out on
 * the connection that newest picks for the policy role. m_mutex guards the role map and the
 * upload-answer mode, and m_classified wakes waitFor when a connection gets its role.
 */
#include "tests/peerkit/SimulatedManagementServer.h"

#include "Kiv.SecureLog.pb.h"
#include "Kiv.SystemLog.pb.h"

#include "tests/peerkit/Envelope.h"

#include <algorithm>

namespace peerkit {

using namespace Kiv::ComDefine;

namespace {

// Rows in an uploaded batch, for the event line.
int rowsOf(const Kiv::PolicyNotify::AuditContentUpReq& upload) {
    // Any kind other than secLog is parsed as a system-log batch. A partial parse of bad data
    // yields zero or fewer rows rather than a failure.
    if (upload.ntype() == Kiv::PolicyNotify::auditUpType_secLog) {
        Kiv::SecureLog::AuditContentAsr records;
        records.ParsePartialFromString(upload.bylogdata());
        return records.arrauditcontent_size();
    }
    Kiv::SystemLog::SystemLogContentAsr rows;
    rows.ParsePartialFromString(upload.bylogdata());
    return rows.logcontent_size();
}

} // namespace

SimulatedManagementServer::SimulatedManagementServer(Identity serverIdentity, net::Address address)
    : m_server(std::move(address), std::move(serverIdentity), kManagementServerId, "management server") {
    // Every frame from every connection of the underlying server goes through onFrame.
    m_server.setFrameHandler([this](PeerConnection& connection, const ReceivedFrame& frame) { onFrame(connection, frame); });
    // Uploads get the configurable answer by default. setHandler can register further commands on
    // the same router.
    m_router.setHandler(policy_auditUp, [this](PeerConnection& connection, const auto& request) {
        answerUpload(connection, request);
    });
}

// Stopping first ends the server's callbacks before the recorders and router they use are
// destroyed.
SimulatedManagementServer::~SimulatedManagementServer() { stop(); }

std::error_code SimulatedManagementServer::start() { return m_server.start(); }

void SimulatedManagementServer::stop() { m_server.stop(); }

void SimulatedManagementServer::setEventLog(EventLog log) {
    // A copy is kept here because log() needs it, and another copy goes to the server for its own
    // event lines.
    m_log = log;
    m_server.setEventLog(std::move(log));
}

void SimulatedManagementServer::setHandler(ECmdType cmd, RequestHandler handler) {
    m_router.setHandler(cmd, std::move(handler));
}

SimulatedManagementServer::Role SimulatedManagementServer::roleOf(const PeerConnection& connection) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Connections are keyed by number. A connection that has sent no frame has no entry and reads
    // as Unclassified.
    const auto it = m_roles.find(connection.number());
    return it == m_roles.end() ? Role::Unclassified : it->second;
}

PeerConnectionPtr SimulatedManagementServer::policyConnection() const { return newest(Role::Policy); }

PeerConnectionPtr SimulatedManagementServer::auditConnection() const { return newest(Role::Audit); }

PeerConnectionPtr SimulatedManagementServer::waitForPolicyConnection(std::chrono::milliseconds timeout) const {
    return waitFor(Role::Policy, timeout);
}

PeerConnectionPtr SimulatedManagementServer::waitForAuditConnection(std::chrono::milliseconds timeout) const {
    return waitFor(Role::Audit, timeout);
}

// Must be called without m_mutex held, since roleOf locks it for each connection it checks.
PeerConnectionPtr SimulatedManagementServer::newest(Role role) const {
    const auto connections = m_server.connections();
    // Scans from the back of the server's connection list, so the last-listed open connection with
    // the role wins. Closed connections keep their role entry but are skipped here.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
        if ((*it)->isOpen() && roleOf(**it) == role) {
            return *it;
        }
    }
    return nullptr;
}

PeerConnectionPtr SimulatedManagementServer::waitFor(Role role, std::chrono::milliseconds timeout) const {
    // For example, a 120 ms timeout gives waits of at most 50, 50 and 20 ms, with a fresh look at
    // the connections before each wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto found = newest(role)) {
            return found;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return nullptr;
        }
        // Short slices: a wake-up between the look and the wait is only late, never lost.
        std::unique_lock<std::mutex> lock(m_mutex);
        // The lock is taken only for the wait itself, because newest must run unlocked.
        m_classified.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

std::optional<uint32_t> SimulatedManagementServer::sendCommand(EModuleType module, ECmdType cmd,
                                                               const std::string& commandData) {
    const auto connection = policyConnection();
    // Without a classified, open policy connection nothing is sent and no sequence number exists.
    if (!connection) {
        return std::nullopt;
    }
    const uint32_t seq = connection->sendRequest(module, cmd, commandData);
    log("command " + commandName(cmd) + " sent as seq " + std::to_string(seq) + " (" +
        std::to_string(commandData.size()) + " bytes)");
    return seq;
}

std::optional<uint32_t> SimulatedManagementServer::pushPolicy(EModuleType module, ECmdType cmd,
                                                              const std::string& commandData, uint32_t nId) {
    const auto connection = policyConnection();
    if (!connection) {
        return std::nullopt;
    }
    Kiv::PolicyNotify::BusinessPolicyDown push;
    push.set_nid(nId);
    push.mutable_bsdata()->set_nmoduletype(module);
    push.mutable_bsdata()->mutable_moduledata()->set_ncommandid(cmd);
    push.mutable_bsdata()->mutable_moduledata()->set_commanddata(commandData);
    // The envelope is always Module_Policy / policy_notify. The caller's module and command travel
    // only inside bsData.
    const uint32_t seq = connection->sendRequest(Module_Policy, policy_notify, push.SerializeAsString());
    log("policy " + commandName(cmd) + " pushed as seq " + std::to_string(seq) + ", id " + std::to_string(nId));
    return seq;
}

void SimulatedManagementServer::setUploadAnswer(UploadAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploadAnswer = answer;
}

std::optional<Kiv::Business::MessageData> SimulatedManagementServer::waitForAnswer(
    uint32_t seq, std::chrono::milliseconds timeout) const {
    return m_answers.waitFor([seq](const auto& message) { return message.nseqid() == seq; }, timeout);
}

void SimulatedManagementServer::onFrame(PeerConnection& connection, const ReceivedFrame& frame) {
    // Frames whose payload did not decode into a message are ignored entirely, and they do not
    // classify the connection.
    if (!frame.message) {
        return;
    }
    const Role role = classify(connection, frame);
    const auto& message = *frame.message;
    // Answers and error frames on an audit connection are dropped without a record.
    if (message.ndatatype() != PackDataReq) {
        if (role == Role::Policy) {
            log("answer to seq " + std::to_string(message.nseqid()) + ": " + kindName(message.ndatatype()) + " " +
                commandName(frame.command()) + " (" + std::to_string(message.bybusinessdata().size()) + " bytes)");
            m_answers.add(message);
        }
        return;
    }
    // Recording happens before dispatch, so an upload is already in m_uploads when its answer goes
    // out.
    record(role, message);
    m_router.dispatch(connection, message);
}

SimulatedManagementServer::Role SimulatedManagementServer::classify(const PeerConnection& connection,
                                                                    const ReceivedFrame& frame) {
    Role role;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_roles.find(connection.number());
        if (it != m_roles.end()) {
            // A role is fixed once. Later frames, even a host report on the audit connection,
            // never change it.
            return it->second;
        }
        // Only a host report as the first frame makes a policy connection. Any other first frame,
        // answers included, makes an audit connection.
        role = frame.isRequestFor(policy_deviceInfoUp) ? Role::Policy : Role::Audit;
        m_roles[connection.number()] = role;
    }
    // Notified after the lock is released, so woken waiters can take m_mutex at once.
    m_classified.notify_all();
    log("connection #" + std::to_string(connection.number()) + " is the " +
        (role == Role::Policy ? "policy" : "audit") + " connection");
    return role;
}

void SimulatedManagementServer::record(Role role, const Kiv::Business::MessageData& request) {
    const ECmdType cmd = commandOf(request);
    // Host reports must come from a policy connection, and uploads and resets from an audit
    // connection. All other commands count as expected on either connection.
    const bool expected = cmd == policy_deviceInfoUp ? role == Role::Policy
                          : cmd == policy_auditUp || cmd == policy_auditReset ? role == Role::Audit
                                                                              : true;
    if (!expected) {
        // Not recorded: a test waiting for it learns that it came on the wrong connection.
        log("request " + commandName(cmd) + " seq " + std::to_string(request.nseqid()) + " on the " +
            (role == Role::Policy ? "policy" : "audit") + " connection, not recorded");
    } else if (cmd == policy_deviceInfoUp) {
        Kiv::PolicyNotify::DeviceInfoUp report;
        report.ParsePartialFromString(commandDataOf(request));
        log("host report: mac " + report.strmacaddr() + ", ip " + report.strlocalipaddr() + ", host " +
            report.strhostname() + ", system " + report.strsystemversion());
        m_hostReports.add(report);
    } else if (cmd == policy_auditUp) {
        Kiv::PolicyNotify::AuditContentUpReq upload;
        upload.ParsePartialFromString(commandDataOf(request));
        // Counting the rows means parsing the whole batch: only for an event line.
        if (m_log) {
            log("upload of kind " + std::to_string(upload.ntype()) + ": " + std::to_string(rowsOf(upload)) +
                " record(s), mac " + upload.strmac());
        }
        m_uploads.add(std::move(upload));
    } else if (cmd == policy_auditReset) {
        Kiv::PolicyNotify::AuditLogResetReq reset;
        reset.ParsePartialFromString(commandDataOf(request));
        log("reset of kind " + std::to_string(reset.ntype()) + ", mac " + reset.strmac());
        m_resets.add(reset);
    } else {
        log("request " + commandName(cmd) + " seq " + std::to_string(request.nseqid()));
    }
}

void SimulatedManagementServer::answerUpload(PeerConnection& connection, const Kiv::Business::MessageData& request) {
    UploadAnswer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The mode is copied under the lock and the answer is sent outside it, so a slow send does
        // not block setUploadAnswer or roleOf.
        answer = m_uploadAnswer;
    }
    // UploadAnswer::None falls through both branches and sends nothing.
    if (answer == UploadAnswer::Asr) {
        connection.sendAnswer(request, std::string());
    } else if (answer == UploadAnswer::Err) {
        Kiv::Base::MsgError error;
        error.set_errcode(1);
        error.set_errmsg("upload refused");
        connection.sendError(request, error);
    }
}

void SimulatedManagementServer::log(const std::string& text) const {
    if (m_log) {
        m_log("management server: " + text);
    }
}

} // namespace peerkit
