// Chromatic align, align and normalize through the adjustment chain, on generated star fields
// with known transforms: the fits recover the injected geometry, the resampled image lands on
// the pick's pixels, the footprint size is the image's in the pick frame, stored results are
// reused or (when they cannot be what a fit wrote) measured again, levels are matched, and the
// pick's centroids are shared through the engine's cache.

#include "../ChainTestSupport.h"
#include "astrometry/SolutionFrame.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/CentroidCache.h"
#include "render/chain/LayerPreprocessor.h"
#include "render/chain/steps/ChainSteps.h"
#include "render/chain/steps/PointMatching.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using render::AdjustmentChain;
using render::CentroidCache;
using render::ChainRequest;
using render::ChainResult;

constexpr std::int64_t kWidth = 320;
constexpr std::int64_t kHeight = 240;

std::shared_ptr<PixelBuffer> planeOf(const std::vector<float>& values, std::int64_t width,
                                     std::int64_t height) {
    auto plane = std::make_shared<PixelBuffer>(std::uint64_t(width), std::uint64_t(height));
    std::size_t i = 0;
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = values[i++]; });
    return plane;
}

std::vector<float> samplesOf(const PixelBuffer& buffer) {
    std::vector<float> values;
    values.reserve(buffer.width() * buffer.height());
    PixelBuffer::ReadLock lock(buffer);
    const float* data = buffer.data();
    for (std::uint64_t y = 0; y < buffer.height(); ++y)
        for (std::uint64_t x = 0; x < buffer.width(); ++x)
            values.push_back(data[y * buffer.rowStride() + x]);
    return values;
}

