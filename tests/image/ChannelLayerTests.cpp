/*
 * Checks how layers hold channels and how channels read their name, position, size and saturation
 * from the layer and image above them. Channel statistics come from an installed class; they are
 * made on request, kept, and dropped when the channel is marked modified, and a layer's range is
 * built from them. Further tests follow the pixel data into copies and into gray or RGB images
 * scaled between a black and a white level. An image that cannot be made shows as a missing result
 * plus a logged line.
 */
#include "ImageTestSupport.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::bufferWith;
using test::ReferenceStatistics;
using test::ScopedStatisticsClass;

// Builds a layer without an image. A nullptr buffer gives a channel without pixels, and neither
// the number of channels nor the buffer sizes are matched to the type and frame, which tests below
// use to build mismatched layers.
std::shared_ptr<MOLayer> layerWith(std::int64_t type,
                                   const std::vector<std::shared_ptr<PixelBuffer>>& buffers, Rect frame) {
    auto layer = std::make_shared<MOLayer>();
    layer->setLayerType(type);
    layer->setFrame(frame);
    for (const auto& buffer : buffers)
        layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
    return layer;
}

TEST(ChannelLayerTest, ChannelCountsOfLayerTypes) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 1}, {2, 3}, {5, 0}, {0, 0}, {-1, 0}};
    for (const auto& [type, count] : cases)
        EXPECT_EQ(MOLayer::numberOfChannelsForLayerType(type), count) << type;
}

TEST(ChannelLayerTest, ChannelsAreNamedByLayerTypeAndPosition) {
    const auto gray = layerWith(1, {nullptr}, {});
    EXPECT_EQ(gray->channels()[0]->name(), QStringLiteral("Gray"));
    EXPECT_EQ(gray->channels()[0]->sequence(), 0);

    // Type 2 names three channels; a fourth is still accepted and numbered, but has no name.
    const auto rgb = layerWith(2, {nullptr, nullptr, nullptr, nullptr}, {});
    const QString expected[] = {QStringLiteral("Red"), QStringLiteral("Green"), QStringLiteral("Blue"),
                                QString()};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rgb->channels()[i]->name(), expected[i]) << i;
        EXPECT_EQ(rgb->channels()[i]->sequence(), std::int64_t(i));
    }

    MOChannel loose;
    EXPECT_EQ(loose.name(), QString());
    EXPECT_EQ(loose.sequence(), -1);
}

TEST(ChannelLayerTest, ChannelGeometryComesFromItsLayerAndImage) {
    MOChannel loose;
    EXPECT_EQ(loose.width(), 0u);
    EXPECT_EQ(loose.height(), 0u);
    EXPECT_EQ(loose.saturation(), 0.0f);
    EXPECT_EQ(loose.pixelAspectRatio(), 0.0);

    auto image = MOImage::init();
    image->setSaturation(65535);
    image->setPixelAspectRatio(1.25);
    // The channel reports the layer's frame size, not its buffer's.
    auto layer = layerWith(1, {std::make_shared<PixelBuffer>(3, 3)}, Rect::make(5, 5, 20.7, 10.2));
    image->appendLayer(layer);
    const auto channel = layer->channels()[0];
    // The frame's 20.7 x 10.2 is cut to whole numbers, not rounded, which would give a width of
    // 21.
    EXPECT_EQ(channel->width(), 20u);
    EXPECT_EQ(channel->height(), 10u);
    EXPECT_EQ(channel->size(), (Size{20, 10}));
    EXPECT_EQ(channel->saturation(), 65535.0f);
    EXPECT_EQ(channel->pixelAspectRatio(), 1.25);
    EXPECT_EQ(layer->sequence(), 0);
}

TEST(ChannelLayerTest, NewChannelsAreModifiedAndVisibleAndKeepStatisticsUntilChanged) {
    ScopedStatisticsClass install(ReferenceStatistics::factory());
    auto channel = MOChannel::initWithPixelBuffer(bufferWith(2, 1, {2, 7}));
    EXPECT_TRUE(channel->modified());
    EXPECT_TRUE(channel->isVisible());

    // The first call measures the buffer and keeps the result; comparing pointers shows whether a
    // later call measured again.
    const auto first = channel->stats();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(channel->stats(), first); // kept

    channel->setModified(false);
    EXPECT_EQ(channel->stats(), first); // clearing the flag keeps them

    channel->setPixelBuffer(bufferWith(2, 1, {1, 9}));
    EXPECT_TRUE(channel->modified());
    const auto second = channel->stats();
    // The old statistics are still held by first, so the new object cannot reuse their address and
    // the pointers must differ.
    EXPECT_NE(second, first);
    EXPECT_EQ(second->max(), 9.0f);

    // Setting the flag discards the statistics even though the buffer is the same.
    channel->setModified(true);
    EXPECT_NE(channel->stats(), second);

    auto installed = std::make_shared<ReferenceStatistics>(nullptr, PixelBufferStatisticsOptions{});
    channel->setStats(installed);
    EXPECT_EQ(channel->stats(), installed);
}

