#include "KivLogFileStream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace KivAsyncLog {

namespace {

int open_truncated(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

LogFileStream::LogFileStream(const std::string& path)
    : std::ostream(nullptr), m_buf(open_truncated(path)) {
    rdbuf(&m_buf);
    if (!m_buf.is_open()) {
        setstate(std::ios_base::badbit);
    }
}

LogFileStream::~LogFileStream() {
    close();
}

LogFileStream::FileBuf::FileBuf(int fd) : m_fd(fd) {
    setp(m_data, m_data + sizeof(m_data));
}

uint64_t LogFileStream::FileBuf::position() const {
    return m_drained + static_cast<uint64_t>(pptr() - pbase());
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

// A write error drops the buffered bytes: the log must not stop the daemon.
void LogFileStream::FileBuf::drain() noexcept {
    const int fd = m_fd.load(std::memory_order_acquire);
    const char* next = pbase();
    const char* const end = pptr();
    while (fd >= 0 && next < end) {
        const ssize_t written = ::write(fd, next, static_cast<size_t>(end - next));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        next += written;
    }
    m_drained += static_cast<uint64_t>(end - pbase());
    setp(m_data, m_data + sizeof(m_data));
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