double medianOf(std::vector<float> values) {
    std::erase_if(values, [](float v) { return !isValidSample(v); });
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double madOf(const std::vector<float>& values) {
    const double median = medianOf(values);
    std::vector<float> deviations;
    for (float v : values)
        if (isValidSample(v))
            deviations.push_back(float(std::fabs(v - median)));
    return medianOf(deviations);
}

// The star field every frame of these tests shows, bright enough that centroids are exact to a
// small fraction of a pixel; no gradient, column pattern or defects, so a half turn permutes the
// pixels exactly.
sky::SkyGenerator starSky(int stars = 60, std::int64_t width = kWidth, std::int64_t height = kHeight) {
    sky::Sensor sensor;
    sensor.width = width;
    sensor.height = height;
    sensor.readNoise = 3;
    sky::Scene scene;
    scene.skyLevel = 5;
    scene.stars = sky::Scene::randomStars(7, stars, width, height, 300, 3000, 3.0, 14, 12);
    return sky::SkyGenerator(sensor, scene, 11);
}

sky::FrameSpec light(const sky::FrameTransform& transform, double transparency = 1) {
    sky::FrameSpec spec = sky::frameSpec(sky::FrameKind::Light, 60);
    spec.transform = transform;
    spec.transparency = transparency;
    return spec;
}

std::shared_ptr<MOImage> grayFrame(const sky::SkyGenerator& generator, const sky::FrameSpec& spec) {
    return MOImage::initGrayImage(
        planeOf(generator.expected(spec), generator.sensor().width, generator.sensor().height));
}

// The same with noise, as a camera gives it.
std::shared_ptr<MOImage> noisyFrame(const sky::SkyGenerator& generator, const sky::FrameSpec& spec) {
    const sky::Frame frame = generator.generate(spec);
    return MOImage::initGrayImage(
        planeOf(std::vector<float>(frame.counts.begin(), frame.counts.end()), frame.width, frame.height));
}

std::shared_ptr<MOImage> blankFrame(std::int64_t width = kWidth, std::int64_t height = kHeight) {
    return MOImage::initGrayImage(
        planeOf(std::vector<float>(std::size_t(width * height), 1000.0f), width, height));
}

NLCTextureProviderPtr providerOf(const std::shared_ptr<MOImage>& image) {
    return std::make_shared<NLCLayerTextureProvider>(NLCContext::sharedContext(), *image->layers().front());
}

std::vector<double> numbers(const QVariant& value) {
    std::vector<double> result;
    for (const QVariant& v : value.toList())
        result.push_back(v.toDouble());
    return result;
}

// RMS distance between a stored (c, a, b) solution and the true mapping over the pick's stars
// that the image shows.
double solutionError(const QVariantMap& options, const sky::Affine& truth,
                     const std::vector<sky::StarTruth>& stars) {
    const auto sx = numbers(options.value(QStringLiteral("Align.solutionX.")));
    const auto sy = numbers(options.value(QStringLiteral("Align.solutionY.")));
    if (sx.size() < 3 || sy.size() < 3)
        return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (const auto& star : stars) {
        const auto [tx, ty] = truth.apply(star.x, star.y);
        const double fx = sx[0] + sx[1] * star.x + sx[2] * star.y;
        const double fy = sy[0] + sy[1] * star.x + sy[2] * star.y;
        sum += (fx - tx) * (fx - tx) + (fy - ty) * (fy - ty);
    }
    return std::sqrt(sum / double(stars.size()));
}

class AlignmentStepsTest : public ::testing::Test {
protected:
    ChainResult run(const std::shared_ptr<MOImage>& image, const std::shared_ptr<MOImage>& pick,
                    const QVariantMap& options, NLCTextureProviderPtr input = nullptr) {
        ChainRequest request;
        request.context = context;
        request.textureProvider = input ? input : providerOf(image);
        request.dependencies.pick = pick ? providerOf(pick) : nullptr;
        request.canvasWidth = std::uint64_t(image->canvasWidth());
        request.canvasHeight = std::uint64_t(image->canvasHeight());
        request.options = options;
        request.sources.image = QStringLiteral("image");
        request.sources.pick = pickKey;
        request.centroidCache = cache;
        return chain->preprocess(request);
    }

    std::vector<float> output(const ChainResult& result, std::uint64_t channel = 0) {
        NLCPixelBufferTextureConsumer consumer(context, channel);
        consumer.setProvider(result.provider);
        auto buffer = consumer.pixelBuffer();
        return buffer ? samplesOf(*buffer) : std::vector<float>{};
    }

    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
    std::shared_ptr<const AdjustmentChain> chain = AdjustmentChain::standard();
    std::shared_ptr<CentroidCache> cache;
    QString pickKey = QStringLiteral("pick");
};

QVariantMap alignOptions(std::int64_t fitType, std::int64_t interpolation = 1) {
    return {{"Align.enable", true},
            {"Align.fitType", qlonglong(fitType)},
            {"Align.interpolation", qlonglong(interpolation)}};
}

TEST_F(AlignmentStepsTest, AlignRecoversInjectedTransformsAndTheFootprint) {
    const auto generator = starSky();
    const auto pickSpec = light({});
    const auto pick = noisyFrame(generator, pickSpec);
    struct Case {
        const char* name;
        sky::FrameTransform transform;
        std::int64_t fitType;
    };
    const Case cases[] = {
        {"translation", {12.3, -7.8}, 0},
        {"rotation and translation", {5.4, -4.2, 3.0}, 1},
        {"quarter turn", {60.3, 4.2, 90.0}, 1},
        {"scale, rotation and translation", {-6.3, 2.7, -2.0, 1.03}, 2},
        {"affine", {3.7, 8.1, 1.5, 0.97}, 3},
        {"half turn", {0, 0, 0, 1, true, true}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = noisyFrame(generator, light(c.transform));
        const ChainResult result = run(image, pick, alignOptions(c.fitType));
        ASSERT_TRUE(result.provider) << (result.error ? result.error->localizedDescription().toStdString()
                                                      : "");
        const sky::Affine truth = c.transform.affine(kWidth, kHeight);
        // Stars of the pick that the image shows.
        std::vector<sky::StarTruth> seen;
        for (const auto& star : generator.stars(pickSpec)) {
            const auto [x, y] = truth.apply(star.x, star.y);
            if (x > 10 && y > 10 && x < kWidth - 10 && y < kHeight - 10)
                seen.push_back(star);
        }
        ASSERT_GE(seen.size(), 10u);
        EXPECT_LT(solutionError(result.outputOptions, truth, seen), 0.01);

        // The footprint: the image's corners in the pick frame (the inverse of the true mapping,
        // in edge coordinates), united with the frame, widened to whole pixels.
        const double det = truth.xa * truth.yb - truth.xb * truth.ya;
        double minX = 0, minY = 0, maxX = kWidth, maxY = kHeight;
        for (const auto& [ex, ey] : {std::pair{0.0, 0.0},
                                     {double(kWidth), 0.0},
                                     {0.0, double(kHeight)},
                                     {double(kWidth), double(kHeight)}}) {
            const double dx = ex - 0.5 - truth.xc, dy = ey - 0.5 - truth.yc;
            const double px = (truth.yb * dx - truth.xb * dy) / det + 0.5;
            const double py = (-truth.ya * dx + truth.xa * dy) / det + 0.5;
            minX = std::min(minX, px), maxX = std::max(maxX, px);
            minY = std::min(minY, py), maxY = std::max(maxY, py);
        }
        EXPECT_DOUBLE_EQ(result.outputOptions.value("Preprocessor.optimalWidth.").toDouble(),
                         std::ceil(maxX - 1e-9) - std::floor(minX + 1e-9));
        EXPECT_DOUBLE_EQ(result.outputOptions.value("Preprocessor.optimalHeight.").toDouble(),
                         std::ceil(maxY - 1e-9) - std::floor(minY + 1e-9));
    }
}

TEST_F(AlignmentStepsTest, AHalfTurnLandsOnThePicksOwnPixels) {
    // Nearest-sample resampling of an exact half turn must reproduce the pick sample for sample;
    // a mapping half a sample off in each axis would put every sample one pixel away.
    const auto generator = starSky();
    const auto pick = grayFrame(generator, light({}));
    const auto image = grayFrame(generator, light({0, 0, 0, 1, true, true}));
    const ChainResult result = run(image, pick, alignOptions(1, 0));
    ASSERT_TRUE(result.provider);
    const auto aligned = output(result);
    const auto expected = samplesOf(*pick->layers().front()->channels().front()->pixelBuffer());
    ASSERT_EQ(aligned.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < aligned.size(); ++i)
        worst = std::max(worst, double(std::fabs(aligned[i] - expected[i])));
    EXPECT_LT(worst, 0.01);
}

TEST_F(AlignmentStepsTest, ASecondRenderUsesTheStoredResultsAndMeasuresNothing) {
    const auto generator = starSky();
    const auto pick = grayFrame(generator, light({}));
    const auto image = grayFrame(generator, light({7.2, -3.4, 1.0}));
    QVariantMap options = alignOptions(1);
    options.insert("Normalize.enable", true);
    options.insert("Normalize.mode", 1);
    const ChainResult first = run(image, pick, options);
    ASSERT_TRUE(first.provider);
    ASSERT_TRUE(first.outputOptions.contains("Pick.centroids."));

    // Blank frames have no stars and other levels: anything measured again would fail or differ.
    std::atomic<int> pulls{0};
    const auto blank = blankFrame();
    const ChainResult second = run(blank, blankFrame(), first.outputOptions,
                                   std::make_shared<CountingProvider>(providerOf(blank), pulls));
    ASSERT_TRUE(second.provider) << second.error->localizedDescription().toStdString();
    EXPECT_EQ(second.outputOptions, first.outputOptions);

    // A changed fit type is another fit: measured again, and the blank image has no stars.
    options = first.outputOptions;
    options.insert("Align.fitType", 0);
    const ChainResult third = run(blank, pick, options);
    ASSERT_TRUE(third.error);
    EXPECT_EQ(third.error->localizedDescription(), "Align failed to find sufficient suitable stars.");
}

TEST_F(AlignmentStepsTest, StoredValuesThatNoFitWritesReadAsMissing) {
    const auto generator = starSky();
    const auto pick = grayFrame(generator, light({}));
    const sky::FrameTransform transform{9.1, 4.6};
    const auto image = grayFrame(generator, light(transform));
    const ChainResult first = run(image, pick, alignOptions(0));
    ASSERT_TRUE(first.provider);
    const QVariantList fitted = first.outputOptions.value("Align.solutionX.").toList();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // Solutions: a usable one is taken as it is (even when it is not what the images show); the
    // others are measured again and come out as the fit.
    QVariantList twelve{-20.0, 1.0, 0.0};
    while (twelve.size() < 12)
        twelve << 0.0;
    QVariantList thirteen = twelve;
    thirteen << 0.0;
    struct SolutionCase {
        const char* name;
        QVariant x;
        bool keep = false; // the stored value, else the new fit
        bool dropY = false;
    };
    const SolutionCase solutions[] = {
        {"usable, shifted", QVariantList{-20.0, 1.0, 0.0}, true},
        {"twelve elements", twelve, true},
        {"thirteen elements", thirteen},
        {"two elements", QVariantList{-20.0, 1.0}},
        {"not a number", QVariantList{nan, 1.0, 0.0}},
        {"infinite", QVariantList{-20.0, inf, 0.0}},
        {"text", QVariantList{"-20", "1", "0"}},
        {"not a list", -20.0},
        {"singular", QVariantList{-20.0, 0.0, 0.0}},
        {"x without y", QVariantList{-20.0, 1.0, 0.0}, false, true},
    };
    for (const SolutionCase& c : solutions) {
        SCOPED_TRACE(c.name);
        QVariantMap options = first.outputOptions;
        options.insert("Align.solutionX.", c.x);
        if (c.dropY)
            options.remove("Align.solutionY.");
        const ChainResult result = run(image, pick, options);
        ASSERT_TRUE(result.provider);
        const QVariant stored = result.outputOptions.value("Align.solutionX.");
        EXPECT_EQ(stored, c.keep ? c.x : QVariant(fitted));
    }

    // Centroid lists: a pair that is not two finite numbers makes the list missing, so the pick is
    // measured again; a usable list of two stars is too short, and the image is not even read.
    struct CentroidCase {
        const char* name;
        QVariant centroids;
        const char* error = nullptr;
    };
    const CentroidCase lists[] = {
        {"a lone coordinate", QVariantList{QVariantList{10.0}, QVariantList{20.0, 30.0}}},
        {"a pair with NaN", QVariantList{QVariantList{10.0, nan}, QVariantList{20.0, 30.0}}},
        {"a pair of texts", QVariantList{QVariantList{"10", "20"}}},
        {"a triple", QVariantList{QVariantList{10.0, 20.0, 30.0}}},
        {"not a list", QStringLiteral("10 20")},
        {"two usable stars", QVariantList{QVariantList{10.0, 20.0}, QVariantList{30.0, 40.0}},
         "Align failed to find sufficient suitable stars."},
    };
    for (const CentroidCase& c : lists) {
        SCOPED_TRACE(c.name);
        QVariantMap options = first.outputOptions;
        options.remove("Align.solutionX.");
        options.remove("Align.solutionY.");
        options.insert("Pick.centroids.", c.centroids);
        std::atomic<int> pulls{0};
        const ChainResult result =
            run(image, pick, options, std::make_shared<CountingProvider>(providerOf(image), pulls));
        if (c.error) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->localizedDescription(), c.error);
            EXPECT_LE(pulls.load(), 1); // the chain's own look at the layer's pixel format
            continue;
        }
        ASSERT_TRUE(result.provider);
        EXPECT_EQ(result.outputOptions.value("Pick.centroids."),
                  first.outputOptions.value("Pick.centroids."));
        EXPECT_EQ(result.outputOptions.value("Align.solutionX."), QVariant(fitted));
    }
}

