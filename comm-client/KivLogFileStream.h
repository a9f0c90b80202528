#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace KivAsyncLog {

// Output stream on a log file that can be flushed and closed from a signal
// handler: its buffer is a member, draining it is write(2), closing is close(2),
// and neither allocates nor frees.
class LogFileStream : public std::ostream {
public:
    // Opens `path` for writing, truncated. On failure the stream is bad: writes
    // do nothing and the position stays 0.
    explicit LogFileStream(const std::string& path);
    ~LogFileStream() override;
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;

    bool is_open() const { return m_buf.is_open(); }
    // Bytes accepted so far, written out or still buffered.
    uint64_t position() const { return m_buf.position(); }
    // Writes out what is buffered and closes the file; later calls do nothing.
    void close() noexcept { m_buf.close(); }

private:
    class FileBuf : public std::streambuf {
    public:
        explicit FileBuf(int fd);
        bool is_open() const { return m_fd.load(std::memory_order_acquire) >= 0; }
        uint64_t position() const;
        void close() noexcept;

    protected:
        int_type overflow(int_type ch) override;
        int sync() override;

    private:
        void drain() noexcept;

        std::atomic<int> m_fd;
        uint64_t m_drained = 0;
        char m_data[8192];
    };

    FileBuf m_buf;
};

} // namespace KivAsyncLog