TEST(ChannelLayerTest, StatisticsReceiveTheImageSaturationOnlyWhenThereIsOne) {
    // Collects the options of each measurement in order. Declared before install so that it
    // outlives the factory that writes to it.
    std::vector<PixelBufferStatisticsOptions> made;
    ScopedStatisticsClass install(ReferenceStatistics::factory(&made));
    auto image = MOImage::initGrayImage(bufferWith(2, 1, {2, 7}));
    const auto channel = image->layers()[0]->channels()[0];

    channel->stats();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(made[0].saturation.has_value()); // 2^97 means none

    image->setSaturation(65535);
    // Drops the kept statistics, so that the next stats() measures again and picks up the new
    // level.
    channel->setModified(true);
    channel->stats();
    ASSERT_EQ(made.size(), 2u);
    ASSERT_OK(made[1].saturation);
    EXPECT_EQ(*made[1].saturation, 65535.0);

    // Without an image the saturation reads 0, but a level of 0 would drop every positive
    // sample: channels outside an image, or in a layer without one, are measured without a level.
    MOChannel loose(bufferWith(1, 1, {1}));
    EXPECT_EQ(loose.saturation(), 0.0f);
    loose.stats();
    const auto orphanLayer = layerWith(1, {bufferWith(2, 1, {3, 4})}, Rect::make(0, 0, 2, 1));
    orphanLayer->channels()[0]->stats();
    // Two measurements from the image's channel, then one each from loose and the orphan layer, in
    // that order.
    ASSERT_EQ(made.size(), 4u);
    EXPECT_FALSE(made[2].saturation.has_value());
    EXPECT_FALSE(made[3].saturation.has_value());
}

TEST(ChannelLayerTest, WithoutAStatisticsClassChannelsHaveNoStatistics) {
    // Clears the class shared by channels, not just for the one made here; tests that need
    // statistics install their own.
    MOChannel::setStatisticsClass({});
    auto channel = MOChannel::initWithPixelBuffer(bufferWith(2, 1, {2, 7}));
    EXPECT_EQ(channel->stats(), nullptr);
    const auto layer = layerWith(1, {bufferWith(2, 1, {2, 7})}, Rect::make(0, 0, 2, 1));
    // With no statistics the range falls back to 0 to 65535, as for an empty layer, although the
    // samples are 2 and 7.
    EXPECT_EQ(layer->min(), 0.0f);
    EXPECT_EQ(layer->max(), 65535.0f);
}

TEST(ChannelLayerTest, LayerRangeSpansAllChannels) {
    ScopedStatisticsClass install(ReferenceStatistics::factory());
    const auto empty = std::make_shared<MOLayer>();
    EXPECT_EQ(empty->min(), 0.0f);
    EXPECT_EQ(empty->max(), 65535.0f);

    const auto gray = layerWith(1, {bufferWith(2, 1, {2, 7})}, Rect::make(0, 0, 2, 1));
    EXPECT_EQ(gray->min(), 2.0f);
    EXPECT_EQ(gray->max(), 7.0f);

    // Invisible channels count too.
    const auto rgb =
        layerWith(2, {bufferWith(2, 1, {5, 6}), bufferWith(2, 1, {-3, 1}), bufferWith(2, 1, {4, 40})},
                  Rect::make(0, 0, 2, 1));
    rgb->channels()[2]->setVisible(false);
    // The minimum comes from the second channel and the maximum from the hidden third;
    // visibleChannels() is what leaves that one out.
    EXPECT_EQ(rgb->min(), -3.0f);
    EXPECT_EQ(rgb->max(), 40.0f);
    EXPECT_EQ(rgb->visibleChannels().size(), 2u);
}

TEST(ChannelLayerTest, NewLayersHaveTheirDefaults) {
    MOLayer a;
    MOLayer b;
    EXPECT_FALSE(a.uuid().isEmpty());
    EXPECT_NE(a.uuid(), b.uuid());
    // A new layer is hidden until setVisible(true), unlike a new channel, which starts visible.
    EXPECT_FALSE(a.visible());
    EXPECT_FALSE(a.locked());
    EXPECT_FALSE(a.active());
    EXPECT_EQ(a.blendMode(), 0);
    EXPECT_EQ(a.opacity(), 1.0);
    EXPECT_EQ(a.layerType(), 0);
    EXPECT_TRUE(a.channels().empty());
    EXPECT_TRUE(a.name().isNull());
    EXPECT_EQ(a.frame(), Rect{});
    EXPECT_EQ(a.image(), nullptr);
    EXPECT_EQ(a.sequence(), -1);
}

