#pragma once

#include "net/EventLoop.h"

#include <cstdint>

namespace net {

enum class ReconnectPolicy : uint32_t {
    Fixed = 0,    // always the minimum delay
    Linear = 1,   // minimum, 2 x minimum, 3 x minimum ...
    Doubling = 2, // minimum, doubled on each retry
};

// When and how often a client connects again after a failed attempt or a loss.
// Every delay is capped at maxDelayMs; the count of retries starts again after
// each successful connection.
struct ReconnectSetting {
    uint32_t minDelayMs = 1000;
    uint32_t maxDelayMs = 10000;
    ReconnectPolicy delayPolicy = ReconnectPolicy::Doubling;
    uint32_t maxRetryCount = kInfinite;
};

// The delay before retry number retry (counted from 1).
uint32_t reconnectDelayMs(const ReconnectSetting& setting, uint32_t retry);

} // namespace net
