// The background and colour steps in the adjustment chain: background neutralization and colour
// balance on images of known medians (with the factors that must be refused), flatten background
// on synthetic skies with known surfaces, the measurements that a later render reuses and the
// changes that measure again, and the chain's form rules with these steps in place.

#include "../ChainTestSupport.h"
#include "compute/NLCPointTextureFilters.h"
#include "render/chain/LayerPreprocessor.h"
#include "render/chain/steps/ChainSteps.h"
#include "support/ExpectedAssertions.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using device::float4;
using render::AdjustmentChain;
using render::ChainStep;

// A sample of channel c at (x, y).
using SampleFunction = std::function<float(int c, double x, double y)>;

// A colour (type 2) or one-plane (type 1) image.
std::shared_ptr<MOImage> makeImage(std::int64_t type, std::uint64_t width, std::uint64_t height,
                                   const SampleFunction& sample) {
    // Channels are visited in the layer's order and c is their position, so a sample function may
    // use c to index its own per-channel arrays. Callers pass arrays of three with type 2.
    auto image = MOImage::initWithLayerType(type, 1, width, height);
    int c = 0;
    for (const auto& channel : image->layers().front()->channels()) {
        auto buffer = channel->pixelBuffer();
        // The lock lives for one pass of the loop, so each channel is released before the next one
        // is locked and none is still held when the image is returned.
        PixelBuffer::WriteLock lock(*buffer);
        float* samples = buffer->mutableData();
        // Rows are addressed by rowStride(), not by width, because a buffer row may be longer than
        // the image row. Using width here would shear the picture whenever the two differ.
        for (std::uint64_t y = 0; y < height; ++y)
            for (std::uint64_t x = 0; x < width; ++x)
                samples[y * buffer->rowStride() + x] = sample(c, double(x), double(y));
        ++c;
    }
    image->setCanvasWidth(width);
    image->setCanvasHeight(height);
    return image;
}

std::shared_ptr<MOImage> colourImage(std::uint64_t width, std::uint64_t height,
                                     const SampleFunction& sample) {
    return makeImage(2, width, height, sample);
}

// Whole numbers spread evenly about `level` (−4 … +4), so that the histogram median is exactly the
// level; the first sample is 0 in every channel, the histogram's lowest bin, which it leaves out.
float aroundLevel(float level, double x, double y) {
    // Without this exception the sample at the origin would be level − 4 like any other residue of
    // 0. Tests that compare pixels therefore also see one sample far below the rest.
    if (x == 0 && y == 0)
        return 0;
    // The remainder runs from 0 to 8. For level 100, (1, 0) gives 7 and so 103, while (2, 1) gives
    // 17 % 9 = 8 and so 104. The sums stay whole numbers, which a float holds exactly.
    return level + float((std::int64_t(x) * 7 + std::int64_t(y) * 3) % 9) - 4.0f;
}

