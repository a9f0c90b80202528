#include "KivAsyncLogger.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "KivAsyncLog.h"

namespace KivAsyncLog {

namespace {

// A process-directed SIGTERM must reach a thread that can wait for the writer
// to finish the queue; the writer thread is started with SIGTERM blocked.
class SigtermBlocked {
public:
    SigtermBlocked() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &m_previous);
    }
    ~SigtermBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SigtermBlocked(const SigtermBlocked&) = delete;
    SigtermBlocked& operator=(const SigtermBlocked&) = delete;

private:
    sigset_t m_previous;
};

constexpr int kSignalWaitMillis = 2000;

} // namespace

AsyncLogger::AsyncLogger(UnboundedQueueTag, const std::string& dir, const std::string& name,
                         uint32_t rollSizeMb)
    : m_buffer(std::make_unique<QueueBuffer>()), m_writer(dir, name, rollSizeMb) {
    m_firstFileOpened = m_writer.is_open();
    {
        SigtermBlocked blocked;
        m_thread = std::thread(&AsyncLogger::pop, this);
    }
    m_state.store(READY, std::memory_order_release);
}

AsyncLogger::~AsyncLogger() {
    AsyncLogger* self = this;
    atomic_asynclogger.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_state.store(SHUTDOWN, std::memory_order_release);
    }
    m_wakeCond.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_writer.close();
}

void AsyncLogger::add(KivLogLine&& line) {
    m_buffer->push(std::move(line));
    m_wakeCond.notify_one();
}

void AsyncLogger::pop() {
    m_writerTid.store(gettid(), std::memory_order_release);
    while (m_state.load(std::memory_order_acquire) == INIT) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    KivLogLine line(LogLevel::INFO, "", "", 0);
    while (m_state.load(std::memory_order_acquire) == READY) {
        if (m_buffer->try_pop(line)) {
            m_writer.write(line);
            continue;
        }
        // Producers notify without the mutex, so a wake-up may be missed; the
        // 1 s bound limits how long a record waits then. Shutdown is requested
        // under the mutex and is not missed.
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        if (m_state.load(std::memory_order_acquire) == READY) {
            m_wakeCond.wait_for(lock, std::chrono::seconds(1));
        }
    }
    while (m_buffer->try_pop(line)) {
        m_writer.write(line);
    }
    m_writerDone.store(true, std::memory_order_release);
}

void AsyncLogger::shutdown_from_signal() noexcept {
    m_state.store(SHUTDOWN, std::memory_order_release);
    if (m_writerTid.load(std::memory_order_acquire) == gettid()) {
        return;
    }
    const timespec step{0, 1000000};
    for (int waited = 0; waited < kSignalWaitMillis && !m_writerDone.load(std::memory_order_acquire);
         ++waited) {
        nanosleep(&step, nullptr);
    }
    if (m_writerDone.load(std::memory_order_acquire)) {
        m_writer.close();
    }
}

} // namespace KivAsyncLog
