#include "net/ThreadPool.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace net {

ThreadPool::ThreadPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds maxIdle)
    : m_minThreads(std::max<std::size_t>(minThreads, 1)),
      m_maxThreads(std::max(maxThreads, m_minThreads)),
      m_maxIdle(maxIdle) {}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::start(std::size_t threads) {
    WorkerList finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.splice(finished.end(), m_finished);
        if (!m_running) startLocked(threads);
    }
    joinAll(finished);
}

void ThreadPool::stop() {
    WorkerList workers;
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        ++m_generation;
        m_threads = 0;
        m_idle = 0;
        dropped.swap(m_queue);
        workers.splice(workers.end(), m_workers);
        workers.splice(workers.end(), m_finished);
    }
    m_wake.notify_all();
    joinAll(workers);
    // Dropped tasks are destroyed here, outside the lock: their captures may commit again.
}

void ThreadPool::commit(Task task) {
    if (!task) return;
    WorkerList finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) startLocked(m_minThreads);
        if (m_idle <= m_queue.size() && m_threads < m_maxThreads) addWorkerLocked();
        m_queue.push_back(std::move(task));
        finished.splice(finished.end(), m_finished);
    }
    m_wake.notify_one();
    joinAll(finished);
}

std::size_t ThreadPool::currentThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

std::size_t ThreadPool::idleThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle;
}

std::size_t ThreadPool::queuedTasks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void ThreadPool::startLocked(std::size_t threads) {
    m_running = true;
    const std::size_t count = std::clamp(threads, m_minThreads, m_maxThreads);
    for (std::size_t i = 0; i < count; ++i) {
        if (!addWorkerLocked()) break;
    }
}

bool ThreadPool::addWorkerLocked() {
    // A thread that cannot be started leaves the task to the existing workers;
    // the caller, often an event loop, must not be ended by it.
    try {
        const auto self = m_workers.emplace(m_workers.end());
        try {
            *self = std::thread(&ThreadPool::workerLoop, this, self, m_generation);
        } catch (...) {
            m_workers.erase(self);
            throw;
        }
    } catch (const std::exception&) {
        return false;
    }
    ++m_threads;
    ++m_idle;
    return true;
}

void ThreadPool::workerLoop(WorkerList::iterator self, std::uint64_t generation) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const bool hasTask = m_wake.wait_for(lock, m_maxIdle, [&] {
            return generation != m_generation || !m_queue.empty();
        });
        if (generation != m_generation) return;
        if (!hasTask) {
            if (m_threads > m_minThreads) {
                --m_threads;
                --m_idle;
                m_finished.splice(m_finished.end(), m_workers, self);
                return;
            }
            continue;
        }
        --m_idle;
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // The task's failure is its own; the worker goes on.
        }
        task = nullptr;  // release the captures outside the lock
        lock.lock();
        if (generation != m_generation) return;
        ++m_idle;
    }
}

void ThreadPool::joinAll(WorkerList& workers) {
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

}  // namespace net
