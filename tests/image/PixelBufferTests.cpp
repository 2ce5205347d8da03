/*
 * Checks the float plane that lives on a canvas: its lazily made storage, its lock count, its
 * layout and the ways to walk it. A plane starts with a frame and no memory; the first lock
 * creates the storage and fills it with the no-data pattern, unless the plane was made from
 * existing data or adopted storage. Enumeration takes canvas coordinates, cuts them to the frame
 * and the storage, and may split large planes into bands of rows. Large blocks come from a shared
 * pool that textures use too, so the tests on recycling purge it first and then compare addresses
 * and counters.
 */
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"
#include "platform/device/Texture.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Comparing bit patterns is stricter than comparing floats, where 0.0 equals -0.0 and NaN does not
// even equal itself.
std::uint32_t bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// The span only views the vector, which has to outlive it and must not be resized meanwhile.
std::span<const std::byte> bytesOf(const std::vector<float>& v) {
    return std::as_bytes(std::span(v));
}

// Sets the parallel loop's width for one test and restores the machine's afterwards.
class ScopedWidth {
public:
    // The destructor also runs when an ASSERT leaves the test early. It sets 0 rather than the
    // previous width, so nested scopes would not restore the outer one.
    explicit ScopedWidth(std::size_t width) { dispatch::setDefaultWidth(width); }
    ~ScopedWidth() { dispatch::setDefaultWidth(0); }
};

TEST(PixelBufferTest, StorageIsMadeOnFirstLockAndFilledWithNoData) {
    PixelBuffer buffer(4, 2);
    EXPECT_FALSE(buffer.hasStorage());
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.nlocks(), 0u);

    ASSERT_TRUE(buffer.lockData());
    EXPECT_EQ(buffer.nlocks(), 1u);
    const PlaneDescriptor layout = buffer.buffer();
    ASSERT_NE(layout.data, nullptr);
    // Two rows of four 4-byte samples: 2 × 16 = 32 bytes, without padding.
    EXPECT_EQ(layout.height * layout.rowBytes, 32u);
    const float* p = buffer.data();
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bits(p[i]), kNoDataPattern) << i;
    buffer.unlockData();
    EXPECT_EQ(buffer.nlocks(), 0u);

    // A second unlock is ignored, and the storage stays.
    buffer.unlockData();
    // The count stops at zero instead of wrapping round, and memory is not tied to it: the pointer
    // read under the lock is still the plane's storage afterwards.
    EXPECT_EQ(buffer.nlocks(), 0u);
    EXPECT_TRUE(buffer.hasStorage());
    EXPECT_EQ(buffer.data(), p);
}

TEST(PixelBufferTest, DescriptionShowsSizeAndLockCount) {
    PixelBuffer buffer(4, 2);
    buffer.lockData();
    // Locks nest: each call raises the count, and it takes as many unlocks to bring it back to
    // zero.
    buffer.lockData();
    EXPECT_EQ(buffer.description(), QStringLiteral("{ width:4; height:2; bytesPerRow:16; nlocks:2 }"));
    buffer.unlockData();
    buffer.unlockData();
}

TEST(PixelBufferTest, FractionalFrameKeepsFrameAndRoundsStorageUp) {
    PixelBuffer buffer(Rect::make(10, 20, 3.5, 2.2));
    EXPECT_EQ(buffer.frame(), Rect::make(10, 20, 3.5, 2.2));
    // Sample counts round down, 3.5 × 2.2 to 3 × 2, while storage rounds up to 4 × 3. A row is
    // therefore 16 bytes long although only 12 hold counted samples, and code that steps from row
    // to row must use bytesPerRow, not width.
    EXPECT_EQ(buffer.width(), 3u);
    EXPECT_EQ(buffer.height(), 2u);
    EXPECT_EQ(buffer.count(), 6u);
    EXPECT_EQ(buffer.x0(), 10);
    EXPECT_EQ(buffer.y0(), 20);
    EXPECT_EQ(buffer.bytesPerRow(), 16u);
    const PlaneDescriptor layout = buffer.buffer();
    EXPECT_EQ(layout.width, 4u);
    EXPECT_EQ(layout.height, 3u);

    // The whole-storage filter walks `height` storage rows, padding included.
    int visited = 0;
    buffer.filterUsingBlock([&](float* p) {
        *p = 1;
        ++visited;
    });
    // Two rows of four stored samples each: the padding column is visited, the third storage row
    // is not.
    EXPECT_EQ(visited, 8);
}

