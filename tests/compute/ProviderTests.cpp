/*
 * Checks how image data becomes textures and how textures and raw data become layers again. Pixel
 * buffers, stacks of buffers and layers go through their providers, and the resulting format, size
 * and samples are compared with small hand-written arrays. The last test goes the other way and
 * builds layers from bytes and from a texture. Across the tests, one float per pixel stands for
 * gray and four for colour, and areas without data must be marked and not left at chance values.
 */
#include "ComputeTestSupport.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"

#include <bit>

#include <gtest/gtest.h>

namespace nl {
namespace {

class ProviderTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
};

TEST_F(ProviderTest, APixelBufferBecomesAnR32FloatTextureWhateverItsStride) {
    auto packed = test::bufferWith(3, 2, {0, 1, 2, 3, 4, 5});
    // The same samples in rows 5 floats apart.
    const std::vector<float> strided{0, 1, 2, -9, -9, 3, 4, 5, -9, -9};
    // No stride is passed: 40 bytes over 2 rows make 20 a row, yet the buffer ends up with 3 * 4 =
    // 12. The -9 fillers must not survive the repacking.
    auto wide = PixelBuffer::initWithData(std::as_bytes(std::span(strided)), 3, 2);
    ASSERT_TRUE(wide);
    ASSERT_EQ((*wide)->bytesPerRow(), 12u) << "the buffer repacks; upload a strided view below";

    for (const auto& buffer : {packed, *wide}) {
        NLCPixelBufferTextureProvider provider(context, *buffer);
        auto texture = provider.texture();
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->pixelFormat(), device::PixelFormat::R32Float);
        EXPECT_EQ(texture->width(), 3u);
        EXPECT_EQ(texture->height(), 2u);
        EXPECT_EQ(test::textureFloats(texture), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    }
    // The upload itself honours a stride larger than a row.
    auto texture = texturetransfer::newTexture(*context->device(), device::PixelFormat::R32Float,
                                               strided.data(), 3, 2, 20, {});
    // The 20-byte stride is five floats, so the second row starts at index 5 and the two fillers
    // of each row are skipped.
    ASSERT_TRUE(texture);
    EXPECT_EQ(test::textureFloats(*texture), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    // Six floats need 24 bytes a row, more than the stride of 20, so the upload is refused.
    EXPECT_FALSE(texturetransfer::newTexture(*context->device(), device::PixelFormat::R32Float,
                                             strided.data(), 6, 2, 20, {}))
        << "a stride shorter than a row";
}

TEST_F(ProviderTest, ArrayProviderStacksBuffersAndFillsWhatTheyDoNotCover) {
    const Rect frame = Rect::make(10, 20, 4, 2);
    auto full = test::bufferWith(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, 10, 20);
    auto left = test::bufferWith(2, 2, {9, 10, 11, 12}, 10, 20);
    // Both buffers share the frame's origin. They are stacked downwards in list order, each
    // getting a slot as large as the frame, so two buffers of 2 rows make a height of 4.
    NLCPixelBufferArrayTextureProvider provider(context, {full, left}, frame);
    auto texture = provider.texture();
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->width(), 4u);
    EXPECT_EQ(texture->height(), 4u);
    const auto values = test::textureFloats(texture);
    const float n = noDataSample();
    // The second buffer is two columns wide in a four-column frame; the rest of its rows holds the
    // no-data sample.
    const std::vector<float> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, n, n, 11, 12, n, n};
    // Compares the bytes of all 16 floats, since a float comparison could not confirm a NaN
    // filler.
    EXPECT_EQ(std::memcmp(values.data(), expected.data(), 64), 0);
}

