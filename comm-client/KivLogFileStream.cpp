#include "KivLogFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivAsyncLog {

namespace {

// Read as well as written: the last bytes of an earlier run tell whether they end a record.
// Appending: every write lands at the real end, also after someone else truncated the file.
int open_continued(const std::string& path, int& error) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return fd;
}

// A record ends with an empty line; bytes that end otherwise were cut.
size_t missing_line_ends(int fd, uint64_t size) {
    if (size == 0) {
        return 0;
    }
    char tail[2] = {};
    const size_t length = size < 2 ? 1 : 2;
    if (::pread(fd, tail, length, static_cast<off_t>(size - length)) != static_cast<ssize_t>(length)) {
        return 2;
    }
    if (tail[length - 1] != '\n') {
        return 2;
    }
    return length == 2 && tail[0] == '\n' ? 0 : 1;
}

} // namespace

LogFileStream::LogFileStream(const std::string& path)
    : std::ostream(nullptr), m_openError(0), m_buf(open_continued(path, m_openError)) {
    rdbuf(&m_buf);
    if (!m_buf.is_open()) {
        setstate(std::ios_base::badbit);
    }
}

bool LogFileStream::is_at(const std::string& path) const {
    struct stat opened{};
    struct stat named{};
    const int fd = m_buf.fd();
    return fd >= 0 && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

LogFileStream::~LogFileStream() {
    close();
}

LogFileStream::FileBuf::FileBuf(int fd) : m_fd(fd) {
    setp(m_data, m_data + sizeof(m_data));
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
        rebase(fd, static_cast<uint64_t>(st.st_size));
    }
}

uint64_t LogFileStream::FileBuf::position() const {
    return m_written + (m_cut ? 0 : static_cast<uint64_t>(pptr() - pbase()));
}

void LogFileStream::FileBuf::begin_record() noexcept {
    if (!is_open()) {
        return;
    }
    if (m_cut) {
        drop_buffered();
        m_cut = false;
    }
    m_recordStart = position();
    if (pptr() == pbase()) {
        m_wholeEnd = m_recordStart;
    }
    // Part of the record: a cut takes them back with it, and the next record brings them again.
    if (m_recordStart == m_earlierEnd && m_closingSize > 0) {
        std::memset(pptr(), '\n', m_closingSize);
        pbump(static_cast<int>(m_closingSize));
    }
}

void LogFileStream::FileBuf::follow_file_size() noexcept {
    const int fd = m_fd.load(std::memory_order_acquire);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != m_written) {
        rebase(fd, static_cast<uint64_t>(st.st_size));
    }
}

void LogFileStream::FileBuf::rebase(int fd, uint64_t size) noexcept {
    // The marks keep their distance to the end; those that fall before the start
    // were truncated away.
    const auto shifted = [&](uint64_t mark) {
        return size >= m_written ? mark + (size - m_written) : mark - std::min(mark, m_written - size);
    };
    m_recordStart = shifted(m_recordStart);
    m_wholeEnd = shifted(m_wholeEnd);
    m_written = size;
    m_earlierEnd = size;
    m_closingSize = missing_line_ends(fd, size);
}

LogFileStream::FileBuf::int_type LogFileStream::FileBuf::overflow(int_type ch) {
    if (!is_open()) {
        return traits_type::eof();
    }
    drain_whole_records();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

int LogFileStream::FileBuf::sync() {
    if (!is_open()) {
        return -1;
    }
    drain();
    return 0;
}

// A write error never fails the stream: the log must not stop the daemon, and
// the next record is tried again.
void LogFileStream::FileBuf::drain() noexcept {
    const int fd = m_fd.load(std::memory_order_acquire);
    const char* const data = pbase();
    const size_t size = static_cast<size_t>(pptr() - pbase());
    drop_buffered();
    if (m_cut || fd < 0 || size == 0) {
        return;
    }
    if (m_recordStart < m_written) {
        // The rest of a record larger than the buffer: when the file was truncated since
        // its start went out, the rest would begin the file as a broken record.
        struct stat st{};
        if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < m_written) {
            rebase(fd, static_cast<uint64_t>(st.st_size));
            m_cut = true;
            return;
        }
    }
    if (write_out(fd, data, size)) {
        // Everything before the current record is in the file now.
        m_wholeEnd = m_recordStart;
    }
}

void LogFileStream::FileBuf::drain_whole_records() noexcept {
    const int fd = m_fd.load(std::memory_order_acquire);
    const size_t buffered = static_cast<size_t>(pptr() - pbase());
    const size_t whole = m_recordStart > m_written ? static_cast<size_t>(m_recordStart - m_written) : 0;
    if (m_cut || fd < 0 || whole == 0 || whole >= buffered) {
        if (!m_cut && m_recordStart == m_written) {
            // The start of a record larger than the buffer goes out alone: from the
            // file's real end, drain can tell whether it was truncated before the rest.
            follow_file_size();
        }
        // Nothing but the current record, or nothing to keep of it.
        drain();
        return;
    }
    if (!write_out(fd, pbase(), whole)) {
        drop_buffered();
        return;
    }
    m_wholeEnd = m_recordStart;
    std::memmove(m_data, m_data + whole, buffered - whole);
    drop_buffered();
    pbump(static_cast<int>(buffered - whole));
}

bool LogFileStream::FileBuf::write_out(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            cut_back(fd);
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
        m_written += static_cast<uint64_t>(written);
    }
    return true;
}

// Records buffered together with the cut one go with it: only the start of the
// current record is known. What is taken back is what this stream wrote past the
// last whole record, counted from the file's real end, so a file that someone else
// shortened meanwhile is never extended.
void LogFileStream::FileBuf::cut_back(int fd) noexcept {
    struct stat st{};
    const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : m_written;
    const uint64_t unfinished = m_written - m_wholeEnd;
    const uint64_t end = size > unfinished ? size - unfinished : 0;
    m_written = m_wholeEnd = end;
    m_cut = true;
    // Should this fail, the cut bytes stay and the next records follow them.
    while (::ftruncate(fd, static_cast<off_t>(end)) < 0 && errno == EINTR) {
    }
}

void LogFileStream::FileBuf::close() noexcept {
    if (!is_open()) {
        return;
    }
    drain();
    const int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    // An empty put area sends any later write to overflow, which refuses it.
    setp(m_data, m_data);
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace KivAsyncLog