TEST(PixelBufferTest, OriginsTruncateTowardZero) {
    struct Case {
        Rect frame;
        std::int64_t x0, y0;
        std::uint64_t width, height;
    } cases[] = {
        {Rect::make(1.9, 2.1, 3, 4), 1, 2, 3, 4},
        {Rect::make(-1.5, -2.5, 3.9, 1.1), -1, -2, 3, 1},
        {Rect::make(0, 0, -3, 2), 0, 0, 0, 2},
    };
    // Truncation differs from rounding down for negative origins: -1.5 becomes -1, not -2. A
    // negative width becomes 0, so the plane is empty instead of having a huge unsigned size.
    for (const Case& c : cases) {
        PixelBuffer buffer(c.frame);
        EXPECT_EQ(buffer.x0(), c.x0);
        EXPECT_EQ(buffer.y0(), c.y0);
        EXPECT_EQ(buffer.width(), c.width);
        EXPECT_EQ(buffer.height(), c.height);
    }
}

TEST(PixelBufferTest, SampleAddressesAreInCanvasCoordinates) {
    PixelBuffer buffer(Rect::make(10, 20, 5, 4));
    PixelBuffer::ReadLock lock(buffer);
    const float* first = buffer.data();
    EXPECT_EQ(buffer.data(10, 20), first);
    // The origin (10, 20) is taken off first, so (11, 21) is one row of five samples plus one.
    EXPECT_EQ(buffer.data(11, 21), first + 5 + 1);
    EXPECT_EQ(buffer.data(14, 23), first + 3 * 5 + 4);
}

TEST(PixelBufferTest, InitWithDataRepacksStridedRowsAndCopiesPackedData) {
    // Three rows of five samples stored 24 bytes (six samples) apart.
    std::vector<float> strided(18);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 6; ++c)
            strided[r * 6 + c] = c < 5 ? float(r * 10 + c) : -1.0f;
    // No stride is passed in; it follows from the data: 72 bytes / 3 rows = 24 bytes a row, of
    // which 5 × 4 = 20 are samples. The sixth value of each row, -1, must not reach the plane.
    auto repacked = PixelBuffer::initWithData(bytesOf(strided), 5, 3);
    ASSERT_OK(repacked);
    PixelBuffer& a = **repacked;
    EXPECT_EQ(a.bytesPerRow(), 20u);
    EXPECT_EQ(a.buffer().height * a.buffer().rowBytes, 60u);
    {
        PixelBuffer::ReadLock lock(a);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(*a.data(c, r), float(r * 10 + c));
    }

    std::vector<float> packed(15);
    for (int i = 0; i < 15; ++i)
        packed[i] = float(i);
    // Here 60 bytes / 3 rows = 20, exactly one row of samples, so the bytes must arrive unchanged.
    auto whole = PixelBuffer::initWithData(bytesOf(packed), 5, 3);
    ASSERT_OK(whole);
    PixelBuffer::ReadLock lock(**whole);
    EXPECT_EQ(std::memcmp((*whole)->data(), packed.data(), 60), 0);
    // The one lock is the ReadLock above, which shows that the new plane was handed out unlocked.
    EXPECT_EQ((*whole)->nlocks(), 1u);
}