// A small deterministic noise in [−amplitude, amplitude].
double noise(int c, double x, double y, double amplitude) {
    // The products wrap modulo 2^32, which is well defined for unsigned values. Using c + 1 keeps
    // the channel term from vanishing for channel 0. The result depends only on c, x and y, so
    // every run builds the same image.
    std::uint32_t h =
        std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ std::uint32_t(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The remainder 0 … 10000 maps to −1 … 1 before scaling. With amplitude 2, a remainder of 7500
    // gives (1.5 − 1) · 2 = 1.
    return (double(h % 10001) / 5000.0 - 1.0) * amplitude;
}

// A few bright stars of 5 × 5 pixels.
double star(double x, double y) {
    static const double positions[][2] = {{40, 30},  {200, 110}, {333, 250},
                                          {470, 60}, {120, 330}, {410, 340}};
    // Positions are fixed pixel coordinates, so a smaller image holds fewer stars: all six lie
    // within 512 × 384, but only the first two within 320 × 256. A result of 0 also tells the
    // flatten test that a pixel is plain sky.
    for (const auto& p : positions)
        if (std::fabs(x - p[0]) <= 2 && std::fabs(y - p[1]) <= 2)
            return 4000;
    return 0;
}

// The samples of a colour texture, or of a one-plane texture in lane 0.
std::vector<float4> pixels(const NLCTextureProviderPtr& provider) {
    // The cast is unchecked, so the provider must derive from NLCAbstractTextureProvider. A failed
    // read is reported with EXPECT and an empty return, because ASSERT cannot be used in a
    // function that returns a value.
    auto data = std::static_pointer_cast<NLCAbstractTextureProvider>(provider)->newData();
    EXPECT_TRUE(data.has_value());
    if (!data)
        return {};
    const auto texture = provider->texture();
    // The pixel format decides how the bytes are read. An 8 × 6 plane is 192 bytes, one float per
    // pixel, and a colour texture of that size is 768 bytes, four floats per pixel; both give 48
    // elements, so callers can index by pixel either way.
    if (texture && texture->pixelFormat() == device::PixelFormat::R32Float) {
        std::vector<float4> result(std::size_t(data->size()) / sizeof(float));
        const auto* samples = reinterpret_cast<const float*>(data->constData());
        for (std::size_t i = 0; i < result.size(); ++i)
            result[i] = float4{samples[i], 0, 0, 0};
        return result;
    }
    std::vector<float4> result(std::size_t(data->size()) / sizeof(float4));
    std::memcpy(result.data(), data->constData(), result.size() * sizeof(float4));
    return result;
}

// Fixture that owns a chain holding the steps under test plus simple neighbours. GoogleTest builds
// a new fixture for each test, so steps set in one test's chain do not reach another's.
class BackgroundColorStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = NLCContext::sharedContext();
        render::addBackgroundColorSteps(chain);
        // Stand-ins for the steps around ours: an earlier and a later one, and a debayer that
        // needs a pattern.
        chain.setStep(ChainStep::Debayer, debayerStandIn());
        // The reuse tests switch Crop on as a change ahead of the measuring steps and Mirror as a
        // change behind them, so the side of the chain each one sits on matters here.
        chain.setStep(ChainStep::Crop, addStep(1));
        chain.setStep(ChainStep::Mirror, addStep(0));
    }

    // Builds a request for the image's first layer. Each call makes a new texture provider, so a
    // test that compares provider identity or reads the input back must keep the request it ran.
    // The source digest is the same for every request.
    render::ChainRequest request(const std::shared_ptr<MOImage>& image, const QVariantMap& options) {
        render::ChainRequest made;
        made.context = context;
        made.textureProvider = std::make_shared<NLCLayerTextureProvider>(context, *image->layers().front());
        made.canvasWidth = image->canvasWidth();
        made.canvasHeight = image->canvasHeight();
        made.options = options;
        made.sources.image = QStringLiteral("master-file-digest");
        return made;
    }

    render::ChainResult run(const std::shared_ptr<MOImage>& image, const QVariantMap& options) {
        return chain.preprocess(request(image, options));
    }

    // Runs the chain with the input counted: how often it was pulled.
    render::ChainResult countedRun(const std::shared_ptr<MOImage>& image, const QVariantMap& options,
                                   int& pulls) {
        std::atomic<int> counter{0};
        auto made = request(image, options);
        // The wrapper sits between the chain and the layer, so it sees the pulls made while steps
        // measure as well as those made when the finished result is read.
        made.textureProvider = std::make_shared<CountingProvider>(made.textureProvider, counter);
        auto result = chain.preprocess(made);
        if (result.provider)
            pixels(result.provider); // the caller's pull
        pulls = counter.load();
        return result;
    }

    std::shared_ptr<NLCContext> context;
    AdjustmentChain chain;
};

// Checks a refused run: no provider, the given message, and output options equal to the input, so
// a failure leaves no partial measurements behind. The ASSERT guards the dereferences after it but
// returns from this helper only; the calling test goes on.
void expectError(const render::ChainResult& result, const QVariantMap& options, const QString& message) {
    EXPECT_FALSE(result.provider);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->is(Error::nightloomDomain, 102));
    EXPECT_EQ(result.error->localizedDescription(), message);
    EXPECT_EQ(result.outputOptions, options);
}

// ---- Background neutralization and colour balance ----------------------------------------------