// A copy stands for the same layer, so it keeps the uuid while channels and buffers are
// duplicated. The values set here differ from the defaults, so a field left out of copy() shows.
TEST(ChannelLayerTest, LayerCopiesAreDeepAndKeepTheIdentity) {
    auto layer = layerWith(2, {bufferWith(2, 1, {1, 2}), bufferWith(2, 1, {3, 4}), bufferWith(2, 1, {5, 6})},
                           Rect::make(1, 2, 2, 1));
    layer->setName(QStringLiteral("Stars"));
    layer->setVisible(true);
    layer->setLocked(true);
    layer->setActive(true);
    layer->setBlendMode(9);
    layer->setOpacity(0.25);
    layer->setUserInfoObject(QStringLiteral("note"), QStringLiteral("key"));
    layer->channels()[1]->setVisible(false);
    layer->channels()[1]->setUserInfoObject(3, QStringLiteral("n"));

    const auto copy = layer->copy();
    EXPECT_EQ(copy->uuid(), layer->uuid());
    EXPECT_EQ(copy->name(), QStringLiteral("Stars"));
    EXPECT_TRUE(copy->visible());
    EXPECT_TRUE(copy->locked());
    EXPECT_TRUE(copy->active());
    EXPECT_EQ(copy->blendMode(), 9);
    EXPECT_EQ(copy->opacity(), 0.25);
    EXPECT_EQ(copy->frame(), layer->frame());
    EXPECT_EQ(copy->layerType(), 2);
    EXPECT_EQ(copy->userInfo().value(QStringLiteral("key")), QVariant(QStringLiteral("note")));
    ASSERT_EQ(copy->channels().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto original = layer->channels()[i];
        const auto copied = copy->channels()[i];
        EXPECT_NE(copied, original);
        // The link has to lead to the copy; otherwise the copied channel would take its size and
        // saturation from the original layer.
        EXPECT_EQ(copied->layer(), copy);
        EXPECT_NE(copied->pixelBuffer(), original->pixelBuffer());
        EXPECT_EQ(copied->pixelBuffer()->sha1String(), original->pixelBuffer()->sha1String());
        EXPECT_TRUE(copied->modified());
    }
    EXPECT_FALSE(copy->channels()[1]->isVisible());
    EXPECT_EQ(copy->channels()[1]->userInfo().value(QStringLiteral("n")), QVariant(3));
}

TEST(ChannelLayerTest, UserInfoChangesAreWhole) {
    MOChannel channel;
    channel.setUserInfoObject(1, QStringLiteral("a"));
    channel.setUserInfoObject(2, QStringLiteral("b"));
    const QVariantMap before = channel.userInfo();
    // An invalid QVariant removes the key. The map read beforehand keeps both entries, so a caller
    // can go on using it after a change.
    channel.setUserInfoObject(QVariant(), QStringLiteral("a"));
    EXPECT_EQ(before.size(), 2); // earlier reads are unaffected
    EXPECT_EQ(channel.userInfo(), (QVariantMap{{QStringLiteral("b"), 2}}));
    channel.resetUserInfo();
    EXPECT_TRUE(channel.userInfo().isEmpty());
    channel.setPixelDataHash(QStringLiteral("abc"));
    EXPECT_EQ(channel.pixelDataHash(), QStringLiteral("abc"));
}

