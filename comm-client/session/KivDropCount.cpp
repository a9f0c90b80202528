/*
 * Keeps the count of drops in a burst, with a burst starting at the first drop after a pass. Both
 * calls only change the count under the lock and hand what is due to say after the lock is let go.
 */
#include "session/KivDropCount.h"

#include <utility>

#include "KivAsyncLog.h"

KivDropCount::KivDropCount(std::string text, std::chrono::milliseconds every)
    : m_text(std::move(text)), m_every(every) {}

void KivDropCount::dropped() {
    std::uint64_t due = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!m_inBurst) {
            m_inBurst = true;
            m_saidAt = now;
        }
        ++m_unsaid;
        // With every at 5000 ms and drops at 0 s, 2 s and 5 s, the third drop finds 5 s since
        // m_saidAt, says 3, restarts the clock and leaves the burst open.
        if (now - m_saidAt >= m_every) {
            due = std::exchange(m_unsaid, 0);
            m_saidAt = now;
        }
    }
    if (due > 0) say(due);
}

void KivDropCount::passed() {
    std::uint64_t due = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Outside a burst there is nothing unsaid, so a pass costs only the lock.
        if (!m_inBurst) return;
        m_inBurst = false;
        due = std::exchange(m_unsaid, 0);
    }
    if (due > 0) say(due);
}

void KivDropCount::say(std::uint64_t count) const { KIV_WARN << m_text << count; }
