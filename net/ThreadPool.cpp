#include "net/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace net {

struct ThreadPool::State : std::enable_shared_from_this<State> {
    using WorkerList = std::list<std::thread>;

    State(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds maxIdle)
        : minThreads(std::max<std::size_t>(minThreads, 1)),
          maxThreads(std::max(maxThreads, this->minThreads)),
          maxIdle(maxIdle) {}

    void startLocked(std::size_t count) {
        running = true;
        count = std::clamp(count, minThreads, maxThreads);
        for (std::size_t i = 0; i < count; ++i) {
            if (!addWorkerLocked()) break;
        }
    }

    bool addWorkerLocked() {
        // A thread that cannot be started leaves the task to the existing workers;
        // the caller, often an event loop, must not be ended by it.
        try {
            const auto self = workers.emplace(workers.end());
            try {
                *self = std::thread(&State::workerLoop, shared_from_this(), self, generation);
            } catch (...) {
                workers.erase(self);
                throw;
            }
        } catch (const std::exception&) {
            return false;
        }
        ++threads;
        ++idle;
        return true;
    }

    // One worker at a time looks for the next task for a moment before it sleeps:
    // tasks that come in quick succession then cost no wake-up each. On a single CPU
    // the spin would only keep the committing thread from running.
    void spinForTask(std::unique_lock<std::mutex>& lock, std::uint64_t generation) {
        if (!kSpinPays || spinning > 0 || !queue.empty() || generation != this->generation) return;
        ++spinning;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpinTime;
        while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        }
        lock.lock();
        // A stop in between has reset the count for the next generation.
        if (generation == this->generation) --spinning;
    }

    // The worker holds the state, not the pool: the pool may be gone before it ends.
    static void workerLoop(std::shared_ptr<State> state, WorkerList::iterator self, std::uint64_t generation) {
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            state->spinForTask(lock, generation);
            const bool hasTask = state->wake.wait_for(lock, state->maxIdle, [&] {
                return generation != state->generation || !state->queue.empty();
            });
            if (generation != state->generation) return;
            if (!hasTask) {
                if (state->threads > state->minThreads) {
                    --state->threads;
                    --state->idle;
                    state->finished.splice(state->finished.end(), state->workers, self);
                    return;
                }
                continue;
            }
            --state->idle;
            Task task = std::move(state->queue.front());
            state->queue.pop_front();
            state->queued.store(state->queue.size(), std::memory_order_release);
            lock.unlock();
            try {
                task();
            } catch (...) {
                // The task's failure is its own; the worker goes on.
            }
            task = nullptr;  // release the captures outside the lock
            lock.lock();
            if (generation != state->generation) return;
            ++state->idle;
        }
    }

    // A worker that stops or releases its own pool is detached: it cannot join itself,
    // and it ends on its own once it sees the new generation.
    static void joinAll(WorkerList& list) {
        for (auto& worker : list) {
            if (!worker.joinable()) continue;
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    const std::size_t minThreads;
    const std::size_t maxThreads;
    const std::chrono::milliseconds maxIdle;

    static constexpr std::chrono::microseconds kSpinTime{50};
    static inline const bool kSpinPays = std::thread::hardware_concurrency() > 1;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> queue;
    std::atomic<std::size_t> queued{0};  // queue.size(), for the spinning worker
    std::size_t spinning = 0;            // workers looking for a task without the lock
    WorkerList workers;   // workers of the current generation
    WorkerList finished;  // workers that left after idling, still to be joined
    std::size_t threads = 0;
    std::size_t idle = 0;  // workers not running a task
    // A stop starts a new generation: workers of an older one leave without
    // touching the counters, which then belong to the restarted pool.
    std::uint64_t generation = 0;
    bool running = false;
};

ThreadPool::ThreadPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds maxIdle)
    : m_state(std::make_shared<State>(minThreads, maxThreads, maxIdle)) {}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::start(std::size_t threads) {
    State::WorkerList finished;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        finished.splice(finished.end(), m_state->finished);
        if (!m_state->running) m_state->startLocked(threads);
    }
    State::joinAll(finished);
}

void ThreadPool::stop() {
    State::WorkerList workers;
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->running = false;
        ++m_state->generation;
        m_state->threads = 0;
        m_state->idle = 0;
        // Spinners of this generation leave without a task; commits after a restart
        // must not count on them.
        m_state->spinning = 0;
        dropped.swap(m_state->queue);
        m_state->queued.store(0, std::memory_order_release);
        workers.splice(workers.end(), m_state->workers);
        workers.splice(workers.end(), m_state->finished);
    }
    m_state->wake.notify_all();
    State::joinAll(workers);
    // Dropped tasks are destroyed here, outside the lock: their captures may commit again.
}

void ThreadPool::commit(Task task) {
    if (!task) return;
    State::WorkerList finished;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_state->running) m_state->startLocked(m_state->minThreads);
        if (m_state->idle <= m_state->queue.size() && m_state->threads < m_state->maxThreads) {
            m_state->addWorkerLocked();
        }
        m_state->queue.push_back(std::move(task));
        m_state->queued.store(m_state->queue.size(), std::memory_order_release);
        // A spinning worker takes the task without being woken.
        wake = m_state->queue.size() > m_state->spinning;
        finished.splice(finished.end(), m_state->finished);
    }
    if (wake) m_state->wake.notify_one();
    State::joinAll(finished);
}

std::size_t ThreadPool::currentThreads() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->threads;
}

std::size_t ThreadPool::idleThreads() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->idle;
}

std::size_t ThreadPool::queuedTasks() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->queue.size();
}

}  // namespace net
