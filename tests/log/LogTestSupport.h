#pragma once

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KivAsyncLog.h"

namespace logtest {

// A fresh directory under the system's temporary directory, removed with its
// content at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivlog.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // With the trailing '/' that the log expects of a directory.
    std::string dir() const { return m_path.string() + "/"; }
    std::filesystem::path path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of a log text: each is "header\narguments", the empty line that
// ends every record removed.
inline std::vector<std::string> split_records(const std::string& text) {
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t end; (end = text.find("\n\n", start)) != std::string::npos; start = end + 2) {
        records.push_back(text.substr(start, end - start));
    }
    if (start != text.size()) {
        records.push_back(text.substr(start)); // an incomplete last record
    }
    return records;
}

// The argument line of one record.
inline std::string arguments_of(const std::string& record) {
    const size_t newline = record.find('\n');
    return newline == std::string::npos ? std::string() : record.substr(newline + 1);
}

inline bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The four bracketed fields of a record's header line.
struct Header {
    std::string time; // "YYYY-MM-DD HH:MM:SS.uuuuuu"
    std::string level;
    std::string thread;
    std::string location; // "file:function:line行"
    std::string rest;     // what follows the header line
};

// Splits a record at its header line; empty unless every field has its form.
inline std::optional<Header> parse_header(const std::string& record) {
    Header header;
    std::string* fields[] = {&header.time, &header.level, &header.thread, &header.location};
    size_t at = 0;
    for (std::string* field : fields) {
        const size_t close = record.find(']', at);
        if (record.compare(at, 1, "[") != 0 || close == std::string::npos) {
            return std::nullopt;
        }
        *field = record.substr(at + 1, close - at - 1);
        at = close + 1;
    }
    if (record.compare(at, 1, "\n") != 0) {
        return std::nullopt;
    }
    header.rest = record.substr(at + 1);
    std::tm parts{};
    const char* end = strptime(header.time.c_str(), "%Y-%m-%d %H:%M:%S.", &parts);
    if (header.time.size() != 26 || end != header.time.c_str() + 20 || !all_digits(header.time.substr(20)) ||
        !all_digits(header.thread)) {
        return std::nullopt;
    }
    return header;
}

// Record `number`, `size` bytes of text; its argument line starts "n<number>:".
inline KivAsyncLog::KivLogLine numbered_record(uint64_t number, uint64_t size) {
    const std::string tag = "n" + std::to_string(number) + ":";
    KivAsyncLog::KivLogLine probe(KivAsyncLog::LogLevel::INFO, "w", "w", 1);
    probe << tag;
    const uint64_t base = probe.getLineLogInfo().size();
    KivAsyncLog::KivLogLine line(KivAsyncLog::LogLevel::INFO, "w", "w", 1);
    line << tag + std::string(size - base, 'r');
    EXPECT_EQ(line.getLineLogInfo().size(), size);
    return line;
}

// The numbers of the records of a log text read from `source`; fails the test unless
// the text is a sequence of whole records, record n of `size_of(n)` bytes.
inline std::vector<uint64_t> record_numbers_in(const std::string& text, const std::string& source,
                                               const std::function<uint64_t(uint64_t)>& size_of) {
    std::vector<uint64_t> numbers;
    uint64_t offset = 0;
    for (const std::string& record : split_records(text)) {
        const std::string arguments = arguments_of(record);
        const bool numbered = parse_header(record) && arguments.rfind("n", 0) == 0 && arguments.size() > 1 &&
                              std::isdigit(static_cast<unsigned char>(arguments[1]));
        if (!numbered || record.size() + 2 != size_of(std::stoull(arguments.substr(1))) ||
            text.compare(offset + record.size(), 2, "\n\n") != 0) {
            ADD_FAILURE() << "not a whole record at offset " << offset << " of " << source << ": "
                          << record.substr(0, 60);
            break;
        }
        numbers.push_back(std::stoull(arguments.substr(1)));
        offset += record.size() + 2;
    }
    return numbers;
}

inline std::vector<uint64_t> record_numbers(const std::filesystem::path& file,
                                            const std::function<uint64_t(uint64_t)>& size_of) {
    return record_numbers_in(read_file(file), file.string(), size_of);
}

inline std::vector<uint64_t> record_numbers(const std::filesystem::path& file, uint64_t size) {
    return record_numbers(file, [size](uint64_t) { return size; });
}

inline bool rising(const std::vector<uint64_t>& numbers) {
    return std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end();
}

inline std::vector<uint64_t> numbers_from(uint64_t first, uint64_t count) {
    std::vector<uint64_t> numbers;
    for (uint64_t i = 0; i < count; ++i) {
        numbers.push_back(first + i);
    }
    return numbers;
}

// Spins (yielding) until `condition` holds; false once `deadline` has passed.
inline bool spin_until(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline) {
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Threads that run code under test, `body(i)` on thread i, waited for a bounded
// time. Threads still running then are stuck in that code and cannot be stopped:
// they are let go, so what they use must be held by `body`, not by the test.
class BoundedThreads {
public:
    BoundedThreads(unsigned count, std::function<void(unsigned)> body)
        : m_count(count), m_ends(std::make_shared<Ends>()) {
        for (unsigned i = 0; i < count; ++i) {
            m_threads.emplace_back([ends = m_ends, body, i] {
                body(i);
                std::lock_guard<std::mutex> lock(ends->mutex);
                ++ends->count;
                ends->changed.notify_all();
            });
        }
    }
    // A test that failed before waiting still must not wait for ever.
    ~BoundedThreads() {
        if (!m_threads.empty()) {
            ended_within(std::chrono::seconds(10));
        }
    }
    BoundedThreads(const BoundedThreads&) = delete;
    BoundedThreads& operator=(const BoundedThreads&) = delete;

    bool all_ended() const {
        std::lock_guard<std::mutex> lock(m_ends->mutex);
        return m_ends->count == m_count;
    }
    // True when every thread has ended within `timeout`, and joins them; false
    // otherwise, and lets them go.
    bool ended_within(std::chrono::steady_clock::duration timeout) {
        std::unique_lock<std::mutex> lock(m_ends->mutex);
        const bool ended =
            m_ends->changed.wait_for(lock, timeout, [this] { return m_ends->count == m_count; });
        lock.unlock();
        for (auto& thread : m_threads) {
            if (ended) {
                thread.join();
            } else {
                thread.detach();
            }
        }
        m_threads.clear();
        return ended;
    }

private:
    struct Ends {
        mutable std::mutex mutex;
        std::condition_variable changed;
        size_t count = 0;
    };
    const size_t m_count;
    std::shared_ptr<Ends> m_ends;
    std::vector<std::thread> m_threads;
};

// Restores the statement API's globals that a test changes.
class LogGlobalsGuard {
public:
    LogGlobalsGuard()
        : m_level(KivAsyncLog::loglevel.load()), m_config(*KivAsyncLog::m_logConfigPtr) {}
    ~LogGlobalsGuard() {
        KivAsyncLog::loglevel.store(m_level);
        *KivAsyncLog::m_logConfigPtr = m_config;
        KivAsyncLog::m_callback = nullptr;
        KivAsyncLog::atomic_asynclogger.store(nullptr);
    }
    LogGlobalsGuard(const LogGlobalsGuard&) = delete;
    LogGlobalsGuard& operator=(const LogGlobalsGuard&) = delete;

private:
    uint32_t m_level;
    KivAsyncLog::STKivLogConfig m_config;
};

} // namespace logtest
