#include "KivLogQueue.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <utility>

namespace KivAsyncLog {

namespace {

class SpinLock {
public:
    explicit SpinLock(std::atomic_flag& flag) : m_flag(flag) {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~SpinLock() { m_flag.clear(std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    std::atomic_flag& m_flag;
};

} // namespace

void* Buffer::operator new(size_t size) {
    void* const block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return block;
}

void Buffer::operator delete(void* block, size_t size) noexcept {
    ::munmap(block, size);
}

KivLogLine* Buffer::slot(uint32_t index) {
    return std::launder(reinterpret_cast<KivLogLine*>(m_slots[index].bytes));
}

bool Buffer::push(KivLogLine&& line, uint32_t index) {
    new (m_slots[index].bytes) KivLogLine(std::move(line));
    m_writeState[index].store(1, std::memory_order_release);
    // The producer's last touch of the block: the consumer frees it only after
    // seeing every slot counted here.
    return m_filled.fetch_add(1, std::memory_order_acq_rel) + 1 == kSlots;
}

bool Buffer::try_pop(KivLogLine& line, uint32_t index) {
    if (m_writeState[index].load(std::memory_order_acquire) == 0) {
        return false;
    }
    KivLogLine* record = slot(index);
    line = std::move(*record);
    record->~KivLogLine();
    return true;
}

bool Buffer::all_filled() const {
    return m_filled.load(std::memory_order_acquire) == kSlots;
}

void Buffer::reset() {
    for (auto& state : m_writeState) state.store(0, std::memory_order_relaxed);
    m_filled.store(0, std::memory_order_release);
}

void Buffer::destroy_unread(uint32_t first) {
    for (uint32_t index = first; index < kSlots; ++index) {
        if (m_writeState[index].load(std::memory_order_acquire) != 0) {
            slot(index)->~KivLogLine();
        }
    }
}

QueueBuffer::QueueBuffer() {
    m_buffers.push_back(std::make_unique<Buffer>());
    m_currentWriteBuffer.store(m_buffers.back().get(), std::memory_order_release);
}

QueueBuffer::~QueueBuffer() {
    uint32_t first = m_readIndex;
    for (auto& block : m_buffers) {
        block->destroy_unread(first);
        first = 0;
    }
}

void QueueBuffer::push(KivLogLine&& line) {
    publish(take_slot(), std::move(line));
}

QueueBuffer::TakenSlot QueueBuffer::take_slot() {
    for (;;) {
        const uint32_t index = m_writeIndex.fetch_add(1, std::memory_order_acq_rel);
        if (index < Buffer::kSlots) {
            // The block of this index cannot be replaced before this slot is
            // filled, so the pointer read now is the right one.
            return {m_currentWriteBuffer.load(std::memory_order_acquire), index};
        }
        while (m_writeIndex.load(std::memory_order_acquire) >= Buffer::kSlots) {
            std::this_thread::yield();
        }
    }
}

void QueueBuffer::publish(const TakenSlot& slot, KivLogLine&& line) {
    if (slot.block->push(std::move(line), slot.index)) {
        setup_next_write_buffer();
    }
}

void QueueBuffer::setup_next_write_buffer() {
    std::unique_ptr<Buffer> block;
    {
        SpinLock lock(m_flag);
        block = std::move(m_spare);
    }
    if (!block) block = std::make_unique<Buffer>();
    m_currentWriteBuffer.store(block.get(), std::memory_order_release);
    {
        SpinLock lock(m_flag);
        m_buffers.push_back(std::move(block));
    }
    m_writeIndex.store(0, std::memory_order_release);
}

bool QueueBuffer::read_buffer_released() const {
    // Once the next block is installed, the spare has been taken, so this block can
    // become the spare for the one after.
    return m_currentReadBuffer->all_filled() &&
           m_currentWriteBuffer.load(std::memory_order_acquire) != m_currentReadBuffer;
}

Buffer* QueueBuffer::oldest_buffer() {
    SpinLock lock(m_flag);
    return m_buffers.empty() ? nullptr : m_buffers.front().get();
}

void QueueBuffer::retire_read_buffer() {
    m_currentReadBuffer = nullptr;
    m_readIndex = 0;
    std::unique_ptr<Buffer> consumed;
    bool keep = false;
    {
        SpinLock lock(m_flag);
        consumed = std::move(m_buffers.front());
        m_buffers.pop_front();
        // Only this thread sets the spare, so it stays empty until set below.
        keep = !m_spare;
    }
    if (!keep) {
        return;
    }
    // The next block reuses these pages: every fresh page costs a fault as the
    // producers fill it, 2,048 of them per block, paid by the logging threads.
    consumed->reset();
    SpinLock lock(m_flag);
    m_spare = std::move(consumed);
}

bool QueueBuffer::has_unread() {
    if (m_currentReadBuffer == nullptr) {
        m_currentReadBuffer = oldest_buffer();
    }
    for (;;) {
        const Buffer* writing = m_currentWriteBuffer.load(std::memory_order_acquire);
        const uint32_t taken = m_writeIndex.load(std::memory_order_acquire);
        // A block installed in between makes the index that of the new block.
        if (writing != m_currentWriteBuffer.load(std::memory_order_acquire)) {
            continue;
        }
        // An older block is left until its last slot is read and counted.
        if (m_currentReadBuffer != writing) {
            return true;
        }
        // Past the last slot: producers that wait for the next block.
        return taken > Buffer::kSlots || m_readIndex < std::min(taken, Buffer::kSlots);
    }
}

bool QueueBuffer::try_pop(KivLogLine& line) {
    for (;;) {
        if (m_currentReadBuffer == nullptr) {
            m_currentReadBuffer = oldest_buffer();
            if (m_currentReadBuffer == nullptr) {
                return false;
            }
        }
        if (m_readIndex < Buffer::kSlots) {
            if (!m_currentReadBuffer->try_pop(line, m_readIndex)) {
                return false;
            }
            ++m_readIndex;
            if (m_readIndex == Buffer::kSlots && read_buffer_released()) {
                retire_read_buffer();
            }
            return true;
        }
        // Every slot is read, but the producer of one of them may still be
        // counting it or installing the next block: keep the block until then.
        if (!read_buffer_released()) {
            return false;
        }
        retire_read_buffer();
    }
}

} // namespace KivAsyncLog