TEST_F(AlignmentStepsTest, AlignFailsClearlyWithoutStarsOrAMatch) {
    const auto generator = starSky();
    const auto pick = grayFrame(generator, light({}));
    const auto other = grayFrame(sky::SkyGenerator(
                                     generator.sensor(),
                                     [&] {
                                         sky::Scene scene = generator.scene();
                                         scene.stars = sky::Scene::randomStars(99, 60, kWidth, kHeight, 300,
                                                                               3000, 3.0, 14, 12);
                                         return scene;
                                     }(),
                                     11),
                                 light({}));
    struct Case {
        const char* name;
        std::shared_ptr<MOImage> image, pick;
        const char* error;
    };
    const Case cases[] = {
        {"a blank image", blankFrame(), pick, "Align failed to find sufficient suitable stars."},
        {"a blank pick", pick, blankFrame(), "Align failed to find sufficient suitable stars."},
        {"another field", other, pick, "Align failed to find solution."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainResult result = run(c.image, c.pick, alignOptions(1));
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code(), Error::adjustmentError);
        EXPECT_EQ(result.error->localizedDescription(), c.error);
        EXPECT_FALSE(result.outputOptions.contains("Align.solutionX."));
    }
}

TEST_F(AlignmentStepsTest, AlignPlacesALargerImageAtTheCanvasOrigin) {
    // A master larger than the version's canvas: the transform works in the image's own
    // coordinates and its output is the canvas size.
    const auto generator = starSky(60, 360, 260);
    const auto image = grayFrame(generator, light({4.3, 2.1}));
    const auto pick = grayFrame(generator, light({}));
    image->setCanvasWidth(kWidth);
    image->setCanvasHeight(kHeight);
    const ChainResult result = run(image, pick, alignOptions(0));
    ASSERT_TRUE(result.provider);
    const auto texture = result.provider->texture();
    EXPECT_EQ(texture->width(), std::uint64_t(kWidth));
    EXPECT_EQ(texture->height(), std::uint64_t(kHeight));
    const auto sx = numbers(result.outputOptions.value("Align.solutionX."));
    ASSERT_EQ(sx.size(), 3u);
    EXPECT_NEAR(sx[0], 4.3, 0.01);
}