TEST_F(ProviderTest, LayersBecomeGrayOrCombinedTextures) {
    // The same textures whether the samples are copied or read where they are.
    for (const bool share : {false, true}) {
        const auto plane = test::bufferWith(2, 2, {1, 2, 3, 4});
        auto gray = MOImage::initGrayImage(plane);
        NLCLayerTextureProvider grayProvider(context, *gray->activeLayer(), share);
        ASSERT_TRUE(grayProvider.texture());
        EXPECT_EQ(grayProvider.texture()->pixelFormat(), device::PixelFormat::R32Float);
        EXPECT_EQ(test::textureFloats(grayProvider.texture()), (std::vector<float>{1, 2, 3, 4}));
        // Held while the buffer's own address is read. The texture must sit on that very memory
        // when sharing and on different memory when copying.
        PixelBuffer::ReadLock lock(*plane);
        EXPECT_EQ(grayProvider.texture()->deviceBytes() == reinterpret_cast<const std::byte*>(plane->data()),
                  share);

        auto rgb = MOImage::initRGBImage(
            {test::bufferWith(2, 1, {1, 2}), test::bufferWith(2, 1, {3, 4}), test::bufferWith(2, 1, {5, 6})});
        // The hidden second channel reads 0 in its lane; the others keep their places and the
        // fourth lane is 1.
        rgb->activeLayer()->channels()[1]->setVisible(false);
        NLCLayerTextureProvider colourProvider(context, *rgb->activeLayer(), share);
        auto texture = colourProvider.texture();
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->pixelFormat(), device::PixelFormat::RGBA32Float);
        EXPECT_EQ(test::textureFloats(texture), (std::vector<float>{1, 0, 5, 1, 2, 0, 6, 1}));
    }

    auto other = std::make_shared<MOLayer>();
    // Types 1 and 2 are the gray and colour layers seen below; for type 3 the provider gives no
    // texture.
    other->setLayerType(3);
    EXPECT_FALSE(NLCLayerTextureProvider(context, *other).texture());
}

TEST_F(ProviderTest, LayersComeBackFromTexturesAndData) {
    // Four lanes (x, y, x + y, 1) over 3 × 2.
    std::vector<float> texels;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            texels.insert(texels.end(), {float(x), float(y), float(x + y), 1.0f});
    // A view, not a copy: texels has to stay alive and unresized while the view is in use.
    const auto data = std::as_bytes(std::span(texels));

    // The fourth lane is dropped, leaving three channels. The third holds x + y, so at (2, 1) it
    // reads 3.
    auto colour = NLCLayerTextureProvider::newLayerWithData(data, device::PixelFormat::RGBA32Float, 3, 2);
    ASSERT_EQ(colour->channels().size(), 3u);
    EXPECT_EQ(colour->layerType(), 2);
    EXPECT_EQ(colour->frame(), Rect::make(0, 0, 3, 2));
    EXPECT_EQ(colour->channels()[2]->layer(), colour);
    EXPECT_EQ(*colour->channels()[2]->pixelBuffer()->data(2, 1), 3.0f);

    // Six floats are just enough for 3 × 2 pixels of one lane.
    const auto grayData = std::as_bytes(std::span(texels).first(6));
    auto gray = NLCLayerTextureProvider::newLayerWithData(grayData, device::PixelFormat::R32Float, 3, 2);
    ASSERT_EQ(gray->channels().size(), 1u);
    EXPECT_EQ(gray->layerType(), 1);
    // An unsupported format still yields a layer object, but one with no channels, so callers have
    // to look at the channel count.
    EXPECT_EQ(NLCLayerTextureProvider::newLayerWithData(data, device::PixelFormat::BGRA8Unorm, 3, 2)
                  ->channels()
                  .size(),
              0u);

    auto provider =
        NLCDataTextureProvider::initWithContext(context, data, device::PixelFormat::RGBA32Float, 3, 2);
    ASSERT_TRUE(provider);
    auto layer = NLCLayerTextureProvider::newLayerWithTexture((*provider)->texture());
    ASSERT_TRUE(layer);
    ASSERT_EQ(layer->channels().size(), 3u);
    EXPECT_EQ(*layer->channels()[0]->pixelBuffer()->data(2, 1), 2.0f);
    EXPECT_EQ(*layer->channels()[1]->pixelBuffer()->data(2, 1), 1.0f);

    // Data of any other format is read as one gray lane.
    auto asGray =
        NLCDataTextureProvider::initWithContext(context, grayData, device::PixelFormat::BGRA8Unorm, 3, 2);
    ASSERT_TRUE(asGray);
    EXPECT_EQ((*asGray)->texture()->pixelFormat(), device::PixelFormat::R32Float);
    // 7 × 2 floats need 56 bytes and only 24 are given, so creation fails.
    EXPECT_FALSE(
        NLCDataTextureProvider::initWithContext(context, grayData, device::PixelFormat::R32Float, 7, 2));
}

} // namespace
} // namespace nl
