// A file made by tests/data/xisf/make_fixtures.py with Python's standard library alone: one
// channel stored as it is and one deflated by zlib, in two layers, the second offset in the
// canvas.

#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fixtureSample;

TEST(KXIFFixture, ReadsAFileWrittenElsewhere) {
    KXIFReaderEngine reader;
    ASSERT_TRUE(
        reader.openURL(QUrl::fromLocalFile(NL_TEST_PATH(NL_TEST_DATA_DIR, "/kxif/gray_two_layers.kxif"))));
    const auto record = reader.kxifImageMetadataAtIndex(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->properties()[0]->variant()->stringValue(), QStringLiteral("IC 1396"));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ((*image)->uuid(), QStringLiteral("FIXTURE"));
    const auto layers = (*image)->layers();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[1]->frame(), Rect::make(1, 1, 3, 2));
    EXPECT_EQ(layers[1]->blendMode(), 2);
    EXPECT_EQ(layers[1]->opacity(), 0.5);
    EXPECT_FALSE(layers[1]->visible());
    for (std::uint64_t l = 0; l < 2; ++l) {
        const auto buffer = layers[l]->channels().at(0)->pixelBuffer();
        ASSERT_TRUE(buffer);
        buffer->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* p) {
            EXPECT_EQ(*p, fixtureSample(std::uint64_t(x), std::uint64_t(y), l))
                << l << ": " << x << ", " << y;
        });
    }
}

} // namespace
} // namespace nl
