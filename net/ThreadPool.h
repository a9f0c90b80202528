#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace net {

// Fire-and-forget worker pool. Between a minimum and a maximum of workers: a worker
// that has had no task for the idle time leaves while more than the minimum exist,
// and one more starts whenever queued work outnumbers the idle workers.
class ThreadPool {
public:
    using Task = std::function<void()>;

    // minThreads is raised to 1 and maxThreads to minThreads when smaller.
    ThreadPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds maxIdle);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts `threads` workers, limited to [min, max]; does nothing while running.
    void start(std::size_t threads);
    // Wakes every worker, waits for the running tasks to end and drops the queued ones.
    void stop();
    // Queues a task and never waits for it; restarts a stopped pool with the minimum.
    // Empty tasks are ignored. A task that throws ends only itself.
    void commit(Task task);

    std::size_t currentThreads() const;
    std::size_t idleThreads() const;
    std::size_t queuedTasks() const;

private:
    using WorkerList = std::list<std::thread>;

    void startLocked(std::size_t threads);
    bool addWorkerLocked();
    void workerLoop(WorkerList::iterator self, std::uint64_t generation);
    static void joinAll(WorkerList& workers);

    const std::size_t m_minThreads;
    const std::size_t m_maxThreads;
    const std::chrono::milliseconds m_maxIdle;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    WorkerList m_workers;   // workers of the current generation
    WorkerList m_finished;  // workers that left after idling, still to be joined
    std::size_t m_threads = 0;
    std::size_t m_idle = 0;  // workers not running a task
    // A stop starts a new generation: workers of an older one leave without
    // touching the counters, which then belong to the restarted pool.
    std::uint64_t m_generation = 0;
    bool m_running = false;
};

}  // namespace net
