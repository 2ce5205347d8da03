// The codec table, the factory, the "compression" attribute and the single-block codecs.

#include "image/compression/CodecTestSupport.h"
#include "image/compression/Compressor.h"
#include "image/compression/DataCompression.h"
#include "image/compression/LZ4Compressor.h"
#include "image/compression/LZFSECompressor.h"
#include "image/compression/NoCompressor.h"
#include "image/compression/ZLIBCompressor.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <cstring>
#include <lz4hc.h>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::randomBytes;

// Makes compressible input with values from 0 to 8: a step that changes every 64 bytes plus a ramp
// of period 3. At i = 200 the byte is (200 / 64) % 7 + 200 % 3 = 3 + 2 = 5. As 448 is no multiple
// of 3, the whole pattern repeats after 1344 bytes.
Bytes repetitive(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>((i / 64) % 7 + (i % 3));
    return data;
}

// Checks the seven written names in both directions, then the looser reading side. Type 0 is
// written as the empty string, so a missing name and "no compression" are the same thing.
TEST(CompressionType, NamesAndCodesMapBothWays) {
    struct Case {
        std::int64_t type;
        const char* written;
    };
    const Case written[] = {{0, ""},        {1, "lzfse"}, {2, "lzfse+sh"}, {3, "zlib"},
                            {4, "zlib+sh"}, {5, "lz4"},   {6, "lz4+sh"}};
    for (const Case& c : written) {
        SCOPED_TRACE(c.type);
        // Has to stop the test on failure, because the next line dereferences the result.
        ASSERT_OK(stringFromCompressionType(c.type));
        EXPECT_EQ(*stringFromCompressionType(c.type), QLatin1String(c.written));
        EXPECT_EQ(compressionTypeFromString(QLatin1String(c.written)), c.type);
    }
    // The codes just outside 0 to 6 give no value, which stays distinct from the empty name that
    // type 0 gives.
    EXPECT_FALSE(stringFromCompressionType(7).has_value());
    EXPECT_FALSE(stringFromCompressionType(-1).has_value());

    // Names read besides the written ones, and near misses that read as no compression.
    struct Read {
        const char* name;
        std::int64_t type;
    };
    // Matching is exact apart from the listed aliases: "LZFSE" is read as 1, yet "LZ4" and "Zlib"
    // fall to 0, as does "zlib " with its trailing space. A caller cannot tell an unknown name
    // from no compression by the result alone.
    const Read read[] = {{"LZFSE", 1}, {"lz4hc", 5},    {"lz4hc+sh", 6}, {"Zlib", 0},
                         {"LZ4", 0},   {"lzfse+SH", 0}, {"zlib ", 0},    {"bzip2", 0}};
    for (const Read& r : read)
        EXPECT_EQ(compressionTypeFromString(QLatin1String(r.name)), r.type) << r.name;
    EXPECT_EQ(compressionTypeFromString(QString()), 0);
}

TEST(Compressor, FactoryMakesTheCodecOfEachTypeWithItsShuffle) {
    struct Case {
        std::int64_t type;
        std::uint8_t itemSize;
        const char* name;
        bool shuffles;
        std::uint8_t expectedItemSize;
    };
    // The last column is what the codec reports, not what was asked for: a codec that does not
    // shuffle reports 1 even when given 4. Type 2 with an item size of 1 or 0 becomes plain
    // "lzfse", since grouping one-byte items would leave the order unchanged.
    const Case cases[] = {
        {0, 4, "", false, 1},       {1, 4, "lzfse", false, 1}, {2, 4, "lzfse+sh", true, 4},
        {2, 1, "lzfse", false, 1},  {2, 0, "lzfse", false, 1}, {3, 2, "zlib", false, 1},
        {4, 8, "zlib+sh", true, 8}, {5, 4, "lz4", false, 1},   {6, 2, "lz4+sh", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("type %1 item size %2").arg(c.type).arg(c.itemSize).toStdString());
        auto codec = Compressor::newCompressorWithType(c.type, c.itemSize);
        ASSERT_TRUE(codec);
        EXPECT_EQ(codec->algorithmName(), QLatin1String(c.name));
        EXPECT_EQ(codec->byteShuffle(), c.shuffles);
        EXPECT_EQ(codec->shufflesBlocks(), c.shuffles);
        EXPECT_EQ(codec->itemSize(), c.expectedItemSize);
        EXPECT_EQ(codec->compressionLevel(), 0);
        EXPECT_EQ(codec->blockSize(), 0u);
    }
    // The codec lives until the end of its statement, so the cast pointer is tested there and not
    // kept.
    EXPECT_TRUE(dynamic_cast<NoCompressor*>(Compressor::newCompressorWithType(0, 1).get()));
    EXPECT_TRUE(dynamic_cast<LZFSECompressor*>(Compressor::newCompressorWithType(2, 4).get()));
    EXPECT_TRUE(dynamic_cast<ZLIBCompressor*>(Compressor::newCompressorWithType(3, 1).get()));
    EXPECT_TRUE(dynamic_cast<LZ4Compressor*>(Compressor::newCompressorWithType(6, 4).get()));
    // Types outside the table give an empty pointer, so callers have to test the result before
    // using it.
    EXPECT_FALSE(Compressor::newCompressorWithType(7, 4));
    EXPECT_FALSE(Compressor::newCompressorWithType(-1, 4));

    // A codec made directly starts with the base's values.
    LZ4Compressor plain;
    // The shuffle flag alone does not make a codec shuffle: with items of one byte
    // shufflesBlocks() is false and the name has no "+sh". The factory differs in that it also
    // clears the flag for such codecs.
    EXPECT_TRUE(plain.byteShuffle());
    EXPECT_EQ(plain.itemSize(), 1);
    EXPECT_FALSE(plain.shufflesBlocks());
    EXPECT_EQ(plain.algorithmName(), QStringLiteral("lz4"));
}

