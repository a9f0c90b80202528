#include "KivAuditUploadManager.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "Kiv.SecureLog.pb.h"
#include "Kiv.SystemLog.pb.h"
#include "KivAsyncLog.h"
#include "KivComUtil.h"
#include "KivManagerFactory.h"

using namespace Kiv::ComDefine;
using Kiv::PolicyNotify::EAuditUpType;

namespace {

constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int32_t>::max();

// The fetch of a system-log kind: its command and the log type it sends.
struct SystemLogFetch {
    ECmdType cmd;
    int logType;
};

std::optional<SystemLogFetch> systemLogFetchOf(EAuditUpType kind) {
    using namespace Kiv::PolicyNotify;
    if (kind >= auditUpType_switchInfo && kind <= auditUpType_appInfo) return SystemLogFetch{log_classContent, kind};
    if (kind == auditUpType_count) return SystemLogFetch{log_analyseContent, 0};
    if (kind >= auditUpType_debug && kind <= auditUpType_emerg) {
        return SystemLogFetch{log_levelContent, kind - auditUpType_debug};
    }
    return std::nullopt;
}

// The rows of a fetch answer: the entries of field 1, which holds the rows of both
// AuditContentAsr and SystemLogContentAsr. Counted on the wire, as nothing else of
// the batch is read; a row cut short by the end of the answer still counts, and the
// count ends where the answer stops making sense, as a parse would.
int rowCount(const std::string& answer) {
    using google::protobuf::internal::WireFormatLite;
    constexpr std::uint32_t kRowTag = WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                                 static_cast<int>(answer.size()));
    int rows = 0;
    while (const std::uint32_t tag = input.ReadTag()) {
        if (tag == kRowTag) {
            ++rows;
            std::uint32_t length = 0;
            if (!input.ReadVarint32(&length) || !input.Skip(static_cast<int>(length))) break;
        } else if (!WireFormatLite::SkipField(&input, tag)) {
            break;
        }
    }
    return rows;
}

// A negative position of the local log service is read as the beginning.
int fetchStart(int position) { return std::max(position, 0); }

// start + count, held to what the int32 position field can carry.
int advance(int start, int count) {
    return static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(start) + count, kMaxPosition));
}

// The security-log query starts before any record: 1 February 1978, 00:00 local time.
std::int32_t windowStart() {
    static const std::int32_t start = [] {
        std::tm early{};
        early.tm_year = 78;
        early.tm_mon = 1;
        early.tm_mday = 1;
        early.tm_isdst = -1;
        return static_cast<std::int32_t>(std::mktime(&early));
    }();
    return start;
}

std::int32_t nowSeconds() {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::time(nullptr), kMaxPosition));
}

}  // namespace

KivAuditUploadManager::KivAuditUploadManager(std::shared_ptr<IKivSessionManager> sessionManager)
    : m_mac(KivComUtil::getMacWithIp(KivComUtil::getCurIP())), m_sessionManager(std::move(sessionManager)) {
    KivComUtil::removeStr(m_mac, ':');
}

KivAuditUploadManager::~KivAuditUploadManager() { m_loopThread.stop(true); }

void KivAuditUploadManager::init() {
    if (!m_sessionManager) m_sessionManager = KivManagerFactory::getInstance()->getSessionManager();
    m_timerHandlers[0] = [this] { reqLastUploadRecord(); };
    // Taken up when the loop starts, so the first timed run comes a full period after start.
    m_loopThread.loop()->setTimer(kUploadPeriodMs, [this](net::TimerID id) { sltTimeout(id); }, net::kInfinite, 0);
}

void KivAuditUploadManager::start() { m_loopThread.start(true); }

void KivAuditUploadManager::stop() {
    m_loopThread.stop(false);
    m_loopThread.join();
}

void KivAuditUploadManager::setMacaddr(const std::string& mac) { m_mac = mac; }

void KivAuditUploadManager::updateCount(EAuditUpType type, int position) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_uploadPositions[type] = position;
}

void KivAuditUploadManager::delayGetUploadRecord() {
    // A fresh id, so the delayed run bypasses m_timerHandlers.
    m_loopThread.loop()->setTimeout(kDelayedRunMs, [this](net::TimerID) { reqLastUploadRecord(); });
}

void KivAuditUploadManager::sltTimeout(net::TimerID id) {
    KIV_DEBUG << id;
    const auto handler = m_timerHandlers.find(id);
    if (handler != m_timerHandlers.end() && handler->second) handler->second();
}

std::weak_ptr<KivAuditUploadManager> KivAuditUploadManager::weakSelf() {
    return std::static_pointer_cast<KivAuditUploadManager>(shared_from_this());
}

// ---- one upload run ----

void KivAuditUploadManager::reqLastUploadRecord() {
    STReqParams params{"", policy_lastUploadRecord, Module_SystemAudit, positionsCallback()};
    m_sessionManager->sendData(Session_LocalLog, params);
}

KivAuditUploadManager::AnswerCallback KivAuditUploadManager::positionsCallback() {
    return std::make_shared<std::function<void(std::string)>>([weak = weakSelf()](std::string answer) {
        const auto self = weak.lock();
        // A positions answer that lists no kind is empty as well.
        if (!self || answer.empty()) return;
        Kiv::PolicyNotify::AuditLogUploadInfoAsr positions;
        positions.ParseFromString(answer);
        KIV_DEBUG << "record asr size: " << positions.infos_size();
        {
            // Held while the resets go out, so they precede every fetch of this run.
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            for (const auto& info : positions.infos()) {
                self->m_uploadPositions[info.ntype()] = info.npos();
                if (info.npos() == 0) self->sendReset(info.ntype());
            }
        }
        // Every run fetches the security audit log, listed or not.
        self->reqSecLogContent();
        for (const auto& kindAndPosition : self->systemLogPositions()) self->reqSystemLogSigType(kindAndPosition);
    });
}

