#pragma once

// PixelBuffer: one plane of 32-bit float samples, the storage of every image channel. A buffer
// knows its place in the image canvas (its frame), makes its storage on the first lock and fills
// it with the no-data pattern 0xF0F0F0F0, counts its users, and offers sample, row, rectangle
// and two-buffer enumeration; large regions are walked in parallel row bands.
//
// Ownership: shared (std::shared_ptr) by channels, render results, readers and statistics;
// the storage lives until the buffer is destroyed and is never moved or shrunk before.
//
// Threads: any thread may lock, read and write; the buffer's own lock guards only its
// bookkeeping (storage creation, lock count, the storage pointer) and is never held while a
// block runs. Keeping writers apart from readers is the callers' business. setFrame() is not
// synchronised: move a buffer only while nobody else uses it.
//
// Every reader and writer brackets its access with lockData()/unlockData() (or the mutable pair,
// or ReadLock/WriteLock); the enumerations do this themselves.

#include "foundation/math/Geometry.h"
#include "image/RectOperations.h"
#include "image/SampleValues.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"
#include "platform/device/StoragePool.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <QString>

namespace nl {

// The storage layout as vector loops and converters see it: rows of `width` samples, `rowBytes`
// apart, starting at `data` (null while there is no storage).
struct PlaneDescriptor {
    void* data = nullptr;
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    std::uint64_t rowBytes = 0;
};

namespace pixelbuffer_detail {

// Truncates toward zero into a signed 64-bit integer; NaN gives 0, out-of-range values saturate.
std::int64_t truncate(double value);
// The number of parallel bands for a region: the smallest of the parallel loop's width, one band
// per 8 Mi samples (2^23) and one per row. 0 or 1 means serial.
std::size_t bandCount(std::uint64_t samples, std::uint64_t rows);
// Cuts `rows` rows into `bands` bands of ceil(rows / bands) rows and runs band(first, end) for
// each, in parallel, returning when all have run. One call of `band` per band.
void runBands(std::uint64_t rows, std::size_t bands,
              const std::function<void(std::uint64_t, std::uint64_t)>& band);

} // namespace pixelbuffer_detail

class PixelBuffer {
public:
    // A region of whole samples in canvas coordinates.
    struct Region {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        bool isEmpty() const { return width == 0 || height == 0; }
    };

    // Frame (0, 0, width, height), rows packed; no storage until the first lock.
    PixelBuffer(std::uint64_t width, std::uint64_t height);
    // Storage sized by the frame size rounded up to whole samples; the frame is kept exactly as
    // given (a fractional size reports its truncated width and height).
    explicit PixelBuffer(const Rect& frame);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    // A buffer whose storage is made at once from `height` rows of `width` samples: the row
    // stride is data length / height bytes; packed rows are taken with one copy, strided rows
    // repacked. Fails when height is 0, the data is shorter than height x width samples, or the
    // storage cannot be made.
    [[nodiscard]] static Expected<std::shared_ptr<PixelBuffer>>
    initWithData(std::span<const std::byte> data, std::uint64_t width, std::uint64_t height);

private:
    // Frees storage, or gives a large plane's memory back to the compute storage pool (its
    // capacity there is not 0), where the next plane or texture of that size takes it up without
    // the page faults of fresh memory.
    struct StorageDeleter {
        StorageDeleter() noexcept : pooledCapacity(0) {}
        explicit StorageDeleter(std::size_t capacity) noexcept : pooledCapacity(capacity) {}
        void operator()(float* p) const;
        std::size_t pooledCapacity;
    };
    using Pixels = std::unique_ptr<float, StorageDeleter>;
    // 64-byte aligned storage of `bytes` bytes, not written; null when it cannot be had. Planes
    // of 1 MiB or more come from the compute storage pool.
    static Pixels allocateStorage(std::uint64_t bytes);

public:
    // Storage for `height` packed rows of `width` samples, made before its buffer so that a
    // decoder can write the samples straight into it: 64-byte aligned and not yet written. The
    // writer fills every byte, then hands it to initWithStorage(). Movable, not copyable.
    class Storage {
    public:
        Storage(Storage&&) noexcept = default;
        Storage& operator=(Storage&&) noexcept = default;
        std::uint64_t width() const { return m_width; }
        std::uint64_t height() const { return m_height; }
        // width × height × 4 bytes; empty once handed over.
        std::span<std::byte> bytes() const;

