// The concurrent block engines: cutting into blocks, order, the shared failure flag, the shuffle
// per block, and the bound each block may grow to.

#include "image/compression/CompressionEngine.h"
#include "image/compression/DecompressionEngine.h"
#include "image/compression/NoCompressor.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"
#include "support/QtPrinters.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace nl {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Sets the worker count of the parallel loops for one test.
class WidthGuard {
public:
    explicit WidthGuard(std::size_t width) { dispatch::setDefaultWidth(width); }
    ~WidthGuard() { dispatch::setDefaultWidth(0); }
};

// Compressible bytes that differ from block to block, so that a misplaced block shows.
QByteArray patterned(qsizetype size, unsigned seed = 1) {
    QByteArray data(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    std::uint8_t value = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (i % 4096 == 0)
            value = static_cast<std::uint8_t>(random());
        data[i] = static_cast<char>(value + (i % 5 == 0 ? 1 : 0));
    }
    return data;
}

QByteArray noise(qsizetype size, unsigned seed) {
    QByteArray data(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    for (auto& c : data)
        c = static_cast<char>(random());
    return data;
}

Expected<QByteArray> roundTrip(const std::shared_ptr<Compressor>& codec, const QByteArray& data,
                               std::uint64_t blockSize = CompressionEngine::defaultBlockSize) {
    CompressionEngine compressor(codec);
    compressor.setBlockSize(blockSize);
    auto blocks = compressor.compress(data);
    if (!blocks)
        return fail(blocks.error());
    return DecompressionEngine(codec).decompress(*blocks);
}

// A codec that copies, counts its calls and fails on blocks that start with 0xff.
class TestCodec final : public Compressor {
public:
    QString algorithmName() const override { return QStringLiteral("test"); }
    std::uint64_t compressBound(std::uint64_t size) const override { return size; }
    std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                           std::uint64_t srcSize) const override {
        ++calls;
        if (srcSize > 0 && src[0] == 0xff)
            return 0;
        return NoCompressor::copyIfNeeded(dst, dstSize, src, srcSize);
    }
    std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                             std::uint64_t srcSize) const override {
        ++calls;
        if (srcSize > 0 && src[0] == 0xff)
            return 0;
        return NoCompressor::copyIfNeeded(dst, dstSize, src, srcSize);
    }
    mutable std::atomic<int> calls{0};
};

TEST(CompressionEngine, CutsIntoBlocksOf32MiBAndARemainder) {
    WidthGuard width(4);
    struct Case {
        const char* name;
        qsizetype size;
        std::vector<std::uint64_t> lengths;
    };
    const Case cases[] = {
        {"empty", 0, {}},
        {"below one block", 1000, {1000}},
        {"exactly one block", 32 * MiB, {32 * MiB}},
        {"one byte over", 32 * MiB + 1, {32 * MiB, 1}},
    };
    for (std::int64_t type : {0, 1, 3, 5}) {
        auto codec = Compressor::newCompressorWithType(type, 1);
        for (const Case& c : cases) {
            SCOPED_TRACE(
                QStringLiteral("%1, %2").arg(codec->algorithmName(), QLatin1String(c.name)).toStdString());
            const QByteArray data = patterned(c.size);
            CompressionEngine engine(codec);
            EXPECT_EQ(engine.blockSize(), 32 * MiB);
            auto blocks = engine.compress(data);
            ASSERT_TRUE(blocks) << blocks.error().debugDescription().toStdString();
            ASSERT_EQ(blocks->size(), c.lengths.size());
            for (std::size_t i = 0; i < c.lengths.size(); ++i)
                EXPECT_EQ((*blocks)[i]->uncompressedLength(), c.lengths[i]);
            if (type == 0 && c.lengths.size() == 2) {
                EXPECT_EQ(blocks->back()->compressedData(), data.right(1)); // the byte itself
            }
            auto decoded = DecompressionEngine(codec).decompress(*blocks);
            ASSERT_TRUE(decoded);
            EXPECT_TRUE(*decoded == data);
        }
    }

    // An engine made without a codec and never given a block size cuts at 32 MiB as well.
    CompressionEngine bare;
    EXPECT_EQ(bare.blockSize(), 0u);
    bare.setCompressor(Compressor::newCompressorWithType(0, 1));
    auto blocks = bare.compress(patterned(32 * MiB + 1));
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0]->uncompressedLength(), 32 * MiB);
    EXPECT_EQ((*blocks)[1]->uncompressedLength(), 1u);
}

