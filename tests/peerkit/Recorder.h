#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace peerkit {

// What a peer saw, in order: written on the peers' loop threads, read and
// waited for on the test thread.
template <typename T>
class Recorder {
public:
    using Predicate = std::function<bool(const T&)>;

    void add(T item) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(item));
        }
        m_changed.notify_all();
    }

    std::vector<T> snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

    // Each item in order, under the recorder's lock, without copying them (large bodies).
    void forEach(const std::function<void(const T&)>& visit) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& item : m_items) {
            visit(item);
        }
    }

    size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    // The first item that matches, waiting for one up to timeout.
    std::optional<T> waitFor(const Predicate& matches, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::optional<T> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (const auto& item : m_items) {
                if (matches(item)) {
                    found = item;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // True once at least count items match (all items without a predicate).
    bool waitForCount(size_t count, std::chrono::milliseconds timeout, const Predicate& matches = nullptr) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (const auto& item : m_items) {
                n += !matches || matches(item);
            }
            return n >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
};

} // namespace peerkit