// A cropped image aligned by fractions of a pixel: every pixel of the part of the canvas its picture
// covers (the part an export cuts out: renderedFrame's picture) holds data, its last row and column
// too, and no pixel beyond it; inside, the samples are those of the whole image aligned.
TEST_F(AlignmentStepsTest, AnAlignedCropHoldsDataInEveryPixelOfItsPart) {
    const auto generator = starSky();
    const auto pick = grayFrame(generator, light({}));
    const QVariantMap crop{{"Crop.enable", true}, {"Crop.size", "{200, 150}"}};
    for (const auto& [dx, dy] : {std::pair{3.7, 2.6}, {-3.7, -2.6}, {4.2, -1.8}}) {
        SCOPED_TRACE(testing::Message() << "shifted by " << dx << ", " << dy);
        const auto image = grayFrame(generator, light({dx, dy}));
        QVariantMap options = alignOptions(0);
        options.insert(crop);
        const ChainResult cropped = run(image, pick, options);
        ASSERT_TRUE(cropped.provider)
            << (cropped.error ? cropped.error->localizedDescription().toStdString() : "");
        const ChainResult whole = run(image, pick, alignOptions(0));
        ASSERT_TRUE(whole.provider);

        // The part as an export retraces it from the fit the render stored.
        QVariantMap stored = options;
        stored.insert("Align.solutionX.L0", cropped.outputOptions.value("Align.solutionX."));
        stored.insert("Align.solutionY.L0", cropped.outputOptions.value("Align.solutionY."));
        const QSize size(kWidth, kHeight);
        const auto frame = renderedFrame(stored, size, size, Alignment::ToPick);
        ASSERT_TRUE(frame);
        const QRect part = frame->picture;
        EXPECT_EQ(part.size(), QSize(200, 150));

        const auto samples = output(cropped);
        const auto reference = output(whole);
        ASSERT_EQ(samples.size(), std::size_t(kWidth * kHeight));
        ASSERT_EQ(reference.size(), samples.size());
        int emptyInside = 0, filledOutside = 0;
        std::vector<float> differences;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const std::size_t i = std::size_t(y * kWidth + x);
                const bool inside = part.contains(x, y);
                emptyInside += inside && !isValidSample(samples[i]);
                filledOutside += !inside && isValidSample(samples[i]);
                if (inside && isValidSample(samples[i]))
                    differences.push_back(std::fabs(samples[i] - reference[i]));
            }
        EXPECT_EQ(emptyInside, 0) << "pixels of the crop's part without data";
        EXPECT_EQ(filledOutside, 0);
        EXPECT_LT(medianOf(differences), 0.05);
    }
}

// A colour frame whose red and blue planes are shifted against green.
std::shared_ptr<MOImage> colourFrame(const sky::SkyGenerator& generator, sky::FrameTransform red,
                                     sky::FrameTransform blue) {
    const auto w = generator.sensor().width, h = generator.sensor().height;
    return MOImage::initRGBImage({planeOf(generator.expected(light(red)), w, h),
                                  planeOf(generator.expected(light({})), w, h),
                                  planeOf(generator.expected(light(blue)), w, h)});
}

