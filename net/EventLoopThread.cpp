/*
 * Owns a loop, made with the object, and one thread that runs it. start launches that thread at
 * most once per object. stop asks the loop to stop and may join. finishWith queues a final task
 * that also quits the loop, then joins. The destructor stops and joins.
 */
#include "net/EventLoopThread.h"

#include <cassert>
#include <future>

namespace net {

EventLoopThread::EventLoopThread() : m_loop(std::make_shared<EventLoop>()) {}

EventLoopThread::~EventLoopThread() { stop(true); }

void EventLoopThread::start(bool waitThreadStarted) {
    if (m_thread.joinable()) {
        return;
    }
    std::promise<void> running;
    auto started = running.get_future();
    m_thread = std::thread([loop = m_loop, running = std::move(running)]() mutable {
        // Signalled before run(), so a waiting start() returns once this thread is about to enter
        // the loop. The lambda holds its own shared pointer to the loop.
        running.set_value();
        loop->run();
    });
    if (waitThreadStarted) {
        started.wait();
    }
}

void EventLoopThread::stop(bool waitThreadStopped) {
    m_loop->stop();
    if (waitThreadStopped) {
        join();
    }
}

void EventLoopThread::join() {
    if (m_thread.joinable()) {
        assert(m_thread.get_id() != std::this_thread::get_id());
        m_thread.join();
    }
}

void EventLoopThread::finishWith(std::function<void()> lastTask) {
    if (!isRunning()) {
        return;
    }
    assert(!m_loop->isInLoopThread());
    // A raw loop pointer is enough here: finishWith joins before returning, and this object keeps
    // m_loop alive for longer.
    m_loop->queueInLoop([loop = m_loop.get(), lastTask = std::move(lastTask)] {
        lastTask();
        loop->quit();
    });
    join();
}

} // namespace net