    private:
        friend class PixelBuffer;
        Storage() = default;
        Pixels m_pixels;
        std::uint64_t m_width = 0;
        std::uint64_t m_height = 0;
    };
    // Fails when width or height is 0, the size overflows or the memory cannot be had.
    [[nodiscard]] static Expected<Storage> makeStorage(std::uint64_t width, std::uint64_t height);
    // A buffer of the storage's size that owns it as it is, with no copy and no fill.
    static std::shared_ptr<PixelBuffer> initWithStorage(Storage storage);
    // A buffer of `width` × `height` samples that takes over a block of the compute storage pool
    // holding `height` rows `rowBytes` apart (a texture's memory: rows padded to 64 bytes), with
    // no copy; the padding after each row is zeroed, the samples are kept as they are, and the
    // block goes back to the pool with the buffer. Null when a size is 0, `rowBytes` is shorter
    // than a row or not a whole number of samples, or the block is shorter than the rows.
    static std::shared_ptr<PixelBuffer> initWithPooledBlock(device::StorageBlock block, std::uint64_t width,
                                                            std::uint64_t height, std::uint64_t rowBytes);

    // --- Locking. Both pairs do the same; the intent is documentation only.
    // Counts a user and makes the storage (filled with the no-data pattern) when there is none.
    // False only when the storage could not be made; the caller still unlocks.
    bool lockData() const;
    bool lockMutableData() { return lockData(); }
    // Uncounts a user (never below 0). The storage stays.
    void unlockData() const;
    void unlockMutableData() { unlockData(); }

    // Runs the block between a lock and an unlock; the block runs even without storage.
    template <typename Fn>
    void performBlock(Fn&& block) const;
    template <typename Fn>
    void performMutableBlock(Fn&& block);

    // Scoped forms of the lock pairs.
    class ReadLock {
    public:
        explicit ReadLock(const PixelBuffer& buffer) : m_buffer(buffer), m_ok(buffer.lockData()) {}
        ~ReadLock() { m_buffer.unlockData(); }
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;
        bool ok() const { return m_ok; }

    private:
        const PixelBuffer& m_buffer;
        bool m_ok;
    };
    using WriteLock = ReadLock;

    // --- Access; hold a lock while using the pointers.
    // The first sample; null without storage.
    const float* data() const;
    float* mutableData();
    // The sample at canvas position (x, y); null without storage. No bounds check.
    const float* data(std::int64_t x, std::int64_t y) const;
    float* mutableData(std::int64_t x, std::int64_t y);

    // --- Geometry.
    // The frame origin truncated toward zero.
    std::int64_t x0() const { return pixelbuffer_detail::truncate(m_frame.origin.x); }
    std::int64_t y0() const { return pixelbuffer_detail::truncate(m_frame.origin.y); }
    // The frame size truncated toward zero (0 for negative sizes).
    std::uint64_t width() const;
    std::uint64_t height() const;
    // width × height (saturating: an impossible size never wraps to a small count).
    std::uint64_t count() const;
    std::uint64_t bytesPerRow() const { return m_rowBytes; }
    // Samples from one row to the next.
    std::uint64_t rowStride() const { return m_rowBytes / 4; }
    const Rect& frame() const { return m_frame; }
    // Moves the buffer in the canvas; the storage is untouched. Enumerations never leave the
    // storage, whatever the frame says.
    void setFrame(const Rect& frame) { m_frame = frame; }

    // The storage layout (data null while there is none).
    PlaneDescriptor buffer() const;
    bool hasStorage() const;
    std::uint64_t nlocks() const;
    std::chrono::system_clock::time_point accessed() const;

