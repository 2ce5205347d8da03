#pragma once

// The memory of textures, buffers and large pixel planes: 64-byte aligned blocks, recycled by size.
//
// A fresh block of a few hundred megabytes costs tens of milliseconds of page faults on its first
// touch, and a filter chain makes and drops blocks of the same few sizes over and over. Freed
// blocks therefore go into this pool, and the next request of the same rounded size takes one
// back instead of asking the system; a request of 16 MiB or more with none of its size kept
// takes the smallest kept block of up to three times its size, whose memory is resident already.
// Sizes are rounded to 64 bytes, from 1 MiB on to 4 KiB pages (mappings of their own, not heap memory:
// a block let go leaves the process), from 16 MiB on to whole 2 MiB huge pages (aligned to them and
// advised to take huge pages, which cost a fraction of the first-touch faults of small pages), so that a
// plane and a texture of one frame, whose rows are padded differently, share blocks. The pool keeps at most
// `budget()` bytes, or as many as its users held at once since the last purge() when that is more
// (up to a quarter of physical memory), so that workers that each hold a few frames find their
// blocks again instead of faulting fresh memory in on every frame; the oldest blocks leave first.
// It is emptied with purge() when memory runs short; the compute context wires purge() to the
// memory-pressure source. It also empties itself once nothing has taken or given back a block
// for a few seconds (setIdleRelease()): between renders a process then holds what is shown, not
// a cache of frames nobody asks for. Blocks go back to the system outside the pool's lock.
//
// One pool per process (shared()). Thread-safe: every operation may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace nl::device {

class StoragePool;

// One block, owned by exactly one texture or buffer. Moving hands it over; destroying it gives
// the memory back to the pool.
class StorageBlock {
public:
    StorageBlock() = default;
    StorageBlock(StorageBlock&& other) noexcept { *this = std::move(other); }
    StorageBlock& operator=(StorageBlock&& other) noexcept;
    StorageBlock(const StorageBlock&) = delete;
    StorageBlock& operator=(const StorageBlock&) = delete;
    ~StorageBlock() { reset(); }

    std::byte* data() const { return m_data; }
    // The length asked for (the block itself may be a little longer).
    std::size_t length() const { return m_length; }
    // The length of the block itself, which StoragePool::recycle() needs after release().
    std::size_t capacity() const { return m_capacity; }
    explicit operator bool() const { return m_data != nullptr; }
    // Gives the memory back now.
    void reset();
    // Hands the memory over to the caller, who gives it back with StoragePool::recycle().
    std::byte* release();

private:
    friend class StoragePool;
    std::byte* m_data = nullptr;
    std::size_t m_length = 0;
    std::size_t m_capacity = 0;
};

class StoragePool {
public:
    static StoragePool& shared();

    // A block of at least `length` bytes (rounded up to 64), recycled when one of that size is
    // kept (from 16 MiB on, else the smallest of up to three times the size), else new; the
    // contents are whatever the memory held. Empty on failure or length 0.
    StorageBlock take(std::size_t length);

    // Takes back the memory of a released block of this capacity.
    void recycle(std::byte* data, std::size_t capacity);

    // Gives the block's memory back to the system at once instead of keeping it: for a block of a
    // size nobody is likely to ask for soon, which would otherwise stay resident in the pool.
    void discard(StorageBlock block);

    // Frees every kept block.
    void purge();

    // Bytes the pool may keep at least (default: an eighth of physical memory, at most 2 GiB);
    // beyond it, as many as were in use at once (see above). Setting it fixes the pool at that
    // many bytes, no longer following its users, and a smaller budget frees the oldest blocks at
    // once.
    std::size_t budget() const;
    // `followUse` keeps the budget as the least, following the users' high-water mark above it.
    void setBudget(std::size_t bytes, bool followUse = false);

    // How long the pool waits, after the last take or recycle, before it purges itself (3 s
    // unless changed; zero or less: never).
    void setIdleRelease(std::chrono::milliseconds delay);

    struct Statistics {
        std::size_t keptBytes = 0;   // bytes waiting for reuse
        std::size_t keptBlocks = 0;  // blocks waiting for reuse
        std::size_t inUseBytes = 0;  // bytes of blocks taken and not yet given back
        std::uint64_t recycled = 0;  // takes served from the pool
        std::uint64_t allocated = 0; // takes that asked the system
    };
    Statistics statistics() const;

private:
    friend class StorageBlock;
    StoragePool();
    // Takes the oldest kept blocks out until at most `budget` bytes are kept; the caller frees
    // them with freeBlocks() once the mutex is released.
    std::vector<std::byte*> trimLocked(std::size_t budget);
    static void freeBlocks(const std::vector<std::byte*>& blocks);
    // The bytes the pool keeps now: the budget, or the high-water mark of use up to the ceiling.
    std::size_t keepLimitLocked() const;
    // Called with the lock held after a take or recycle: counts it, and answers the delay after
    // which to look whether the pool is idle when no look is pending yet (else zero).
    std::chrono::milliseconds noteUseLocked();
    // Purges when nothing happened since `seen` uses, else looks again a delay later.
    void releaseIfIdle(std::uint64_t seen);
    static void scheduleIdleLook(std::chrono::milliseconds delay, std::uint64_t seen);

    struct Kept {
        std::byte* data;
        std::size_t capacity;
    };
    mutable std::mutex m_mutex;
    std::deque<Kept> m_kept; // oldest first
    std::size_t m_keptBytes = 0;
    std::size_t m_budget = 0;
    std::size_t m_ceiling = 0;        // the most the pool keeps when it follows its users
    bool m_followsUse = true;         // until setBudget()
    std::size_t m_inUse = 0;          // bytes of blocks taken and not yet given back
    std::size_t m_inUseHighWater = 0; // the most in use at once since the last purge()
    std::uint64_t m_recycled = 0;
    std::uint64_t m_allocated = 0;
    std::uint64_t m_uses = 0; // takes and recycles so far
    bool m_idleLookPending = false;
    std::chrono::milliseconds m_idleRelease{3000};
};

} // namespace nl::device
