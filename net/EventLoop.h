#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace net {

using TimerID = uint64_t;
using TimerCallback = std::function<void(TimerID)>;
using Functor = std::function<void()>;

// Repeat count of a timer that never ends; also the retry count without limit.
constexpr uint32_t kInfinite = 4294967295u;

// One event loop over an io_context. Every object that belongs to the loop
// (sockets, timers) is touched only on the thread that runs it; other threads
// hand work over with runInLoop/queueInLoop. Hold it in a shared_ptr: channels
// keep a weak reference so that writes after the loop is gone are dropped.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs queued work, timers and I/O until stop(). Work queued before run()
    // runs first.
    void run();
    // Callable from any thread; run() returns soon after, queued work that has
    // not run yet is dropped.
    void stop();
    // The orderly end, callable from any thread: drops every timer, takes no
    // new ones, and lets run() return once no queued work and no pending
    // operation is left. Close the loop's sockets first.
    void quit();
    bool isInLoopThread() const;
    // Asserts that the caller may touch the loop's objects: it runs the loop, or no
    // thread does (before run(), or after it has returned).
    void assertInLoopThread() const;

    void runInLoop(Functor fn);   // at once on the loop thread, else queued
    void queueInLoop(Functor fn); // always queued

    // Timers: callable from any thread, the callbacks run on the loop thread.
    // A timer counts from the moment the loop takes it up, so one set before
    // run() starts counting when the loop starts. repeat is the number of runs
    // of the callback (kInfinite: endless, 0: nothing is set). Setting an id
    // that is in use replaces that timer.
    TimerID setTimer(int timeout_ms, TimerCallback cb, uint32_t repeat, TimerID id);
    TimerID setTimeout(int timeout_ms, TimerCallback cb);
    TimerID setInterval(int interval_ms, TimerCallback cb);
    void killTimer(TimerID id);
    // Fresh ids for setTimeout/setInterval; never 0, so explicit ids such as 0
    // can be chosen without meeting a generated one.
    TimerID generateTimerID();

    asio::io_context& context() { return m_context; }

private:
    struct Timer;
    void addTimerInLoop(TimerID id, std::shared_ptr<Timer> timer);
    void armTimer(TimerID id, const std::shared_ptr<Timer>& timer);
    void fireTimer(TimerID id, const std::shared_ptr<Timer>& timer);

    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::atomic<TimerID> m_nextTimerID{1};
    std::atomic<bool> m_running{false}; // a thread is inside run()
    // Loop thread only.
    std::map<TimerID, std::shared_ptr<Timer>> m_timers;
    bool m_quitting = false;
};

using EventLoopPtr = std::shared_ptr<EventLoop>;

} // namespace net