TEST(PixelBufferTest, ShortOrRowlessDataIsRefused) {
    std::vector<float> data(14); // one sample short of 5 x 3
    struct Case {
        std::uint64_t width, height;
    } cases[] = {{5, 3}, {5, 0}, {std::uint64_t(1) << 62, 8}};
    // 56 bytes over 3 rows give 18 whole bytes a row, less than the 20 needed. Without rows there
    // is no stride to derive. A width of 2^62 samples takes 2^64 bytes, which wraps to 0 in 64
    // bits and would look as if it fitted.
    for (const Case& c : cases) {
        auto buffer = PixelBuffer::initWithData(bytesOf(data), c.width, c.height);
        ASSERT_FALSE(buffer.has_value()) << c.width << " x " << c.height;
        EXPECT_TRUE(buffer.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    }

    PixelBuffer target(5, 3);
    EXPECT_FALSE(target.copyData(bytesOf(data)).has_value());
    // The size is checked before the lock, so a refused copy leaves the plane without storage.
    EXPECT_FALSE(target.hasStorage());
}

// Storage made ahead of its buffer is adopted as it was written: no copy, no no-data fill.
TEST(PixelBufferTest, StorageMadeAheadIsAdoptedAsWritten) {
    auto storage = PixelBuffer::makeStorage(5, 3);
    ASSERT_OK(storage);
    // Rows are packed, 5 × 3 × 4 = 60 bytes; the 64-byte alignment holds for the start of the
    // block, not for each row.
    EXPECT_EQ(storage->bytes().size(), 60u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage->bytes().data()) % 64, 0u);
    auto* samples = reinterpret_cast<float*>(storage->bytes().data());
    for (int i = 0; i < 15; ++i)
        samples[i] = float(i) + 0.5f;
    const auto buffer = PixelBuffer::initWithStorage(std::move(*storage));
    // Ownership moves to the plane, so the storage object left behind is empty and cannot reach
    // the memory any more.
    EXPECT_TRUE(storage->bytes().empty());
    ASSERT_TRUE(buffer->hasStorage());
    EXPECT_EQ(buffer->width(), 5u);
    EXPECT_EQ(buffer->height(), 3u);
    EXPECT_EQ(buffer->bytesPerRow(), 20u);
    PixelBuffer::ReadLock lock(*buffer);
    // The same address proves there was no copy, and the value 14.5 at index 2 × 5 + 4 = 14 proves
    // that the first lock did not fill over it.
    EXPECT_EQ(buffer->data(), samples);
    EXPECT_EQ(*buffer->data(4, 2), 14.5f);

    // Sizes that are empty or overflow are refused before anything is allocated.
    struct Case {
        std::uint64_t width, height;
    } cases[] = {{0, 3}, {5, 0}, {std::uint64_t(1) << 62, 8}, {~std::uint64_t{0}, ~std::uint64_t{0}}};
    for (const Case& c : cases) {
        const auto refused = PixelBuffer::makeStorage(c.width, c.height);
        ASSERT_FALSE(refused.has_value()) << c.width << " x " << c.height;
        EXPECT_TRUE(refused.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    }
}

// Large planes recycle their memory through the compute storage pool, which a texture of the same
// frame (rows padded to 64 bytes) shares; a recycled block is filled again on a first lock.
TEST(PixelBufferTest, LargePlanesShareRecycledMemoryWithTexturesOfTheirFrame) {
    auto& pool = device::StoragePool::shared();
    // Emptying the pool first means that a recycled block found later can only come from this
    // test.
    pool.purge();
    constexpr std::uint64_t width = 2001, height = 2100; // 16.8 MB, rows of 8004 bytes
    const std::byte* memory = nullptr;
    {
        auto storage = PixelBuffer::makeStorage(width, height);
        ASSERT_OK(storage);
        memory = storage->bytes().data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % 64, 0u);
        // Zeros stand in for old contents. Without a fresh fill, the recycled plane below would
        // show them instead of the no-data pattern.
        std::memset(storage->bytes().data(), 0, storage->bytes().size());
        const auto buffer = PixelBuffer::initWithStorage(std::move(*storage));
    }
    // The plane went out of scope just above and gave its block back to the pool instead of
    // freeing it.
    EXPECT_GE(pool.statistics().keptBytes, width * height * 4);

    const auto before = pool.statistics();
    {
        PixelBuffer again(width, height);
        ASSERT_TRUE(again.lockData());
        EXPECT_EQ(reinterpret_cast<const std::byte*>(again.data()), memory);
        // The first and the last sample together show that the fill covers the whole plane and not
        // just its start.
        EXPECT_EQ(bits(again.data()[width * height - 1]), kNoDataPattern);
        EXPECT_EQ(bits(again.data()[0]), kNoDataPattern);
        again.unlockData();
    }
    EXPECT_EQ(pool.statistics().recycled, before.recycled + 1);

    const auto texture = device::Texture::make(
        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, width, height));
    ASSERT_TRUE(texture);
    // 8004 bytes round up to 126 × 64 = 8064. The texture needs more room than the packed plane,
    // so sharing works only if the plane's block was sized for padded rows.
    EXPECT_EQ(texture->bytesPerRow(), 8064u);
    EXPECT_EQ(texture->deviceBytes(), memory);
    EXPECT_EQ(pool.statistics().recycled, before.recycled + 2);
}