TEST(CompressionAttribute, CarriesTheItemSizeExactlyWithShuffledNames) {
    // The form is name:size, with :itemSize added for a shuffling codec. Type 5 made with an item
    // size of 4 therefore writes "lz4:16" and drops the 4.
    EXPECT_EQ(Compressor::newCompressorWithType(4, 8)->compressionAttribute(16),
              QStringLiteral("zlib+sh:16:8"));
    EXPECT_EQ(Compressor::newCompressorWithType(5, 4)->compressionAttribute(16), QStringLiteral("lz4:16"));
    EXPECT_EQ(Compressor::newCompressorWithType(4, 4)->compressionAttribute(4000000),
              QStringLiteral("zlib+sh:4000000:4"));
    EXPECT_EQ(Compressor::newCompressorWithType(1, 1)->compressionAttribute(1048576),
              QStringLiteral("lzfse:1048576"));

    auto shuffled = CompressionAttribute::fromString(QStringLiteral("lzfse+sh:4000000:4"));
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->type, 2);
    EXPECT_EQ(shuffled->uncompressedSize, 4000000u);
    EXPECT_EQ(shuffled->itemSize, 4u);
    auto plain = CompressionAttribute::fromString(QStringLiteral("lz4hc:77"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->type, 5);
    // Without a third field the item size reads as 1.
    EXPECT_EQ(plain->itemSize, 1u);
    // An unknown codec name is not a parse error: the attribute is returned with type 0, so
    // success here does not mean that the codec is known.
    EXPECT_EQ(CompressionAttribute::fromString(QStringLiteral("gzip:12"))->type, 0);
    // In turn: no size, an empty size, a field too many, a negative size and an item size that is
    // not a number. Each one rejects the whole attribute.
    for (const char* bad : {"zlib", "zlib:", "zlib:12:4:1", "zlib:-3", "zlib:12:x"})
        EXPECT_FALSE(CompressionAttribute::fromString(QLatin1String(bad))) << bad;
}

TEST(NoCompressor, CopiesWhenTheCapacityHoldsTheSource) {
    const Bytes source = {1, 2, 3, 4, 5};
    Bytes destination(5, 0);
    // One byte too little room copies nothing at all: the result is 0 and the destination keeps
    // its zeros, with no partial copy.
    EXPECT_EQ(NoCompressor::copyIfNeeded(destination.data(), 4, source.data(), 5), 0u);
    EXPECT_EQ(destination, Bytes(5, 0));
    EXPECT_EQ(NoCompressor().decompress(destination.data(), 5, source.data(), 5), 5u);
    EXPECT_EQ(destination, source);

    Bytes inPlace = {9, 8, 7};
    // Source and destination may be the same buffer; the length is still returned and the bytes
    // stay as they were.
    EXPECT_EQ(NoCompressor().compress(inPlace.data(), 3, inPlace.data(), 3), 3u);
    EXPECT_EQ(inPlace, (Bytes{9, 8, 7}));
}

