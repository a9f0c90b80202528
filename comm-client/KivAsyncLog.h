#pragma once

// The log statement API: test the level, build a record, stream its arguments,
// hand it over.
//
//     KIV_INFO << "connected to " << host << port;
//
// A statement whose level is filtered out evaluates none of its arguments.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KivLogLine.h"

namespace KivAsyncLog {

class AsyncLogger;

// Settings the file logger reads once, when it is constructed.
struct STKivLogConfig {
    int flushInterval;  // seconds between time-based flushes; 0 flushes after every record
    int flushThreshold; // KiB of unflushed output that force a flush
    int keptFiles;      // newest directory entries kept when pruning
    int reserved;       // read by nothing
};

extern std::unique_ptr<STKivLogConfig> m_logConfigPtr;
extern std::atomic<uint32_t> loglevel;
extern std::function<void(std::string)> m_callback;
extern std::unique_ptr<AsyncLogger> asynclogger;
extern std::atomic<AsyncLogger*> atomic_asynclogger;

inline bool is_logged(LogLevel level) {
    return static_cast<uint32_t>(level) >= loglevel.load(std::memory_order_relaxed);
}

// Echoes the record through m_callback and queues it for the log-writer thread.
struct LogHandover {
    bool operator==(KivLogLine& line);
    bool operator==(KivLogLine&& line) { return *this == line; }
};

} // namespace KivAsyncLog

// The build defines KIV_LOG_FILE per source file as its path relative to the
// source tree, without extension.
#ifndef KIV_LOG_FILE
#define KIV_LOG_FILE __FILE__
#endif

// A log statement: `KIV_DEBUG << "text " << number;`. A const char array is taken
// for a string literal and kept by address until the writer renders it: stream other
// character buffers as std::string or through a pointer, which copy the text.
#define KIV_LOG(level) KIV_LOG_AS(level, __func__)
// A record under the name of the function it speaks for: for a step that logs on behalf
// of the public call whose work it does later.
#define KIV_LOG_AS(level, function)                                                                \
    KivAsyncLog::is_logged(level) &&                                                               \
        KivAsyncLog::LogHandover() == KivAsyncLog::KivLogLine(level, KIV_LOG_FILE, function, __LINE__)

#define KIV_INFO KIV_LOG(KivAsyncLog::LogLevel::INFO)
#define KIV_DEBUG KIV_LOG(KivAsyncLog::LogLevel::DEBUG)
#define KIV_WARN KIV_LOG(KivAsyncLog::LogLevel::WARN)
#define KIV_ERROR KIV_LOG(KivAsyncLog::LogLevel::ERROR)