// A texture's memory becomes a plane without a copy: the rows keep their padded stride, the
// padding is cleared, and the plane gives the block back to the pool when it goes.
TEST(PixelBufferTest, ATexturesMemoryBecomesAPlaneWithItsPaddedRows) {
    auto& pool = device::StoragePool::shared();
    pool.purge();
    constexpr std::uint64_t width = 2003, height = 2099; // rows of 8012 bytes padded to 8064
    const auto texture = device::Texture::make(
        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, width, height));
    ASSERT_TRUE(texture);
    const std::uint64_t stride = texture->bytesPerRow();
    ASSERT_EQ(stride, 8064u);
    std::byte* memory = texture->deviceBytes();
    // This also dirties the gaps between rows, which makes the later check for cleared padding
    // meaningful.
    std::memset(memory, 0xAB, stride * height); // what a kernel leaves between rows is undefined
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x)
            reinterpret_cast<float*>(memory + y * stride)[x] = float(y * 10000 + x);

    // The texture gives up its memory and is left empty, so a second call has nothing to return.
    auto block = texture->takeStorage();
    ASSERT_TRUE(block);
    EXPECT_EQ(block.data(), memory);
    EXPECT_FALSE(texture->hasStorage());
    EXPECT_EQ(texture->purgeableState(), device::PurgeableState::Empty);
    EXPECT_FALSE(texture->takeStorage()) << "the memory is handed over once";

    {
        const auto buffer = PixelBuffer::initWithPooledBlock(std::move(block), width, height, stride);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->width(), width);
        EXPECT_EQ(buffer->height(), height);
        // The stride is counted in samples here: 8064 / 4 = 2016 for a width of 2003, which leaves
        // 13 padding samples a row.
        EXPECT_EQ(buffer->rowStride(), stride / 4);
        PixelBuffer::ReadLock lock(*buffer);
        EXPECT_EQ(reinterpret_cast<const std::byte*>(buffer->data()), memory);
        // 20982002 lies above 2^24, where a float no longer holds every integer. Both sides go
        // through the same conversion, so the comparison stays exact.
        EXPECT_EQ(*buffer->data(2002, 2098), float(2098 * 10000 + 2002));
        EXPECT_EQ(*buffer->data(7, 1), 10007.0f);
        // The first, middle and last rows are sampled; the padding must read as zero bits, neither
        // the 0xAB bytes nor the no-data pattern.
        for (std::uint64_t y : {std::uint64_t(0), height / 2, height - 1})
            for (std::uint64_t x = width; x < stride / 4; ++x)
                EXPECT_EQ(bits(buffer->data()[y * buffer->rowStride() + x]), 0u) << x << ", " << y;
    }
    // Back in the pool: the next texture of this frame takes the same memory.
    const auto again = device::Texture::make(
        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, width, height));
    EXPECT_EQ(again->deviceBytes(), memory);

    // Layouts the block cannot hold are refused.
    struct Case {
        const char* what;
        std::uint64_t width, height, rowBytes;
    } cases[] = {{"rows shorter than the width", width, height, width * 4 - 4},
                 {"a stride of no whole sample", width, height, stride + 2},
                 {"more rows than the block holds", width, height + 1, stride},
                 {"no columns", 0, height, stride},
                 {"no rows", width, 0, stride}};
    // The row lengths tried are 8008 bytes, below the 8012 needed, and 8066, which is not a
    // multiple of 4. The extra row asks for 8064 bytes more than the block has.
    for (const Case& c : cases) {
        // Each attempt moves the block away, even a refused one, so every round has to take a new
        // one from the texture.
        auto taken = again->takeStorage();
        ASSERT_TRUE(taken) << c.what;
        EXPECT_FALSE(PixelBuffer::initWithPooledBlock(std::move(taken), c.width, c.height, c.rowBytes))
            << c.what;
        again->deviceBytes(); // new memory for the next case
    }
    // An empty block is refused even when the sizes are right.
    EXPECT_FALSE(PixelBuffer::initWithPooledBlock({}, width, height, stride));
}