TEST_F(AlignmentStepsTest, ChromaticAlignShiftsRedAndBlueOntoGreen) {
    const auto generator = starSky();
    const auto image = colourFrame(generator, {1.3, -0.7}, {-0.8, 1.1});
    const QVariantMap options{{"ChromaticAlign.enable", true}};
    const ChainResult result = run(image, nullptr, options);
    ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
    const auto x = numbers(result.outputOptions.value("ChromaticAlign.solutionX."));
    const auto y = numbers(result.outputOptions.value("ChromaticAlign.solutionY."));
    ASSERT_EQ(x.size(), 4u);
    ASSERT_EQ(y.size(), 4u);
    EXPECT_NEAR(x[0], 1.3, 0.01);
    EXPECT_NEAR(y[0], -0.7, 0.01);
    EXPECT_NEAR(x[2], -0.8, 0.01);
    EXPECT_NEAR(y[2], 1.1, 0.01);
    EXPECT_EQ(x[1], 0);
    EXPECT_EQ(x[3], 0);
    // Red now sits on green: away from the edges the planes agree closely.
    const auto red = output(result, 0);
    const auto green = output(result, 1);
    double difference = 0, signal = 0;
    for (std::int64_t yy = 10; yy < kHeight - 10; ++yy)
        for (std::int64_t xx = 10; xx < kWidth - 10; ++xx) {
            const std::size_t i = std::size_t(yy * kWidth + xx);
            difference += std::fabs(red[i] - green[i]);
            signal += std::fabs(green[i] - 1000.0f);
        }
    EXPECT_LT(difference, 0.05 * signal);

    // A re-render takes the stored shifts: a colour frame without stars still succeeds.
    const auto blank =
        MOImage::initRGBImage({planeOf(std::vector<float>(kWidth * kHeight, 5), kWidth, kHeight),
                               planeOf(std::vector<float>(kWidth * kHeight, 5), kWidth, kHeight),
                               planeOf(std::vector<float>(kWidth * kHeight, 5), kWidth, kHeight)});
    const ChainResult again = run(blank, nullptr, result.outputOptions);
    ASSERT_TRUE(again.provider);
    EXPECT_EQ(again.outputOptions, result.outputOptions);
}

TEST_F(AlignmentStepsTest, ChromaticAlignFailures) {
    const auto generator = starSky();
    sky::Scene two = generator.scene();
    two.stars.resize(2);
    const sky::SkyGenerator twoStars(generator.sensor(), two, 11);
    const auto w = kWidth, h = kHeight;
    struct Case {
        const char* name;
        std::shared_ptr<MOImage> image;
        const char* error;
    };
    const Case cases[] = {
        {"two stars in green",
         MOImage::initRGBImage({planeOf(generator.expected(light({})), w, h),
                                planeOf(twoStars.expected(light({})), w, h),
                                planeOf(generator.expected(light({})), w, h)}),
         "Chromatic Align failed to find sufficient suitable stars."},
        {"two stars in blue",
         MOImage::initRGBImage({planeOf(generator.expected(light({})), w, h),
                                planeOf(generator.expected(light({})), w, h),
                                planeOf(twoStars.expected(light({})), w, h)}),
         "Chromatic Align failed to find sufficient suitable stars."},
        {"a half turn is no translation",
         MOImage::initRGBImage({planeOf(generator.expected(light({0, 0, 0, 1, true, true})), w, h),
                                planeOf(generator.expected(light({})), w, h),
                                planeOf(generator.expected(light({})), w, h)}),
         "Chromatic Align failed to find solution."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChainResult result = run(c.image, nullptr, {{"ChromaticAlign.enable", true}});
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code(), Error::adjustmentError);
        EXPECT_EQ(result.error->localizedDescription(), c.error);
    }
}

TEST_F(AlignmentStepsTest, NormalizeMatchesTheLevelsOfThePick) {
    const auto generator = starSky(60);
    const auto pick = noisyFrame(generator, light({}));
    // Thinner air and a brighter sky: other background and other contrast.
    sky::Scene scene = generator.scene();
    scene.skyLevel = 20;
    const sky::SkyGenerator hazy(generator.sensor(), scene, 11);
    const auto image = noisyFrame(hazy, light({}, 0.6));
    const auto pickSamples = samplesOf(*pick->layers().front()->channels().front()->pixelBuffer());
    const auto imageSamples = samplesOf(*image->layers().front()->channels().front()->pixelBuffer());
    const double pickMedian = medianOf(pickSamples), pickMad = madOf(pickSamples);
    const double imageMedian = medianOf(imageSamples), imageMad = madOf(imageSamples);
    ASSERT_GT(std::fabs(imageMedian - pickMedian), 10 * pickMad);
    ASSERT_GT(std::fabs(imageMad / pickMad - 1), 0.2);

    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const ChainResult result = run(image, pick, {{"Normalize.enable", true}, {"Normalize.mode", mode}});
        ASSERT_TRUE(result.provider);
        const auto samples = output(result);
        EXPECT_NEAR(medianOf(samples), pickMedian, 0.05 * pickMad);
        if (mode == 1)
            EXPECT_NEAR(madOf(samples), pickMad, 0.05 * pickMad);
        else
            EXPECT_NEAR(madOf(samples), imageMad, 0.05 * imageMad);
    }

    // An image without spread keeps its scale: only the offset moves it.
    const auto flat = blankFrame();
    const ChainResult result = run(flat, pick, {{"Normalize.enable", true}, {"Normalize.mode", 1}});
    ASSERT_TRUE(result.provider);
    const auto samples = output(result);
    EXPECT_NEAR(samples.front(), pickMedian, 0.05 * pickMad);
    EXPECT_NEAR(samples.back(), pickMedian, 0.05 * pickMad);

    const ChainResult unknown = run(image, pick, {{"Normalize.enable", true}, {"Normalize.mode", 2}});
    ASSERT_TRUE(unknown.error);
    EXPECT_EQ(unknown.error->code(), Error::adjustmentError);
}

