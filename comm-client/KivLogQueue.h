#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "KivLogLine.h"

namespace KivAsyncLog {

// The queue between the logging threads and the log-writer thread.
class BufferBase {
public:
    virtual ~BufferBase() = default;
    virtual void push(KivLogLine&& line) = 0;
    virtual bool try_pop(KivLogLine& line) = 0;
    // Consumer side: true while a record that a producer has begun to push is not
    // popped yet, also one that try_pop cannot take because it is still moving in.
    virtual bool has_unread() = 0;
};

// Selects the unbounded queue when a logger is constructed.
struct UnboundedQueueTag {};

// One block of the queue: a fixed array of record slots filled in any order by
// the producers and read in slot order by the consumer.
class Buffer {
public:
    static constexpr uint32_t kSlots = 32768;
    static constexpr size_t kSlotSize = 256;

    Buffer() {}
    Buffer(const Buffer&) = delete;
    // A block is a mapping of its own, so that a freed block goes straight back to the
    // system: the allocator would keep it in its arena, and a busy daemon then holds
    // several freed blocks besides the ones in use. (2 MiB pages would save most page
    // faults of a fresh block, but clearing one stalls the logging thread for long
    // enough to show in the relay's p99.)
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size) noexcept;
    Buffer& operator=(const Buffer&) = delete;
    // Destroys the records from slot `first` on that were written and not read.
    void destroy_unread(uint32_t first);

    // Moves the record into slot `index`; true when that filled the block.
    bool push(KivLogLine&& line, uint32_t index);
    // True when slot `index` holds a record; moves it out then.
    bool try_pop(KivLogLine& line, uint32_t index);
    // True once every slot is written and counted: no producer writes to the
    // block any more.
    bool all_filled() const;
    // Makes a consumed block empty again for reuse.
    void reset();

private:
    struct alignas(KivLogLine) Slot {
        unsigned char bytes[kSlotSize];
    };
    static_assert(sizeof(KivLogLine) <= kSlotSize, "a record must fit its queue slot");

    KivLogLine* slot(uint32_t index);

    Slot m_slots[kSlots];
    std::atomic<uint32_t> m_writeState[kSlots] = {};
    std::atomic<uint32_t> m_filled{0};
};

// Unbounded multi-producer, single-consumer queue: a FIFO of blocks, growing by
// one block when the newest is full and shrinking as the consumer finishes one.
// One finished block is kept, emptied, as the next new block.
class QueueBuffer final : public BufferBase {
public:
    QueueBuffer();
    ~QueueBuffer() override;
    QueueBuffer(const QueueBuffer&) = delete;
    QueueBuffer& operator=(const QueueBuffer&) = delete;

    // Never blocks for room and never drops; may spin while another producer
    // installs the next block.
    void push(KivLogLine&& line) override;

    // push in its two steps, apart for a test that holds a producer between them: until
    // its record is published, the consumer finds it unread and the records behind it wait.
    struct TakenSlot {
        Buffer* block;
        uint32_t index;
    };
    TakenSlot take_slot();
    void publish(const TakenSlot& slot, KivLogLine&& line);

    // Consumer side only.
    bool try_pop(KivLogLine& line) override;
    bool has_unread() override;

private:
    void setup_next_write_buffer();
    Buffer* oldest_buffer();
    // True when no producer touches the read block any more.
    bool read_buffer_released() const;
    void retire_read_buffer();

    std::deque<std::unique_ptr<Buffer>> m_buffers;
    std::unique_ptr<Buffer> m_spare;  // set by the consumer, taken by a producer
    std::atomic<Buffer*> m_currentWriteBuffer{nullptr};
    Buffer* m_currentReadBuffer = nullptr;
    std::atomic<uint32_t> m_writeIndex{0};
    std::atomic_flag m_flag = ATOMIC_FLAG_INIT;
    uint32_t m_readIndex = 0;
};

} // namespace KivAsyncLog