TEST_F(BackgroundColorStepsTest, NeutralizationShiftsRedAndBlueOntoTheGreenMedian) {
    // Each offset is the green median minus the channel's own: for 100, 120, 90 that is 20 for red
    // and 30 for blue, and always 0 for green.
    struct Case {
        const char* name;
        float medians[3];
        bool unchanged; // the input provider comes back
        float offsets[3];
    };
    const Case cases[] = {
        {"equal medians", {100, 100, 100}, true, {0, 0, 0}},
        {"medians 100, 120, 90", {100, 120, 90}, false, {20, 0, 30}},
        {"green lowest", {300, 50, 51}, false, {-250, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image =
            colourImage(48, 32, [&](int ch, double x, double y) { return aroundLevel(c.medians[ch], x, y); });
        const QVariantMap options = {{"BackgroundNeutralization.enable", true}};
        // The request is kept so that the returned provider can be compared with the very one
        // passed in.
        const auto made = request(image, options);
        const auto result = chain.preprocess(made);
        // The streamed message is evaluated only when the assertion fails, so result.error is not
        // dereferenced on a successful run.
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        // Keys of results end in a dot followed by the layer's suffix. A direct chain run has an
        // empty suffix; the layer driver adds L0, L1 and so on.
        const QVariantList medians = result.outputOptions.value("BackgroundNeutralization.medians.").toList();
        ASSERT_EQ(medians.size(), 3);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(medians[k].toFloat(), c.medians[k]);
        // With equal medians there is nothing to shift, and the step is expected to hand back the
        // input itself, not a filter that adds zero.
        EXPECT_EQ(result.provider == made.textureProvider, c.unchanged);

        const auto before = pixels(made.textureProvider);
        const auto after = pixels(result.provider);
        ASSERT_EQ(before.size(), after.size());
        // Every 37th pixel is compared, starting with the 0 at the origin. In the last case its
        // red must become −250, so the shift may not be clamped at zero. Whole-number samples make
        // exact comparison possible.
        for (std::size_t i = 0; i < before.size(); i += 37)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(after[i][k], before[i][k] + c.offsets[k]) << "sample " << i << " lane " << k;
    }
}

TEST_F(BackgroundColorStepsTest, ColorBalanceScalesAboutTheMediansAndRefusesBadFactors) {
    const float medians[3] = {100, 120, 90};
    auto image =
        colourImage(48, 32, [&](int ch, double x, double y) { return aroundLevel(medians[ch], x, y); });
    const QString invalid = QStringLiteral("Color Balance failed because of invalid parameters.");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        QVariant factors; // invalid QVariant: the key is absent
        bool refused;
        float expected[3]; // the factors applied
    };
    // A factor of 0 is accepted as long as another one is positive. Elements past the third are
    // ignored, and true counts as 1. 1e39 is finite as a double but exceeds the largest float, so
    // it is refused like infinity.
    const Case cases[] = {
        {"ones still make a filter", QVariantList{1, 1, 1}, false, {1, 1, 1}},
        {"gains", QVariantList{2.0, 1.0, 0.5}, false, {2, 1, 0.5f}},
        {"one channel kept", QVariantList{0, 1, 0}, false, {0, 1, 0}},
        {"integers, booleans and a fourth element", QVariantList{2, true, 3.0, 9}, false, {2, 1, 3}},
        {"all zero", QVariantList{0, 0, 0}, true, {}},
        {"a negative factor", QVariantList{1, -0.5, 1}, true, {}},
        {"absent", QVariant(), true, {}},
        {"two factors", QVariantList{1, 1}, true, {}},
        {"not an array", QVariant(1.0), true, {}},
        {"a string", QVariant(QStringLiteral("{1, 1, 1}")), true, {}},
        {"a string element", QVariantList{1, QStringLiteral("1"), 1}, true, {}},
        {"a list element", QVariantList{1, QVariantList{1}, 1}, true, {}},
        {"not a number", QVariantList{1, nan, 1}, true, {}},
        {"infinite", QVariantList{inf, 1, 1}, true, {}},
        {"beyond a 32-bit real", QVariantList{1, 1e39, 1}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap options = {{"ColorBalance.enable", true}};
        // The key is left out entirely for an invalid variant; inserting it would test a key with
        // an empty value, which is a different case.
        if (c.factors.isValid())
            options.insert("ColorBalance.factors", c.factors);
        const auto made = request(image, options);
        const auto result = chain.preprocess(made);
        if (c.refused) {
            expectError(result, options, invalid);
            continue;
        }
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        // The last provider must be the arithmetic filter itself, so that its parameters can be
        // read. This also holds for factors of 1, unlike neutralization, which returns its input
        // when nothing changes.
        const auto* filter = dynamic_cast<const NLCArithmeticTextureFilter*>(result.provider.get());
        ASSERT_TRUE(filter);
        for (int k = 0; k < 3; ++k) {
            // The same median is taken off before scaling and put back after it, so the background
            // level stays put. With median 100 and factor 2, a red sample of 103 becomes 106; with
            // median 90 and factor 0.5, a blue 86 becomes 88.
            EXPECT_EQ(filter->a()[k], medians[k]);
            EXPECT_EQ(filter->b()[k], medians[k]);
            EXPECT_EQ(filter->f()[k], c.expected[k]);
        }
        const auto before = pixels(made.textureProvider);
        const auto after = pixels(result.provider);
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t i = 0; i < before.size(); i += 29)
            for (int k = 0; k < 3; ++k)
                ASSERT_FLOAT_EQ(after[i][k], (before[i][k] - medians[k]) * c.expected[k] + medians[k]);
    }
}

// ---- Flatten background ---------------------------------------------------------------------------

TEST_F(BackgroundColorStepsTest, FlattenBackgroundRemovesPlanesAndCurvedSurfaces) {
    constexpr std::uint64_t width = 512, height = 384;
    const double levels[3] = {800, 1000, 600};
    // Surfaces over the pixel centres, in units of the level: a tilt, and a bowl with a tilt.
    auto plane = [](int c, double x, double y) {
        // The plane is 1 at the image centre and tilts more in each channel. Its lowest value is
        // about 0.3, in blue at the lower left, so division stays well away from zero.
        return 1.0 + (0.3 + 0.1 * c) * (x - 256) / 256 - 0.2 * (y - 192) / 192;
    };
    // The bowl's centre is off the image centre and it has a mixed u · v term, so all six
    // coefficients of a quadratic are exercised. It does not fall below about 0.79.
    auto bowl = [](int c, double x, double y) {
        const double u = (x - 230) / 256, v = (y - 200) / 192;
        return 0.8 + 0.1 * u + (0.3 + 0.05 * c) * u * u - 0.1 * u * v + 0.25 * v * v;
    };
    struct Case {
        const char* name;
        int fitType;
        int type; // 0 subtraction, 1 division
        std::int64_t layerType;
        std::function<double(int, double, double)> surface;
        double globalRejection;
        double tolerance; // of the flattened sky about the level, in sample units (the noise is ±2,
                          // which division raises where the surface is low)
    };
    // A cubic contains every quadratic, so it must flatten the bowl to the same tolerance. The
    // plane under division gets 8 because ±2 of noise divided by 0.3 grows to about 6.7.
    const Case cases[] = {
        {"tilted plane, subtraction", 0, 0, 2, plane, 3.0, 4},
        {"tilted plane, division", 0, 1, 2, plane, 3.0, 8},
        {"tilted plane, settings defaults", 0, 0, 2, plane, 0.8, 4},
        {"quadratic, subtraction", 1, 0, 2, bowl, 3.0, 8},
        {"quadratic, division", 1, 1, 2, bowl, 3.0, 8},
        {"quadratic fitted by a cubic", 2, 0, 2, bowl, 3.0, 8},
        {"one plane, quadratic, division", 1, 1, 1, bowl, 3.0, 8},
    };
    for (const Case& c : cases) {
        // The half pixel moves an integer index to the pixel's centre, where the surfaces are
        // defined; noise and stars keep the plain index.
        SCOPED_TRACE(c.name);
        // The level times the surface, with noise and stars.
        auto truth = [&](int ch, double x, double y) { return levels[ch] * c.surface(ch, x + 0.5, y + 0.5); };
        auto image = makeImage(c.layerType, width, height, [&](int ch, double x, double y) {
            return float(truth(ch, x, y) + noise(ch, x, y, 2) + star(x, y));
        });
        const int channels = c.layerType == 2 ? 3 : 1;
        const QVariantMap options = {{"FlattenBackground.enable", true},
                                     {"FlattenBackground.type", c.type},
                                     {"FlattenBackground.fitType", c.fitType},
                                     {"FlattenBackground.globalRejectionFactor", c.globalRejection},
                                     {"FlattenBackground.localRejectionFactor", 3.0}};
        const auto result = run(image, options);
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        // Three medians and three solutions are expected even for the one-plane image, though only
        // lane 0 of its pixels is compared below.
        const QVariantList level = result.outputOptions.value("FlattenBackground.medians.").toList();
        ASSERT_EQ(level.size(), 3);
        // The number of terms of a polynomial in x and y of degree 1, 2 and 3, indexed by fitType.
        const int parameters[] = {3, 6, 10};
        for (const char* key :
             {"FlattenBackground.solutionR.", "FlattenBackground.solutionG.", "FlattenBackground.solutionB."})
            EXPECT_EQ(result.outputOptions.value(key).toList().size(), parameters[c.fitType]) << key;
        if (c.fitType == 0) {
            // The plane itself comes back: red is 800 + 240·(x − 256)/256 − 160·(y − 192)/192.
            const QVariantList red = result.outputOptions.value("FlattenBackground.solutionR.").toList();
            // Coefficients are ordered constant, x, y, in pixel units. The slopes are 0.9375 and
            // about −0.833, and the constant is the value at the origin, 800 · 0.9 = 720. They
            // hold for division too, since the fitted surface is the same.
            EXPECT_NEAR(red[1].toDouble(), 800 * 0.3 / 256, 2e-3);
            EXPECT_NEAR(red[2].toDouble(), -800 * 0.2 / 192, 2e-3);
            EXPECT_NEAR(red[0].toDouble(), 800 * (1 - 0.3 + 0.2), 0.5);
        }

        const auto out = pixels(result.provider);
        ASSERT_EQ(out.size(), width * height);
        double before = 0, after = 0;
        for (std::uint64_t y = 0; y < height; y += 3)
            for (std::uint64_t x = 0; x < width; x += 5) {
                // Stars stand 4000 above the sky and are not part of the background, so they would
                // swamp the worst deviation.
                if (star(double(x), double(y)) > 0)
                    continue;
                for (int ch = 0; ch < channels; ++ch) {
                    const double flat = out[y * width + x][ch];
                    // The reference is the level the step measured, not the level the image was
                    // built with, so the tolerance judges how flat the sky is. Both figures are
                    // worst cases over the sampled pixels, not averages.
                    const double expected = level[ch].toDouble();
                    after = std::max(after, std::fabs(flat - expected));
                    before = std::max(before, std::fabs(truth(ch, double(x), double(y)) - expected));
                }
            }
        EXPECT_LT(after, c.tolerance);
        EXPECT_GT(before, 100); // the surface was there to remove
    }
}

TEST_F(BackgroundColorStepsTest, FlattenBackgroundFailsWithoutASolutionAndRefusesUnknownModels) {
    auto small = colourImage(100, 60, [](int ch, double x, double y) { return float(100 + ch + x + y); });
    // This image is larger than the first, and its cases differ only in fitType, so the refusal
    // must come from the model number and carry the other message.
    auto sky = colourImage(
        256, 192, [](int ch, double x, double y) { return float(500 + ch + x + y + noise(ch, x, y, 2)); });
    struct Case {
        const char* name;
        std::shared_ptr<MOImage> image;
        QVariant fitType;
        QString error;
    };
    const Case cases[] = {
        {"two cells for a plane", small, 0, QStringLiteral("Flatten Background failed to find a solution.")},
        {"a Gaussian model", sky, 3,
         QStringLiteral("Flatten Background failed because of invalid parameters.")},
        {"a negative model", sky, -1,
         QStringLiteral("Flatten Background failed because of invalid parameters.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap options = {{"FlattenBackground.enable", true},
                                     {"FlattenBackground.fitType", c.fitType},
                                     {"FlattenBackground.globalRejectionFactor", 3.0},
                                     {"FlattenBackground.localRejectionFactor", 3.0}};
        expectError(run(c.image, options), options, c.error);
    }
}

// ---- Stored measurements ------------------------------------------------------------------------

class StoredMeasurementsTest : public BackgroundColorStepsTest {
protected:
    // The channels differ by 40, so neutralization has something to shift, and the tilt gives
    // flatten background a surface to fit.
    std::shared_ptr<MOImage> sky() {
        return colourImage(320, 256, [](int ch, double x, double y) {
            return float(900 + 40 * ch + 0.5 * x - 0.25 * y + noise(ch, x, y, 3) + star(x, y));
        });
    }
    // All three measuring steps are on. The fit type is left to its default, a plane: the layer
    // test below expects three coefficients per fit.
    const QVariantMap options = {{"BackgroundNeutralization.enable", true},
                                 {"FlattenBackground.enable", true},
                                 {"FlattenBackground.globalRejectionFactor", 3.0},
                                 {"FlattenBackground.localRejectionFactor", 3.0},
                                 {"ColorBalance.enable", true},
                                 {"ColorBalance.factors", QVariantList{1.2, 1.0, 0.9}}};
};

TEST_F(StoredMeasurementsTest, ASecondRenderMeasuresNothing) {
    auto image = sky();
    // What the chain pulls of a layer that a step measuring nothing filters.
    int passPulls = 0, firstPulls = 0, secondPulls = 0, freshPulls = 0;
    // This is the baseline: a run with a step that measures nothing. Comparing against it spares
    // the test from knowing how often filtering alone pulls the layer.
    countedRun(image, {{"Mirror.enable", true}}, passPulls);
    const auto first = countedRun(image, options, firstPulls);
    ASSERT_TRUE(first.provider) << first.error->localizedDescription().toStdString();
    for (const char* key : {"BackgroundNeutralization.medians.", "BackgroundNeutralization.stamp.",
                            "FlattenBackground.medians.", "FlattenBackground.solutionR.",
                            "FlattenBackground.stamp.", "ColorBalance.medians.", "ColorBalance.stamp."})
        EXPECT_TRUE(first.outputOptions.contains(key)) << key;

    // With the results stored only the chain's own pulls of the layer remain.
    const auto second = countedRun(image, first.outputOptions, secondPulls);
    ASSERT_TRUE(second.provider);
    EXPECT_EQ(secondPulls, passPulls);
    EXPECT_GT(firstPulls, secondPulls);
    EXPECT_EQ(second.outputOptions, first.outputOptions);
    EXPECT_EQ(pixels(second.provider).size(), pixels(first.provider).size());
    const auto a = pixels(first.provider), b = pixels(second.provider);
    // The comparison is bit for bit, so measurements read back from the options must reproduce the
    // first render without any rounding.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float4)));

    // Stored fits that do not read back as the model's surfaces are measured again.
    QVariantMap damaged = first.outputOptions;
    // A plane needs three coefficients and this list has two, while the stamp is left as it was. A
    // matching stamp alone must therefore not be enough for reuse, and the new fit must equal the
    // first one.
    damaged.insert("FlattenBackground.solutionG.", QVariantList{1.0, 2.0});
    const auto repaired = countedRun(image, damaged, freshPulls);
    ASSERT_TRUE(repaired.provider);
    EXPECT_GT(freshPulls, passPulls);
    EXPECT_EQ(repaired.outputOptions, first.outputOptions);
}

TEST_F(StoredMeasurementsTest, ChangesBeforeAStepMeasureItAgain) {
    auto image = sky();
    const auto first = run(image, options);
    ASSERT_TRUE(first.provider);
    // Marks on the stored medians show which survived a change.
    const QVariantList mark = {7.0, 7.0, 7.0};
    const char* groups[] = {"BackgroundNeutralization.medians.", "FlattenBackground.medians.",
                            "ColorBalance.medians."};
    // Only the medians are replaced and the stamps stay, so a mark survives unless its step
    // measures again. No median of a sky near 900 could be 7. Equal marks also cancel the
    // neutralization shift, yet the first case expects reuse, so altered stored values upstream do
    // not count as a change.
    QVariantMap marked = first.outputOptions;
    for (const char* key : groups)
        marked.insert(key, mark);

    struct Case {
        const char* name;
        QVariantMap change;
        bool measured[3]; // neutralization, flatten, balance
    };
    // A change affects the steps that follow it. Switching subtraction to division keeps the
    // fitted surface and level but alters the output, so only the balance measures again. The
    // balance factors are applied about stored medians and need no new measurement.
    const Case cases[] = {
        {"nothing", {}, {false, false, false}},
        {"a later step", {{"Mirror.enable", true}}, {false, false, false}},
        {"the balance factors", {{"ColorBalance.factors", QVariantList{2, 1, 1}}}, {false, false, false}},
        {"subtraction to division", {{"FlattenBackground.type", 1}}, {false, false, true}},
        {"the surface model", {{"FlattenBackground.fitType", 1}}, {false, true, true}},
        {"the local rejection", {{"FlattenBackground.localRejectionFactor", 2.5}}, {false, true, true}},
        {"an earlier step", {{"Crop.enable", true}}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap options = marked;
        // insert() replaces a value already present, so a change overrides the setting of the
        // first run and leaves the other keys alone.
        for (auto it = c.change.cbegin(); it != c.change.cend(); ++it)
            options.insert(it.key(), it.value());
        const auto result = run(image, options);
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        for (int g = 0; g < 3; ++g)
            EXPECT_EQ(result.outputOptions.value(groups[g]) != QVariant(mark), c.measured[g]) << groups[g];
    }
}

TEST_F(StoredMeasurementsTest, EachLayerKeepsItsOwnFitsThroughTheDriver) {
    // Two layers with opposite tilts: each gets its own solution under its own suffix, and a
    // second pass with the stored options keeps them (a mark on layer 1's level survives).
    auto image = MOImage::initWithLayerType(2, 2, 320, 256);
    const double slopes[2] = {0.5, -0.5};
    for (std::size_t l = 0; l < 2; ++l) {
        int c = 0;
        for (const auto& channel : image->layers()[l]->channels()) {
            auto buffer = channel->pixelBuffer();
            PixelBuffer::WriteLock lock(*buffer);
            float* samples = buffer->mutableData();
            for (std::uint64_t y = 0; y < 256; ++y)
                for (std::uint64_t x = 0; x < 320; ++x)
                    samples[y * buffer->rowStride() + x] =
                        float(900 + 40 * c + slopes[l] * double(x) + noise(c, double(x), double(y), 3));
            ++c;
        }
    }
    image->setCanvasWidth(320);
    image->setCanvasHeight(256);
    render::LayerPreprocessRequest request;
    request.context = context;
    request.image = image;
    request.canvasWidth = 320;
    request.canvasHeight = 256;
    request.options = options;
    request.sources.image = QStringLiteral("master-file-digest");
    auto first = render::preprocessLayers(chain, request);
    ASSERT_OK(first);
    const QVariantMap stored = (*first)->renderOptions().value_or(QVariantMap());
    for (int l = 0; l < 2; ++l) {
        const QVariantList red =
            stored.value(QStringLiteral("FlattenBackground.solutionR.L%1").arg(l)).toList();
        ASSERT_EQ(red.size(), 3) << l;
        // Neutralization runs before the fit but only adds a constant per channel, so red keeps
        // the slope it was built with, 0.5 in one layer and −0.5 in the other.
        EXPECT_NEAR(red[1].toDouble(), slopes[l], 0.01) << l;
        EXPECT_TRUE(stored.contains(QStringLiteral("FlattenBackground.stamp.L%1").arg(l))) << l;
    }
    // With the driver every result belongs to a layer; a key without a suffix would be shared by
    // both layers.
    EXPECT_FALSE(stored.contains("FlattenBackground.solutionR."));

    request.options = stored;
    const QVariantList mark = {7.0, 7.0, 7.0};
    // The layer's stamp is untouched, so the mark stays only if layer 1 is not measured again; a
    // new measurement would overwrite it.
    request.options.insert("FlattenBackground.medians.L1", mark);
    auto second = render::preprocessLayers(chain, request);
    ASSERT_OK(second);
    const QVariantMap again = (*second)->renderOptions().value_or(QVariantMap());
    EXPECT_EQ(again.value("FlattenBackground.medians.L1"), QVariant(mark));
    EXPECT_EQ(again.value("FlattenBackground.solutionR.L0"), stored.value("FlattenBackground.solutionR.L0"));
}

// ---- The chain's form rules with these steps -------------------------------------------------------

TEST_F(BackgroundColorStepsTest, FormRulesHoldWithTheRealSteps) {
    const auto standard = AdjustmentChain::standard();
    for (ChainStep step : {ChainStep::BackgroundNeutralization, ChainStep::FlattenBackground,
                           ChainStep::Grayscale, ChainStep::Color, ChainStep::ColorBalance})
        EXPECT_TRUE(standard->hasStep(step)) << render::chainStepInfo(step).title;

    auto gray = rampImage(1, 8, 6);
    auto colour = colourImage(8, 6, [](int ch, double x, double y) { return float(3 * ch + x + 10 * y); });
    const auto formMessage = [](ChainStep step) { return render::formatMismatchMessage(step); };
    // An empty error means the run must succeed, and only then is format compared.
    struct Case {
        const char* name;
        std::shared_ptr<MOImage> image;
        QVariantMap options;
        QString error;
        device::PixelFormat format{};
    };
    // Whether a step may run depends on what the steps before it really produce. Debayer with
    // pattern 0 leaves the single plane as it is, so Color can follow it and Color Balance cannot.
    // Grayscale likewise turns a colour image into a plane that Color accepts.
    const Case cases[] = {
        {"grayscale on one plane", gray, {{"Grayscale.enable", true}}, formMessage(ChainStep::Grayscale)},
        {"neutralization on one plane",
         gray,
         {{"BackgroundNeutralization.enable", true}},
         formMessage(ChainStep::BackgroundNeutralization)},
        {"colour on colour", colour, {{"Color.enable", true}}, formMessage(ChainStep::Color)},
        {"debayer without a pattern, then colour",
         gray,
         {{"Debayer.enable", true}, {"Debayer.pattern", 0}, {"Color.enable", true}},
         {},
         device::PixelFormat::RGBA32Float},
        {"debayer without a pattern, then colour balance",
         gray,
         {{"Debayer.enable", true},
          {"Debayer.pattern", 0},
          {"ColorBalance.enable", true},
          {"ColorBalance.factors", QVariantList{1, 1, 1}}},
         formMessage(ChainStep::ColorBalance)},
        {"grayscale then colour",
         colour,
         {{"Grayscale.enable", true}, {"Color.enable", true}},
         {},
         device::PixelFormat::RGBA32Float},
        {"grayscale alone", colour, {{"Grayscale.enable", true}}, {}, device::PixelFormat::R32Float},
    };
    // The table builds its expected texts with the same function as the chain, so the wording is
    // spelled out once here; otherwise a change to it would go unnoticed.
    EXPECT_EQ(formMessage(ChainStep::ColorBalance),
              QStringLiteral("Color Balance failed because it is only applicable to color images."));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.image, c.options);
        if (!c.error.isEmpty()) {
            expectError(result, c.options, c.error);
            continue;
        }
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        ASSERT_TRUE(result.provider->texture());
        EXPECT_EQ(result.provider->texture()->pixelFormat(), c.format);
    }

    // Grayscale then colour: every channel carries the one plane made from red, green and blue.
    const auto result = run(colour, {{"Grayscale.enable", true}, {"Color.enable", true}});
    ASSERT_TRUE(result.provider);
    const auto out = pixels(result.provider);
    ASSERT_EQ(out.size(), 48u);
    // The image is 8 pixels wide, so i % 8 is x and i / 8 is y. For i = 19 that is (3, 2): red 23,
    // green 26 and blue 29, whose mean is 26.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float plane = out[i][0];
        EXPECT_EQ(out[i][1], plane);
        EXPECT_EQ(out[i][2], plane);
        EXPECT_FLOAT_EQ(plane, float(i % 8 + 10 * (i / 8)) + 3.0f); // the mean of x + 10y + {0, 3, 6}
    }
}

} // namespace
} // namespace nl::test
