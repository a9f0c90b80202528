#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace KivAsyncLog {

// Output stream on a log file that can be closed from a signal handler: its buffer
// is a member, writing it out is writev(2), closing is close(2), and neither
// allocates nor frees.
//
// Every write() to the stream is one whole record (KivLogLine::stringify hands each
// record over in one piece), and the file only ever gets whole records. Records
// gather in the buffer; one that does not fit goes out in a single writev with what
// is buffered. Writes append at the file's real end, so a file emptied in place by
// someone else (a rotation that copies and truncates, `: > file`) goes on with whole
// records and no hole, and after each write the count of the file's bytes is what
// the file holds. A write that fails or is cut short (a full disk) takes back what
// it wrote, so the file still ends on a record boundary; the records of that write
// are lost, and logging resumes with the next record once there is room. A file that
// refuses the cut-back (append-only) keeps the cut bytes: they count as the file's,
// and the next record closes them as below.
//
// A file that already exists is continued: a run restarted within the second of
// the earlier run's start-up gets the same name and must not wipe that run's log.
// Its bytes are never taken back, and when they end inside a record (the earlier run
// was killed) the first record written is preceded by the line ends that close it.
class LogFileStream : public std::ostream {
public:
    // Opens `path` for writing after its last byte, creating it when missing. On
    // failure the stream is bad: writes do nothing and the position stays 0.
    explicit LogFileStream(const std::string& path);
    ~LogFileStream() override;
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;

    bool is_open() const { return m_buf.is_open(); }
    // The errno of a failed open; 0 once open.
    int open_error() const { return m_openError; }
    // Whether `path` still names the open file: false once it was removed or
    // another file took its name.
    bool is_at(const std::string& path) const;
    // Bytes the file held after the last write, and those buffered since.
    uint64_t position() const { return m_buf.position(); }
    // Writes out what is buffered and closes the file; later calls do nothing.
    void close() noexcept { m_buf.close(); }

private:
    class FileBuf : public std::streambuf {
    public:
        explicit FileBuf(int fd);
        int fd() const { return m_fd.load(std::memory_order_acquire); }
        bool is_open() const { return fd() >= 0; }
        uint64_t position() const { return m_written + buffered(); }
        void close() noexcept;

    protected:
        // One whole record.
        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int_type overflow(int_type ch) override;
        int sync() override;

    private:
        size_t buffered() const { return static_cast<size_t>(pptr() - pbase()); }
        // Writes what is buffered and then [data, data + size) in one call. A write
        // error never fails the stream: the log must not stop the daemon, and the
        // next record is tried again.
        void write_out(int fd, const char* data, size_t size) noexcept;
        // After a failed or short write: cuts the `wrote` bytes it left at the file's end,
        // or where the file refuses that, takes what it holds as it is.
        void take_back(int fd, uint64_t wrote) noexcept;
        // Takes `size` as the bytes the file holds and notes whether they end a record.
        void note_end(int fd, uint64_t size) noexcept;

        std::atomic<int> m_fd;
        bool m_regularFile = true;
        uint64_t m_written = 0;   // bytes of the file as of the last write
        size_t m_closingSize = 0; // line ends that the file's last bytes lack
        char m_data[8192];
    };

    int m_openError;
    FileBuf m_buf;
};

} // namespace KivAsyncLog