TEST(CompressionEngine, KeepsBlockOrderAcrossSeveralWorkers) {
    WidthGuard width(4);
    // 100 MiB: three full blocks on three workers and a 4 MiB remainder.
    const QByteArray data = patterned(100 * MiB, 7);
    auto codec = Compressor::newCompressorWithType(6, 4);
    auto blocks = CompressionEngine(codec).compress(data);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 4u);
    EXPECT_EQ(blocks->back()->uncompressedLength(), 4 * MiB);

    // Each block decodes on its own to its own slice of the buffer.
    DecompressionEngine decoder(codec);
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        auto slice = decoder.decompress({(*blocks)[i]});
        ASSERT_TRUE(slice);
        EXPECT_TRUE(*slice == data.mid(static_cast<qsizetype>(i * 32 * MiB), slice->size())) << "block " << i;
    }
    auto all = decoder.decompress(*blocks);
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all == data);

    // Many small blocks on many workers come back in order too.
    const QByteArray many = patterned(3 * MiB + 123, 9);
    for (std::int64_t type : {2, 4, 6}) {
        auto decoded = roundTrip(Compressor::newCompressorWithType(type, 4), many, 64 * 1024);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == many);
    }
}

TEST(CompressionEngine, StoresWhatDoesNotShrink) {
    // Tiny elements, tiny remainders and noise used to fail the whole write; now every block may
    // grow to its codec's bound.
    const QByteArray inputs[] = {QByteArray(1, 'x'), noise(10, 1), noise(MiB, 2),
                                 patterned(MiB) + noise(3, 3)};
    for (std::int64_t type = 1; type <= 6; ++type) {
        auto codec = Compressor::newCompressorWithType(type, 4);
        for (const QByteArray& data : inputs) {
            SCOPED_TRACE(
                QStringLiteral("%1, %2 bytes").arg(codec->algorithmName()).arg(data.size()).toStdString());
            auto decoded = roundTrip(codec, data, 256 * 1024);
            ASSERT_TRUE(decoded) << decoded.error().debugDescription().toStdString();
            EXPECT_TRUE(*decoded == data);
        }
    }
}

TEST(CompressionEngine, ShufflesEachBlockOnItsOwn) {
    // 4,003 bytes in blocks of 1,002: the shuffle of each block, remainder included, with its own
    // item count and tail; a reader with another item size gets the bytes in the wrong order.
    const QByteArray data = patterned(4003, 5);
    auto codec = Compressor::newCompressorWithType(0, 1); // stores blocks as given
    codec->setByteShuffle(true);
    codec->setItemSize(4);
    CompressionEngine engine(codec);
    engine.setBlockSize(1002);
    auto blocks = engine.compress(data);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 4u);
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const QByteArray plain = data.mid(static_cast<qsizetype>(i * 1002), 1002);
        EXPECT_EQ((*blocks)[i]->compressedData(),
                  CompressionEngine::shuffle(reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                             static_cast<std::uint64_t>(plain.size()), 4));
    }
    auto decoded = DecompressionEngine(codec).decompress(*blocks);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == data);

    auto other = Compressor::newCompressorWithType(0, 1);
    other->setByteShuffle(true);
    other->setItemSize(2);
    auto misread = DecompressionEngine(other).decompress(*blocks);
    ASSERT_TRUE(misread);
    EXPECT_EQ(misread->size(), data.size());
    EXPECT_FALSE(*misread == data);
}