    // The whole-sample region of frame ∩ rect, clipped to the storage; empty when they do not
    // overlap.
    Region regionInRect(const Rect& rect) const;
    // The intersection of two buffers' frames as whole samples, clipped to both storages; empty
    // when either is missing.
    static Region sharedRegion(const PixelBuffer* a, const PixelBuffer* b);

    // Copies `height` rows of `width` samples from the data (row stride: length / height bytes)
    // under the write lock. Fails like initWithData() on short data or missing storage.
    [[nodiscard]] Expected<void> copyData(std::span<const std::byte> data);

    // --- Sample enumeration: block(x, y, pointer) with canvas coordinates.
    // Serial, row by row, left to right, over the whole frame.
    template <typename Fn>
    void dataUsingBlock(Fn&& block) const;
    // Serial over frame ∩ rect; no lock is taken when they do not overlap.
    template <typename Fn>
    void dataInRect(const Rect& rect, Fn&& block) const;
    template <typename Fn>
    void mutableDataUsingBlock(Fn&& block);
    // Parallel row bands over the whole frame when it is large; the block must be thread-safe.
    template <typename Fn>
    void mutableConcurrentDataUsingBlock(Fn&& block);
    template <typename Fn>
    void mutableDataInRect(const Rect& rect, bool concurrent, Fn&& block);
    // block(pointer) for every sample of the storage, row padding included; parallel bands when
    // large.
    template <typename Fn>
    void filterUsingBlock(Fn&& block);

    // --- Row enumeration: block(x, y, row pointer, n) for each row of frame ∩ rect, where the row
    // pointer addresses the sample at (x, y) and n samples follow. Parallel bands when
    // `concurrent` and large (the block must then be thread-safe). For loops that vectorise.
    template <typename Fn>
    void rowsInRect(const Rect& rect, bool concurrent, Fn&& block) const;
    template <typename Fn>
    void mutableRowsInRect(const Rect& rect, bool concurrent, Fn&& block);

    // --- Two-buffer enumeration over the intersection of the frames (a missing buffer counts as
    // the zero rectangle). Serial unless `concurrent`.
    // block(x, y, source pointer, destination pointer); the source is locked for reading and,
    // inside that, the destination for writing.
    template <typename Fn>
    static void enumerateSourcePixelBuffer(const PixelBuffer* source, PixelBuffer* destination, Fn&& block,
                                           bool concurrent = false);
    // block(x, y, pointer into first, pointer into second), both read-only.
    template <typename Fn>
    static void enumeratePixelBuffer(const PixelBuffer* first, const PixelBuffer* second, Fn&& block,
                                     bool concurrent = false);
    // Row forms: block(x, y, source row, destination row, n) and block(x, y, first row, second
    // row, n).
    template <typename Fn>
    static void enumerateSourceRows(const PixelBuffer* source, PixelBuffer* destination, Fn&& block,
                                    bool concurrent = false);
    template <typename Fn>
    static void enumerateRowPairs(const PixelBuffer* first, const PixelBuffer* second, Fn&& block,
                                  bool concurrent = false);

    // --- Digests, copies, text.
    // 40 lower-case hex digits: the SHA-1 of `height` storage rows (the padding included), taken
    // under a lock, so a never-written buffer digests the no-data pattern. Empty when the storage
    // cannot be made.
    QString sha1String() const;
    // A deep copy: the same frame and layout, its own copy of the storage (none when this buffer
    // has none), lock count 0.
    std::shared_ptr<PixelBuffer> copy() const;
    // "{ width:%lu; height:%lu; bytesPerRow:%lu; nlocks:%lu }"
    QString description() const;

private:
    void clipToStorage(Region& region) const;
    Region wholeFrameRegion() const { return regionInRect(m_frame); }

    template <typename RowFn>
    static void walkRows(const Region& region, bool concurrent, RowFn&& row);

