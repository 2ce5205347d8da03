#include "platform/Dispatch.h"
#include "platform/device/CommandBuffer.h"
#include "platform/device/Device.h"
#include "platform/device/RowCopy.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <numeric>
#include <sys/mman.h>
#include <thread>

#include <gtest/gtest.h>

namespace nl::device {
namespace {

// Writes x + 1000 y into every texel of the R32Float output at index 1 and counts the writes
// per texel in the buffer at index 1, so that a texel written twice or never shows.
Expected<BandFunction> coordinatesKernel(const Arguments& a) {
    TextureRows out = a.textureRows(1);
    auto counts = a.mutableBytes(1);
    if (!out || out.format != PixelFormat::R32Float)
        return fail(kernelError("test_coordinates", "needs an R32Float output"));
    auto* hits = reinterpret_cast<std::atomic<std::uint32_t>*>(counts.data());
    const std::uint64_t width = out.width;
    return BandFunction([out, hits, width](const Band& band) {
        for (auto y = band.yBegin(); y < band.yEnd(); ++y) {
            float* row = out.row<float>(y);
            for (auto x = band.xBegin(); x < band.xEnd(); ++x) {
                row[x] = float(x + 1000 * y);
                if (hits)
                    hits[y * width + x].fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
}

// One record per thread group: the sum of lane 0 over the group's texels, through the
// group's thread-group memory (one float per thread).
Expected<BandFunction> groupSumKernel(const Arguments& a) {
    TextureRows in = a.textureRows(0);
    auto records = a.mutableBytes(1);
    if (!in || records.empty())
        return fail(kernelError("test_group_sum", "needs an input and a record buffer"));
    if (a.threadgroupMemoryLength(0) < a.threadsPerThreadgroup.count() * sizeof(float))
        return fail(kernelError("test_group_sum", "needs thread-group memory"));
    return visitFormat(in.format, [&](auto tag) -> BandFunction {
        using In = Texel<decltype(tag)::value>;
        float* out = reinterpret_cast<float*>(records.data());
        return [in, out](const Band& band) {
            auto memory = band.threadgroupMemory(0);
            float* partial = reinterpret_cast<float*>(memory.data());
            for (auto gy = band.groupY0; gy < band.groupY1; ++gy) {
                for (auto gx = band.groupX0; gx < band.groupX1; ++gx) {
                    std::uint64_t t = 0;
                    for (auto y = band.groupYBegin(gy); y < band.groupYEnd(gy); ++y)
                        for (auto x = band.groupXBegin(gx); x < band.groupXEnd(gx); ++x)
                            partial[t++] = In::load(in.row(y), x)[0];
                    float sum = 0;
                    for (std::uint64_t i = 0; i < t; ++i)
                        sum += partial[i];
                    out[band.groupIndex(gx, gy)] = sum;
                }
            }
        };
    });
}

// Reads lanes of any format into an RGBA32Float output (texture 1) with the per-texel templates.
Expected<BandFunction> copyKernel(const Arguments& a) {
    TextureRows in = a.textureRows(0), out = a.textureRows(1);
    if (!in || !out || out.format != PixelFormat::RGBA32Float)
        return fail(kernelError("test_copy", "needs an input and an RGBA32Float output"));
    BandFunction fn = visitFormat(in.format, [&](auto tag) -> BandFunction {
        using In = Texel<decltype(tag)::value>;
        return [in, out](const Band& band) {
            for (auto y = band.yBegin(); y < band.yEnd(); ++y)
                for (auto x = band.xBegin(); x < band.xEnd(); ++x)
                    out.row<float4>(y)[x] = In::load(in.row(y), x);
        };
    });
    if (!fn)
        return fail(kernelError("test_copy", "unsupported input format"));
    return fn;
}

class ComputeDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        KernelRegistry::add("test_coordinates", coordinatesKernel);
        KernelRegistry::add("test_group_sum", groupSumKernel);
        KernelRegistry::add("test_copy", copyKernel);
    }
    void TearDown() override { CommandBuffer::clearInjectedFailures(); }

    static PipelinePtr pipeline(const DevicePtr& device, const QString& name) {
        auto function = device->newDefaultLibrary()->newFunction(name);
        auto made = device->newComputePipelineState(function);
        return made ? *made : nullptr;
    }

    static TexturePtr texture(const DevicePtr& device, PixelFormat format, std::uint64_t w, std::uint64_t h,
                              StorageMode mode = StorageMode::Managed) {
        TextureDescriptor d = TextureDescriptor::texture2D(format, w, h);
        d.storageMode = mode;
        d.usage = TextureUsageShaderRead | TextureUsageShaderWrite;
        return device->newTexture(d);
    }

    static std::vector<float> readFloats(const TexturePtr& t) {
        const std::uint64_t lanes = bytesPerPixel(t->pixelFormat()) / 4;
        std::vector<float> values(t->width() * t->height() * lanes);
        EXPECT_TRUE(t->getBytes(values.data(), t->width() * lanes * 4, {0, 0, t->width(), t->height()}));
        return values;
    }
};

TEST_F(ComputeDeviceTest, TwoDevicesWithFixedRegistryIdentifiers) {
    const auto& devices = Device::devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->name(), "CPU");
    EXPECT_EQ(devices[0]->registryID(), Device::kAllCoresRegistryID);
    EXPECT_EQ(devices[1]->name(), "CPU (one thread)");
    EXPECT_EQ(devices[1]->registryID(), Device::kOneThreadRegistryID);
    EXPECT_EQ(devices[1]->concurrency(), 1u);
    EXPECT_EQ(Device::systemDefaultDevice(), devices[0]);
    EXPECT_EQ(devices[0]->concurrency(), dispatch::defaultWidth());
}

TEST_F(ComputeDeviceTest, TexturesOfEveryFormatHaveAlignedRowsAndRefuseOthers) {
    auto device = Device::systemDefaultDevice();
    struct Case {
        PixelFormat format;
        std::uint64_t bytesPerPixel;
    };
    for (Case c : {Case{PixelFormat::R32Float, 4}, Case{PixelFormat::BGRA8Unorm, 4},
                   Case{PixelFormat::RGBA16Float, 8}, Case{PixelFormat::RGBA32Float, 16}}) {
        SCOPED_TRACE(pixelFormatName(c.format).toStdString());
        auto t = texture(device, c.format, 17, 3);
        ASSERT_TRUE(t);
        EXPECT_EQ(bytesPerPixel(c.format), c.bytesPerPixel);
        EXPECT_EQ(t->bytesPerRow() % 64, 0u);
        EXPECT_GE(t->bytesPerRow(), 17 * c.bytesPerPixel);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t->deviceBytes()) % 64, 0u);
    }
    EXPECT_FALSE(texture(device, static_cast<PixelFormat>(10), 4, 4));
    EXPECT_FALSE(texture(device, PixelFormat::R32Float, 0, 4));
    EXPECT_EQ(bytesPerPixel(static_cast<PixelFormat>(10)), 0u);
}

TEST_F(ComputeDeviceTest, CPUReadsAndWritesHonourStridesAndRefusePrivateTextures) {
    auto device = Device::systemDefaultDevice();
    auto t = texture(device, PixelFormat::R32Float, 5, 4);
    // Rows 7 floats apart on the CPU side.
    std::vector<float> source(7 * 4, -1.0f);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            source[y * 7 + x] = float(10 * y + x);
    ASSERT_TRUE(t->replaceRegion({0, 0, 5, 4}, source.data(), 7 * 4));
    std::vector<float> region(2 * 3, 0.0f);
    ASSERT_TRUE(t->getBytes(region.data(), 2 * 4, {3, 1, 2, 3}));
    EXPECT_EQ(region, (std::vector<float>{13, 14, 23, 24, 33, 34}));
    EXPECT_FALSE(t->getBytes(region.data(), 2 * 4, {4, 0, 2, 1})); // outside

    auto privateTexture = texture(device, PixelFormat::R32Float, 5, 4, StorageMode::Private);
    ASSERT_TRUE(privateTexture);
    EXPECT_FALSE(privateTexture->getBytes(region.data(), 8, {0, 0, 2, 1}));
    EXPECT_FALSE(privateTexture->replaceRegion({0, 0, 2, 1}, source.data(), 28));
}

TEST_F(ComputeDeviceTest, EmptyingFreesAtOnceAndTheStorageIsRecycledBySize) {
    auto device = Device::systemDefaultDevice();
    auto& pool = StoragePool::shared();
    const std::size_t budget = pool.budget();
    pool.purge();
    // A size no other test uses.
    auto first = texture(device, PixelFormat::RGBA32Float, 123, 77);
    ASSERT_TRUE(first && first->hasStorage());
    const std::byte* memory = first->deviceBytes();
    EXPECT_EQ(first->setPurgeableState(PurgeableState::Empty), PurgeableState::NonVolatile);
    EXPECT_EQ(first->purgeableState(), PurgeableState::Empty);
    EXPECT_FALSE(first->hasStorage());
    EXPECT_EQ(pool.statistics().keptBytes, first->allocatedSize());

    const auto before = pool.statistics();
    auto second = texture(device, PixelFormat::RGBA32Float, 123, 77);
    EXPECT_EQ(second->deviceBytes(), memory);
    EXPECT_EQ(pool.statistics().recycled, before.recycled + 1);

    // Used again, the emptied texture gets fresh memory holding the no-data pattern.
    const std::byte* again = first->deviceBytes();
    ASSERT_TRUE(again);
    EXPECT_EQ(first->purgeableState(), PurgeableState::NonVolatile);
    std::uint32_t word = 0;
    std::memcpy(&word, again, 4);
    EXPECT_EQ(word, 0xF0F0F0F0u);

    // Memory pressure drops what the pool keeps; a small budget keeps nothing bigger.
    second->setPurgeableState(PurgeableState::Empty);
    EXPECT_GT(pool.statistics().keptBytes, 0u);
    pool.purge();
    EXPECT_EQ(pool.statistics().keptBytes, 0u);
    pool.setBudget(1024);
    first->setPurgeableState(PurgeableState::Empty);
    EXPECT_EQ(pool.statistics().keptBytes, 0u);
    pool.setBudget(budget);
}

// A pool nobody takes from or gives back to gives its kept blocks back after the idle delay; one
// in use keeps them, and a block still held is not touched.
TEST_F(ComputeDeviceTest, AnIdlePoolGivesItsKeptBlocksBack) {
    auto& pool = StoragePool::shared();
    pool.purge();
    pool.setIdleRelease(std::chrono::milliseconds(200));
    constexpr std::size_t kBlock = (std::size_t(5) << 20) + 8192; // a size no other test uses
    StorageBlock held = pool.take(kBlock);
    StorageBlock kept = pool.take(kBlock);
    ASSERT_TRUE(held.data() && kept.data());
    kept.reset();
    const std::size_t keptBytes = pool.statistics().keptBytes;
    EXPECT_GT(keptBytes, 0u);
    // Busy: a take and a recycle every 50 ms keep the blocks for three delays.
    const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < busyUntil) {
        StorageBlock touch = pool.take(kBlock);
        touch.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(pool.statistics().keptBytes, keptBytes) << "a pool in use keeps its blocks";
    // Idle: they go, within a few delays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.statistics().keptBytes > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.statistics().keptBytes, 0u);
    EXPECT_GE(pool.statistics().inUseBytes, held.capacity()) << "the held block stays taken";
    std::memset(held.data(), 1, kBlock); // and its memory is still ours
    pool.setIdleRelease(std::chrono::milliseconds(3000));
}

// Workers that each hold a few blocks at once find them again after they gave them back, even
// when together they held more than the budget; a purge forgets how much that was.
TEST_F(ComputeDeviceTest, ThePoolKeepsWhatItsUsersHeldAtOnce) {
    auto& pool = StoragePool::shared();
    const std::size_t budget = pool.budget();
    constexpr std::size_t kBlock = (std::size_t(3) << 20) + 4096; // a size no other test uses
    pool.setBudget(kBlock, true);
    pool.purge();
    const auto cycle = [&] {
        std::vector<StorageBlock> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(pool.take(kBlock));
        held.clear();
    };
    cycle();
    const auto before = pool.statistics();
    EXPECT_GE(before.keptBytes, 4 * kBlock);
    cycle();
    const auto after = pool.statistics();
    EXPECT_EQ(after.recycled - before.recycled, 4u);
    EXPECT_EQ(after.allocated, before.allocated);

    pool.purge();
    pool.take(kBlock).reset();
    EXPECT_LE(pool.statistics().keptBytes, 2 * kBlock) << "the high-water mark starts again";
    pool.setBudget(budget);
    pool.purge();
}

// A large block with none of its size kept takes the smallest kept block of up to three times its
// size, whose memory is resident already, and gives it back at that size; small blocks and blocks
// more than three times larger are not used so.
TEST_F(ComputeDeviceTest, ALargeBlockTakesAResidentBlockOfUpToThreeTimesItsSize) {
    auto& pool = StoragePool::shared();
    const std::size_t budget = pool.budget();
    constexpr std::size_t MiB = std::size_t(1) << 20;
    pool.setBudget(1024 * MiB);
    pool.purge();
    const auto keep = [&](std::size_t length) {
        auto block = pool.take(length);
        std::byte* data = block.data();
        block.reset();
        return data;
    };
    std::byte* big = keep(100 * MiB);
    std::byte* bigger = keep(130 * MiB);
    std::byte* small = keep(3 * MiB);

    auto medium = pool.take(40 * MiB); // 100 is the smallest of up to 120
    EXPECT_EQ(medium.data(), big);
    EXPECT_EQ(medium.capacity(), 100 * MiB);
    EXPECT_EQ(medium.length(), 40 * MiB);
    auto tooSmall = pool.take(30 * MiB); // 130 is more than three times 30 (100 is in use)
    EXPECT_NE(tooSmall.data(), bigger);
    EXPECT_EQ(tooSmall.capacity(), 30 * MiB);
    auto tiny = pool.take(2 * MiB); // small blocks: only their own size
    EXPECT_NE(tiny.data(), small);

    const std::size_t keptBefore = pool.statistics().keptBytes;
    medium.reset();
    EXPECT_EQ(pool.statistics().keptBytes, keptBefore + 100 * MiB);
    EXPECT_EQ(pool.take(100 * MiB).data(), big) << "back at its own size";
    pool.setBudget(budget);
    pool.purge();
}

// A block of a size nobody will ask for again leaves the process at once: the pool neither keeps
// it nor counts it as still in use (which would raise what it keeps for its users later).
TEST_F(ComputeDeviceTest, ADiscardedBlockIsNeitherKeptNorCountedInUse) {
    auto& pool = StoragePool::shared();
    constexpr std::size_t kBlock = (std::size_t(5) << 20) + 4096; // a size no other test uses
    pool.purge();
    const auto before = pool.statistics();
    auto block = pool.take(kBlock);
    ASSERT_TRUE(block);
    EXPECT_GE(pool.statistics().inUseBytes, before.inUseBytes + kBlock);
    pool.discard(std::move(block));
    const auto after = pool.statistics();
    EXPECT_EQ(after.inUseBytes, before.inUseBytes);
    EXPECT_EQ(after.keptBytes, before.keptBytes);
    pool.take(kBlock).reset();
    EXPECT_EQ(pool.statistics().allocated, after.allocated + 1) << "nothing of that size was kept";
    pool.discard(StorageBlock()); // nothing to give back
    pool.purge();
}

// Blocks of a megabyte or more are the system's own mappings: a block the pool lets go (purged,
// discarded, beyond its budget) leaves the process at once, as a freed frame in the C heap would
// not (freed memory between live blocks there stays resident, and a frame freed on a worker lands
// in that thread's heap). Smaller blocks may come from the heap.
TEST_F(ComputeDeviceTest, BlocksOfAMegabyteOrMoreLeaveTheProcessWhenLetGo) {
    auto& pool = StoragePool::shared();
    pool.purge();
    const auto mapped = [](const std::byte* data) {
        // msync fails with ENOMEM on a range that is not mapped.
        return ::msync(const_cast<std::byte*>(data), 4096, MS_ASYNC) == 0;
    };
    // Largest first: a large block freed into the C heap would move the heap's own threshold
    // for mapping up to its size, and the smaller blocks would land in the heap.
    for (const std::size_t length :
         {std::size_t(20) << 20, (std::size_t(3) << 20) + 100, std::size_t(1) << 20}) {
        std::byte* data = nullptr;
        std::thread([&] {
            auto block = pool.take(length);
            ASSERT_TRUE(block);
            data = block.data();
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 4096, 0u) << length;
            std::memset(data, 1, length);
            EXPECT_GE(block.capacity(), length);
        }).join(); // given back on a worker thread: kept
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(mapped(data)) << length;
        pool.purge();
        EXPECT_FALSE(mapped(data)) << length << " bytes stayed mapped after the purge";

        auto block = pool.take(length);
        data = block.data();
        pool.discard(std::move(block));
        EXPECT_FALSE(mapped(data)) << length << " bytes stayed mapped after the discard";
    }
}