TEST(CompressionEngine, AFailedBlockFailsTheWholeCallAndStopsTheWorkers) {
    auto codec = std::make_shared<TestCodec>();
    QByteArray data = patterned(5 * 1000 + 10);
    data[2 * 1000] = static_cast<char>(0xff); // block 2 fails
    {
        WidthGuard width(1);
        CompressionEngine engine(codec);
        engine.setBlockSize(1000);
        devlog::ScopedCapture capture;
        auto blocks = engine.compress(data);
        ASSERT_FALSE(blocks);
        EXPECT_EQ(blocks.error().code(), Error::fileWriteUnknown);
        EXPECT_TRUE(capture.contains(QStringLiteral("Failed to compress block 2 (1000 bytes)")));
        // One worker: blocks 0 to 2 were tried, nothing after the failure, not the remainder.
        EXPECT_EQ(codec->calls.load(), 3);
    }
    {
        WidthGuard width(3);
        codec->calls = 0;
        QByteArray lastFails = patterned(2 * 1000 + 10);
        lastFails[2000] = static_cast<char>(0xff);
        CompressionEngine engine(codec);
        engine.setBlockSize(1000);
        devlog::ScopedCapture capture;
        ASSERT_FALSE(engine.compress(lastFails));
        EXPECT_TRUE(
            capture.contains(QStringLiteral("Failed to compress remainder block (10 into 10 bytes)")));
    }
    {
        devlog::ScopedCapture capture;
        EXPECT_FALSE(CompressionEngine().compress(data));
        EXPECT_FALSE(capture.messages().isEmpty());
    }
}

TEST(CompressionEngine, CompressEachGivesEveryElementItsOwnBlocksWhateverTheWorkers) {
    // Elements of no, one and several blocks with remainders, compressed together, give exactly
    // the blocks that compressing each alone gives.
    const std::vector<QByteArray> elements = {patterned(3 * 1000 + 17, 1), QByteArray(), patterned(999, 2),
                                              patterned(2 * 1000, 3), patterned(5 * 1000 + 1, 4)};
    auto codec = Compressor::newCompressorWithType(2, 4);
    CompressionEngine engine(codec);
    engine.setBlockSize(1000);
    for (std::size_t workers : {1u, 3u, 8u}) {
        WidthGuard width(workers);
        SCOPED_TRACE(workers);
        const auto together = engine.compressEach(elements);
        ASSERT_EQ(together.size(), elements.size());
        for (std::size_t e = 0; e < elements.size(); ++e) {
            const auto alone = engine.compress(elements[e]);
            ASSERT_TRUE(alone && together[e]) << "element " << e;
            ASSERT_EQ(together[e]->size(), alone->size()) << "element " << e;
            for (std::size_t i = 0; i < alone->size(); ++i) {
                EXPECT_EQ((*together[e])[i]->uncompressedLength(), (*alone)[i]->uncompressedLength());
                EXPECT_EQ((*together[e])[i]->compressedData(), (*alone)[i]->compressedData());
            }
            const auto decoded = DecompressionEngine(codec).decompress(*together[e]);
            ASSERT_TRUE(decoded);
            EXPECT_TRUE(*decoded == elements[e]) << "element " << e;
        }
    }
}

// The compressed blocks view memory the engine takes from the storage pool for its output: it
// must stay theirs while they live, through later calls that take and give back memory of the
// same sizes, and go back to the pool when they are gone, for the next call to find.
TEST(CompressionEngine, CompressedBlocksKeepTheirMemoryWhileTheyLive) {
    WidthGuard width(4);
    const auto codec = Compressor::newCompressorWithType(2, 4);
    CompressionEngine engine(codec);
    const std::vector<QByteArray> first = {patterned(40 * MiB + 12, 1), noise(6 * MiB, 2)};
    auto kept = engine.compressEach(first);
    ASSERT_TRUE(kept[0] && kept[1]);
    for (unsigned seed = 3; seed < 6; ++seed) {
        auto other = engine.compressEach({patterned(40 * MiB + 12, seed), noise(6 * MiB, seed)});
        ASSERT_TRUE(other[0] && other[1]);
    }
    for (std::size_t e = 0; e < first.size(); ++e) {
        const auto decoded = DecompressionEngine(codec).decompress(*kept[e]);
        ASSERT_TRUE(decoded) << "element " << e;
        EXPECT_TRUE(*decoded == first[e]) << "element " << e;
    }
    kept.clear();
    const auto before = device::StoragePool::shared().statistics();
    auto again = engine.compressEach(first);
    ASSERT_TRUE(again[0] && again[1]);
    EXPECT_EQ(device::StoragePool::shared().statistics().allocated, before.allocated);
}

