#include "KivLogFileStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KivAsyncLog {

namespace {

// Read as well as written: the last bytes of an earlier run tell whether they end a record.
int open_continued(const std::string& path, int& error) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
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
        m_earlierEnd = static_cast<uint64_t>(st.st_size);
        m_written = m_recordStart = m_wholeEnd = m_earlierEnd;
        m_closingSize = missing_line_ends(fd, m_earlierEnd);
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

LogFileStream::FileBuf::int_type LogFileStream::FileBuf::overflow(int_type ch) {
    if (!is_open()) {
        return traits_type::eof();
    }
    drain();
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
    const char* next = pbase();
    const char* const end = pptr();
    drop_buffered();
    if (m_cut) {
        return;
    }
    while (fd >= 0 && next < end) {
        const ssize_t written = ::pwrite(fd, next, static_cast<size_t>(end - next), static_cast<off_t>(m_written));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            cut_back(fd);
            return;
        }
        next += written;
        m_written += static_cast<uint64_t>(written);
    }
    // Everything before the current record is in the file now.
    m_wholeEnd = m_recordStart;
}

// Records buffered together with the cut one go with it: only the start of the
// current record is known.
void LogFileStream::FileBuf::cut_back(int fd) noexcept {
    m_written = m_wholeEnd;
    m_cut = true;
    // Should this fail, the next records are written over the cut bytes.
    while (::ftruncate(fd, static_cast<off_t>(m_wholeEnd)) < 0 && errno == EINTR) {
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