// A texture over memory it does not own reads that memory at its own stride, keeps the owner
// alive until it is emptied, refuses CPU writes, and after emptying makes memory of its own.
TEST_F(ComputeDeviceTest, TexturesOverBorrowedMemoryReadItInPlace) {
    auto device = Device::systemDefaultDevice();
    auto rows = std::make_shared<std::vector<float>>(7 * 4, -1.0f);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            (*rows)[std::size_t(y * 7 + x)] = float(10 * y + x);
    auto* bytes = reinterpret_cast<std::byte*>(rows->data());
    const TextureDescriptor descriptor{PixelFormat::R32Float, 5, 4, TextureUsageShaderRead,
                                       StorageMode::Shared};
    EXPECT_EQ(device->newTextureOverBytes(descriptor, bytes, 4 * 4, rows), nullptr); // rows too short
    EXPECT_EQ(device->newTextureOverBytes(descriptor, nullptr, 7 * 4, rows), nullptr);
    auto t = device->newTextureOverBytes(descriptor, bytes, 7 * 4, rows);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytesPerRow(), 7u * 4);
    EXPECT_EQ(t->deviceBytes(), bytes);
    std::vector<float> region(2 * 3, 0.0f);
    ASSERT_TRUE(t->getBytes(region.data(), 2 * 4, {3, 1, 2, 3}));
    EXPECT_EQ(region, (std::vector<float>{13, 14, 23, 24, 33, 34}));
    EXPECT_FALSE(t->replaceRegion({0, 0, 2, 1}, region.data(), 8));
    EXPECT_EQ((*rows)[0], 0.0f);
    EXPECT_FALSE(t->takeStorage()) << "borrowed memory is not the texture's to hand over";
    EXPECT_TRUE(t->hasStorage());

    // The texture holds the owner; emptying it lets the owner go.
    std::weak_ptr<std::vector<float>> owner = rows;
    rows.reset();
    EXPECT_FALSE(owner.expired());
    t->setPurgeableState(PurgeableState::Empty);
    EXPECT_TRUE(owner.expired());
    EXPECT_FALSE(t->hasStorage());
    std::uint32_t word = 0;
    std::memcpy(&word, t->deviceBytes(), 4);
    EXPECT_EQ(word, 0xF0F0F0F0u);
    EXPECT_TRUE(t->replaceRegion({0, 0, 2, 1}, region.data(), 8));
}

