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
//
// The file holds whole records only. Writes append at the file's real end, and
// each write ends on a record boundary (only a record larger than the buffer is
// written in pieces), so a file emptied in place by someone else (a rotation that
// copies and truncates, `: > file`) goes on with whole records and no hole. A write
// that fails (a full disk) cuts back what it wrote of the records after the last one
// known to be written out and drops the rest of the record it cut; logging resumes
// on a record boundary once there is room.
//
// A file that already exists is continued: a run restarted within the second of
// the earlier run's start-up gets the same name and must not wipe that run's log.
// Its bytes are never cut back, and when they end inside a record (the earlier run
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
    // Called before each record's text: marks the record boundary that a failed
    // write cuts back to.
    void begin_record() noexcept { m_buf.begin_record(); }
    // Bytes of the file, written out or still buffered; a failed write takes
    // back what it could not write.
    uint64_t position() const { return m_buf.position(); }
    // Takes the size the file really has as the count of its written bytes: after
    // someone else truncated it (or wrote to it) the count follows the file again.
    void follow_file_size() noexcept { m_buf.follow_file_size(); }
    // Writes out what is buffered and closes the file; later calls do nothing.
    void close() noexcept { m_buf.close(); }

private:
    class FileBuf : public std::streambuf {
    public:
        explicit FileBuf(int fd);
        int fd() const { return m_fd.load(std::memory_order_acquire); }
        bool is_open() const { return fd() >= 0; }
        uint64_t position() const;
        void begin_record() noexcept;
        void follow_file_size() noexcept;
        void close() noexcept;

    protected:
        int_type overflow(int_type ch) override;
        int sync() override;

    private:
        // Writes out everything buffered.
        void drain() noexcept;
        // Writes out the records before the current one and keeps its start buffered.
        void drain_whole_records() noexcept;
        // Appends [data, data + size); false after a failed write has cut back.
        bool write_out(int fd, const char* data, size_t size) noexcept;
        // Takes the file's size as m_written, shifting the marks with it, and notes
        // whether its bytes end inside a record.
        void rebase(int fd, uint64_t size) noexcept;
        void cut_back(int fd) noexcept;
        void drop_buffered() noexcept { setp(m_data, m_data + sizeof(m_data)); }

        std::atomic<int> m_fd;
        uint64_t m_earlierEnd = 0;  // bytes the file held when opened or last followed
        uint64_t m_written = 0;     // bytes in the file as far as this stream knows
        uint64_t m_recordStart = 0; // position where the current record began
        uint64_t m_wholeEnd = 0;    // end of the last record known to be wholly in the file
        size_t m_closingSize = 0;   // line ends that the earlier bytes lack
        bool m_cut = false;         // the current record was cut: drop the rest of it
        char m_data[8192];
    };

    int m_openError;
    FileBuf m_buf;
};

} // namespace KivAsyncLog
