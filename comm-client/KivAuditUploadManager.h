#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "IKivAuditUploadManager.h"
#include "IKivObject.h"
#include "Kiv.PolicyNotify.pb.h"
#include "net/EventLoopThread.h"
#include "session/KivSessionTypes.h"

// Carries the host's security audit log and system logs to the audit server in
// batches, and keeps the upload position of each kind of log. Every run continues in
// answer callbacks on the worker pool; they refer to the manager weakly, so hold it in
// a shared_ptr.
//
// Lock order: this manager, then the session registry, then a session.
class KivAuditUploadManager : public IKivAuditUploadManager, public IKivObject {
public:
    using EAuditUpType = Kiv::PolicyNotify::EAuditUpType;

    static constexpr int kBatchSize = 1000;
    static constexpr int kUploadPeriodMs = 86405000;  // 24 h and 5 s
    static constexpr int kDelayedRunMs = 5000;

    // Tests hand in the session registry to use; the daemon's manager takes the
    // registry's own in init.
    explicit KivAuditUploadManager(std::shared_ptr<IKivSessionManager> sessionManager = nullptr);
    // Ends the loop thread before the state that its timers use; never call on that thread.
    ~KivAuditUploadManager();

    void init() override;
    void start() override;
    void stop() override;
    void setMacaddr(const std::string& mac) override;
    void updateCount(EAuditUpType type, int position) override;
    void reqLastUploadRecord() override;
    void delayGetUploadRecord() override;

    // Expiry of the repeating timer, on the loop thread: runs the work kept under its id.
    void sltTimeout(net::TimerID id);

private:
    using AnswerCallback = std::shared_ptr<std::function<void(std::string)>>;
    using UploadCallback = std::shared_ptr<std::function<void(std::string, EPackDataType)>>;

    void reqSecLogContent();
    void reqSystemLogSigType(std::pair<EAuditUpType, int> kindAndPosition);
    std::string buildReqSystemLogClass(int logType, int start);

    AnswerCallback positionsCallback();
    // start is where the fetch began; both callbacks end the chain on an empty answer.
    AnswerCallback fetchCallback(EAuditUpType kind, int start);
    UploadCallback uploadCallback(EAuditUpType kind, int start, int count);
    void sendReset(EAuditUpType kind);
    void sendUpload(EAuditUpType kind, std::string records, int start, int count);
    void reportPosition(EAuditUpType kind, int position);
    // The system-log kinds with their positions, in ascending order of kind.
    std::vector<std::pair<EAuditUpType, int>> systemLogPositions() const;
    std::weak_ptr<KivAuditUploadManager> weakSelf();

    net::EventLoopThread m_loopThread;
    std::map<net::TimerID, std::function<void()>> m_timerHandlers;  // loop thread only, after init
    std::map<EAuditUpType, int> m_uploadPositions;                  // guarded by m_mutex
    std::string m_mac;
    std::shared_ptr<IKivSessionManager> m_sessionManager;  // set before the first request
};