TEST_F(ComputeDeviceTest, KernelMissGivesNoFunctionAndNoPipeline) {
    auto device = Device::systemDefaultDevice();
    auto library = device->newDefaultLibrary();
    EXPECT_FALSE(library->newFunction("no_such_kernel"));
    EXPECT_FALSE(device->newComputePipelineState(nullptr));
    auto made = pipeline(device, "test_copy");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->threadExecutionWidth(), 32u);
    EXPECT_EQ(made->maxTotalThreadsPerThreadgroup(), 1024u);
    EXPECT_TRUE(library->functionNames().contains("test_copy"));
}

// Runs the coordinates kernel over a w × h texture with 32 × 32 groups; returns the texture
// and checks that every texel was written exactly once.
TexturePtr runCoordinates(const DevicePtr& device, const PipelinePtr& pipeline, std::uint64_t w,
                          std::uint64_t h) {
    TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::R32Float, w, h);
    auto out = device->newTexture(d);
    auto hits = device->newBuffer(w * h * 4);
    std::memset(hits->contents(), 0, w * h * 4);
    auto queue = device->newCommandQueue();
    auto buffer = queue->commandBuffer();
    auto& encoder = buffer->computeCommandEncoder();
    encoder.setComputePipelineState(pipeline);
    encoder.setTexture(out, 1);
    encoder.setBuffer(hits, 0, 1);
    encoder.dispatchThreads({w, h, 1}, {32, 32, 1});
    encoder.endEncoding();
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_EQ(buffer->status(), CommandBufferStatus::Completed);
    // A finished buffer, though still referenced, holds none of what its pass used: a result
    // nobody else holds can be handed on.
    EXPECT_EQ(out.use_count(), 1);
    EXPECT_EQ(hits.use_count(), 1);
    const auto* counts = static_cast<const std::uint32_t*>(hits->contents());
    EXPECT_EQ(std::count(counts, counts + w * h, 1u), std::ptrdiff_t(w * h));
    return out;
}