TEST(CompressionEngine, CompressEachFailsOnlyTheElementWithAFailedBlock) {
    auto codec = std::make_shared<TestCodec>();
    std::vector<QByteArray> elements = {patterned(2 * 1000 + 10, 1), patterned(3 * 1000, 2),
                                        patterned(1000 + 10, 3)};
    elements[1][2 * 1000] = static_cast<char>(0xff); // the last full block of element 1
    elements[2][1000] = static_cast<char>(0xff);     // the remainder of element 2
    CompressionEngine engine(codec);
    engine.setBlockSize(1000);
    for (std::size_t workers : {1u, 4u}) {
        WidthGuard width(workers);
        SCOPED_TRACE(workers);
        devlog::ScopedCapture capture;
        const auto results = engine.compressEach(elements);
        ASSERT_EQ(results.size(), 3u);
        ASSERT_TRUE(results[0]);
        EXPECT_EQ(results[0]->size(), 3u);
        ASSERT_FALSE(results[1]);
        EXPECT_EQ(results[1].error().code(), Error::fileWriteUnknown);
        ASSERT_FALSE(results[2]);
        EXPECT_TRUE(capture.contains(QStringLiteral("Failed to compress block 2 (1000 bytes)")));
        EXPECT_TRUE(
            capture.contains(QStringLiteral("Failed to compress remainder block (10 into 10 bytes)")));
    }
    // Without a codec every element fails.
    devlog::ScopedCapture capture;
    const auto none = CompressionEngine().compressEach(elements);
    ASSERT_EQ(none.size(), 3u);
    EXPECT_TRUE(std::none_of(none.begin(), none.end(), [](const auto& r) { return r.has_value(); }));
}

TEST(DecompressionEngine, DecompressEachUsesEveryElementsCodecAndFailsElementsAlone) {
    WidthGuard width(4);
    struct Source {
        std::int64_t type;
        std::uint8_t itemSize;
        QByteArray data;
    };
    const Source sources[] = {{6, 4, patterned(4 * 1000 + 3, 1)},
                              {3, 1, patterned(2500, 2)},
                              {4, 2, patterned(1000, 3)},
                              {0, 1, patterned(10, 4)}};
    std::vector<DecompressionEngine::Element> elements;
    for (const Source& source : sources) {
        auto codec = Compressor::newCompressorWithType(source.type, source.itemSize);
        CompressionEngine engine(codec);
        engine.setBlockSize(1000);
        auto blocks = engine.compress(source.data);
        ASSERT_TRUE(blocks);
        elements.push_back({codec, *blocks});
    }
    auto results = DecompressionEngine::decompressEach(elements);
    ASSERT_EQ(results.size(), std::size(sources));
    for (std::size_t e = 0; e < results.size(); ++e) {
        ASSERT_TRUE(results[e]) << "element " << e;
        EXPECT_TRUE(*results[e] == sources[e].data) << "element " << e;
    }

    // A cut-short block, a missing codec and a missing block fail their own elements only.
    std::vector<DecompressionEngine::Element> damaged = elements;
    const QByteArray whole = elements[1].blocks[1]->compressedData();
    damaged[1].blocks[1] = std::make_shared<CompressorBlock>(whole.first(whole.size() - 1),
                                                             elements[1].blocks[1]->uncompressedLength());
    damaged[2].codec = nullptr;
    damaged[3].blocks.push_back(nullptr);
    devlog::ScopedCapture capture;
    results = DecompressionEngine::decompressEach(damaged);
    ASSERT_EQ(results.size(), std::size(sources));
    ASSERT_TRUE(results[0]);
    EXPECT_TRUE(*results[0] == sources[0].data);
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_FALSE(results[3]);
    EXPECT_TRUE(capture.contains(
        QStringLiteral("Failed to decompress block 1 (%1 into 1000 bytes)").arg(whole.size() - 1)));
    EXPECT_TRUE(DecompressionEngine::decompressEach({}).empty());
}