// Linear mode compares the image as it entered Align with the pick, in the data's units: a frame
// shifted by half a pixel (whose resampling halves its noise) keeps its scale. Options a previous
// version stored (levels of the aligned image, MADs as fractions of the range) are measured anew.
TEST_F(AlignmentStepsTest, LinearNormalizeMeasuresTheImageBeforeAlignmentInTheDatasUnits) {
    const auto generator = starSky(60);
    const auto pick = noisyFrame(generator, light({}));
    auto shifted = light({0.5, 0.5});
    shifted.index = 1;
    const auto image = noisyFrame(generator, shifted);
    const auto pickSamples = samplesOf(*pick->layers().front()->channels().front()->pixelBuffer());
    const auto imageSamples = samplesOf(*image->layers().front()->channels().front()->pixelBuffer());
    QVariantMap options = alignOptions(3);
    options.insert("Normalize.enable", true);
    options.insert("Normalize.mode", 1);

    const ChainResult result = run(image, pick, options);
    ASSERT_TRUE(result.provider) << (result.error ? result.error->localizedDescription().toStdString() : "");
    const auto lane0 = [&](const char* key) {
        const auto stored = numbers(result.outputOptions.value(QLatin1String(key)));
        return stored.empty() ? std::numeric_limits<double>::quiet_NaN() : stored[0];
    };
    EXPECT_NEAR(lane0("Normalize.dataMedians."), medianOf(imageSamples), 1.0);
    // The whole-number samples' own MAD is a whole number or a half: a unit's leeway.
    EXPECT_NEAR(lane0("Normalize.dataMads."), 1.4826 * madOf(imageSamples), 0.75);
    EXPECT_NEAR(lane0("Pick.dataMads."), 1.4826 * madOf(pickSamples), 0.75);
    const auto samples = output(result);
    EXPECT_NEAR(medianOf(samples), medianOf(pickSamples), 1.0);
    EXPECT_LT(madOf(samples), 0.8 * madOf(pickSamples)) << "the resampling's smoother noise is kept";

    // As a previous version stored them: Background mode's statistics of the aligned image under
    // the same stamp, with MADs as fractions of the range beside them.
    QVariantMap background = options;
    background.insert("Normalize.mode", 0);
    QVariantMap previous = run(image, pick, background).outputOptions;
    ASSERT_TRUE(previous.contains("Normalize.stamp."));
    previous.insert("Normalize.mode", 1);
    previous.insert("Normalize.mads.", QVariantList{0.001, 0.001, 0.001});
    previous.insert("Pick.mads.", QVariantList{0.002, 0.002, 0.002});
    const ChainResult again = run(image, pick, previous);
    ASSERT_TRUE(again.provider);
    EXPECT_EQ(output(again), samples);
    EXPECT_NE(again.outputOptions.value("Normalize.stamp."), previous.value("Normalize.stamp."));
}

TEST_F(AlignmentStepsTest, NormalizeKeepsTheAreaOutsideTheAlignedFrameEmpty) {
    // Outside the image's footprint the aligned frame holds no data; scaling it must not turn it
    // into (huge, negative) samples that statistics and stacking would count.
    const auto generator = starSky();
    const auto pick = noisyFrame(generator, light({}));
    // A much noisier camera: the pick's spread is a fraction of the image's.
    sky::Sensor noisy = generator.sensor();
    noisy.readNoise = 100;
    const auto image = noisyFrame(sky::SkyGenerator(noisy, generator.scene(), 11), light({25.4, 0}));
    QVariantMap options = alignOptions(0);
    options.insert("Normalize.enable", true);
    options.insert("Normalize.mode", 1);
    const ChainResult result = run(image, pick, options);
    ASSERT_TRUE(result.provider);
    const auto samples = output(result);
    for (std::int64_t y = 0; y < kHeight; y += 7) {
        EXPECT_FALSE(isValidSample(samples[std::size_t(y * kWidth + kWidth - 3)])) << y;
        EXPECT_TRUE(isValidSample(samples[std::size_t(y * kWidth + 3)])) << y;
    }
}

