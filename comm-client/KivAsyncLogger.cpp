#include "KivAsyncLogger.h"

#include <chrono>
#include <unistd.h>

#include "KivAsyncLog.h"

namespace KivAsyncLog {

namespace {

constexpr std::chrono::microseconds kNap{500};
constexpr std::chrono::microseconds kUnfinishedRecordNap{50};
constexpr std::chrono::milliseconds kLastRecordWait{500};

} // namespace

AsyncLogger::AsyncLogger(UnboundedQueueTag, const std::string& dir, const std::string& name,
                         uint32_t rollSizeMb)
    : AsyncLogger(std::make_unique<QueueBuffer>(), dir, name, rollSizeMb) {}

AsyncLogger::AsyncLogger(std::unique_ptr<BufferBase> queue, const std::string& dir, const std::string& name,
                         uint32_t rollSizeMb)
    : m_buffer(std::move(queue)), m_writer(dir, name, rollSizeMb) {
    m_thread = std::thread(&AsyncLogger::pop, this);
    m_state.store(READY, std::memory_order_release);
}

AsyncLogger::~AsyncLogger() {
    AsyncLogger* self = this;
    atomic_asynclogger.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    shutdown();
}

void AsyncLogger::shutdown() {
    request_shutdown();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    close_file(KivDeadline::after(kEndPatience));
}

bool AsyncLogger::shutdown(const KivDeadline& deadline) {
    request_shutdown();
    if (!deadline.waitFor([this] { return writer_done(); })) {
        return false;
    }
    // The writer has ended: the join does not wait.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    close_file(deadline);
    return true;
}

void AsyncLogger::request_shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_state.store(SHUTDOWN, std::memory_order_release);
    }
    m_wakeCond.notify_one();
}

void AsyncLogger::add(KivLogLine&& line) {
    m_buffer->push(std::move(line));
    // An awake writer finds the record by itself; waking it costs a system call on the
    // logging thread.
    if (m_asleep.exchange(false, std::memory_order_acq_rel)) {
        // Taken so that the writer, which holds it from its last look until it waits,
        // is waiting when notified.
        { std::lock_guard<std::mutex> lock(m_wakeMutex); }
        m_wakeCond.notify_one();
    }
}

void AsyncLogger::pop() {
    m_writerTid.store(gettid(), std::memory_order_release);
    while (m_state.load(std::memory_order_acquire) == INIT) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    KivLogLine line(LogLevel::INFO, "", "", 0);
    while (m_state.load(std::memory_order_acquire) == READY) {
        if (drain(line)) {
            // Records of a busy daemon come in quick succession: a short nap lets them
            // gather without a wake-up each.
            std::this_thread::sleep_for(kNap);
            continue;
        }
        sleep(line);
    }
    drain_to_the_end(line);
    m_writerDone.store(true, std::memory_order_release);
}

void AsyncLogger::drain_to_the_end(KivLogLine& line) {
    // A record that a producer is still moving in comes once that producer runs again,
    // however long a busy machine keeps it waiting; the ending paths bound their own
    // waits. Only the fault handler, which may run on that very producer, can keep it
    // from coming: then the wait ends once nothing has come for a while.
    auto lastRecord = std::chrono::steady_clock::now();
    for (;;) {
        if (drain(line)) {
            lastRecord = std::chrono::steady_clock::now();
        } else if (!m_buffer->has_unread()) {
            return;
        } else if (m_faultEnd.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() - lastRecord > kLastRecordWait) {
            return;
        } else {
            std::this_thread::sleep_for(kUnfinishedRecordNap);
        }
    }
}

bool AsyncLogger::drain(KivLogLine& line) {
    bool wrote = false;
    while (m_buffer->try_pop(line)) {
        m_writer.append(line);
        wrote = true;
    }
    // The records found together reach the file in one write.
    if (wrote) {
        m_writer.flush_if_due();
    }
    return wrote;
}

void AsyncLogger::sleep(KivLogLine& line) {
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_asleep.exchange(true, std::memory_order_acq_rel);
    // The last look, after the flag is up: a record pushed before it is found here,
    // one pushed after it wakes the writer.
    if (m_buffer->try_pop(line)) {
        m_asleep.store(false, std::memory_order_release);
        lock.unlock();
        m_writer.write(line);
        return;
    }
    // Shutdown is requested under the mutex and is not missed; the bound is for the
    // fatal-signal handler, which requests it without the mutex.
    m_wakeCond.wait_for(lock, std::chrono::seconds(1), [this] {
        return !m_asleep.load(std::memory_order_acquire) || m_state.load(std::memory_order_acquire) != READY;
    });
    m_asleep.store(false, std::memory_order_release);
}

void AsyncLogger::shutdown_from_signal() noexcept {
    m_faultEnd.store(true, std::memory_order_release);
    m_state.store(SHUTDOWN, std::memory_order_release);
    if (m_writerTid.load(std::memory_order_acquire) == gettid()) {
        return;
    }
    const KivDeadline deadline = KivDeadline::after(kEndPatience);
    if (deadline.waitFor([this] { return writer_done(); })) {
        close_file(deadline);
    }
}

bool AsyncLogger::writer_done() const noexcept {
    return m_writerDone.load(std::memory_order_acquire);
}

void AsyncLogger::close_file(const KivDeadline& deadline) noexcept {
    int open = FILE_OPEN;
    if (m_fileState.compare_exchange_strong(open, FILE_CLOSING, std::memory_order_acq_rel)) {
        m_writer.close();
        m_fileState.store(FILE_CLOSED, std::memory_order_release);
        return;
    }
    // Its last bytes go out before this path ends the process.
    deadline.waitFor([this] { return m_fileState.load(std::memory_order_acquire) == FILE_CLOSED; });
}

} // namespace KivAsyncLog
