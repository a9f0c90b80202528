#pragma once

#include <cstddef>

namespace net {

// The bytes of one read, handed to a channel's read handler. They stay valid
// only during the handler call.
struct Buffer {
    const char* base;
    size_t len;

    const char* data() const { return base; }
    size_t size() const { return len; }
};

} // namespace net