TEST(PixelBufferTest, CopyDataTakesStridedRows) {
    std::vector<float> strided(3 * 4, -1.0f); // 3 rows, stride 4 samples, 2 used
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c)
            strided[r * 4 + c] = float(r * 2 + c);
    PixelBuffer buffer(2, 3);
    // 48 bytes / 3 rows = 16 bytes a row, of which the first 8 are used. The copy takes its own
    // lock and releases it, so the count is back at 0.
    ASSERT_OK(buffer.copyData(bytesOf(strided)));
    EXPECT_EQ(buffer.nlocks(), 0u);
    PixelBuffer::ReadLock lock(buffer);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(buffer.data()[i], float(i));
}

TEST(PixelBufferTest, RegionEnumerationVisitsTheIntersectionWithMatchingPointers) {
    PixelBuffer buffer(Rect::make(10, 20, 6, 5));
    // Each sample encodes its own position, so a pointer that does not match the coordinates
    // passed with it shows up at once.
    buffer.mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* p) { *p = float(x * 1000 + y); });

    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    // The rectangle spans columns 14 to 23 and rows 18 to 21, the frame columns 10 to 15 and rows
    // 20 to 24. They share 2 × 2 positions, visited row by row.
    buffer.dataInRect(Rect::make(14, 18, 10, 4), [&](std::int64_t x, std::int64_t y, const float* p) {
        EXPECT_EQ(*p, float(x * 1000 + y));
        seen.emplace_back(x, y);
    });
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {14, 20}, {15, 20}, {14, 21}, {15, 21}};
    EXPECT_EQ(seen, expected);
}