TEST(ChannelLayerTest, FloatLayerImagesMapBetweenBlackAndWhite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Samples map to (v - 100) / 100, held to 0 to 1: 50 gives -0.5 and so 0, 150 gives 0.5, 300
    // gives 2 and so 1. NaN and the no-data sample become black. The frame's origin does not move
    // the pixels.
    const auto layer =
        layerWith(1, {bufferWith(3, 2, {50, 150, 300, nan, noDataSample(), 100})}, Rect::make(7, 9, 3, 2));
    auto image = layer->newLayerImage(Size{3, 2}, 100, 200, true);
    ASSERT_OK(image);
    EXPECT_EQ(image->colorSpace(), Bitmap::ColorSpace::Gray);
    ASSERT_TRUE(image->isFloat());
    const float expected[2][3] = {{0.0f, 0.5f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(image->floatRow(y)[x], expected[y][x]) << x << ", " << y;

    auto bytes = layer->newLayerImage(Size{3, 2}, 100, 200, false);
    ASSERT_OK(bytes);
    EXPECT_EQ(bytes->byteRow(0)[0], 0);
    // 0.5 * 255 = 127.5 is rounded up to 128.
    EXPECT_EQ(bytes->byteRow(0)[1], 128);
    EXPECT_EQ(bytes->byteRow(0)[2], 255);
    EXPECT_EQ(bytes->toQImage().format(), QImage::Format_Grayscale8);
}

// With equal levels (5 - 5) / 0 would be NaN and (6 - 5) / 0 infinite, so the samples have to be
// compared with the level instead of scaled.
TEST(ChannelLayerTest, ConstantLevelsNeverDivideByZero) {
    // black = white (a constant image): samples above the level are white, the rest black.
    const auto layer = layerWith(1, {bufferWith(4, 1, {5, 5, 6, 4})}, Rect::make(0, 0, 4, 1));
    auto image = layer->newLayerImage(Size{4, 1}, 5, 5, true);
    ASSERT_OK(image);
    const float expected[] = {0, 0, 1, 0};
    for (int x = 0; x < 4; ++x) {
        EXPECT_FALSE(std::isnan(image->floatRow(0)[x]));
        EXPECT_EQ(image->floatRow(0)[x], expected[x]) << x;
    }
}

TEST(ChannelLayerTest, InvisibleRGBChannelsGiveZeroComponents) {
    const auto layer =
        layerWith(2, {bufferWith(2, 1, {10, 20}), bufferWith(2, 1, {30, 40}), bufferWith(2, 1, {5, 0})},
                  Rect::make(0, 0, 2, 1));
    layer->channels()[1]->setVisible(false);
    // Levels 0 to 40 turn red 10 and 20 into 0.25 and 0.5, and blue 5 and 0 into 0.125 and 0. The
    // hidden green reads 0 but keeps its place, and the fourth component is 0.
    auto image = layer->newLayerImage(Size{2, 1}, 0, 40, true);
    ASSERT_OK(image);
    EXPECT_EQ(image->colorSpace(), Bitmap::ColorSpace::RGB);
    EXPECT_EQ(image->bytesPerRow(), 32u); // 16 bytes per pixel
    const float* row = image->floatRow(0);
    const float expected[] = {0.25f, 0, 0.125f, 0, 0.5f, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(row[i], expected[i]) << i;

    auto bytes = layer->newLayerImage(Size{2, 1}, 0, 40, false);
    ASSERT_OK(bytes);
    EXPECT_EQ(bytes->bytesPerRow(), 8u);
    const QImage qimage = bytes->toQImage();
    // 0.25 * 255 = 63.75 and 0.125 * 255 = 31.875 round to 64 and 32. QColor's default alpha is
    // 255, so the pixel must also come out opaque.
    EXPECT_EQ(qimage.pixelColor(0, 0), QColor(64, 0, 32));
}

// Each layer fails for one reason: two channels where type 1 wants one, zero width, a channel
// without a buffer, and type 5, which is refused even though it has the zero channels its type
// calls for.
TEST(ChannelLayerTest, LayersThatCannotBeImagedSayWhy) {
    struct Case {
        std::shared_ptr<MOLayer> layer;
        Size size;
        QString line;
    } cases[] = {
        {layerWith(1, {bufferWith(2, 1, {1, 2}), bufferWith(2, 1, {1, 2})}, Rect::make(0, 0, 2, 1)),
         {2, 1},
         QStringLiteral("Layer image not created because it does not have the expected number of channels")},
        {layerWith(1, {bufferWith(2, 1, {1, 2})}, Rect::make(0, 0, 2, 1)),
         {0, 1},
         QStringLiteral("Layer image not created because it has zero dimensions")},
        {layerWith(1, {nullptr}, Rect::make(0, 0, 2, 1)),
         {2, 1},
         QStringLiteral("Layer image not created because of invalid pixel data")},
        {layerWith(5, {}, Rect::make(0, 0, 2, 1)),
         {2, 1},
         QStringLiteral("Layer image not created because it does not have the expected number of channels")},
    };
    for (const Case& c : cases) {
        // A new capture per case, so that a line logged by an earlier case cannot satisfy this
        // one.
        devlog::ScopedCapture capture;
        EXPECT_FALSE(c.layer->newLayerImage(c.size, 0, 1, true).has_value()) << c.line.toStdString();
        EXPECT_TRUE(capture.contains(c.line)) << c.line.toStdString();
    }
}

TEST(ChannelLayerTest, DescriptionsListTheParts) {
    auto layer = layerWith(1, {std::make_shared<PixelBuffer>(3, 2)}, Rect::make(1, 2, 3, 2));
    // Replaces the generated uuid so that the text can be compared exactly. The bytesPerRow of 12
    // in it is three float samples of 4 bytes.
    layer->setUuid(QStringLiteral("U"));
    layer->setName(QStringLiteral("N"));
    EXPECT_EQ(layer->description(),
              QStringLiteral("{ uuid:'U'; name:'N'; frame:{{1, 2}, {3, 2}}; channels:{ { width:3; height:2; "
                             "visible:1; pixelbuffer:{ width:3; height:2; bytesPerRow:12; nlocks:0 } } } }"));
}

} // namespace
} // namespace nl