// Each codec with the room of its bound: any block, incompressible and tiny ones included, is
// stored and decodes back; less room than the stream needs fails without writing past it.
TEST(Codecs, StoreAnyBlockWithinTheirBoundAndNeverWritePastTheCapacity) {
    const std::int64_t types[] = {1, 3, 5};
    const Bytes inputs[] = {Bytes{0x42},           randomBytes(3, 1),  randomBytes(100, 2),
                            randomBytes(70000, 3), repetitive(200000), Bytes(65536, 0)};
    for (std::int64_t type : types) {
        auto codec = Compressor::newCompressorWithType(type, 1);
        for (const Bytes& input : inputs) {
            SCOPED_TRACE(
                QStringLiteral("%1, %2 bytes").arg(codec->algorithmName()).arg(input.size()).toStdString());
            const std::uint64_t bound = codec->compressBound(input.size());
            ASSERT_GE(bound, input.size());
            // The codec is told of `bound` bytes, while the buffer has 32 more filled with 0xee,
            // so that a write past the capacity shows up below.
            Bytes stream(bound + 32, 0xee);
            const std::uint64_t written = codec->compress(stream.data(), bound, input.data(), input.size());
            ASSERT_GT(written, 0u);
            ASSERT_LE(written, bound);
            for (std::size_t i = bound; i < stream.size(); ++i)
                ASSERT_EQ(stream[i], 0xee);

            Bytes output(input.size());
            EXPECT_EQ(codec->decompress(output.data(), output.size(), stream.data(), written), input.size());
            EXPECT_TRUE(output == input);

            // Room for one byte less than the decoded data: refused, nothing past the room.
            Bytes shortOutput(input.size() + 16, 0xcd);
            // For the one-byte input this offers a capacity of 0. Bytes below the capacity are not
            // checked, so a failed decode may leave partial data there.
            EXPECT_EQ(codec->decompress(shortOutput.data(), input.size() - 1, stream.data(), written), 0u);
            for (std::size_t i = input.size() - 1; i < shortOutput.size(); ++i)
                ASSERT_EQ(shortOutput[i], 0xcd);

            // A stream that does not fit its destination fails the same way.
            if (written > 1) {
                // A stream of 100 bytes gets a capacity of 99 in a buffer of 115, and bytes 99 to
                // 114 must keep 0xab. Streams of one byte are skipped, as they would leave no room
                // at all.
                Bytes small(written - 1 + 16, 0xab);
                EXPECT_EQ(codec->compress(small.data(), written - 1, input.data(), input.size()), 0u);
                for (std::size_t i = written - 1; i < small.size(); ++i)
                    ASSERT_EQ(small[i], 0xab);
            }
        }
    }
}

TEST(Codecs, ZlibReadsZlibAndGzipFramingAndRejectsCutStreams) {
    const Bytes input = repetitive(50000);
    const QByteArray data(reinterpret_cast<const char*>(input.data()), static_cast<qsizetype>(input.size()));
    ZLIBCompressor codec;

    Bytes written(codec.compressBound(input.size()));
    const std::uint64_t length = codec.compress(written.data(), written.size(), input.data(), input.size());
    // Guards the two header bytes read next.
    ASSERT_GT(length, 2u);
    EXPECT_EQ(written[0] & 0x0f, 8) << "a zlib header: deflate method";
    // The two bytes, read as a big-endian number, must be a multiple of 31: 0x78 0x9c, for
    // example, is 30876 = 31 * 996.
    EXPECT_EQ(((written[0] << 8) | written[1]) % 31, 0) << "a zlib header: check bits";

    const QByteArray gzip = hash::gzipDeflate(data).value();
    ASSERT_EQ(static_cast<std::uint8_t>(gzip[0]), 0x1f);
    ASSERT_EQ(static_cast<std::uint8_t>(gzip[1]), 0x8b);
    struct Case {
        const char* name;
        Bytes stream;
    };
    // The buffer was sized by the bound, so the zlib case takes just the `length` bytes that were
    // written.
    const Case cases[] = {{"zlib", Bytes(written.begin(), written.begin() + length)},
                          {"gzip", Bytes(gzip.begin(), gzip.end())}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(input.size());
        EXPECT_EQ(codec.decompress(output.data(), output.size(), c.stream.data(), c.stream.size()),
                  input.size());
        EXPECT_TRUE(output == input);
        // The missing byte belongs to the trailer that follows the deflate data in both framings.
        // All 50000 bytes could be produced without it, yet the result must be 0, so a full output
        // is not enough to count as success.
        EXPECT_EQ(codec.decompress(output.data(), output.size(), c.stream.data(), c.stream.size() - 1), 0u);
    }
}

// High compression changes how matches are searched, not the block format, so "lz4hc" maps to type
// 5 and shares the decoder of "lz4".
TEST(Codecs, LZ4ReadsHighCompressionBlocks) {
    const Bytes input = repetitive(100000);
    std::vector<char> hc(LZ4_compressBound(static_cast<int>(input.size())));
    const int length =
        LZ4_compress_HC(reinterpret_cast<const char*>(input.data()), hc.data(),
                        static_cast<int>(input.size()), static_cast<int>(hc.size()), LZ4HC_CLEVEL_MAX);
    // LZ4_compress_HC returns 0 on failure. The length is needed below too, because a raw LZ4
    // block does not record its own size.
    ASSERT_GT(length, 0);
    auto codec = Compressor::newCompressorWithType(compressionTypeFromString(QStringLiteral("lz4hc")), 1);
    Bytes output(input.size());
    EXPECT_EQ(codec->decompress(output.data(), output.size(),
                                reinterpret_cast<const std::uint8_t*>(hc.data()),
                                static_cast<std::uint64_t>(length)),
              input.size());
    EXPECT_TRUE(output == input);
}

} // namespace
} // namespace nl
