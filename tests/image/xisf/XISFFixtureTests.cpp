// Files made by tests/data/xisf/make_fixtures.py with Python's standard library alone, from the
// public XISF description: the reader must give exactly the values the script wrote.

#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/xisf/XISFReaderEngine.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fixtureSample;

void expectFixtureSamples(const PixelBuffer* buffer, std::uint64_t c, float scale) {
    ASSERT_TRUE(buffer);
    buffer->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* p) {
        EXPECT_EQ(*p, fixtureSample(std::uint64_t(x), std::uint64_t(y), c) * scale)
            << "at " << x << ", " << y;
    });
}

QUrl fixture(const char* name) {
    return QUrl::fromLocalFile(NL_TEST_PATH(NL_TEST_DATA_DIR, "/xisf/") + QString::fromLatin1(name));
}

TEST(XISFFixture, ReadsShuffledDeflatedUnsignedSamplesWithProperties) {
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fixture("gray_uint16_zlib_sh.xisf")));
    const auto record = reader.xisfImageMetadataAtIndex(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->properties().size(), 3);
    EXPECT_EQ(record->properties()[0]->variant()->stringValue(), QStringLiteral("NGC 7000"));
    EXPECT_EQ(record->properties()[1]->variant()->floatValue(), 180.0f);
    EXPECT_EQ(record->properties()[2]->variant()->dateValue(),
              QDateTime(QDate(2023, 8, 12), QTime(21, 30, 5, 500), Qt::UTC));
    EXPECT_EQ(reader.metadata().size(), 3);

    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ((*image)->canvasWidth(), 5u);
    EXPECT_EQ((*image)->canvasHeight(), 4u);
    EXPECT_EQ((*image)->layerType(), 1);
    expectFixtureSamples((*image)->layers()[0]->channels()[0]->pixelBuffer().get(), 0, 1.0f);
}

TEST(XISFFixture, ReadsInterleavedBigEndianFloats) {
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fixture("rgb_float32_normal_big.xisf")));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    const auto channels = (*image)->layers()[0]->channels();
    ASSERT_EQ(channels.size(), 3u);
    for (std::uint64_t c = 0; c < 3; ++c)
        expectFixtureSamples(channels[c]->pixelBuffer().get(), c, 0.25f);
}

// The whole data block is shuffled and only then cut into sub-blocks, as XISF has it; read sub-block
// by sub-block, the samples would come out scrambled.
TEST(XISFFixture, ReadsSubBlocksOfAShuffledWholeBlock) {
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fixture("rgb_float32_zlib_sh_subblocks.xisf")));
    ASSERT_EQ(reader.xisfImageMetadataAtIndex(0)->blocks.size(), 4u);
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    const auto channels = (*image)->layers()[0]->channels();
    ASSERT_EQ(channels.size(), 3u);
    for (std::uint64_t c = 0; c < 3; ++c)
        expectFixtureSamples(channels[c]->pixelBuffer().get(), c, 0.5f);
}

// Data that would not shrink is stored as it is, which equal compressed and uncompressed sizes
// tell; with "+sh" the stored bytes are shuffled like the rest of the block.
TEST(XISFFixture, ReadsABlockStoredAsItIs) {
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fixture("rgb_float32_1x1_zlib_sh_stored.xisf")));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    const auto channels = (*image)->layers()[0]->channels();
    ASSERT_EQ(channels.size(), 3u);
    const float expected[] = {-1.5f, 0.25f, 65535.0f};
    for (std::size_t c = 0; c < 3; ++c)
        EXPECT_EQ(channels[c]->pixelBuffer()->data(0, 0)[0], expected[c]) << "channel " << c;
}

// The script's noise_sample(): the low bytes of the last 64 samples are noise.
std::uint16_t noiseSample(std::uint64_t i) {
    std::uint32_t low = std::uint32_t(i % 4) * 16;
    if (i >= 64) {
        std::uint64_t state = 7;
        for (std::uint64_t k = 0; k < i - 63; ++k)
            state = (state * 1103515245u + 12345u) % 2147483648u;
        low = std::uint32_t(state >> 16) & 0xFF;
    }
    return std::uint16_t(low | (std::uint32_t(i % 8 + 1) << 8));
}

TEST(XISFFixture, ReadsASubBlockOfNoiseStoredBetweenDeflatedOnes) {
    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fixture("gray_uint16_zlib_sh_noise_subblock.xisf")));
    const auto record = reader.xisfImageMetadataAtIndex(0);
    ASSERT_EQ(record->blocks.size(), 3u);
    EXPECT_EQ(record->blocks[1]->compressedLength(), 64u);
    EXPECT_EQ(record->blocks[1]->uncompressedLength(), 64u);
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    const auto buffer = (*image)->layers()[0]->channels()[0]->pixelBuffer();
    ASSERT_TRUE(buffer);
    buffer->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* p) {
        EXPECT_EQ(*p, float(noiseSample(std::uint64_t(y * 16 + x)))) << "at " << x << ", " << y;
    });
}

} // namespace
} // namespace nl
