#pragma once

#include <openssl/err.h>

namespace crypto {

// Our calls report failure through their results; what OpenSSL queued on the
// way must not linger on the thread for unrelated code to pick up later.
class ErrorQueueGuard {
public:
    ErrorQueueGuard() = default;
    ErrorQueueGuard(const ErrorQueueGuard&) = delete;
    ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

} // namespace crypto
