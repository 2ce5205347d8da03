/*
 * Stores a plane of float samples behind a lock and creates its memory on demand. A buffer either
 * starts with pixels, from source bytes, prepared Storage or a pooled block, or stays empty until
 * lockData() allocates it and fills it with the no-data pattern. Two sizes exist side by side: the
 * frame, which may be fractional and is truncated by width() and height(), and the storage size
 * with its row stride, which fixes the memory layout. Regions are computed from frames and then
 * clipped to storage, so that they address only samples that exist. m_lock guards the pixel
 * pointer, the lock count and the access time, not the samples themselves.
 */
#include "image/PixelBuffer.h"

#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <QCryptographicHash>

namespace nl {

namespace pixelbuffer_detail {

// Converts toward zero and saturates, because casting a double outside the int64 range is
// undefined behaviour. 7.9 gives 7, -7.9 gives -7, NaN gives 0 and 1e30 gives the largest int64.
std::int64_t truncate(double value) {
    if (std::isnan(value))
        return 0;
    constexpr double limit = 9223372036854775807.0; // 2^63, not representable as int64
    if (value >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// One band per 2^23 (8,388,608) samples, limited by the dispatch width and the row count.
// 100,000,000 samples allow up to 11 bands; a plane below 2^23 samples gives 0, which runBands()
// treats as a single inline run.
std::size_t bandCount(std::uint64_t samples, std::uint64_t rows) {
    const std::uint64_t perSamples = samples >> 23;
    const std::uint64_t cores = dispatch::defaultWidth();
    return static_cast<std::size_t>(std::min({cores, perSamples, rows}));
}

void runBands(std::uint64_t rows, std::size_t bands,
              const std::function<void(std::uint64_t, std::uint64_t)>& band) {
    if (bands <= 1 || rows == 0) {
        if (rows > 0)
            band(0, rows);
        return;
    }
    // Rounded up so that the bands cover every row; later bands can then be short or empty. With 5
    // rows and 4 bands, perBand is 2: the bands are 0-2, 2-4 and 4-5, and the fourth would start
    // at 6 and returns without work. End rows are exclusive.
    const std::uint64_t perBand = (rows + bands - 1) / bands;
    dispatch::concurrentPerform(
        bands,
        [&](std::size_t k) {
            const std::uint64_t first = k * perBand;
            if (first >= rows)
                return;
            band(first, std::min(first + perBand, rows));
        },
        bands);
}

} // namespace pixelbuffer_detail

namespace {

using pixelbuffer_detail::truncate;

// A non-negative whole size from a frame dimension, truncated (NaN and negatives give 0).
std::uint64_t truncatedSize(double value) {
    const std::int64_t v = truncate(value);
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// A non-negative whole size from a frame dimension, rounded up.
std::uint64_t roundedUpSize(double value) {
    // The negated test also catches NaN, for which value <= 0 would be false. 10.2 gives 11.
    if (!(value > 0))
        return 0;
    return truncatedSize(std::ceil(value));
}

// 4 x width, saturated so that an impossible layout fails when storage is made.
std::uint64_t packedRowBytes(std::uint64_t width) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, std::uint64_t{4}, &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

// Fills storage with the no-data pattern (every byte of 0xF0F0F0F0 is 0xF0), in parallel bands
// for large planes so that the first touch of the pages is spread over the cores too.
void fillWithNoData(float* data, std::uint64_t rows, std::uint64_t rowBytes, std::uint64_t samples) {
    // The split follows the sample count, but the fill covers whole rows of rowBytes, padding
    // included.
    const std::size_t bands = pixelbuffer_detail::bandCount(samples, rows);
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    pixelbuffer_detail::runBands(rows, bands, [&](std::uint64_t first, std::uint64_t end) {
        std::memset(bytes + first * rowBytes, 0xF0, (end - first) * rowBytes);
    });
}

// The checks that initWithData() and copyData() share: height >= 1 and height rows of width
// samples present. Gives the source stride in bytes.
Expected<std::uint64_t> sourceStride(std::uint64_t dataLength, std::uint64_t width, std::uint64_t height) {
    if (height == 0) {
        devlog::error(QStringLiteral("Pixel data not taken because the height is 0"));
        return fail(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The pixel data has no rows.")));
    }
    // Both products are checked for overflow before the comparison; a wrapped product could be
    // small and let short data pass. Callers can therefore multiply width, height and 4 again
    // without a check.
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(width, height, &needed) ||
        __builtin_mul_overflow(needed, std::uint64_t{4}, &needed) || dataLength < needed) {
        devlog::error(
            QStringLiteral("Pixel data not taken because it is too short: %1 bytes for %2 x %3 samples")
                .arg(dataLength)
                .arg(width)
                .arg(height));
        return fail(Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral("The pixel data is shorter than %1 x %2 samples.").arg(width).arg(height)));
    }
    // Integer division, so the result need not be a multiple of 4; callers round it down to whole
    // floats. 100 bytes for 4 rows of 3 samples pass, as 48 are needed, and give a stride of 25.
    return dataLength / height;
}

} // namespace

// pooledCapacity tells where the memory came from: nonzero means a StoragePool block, which goes
// back with its full capacity, and 0 means aligned_alloc(), which needs free(). Mixing them up
// would hand memory to the wrong allocator.
void PixelBuffer::StorageDeleter::operator()(float* p) const {
    if (pooledCapacity != 0)
        device::StoragePool::shared().recycle(reinterpret_cast<std::byte*>(p), pooledCapacity);
    else
        std::free(p);
}

// Requests of 1 MiB (2^20 bytes) and more come from the shared pool, smaller ones from the heap.
// Zero bytes, a size beyond ptrdiff_t or failed memory gives a null pointer. The contents are not
// initialised here, so the caller has to fill them.
PixelBuffer::Pixels PixelBuffer::allocateStorage(std::uint64_t bytes) {
    constexpr std::uint64_t pooled = std::uint64_t(1) << 20;
    if (bytes == 0 || bytes > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()))
        return {};
    if (bytes >= pooled) {
        device::StorageBlock block = device::StoragePool::shared().take(std::size_t(bytes));
        if (!block)
            return {};
        // Read while the block still owns its memory; the deleter needs the capacity to recycle
        // the block later.
        const std::size_t capacity = block.capacity();
        return Pixels(reinterpret_cast<float*>(block.release()), StorageDeleter{capacity});
    }
    // aligned_alloc() wants a size that is a multiple of the alignment: 100 bytes become 128.
    const std::uint64_t rounded = (bytes + 63) / 64 * 64;
    return Pixels(static_cast<float*>(std::aligned_alloc(64, rounded)));
}

// Sets up the layout only and allocates no pixels; rows are packed, with 4 bytes per sample.
PixelBuffer::PixelBuffer(std::uint64_t width, std::uint64_t height)
    : m_accessed(std::chrono::system_clock::now()),
      m_frame(Rect::make(0, 0, static_cast<double>(width), static_cast<double>(height))),
      m_storageWidth(width), m_storageHeight(height), m_rowBytes(packedRowBytes(width)) {}

PixelBuffer::PixelBuffer(const Rect& frame)
    : PixelBuffer(roundedUpSize(frame.size.width), roundedUpSize(frame.size.height)) {
    // The delegated constructor has set a frame at the origin with rounded sizes; this puts back
    // the real one. A frame 10.5 wide gets 11 samples of storage per row, while width() reports
    // 10.
    m_frame = frame;
}

PixelBuffer::~PixelBuffer() = default;

Expected<std::shared_ptr<PixelBuffer>> PixelBuffer::initWithData(std::span<const std::byte> data,
                                                                 std::uint64_t width, std::uint64_t height) {
    const auto stride = sourceStride(data.size(), width, height);
    if (!stride)
        return fail(stride.error());
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    const std::uint64_t rowBytes = buffer->m_rowBytes;
    // Can't overflow, since sourceStride() has already checked the same product.
    const std::uint64_t bytes = rowBytes * height;
    if (bytes > 0) {
        Pixels pixels = allocateStorage(bytes);
        if (!pixels) {
            devlog::error(QStringLiteral("Pixel buffer storage could not be made"));
            return fail(Error::cocoa(Error::fileReadTooLarge,
                                     QStringLiteral("There is not enough memory for the image.")));
        }
        float* storage = pixels.get();
        buffer->m_pixels = std::move(pixels);
        // Equal strides allow one copy of the whole block. Otherwise the step is cut to whole
        // floats: with a stride of 25 and rows of 12 bytes, rows are read from offsets 0, 24, 48
        // and so on.
        if (*stride == rowBytes) {
            std::memcpy(storage, data.data(), bytes);
        } else {
            // Rows padded by the source: take the first `width` samples of each.
            const std::uint64_t sourceStep = (*stride / 4) * 4;
            auto* out = reinterpret_cast<unsigned char*>(storage);
            for (std::uint64_t row = 0; row < height; ++row)
                std::memcpy(out + row * rowBytes, data.data() + row * sourceStep, rowBytes);
        }
    }
    return buffer;
}

std::span<std::byte> PixelBuffer::Storage::bytes() const {
    if (!m_pixels)
        return {};
    return {reinterpret_cast<std::byte*>(m_pixels.get()), std::size_t(m_width * m_height * 4)};
}

// Makes uninitialised memory for a caller to fill through Storage::bytes() before passing it to
// initWithStorage(). A zero width or height is an error here, whereas initWithData() accepts a
// zero width and returns a buffer without pixels.
Expected<PixelBuffer::Storage> PixelBuffer::makeStorage(std::uint64_t width, std::uint64_t height) {
    std::uint64_t bytes = 0;
    if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes) ||
        bytes > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max())) {
        devlog::error(
            QStringLiteral("Pixel buffer storage not made for %1 x %2 samples").arg(width).arg(height));
        return fail(
            Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The pixel data has no valid size.")));
    }
    Pixels pixels = allocateStorage(bytes);
    if (!pixels) {
        devlog::error(QStringLiteral("Pixel buffer storage could not be made"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    Storage storage;
    storage.m_pixels = std::move(pixels);
    storage.m_width = width;
    storage.m_height = height;
    return storage;
}

std::shared_ptr<PixelBuffer> PixelBuffer::initWithStorage(Storage storage) {
    // The constructor's packed stride of 4 x width matches the size that makeStorage() allocated,
    // so no layout needs to be passed along.
    auto buffer = std::make_shared<PixelBuffer>(storage.m_width, storage.m_height);
    buffer->m_pixels = std::move(storage.m_pixels);
    storage.m_width = 0;
    storage.m_height = 0;
    return buffer;
}

// Adopts a block whose rows may be wider than the samples, without copying. The stride must be a
// multiple of 4 and hold a full row, and all rows must fit in the block's length; otherwise the
// result is null. For 100 samples and a stride of 512, the last 112 bytes of each row are padding.
std::shared_ptr<PixelBuffer> PixelBuffer::initWithPooledBlock(device::StorageBlock block, std::uint64_t width,
                                                              std::uint64_t height, std::uint64_t rowBytes) {
    std::uint64_t bytes = 0;
    if (!block || width == 0 || height == 0 || rowBytes % 4 != 0 || rowBytes < packedRowBytes(width) ||
        __builtin_mul_overflow(rowBytes, height, &bytes) || bytes > block.length())
        return nullptr;
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    // Replaces the packed stride from the constructor; row addressing, copy() and sha1String()
    // depend on the real one.
    buffer->m_rowBytes = rowBytes;
    const std::size_t capacity = block.capacity();
    auto* data = block.release();
    // What lies between the rows is nobody's: zeroed, so that whole-storage walks and digests
    // see the same bytes every time.
    if (const std::uint64_t padding = rowBytes - width * 4; padding != 0)
        for (std::uint64_t row = 0; row < height; ++row)
            std::memset(data + row * rowBytes + width * 4, 0, padding);
    buffer->m_pixels = Pixels(reinterpret_cast<float*>(data), StorageDeleter{capacity});
    return buffer;
}

// Makes sure that pixels exist before they are used. The count rises before allocation is tried,
// so a false result still leaves a lock to give back with unlockData(). Pixels already present are
// kept, and an empty plane succeeds without storage.
bool PixelBuffer::lockData() const {
    std::lock_guard guard(m_lock);
    ++m_nlocks;
    bool ok = true;
    // count() reads only the frame and takes no lock, so it can be called while m_lock is held.
    if (count() != 0 && !m_pixels) {
        std::uint64_t bytes = 0;
        Pixels storage;
        if (!__builtin_mul_overflow(m_storageHeight, m_rowBytes, &bytes))
            storage = allocateStorage(bytes);
        if (storage) {
            // Filled before m_pixels is set, so data() can't return a pointer to unfilled memory.
            fillWithNoData(storage.get(), m_storageHeight, m_rowBytes, m_storageWidth * m_storageHeight);
            m_pixels = std::move(storage);
        } else {
            ok = false;
        }
    }
    m_accessed = std::chrono::system_clock::now();
    return ok;
}

void PixelBuffer::unlockData() const {
    std::lock_guard guard(m_lock);
    // The test keeps the unsigned count from wrapping below 0. Pixels stay allocated when the
    // count reaches 0.
    if (m_nlocks > 0)
        --m_nlocks;
}

// m_lock covers only the read of the pointer, which is null until storage exists.
const float* PixelBuffer::data() const {
    std::lock_guard guard(m_lock);
    return m_pixels.get();
}

float* PixelBuffer::mutableData() {
    std::lock_guard guard(m_lock);
    return m_pixels.get();
}

// Takes coordinates in the frame's system, not relative to the buffer. With an origin of (20, 10)
// and a stride of 100 floats, (25, 12) lies 2 x 100 + 5 = 205 floats in. The position is not
// checked against the storage bounds.
const float* PixelBuffer::data(std::int64_t x, std::int64_t y) const {
    const float* first = data();
    if (!first)
        return nullptr;
    // Offsets wrap like the unsigned arithmetic of the storage layout, so positions before the
    // origin are the callers' error, not undefined behaviour here.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(y - y0()) * rowStride() + static_cast<std::uint64_t>(x - x0());
    return first + offset;
}

float* PixelBuffer::mutableData(std::int64_t x, std::int64_t y) {
    return const_cast<float*>(std::as_const(*this).data(x, y));
}

std::uint64_t PixelBuffer::width() const {
    return truncatedSize(m_frame.size.width);
}

std::uint64_t PixelBuffer::height() const {
    return truncatedSize(m_frame.size.height);
}

std::uint64_t PixelBuffer::count() const {
    std::uint64_t n = 0;
    // Saturates on overflow: a wrapped product of 0 would make lockData() take a huge plane for an
    // empty one.
    if (__builtin_mul_overflow(width(), height(), &n))
        return std::numeric_limits<std::uint64_t>::max();
    return n;
}

// Describes the storage, not the frame: the sizes are the allocated ones and the stride is in
// bytes. The data pointer is null before the first allocation.
PlaneDescriptor PixelBuffer::buffer() const {
    std::lock_guard guard(m_lock);
    return PlaneDescriptor{m_pixels.get(), m_storageHeight, m_storageWidth, m_rowBytes};
}

bool PixelBuffer::hasStorage() const {
    std::lock_guard guard(m_lock);
    return m_pixels != nullptr;
}

std::uint64_t PixelBuffer::nlocks() const {
    std::lock_guard guard(m_lock);
    return m_nlocks;
}

std::chrono::system_clock::time_point PixelBuffer::accessed() const {
    std::lock_guard guard(m_lock);
    return m_accessed;
}

void PixelBuffer::clipToStorage(Region& r) const {
    // Whole samples from the storage origin (x0, y0); everything beyond the storage is dropped.
    const std::int64_t dx = r.x - x0();
    const std::int64_t dy = r.y - y0();
    // Negative offsets must be ruled out before the casts, which would turn them into huge
    // unsigned values. A start outside the storage empties the region; otherwise only the far
    // edges move: at offset 90 in 100 columns, a width of 20 becomes 10.
    if (dx < 0 || dy < 0 || static_cast<std::uint64_t>(dx) >= m_storageWidth ||
        static_cast<std::uint64_t>(dy) >= m_storageHeight) {
        r.width = r.height = 0;
        return;
    }
    r.width = std::min(r.width, m_storageWidth - static_cast<std::uint64_t>(dx));
    r.height = std::min(r.height, m_storageHeight - static_cast<std::uint64_t>(dy));
}

// Origin and size are truncated separately. A frame of 10.5 x 8 at the origin and a rectangle at
// (4.6, 2) of 20 x 3 overlap in 5.9 x 3, which gives x 4, y 2, width 5 and height 3.
PixelBuffer::Region PixelBuffer::regionInRect(const Rect& rect) const {
    const Rect r = RectIntersection(m_frame, rect);
    if (RectIsEmpty(r))
        return {};
    Region region{truncate(r.origin.x), truncate(r.origin.y), truncatedSize(r.size.width),
                  truncatedSize(r.size.height)};
    if (!region.isEmpty())
        clipToStorage(region);
    return region;
}

// The result uses the coordinates common to both frames, so each buffer can look it up with
// data(x, y). Clipping against each storage in turn shrinks only the size and leaves the origin
// alone.
PixelBuffer::Region PixelBuffer::sharedRegion(const PixelBuffer* a, const PixelBuffer* b) {
    if (!a || !b)
        return {};
    const Rect r = RectIntersection(a->m_frame, b->m_frame);
    if (RectIsEmpty(r))
        return {};
    Region region{truncate(r.origin.x), truncate(r.origin.y), truncatedSize(r.size.width),
                  truncatedSize(r.size.height)};
    if (!region.isEmpty())
        a->clipToStorage(region);
    if (!region.isEmpty())
        b->clipToStorage(region);
    return region;
}

Expected<void> PixelBuffer::copyData(std::span<const std::byte> data) {
    // The smaller of frame and storage bounds the copy, so it can't run past the allocated rows;
    // samples outside that area keep their values.
    const std::uint64_t w = std::min(width(), m_storageWidth);
    const std::uint64_t h = std::min(height(), m_storageHeight);
    const auto stride = sourceStride(data.size(), w, h);
    if (!stride)
        return fail(stride.error());
    // Carries the outcome out of the block, which returns early when there are no pixels to write
    // to.
    bool copied = false;
    performMutableBlock([&] {
        float* out = mutableData();
        if (!out)
            return;
        const std::uint64_t sourceStep = (*stride / 4) * 4;
        auto* bytes = reinterpret_cast<unsigned char*>(out);
        for (std::uint64_t row = 0; row < h; ++row)
            std::memcpy(bytes + row * m_rowBytes, data.data() + row * sourceStep, w * 4);
        copied = true;
    });
    if (!copied) {
        devlog::error(QStringLiteral("Pixel data not copied because the buffer has no storage"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    return {};
}

// Hashes whole rows including the bytes between them, so equal samples with different strides give
// different digests. Missing pixels give an empty string, while a buffer with no rows gives the
// digest of no data.
QString PixelBuffer::sha1String() const {
    ReadLock lock(*this);
    const float* p = data();
    const std::uint64_t rows = std::min(height(), m_storageHeight);
    if (!p && rows != 0 && m_rowBytes != 0)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha1);
    const auto* bytes = reinterpret_cast<const char*>(p);
    // addData takes at most a qsizetype at a time.
    std::uint64_t remaining = p ? rows * m_rowBytes : 0;
    constexpr std::uint64_t chunk = 1u << 30;
    // Feeds the hash in pieces of at most 1 GiB; 2.5 GiB takes three rounds. The split doesn't
    // change the digest.
    while (remaining > 0) {
        const std::uint64_t n = std::min(remaining, chunk);
        hash.addData(QByteArrayView(bytes, static_cast<qsizetype>(n)));
        bytes += n;
        remaining -= n;
    }
    return QString::fromLatin1(hash.result().toHex());
}

std::shared_ptr<PixelBuffer> PixelBuffer::copy() const {
    auto result = std::make_shared<PixelBuffer>(width(), height());
    result->m_frame = m_frame;
    // Only the source needs locking, as the new buffer isn't shared yet. The storage layout is
    // copied over the one derived from width() and height(), which can be smaller for a fractional
    // frame. The lock count is not taken over.
    std::lock_guard guard(m_lock);
    result->m_storageWidth = m_storageWidth;
    result->m_storageHeight = m_storageHeight;
    result->m_rowBytes = m_rowBytes;
    if (m_pixels) {
        const std::uint64_t bytes = m_storageHeight * m_rowBytes;
        Pixels storage = allocateStorage(bytes);
        if (storage) {
            std::memcpy(storage.get(), m_pixels.get(), bytes);
            result->m_pixels = std::move(storage);
        } else {
            // Without memory the copy stays without storage; its first lock will try again.
            devlog::error(QStringLiteral("Pixel buffer copy made without storage because memory ran out"));
        }
    }
    return result;
}

QString PixelBuffer::description() const {
    return QStringLiteral("{ width:%1; height:%2; bytesPerRow:%3; nlocks:%4 }")
        .arg(width())
        .arg(height())
        .arg(bytesPerRow())
        .arg(nlocks());
}

} // namespace nl
