/*
 * Builds one shared thread pool, bounded between one worker and the host's hardware thread count
 * and started at the upper bound; both enqueue methods only commit a task to it and return.
 */
#include "KivThreadManager.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "net/ThreadPool.h"

namespace {

constexpr std::size_t kMinWorkers = 1;
constexpr std::chrono::milliseconds kWorkerIdleTime{60000};

// A host that reports no hardware threads still gets one worker.
std::size_t maxWorkers() { return std::max<std::size_t>(std::thread::hardware_concurrency(), kMinWorkers); }

}  // namespace

KivThreadManager::KivThreadManager()
    : m_pool(std::make_shared<net::ThreadPool>(kMinWorkers, maxWorkers(), kWorkerIdleTime)) {
    // Starts at the upper bound: on an 8-thread host, 8 workers from the start.
    m_pool->start(maxWorkers());
}

void KivThreadManager::addPacket(std::shared_ptr<STLogPacket> packet) {
    // A null packet is dropped here and never reaches the pool.
    if (!packet) return;
    m_pool->commit([packet = std::move(packet)] {
        if (packet->func) packet->func(packet->data);
    });
}

void KivThreadManager::addWork(std::function<void()> work) { m_pool->commit(std::move(work)); }