void KivAuditUploadManager::reqSecLogContent() {
    int position;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        position = m_uploadPositions[Kiv::PolicyNotify::auditUpType_secLog];
    }
    const int start = fetchStart(position);
    Kiv::SecureLog::AuditContentReq query;
    query.set_nstarttime(windowStart());
    query.set_nendtime(nowSeconds());
    query.set_nstart(start);
    query.set_ncount(kBatchSize);
    query.set_nprocessed(0);
    query.set_ntype(0);
    query.set_struser("");
    query.set_nresult(0);
    STReqParams params{query.SerializeAsString(), audit_Content, Module_SecureLog,
                       fetchCallback(Kiv::PolicyNotify::auditUpType_secLog, start)};
    m_sessionManager->sendData(Session_Local, params);
}

void KivAuditUploadManager::reqSystemLogSigType(std::pair<EAuditUpType, int> kindAndPosition) {
    const auto [kind, position] = kindAndPosition;
    const auto fetch = systemLogFetchOf(kind);
    if (!fetch) return;
    const int start = fetchStart(position);
    STReqParams params{buildReqSystemLogClass(fetch->logType, start), fetch->cmd, Module_SystemAudit,
                       fetchCallback(kind, start)};
    m_sessionManager->sendData(Session_LocalLog, params);
}

std::string KivAuditUploadManager::buildReqSystemLogClass(int logType, int start) {
    Kiv::SystemLog::SystemLogContentReq query;
    // Level and analysis fetches carry their number in the class field too.
    query.set_nlogtype(static_cast<Kiv::SystemLog::ESystemLogClassType>(logType));
    auto* filter = query.mutable_filtercon();
    filter->set_nlogtime(Kiv::SystemLog::LogTime_all);
    filter->set_strcontent("");
    query.set_nstartpos(static_cast<std::uint32_t>(start));
    query.set_ncount(kBatchSize);
    return query.SerializeAsString();
}

KivAuditUploadManager::AnswerCallback KivAuditUploadManager::fetchCallback(EAuditUpType kind, int start) {
    return std::make_shared<std::function<void(std::string)>>([weak = weakSelf(), kind, start](std::string answer) {
        const auto self = weak.lock();
        if (!self || answer.empty()) return;
        // Only the rows are counted; the bytes travel on as they came.
        const int count = rowCount(answer);
        self->sendUpload(kind, std::move(answer), start, count);
    });
}

void KivAuditUploadManager::sendUpload(EAuditUpType kind, std::string records, int start, int count) {
    Kiv::PolicyNotify::AuditContentUpReq upload;
    upload.set_ntype(kind);
    upload.set_bylogdata(std::move(records));
    upload.set_strmac(m_mac);
    STReqParams params{upload.SerializeAsString(), policy_auditUp, Module_Policy, nullptr};
    params.kindCallback = uploadCallback(kind, start, count);
    m_sessionManager->sendData(Session_Audit, params);
}

KivAuditUploadManager::UploadCallback KivAuditUploadManager::uploadCallback(EAuditUpType kind, int start, int count) {
    return std::make_shared<std::function<void(std::string, EPackDataType)>>(
        [weak = weakSelf(), kind, start, count](std::string, EPackDataType answerKind) {
            const auto self = weak.lock();
            // The server refused the batch: keep the position, so that the next run sends it again.
            if (!self || answerKind == PackDataErr) return;
            const int next = advance(start, count);
            if (kind != Kiv::PolicyNotify::auditUpType_secLog) KIV_DEBUG << "asr log size : " << count << next;
            self->reportPosition(kind, next);
            {
                std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                self->m_uploadPositions[kind] = next;
            }
            // A full batch asks for the next one, unless the position can grow no further.
            if (count != kBatchSize || next - start != count) return;
            if (kind == Kiv::PolicyNotify::auditUpType_secLog) {
                self->reqSecLogContent();
            } else {
                self->reqSystemLogSigType({kind, next});
            }
        });
}

void KivAuditUploadManager::sendReset(EAuditUpType kind) {
    Kiv::PolicyNotify::AuditLogResetReq reset;
    reset.set_ntype(kind);
    reset.set_strmac(m_mac);
    m_sessionManager->sendData(Session_Audit, reset.SerializeAsString(), policy_auditReset, Module_Policy, 0);
}

void KivAuditUploadManager::reportPosition(EAuditUpType kind, int position) {
    Kiv::PolicyNotify::AuditLogUploadInfo report;
    report.set_ntype(kind);
    report.set_npos(position);
    m_sessionManager->sendData(Session_LocalLog, report.SerializeAsString(), policy_setUploadRecord, Module_Policy, 0);
}

std::vector<std::pair<EAuditUpType, int>> KivAuditUploadManager::systemLogPositions() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<std::pair<EAuditUpType, int>> pairs;
    for (const auto& entry : m_uploadPositions) {
        if (entry.first != Kiv::PolicyNotify::auditUpType_secLog) pairs.push_back(entry);
    }
    return pairs;
}
