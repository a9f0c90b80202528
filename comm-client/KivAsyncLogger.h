#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "KivDeadline.h"
#include "KivFileWriter.h"
#include "KivLogLine.h"
#include "KivLogQueue.h"

namespace KivAsyncLog {

// The file logger: a queue of records and the log-writer thread that drains it
// into the current log file.
class AsyncLogger {
public:
    enum State : int { INIT = 0, READY = 1, SHUTDOWN = 2 };

    // Opens "<dir><name>.1.txt", prunes the directory and starts the writer.
    AsyncLogger(UnboundedQueueTag, const std::string& dir, const std::string& name, uint32_t rollSizeMb);
    // The same on a queue of the caller's, for a test that steps into its hand-overs.
    AsyncLogger(std::unique_ptr<BufferBase> queue, const std::string& dir, const std::string& name,
                uint32_t rollSizeMb);
    // Stops the writer after it has written what is queued, then closes the file.
    ~AsyncLogger();
    AsyncLogger(const AsyncLogger&) = delete;
    AsyncLogger& operator=(const AsyncLogger&) = delete;

    // How long the fault handler waits for the writer to finish.
    static constexpr std::chrono::milliseconds kEndPatience{2000};

    bool is_ready() const { return m_state.load(std::memory_order_acquire) == READY; }
    // Queues the record; wakes the writer only when it has gone to sleep.
    void add(KivLogLine&& line);
    // Stops the writer once it has written what is queued, then closes the file.
    // Records handed over later are not written. Not on the writer thread.
    void shutdown();
    // The same for an end that must come in bounded time (SIGTERM): waits for the
    // writer until `deadline`. A writer still writing then (a stalled disk, a long
    // backlog) keeps the file, and false is returned.
    bool shutdown(const KivDeadline& deadline);
    // For the fatal-signal handler; async-signal-safe. Requests shutdown, waits
    // kEndPatience for the writer to leave and then closes the file. The file is
    // left alone if the writer is still in it (it did not leave in time, or the
    // signal interrupted the writer itself).
    void shutdown_from_signal() noexcept;

private:
    void pop();
    // Writes every record queued so far and then flushes them as the flush rules
    // say; false when there was none.
    bool drain(KivLogLine& line);
    // After shutdown: writes every record handed over so far, also those still being
    // queued, then flushes them. Only after a fault does it give up on a record that
    // stays unfinished.
    void drain_to_the_end(KivLogLine& line);
    // Blocks until a producer wakes the writer, shutdown is requested or the bound passes.
    void sleep(KivLogLine& line);
    void request_shutdown();
    bool writer_done() const noexcept;
    // The file is closed once, by whichever ending path comes first; another one that
    // comes meanwhile waits for that close until `deadline`. Async-signal-safe.
    void close_file(const KivDeadline& deadline) noexcept;

    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCond;
    // Whether the writer sleeps on m_wakeCond. Both sides exchange it after touching the
    // queue, so a record that the writer's last look missed makes its producer see the
    // sleep and wake it.
    std::atomic<bool> m_asleep{false};
    std::atomic<int> m_state{INIT};
    std::unique_ptr<BufferBase> m_buffer;
    FileWriter m_writer;
    std::atomic<pid_t> m_writerTid{0};
    std::atomic<bool> m_writerDone{false};
    // Set by the fault handler, which may run on a producer that it stopped in the
    // middle of handing over a record.
    std::atomic<bool> m_faultEnd{false};
    enum FileState : int { FILE_OPEN, FILE_CLOSING, FILE_CLOSED };
    std::atomic<int> m_fileState{FILE_OPEN};
    std::thread m_thread;
};

} // namespace KivAsyncLog
