#include "KivConsole.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <google/protobuf/stubs/logging.h>

namespace {

// Under a second of the echo of a daemon relaying flat out, hours of a quiet one's.
constexpr std::size_t kStreamCapacity = 4 << 20;
// Small enough that a daemon whose console keeps up touches one or two of them.
constexpr std::size_t kChunkBytes = 64 << 10;
// Lines of a busy daemon come in quick succession: a short nap after the buffer has
// been written out lets them gather into one write without a wake-up each.
constexpr std::chrono::milliseconds kNap{2};

// The stream whose lock this thread holds while it queues a line: a fault signal that
// interrupts it there must not wait for that stream's writer, which needs the lock.
thread_local const KivConsoleStream* t_queuingInto = nullptr;

class QueuingMark {
public:
    explicit QueuingMark(const KivConsoleStream* stream) { t_queuingInto = stream; }
    ~QueuingMark() { t_queuingInto = nullptr; }
    QueuingMark(const QueuingMark&) = delete;
    QueuingMark& operator=(const QueuingMark&) = delete;
};

std::atomic<KivConsoleStream*> g_out{nullptr};
std::atomic<KivConsoleStream*> g_err{nullptr};
// Taken around the writes of both streams when they go to one file.
std::mutex g_oneFile;

void writeOutAtExit() { KivConsole::flush(KivConsole::kEndWait); }

bool sameFile(int first, int second) {
    struct stat a {};
    struct stat b {};
    return fstat(first, &a) == 0 && fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

KivConsoleStream* makeStream(int fd, const char* name, std::atomic<KivConsoleStream*>& published) {
    // Lines queued before exit() still go out.
    static const int registered = std::atexit(writeOutAtExit);
    (void)registered;
    // Never destroyed: see KivConsole::out.
    auto* stream = new KivConsoleStream(fd, name, kStreamCapacity,
                                        sameFile(STDOUT_FILENO, STDERR_FILENO) ? &g_oneFile : nullptr);
    published.store(stream, std::memory_order_release);
    return stream;
}

void reportOfProtobuf(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    static const char* const kLevelNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
    KivConsole::err().writef("[libprotobuf %s %s:%d] %s\n", kLevelNames[level], filename, line, message.c_str());
    // The runtime ends the process right after a fatal report.
    if (level == google::protobuf::LOGLEVEL_FATAL) KivConsole::flush(KivConsole::kEndWait);
}

}  // namespace

KivConsoleStream::KivConsoleStream(int fd, std::string name, std::size_t capacity, std::mutex* fileMutex)
    : m_fd(fd), m_name(std::move(name)), m_capacity(capacity), m_fileMutex(fileMutex),
      m_writer(&KivConsoleStream::run, this) {}

KivConsoleStream::~KivConsoleStream() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_asleep = false;
    }
    m_wake.notify_one();
    m_writer.join();
}

bool KivConsoleStream::write(std::string_view text) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const QueuingMark queuing(this);
        // The notice of earlier drops goes first, and only together with this line.
        const std::string_view notice = m_dropped > 0 ? dropNotice() : std::string_view();
        if (m_pending + notice.size() + text.size() > m_capacity) {
            ++m_dropped;
            return false;
        }
        if (!notice.empty()) {
            append(notice);
            m_dropped = 0;
        }
        append(text);
        wake = std::exchange(m_asleep, false);
    }
    if (wake) m_wake.notify_one();
    return true;
}

bool KivConsoleStream::writef(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < sizeof small) return write({small, static_cast<std::size_t>(length)});
    std::string large(static_cast<std::size_t>(length), '\0');
    va_start(args, format);
    std::vsnprintf(large.data(), large.size() + 1, format, args);
    va_end(args);
    return write(large);
}

bool KivConsoleStream::flush(std::chrono::milliseconds patience, const KivDeadline& end) const noexcept {
    // The writer cannot write out while it runs the caller (a signal handler), nor
    // while the caller holds the lock it needs.
    if (t_queuingInto == this || m_writerTid.load(std::memory_order_acquire) == gettid()) return false;
    const std::uint64_t target = m_queuedBytes.load(std::memory_order_acquire);
    return waitWhileWriting([&] { return m_writtenBytes.load(std::memory_order_acquire) < target; }, patience,
                            end);
}

bool KivConsoleStream::pauseWrites(std::chrono::milliseconds patience, const KivDeadline& end) noexcept {
    m_paused.store(true);
    if (m_writerTid.load(std::memory_order_acquire) == gettid()) return false;
    return waitWhileWriting([&] { return m_writing.load(); }, patience, end);
}

template <typename Condition>
bool KivConsoleStream::waitWhileWriting(Condition waiting, std::chrono::milliseconds patience,
                                        const KivDeadline& end) const noexcept {
    const timespec step{0, 1000000};
    std::uint64_t written = m_writtenBytes.load(std::memory_order_acquire);
    KivDeadline stall = KivDeadline::after(patience);
    while (waiting()) {
        if (stall.passed() || end.passed()) return false;
        nanosleep(&step, nullptr);
        const std::uint64_t now = m_writtenBytes.load(std::memory_order_acquire);
        // A slow console that still takes output gets the time it needs, up to `end`.
        if (now != written) stall = KivDeadline::after(patience);
        written = now;
    }
    return true;
}

void KivConsoleStream::resumeWrites() noexcept { m_paused.store(false); }

