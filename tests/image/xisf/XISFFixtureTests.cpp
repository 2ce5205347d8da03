// Files made by tests/data/xisf/make_fixtures.py with Python's standard library alone, from the
// public XISF description: the reader must give exactly the values the script wrote.

#include "foundation/Variant.h"
#include "foundation/VariantProperty.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/xisf/XISFReaderEngine.h"
#include "support/QtPrinters.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The script's fixture_sample().
float fixtureSample(std::uint64_t x, std::uint64_t y, std::uint64_t c) {
    if (x == 0 && y == 0)
        return 65535.0f;
    return float((x * 1000 + y * 37 + c * 300) % 65536);
}

void expectFixtureSamples(const PixelBuffer* buffer, std::uint64_t c, float scale) {
    ASSERT_TRUE(buffer);
    buffer->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* p) {
        EXPECT_EQ(*p, fixtureSample(std::uint64_t(x), std::uint64_t(y), c) * scale)
            << "at " << x << ", " << y;
    });
}

QUrl fixture(const char* name) {
    return QUrl::fromLocalFile(QStringLiteral(NL_TEST_DATA_DIR "/xisf/") + QString::fromLatin1(name));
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

} // namespace
} // namespace nl