    mutable UnfairLock m_lock;
    mutable Pixels m_pixels;
    mutable std::chrono::system_clock::time_point m_accessed;
    mutable std::uint64_t m_nlocks = 0;
    Rect m_frame;
    // The storage layout, fixed at construction (the copy takes its source's).
    std::uint64_t m_storageWidth = 0;
    std::uint64_t m_storageHeight = 0;
    std::uint64_t m_rowBytes = 0;
};

// --- Template implementations.

template <typename Fn>
void PixelBuffer::performBlock(Fn&& block) const {
    lockData();
    block();
    unlockData();
}

template <typename Fn>
void PixelBuffer::performMutableBlock(Fn&& block) {
    lockMutableData();
    block();
    unlockMutableData();
}

template <typename RowFn>
void PixelBuffer::walkRows(const Region& region, bool concurrent, RowFn&& row) {
    const std::size_t bands =
        concurrent ? pixelbuffer_detail::bandCount(region.width * region.height, region.height) : 1;
    if (bands <= 1) {
        for (std::uint64_t j = 0; j < region.height; ++j)
            row(j);
        return;
    }
    pixelbuffer_detail::runBands(region.height, bands, [&row](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t j = first; j < end; ++j)
            row(j);
    });
}

template <typename Fn>
void PixelBuffer::rowsInRect(const Rect& rect, bool concurrent, Fn&& block) const {
    const Region r = regionInRect(rect);
    if (r.isEmpty())
        return;
    performBlock([&] {
        const float* p = data(r.x, r.y);
        if (!p)
            return;
        const std::uint64_t stride = rowStride();
        walkRows(r, concurrent, [&](std::uint64_t j) {
            block(r.x, r.y + static_cast<std::int64_t>(j), p + j * stride, r.width);
        });
    });
}

template <typename Fn>
void PixelBuffer::mutableRowsInRect(const Rect& rect, bool concurrent, Fn&& block) {
    const Region r = regionInRect(rect);
    if (r.isEmpty())
        return;
    performMutableBlock([&] {
        float* p = mutableData(r.x, r.y);
        if (!p)
            return;
        const std::uint64_t stride = rowStride();
        walkRows(r, concurrent, [&](std::uint64_t j) {
            block(r.x, r.y + static_cast<std::int64_t>(j), p + j * stride, r.width);
        });
    });
}

template <typename Fn>
void PixelBuffer::dataUsingBlock(Fn&& block) const {
    const Region r = wholeFrameRegion();
    performBlock([&] {
        const float* p = r.isEmpty() ? nullptr : data(r.x, r.y);
        if (!p)
            return;
        const std::uint64_t stride = rowStride();
        for (std::uint64_t j = 0; j < r.height; ++j) {
            const float* row = p + j * stride;
            const std::int64_t y = r.y + static_cast<std::int64_t>(j);
            for (std::uint64_t i = 0; i < r.width; ++i)
                block(r.x + static_cast<std::int64_t>(i), y, row + i);
        }
    });
}

template <typename Fn>
void PixelBuffer::dataInRect(const Rect& rect, Fn&& block) const {
    rowsInRect(rect, false, [&](std::int64_t x, std::int64_t y, const float* row, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            block(x + static_cast<std::int64_t>(i), y, row + i);
    });
}

template <typename Fn>
void PixelBuffer::mutableDataUsingBlock(Fn&& block) {
    const Region r = wholeFrameRegion();
    performMutableBlock([&] {
        float* p = r.isEmpty() ? nullptr : mutableData(r.x, r.y);
        if (!p)
            return;
        const std::uint64_t stride = rowStride();
        for (std::uint64_t j = 0; j < r.height; ++j) {
            float* row = p + j * stride;
            const std::int64_t y = r.y + static_cast<std::int64_t>(j);
            for (std::uint64_t i = 0; i < r.width; ++i)
                block(r.x + static_cast<std::int64_t>(i), y, row + i);
        }
    });
}

