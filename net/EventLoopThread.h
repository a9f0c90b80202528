#pragma once

#include "net/EventLoop.h"

#include <functional>
#include <thread>

namespace net {

// A loop with a thread of its own that runs it.
class EventLoopThread {
public:
    EventLoopThread();
    // Stops the loop and joins its thread; never destroy it on that thread.
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    // Starts the thread (once for the life of the object); with
    // waitThreadStarted, returns once the thread is about to run the loop.
    void start(bool waitThreadStarted = true);
    // Callable from any thread; waitThreadStopped joins (not from the loop thread).
    void stop(bool waitThreadStopped = false);
    void join();
    // Runs lastTask as the loop's last task, then joins the thread; a no-op when the
    // thread does not run. Not from the loop thread.
    void finishWith(std::function<void()> lastTask);
    bool isRunning() const { return m_thread.joinable(); }

    const EventLoopPtr& loop() const { return m_loop; }

private:
    const EventLoopPtr m_loop;
    std::thread m_thread; // touched by the owning thread only
};

} // namespace net