TEST(PixelBufferTest, RegionOutsideTheFrameTakesNoLockAndCallsNothing) {
    PixelBuffer buffer(Rect::make(0, 0, 10, 10));
    bool called = false;
    buffer.dataInRect(Rect::make(20, 20, 5, 5),
                      [&](std::int64_t, std::int64_t, const float*) { called = true; });
    // This rectangle ends at x = 0, where the frame begins. Right edges are exclusive, so touching
    // edges share no sample.
    buffer.mutableDataInRect(Rect::make(-8, 0, 8, 10), true,
                             [&](std::int64_t, std::int64_t, float*) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_FALSE(buffer.hasStorage()); // no lock was taken, so no storage was made
}

TEST(PixelBufferTest, EmptyBuffersLockWithoutStorageAndEnumerateNothing) {
    PixelBuffer buffer(0, 5);
    // An empty plane has nothing to allocate, and its lock counts as a success. Callers can
    // therefore take a failed lock to mean that storage could not be made.
    EXPECT_TRUE(buffer.lockData());
    buffer.unlockData();
    EXPECT_FALSE(buffer.hasStorage());
    int calls = 0;
    buffer.mutableConcurrentDataUsingBlock([&](std::int64_t, std::int64_t, float*) { ++calls; });
    buffer.filterUsingBlock([&](float*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(PixelBufferTest, StorageThatCannotBeMadeFailsTheLockButKeepsTheCount) {
    PixelBuffer buffer(std::uint64_t(1) << 40, std::uint64_t(1) << 40);
    // 2^80 samples exceed any 64-bit size. The lock reports failure but still counts, so callers
    // pair it with an unlock whatever it returned.
    EXPECT_FALSE(buffer.lockData());
    EXPECT_EQ(buffer.nlocks(), 1u);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.data(5, 5), nullptr);
    buffer.unlockData();
    bool ran = false;
    // The block runs even though the lock failed, so code inside it has to check data() for null.
    // Enumeration checks for itself and calls nothing.
    buffer.performBlock([&] { ran = true; });
    EXPECT_TRUE(ran);
    int calls = 0;
    buffer.dataInRect(Rect::make(0, 0, 4, 4), [&](std::int64_t, std::int64_t, const float*) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(buffer.sha1String().isEmpty());
}

TEST(PixelBufferTest, EnumerationNeverLeavesTheStorageWhateverTheFrame) {
    PixelBuffer buffer(4, 4);
    buffer.setFrame(Rect::make(0, 0, 100, 100)); // the caller's error
    int visited = 0;
    buffer.mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) {
        *p = 0;
        ++visited;
    });
    // The storage size comes from construction, not from the frame set later, so the walk stops at
    // 4 × 4 samples.
    EXPECT_EQ(visited, 16);
}

TEST(PixelBufferTest, BandCountsFollowCoresSamplesAndRows) {
    // Fixes the cap on cores that the table relies on. 2^30 samples would be worth 128 bands, but
    // 8 cores or 3 rows limit them.
    ScopedWidth width(8);
    struct Case {
        std::uint64_t samples, rows;
        std::size_t bands;
    } cases[] = {
        {2 * 2, 2, 0},                        // small planes run serially
        {4096 * 4096, 4096, 2},               // one band per 8 Mi samples
        {6000 * 4000, 4000, 2},               // 24 Mpx: 2.86 bands' worth
        {std::uint64_t(1) << 30, 1 << 15, 8}, // capped by the cores
        {std::uint64_t(1) << 30, 3, 3},       // and by the rows
    };
    // The quotient rounds down, so 24 million samples give 2 bands, not 3. A result of 0 tells the
    // caller to stay serial.
    for (const Case& c : cases)
        EXPECT_EQ(pixelbuffer_detail::bandCount(c.samples, c.rows), c.bands) << c.samples << " / " << c.rows;
}

TEST(PixelBufferTest, BandsCoverEveryRowOnce) {
    struct Case {
        std::uint64_t rows;
        std::size_t bands;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    } cases[] = {
        {10, 3, {{0, 4}, {4, 8}, {8, 10}}},
        {5, 4, {{0, 2}, {2, 4}, {4, 5}}}, // the fourth band would start at 6: it does nothing
        {7, 1, {{0, 7}}},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
        // Bands may run at the same time, hence the mutex, and finish in no fixed order, which the
        // sorted set evens out. Their length rounds up: 10 rows in 3 bands give 4, 4 and 2.
        pixelbuffer_detail::runBands(c.rows, c.bands, [&](std::uint64_t first, std::uint64_t end) {
            std::lock_guard guard(mutex);
            seen.emplace(first, end);
        });
        EXPECT_EQ(std::vector(seen.begin(), seen.end()), c.expected)
            << c.rows << " rows, " << c.bands << " bands";
    }
}

TEST(PixelBufferTest, ConcurrentEnumerationOfALargePlaneVisitsEverySampleOnce) {
    ScopedWidth width(8);
    // 2 bands of 2049 and 2048 rows, in a frame that does not start at the origin.
    PixelBuffer buffer(Rect::make(3, 7, 4096, 4097));
    // The concurrent pass needs zeros to start from. It writes numbers from 1 upwards, never 0, so
    // a second visit can be told from a first.
    buffer.filterUsingBlock([](float* p) { *p = 0; });
    // A sample visited twice would read -1.
    buffer.mutableConcurrentDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        *p = *p == 0.0f ? float((y - 7) * 4096 + (x - 3) + 1) : -1.0f;
    });
    PixelBuffer::ReadLock lock(buffer);
    const float* p = buffer.data();
    std::uint64_t wrong = 0;
    // Numbers in the last row pass 2^24 and may round as floats, but the integer is worked out
    // first on both sides and rounds the same way.
    for (std::uint64_t i = 0; i < 4096u * 4097u; ++i)
        wrong += p[i] != float(i + 1) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);

    // The same through a rectangle, concurrently, and the row form.
    std::atomic<std::uint64_t> rowSamples{0};
    // The rectangle meets the frame in columns 3 to 999 and rows 7 to 2999, which is 997 × 2993
    // samples. Each call gets the first column of a run and its length. The total is atomic
    // because calls may overlap in time.
    buffer.mutableRowsInRect(Rect::make(0, 0, 1000, 3000), true,
                             [&](std::int64_t x, std::int64_t, float*, std::uint64_t n) {
                                 EXPECT_EQ(x, 3);
                                 rowSamples.fetch_add(n);
                             });
    EXPECT_EQ(rowSamples.load(), 997u * 2993u);
}

