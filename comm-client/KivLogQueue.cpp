#include "KivLogQueue.h"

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

constexpr uintptr_t kHugePage = 2u << 20;
constexpr uintptr_t kPage = 4096;

constexpr uintptr_t round_up(uintptr_t value, uintptr_t unit) { return (value + unit - 1) / unit * unit; }

} // namespace

void* Buffer::operator new(size_t size) {
    // Mapped with a huge page's room to spare, so that the block can start on a huge
    // page boundary; the spare ends are given back at once.
    const uintptr_t length = round_up(size, kPage);
    void* const mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t start = round_up(first, kHugePage);
    if (start > first) {
        ::munmap(mapped, start - first);
    }
    ::munmap(reinterpret_cast<void*>(start + length), first + kHugePage - start);
    // Only whole huge pages: the write states after the slots stay in small pages,
    // so that the block is no larger in memory than before. Without huge pages the
    // advice fails and the block works as well.
    ::madvise(reinterpret_cast<void*>(start), size / kHugePage * kHugePage, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

void Buffer::operator delete(void* block, size_t size) noexcept {
    ::munmap(block, round_up(size, kPage));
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
    for (;;) {
        const uint32_t index = m_writeIndex.fetch_add(1, std::memory_order_acq_rel);
        if (index < Buffer::kSlots) {
            // The block of this index cannot be replaced before this slot is
            // filled, so the pointer read now is the right one.
            Buffer* block = m_currentWriteBuffer.load(std::memory_order_acquire);
            if (block->push(std::move(line), index)) {
                setup_next_write_buffer();
            }
            return;
        }
        while (m_writeIndex.load(std::memory_order_acquire) >= Buffer::kSlots) {
            std::this_thread::yield();
        }
    }
}

void QueueBuffer::setup_next_write_buffer() {
    auto block = std::make_unique<Buffer>();
    m_currentWriteBuffer.store(block.get(), std::memory_order_release);
    {
        SpinLock lock(m_flag);
        m_buffers.push_back(std::move(block));
    }
    m_writeIndex.store(0, std::memory_order_release);
}

Buffer* QueueBuffer::oldest_buffer() {
    SpinLock lock(m_flag);
    return m_buffers.empty() ? nullptr : m_buffers.front().get();
}

void QueueBuffer::retire_read_buffer() {
    m_currentReadBuffer = nullptr;
    m_readIndex = 0;
    SpinLock lock(m_flag);
    m_buffers.pop_front();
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
            if (m_readIndex == Buffer::kSlots && m_currentReadBuffer->all_filled()) {
                retire_read_buffer();
            }
            return true;
        }
        // Every slot is read, but the producer of one of them may still be
        // counting it: keep the block until it has let go.
        if (!m_currentReadBuffer->all_filled()) {
            return false;
        }
        retire_read_buffer();
    }
}

} // namespace KivAsyncLog
