#include "KivAsyncLog.h"

#include <utility>

#include "KivAsyncLogger.h"

namespace KivAsyncLog {

// Defined in this order so that the logger is destroyed first at exit, while
// the pointer it clears still exists.
std::unique_ptr<STKivLogConfig> m_logConfigPtr(new STKivLogConfig{3, 10, 30, 0});
std::atomic<uint32_t> loglevel{static_cast<uint32_t>(LogLevel::INFO)};
std::function<void(std::string)> m_callback;
std::atomic<AsyncLogger*> atomic_asynclogger{nullptr};
std::unique_ptr<AsyncLogger> asynclogger;

bool LogHandover::operator==(KivLogLine& line) {
    if (m_callback) {
        m_callback(line.getLineLogInfo());
    }
    AsyncLogger* logger = atomic_asynclogger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->is_ready() && is_logged(line.level())) {
        logger->add(std::move(line));
    }
    return true;
}

} // namespace KivAsyncLog