// Decoding into buffers the caller made gives the same bytes as decoding into new ones; a target
// of the wrong length fails its element alone, and released elements give up their compressed
// bytes whether they decode or not.
TEST(DecompressionEngine, DecompressEachIntoWritesTheCallersBuffers) {
    for (std::size_t workers : {1, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        WidthGuard width(workers);
        const QByteArray sources[] = {patterned(4 * 1000 + 3, 1), patterned(2500, 2), patterned(1000, 3),
                                      QByteArray()};
        std::vector<DecompressionEngine::Element> elements;
        for (const QByteArray& source : sources) {
            auto codec = Compressor::newCompressorWithType(6, 4);
            CompressionEngine engine(codec);
            engine.setBlockSize(1000);
            auto blocks = engine.compress(source);
            ASSERT_TRUE(blocks);
            elements.push_back({codec, *blocks, {}, true});
        }
        elements[1].releasesCompressedData = false;
        const auto kept = elements[1].blocks[0]->compressedData();
        std::vector<QByteArray> outputs;
        std::vector<std::span<std::byte>> targets;
        for (const QByteArray& source : sources)
            outputs.emplace_back(source.size(), '\0');
        outputs[2].append('\0'); // one byte too long
        for (QByteArray& output : outputs)
            targets.push_back(std::as_writable_bytes(std::span(output.data(), std::size_t(output.size()))));

        devlog::ScopedCapture capture;
        const auto results = DecompressionEngine::decompressEachInto(elements, targets);
        ASSERT_EQ(results.size(), std::size(sources));
        EXPECT_TRUE(results[0]);
        EXPECT_TRUE(outputs[0] == sources[0]);
        EXPECT_TRUE(results[1]);
        EXPECT_TRUE(outputs[1] == sources[1]);
        EXPECT_FALSE(results[2]);
        EXPECT_TRUE(
            capture.contains(QStringLiteral("Failed to decompress 1000 bytes into a target of 1001")));
        EXPECT_TRUE(results[3]);
        for (std::size_t e : {std::size_t(0), std::size_t(2), std::size_t(3)}) {
            for (const auto& block : elements[e].blocks)
                EXPECT_TRUE(block->compressedData().isEmpty()) << "element " << e;
        }
        EXPECT_TRUE(elements[1].blocks[0]->compressedData() == kept);

        // Fewer targets than elements fails the ones without.
        EXPECT_FALSE(DecompressionEngine::decompressEachInto({elements[0]}, {}).front());
    }
}

// Every block is decoded exactly once whatever the workers do: the workers once drew the long
// blocks' stretches and the other blocks from one counter, and a worker that found the stretches
// gone gave its number back after another had drawn the next, so that one block was decoded twice
// and another never, and the read still succeeded (seen under the thread sanitizer as two workers
// writing one block's bytes). Many small blocks on more workers than cores, many times.
TEST(DecompressionEngine, DecodesEveryBlockOnceWhateverTheWorkers) {
    const QByteArray source = patterned(64 * 1000, 7);
    auto codec = Compressor::newCompressorWithType(6, 4);
    CompressionEngine engine(codec);
    engine.setBlockSize(1000);
    const auto blocks = engine.compress(source);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 64u);
    for (std::size_t workers : {8, 32}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        WidthGuard width(workers);
        for (int round = 0; round < 300; ++round) {
            QByteArray output(source.size(), '\0');
            std::vector<DecompressionEngine::Element> elements{{codec, *blocks, {}, false}};
            const auto results = DecompressionEngine::decompressEachInto(
                elements, {std::as_writable_bytes(std::span(output.data(), std::size_t(output.size())))});
            ASSERT_TRUE(results.front());
            ASSERT_TRUE(output == source) << "round " << round;
        }
    }
}