TEST(PixelBufferTest, TwoBufferEnumerationVisitsTheSharedPositions) {
    PixelBuffer a(Rect::make(0, 0, 10, 10));
    PixelBuffer b(Rect::make(5, 5, 10, 10));
    a.mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* p) { *p = float(x + 100 * y); });
    b.mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) { *p = 0; });

    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    // Columns and rows 5 to 9 are common to both frames. Both pointers address the same canvas
    // position, although their offsets within the two planes differ.
    PixelBuffer::enumerateSourcePixelBuffer(&a, &b,
                                            [&](std::int64_t x, std::int64_t y, const float* s, float* d) {
                                                EXPECT_EQ(*s, float(x + 100 * y));
                                                *d = *s;
                                                seen.emplace(x, y);
                                            });
    EXPECT_EQ(seen.size(), 25u);
    EXPECT_EQ(*seen.begin(), std::make_pair(std::int64_t(5), std::int64_t(5)));
    EXPECT_EQ(*seen.rbegin(), std::make_pair(std::int64_t(9), std::int64_t(9)));

    int matches = 0;
    PixelBuffer::enumeratePixelBuffer(
        &a, &b,
        [&](std::int64_t, std::int64_t, const float* p, const float* q) { matches += *p == *q ? 1 : 0; });
    // All 25 positions match because the walk before copied them from a to b.
    EXPECT_EQ(matches, 25);

    int calls = 0;
    PixelBuffer::enumeratePixelBuffer(
        &a, nullptr, [&](std::int64_t, std::int64_t, const float*, const float*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(PixelBufferTest, CopiesAreDeepAndUnlocked) {
    PixelBuffer never(3, 2);
    const auto copyOfNever = never.copy();
    // Copying a plane without storage makes none, in the copy or in the source.
    EXPECT_FALSE(copyOfNever->hasStorage());
    EXPECT_EQ(copyOfNever->frame(), never.frame());

    PixelBuffer written(Rect::make(2, 3, 3.5, 2.2));
    written.mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* p) { *p = float(x * 10 + y); });
    written.lockData(); // still held while copying
    const auto copy = written.copy();
    written.unlockData();
    EXPECT_EQ(copy->nlocks(), 0u);
    EXPECT_EQ(copy->frame(), written.frame());
    EXPECT_EQ(copy->buffer().width, 4u);
    EXPECT_EQ(copy->buffer().height, 3u);
    ASSERT_TRUE(copy->hasStorage());
    EXPECT_NE(copy->data(), written.data());
    // The comparison spans all 3 storage rows of 16 bytes, so padding is copied along with the
    // samples.
    EXPECT_EQ(std::memcmp(copy->data(), written.data(), 16 * 3), 0);
    EXPECT_EQ(copy->sha1String(), written.sha1String());
}

TEST(PixelBufferTest, Sha1DigestsTheNoDataPatternOfANeverWrittenBuffer) {
    PixelBuffer buffer(1, 1);
    // The digest covers the no-data fill, so a different pattern changes it. Asking for it locks
    // the plane, which creates the storage, and then unlocks it again.
    EXPECT_EQ(buffer.sha1String(), QStringLiteral("2dc3d3a4517c498e0c297b9aeae53e50184fbe36"));
    EXPECT_TRUE(buffer.hasStorage());
    EXPECT_EQ(buffer.nlocks(), 0u);
}

TEST(PixelBufferTest, ConcurrentFirstLocksShareOneStorage) {
    PixelBuffer buffer(512, 512);
    // Sized in advance so that each thread writes only its own slot and needs no mutex.
    std::vector<const float*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            buffer.lockData();
            seen[t] = buffer.data();
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(buffer.nlocks(), 8u);
    // Equal pointers show that only one thread's storage was kept and that no lock returned before
    // it was in place.
    for (const float* p : seen)
        EXPECT_EQ(p, seen.front());
}

} // namespace
} // namespace nl
