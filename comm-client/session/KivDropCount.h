#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// Frames that are dropped in bursts, said in one WARN record per burst with their
// count: when the burst ends (a frame goes through again, or the owner ends) and,
// while it goes on, with the first drop that comes `every` after the burst began or
// was last said, so that a peer that never takes again is not silent. Callable from
// any thread; the record is written outside the count's own lock.
class KivDropCount {
public:
    static constexpr std::chrono::milliseconds kSayEvery{5000};

    // text comes before the count in the record.
    explicit KivDropCount(std::string text, std::chrono::milliseconds every = kSayEvery);

    void dropped();
    void passed();
    // The owner ends: what is unsaid is said.
    void end() { passed(); }

private:
    void say(std::uint64_t count) const;

    const std::string m_text;
    const std::chrono::milliseconds m_every;
    std::mutex m_mutex;
    std::uint64_t m_unsaid = 0;                      // guarded by m_mutex
    bool m_inBurst = false;                          // guarded by m_mutex
    std::chrono::steady_clock::time_point m_saidAt;  // guarded by m_mutex: burst begun or last said
};