TEST_F(ComputeDeviceTest, BandsCoverTheGridOnceWithNonUniformEdgeGroups) {
    for (const auto& device : Device::devices()) {
        SCOPED_TRACE(device->name().toStdString());
        auto p = pipeline(device, "test_coordinates");
        // Sizes below one group, with ragged edges, with fewer group rows than threads
        // (bands cut along x) and with many group rows (bands of whole rows).
        for (auto [w, h] :
             {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {37, 33}, {2000, 40}, {70, 1500}}) {
            auto out = runCoordinates(device, p, w, h);
            const auto values = readFloats(out);
            EXPECT_EQ(values[w * h - 1], float((w - 1) + 1000 * (h - 1)));
            EXPECT_EQ(values[w / 2], float(w / 2));
        }
    }
}

TEST_F(ComputeDeviceTest, ReductionsGetOneRecordPerGroupAndAgreeBitForBitOnBothDevices) {
    const std::uint64_t w = 300, h = 203; // 10 × 7 groups of 32 × 32, ragged at both edges
    std::vector<std::vector<float>> results;
    for (const auto& device : Device::devices()) {
        auto input = texture(device, PixelFormat::R32Float, w, h);
        std::vector<float> pixels(w * h);
        for (std::uint64_t i = 0; i < pixels.size(); ++i)
            pixels[i] = std::sin(float(i)) * 1000.0f;
        ASSERT_TRUE(input->replaceRegion({0, 0, w, h}, pixels.data(), w * 4));
        const std::uint64_t groups = 10 * 7;
        auto records = device->newBuffer(groups * 4, StorageMode::Managed);
        auto queue = device->newCommandQueue();
        auto buffer = queue->commandBuffer();
        auto& encoder = buffer->computeCommandEncoder();
        encoder.setComputePipelineState(pipeline(device, "test_group_sum"));
        encoder.setTexture(input, 0);
        encoder.setBuffer(records, 0, 1);
        encoder.setThreadgroupMemoryLength(32 * 32 * 4, 0);
        encoder.dispatchThreads({w, h, 1}, {32, 32, 1});
        encoder.endEncoding();
        buffer->blitCommandEncoder().synchronizeResource(records);
        buffer->commit();
        buffer->waitUntilCompleted();
        ASSERT_EQ(buffer->status(), CommandBufferStatus::Completed);
        const auto* r = static_cast<const float*>(records->contents());
        results.emplace_back(r, r + groups);
        // The last group holds the 12 × 11 texels of the bottom-right corner.
        float corner = 0;
        for (std::uint64_t y = 192; y < h; ++y)
            for (std::uint64_t x = 288; x < w; ++x)
                corner += pixels[y * w + x];
        EXPECT_NEAR(results.back()[groups - 1], corner, 1e-1);
    }
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
}

