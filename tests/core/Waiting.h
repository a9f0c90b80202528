#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivtest {

// Polls until the condition holds or the deadline passes; returns the last result.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Bulk work (many bytes, frames or answers) may take minutes on a busy machine, so it
// is waited for while it moves rather than for a fixed time: a fault shows as a stall.

// How long bulk work through the daemon may stand still before a wait for it fails. Its
// longest steps show on no connection while they run: a body of 64 MiB encrypted or
// decrypted takes some seconds under the sanitizers alone, took up to 68 s with the
// machine at load 25 on 8 cores, and CI runs busier still.
inline constexpr std::chrono::seconds kBulkStall{300};

// One measure of how far bulk work has come: a count that grows while the work moves.
struct Progress {
    std::string what;  // "bytes the server received"
    std::function<std::uint64_t()> count;
};

// Watches measures of bulk work; it has stalled once none of them has reached a new
// high for stallLimit. Counts that go down and up again are not progress.
class ProgressWatch {
public:
    explicit ProgressWatch(std::vector<Progress> measures, std::chrono::milliseconds stallLimit = kBulkStall)
        : m_stallLimit(stallLimit),
          m_start(std::chrono::steady_clock::now()),
          m_lastMove(m_start),
          m_lastRead(m_start) {
        for (auto& measure : measures) {
            const std::uint64_t now = measure.count();
            m_measures.push_back({std::move(measure), now, now});
        }
    }

    // False once no measure has grown for the stall limit. Reads them at most every
    // 100 ms: some are costly (a log parsed), and a stall is a matter of seconds.
    bool moving() {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastRead < std::chrono::milliseconds(100)) return now - m_lastMove < m_stallLimit;
        m_lastRead = now;
        for (auto& measure : m_measures) {
            const std::uint64_t count = measure.progress.count();
            if (count > measure.high) {
                measure.high = count;
                m_lastMove = now;
            }
        }
        return now - m_lastMove < m_stallLimit;
    }

    // How far each measure came, and for how long nothing moved.
    std::string report() const {
        using std::chrono::duration_cast;
        using Seconds = std::chrono::duration<double>;
        const auto now = std::chrono::steady_clock::now();
        std::ostringstream text;
        text.precision(3);
        text << "no progress for " << duration_cast<Seconds>(now - m_lastMove).count() << " s of the "
             << duration_cast<Seconds>(m_stallLimit).count() << " s allowed, "
             << duration_cast<Seconds>(now - m_start).count() << " s after the wait began";
        const char* separator = ": ";
        for (const auto& measure : m_measures) {
            text << separator << measure.high << " " << measure.progress.what << " (from " << measure.first << ")";
            separator = ", ";
        }
        return text.str();
    }

private:
    struct Measure {
        Progress progress;
        std::uint64_t first;
        std::uint64_t high;
    };

    const std::chrono::milliseconds m_stallLimit;
    const std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastMove;
    std::chrono::steady_clock::time_point m_lastRead;
    std::vector<Measure> m_measures;
};

// Polls done() until it holds, for as long as the work keeps moving; the failure says
// how far each measure came and how long the work had stood still.
inline ::testing::AssertionResult waitWhileProgressing(const std::function<bool()>& done,
                                                       std::vector<Progress> progress,
                                                       std::chrono::milliseconds stallLimit = kBulkStall) {
    ProgressWatch watch(std::move(progress), stallLimit);
    while (!done()) {
        if (!watch.moving()) {
            if (done()) break;
            return ::testing::AssertionFailure() << watch.report();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionSuccess();
}

// Holds the tasks that pass() it until open() is called.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

}  // namespace kivtest
