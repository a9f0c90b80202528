#include "net/EventLoop.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace net {

struct EventLoop::Timer {
    Timer(asio::io_context& context, int timeoutMs, TimerCallback callback, uint32_t repeatCount)
        : timer(context), period(std::max(timeoutMs, 0)), cb(std::move(callback)), remaining(repeatCount) {}

    asio::steady_timer timer;
    std::chrono::milliseconds period;
    TimerCallback cb;
    uint32_t remaining;
};

EventLoop::EventLoop() : m_work(asio::make_work_guard(m_context)) {}

EventLoop::~EventLoop() = default;

void EventLoop::run() {
    m_running.store(true);
    // Also when a handler's exception ends the run.
    struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running.store(false); }
    } ended{m_running};
    m_context.run();
}

void EventLoop::stop() { m_context.stop(); }

void EventLoop::quit() {
    runInLoop([this] {
        m_quitting = true;
        m_timers.clear();
        m_work.reset();
    });
}

bool EventLoop::isInLoopThread() const { return m_work.get_executor().running_in_this_thread(); }

void EventLoop::assertInLoopThread() const { assert(!m_running.load() || isInLoopThread()); }

void EventLoop::runInLoop(Functor fn) {
    if (isInLoopThread()) {
        fn();
    } else {
        queueInLoop(std::move(fn));
    }
}

void EventLoop::queueInLoop(Functor fn) { asio::post(m_context, std::move(fn)); }

TimerID EventLoop::generateTimerID() { return m_nextTimerID.fetch_add(1, std::memory_order_relaxed); }

TimerID EventLoop::setTimer(int timeout_ms, TimerCallback cb, uint32_t repeat, TimerID id) {
    if (repeat == 0) {
        return id;
    }
    // The asio timer is made on the loop thread, like every object of the loop.
    runInLoop([this, id, timeout_ms, cb = std::move(cb), repeat]() mutable {
        addTimerInLoop(id, std::make_shared<Timer>(m_context, timeout_ms, std::move(cb), repeat));
    });
    return id;
}

TimerID EventLoop::setTimeout(int timeout_ms, TimerCallback cb) {
    return setTimer(timeout_ms, std::move(cb), 1, generateTimerID());
}

TimerID EventLoop::setInterval(int interval_ms, TimerCallback cb) {
    return setTimer(interval_ms, std::move(cb), kInfinite, generateTimerID());
}

void EventLoop::killTimer(TimerID id) {
    // Destroying the asio timer cancels its wait; the handler then finds its
    // timer gone.
    runInLoop([this, id] { m_timers.erase(id); });
}

void EventLoop::addTimerInLoop(TimerID id, std::shared_ptr<Timer> timer) {
    if (m_quitting) {
        return;
    }
    m_timers[id] = timer;
    armTimer(id, timer);
}

void EventLoop::armTimer(TimerID id, const std::shared_ptr<Timer>& timer) {
    timer->timer.expires_after(timer->period);
    timer->timer.async_wait([this, id, weak = std::weak_ptr<Timer>(timer)](const asio::error_code& ec) {
        auto fired = weak.lock();
        if (!ec && fired) {
            fireTimer(id, fired);
        }
    });
}

void EventLoop::fireTimer(TimerID id, const std::shared_ptr<Timer>& timer) {
    // A wait that completed just before a kill or a replacement is still
    // delivered; only the timer registered under the id may run.
    auto it = m_timers.find(id);
    if (it == m_timers.end() || it->second != timer) {
        return;
    }
    const bool last = timer->remaining != kInfinite && --timer->remaining == 0;
    if (last) {
        m_timers.erase(it);
    }
    timer->cb(id);
    if (last) {
        return;
    }
    // The callback may have killed or replaced its own timer.
    it = m_timers.find(id);
    if (it != m_timers.end() && it->second == timer) {
        armTimer(id, timer);
    }
}

} // namespace net
