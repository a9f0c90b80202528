#pragma once

#include <time.h>

#include <chrono>

// A point in time on the monotonic clock that the ending paths of the daemon wait
// towards, so that waits one after another share one bound instead of adding up.
// Async-signal-safe: the fault handler waits with it too (steady_clock is
// clock_gettime(CLOCK_MONOTONIC), the polls sleep with nanosleep).
class KivDeadline {
public:
    using Clock = std::chrono::steady_clock;

    static KivDeadline after(std::chrono::milliseconds span) noexcept { return KivDeadline(Clock::now() + span); }
    static KivDeadline never() noexcept { return KivDeadline(Clock::time_point::max()); }

    bool passed() const noexcept { return Clock::now() >= m_at; }
    Clock::time_point at() const noexcept { return m_at; }

    // Polls done() every millisecond until it holds or the deadline passes; its last result.
    template <typename Condition>
    bool waitFor(Condition done) const noexcept {
        const timespec step{0, 1000000};
        while (!done()) {
            if (passed()) return done();
            nanosleep(&step, nullptr);
        }
        return true;
    }

private:
    explicit KivDeadline(Clock::time_point at) noexcept : m_at(at) {}

    Clock::time_point m_at;
};
