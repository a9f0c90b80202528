/*
 * Stands in for the session registry in upload-manager tests. Each send is checked against the
 * registered kinds, then either counted as dropped or appended to the sent log. A request carrying
 * a callback is answered at once by the responder, or parked in a pending list until answer()
 * selects it. One mutex guards the registered set, the responder, the log, the counter and the
 * pending list. Callbacks run only after that mutex is released, so a callback that sends again
 * can lock it without deadlock.
 */
#include "tests/audit/FakeSessionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace audittest {

void FakeSessionManager::setRegistered(std::set<ESessionType> kinds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registered = std::move(kinds);
}

void FakeSessionManager::setResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

void FakeSessionManager::addSession(ESessionType, int, std::shared_ptr<net::SocketChannel>) {
    // Any call marks the running test failed but lets it continue; the arguments are ignored.
    ADD_FAILURE() << "the upload manager registers no sessions";
}

void FakeSessionManager::sendData(ESessionType type, const std::string& body, ECmdType cmd, EModuleType module,
                                  int extra) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unregistered kind is dropped before logging, so sent() never lists it.
    if (m_registered.count(type) == 0) {
        ++m_dropped;
        return;
    }
    // This overload has no callback to hold, so withCallback is always false here.
    m_sent.push_back({type, body, cmd, module, extra, false});
}

void FakeSessionManager::sendData(ESessionType, const std::string&) {
    ADD_FAILURE() << "the upload manager sends no bodies without an envelope";
}

void FakeSessionManager::sendData(ESessionType type, STReqParams& params) {
    // The record is built before locking; withCallback is true when either callback is set.
    Pending pending{{type, params.body, params.cmd, params.module, 0, params.callback || params.kindCallback},
                    params.callback,
                    params.kindCallback};
    std::optional<Answer> answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A dropped request loses its callbacks too: they are never stored or called.
        if (m_registered.count(type) == 0) {
            ++m_dropped;
            return;
        }
        m_sent.push_back(pending.request);
        // A request without a callback is only logged and never becomes pending.
        if (!pending.request.withCallback) return;
        // The responder runs under the non-recursive mutex, so it must not call back into this
        // object.
        if (m_responder) answer = m_responder(pending.request);
        if (!answer) {
            m_pending.push_back(std::move(pending));
            return;
        }
    }
    // Outside the lock: the callback sends the next requests.
    deliver(pending, *answer);
}

std::vector<SentRequest> FakeSessionManager::sent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

std::size_t FakeSessionManager::dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

std::size_t FakeSessionManager::pending() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

bool FakeSessionManager::answer(const std::function<bool(const SentRequest&)>& matches, const Answer& answer) {
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find_if(m_pending.begin(), m_pending.end(),
                                        [&matches](const Pending& p) { return matches(p.request); });
        if (found == m_pending.end()) return false;
        // find_if takes the earliest match, and entries are only appended, so this is the oldest
        // one. Moving it out before erase keeps its callbacks alive for delivery after the lock is
        // released.
        pending = std::move(*found);
        m_pending.erase(found);
    }
    deliver(pending, answer);
    return true;
}

// As the session's answer path does: a plain callback sees the command data only.
void FakeSessionManager::deliver(const Pending& pending, const Answer& answer) {
    // When both callbacks are set, kindCallback wins. A callback pointer holding an empty function
    // is skipped rather than called.
    if (pending.kindCallback) {
        (*pending.kindCallback)(answer.commandData, answer.kind);
    } else if (pending.callback && *pending.callback) {
        (*pending.callback)(answer.commandData);
    }
}

}  // namespace audittest
