#include "KivLogFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// The bytes the file holds; `unknown` when that cannot be told.
uint64_t file_size(int fd, uint64_t unknown) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : unknown;
}

bool cut_to(int fd, uint64_t size) {
    int result;
    do {
        result = ::ftruncate(fd, static_cast<off_t>(size));
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

// Moves [next, next + count) past the `written` bytes of a short write, which left
// some of them to write.
void skip_written(iovec*& next, int& count, size_t written) {
    while (written > 0 || next->iov_len == 0) {
        const size_t step = std::min(written, next->iov_len);
        next->iov_base = static_cast<char*>(next->iov_base) + step;
        next->iov_len -= step;
        written -= step;
        if (next->iov_len == 0) {
            ++next;
            --count;
        }
    }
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
        m_regularFile = S_ISREG(st.st_mode);
        note_end(fd, static_cast<uint64_t>(st.st_size));
    }
}

std::streamsize LogFileStream::FileBuf::xsputn(const char* data, std::streamsize size) {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        return 0;
    }
    // Part of the first record's write: taken back with it, and brought again by the next.
    if (buffered() == 0 && m_closingSize > 0) {
        std::memset(pptr(), '\n', m_closingSize);
        pbump(static_cast<int>(m_closingSize));
    }
    const size_t length = static_cast<size_t>(size);
    if (length <= static_cast<size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), data, length);
        pbump(static_cast<int>(length));
    } else {
        write_out(fd, data, length);
    }
    return size;
}

LogFileStream::FileBuf::int_type LogFileStream::FileBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

int LogFileStream::FileBuf::sync() {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        return -1;
    }
    write_out(fd, nullptr, 0);
    return 0;
}

void LogFileStream::FileBuf::write_out(int fd, const char* data, size_t size) noexcept {
    iovec parts[2] = {{pbase(), buffered()}, {const_cast<char*>(data), size}};
    const uint64_t total = parts[0].iov_len + size;
    setp(m_data, m_data + sizeof(m_data));
    if (total == 0) {
        return;
    }
    iovec* next = parts;
    int count = size > 0 ? 2 : 1;
    uint64_t wrote = 0;
    for (;;) {
        // One call: a truncation by someone else lands before or after it, never inside.
        const ssize_t n = ::writev(fd, next, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        wrote += n > 0 ? static_cast<uint64_t>(n) : 0;
        if (wrote == total) {
            // Appending leaves the offset at the file's end, wherever that is now.
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            m_written = end >= 0 ? static_cast<uint64_t>(end) : m_written + total;
            m_closingSize = 0;
            return;
        }
        // A pipe at the log's name cannot be truncated by anyone, nor its bytes taken
        // back: the rest of a write that a signal cut short keeps its records whole.
        if (n <= 0 || m_regularFile) {
            break;
        }
        skip_written(next, count, static_cast<size_t>(n));
    }
    take_back(fd, wrote);
}

// Counted from the file's real end, so a file that someone else shortened
// meanwhile is never extended.
void LogFileStream::FileBuf::take_back(int fd, uint64_t wrote) noexcept {
    const uint64_t size = file_size(fd, m_written + wrote);
    uint64_t end = size > wrote ? size - wrote : 0;
    if (wrote > 0 && !cut_to(fd, end)) {
        // Refused (an append-only file): the cut bytes stay, and the next record closes
        // them as it closes a record that an earlier run left cut.
        end = file_size(fd, size);
    }
    note_end(fd, end);
}

void LogFileStream::FileBuf::note_end(int fd, uint64_t size) noexcept {
    m_written = size;
    m_closingSize = missing_line_ends(fd, size);
}

void LogFileStream::FileBuf::close() noexcept {
    const int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0) {
        return;
    }
    write_out(fd, nullptr, 0);
    // An empty put area sends any later write to xsputn, which refuses it.
    setp(m_data, m_data);
    ::close(fd);
}

} // namespace KivAsyncLog