template <typename Fn>
void PixelBuffer::mutableConcurrentDataUsingBlock(Fn&& block) {
    const Region r = wholeFrameRegion();
    performMutableBlock([&] {
        float* p = r.isEmpty() ? nullptr : mutableData(r.x, r.y);
        if (!p)
            return;
        const std::uint64_t stride = rowStride();
        walkRows(r, true, [&](std::uint64_t j) {
            float* row = p + j * stride;
            const std::int64_t y = r.y + static_cast<std::int64_t>(j);
            for (std::uint64_t i = 0; i < r.width; ++i)
                block(r.x + static_cast<std::int64_t>(i), y, row + i);
        });
    });
}

template <typename Fn>
void PixelBuffer::mutableDataInRect(const Rect& rect, bool concurrent, Fn&& block) {
    mutableRowsInRect(rect, concurrent, [&](std::int64_t x, std::int64_t y, float* row, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            block(x + static_cast<std::int64_t>(i), y, row + i);
    });
}

template <typename Fn>
void PixelBuffer::filterUsingBlock(Fn&& block) {
    performMutableBlock([&] {
        float* p = mutableData();
        if (!p)
            return;
        const std::uint64_t rows = std::min(height(), m_storageHeight);
        const std::uint64_t stride = rowStride();
        const std::size_t bands = pixelbuffer_detail::bandCount(width() * height(), rows);
        if (bands > 1) {
            pixelbuffer_detail::runBands(rows, bands, [&](std::uint64_t first, std::uint64_t end) {
                float* q = p + first * stride;
                const std::uint64_t n = (end - first) * stride;
                for (std::uint64_t i = 0; i < n; ++i)
                    block(q + i);
            });
        } else {
            const std::uint64_t n = rows * stride;
            for (std::uint64_t i = 0; i < n; ++i)
                block(p + i);
        }
    });
}

template <typename Fn>
void PixelBuffer::enumerateSourceRows(const PixelBuffer* source, PixelBuffer* destination, Fn&& block,
                                      bool concurrent) {
    const Region r = sharedRegion(source, destination);
    if (r.isEmpty())
        return;
    source->performBlock([&] {
        destination->performMutableBlock([&] {
            const float* s = source->data(r.x, r.y);
            float* d = destination->mutableData(r.x, r.y);
            if (!s || !d)
                return;
            const std::uint64_t sStride = source->rowStride();
            const std::uint64_t dStride = destination->rowStride();
            walkRows(r, concurrent, [&](std::uint64_t j) {
                block(r.x, r.y + static_cast<std::int64_t>(j), s + j * sStride, d + j * dStride, r.width);
            });
        });
    });
}

template <typename Fn>
void PixelBuffer::enumerateSourcePixelBuffer(const PixelBuffer* source, PixelBuffer* destination, Fn&& block,
                                             bool concurrent) {
    enumerateSourceRows(
        source, destination,
        [&](std::int64_t x, std::int64_t y, const float* s, float* d, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i)
                block(x + static_cast<std::int64_t>(i), y, s + i, d + i);
        },
        concurrent);
}

template <typename Fn>
void PixelBuffer::enumerateRowPairs(const PixelBuffer* first, const PixelBuffer* second, Fn&& block,
                                    bool concurrent) {
    const Region r = sharedRegion(first, second);
    if (r.isEmpty())
        return;
    first->performBlock([&] {
        second->performBlock([&] {
            const float* a = first->data(r.x, r.y);
            const float* b = second->data(r.x, r.y);
            if (!a || !b)
                return;
            const std::uint64_t aStride = first->rowStride();
            const std::uint64_t bStride = second->rowStride();
            walkRows(r, concurrent, [&](std::uint64_t j) {
                block(r.x, r.y + static_cast<std::int64_t>(j), a + j * aStride, b + j * bStride, r.width);
            });
        });
    });
}

template <typename Fn>
void PixelBuffer::enumeratePixelBuffer(const PixelBuffer* first, const PixelBuffer* second, Fn&& block,
                                       bool concurrent) {
    enumerateRowPairs(
        first, second,
        [&](std::int64_t x, std::int64_t y, const float* a, const float* b, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i)
                block(x + static_cast<std::int64_t>(i), y, a + i, b + i);
        },
        concurrent);
}

} // namespace nl
