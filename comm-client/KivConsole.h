#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "KivDeadline.h"

// One standard stream of the daemon. A write never waits for the stream: lines wait
// in a bounded buffer for the stream's own writer thread, which alone does the
// blocking writes, several lines in one. A line that does not fit is dropped whole and
// counted, and once the stream takes output again one line says how many were
// dropped, before any later line.
class KivConsoleStream {
public:
    // name goes into the drop notice. Streams that write to one file (standard output
    // and error both on one pipe or terminal) share fileMutex, so that their writes
    // never cut into each other.
    KivConsoleStream(int fd, std::string name, std::size_t capacity, std::mutex* fileMutex = nullptr);
    // Stops the writer once it has written everything: a stream that takes nothing
    // keeps the destructor waiting.
    ~KivConsoleStream();
    KivConsoleStream(const KivConsoleStream&) = delete;
    KivConsoleStream& operator=(const KivConsoleStream&) = delete;

    // Queues text whole, as one line; false when it was dropped.
    bool write(std::string_view text);
    bool writef(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Waits until everything queued before the call has been written, for as long as
    // the stream takes some of it within each `patience` and `end` has not passed;
    // false when it stalled or ran out of time first, and at once when the caller is
    // this stream's writer or interrupted a write to it. Async-signal-safe.
    bool flush(std::chrono::milliseconds patience, const KivDeadline& end = KivDeadline::never()) const noexcept;
    // For an end that must not cut a line in two: no write starts until resumeWrites,
    // and the one under way is waited for as long as the stream takes output within
    // each `patience` and `end` has not passed; false when it stalled first.
    bool pauseWrites(std::chrono::milliseconds patience, const KivDeadline& end = KivDeadline::never()) noexcept;
    void resumeWrites() noexcept;

private:
    // A piece of the buffer; the writer writes [written, used), producers append at used.
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t written = 0;
    };

    void run();
    // Waits while waiting() holds, for as long as the writer takes some output within
    // each `patience` and `end` has not passed; false when it stalled first.
    // Async-signal-safe.
    template <typename Condition>
    bool waitWhileWriting(Condition waiting, std::chrono::milliseconds patience, const KivDeadline& end) const noexcept;
    // The next four require m_mutex.
    void append(std::string_view text);
    // How many of the oldest lines to write in one call: whole lines of the front chunk,
    // as many as fit in PIPE_BUF bytes, which a pipe or terminal takes at once, so that
    // no other writer to it cuts into them; a longer line alone.
    struct Piece {
        std::size_t lines = 0;
        std::size_t bytes = 0;
    };
    Piece nextPiece() const;
    // "kivsecRovav: <name> was blocked, <n> lines dropped", in m_notice.
    std::string_view dropNotice();
    void recycleFrontChunk();
    // Writes all of [data, data + size) unless the stream fails for good.
    void writeOut(const char* data, std::size_t size);

    const int m_fd;
    const std::string m_name;
    const std::size_t m_capacity;
    std::mutex* const m_fileMutex;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Chunk> m_chunks;
    std::deque<std::size_t> m_lineSizes;  // of the lines not yet written, oldest first
    Chunk m_spare;
    std::size_t m_pending = 0;   // bytes queued and not yet written
    std::uint64_t m_dropped = 0; // lines dropped since the last notice
    char m_notice[128];
    bool m_asleep = false;
    bool m_stopping = false;
    // Totals for flush, which takes no lock.
    std::atomic<std::uint64_t> m_queuedBytes{0};
    std::atomic<std::uint64_t> m_writtenBytes{0};
    std::atomic<pid_t> m_writerTid{0};
    // Each side sets its flag before it reads the other's, so that a write either
    // sees the pause or is seen under way.
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_writing{false};
    std::thread m_writer;
};

// The daemon's standard output and standard error. Every write of the daemon to them
// goes through here, except the fatal-signal handler's own reports.
class KivConsole {
public:
    // How long the paths that end the process wait for a console that takes nothing.
    static constexpr std::chrono::milliseconds kEndWait{2000};

    // Made on first use and never destroyed, so that threads still writing while the
    // process exits find them.
    static KivConsoleStream& out();
    static KivConsoleStream& err();
    // Writes out both streams (KivConsoleStream::flush); false when something is left.
    // For the paths that end the process, signal handlers among them: async-signal-safe.
    static bool flush(std::chrono::milliseconds patience, const KivDeadline& end = KivDeadline::never()) noexcept;
    // KivConsoleStream::pauseWrites and resumeWrites of both streams.
    static bool pauseWrites(std::chrono::milliseconds patience, const KivDeadline& end = KivDeadline::never()) noexcept;
    static void resumeWrites() noexcept;
    // Sends the protobuf runtime's reports to standard error through here, in the
    // runtime's own form.
    static void takeProtobufReports();
};
