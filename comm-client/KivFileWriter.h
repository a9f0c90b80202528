#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "KivLogFileStream.h"
#include "KivLogLine.h"

namespace KivAsyncLog {

// The current log file: counts the bytes that reach it, flushes by size and
// time, rolls to the next numbered file past the roll size and prunes the
// directory. Bytes a full disk refused do not count, so it never rolls into
// files that stay empty. A file that cannot be opened, or that no longer has its
// name (its directory was removed), is opened again as records come, at most once
// a second; records meanwhile reach only the console.
class FileWriter {
public:
    // Reads the settings record and opens "<dir><name>.1.txt".
    FileWriter(const std::string& dir, const std::string& name, uint32_t rollSizeMb);
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Writes one record and applies every flush rule to it.
    void write(const KivLogLine& line);
    // Writes one record under the size rules only; the time rule waits for
    // flush_if_due, so that records written together leave in one write.
    void append(const KivLogLine& line);
    // The time rule: flushes once the flush interval has passed since the last flush.
    void flush_if_due();
    void roll_file();
    // Flushes and closes the current file; uses only system calls, so the
    // fatal-signal handler may call it once the writer thread has left.
    void close() noexcept;
    bool is_open() const { return m_stream && m_stream->is_open(); }

    // Keeps the `maxFiles` newest entries of `dir` that are not directories
    // and removes the others. `keepName`, the file just opened, is always kept.
    static void deleteLogFile(const std::string& dir, int maxFiles, const std::string& keepName = {});

private:
    void flush();
    std::string current_path() const;
    // Opens the current file name, continuing what it holds, and prunes the
    // directory; a failure is reported once until an open succeeds.
    void open_file();
    // At most once a second: tries again a file that could not be opened, making
    // the directory as start-up does, and opens again one that lost its name.
    void check_file();

    uint32_t m_fileNumber = 0;
    int64_t m_bytesWritten = 0;
    uint32_t m_rollSize;
    std::string m_baseName;
    std::unique_ptr<LogFileStream> m_stream;
    int m_maxFiles;
    std::string m_logDir;
    uint32_t m_flushInterval;
    std::chrono::steady_clock::time_point m_lastFlush;
    uint64_t m_flushBytes;
    uint64_t m_unflushed = 0;
    std::chrono::steady_clock::time_point m_lastOpenCheck;
    bool m_openFailureReported = false;
};

} // namespace KivAsyncLog
