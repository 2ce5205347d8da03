#include "platform/device/StoragePool.h"

#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>

namespace nl::device {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kHugeBlock = 8 * kHugePage;
constexpr std::size_t kPage = 4096;
// Blocks from this size on are mappings of their own (see allocate()).
constexpr std::size_t kMappedBlock = std::size_t(1) << 20;

std::size_t roundedCapacity(std::size_t length) {
    const std::size_t unit = length >= kHugeBlock ? kHugePage : length >= kMappedBlock ? kPage : 64;
    return (length + unit - 1) / unit * unit;
}

// The mapped blocks and their lengths, which unmapping needs; any other block is the C heap's.
class MappedBlocks {
public:
    void add(std::byte* data, std::size_t length) {
        std::lock_guard lock(m_mutex);
        m_lengths.emplace(data, length);
    }
    // The length of a mapped block, which leaves the table; 0 for a block of the heap.
    std::size_t remove(std::byte* data) {
        std::lock_guard lock(m_mutex);
        const auto it = m_lengths.find(data);
        if (it == m_lengths.end())
            return 0;
        const std::size_t length = it->second;
        m_lengths.erase(it);
        return length;
    }

private:
    std::mutex m_mutex;
    std::unordered_map<std::byte*, std::size_t> m_lengths;
};

MappedBlocks& mappedBlocks() {
    static auto* blocks = new MappedBlocks(); // never destroyed, as the pool
    return *blocks;
}

// Large blocks start on a huge-page boundary and are advised to take huge pages. A frame's block
// is touched first by a parallel fill, and in small pages that costs one fault per 4 KiB: on a
// virtual machine with shadowed page tables about a second of processor time per 100 MB, ten
// times the fill itself. The kernel may compact memory to find huge pages on that first touch,
// which also costs time when memory is fragmented, but measured on batches of frames that stays
// well below the small pages' faults (20 calibrated 6248 × 4176 frames: 12-17 s instead of 33-36 s).
//
// Blocks of 1 MiB or more are mappings of their own, never memory of the C heap: a block the
// pool lets go then leaves the process at once. In the heap, frames freed between live
// allocations stay resident, and after the first large free the heap serves frames of that size
// from per-thread heaps, where a frame freed on a worker stays (the chain benchmark on 1600 × 1200
// frames held ~150 MiB of such freed planes, 1.6 times its live memory).
std::byte* allocate(std::size_t capacity) {
    if (capacity < kMappedBlock)
        return static_cast<std::byte*>(std::aligned_alloc(64, capacity));
    const std::size_t align = capacity >= kHugeBlock ? kHugePage : kPage;
    const std::size_t span = capacity + align - kPage;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto* start = static_cast<std::byte*>(mapped);
    auto* data = start + (align - reinterpret_cast<std::uintptr_t>(start) % align) % align;
    if (data > start)
        ::munmap(start, std::size_t(data - start));
    if (std::byte* end = data + capacity; end < start + span)
        ::munmap(end, std::size_t(start + span - end));
    if (capacity >= kHugeBlock)
        (void)::madvise(data, capacity, MADV_HUGEPAGE);
    mappedBlocks().add(data, capacity);
    return data;
}

void release(std::byte* data) {
    if (const std::size_t length = mappedBlocks().remove(data))
        ::munmap(data, length);
    else
        std::free(data);
}

} // namespace

