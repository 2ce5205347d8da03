/*
 * Exercises the provider that merges separate red, green and blue inputs, or one gray input, into
 * a single RGBA texture. The first tests build it from an image, where channel visibility decides
 * which lanes read 0; the later ones set the inputs by hand to control sizes and multipliers. The
 * merge runs when the texture is requested while the provider is dirty, and the outcome, good or
 * failed, is kept until it is marked dirty again. The last test forces a failure to show how it is
 * reported and how a new run recovers.
 */
#include "ComputeTestSupport.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCRGBTextureProvider.h"
#include "compute/NLCTextureFilter.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "platform/DeveloperLog.h"

#include <gtest/gtest.h>

namespace nl {
namespace {

class RGBTextureProviderTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // The combined image read back through a filter that copies it into a readable texture.
    std::vector<float> combined(const std::shared_ptr<NLCRGBTextureProvider>& provider) {
        // Needed because a provider made from an image gives a Private texture, which the CPU
        // cannot read directly. Attaching the provider to the filter also makes it produce its
        // texture.
        auto copy = test::NLCScaleTextureFilter::initWithContext(context);
        copy->setProvider(provider);
        return test::textureFloats(copy->texture());
    }
};

TEST_F(RGBTextureProviderTest, GrayImagesFeedAllThreeLanesAndHiddenChannelsReadZero) {
    auto image = MOImage::initGrayImage(test::bufferWith(2, 1, {7, 8}));
    for (bool visible : {true, false}) {
        image->activeLayer()->channels()[0]->setVisible(visible);
        // Built anew in each pass, after the visibility change, so that it sees the channel's
        // current state.
        auto provider = NLCRGBTextureProvider::newTextureProviderWithImage(*image);
        ASSERT_TRUE(provider);
        EXPECT_TRUE(provider->grayscale());
        // The single gray input is reachable through the red provider, under its own label.
        EXPECT_EQ(provider->redProvider()->texture()->label(), "NLCRGBTextureProvider.grayscale.texture");
        // Hiding the channel turns the three colour lanes to 0 but leaves the fourth at 1.
        const float v = visible ? 1.0f : 0.0f;
        EXPECT_EQ(combined(provider), (std::vector<float>{7 * v, 7 * v, 7 * v, 1, 8 * v, 8 * v, 8 * v, 1}));
        EXPECT_EQ(provider->texture()->storageMode(), device::StorageMode::Private);
    }
}

TEST_F(RGBTextureProviderTest, ColourImagesCombineOnceAndGiveTheirPrivateInputsBack) {
    auto image = MOImage::initRGBImage(
        {test::bufferWith(2, 1, {1, 2}), test::bufferWith(2, 1, {3, 4}), test::bufferWith(2, 1, {5, 6})});
    image->activeLayer()->channels()[2]->setVisible(false);
    auto provider = NLCRGBTextureProvider::newTextureProviderWithImage(*image);
    ASSERT_TRUE(provider);
    // Fetched before the merge, so the same texture objects can be inspected again once it has
    // run.
    const auto inputs = {provider->redProvider()->texture(), provider->greenProvider()->texture(),
                         provider->blueProvider()->texture()};
    EXPECT_EQ(provider->redProvider()->texture()->label(), "NLCRGBTextureProvider.red.texture");
    EXPECT_EQ(provider->blueProvider()->texture()->label(), "NLCRGBTextureProvider.blue.texture");
    for (const auto& input : inputs)
        EXPECT_EQ(input->storageMode(), device::StorageMode::Private);
    EXPECT_EQ(combined(provider), (std::vector<float>{1, 3, 0, 1, 2, 4, 0, 1}));
    // An emptied texture has lost its contents, so after the merge the samples exist only in the
    // combined result.
    for (const auto& input : inputs)
        EXPECT_EQ(input->purgeableState(), device::PurgeableState::Empty) << "spent inputs are emptied";
}

TEST_F(RGBTextureProviderTest, MultipliersScaleLanesAndTheRedInputSetsTheSize) {
    // Three inputs of different sizes: red 3 × 2, green smaller at 2 × 1, blue larger at 4 × 3.
    // Blue's extra column and row are cut off.
    auto red =
        std::make_shared<NLCPixelBufferTextureProvider>(context, *test::bufferWith(3, 2, {1, 2, 3, 4, 5, 6}));
    auto green = std::make_shared<NLCPixelBufferTextureProvider>(context, *test::bufferWith(2, 1, {10, 20}));
    auto blue = std::make_shared<NLCPixelBufferTextureProvider>(context, *test::constantBuffer(4, 3, 100));
    // Per-lane factors: at texel (1, 0) red gives 2 * 1, green 20 * 0.5 = 10 and blue 100 * 2 =
    // 200.
    auto provider = NLCRGBTextureProvider::initWithContext(context, device::float4{1, 0.5f, 2, 1});
    ASSERT_TRUE(provider);
    provider->setRedProvider(red);
    provider->setGreenProvider(green);
    provider->setBlueProvider(blue);
    EXPECT_EQ(provider->width(), 3u);
    EXPECT_EQ(provider->height(), 2u);
    const auto values = test::textureFloats(provider->texture()); // readable: synchronizeResource YES
    ASSERT_EQ(values.size(), 3u * 2 * 4);
    // Texel (1, 0): green is inside its input; texel (2, 1): green lies outside and reads 0.
    EXPECT_EQ((std::vector<float>(values.begin() + 4, values.begin() + 8)),
              (std::vector<float>{2, 10, 200, 1}));
    EXPECT_EQ((std::vector<float>(values.end() - 4, values.end())), (std::vector<float>{6, 0, 200, 1}));

    // The multiplier setter recomputes; input setters alone do not.
    provider->setMultiplier(device::float4{0, 0, 0, 1});
    EXPECT_TRUE(provider->dirty());
    // Index 20 is the red lane of texel (2, 1), the sixth texel: 5 * 4 = 20. It was 6 before the
    // factor became 0.
    EXPECT_EQ(test::textureFloats(provider->texture())[20], 0.0f);
    // Swapping an input leaves the finished texture in place; code that wants the new input used
    // has to mark the provider dirty itself.
    provider->setRedProvider(blue);
    EXPECT_FALSE(provider->dirty());
}

TEST_F(RGBTextureProviderTest, FailuresAreReportedLikeFilterFailures) {
    // Has to exist before the provider is made, so that the message about the unknown function is
    // captured.
    devlog::ScopedCapture capture;
    EXPECT_FALSE(std::make_shared<NLCRGBTextureProvider>(context, "no_combine")->pipeline());
    EXPECT_TRUE(capture.contains("Error occurred when building compute pipeline for function no_combine"));

    auto provider = NLCRGBTextureProvider::initWithContext(context, device::float4{1, 1, 1, 1});
    provider->setGrayscaleProvider(
        std::make_shared<NLCPixelBufferTextureProvider>(context, *test::constantBuffer(2, 2, 5)));
    // Arms one failure for the next command buffer with this label, so it must come before the
    // texture is requested.
    device::CommandBuffer::failBuffers("NLCRGBTextureProvider", 1,
                                       Error::nightloom(Error::adjustmentError, "Combination failed"));
    // A failed merge still returns a texture, so a non-null result proves nothing; error() has to
    // be asked as well.
    ASSERT_TRUE(provider->texture());
    ASSERT_TRUE(provider->error());
    // The failure counts as a finished run, so asking again does not retry by itself.
    EXPECT_FALSE(provider->dirty());
    EXPECT_TRUE(test::computeErrorLines().contains("Combination failed (NLCRGBTextureProvider)"));
    // The failed texture reads as no data, so it cannot pass for a black image.
    EXPECT_TRUE(isNoDataSample(test::textureFloats(provider->texture())[0]));
    // Forces a second run. The one armed failure is used up, so the gray 5 comes through and the
    // old error is cleared.
    provider->setDirty(true);
    EXPECT_EQ(test::textureFloats(provider->texture())[0], 5.0f);
    EXPECT_FALSE(provider->error());
}

} // namespace
} // namespace nl
