#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace kivtest {

// Set when the owner of a thread asks it to stop.
using StopFlag = std::atomic<bool>;

// A test's own thread, joined on every way out of the test. A std::thread that is still
// joinable when it is destroyed ends the process: a failed ASSERT or an exception between
// the start and join() would abort the whole test binary without a message, and every
// later test in it. As std::jthread does, the end first asks the thread to stop: a body
// that takes a `const StopFlag&` and runs until the test says so ends then too.
class JoiningThread {
public:
    JoiningThread() = default;
    template <typename Body, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, JoiningThread>>>
    explicit JoiningThread(Body&& body)
        : m_stop(std::make_unique<StopFlag>(false)),
          m_thread([stop = m_stop.get(), body = std::forward<Body>(body)]() mutable {
              if constexpr (std::is_invocable_v<std::decay_t<Body>&, const StopFlag&>) {
                  body(*stop);
              } else {
                  body();
              }
          }) {}
    JoiningThread(JoiningThread&&) noexcept = default;
    JoiningThread& operator=(JoiningThread&& other) noexcept {
        stop();
        m_stop = std::move(other.m_stop);
        m_thread = std::move(other.m_thread);
        return *this;
    }
    ~JoiningThread() { stop(); }

    // Waits for the thread to end by itself.
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Asks the thread to stop, then waits for it.
    void stop() {
        if (m_stop) m_stop->store(true);
        join();
    }

private:
    std::unique_ptr<StopFlag> m_stop;  // apart, so that a move leaves it where the thread reads it
    std::thread m_thread;
};

}  // namespace kivtest