void KivConsoleStream::run() {
    m_writerTid.store(gettid(), std::memory_order_release);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_pending == 0) {
            if (m_dropped > 0) {
                append(dropNotice());
                m_dropped = 0;
                continue;
            }
            if (m_stopping) return;
            m_asleep = true;
            m_wake.wait(lock, [this] { return !m_asleep; });
            continue;
        }
        // Producers only append behind used, and only the writer removes chunks, so the
        // bytes stay put while they are written without the lock.
        Chunk& front = m_chunks.front();
        const char* data = front.bytes.get() + front.written;
        const Piece piece = nextPiece();
        lock.unlock();
        m_writing.store(true);
        if (m_paused.load()) {
            m_writing.store(false);
            std::this_thread::sleep_for(kNap);
            lock.lock();
            continue;
        }
        writeOut(data, piece.bytes);
        m_writing.store(false);
        lock.lock();
        m_lineSizes.erase(m_lineSizes.begin(), m_lineSizes.begin() + static_cast<std::ptrdiff_t>(piece.lines));
        front.written += piece.bytes;
        m_pending -= piece.bytes;
        m_writtenBytes.fetch_add(piece.bytes, std::memory_order_release);
        if (front.written == front.used) recycleFrontChunk();
        if (m_pending == 0 && !m_stopping) {
            lock.unlock();
            std::this_thread::sleep_for(kNap);
            lock.lock();
        }
    }
}

void KivConsoleStream::append(std::string_view text) {
    if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().used < text.size()) {
        if (m_spare.bytes && text.size() <= m_spare.capacity) {
            m_chunks.push_back(std::exchange(m_spare, Chunk{}));
        } else {
            Chunk chunk;
            chunk.capacity = std::max(kChunkBytes, text.size());
            chunk.bytes.reset(new char[chunk.capacity]);
            m_chunks.push_back(std::move(chunk));
        }
    }
    Chunk& back = m_chunks.back();
    std::memcpy(back.bytes.get() + back.used, text.data(), text.size());
    back.used += text.size();
    m_lineSizes.push_back(text.size());
    m_pending += text.size();
    m_queuedBytes.fetch_add(text.size(), std::memory_order_release);
}

KivConsoleStream::Piece KivConsoleStream::nextPiece() const {
    const Chunk& front = m_chunks.front();
    Piece piece;
    for (const std::size_t line : m_lineSizes) {
        // The next line lies in the next chunk, or would take the piece past one
        // atomic write.
        if (front.written + piece.bytes + line > front.used || (piece.lines > 0 && piece.bytes + line > PIPE_BUF)) {
            break;
        }
        piece.bytes += line;
        ++piece.lines;
    }
    return piece;
}

std::string_view KivConsoleStream::dropNotice() {
    const int length = std::snprintf(m_notice, sizeof m_notice, "kivsecRovav: %s was blocked, %llu lines dropped\n",
                                     m_name.c_str(), static_cast<unsigned long long>(m_dropped));
    return {m_notice, static_cast<std::size_t>(length)};
}

void KivConsoleStream::recycleFrontChunk() {
    Chunk& front = m_chunks.front();
    // The chunk in use starts over: a console that keeps up never leaves its first pages.
    if (m_chunks.size() == 1 && front.capacity == kChunkBytes) {
        front.used = 0;
        front.written = 0;
        return;
    }
    Chunk done = std::move(front);
    m_chunks.pop_front();
    if (!m_spare.bytes && done.capacity == kChunkBytes) {
        done.used = 0;
        done.written = 0;
        m_spare = std::move(done);
    }
}

void KivConsoleStream::writeOut(const char* data, std::size_t size) {
    std::unique_lock<std::mutex> file;
    if (m_fileMutex != nullptr) file = std::unique_lock<std::mutex>(*m_fileMutex);
    while (size > 0) {
        const ssize_t written = ::write(m_fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            // Another process made the shared file description non-blocking.
            pollfd writable{m_fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else {
            // Gone for good (a closed pipe, a hung-up terminal): the rest is lost.
            return;
        }
    }
}

KivConsoleStream& KivConsole::out() {
    // Threads may still write while the process exits: never destroyed.
    static KivConsoleStream* const stream = makeStream(STDOUT_FILENO, "standard output", g_out);
    return *stream;
}

KivConsoleStream& KivConsole::err() {
    static KivConsoleStream* const stream = makeStream(STDERR_FILENO, "standard error", g_err);
    return *stream;
}

bool KivConsole::flush(std::chrono::milliseconds patience, const KivDeadline& end) noexcept {
    bool flushed = true;
    for (const auto* published : {&g_out, &g_err}) {
        if (const KivConsoleStream* stream = published->load(std::memory_order_acquire)) {
            flushed = stream->flush(patience, end) && flushed;
        }
    }
    return flushed;
}

bool KivConsole::pauseWrites(std::chrono::milliseconds patience, const KivDeadline& end) noexcept {
    bool paused = true;
    for (const auto* published : {&g_out, &g_err}) {
        if (KivConsoleStream* stream = published->load(std::memory_order_acquire)) {
            paused = stream->pauseWrites(patience, end) && paused;
        }
    }
    return paused;
}

void KivConsole::resumeWrites() noexcept {
    for (const auto* published : {&g_out, &g_err}) {
        if (KivConsoleStream* stream = published->load(std::memory_order_acquire)) stream->resumeWrites();
    }
}

void KivConsole::takeProtobufReports() { google::protobuf::SetLogHandler(&reportOfProtobuf); }
