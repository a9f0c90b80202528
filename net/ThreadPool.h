#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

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
    // Everything the workers touch. A worker shares it with the pool, so a pool that
    // is released from one of its own tasks (its last owner went with the task) lets
    // that worker finish safely: the worker is detached, not joined.
    struct State;

    const std::shared_ptr<State> m_state;
};

}  // namespace net