// Blocks flagged as stored are taken as they are, between decoded ones, unshuffled when the codec
// shuffles; one that does not hold exactly its length fails its element.
TEST(DecompressionEngine, TakesStoredBlocksAsTheyAreBetweenDecodedOnes) {
    WidthGuard width(3);
    for (const auto& [type, itemSize] : {std::pair<std::int64_t, std::uint8_t>{3, 1}, {4, 4}}) {
        SCOPED_TRACE(testing::Message() << "codec " << type << ", item size " << int(itemSize));
        auto codec = Compressor::newCompressorWithType(type, itemSize);
        const QByteArray data = patterned(4000, 5) + noise(2000, 6) + patterned(1500, 7);
        CompressionEngine engine(codec);
        engine.setBlockSize(2000);
        auto blocks = engine.compress(data);
        ASSERT_TRUE(blocks);
        ASSERT_EQ(blocks->size(), 4u);
        // Block 2 (the noise) and the last one hold their bytes as they are, shuffled per block
        // when the codec shuffles.
        DecompressionEngine::Element element{codec, *blocks, {false, false, true, true}};
        for (std::size_t i : {std::size_t(2), std::size_t(3)}) {
            const QByteArray plain = data.mid(qsizetype(i * 2000), 2000);
            element.blocks[i] = std::make_shared<CompressorBlock>(
                codec->shufflesBlocks()
                    ? CompressionEngine::shuffle(reinterpret_cast<const std::uint8_t*>(plain.constData()),
                                                 std::uint64_t(plain.size()), itemSize)
                    : plain,
                std::uint64_t(plain.size()));
        }
        auto decoded = DecompressionEngine::decompressEach({element}).front();
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(*decoded == data);

        devlog::ScopedCapture capture;
        element.blocks[2]->setCompressedData(element.blocks[2]->compressedData().chopped(1));
        EXPECT_FALSE(DecompressionEngine::decompressEach({element}).front());
        EXPECT_TRUE(capture.contains(QStringLiteral("Failed to take stored block 2 (1999 bytes, not 2000)")));
    }
}

TEST(DecompressionEngine, AFailedBlockFailsTheWholeCall) {
    WidthGuard width(2);
    auto codec = Compressor::newCompressorWithType(3, 1);
    const QByteArray data = patterned(40000);
    CompressionEngine engine(codec);
    engine.setBlockSize(10000);
    auto blocks = engine.compress(data);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 4u);

    // A block whose stored bytes were cut short.
    const QByteArray whole = (*blocks)[1]->compressedData();
    (*blocks)[1]->setCompressedData(whole.first(whole.size() - 1));
    {
        devlog::ScopedCapture capture;
        auto decoded = DecompressionEngine(codec).decompress(*blocks);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().code(), Error::fileReadCorruptFile);
        EXPECT_TRUE(capture.contains(
            QStringLiteral("Failed to decompress block 1 (%1 into 10000 bytes)").arg(whole.size() - 1)));
    }
    // A block that decodes to other than its expected length.
    (*blocks)[1]->setCompressedData(whole);
    (*blocks)[3]->setUncompressedLength(9999);
    EXPECT_FALSE(DecompressionEngine(codec).decompress(*blocks));
    (*blocks)[3]->setUncompressedLength(10000);
    ASSERT_TRUE(DecompressionEngine(codec).decompress(*blocks));

    // Lengths from a file that add up beyond any buffer, a missing block, no codec.
    devlog::ScopedCapture capture;
    CompressorBlockList absurd = {std::make_shared<CompressorBlock>(whole, ~std::uint64_t{0} / 2),
                                  std::make_shared<CompressorBlock>(whole, ~std::uint64_t{0} / 2)};
    EXPECT_FALSE(DecompressionEngine(codec).decompress(absurd));
    EXPECT_FALSE(DecompressionEngine(codec).decompress({nullptr}));
    EXPECT_FALSE(DecompressionEngine().decompress(*blocks));

    auto empty = DecompressionEngine(codec).decompress({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
}

TEST(BlockEngines, SeveralCallsAtOnceOnDifferentEngines) {
    const QByteArray data = patterned(3 * MiB + 17, 3);
    auto codec = Compressor::newCompressorWithType(2, 4);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto decoded = roundTrip(codec, data, 512 * 1024);
            if (decoded && *decoded == data)
                ++good;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 4);
}

} // namespace
} // namespace nl