StorageBlock& StorageBlock::operator=(StorageBlock&& other) noexcept {
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_length = std::exchange(other.m_length, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void StorageBlock::reset() {
    if (m_data)
        StoragePool::shared().recycle(m_data, m_capacity);
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

std::byte* StorageBlock::release() {
    m_length = 0;
    m_capacity = 0;
    return std::exchange(m_data, nullptr);
}

StoragePool& StoragePool::shared() {
    static StoragePool* pool = new StoragePool(); // never destroyed: blocks may outlive main()
    return *pool;
}

StoragePool::StoragePool() {
    const std::uint64_t memory = MachineInfo().physicalMemory();
    const std::uint64_t eighth = memory > 0 ? memory / 8 : std::uint64_t(512) << 20;
    m_budget = static_cast<std::size_t>(std::min<std::uint64_t>(eighth, std::uint64_t(2) << 30));
    m_ceiling = static_cast<std::size_t>(memory > 0 ? memory / 4 : std::uint64_t(1) << 30);
}

std::size_t StoragePool::keepLimitLocked() const {
    if (!m_followsUse)
        return m_budget;
    return std::max(m_budget, std::min(m_inUseHighWater, m_ceiling));
}

StorageBlock StoragePool::take(std::size_t length) {
    StorageBlock block;
    if (length == 0 || length > (std::size_t(1) << 48))
        return block;
    const std::size_t capacity = roundedCapacity(length);
    std::chrono::milliseconds look{0};
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(m_mutex);
        // Newest first: the most recently freed block is the likeliest to be in cache. Without
        // one of its size, a large block takes the smallest kept block of up to three times its
        // size: that memory is resident already, where a new block would add to it (a resize's
        // output in the freed input texture of its chain).
        auto chosen = m_kept.rend();
        for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
            if (it->capacity == capacity) {
                chosen = it;
                break;
            }
            if (capacity >= kHugeBlock && it->capacity > capacity && it->capacity <= 3 * capacity &&
                (chosen == m_kept.rend() || it->capacity < chosen->capacity))
                chosen = it;
        }
        if (chosen != m_kept.rend()) {
            block.m_data = chosen->data;
            block.m_capacity = chosen->capacity;
            m_keptBytes -= chosen->capacity;
            m_kept.erase(std::next(chosen).base());
            ++m_recycled;
        } else {
            ++m_allocated;
            block.m_capacity = capacity;
        }
        m_inUse += block.m_capacity;
        m_inUseHighWater = std::max(m_inUseHighWater, m_inUse);
        look = noteUseLocked();
        seen = m_uses;
    }
    if (look.count() > 0)
        scheduleIdleLook(look, seen);
    if (!block.m_data) {
        block.m_data = allocate(capacity);
        if (!block.m_data) {
            std::lock_guard lock(m_mutex);
            m_inUse -= std::min(m_inUse, capacity);
            block.m_capacity = 0;
            return block;
        }
    }
    block.m_length = length;
    return block;
}

void StoragePool::recycle(std::byte* data, std::size_t capacity) {
    std::vector<std::byte*> freed;
    std::chrono::milliseconds look{0};
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(m_mutex);
        look = noteUseLocked();
        seen = m_uses;
        m_inUse -= std::min(m_inUse, capacity);
        const std::size_t limit = keepLimitLocked();
        if (capacity > limit) {
            freed.push_back(data);
        } else {
            m_kept.push_back({data, capacity});
            m_keptBytes += capacity;
            freed = trimLocked(limit);
        }
    }
    freeBlocks(freed);
    if (look.count() > 0)
        scheduleIdleLook(look, seen);
}

std::chrono::milliseconds StoragePool::noteUseLocked() {
    ++m_uses;
    if (m_idleLookPending || m_idleRelease.count() <= 0)
        return std::chrono::milliseconds(0);
    m_idleLookPending = true;
    return m_idleRelease;
}

void StoragePool::scheduleIdleLook(std::chrono::milliseconds delay, std::uint64_t seen) {
    dispatch::Queue::global(dispatch::QoS::Utility)->asyncAfter(delay, [seen] {
        StoragePool::shared().releaseIfIdle(seen);
    });
}

void StoragePool::releaseIfIdle(std::uint64_t seen) {
    std::chrono::milliseconds again{0};
    std::uint64_t now = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_idleRelease.count() <= 0 || (m_uses == seen && m_kept.empty())) {
            m_idleLookPending = false;
            return;
        }
        if (m_uses != seen) {
            again = m_idleRelease;
            now = m_uses;
        } else {
            m_idleLookPending = false;
        }
    }
    if (again.count() > 0)
        return scheduleIdleLook(again, now);
    purge();
}

void StoragePool::setIdleRelease(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_idleRelease = delay;
}

void StoragePool::discard(StorageBlock block) {
    if (!block)
        return;
    const std::size_t capacity = block.capacity();
    std::byte* data = block.release();
    {
        std::lock_guard lock(m_mutex);
        m_inUse -= std::min(m_inUse, capacity);
    }
    freeBlocks({data});
}

// Large blocks go back to the system by unmapping, which waits for every core that runs one of
// this process's threads; that happens after the pool's mutex is released, so that the other
// threads' takes and recycles need not wait for it.
std::vector<std::byte*> StoragePool::trimLocked(std::size_t budget) {
    std::vector<std::byte*> freed;
    while (m_keptBytes > budget && !m_kept.empty()) {
        freed.push_back(m_kept.front().data);
        m_keptBytes -= m_kept.front().capacity;
        m_kept.pop_front();
    }
    return freed;
}

void StoragePool::freeBlocks(const std::vector<std::byte*>& blocks) {
    for (std::byte* block : blocks)
        release(block);
}

void StoragePool::purge() {
    std::vector<std::byte*> freed;
    {
        std::lock_guard lock(m_mutex);
        freed = trimLocked(0);
        m_inUseHighWater = m_inUse;
    }
    freeBlocks(freed);
    // The C heap keeps the pages of freed allocations below the mmap threshold (which glibc
    // raises to the largest freed mapping, up to 32 MiB): give its free pages back too.
    ::malloc_trim(0);
}

std::size_t StoragePool::budget() const {
    std::lock_guard lock(m_mutex);
    return m_budget;
}

void StoragePool::setBudget(std::size_t bytes, bool followUse) {
    std::vector<std::byte*> freed;
    {
        std::lock_guard lock(m_mutex);
        m_budget = bytes;
        m_followsUse = followUse;
        freed = trimLocked(keepLimitLocked());
    }
    freeBlocks(freed);
}

StoragePool::Statistics StoragePool::statistics() const {
    std::lock_guard lock(m_mutex);
    return {m_keptBytes, m_kept.size(), m_inUse, m_recycled, m_allocated};
}

} // namespace nl::device