TEST_F(ComputeDeviceTest, OneChannelAndOtherFormatsReadAsFourLanes) {
    auto device = Device::systemDefaultDevice();
    const std::uint64_t w = 3, h = 2;
    struct Case {
        PixelFormat format;
        std::vector<std::byte> texel; // the same texel everywhere
        float4 expected;
    };
    auto bytesOf = [](auto... values) {
        std::vector<std::byte> b;
        (([&] {
             auto raw = std::bit_cast<std::array<std::byte, sizeof(values)>>(values);
             b.insert(b.end(), raw.begin(), raw.end());
         }()),
         ...);
        return b;
    };
    const std::vector<Case> cases{
        {PixelFormat::R32Float, bytesOf(2.5f), float4{2.5f, 0, 0, 1}},
        {PixelFormat::RGBA32Float, bytesOf(1.0f, 2.0f, 3.0f, 4.0f), float4{1, 2, 3, 4}},
        {PixelFormat::BGRA8Unorm,
         bytesOf(std::uint8_t(0), std::uint8_t(51), std::uint8_t(255), std::uint8_t(102)),
         float4{1.0f, 0.2f, 0.0f, 0.4f}},
        {PixelFormat::RGBA16Float,
         bytesOf(qfloat16(0.5f), qfloat16(-2.0f), qfloat16(1024.0f), qfloat16(1.0f)),
         float4{0.5f, -2.0f, 1024.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pixelFormatName(c.format).toStdString());
        auto input = texture(device, c.format, w, h);
        std::vector<std::byte> rows;
        for (std::uint64_t i = 0; i < w * h; ++i)
            rows.insert(rows.end(), c.texel.begin(), c.texel.end());
        ASSERT_TRUE(input->replaceRegion({0, 0, w, h}, rows.data(), w * c.texel.size()));
        auto output = texture(device, PixelFormat::RGBA32Float, w, h);
        auto buffer = device->newCommandQueue()->commandBuffer();
        auto& encoder = buffer->computeCommandEncoder();
        encoder.setComputePipelineState(pipeline(device, "test_copy"));
        encoder.setTexture(input, 0);
        encoder.setTexture(output, 1);
        encoder.dispatchThreads({w, h, 1}, {32, 32, 1});
        encoder.endEncoding();
        buffer->commit();
        buffer->waitUntilCompleted();
        ASSERT_EQ(buffer->status(), CommandBufferStatus::Completed);
        const auto values = readFloats(output);
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_NEAR(values[(w * h - 1) * 4 + lane], c.expected[lane], 1e-6) << "lane " << lane;

        // The row forms agree with the per-texel templates, and storing gives the bytes back.
        TextureRows rows2{input->deviceBytes(), input->bytesPerRow(), w, h, c.format};
        std::array<float4, 3> row{};
        loadRow(rows2, 1, 0, 3, row.data());
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_NEAR(row[2][lane], c.expected[lane], 1e-6);
        storeRow(rows2, 0, 0, 3, row.data());
        EXPECT_EQ(std::memcmp(input->deviceBytes(), rows.data(), c.texel.size() * 3), 0);
    }
}

TEST_F(ComputeDeviceTest, InjectedFailuresEndChosenBuffersWithTheChosenError) {
    auto device = Device::systemDefaultDevice();
    auto queue = device->newCommandQueue();
    const Error injected = Error::nightloom(Error::adjustmentError, "Injected failure");
    CommandBuffer::failBuffers("Chosen", 2, injected);
    auto run = [&](const QString& label) {
        auto out = texture(device, PixelFormat::R32Float, 4, 4);
        std::vector<float> zeros(16, 0.0f);
        EXPECT_TRUE(out->replaceRegion({0, 0, 4, 4}, zeros.data(), 16));
        auto buffer = queue->commandBuffer();
        buffer->setLabel(label);
        auto& encoder = buffer->computeCommandEncoder();
        encoder.setComputePipelineState(pipeline(device, "test_coordinates"));
        encoder.setTexture(out, 1);
        encoder.dispatchThreads({4, 4, 1}, {32, 32, 1});
        encoder.endEncoding();
        buffer->commit();
        buffer->waitUntilCompleted();
        return std::pair{buffer, readFloats(out)[15]};
    };
    auto [other, otherValue] = run("Other");
    EXPECT_EQ(other->status(), CommandBufferStatus::Completed);
    EXPECT_EQ(otherValue, 3003.0f);
    for (int i = 0; i < 2; ++i) {
        auto [failed, value] = run("Chosen");
        EXPECT_EQ(failed->status(), CommandBufferStatus::Error);
        ASSERT_TRUE(failed->error());
        EXPECT_EQ(failed->error()->localizedDescription(), "Injected failure");
        EXPECT_EQ(value, 0.0f) << "the commands of a failed buffer do not run";
    }
    EXPECT_EQ(run("Chosen").first->status(), CommandBufferStatus::Completed);
}

TEST_F(ComputeDeviceTest, BadDispatchesFailTheBufferAndStopItsLaterCommands) {
    auto device = Device::systemDefaultDevice();
    auto queue = device->newCommandQueue();
    auto records = device->newBuffer(64, StorageMode::Shared);
    struct Case {
        const char* name;
        std::function<void(ComputeCommandEncoder&)> encode;
    };
    const std::vector<Case> cases{
        {"no pipeline",
         [](ComputeCommandEncoder& e) {
             e.dispatchThreads({4, 4, 1}, {4, 4, 1});
         }},
        {"too many threads per group",
         [&](ComputeCommandEncoder& e) {
             e.setComputePipelineState(pipeline(device, "test_copy"));
             e.dispatchThreads({64, 64, 1}, {64, 32, 1});
         }},
        {"kernel refuses its bindings",
         [&](ComputeCommandEncoder& e) {
             e.setComputePipelineState(pipeline(device, "test_copy")); // no textures bound
             e.dispatchThreads({4, 4, 1}, {4, 4, 1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(records->contents(), 0, 64);
        auto buffer = queue->commandBuffer();
        auto& encoder = buffer->computeCommandEncoder();
        c.encode(encoder);
        encoder.endEncoding();
        buffer->blitCommandEncoder().fillBuffer(records, 0, 64, 0xAB);
        buffer->commit();
        buffer->waitUntilCompleted();
        EXPECT_EQ(buffer->status(), CommandBufferStatus::Error);
        EXPECT_TRUE(buffer->error());
        EXPECT_EQ(static_cast<const std::uint8_t*>(records->contents())[0], 0u);
    }
}

TEST_F(ComputeDeviceTest, BuffersRunInCommitOrderAcrossThreadsAndEncodingMayRunPasses) {
    auto device = Device::systemDefaultDevice();
    auto queue = device->newCommandQueue();
    std::mutex mutex;      // guards commitOrder; held around commit
    std::mutex orderMutex; // guards order
    std::vector<int> order;
    // Records the run order through completed handlers; buffers are committed under the lock in
    // a known order from several threads.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    std::vector<int> commitOrder;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto buffer = queue->commandBuffer();
                // Encoding pulls another pass first, as a filter pulls its provider.
                auto inner = queue->commandBuffer();
                inner->commit();
                inner->waitUntilCompleted();
                EXPECT_EQ(inner->status(), CommandBufferStatus::Completed);
                auto& encoder = buffer->computeCommandEncoder();
                encoder.setComputePipelineState(pipeline(device, "test_coordinates"));
                encoder.setTexture(texture(device, PixelFormat::R32Float, 64, 64), 1);
                encoder.dispatchThreads({64, 64, 1}, {32, 32, 1});
                encoder.endEncoding();
                const int id = t * 100 + i;
                buffer->addCompletedHandler([&, id](CommandBuffer&) {
                    std::lock_guard lock(orderMutex);
                    order.push_back(id);
                });
                {
                    std::lock_guard lock(mutex);
                    commitOrder.push_back(id);
                    ++next;
                    buffer->commit(); // under the same lock: commit order is commitOrder
                }
                buffer->waitUntilCompleted();
                EXPECT_EQ(buffer->status(), CommandBufferStatus::Completed);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(next.load(), 120);
    EXPECT_EQ(order, commitOrder);
}

TEST_F(ComputeDeviceTest, RowCopiesHonourStridesOnAnyWidth) {
    const std::uint64_t rows = 1000, rowBytes = 3000;
    std::vector<std::uint8_t> source(rows * 4096);
    std::iota(source.begin(), source.end(), 0);
    for (std::size_t width : {std::size_t(1), std::size_t(0)}) {
        std::vector<std::uint8_t> target(rows * 3072, 0);
        copyRows(target.data(), 3072, source.data(), 4096, rowBytes, rows, width);
        EXPECT_EQ(target[999 * 3072 + 2999], source[999 * 4096 + 2999]);
        EXPECT_EQ(target[5 * 3072 + 3000], 0);
        fillRows(target.data(), 3072, 0xF0, rowBytes, rows, width);
        EXPECT_EQ(target[999 * 3072 + 2999], 0xF0);
        EXPECT_EQ(target[999 * 3072 + 3000], 0);
    }
}

} // namespace
} // namespace nl::device