// Chains that align side by side (a stack's members) search their stars one at a time, each
// search holding several planes of the frame's size, and each still finds its own fit.
TEST_F(AlignmentStepsTest, StarSearchesOfChainsSideBySideTakeTurns) {
    cache = std::make_shared<CentroidCache>();
    const auto generator = starSky();
    const auto pick = noisyFrame(generator, light({}));
    const sky::FrameTransform shifts[] = {{2.5, -1.5}, {-3.25, 4.0}, {6.0, 0.75}, {-1.0, -5.5}};
    std::vector<std::shared_ptr<MOImage>> images;
    for (const auto& shift : shifts)
        images.push_back(noisyFrame(generator, light(shift)));
    std::vector<ChainResult> results(images.size());
    render::peakStarSearches(true);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < images.size(); ++i)
            threads.emplace_back([&, i] { results[i] = run(images[i], pick, alignOptions(0)); });
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(render::peakStarSearches(), 1);
    for (std::size_t i = 0; i < images.size(); ++i) {
        ASSERT_TRUE(results[i].provider) << i;
        const sky::Affine truth = shifts[i].affine(kWidth, kHeight);
        std::vector<sky::StarTruth> seen;
        for (const auto& star : generator.stars(light({}))) {
            const auto [x, y] = truth.apply(star.x, star.y);
            if (x > 10 && y > 10 && x < kWidth - 10 && y < kHeight - 10)
                seen.push_back(star);
        }
        EXPECT_LT(solutionError(results[i].outputOptions, truth, seen), 0.01) << i;
    }
}

TEST_F(AlignmentStepsTest, MembersShareThePicksCentroidsThroughTheCache) {
    cache = std::make_shared<CentroidCache>();
    const auto generator = starSky();
    const auto pick = grayFrame(generator, light({}));
    const ChainResult first = run(grayFrame(generator, light({3.3, 1.2})), pick, alignOptions(0));
    ASSERT_TRUE(first.provider);
    ASSERT_TRUE(cache->find(pickKey, 0));
    EXPECT_EQ(cache->count(), 1u);

    // Another member of the same pick finds its stars in the cache: a blank pick layer does not
    // matter. Its own options record them.
    const auto second = grayFrame(generator, light({-4.1, 6.6}));
    const ChainResult shared = run(second, blankFrame(), alignOptions(0));
    ASSERT_TRUE(shared.provider) << shared.error->localizedDescription().toStdString();
    EXPECT_EQ(shared.outputOptions.value("Pick.centroids."), first.outputOptions.value("Pick.centroids."));

    // Centroids the member holds from another render of the pick read as stale.
    pickKey = QStringLiteral("pick, rendered again");
    QVariantMap options = shared.outputOptions;
    options.remove("Align.solutionX.");
    const ChainResult stale = run(second, blankFrame(), options);
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(stale.error->localizedDescription(), "Align failed to find sufficient suitable stars.");
}

