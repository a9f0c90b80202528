/*
 * Computes the wait before a reconnect attempt from the policy, the retry number and the minimum
 * and maximum delays.
 */
#include "net/ReconnectSetting.h"

#include <algorithm>

namespace net {

uint32_t reconnectDelayMs(const ReconnectSetting& setting, uint32_t retry) {
    const uint64_t minDelay = setting.minDelayMs;
    // Retry 0 and retry 1 both give zero steps, so both wait the minimum.
    const uint64_t steps = std::max<uint32_t>(retry, 1) - 1;
    uint64_t delay = minDelay;
    switch (setting.delayPolicy) {
    case ReconnectPolicy::Fixed:
        break;
    case ReconnectPolicy::Linear:
        delay = minDelay * (steps + 1);
        break;
    case ReconnectPolicy::Doubling:
        // Past 32 doublings any 32-bit cap is reached anyway.
        delay = minDelay << std::min<uint64_t>(steps, 32);
        break;
    }
    // The cap is never below the minimum. With Doubling, min 1000 and max 10000: retry 4 gives
    // 1000 << 3 = 8000; retry 5 gives 16000, capped to 10000.
    return static_cast<uint32_t>(std::min<uint64_t>(delay, std::max(setting.maxDelayMs, setting.minDelayMs)));
}

} // namespace net