TEST_F(AlignmentStepsTest, AStacksCentroidsCountOnlyForThePickTheyWereMeasuredOn) {
    // The member measured the pick before; the stack hands it a list of its own.
    const auto generator = starSky();
    const auto pick = noisyFrame(generator, light({}));
    const QVariantList stale{QVariantList{10.0, 20.0}, QVariantList{30.0, 40.0}};
    struct Case {
        const char* name;
        QVariantMap stack;
        bool taken; // the stack's list is used (and, with two stars, is too short)
    };
    const Case cases[] = {
        {"without a record of its pick", {{"Pick.pickUUID", "p"}, {"Pick.centroids.L0", stale}}, false},
        {"of another render of the pick",
         {{"Pick.pickUUID", "p"}, {"Pick.centroids.L0", stale}, {"Pick.centroidsStamp.L0", "older"}},
         false},
        {"of this render of the pick",
         {{"Pick.pickUUID", "p"}, {"Pick.centroids.L0", stale}, {"Pick.centroidsStamp.L0", pickKey}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render::LayerPreprocessRequest request;
        request.image = noisyFrame(generator, light({6.2, -2.9}));
        request.pick = pick;
        request.stackOptions = c.stack;
        request.options = alignOptions(0);
        request.options.insert("Pick.centroidsStamp.L0", pickKey);
        request.canvasWidth = kWidth;
        request.canvasHeight = kHeight;
        request.sources.image = QStringLiteral("image");
        request.sources.pick = pickKey;
        const auto output = render::preprocessLayers(*chain, request);
        if (c.taken) {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error().localizedDescription(),
                      "Align failed to find sufficient suitable stars.");
            continue;
        }
        ASSERT_OK(output);
        const QVariantMap stored = (*output)->renderOptions().value_or(QVariantMap{});
        EXPECT_GE(stored.value("Pick.centroids.L0").toList().size(), 10);
        EXPECT_EQ(stored.value("Pick.centroidsStamp.L0").toString(), pickKey);
        EXPECT_FALSE(stored.contains("Pick.pickUUID"));
    }
}

// Every member normalized by Background to the same render of the pick takes the pick's levels
// from the engine's cache: measured once, and taken even when the member's own pick layer would
// tell otherwise. Another render of the pick is measured anew. (Linear levels are the pick's over
// the part of the sky each member shows, measured with the member's.)
TEST_F(AlignmentStepsTest, MembersShareThePicksLevelsThroughTheCache) {
    cache = std::make_shared<CentroidCache>();
    const auto generator = starSky(60);
    const auto pick = noisyFrame(generator, light({}));
    const auto pickSamples = samplesOf(*pick->layers().front()->channels().front()->pixelBuffer());
    const double pickMedian = medianOf(pickSamples), pickMad = madOf(pickSamples);
    sky::Scene scene = generator.scene();
    scene.skyLevel = 20;
    const sky::SkyGenerator hazy(generator.sensor(), scene, 11);
    std::vector<std::shared_ptr<MOImage>> members;
    for (double transparency : {0.9, 0.7, 0.5})
        members.push_back(noisyFrame(hazy, light({}, transparency)));

    for (std::size_t i = 0; i < members.size(); ++i) {
        // Only the first member sees the pick's pixels; the others get a blank layer.
        const ChainResult result = run(members[i], i == 0 ? pick : blankFrame(),
                                       {{"Normalize.enable", true}, {"Normalize.mode", 0}});
        ASSERT_TRUE(result.provider) << i;
        EXPECT_NEAR(medianOf(output(result)), pickMedian, 0.05 * pickMad) << i;
    }
    EXPECT_EQ(cache->levelMeasurements(), 1u);
    EXPECT_EQ(cache->levelsCount(), 1u);

    pickKey = QStringLiteral("pick, rendered again");
    const ChainResult again =
        run(members[0], blankFrame(), {{"Normalize.enable", true}, {"Normalize.mode", 0}});
    ASSERT_TRUE(again.provider);
    EXPECT_NEAR(medianOf(output(again)), 1000.0, 1e-3) << "the blank pick's level";
    EXPECT_EQ(cache->levelMeasurements(), 2u);
}

// The matcher's attempts: nneighbors 5, 7, 9 outside, windows 10 … unlimited inside; the first
// fit ends the search.
TEST(PointMatchingTest, TriesTheFifteenAttemptsInOrderAndTheFirstFitWins) {
    using render::pointmatching::Attempt;
    constexpr std::uint64_t unlimited = 4294967295ull;
    const std::vector<Attempt> order{{5, 10}, {5, 20}, {5, 50}, {5, 100}, {5, unlimited},
                                     {7, 10}, {7, 20}, {7, 50}, {7, 100}, {7, unlimited},
                                     {9, 10}, {9, 20}, {9, 50}, {9, 100}, {9, unlimited}};
    std::vector<Attempt> tried;
    EXPECT_FALSE(render::pointmatching::firstFit([&](const Attempt& a) -> std::optional<PointFit> {
        tried.push_back(a);
        return std::nullopt;
    }));
    EXPECT_EQ(tried, order);

    // From the winning attempt on, every attempt would find a fit of its own index.
    for (std::size_t winner : {0u, 6u, 14u}) {
        SCOPED_TRACE(winner);
        tried.clear();
        const auto fit = render::pointmatching::firstFit([&](const Attempt& a) -> std::optional<PointFit> {
            tried.push_back(a);
            if (tried.size() <= winner)
                return std::nullopt;
            return PointFit::initWithType(PointFit::translate, {double(tried.size() - 1), 1, 0}, {0, 0, 1});
        });
        ASSERT_TRUE(fit && fit->xsolution());
        EXPECT_EQ((*fit->xsolution())[0], double(winner));
        EXPECT_EQ(tried, std::vector<Attempt>(order.begin(), order.begin() + std::ptrdiff_t(winner) + 1));
    }
}

TEST(CentroidCacheTest, MeasuresAKeyOnceForConcurrentCallers) {
    CentroidCache cache(2);
    std::atomic<int> measured{0};
    const CentroidCache::Centroids stars{{1, 2}, {3, 4}, {5, 6}};
    auto slowly = [&]() -> Expected<std::optional<CentroidCache::Centroids>> {
        ++measured;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::optional(stars);
    };
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            auto found = cache.centroids(QStringLiteral("a"), 0, slowly);
            if (found && *found && **found == stars)
                ++right;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(measured.load(), 1);
    EXPECT_EQ(right.load(), 6);

    // Layers are separate entries; the least recently used goes first beyond the capacity.
    ASSERT_OK(cache.centroids(QStringLiteral("a"), 1, slowly));
    ASSERT_OK(cache.centroids(QStringLiteral("a"), 0, slowly)); // used again
    ASSERT_OK(cache.centroids(QStringLiteral("b"), 0, slowly));
    EXPECT_EQ(measured.load(), 3);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_TRUE(cache.find(QStringLiteral("a"), 0));
    EXPECT_FALSE(cache.find(QStringLiteral("a"), 1));
}

TEST(CentroidCacheTest, KeepsNoFailureNoEmptyAnswerAndNothingWithoutAKey) {
    CentroidCache cache;
    int measured = 0;
    auto none = [&]() -> Expected<std::optional<CentroidCache::Centroids>> {
        ++measured;
        return std::optional<CentroidCache::Centroids>{};
    };
    auto cancelled = [&]() -> Expected<std::optional<CentroidCache::Centroids>> {
        ++measured;
        return fail(Error::cancelled());
    };
    auto found = [&]() -> Expected<std::optional<CentroidCache::Centroids>> {
        ++measured;
        return std::optional(CentroidCache::Centroids{{1, 1}});
    };
    for (int i = 0; i < 2; ++i) {
        auto a = cache.centroids(QStringLiteral("none"), 0, none);
        ASSERT_OK(a);
        EXPECT_FALSE(*a);
        auto b = cache.centroids(QStringLiteral("cancelled"), 0, cancelled);
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().isCancelled());
        ASSERT_OK(cache.centroids(QString(), 0, found));
    }
    EXPECT_EQ(measured, 6);
    EXPECT_EQ(cache.count(), 0u);
}

} // namespace
} // namespace nl::test
