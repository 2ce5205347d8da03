// The calibration and cosmetic correction steps of the adjustment chain: the parameters they
// derive from the options and the masters (exposure checks and their order, both scalings, the
// flat level and its refusal), the masters' means kept in the options, exact results on frames of
// the synthetic camera for every combination of masters, agreement with ccdproc on noisy frames,
// and the chain's own rules with the real calibration in it.

#include "../ChainTestSupport.h"
#include "compute/NLCCalibrateTextureFilter.h"
#include "compute/NLCCorrectionTextureFilters.h"
#include "compute/NLCDataTextureProvider.h"
#include "image/SampleValues.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/LayerPreprocessor.h"
#include "render/chain/steps/ChainSteps.h"
#include "support/CalibrationPeer.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/sky/SkyGenerator.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using render::ChainStep;

// Positions of the masters in `Case::masters` and in the synthetic camera's `providers` array, and
// the low-to-high order of its mask bits. The ccdproc test does not use them: there frame 0 is the
// light, so each master sits one place higher.
constexpr int kBias = 0, kDark = 1, kFlat = 2, kDarkflat = 3;

// Holds the shared GPU context and the helpers that turn plain float vectors into textures, send
// them through a chain and read the result back. GoogleTest builds a new fixture for each test, so
// the tests have only the context in common.
class CalibrationStepsTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // A texture of packed rows, one plane (R32Float) or four lanes per pixel (RGBA32Float).
    NLCTextureProviderPtr plane(std::uint64_t width, std::uint64_t height, const std::vector<float>& values,
                                int lanes = 1) {
        // Rows are tightly packed, so the count must match exactly: a 3 × 2 frame of four lanes
        // takes 24 floats. EXPECT is used because ASSERT cannot appear in a function that returns
        // a value.
        EXPECT_EQ(values.size(), width * height * std::uint64_t(lanes));
        auto texture = NLCDataTextureProvider::newTextureWithContext(
            *context, std::as_bytes(std::span(values)),
            lanes == 4 ? device::PixelFormat::RGBA32Float : device::PixelFormat::R32Float, width, height);
        EXPECT_TRUE(texture);
        // After a failed creation the provider wraps a null texture. `run` then asks for a 0 × 0
        // canvas and `samples` returns an empty vector, so neither dereferences it.
        return std::make_shared<NLCSimpleTextureProvider>(texture ? *texture : nullptr);
    }
    // A constant frame of 3 × 2 pixels; four lanes take lane k from `values[k]`.
    NLCTextureProviderPtr constant(std::vector<float> values) {
        // The length of `values` picks the format: 4 gives RGBA32Float, anything else R32Float.
        // Pass one or four values only; two would satisfy the size check in `plane` and still not
        // fit the single-plane format.
        std::vector<float> samples;
        for (int i = 0; i < 6; ++i)
            samples.insert(samples.end(), values.begin(), values.end());
        return plane(3, 2, samples, int(values.size()));
    }

    // Builds a request whose canvas is exactly the light's own size. `options` goes in as the
    // caller wrote it, so tests can compare `outputOptions` with their own map to see what the
    // chain added.
    render::ChainResult run(const render::AdjustmentChain& chain, NLCTextureProviderPtr light,
                            render::ChainDependencies masters, QVariantMap options,
                            render::ChainSources sources = {}) {
        render::ChainRequest request;
        request.context = context;
        request.textureProvider = std::move(light);
        request.dependencies = std::move(masters);
        // `light` has already been moved from, so the texture has to be read through the request.
        const auto texture = request.textureProvider->texture();
        request.canvasWidth = texture ? texture->width() : 0;
        request.canvasHeight = texture ? texture->height() : 0;
        request.options = std::move(options);
        request.sources = std::move(sources);
        return chain.preprocess(request);
    }
    // Same request through the standard chain, for tests that need no steps of their own.
    render::ChainResult run(NLCTextureProviderPtr light, render::ChainDependencies masters,
                            QVariantMap options, render::ChainSources sources = {}) {
        return run(*render::AdjustmentChain::standard(), std::move(light), std::move(masters),
                   std::move(options), std::move(sources));
    }

    // Reads a whole texture back into packed floats, lanes interleaved. It gives an empty vector
    // when there is no provider or no texture, which is why callers assert the size before they
    // index.
    static std::vector<float> samples(const NLCTextureProviderPtr& provider) {
        const auto texture = provider ? provider->texture() : nullptr;
        if (!texture)
            return {};
        // Four bytes per float, so R32Float gives 1 lane and RGBA32Float, at 16 bytes per pixel,
        // gives 4.
        const std::uint64_t lanes = device::bytesPerPixel(texture->pixelFormat()) / 4;
        std::vector<float> values(texture->width() * texture->height() * lanes);
        // The row pitch passed here is the packed one, width · lanes · 4 bytes, so padding in the
        // texture's own rows does not reach `values`.
        EXPECT_TRUE(texture->getBytes(values.data(), texture->width() * lanes * 4,
                                      {0, 0, texture->width(), texture->height()}));
        return values;
    }
};

// Empty when there was no error, so it can be streamed into an assertion message or compared
// without a null check.
QString failureText(const render::ChainResult& result) {
    return result.error ? result.error->localizedDescription() : QString();
}

// ---- Parameters ----------------------------------------------------------------------------------

TEST_F(CalibrationStepsTest, DerivesTheFilterParametersOrRefuses) {
    // The messages are compared word for word, because where several inputs are missing the
    // message is the only sign of which check came first.
    const QString exposureMessage =
        QStringLiteral("Calibration failed because of missing or invalid exposure duration.");
    const QString darkMessage =
        QStringLiteral("Calibration failed because of missing or invalid dark exposure duration.");
    const QString flatMessage =
        QStringLiteral("Calibration failed because of missing or invalid flat exposure duration.");
    const QString darkflatMessage =
        QStringLiteral("Calibration failed because of missing or invalid dark flat exposure duration.");
    const QString insufficient = QStringLiteral("Insufficient information for calibration.");
    const QString invalidLevel = QStringLiteral("Calibration failed because of invalid flat level.");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 120 s over 300 s gives the dark scaling 0.4, and 2 s over 4 s below gives the dark flat
    // scaling 0.5.
    const QVariantMap lightAndDark{{"Calibrate.exposureDuration", 120},
                                   {"Calibrate.exposureDurationDark", 300}};
    const QVariantMap flatAndDarkflat{{"Calibrate.exposureDurationFlat", 2},
                                      {"Calibrate.exposureDurationDarkflat", 4}};
    // Takes `a` by value so the shared maps stay unchanged. For a key found in both, the value
    // from `b` would win; the two maps merged here have no key in common.
    auto merged = [](QVariantMap a, const QVariantMap& b) {
        a.insert(b);
        return a;
    };
    // NaN works as the marker because no real level equals it. The check at the end of the loop
    // must therefore test with `isnan` before it compares.
    constexpr float kNoLevel = std::numeric_limits<float>::signaling_NaN(); // stands for the no-data level

    // Constant masters (bias 1000, dark 1400, flat 20100, dark flat 1200) unless a row says
    // otherwise; colour rows use four-lane masters whose lanes differ.
    struct Case {
        // Rows are positional aggregates, so a new field belongs at the end with a default;
        // inserted earlier, it would shift the values of the longer rows.
        const char* name;
        std::array<bool, 4> masters; // bias, dark, flat, dark flat
        QVariantMap options;
        QString error; // empty: succeeds
        // A scaling of 0 is what the filter reports when no scaling applies, as with a dark that
        // has no bias.
        float darkscaling = 0, darkflatscaling = 0;
        // The level expected in all four lanes of `mean()`. Rows without a flat leave it at the
        // marker; rows that expect an error never read it.
        float level = kNoLevel;
        bool colour = false;
        float flatValue = 20100;
        // 0 leaves the option out altogether. The -999 row sets the option itself and keeps this
        // at 0, which is also the value the filter must then report.
        float pedestal = 0;
    };
    // The level is the flat's mean less its own offset. With bias and dark flat that offset is 0.5
    // · (1200 − 1000) + 1000 = 1100, so the level is 19000; with a bias alone it is 1000, and with
    // neither it is the pedestal. A dark never enters it: flat and dark with pedestal 100 still
    // give 20000. The refused levels are 20100 − 25000 = −4900, 1000 − 1000 = 0 and a NaN.
    const Case cases[] = {
        {"only a bias: no exposure is read", {true, false, false, false}, {}, {}, 0, 0},
        {"bias and dark: light over dark exposure", {true, true, false, false}, lightAndDark, {}, 0.4f, 0},
        {"a dark without a bias is not scaled", {false, true, false, false}, {}, {}, 0, 0},
        {"bias and dark, light exposure absent",
         {true, true, false, false},
         {{"Calibrate.exposureDurationDark", 300}},
         exposureMessage},
        {"bias and dark, light exposure negative",
         {true, true, false, false},
         {{"Calibrate.exposureDuration", -1}, {"Calibrate.exposureDurationDark", 300}},
         exposureMessage},
        {"bias and dark, light exposure not a number",
         {true, true, false, false},
         {{"Calibrate.exposureDuration", nan}, {"Calibrate.exposureDurationDark", 300}},
         exposureMessage},
        {"bias and dark, dark exposure 0",
         {true, true, false, false},
         {{"Calibrate.exposureDuration", 120}, {"Calibrate.exposureDurationDark", 0}},
         darkMessage},
        {"every master and no exposure: the light's is checked first",
         {true, true, true, true},
         {},
         exposureMessage},
        {"every master, flat exposures absent: after the dark's",
         {true, true, true, true},
         lightAndDark,
         flatMessage},
        {"bias, flat and dark flat, dark-flat exposure absent",
         {true, false, true, true},
         {{"Calibrate.exposureDurationFlat", 2}},
         darkflatMessage},
        {"flat and dark flat without a bias: no exposure is read",
         {false, false, true, true},
         {},
         {},
         0,
         0,
         20100 - 1200},
        {"flat and pedestal 100", {false, false, true, false}, {}, {}, 0, 0, 20000, false, 20100, 100},
        {"an unknown pedestal (-999) counts as none",
         {false, false, true, false},
         {{"Calibrate.pedestal", -999.0}},
         {},
         0,
         0,
         20100},
        {"flat and dark, no bias: the pedestal is the flat's offset",
         {false, true, true, false},
         {},
         {},
         0,
         0,
         20000,
         false,
         20100,
         100},
        {"flat and bias", {true, false, true, false}, {}, {}, 0, 0, 20100 - 1000},
        {"bias, flat and dark flat, 2 s and 4 s",
         {true, false, true, true},
         flatAndDarkflat,
         {},
         0,
         0.5f,
         20100 - (0.5f * (1200 - 1000) + 1000)},
        {"every master",
         {true, true, true, true},
         merged(lightAndDark, flatAndDarkflat),
         {},
         0.4f,
         0.5f,
         20100 - (0.5f * (1200 - 1000) + 1000)},
        {"dark flat and bias only", {true, false, false, true}, {}, insufficient},
        {"dark flat alone", {false, false, false, true}, {}, insufficient},
        {"dark flat, bias and dark: the dark's exposures come first",
         {true, true, false, true},
         {},
         exposureMessage},
        {"dark flat, bias and dark with exposures", {true, true, false, true}, lightAndDark, insufficient},
        // A colour flat is normalised by its first channel's level in every lane.
        {"colour flat and bias", {true, false, true, false}, {}, {}, 0, 0, 20100 - 1000, true},
        // A flat level that is not a finite positive number is refused.
        {"pedestal above the flat's level",
         {false, false, true, false},
         {},
         invalidLevel,
         0,
         0,
         kNoLevel,
         false,
         20100,
         25000},
        {"the bias chosen as the flat",
         {true, false, true, false},
         {},
         invalidLevel,
         0,
         0,
         kNoLevel,
         false,
         1000},
        {"a pedestal that is not a number",
         {false, false, true, false},
         {},
         invalidLevel,
         0,
         0,
         kNoLevel,
         false,
         20100,
         std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        // Names the row in each failure message. An ASSERT in this loop leaves the whole test, so
        // the rows after it are then not run.
        SCOPED_TRACE(c.name);
        // Null for a master the row does not name, which is how the chain is told that it is
        // absent.
        auto master = [&](int which, float value) -> NLCTextureProviderPtr {
            if (!c.masters[std::size_t(which)])
                return nullptr;
            // Unequal lanes show which channel the level came from: flat less bias is 19100 in the
            // first lane but 10050 − 500 = 9550 in the second.
            if (c.colour)
                return constant({value, value * 0.5f, value * 0.25f, 1});
            return constant({value});
        };
        render::ChainDependencies masters;
        masters.bias = master(kBias, 1000);
        masters.dark = master(kDark, 1400);
        masters.flat = master(kFlat, c.flatValue);
        masters.darkflat = master(kDarkflat, 1200);
        QVariantMap options = c.options;
        options.insert("Calibrate.enable", true);
        // A NaN compares unequal to 0, so the row with a NaN pedestal does get its option set.
        if (c.pedestal != 0)
            options.insert("Calibrate.pedestal", double(c.pedestal));
        // The light has as many lanes as the masters of its row.
        const auto light = c.colour ? constant({5000, 4000, 3000, 1}) : constant({5000});
        const auto result = run(light, masters, options);

        // A refusal has to leave three marks: no provider, an error of the right domain and code,
        // and the options exactly as handed in, with no mean added by the calibration.
        if (!c.error.isEmpty()) {
            EXPECT_FALSE(result.provider);
            ASSERT_TRUE(result.error);
            EXPECT_TRUE(result.error->is(Error::nightloomDomain, 102));
            EXPECT_EQ(failureText(result), c.error);
            EXPECT_EQ(result.outputOptions, options);
            continue;
        }
        ASSERT_TRUE(result.provider) << failureText(result).toStdString();
        // Calibration is the only step switched on, so the chain's result is the filter itself and
        // its parameters can be read without looking at pixels.
        const auto* filter = dynamic_cast<const NLCCalibrateTextureFilter*>(result.provider.get());
        ASSERT_TRUE(filter);
        EXPECT_EQ(bool(filter->biasTexture()), c.masters[kBias]);
        EXPECT_EQ(bool(filter->darkTexture()), c.masters[kDark]);
        EXPECT_EQ(bool(filter->flatTexture()), c.masters[kFlat]);
        // A row with a dark flat but no flat expects an error and has already left the loop, so
        // here a dark flat comes together with its flat.
        EXPECT_EQ(bool(filter->darkflatTexture()), c.masters[kDarkflat] && c.masters[kFlat]);
        EXPECT_FLOAT_EQ(filter->pedestal(), c.pedestal);
        EXPECT_FLOAT_EQ(filter->darkscaling(), c.darkscaling);
        EXPECT_FLOAT_EQ(filter->darkflatscaling(), c.darkflatscaling);
        // The one level must stand in all four lanes, for single-plane masters as well as colour
        // ones.
        for (int lane = 0; lane < 4; ++lane) {
            // The no-data level is a particular NaN, so it is recognised by `isNoDataSample`; an
            // equality check would fail even on the right value.
            if (std::isnan(c.level))
                EXPECT_TRUE(isNoDataSample(filter->mean()[lane])) << lane;
            else
                EXPECT_FLOAT_EQ(filter->mean()[lane], c.level) << lane;
        }
    }

    // Nothing given: the light itself, not a filter.
    const auto light = constant({5000});
    const auto none = run(light, {}, {{"Calibrate.enable", true}});
    // Compares the pointers: the chain must hand back the same provider object, not a filter that
    // happens to change nothing.
    EXPECT_EQ(none.provider, light);
}

// Follows the stored means through three renders: measured and stored, then reused for the same
// sources, then measured again for the one master whose source changed.
TEST_F(CalibrationStepsTest, TheMastersMeansAreKeptUnderTheirSource) {
    // The first four members are bias, dark, flat and dark flat, in that order; the fifth is not
    // used by the calibration tests.
    const render::ChainDependencies masters{constant({1000}), nullptr, constant({20100}), nullptr, nullptr};
    render::ChainSources sources;
    sources.bias = QStringLiteral("bias-1");
    sources.flat = QStringLiteral("flat-1");
    const QVariantMap options{{"Calibrate.enable", true}};
    const auto first = run(constant({5000}), masters, options, sources);
    ASSERT_TRUE(first.provider);
    // The key ends in its dot here because a single texture is rendered without layers. Rendering
    // an image by layers gives the same keys with L0, L1 after the dot.
    EXPECT_DOUBLE_EQ(first.outputOptions.value("Calibrate.flat.means.").toList().value(0).toDouble(), 20100);
    EXPECT_DOUBLE_EQ(first.outputOptions.value("Calibrate.bias.means.").toList().value(0).toDouble(), 1000);
    // Only masters that were given get an entry.
    EXPECT_FALSE(first.outputOptions.contains("Calibrate.darkflat.means."));

    // A second render reads the stored means instead of measuring: a stored flat mean of 30000
    // (standing in for what an earlier render found) is what the level is made of.
    QVariantMap stored = first.outputOptions;
    // Only the means are replaced; the stamp stays that of "flat-1". The false value tells the two
    // paths apart: reuse gives 30000 − 1000 = 29000, measuring would give 19100.
    stored.insert("Calibrate.flat.means.", QVariantList{30000.0, 30000.0, 30000.0});
    auto second = run(constant({5000}), masters, stored, sources);
    ASSERT_TRUE(second.provider);
    // A cast to a reference throws when the provider is of another type, so the test fails here
    // without a separate null check.
    EXPECT_FLOAT_EQ(dynamic_cast<NLCCalibrateTextureFilter&>(*second.provider).mean()[0], 29000.0f);

    // Another flat version: measured again.
    sources.flat = QStringLiteral("flat-2");
    // `stored` still holds the false 30000 under the old flat's stamp. A level of 20100 − 1000 =
    // 19100 shows that it was passed over.
    const auto third = run(constant({5000}), masters, stored, sources);
    ASSERT_TRUE(third.provider);
    EXPECT_FLOAT_EQ(dynamic_cast<NLCCalibrateTextureFilter&>(*third.provider).mean()[0], 19100.0f);
    EXPECT_NE(third.outputOptions.value("Calibrate.flat.stamp."),
              first.outputOptions.value("Calibrate.flat.stamp."));
    // The bias kept its source, so its stamp must not change along with the flat's.
    EXPECT_EQ(third.outputOptions.value("Calibrate.bias.stamp."),
              first.outputOptions.value("Calibrate.bias.stamp."));
}

// ---- Results on the synthetic camera ----------------------------------------------------------------

// Noise-free frames with column bias, dark current, hot pixels, a response pattern and
// vignetting, every frame on an offset that includes the light's pedestal. For each set of
// masters the result is what is left of the light once each master took out what it knows:
// a bias its offset, a bias and a dark the dark current scaled to the light's exposure, a dark
// alone its own exposure's worth; the flat term likewise, the result then scaled by the level of
// that flat term over it. With all four masters that is the sky through the mean response.
TEST_F(CalibrationStepsTest, EveryCombinationOfMastersOnTheSyntheticCamera) {
    using namespace sky;
    // Each effect is given a nonzero size, so a term that a master wrongly leaves in or takes out
    // shows up in the comparison below.
    Sensor sensor;
    sensor.width = 48;
    sensor.height = 32;
    sensor.biasLevel = 1000;
    sensor.biasColumnSigma = 4;
    sensor.darkCurrent = 0.5;
    sensor.hotPixels = 4;
    sensor.prnu = 0.02;
    sensor.vignetting = 0.3;
    Scene scene;
    scene.skyLevel = 20;
    scene.skyGradientX = 0.05;
    scene.skyGradientY = -0.03;
    scene.flatLevel = 8000;
    const SkyGenerator generator(sensor, scene, 21);
    // The dark is longer than the light and the dark flat longer than the flat. Unscaled they take
    // out too much, which makes the combinations without a bias differ clearly from those with
    // one.
    const double t = 120, td = 300, tf = 2, tdf = 4, pedestal = 100, transparency = 0.9;
    FrameSpec lightSpec = frameSpec(FrameKind::Light, t);
    lightSpec.transparency = transparency;
    const std::uint64_t w = std::uint64_t(sensor.width), h = std::uint64_t(sensor.height);
    // `expected` gives the frame without noise, so the results can be held to float rounding.
    auto frame = [&](const FrameSpec& spec) { return plane(w, h, generator.expected(spec)); };
    const auto light = frame(lightSpec);
    // Must stay in the order of `kBias` to `kDarkflat`, which index it below.
    const NLCTextureProviderPtr providers[4] = {
        frame(frameSpec(FrameKind::Bias, 0)), frame(frameSpec(FrameKind::Dark, td)),
        frame(frameSpec(FrameKind::Flat, tf)), frame(frameSpec(FrameKind::DarkFlat, tdf))};
    // All exposures are set for each combination. A refusal in the loop can therefore only come
    // from the choice of masters, not from a missing time.
    const QVariantMap options{{"Calibrate.enable", true},
                              {"Calibrate.pedestal", pedestal},
                              {"Calibrate.exposureDuration", t},
                              {"Calibrate.exposureDurationDark", td},
                              {"Calibrate.exposureDurationFlat", tf},
                              {"Calibrate.exposureDurationDarkflat", tdf}};

    const double d = sensor.darkCurrent;
    const std::size_t n = std::size_t(w * h);
    // One bit per master: mask 5 is bias and flat. Mask 0 is the light with no masters, where the
    // expected value reduces to the light itself.
    for (int mask = 0; mask < 16; ++mask) {
        const bool B = mask & 1, D = mask & 2, F = mask & 4, DF = mask & 8;
        SCOPED_TRACE(testing::Message()
                     << "bias " << B << ", dark " << D << ", flat " << F << ", dark flat " << DF);
        render::ChainDependencies masters;
        masters.bias = B ? providers[kBias] : nullptr;
        masters.dark = D ? providers[kDark] : nullptr;
        masters.flat = F ? providers[kFlat] : nullptr;
        masters.darkflat = DF ? providers[kDarkflat] : nullptr;
        const auto result = run(light, masters, options);
        // Masks 8 to 11. A dark flat has nothing to correct without a flat, so the chain refuses
        // it whatever else is given.
        if (DF && !F) {
            EXPECT_EQ(failureText(result), QStringLiteral("Insufficient information for calibration."));
            continue;
        }
        ASSERT_TRUE(result.provider) << failureText(result).toStdString();
        const auto out = samples(result.provider);
        ASSERT_EQ(out.size(), n);

        // What each master leaves of the light and of the flat, from the camera's model.
        std::vector<double> lightTerm(n), flatTerm(n);
        // The expected terms come from the camera's model, not from subtracting the frames, so
        // they do not repeat the arithmetic under test.
        for (std::int64_t y = 0; y < sensor.height; ++y) {
            for (std::int64_t x = 0; x < sensor.width; ++x) {
                // The offset varies by column only and already contains the pedestal. `current` is
                // the pixel's full rate, dark current plus any hot-pixel excess.
                const double offset = generator.bias(x), current = d + generator.hotRate(x, y);
                const double response = generator.response(x, y);
                const double signal = t * transparency * response * generator.sky(double(x), double(y));
                const double flatSignal = tf * response * scene.flatLevel;
                const std::size_t i = std::size_t(y * sensor.width + x);
                // With a bias the dark's current can be scaled by t / td and cancels completely. A
                // dark alone takes out the offset and 300 s of current where the light has 120 s:
                // an ordinary pixel ends up at (120 − 300) · 0.5 = −90 beside its signal.
                if (B && D)
                    lightTerm[i] = signal;
                else if (B)
                    lightTerm[i] = signal + t * current;
                else if (D)
                    lightTerm[i] = signal + (t - td) * current;
                else
                    lightTerm[i] = offset - pedestal + signal + t * current;
                // The dark has no part in the flat's term, so D is not tested here. A dark flat
                // alone leaves (2 − 4) s of current, just as an unscaled dark does for the light.
                if (B && DF)
                    flatTerm[i] = flatSignal;
                else if (B)
                    flatTerm[i] = flatSignal + tf * current;
                else if (DF)
                    flatTerm[i] = flatSignal + (tf - tdf) * current;
                else
                    flatTerm[i] = offset - pedestal + flatSignal + tf * current;
            }
        }
        // The mean runs over the finished flat term, so whatever the masters leave in the flat is
        // part of the level too. Starting from 0.0 keeps the sum in double.
        const double level = std::accumulate(flatTerm.begin(), flatTerm.end(), 0.0) / double(n);
        if (B && D && F && DF) {
            // Checks the model against itself: once offset and current are gone, the level must be
            // 2 · 8000 times the mean response.
            EXPECT_NEAR(level, tf * scene.flatLevel * generator.meanResponse(), 1e-6 * level);
        }
        for (std::size_t i = 0; i < n; ++i) {
            // The pedestal is added after the flat's scaling and so is not scaled with it. Masks
            // without a flat get no scaling at all.
            const double expected =
                F ? lightTerm[i] * level / flatTerm[i] + pedestal : lightTerm[i] + pedestal;
            // Float roundings of the frames' magnitudes (about 1000 to 17000 ADU) through the kernel.
            const double scale = (2500 + t * (d + 200)) * (F ? level / flatTerm[i] : 1);
            // The tolerance grows with level over flat, because dividing by a dim, vignetted flat
            // pixel enlarges the rounding error as well. Where that ratio is 1 it is 1e-6 · 26560,
            // about 0.027.
            ASSERT_NEAR(out[i], expected, 1e-6 * scale) << "sample " << i;
        }
        // Restates the full calibration without the flat term: the pixel's response occurs in both
        // light and flat and cancels, so only the mean response remains. A sparse grid is enough,
        // as the loop above has compared each sample.
        if (B && D && F && DF) {
            const double meanResponse = generator.meanResponse();
            for (std::int64_t y = 0; y < sensor.height; y += 7)
                for (std::int64_t x = 0; x < sensor.width; x += 5)
                    EXPECT_NEAR(out[std::size_t(y * sensor.width + x)],
                                transparency * t * generator.sky(double(x), double(y)) * meanResponse +
                                    pedestal,
                                1e-2);
        }
    }
}

// ccdproc on small noisy frames: subtract_bias, subtract_dark with exposure scaling of the
// bias-subtracted dark, flat_correct with the level our step formed.
TEST_F(CalibrationStepsTest, AgreesWithCcdprocOnNoisyFrames) {
    const auto python =
        pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy"), QStringLiteral("ccdproc")});
    // A machine without the Python packages skips the comparison instead of failing it.
    if (!python)
        GTEST_SKIP() << "python3 with ccdproc is not installed";
    const CalibrationFrames camera = noisyCalibrationFrames(64, 40, 8, 2);
    // Order of the frames as used below: light, bias, dark, flat, dark flat.
    const auto& frames = camera.frames;
    const double t = camera.lightExposure, td = camera.darkExposure, tf = camera.flatExposure,
                 tdf = camera.darkflatExposure;
    const std::uint64_t w = camera.width, h = camera.height, n = w * h;
    // No pedestal is set, so nothing is added back to our results before they are compared with
    // the peer's.
    const QVariantMap options{{"Calibrate.enable", true},
                              {"Calibrate.exposureDuration", t},
                              {"Calibrate.exposureDurationDark", td},
                              {"Calibrate.exposureDurationFlat", tf},
                              {"Calibrate.exposureDurationDarkflat", tdf}};
    // Ours: bias; bias and dark; bias, dark and flat; all four. The levels the step formed go to
    // the peer.
    struct Run {
        // The bias is part of each run and so has no flag.
        bool dark, flat, darkflat;
        std::vector<float> out;
        float level = 0;
    };
    // The order must match the four blocks the peer writes, since block c is compared with
    // `runs[c]`.
    Run runs[4] = {
        {false, false, false, {}}, {true, false, false, {}}, {true, true, false, {}}, {true, true, true, {}}};
    // By reference, because the loop stores each run's samples and level for the comparison after
    // it.
    for (Run& r : runs) {
        render::ChainDependencies masters;
        masters.bias = plane(w, h, frames[1]);
        masters.dark = r.dark ? plane(w, h, frames[2]) : nullptr;
        masters.flat = r.flat ? plane(w, h, frames[3]) : nullptr;
        masters.darkflat = r.darkflat ? plane(w, h, frames[4]) : nullptr;
        const auto result = run(plane(w, h, frames[0]), masters, options);
        ASSERT_TRUE(result.provider) << failureText(result).toStdString();
        // Meaningful only for the runs with a flat; the first two hold the no-data level, and only
        // those of runs 2 and 3 are passed on.
        r.level = dynamic_cast<NLCCalibrateTextureFilter&>(*result.provider).mean()[0];
        r.out = samples(result.provider);
        ASSERT_EQ(r.out.size(), n);
    }

    // Giving the peer our level leaves only the arithmetic per pixel to be compared. The level
    // itself is checked by the tests above.
    const PythonRun peer = ccdprocCalibrations(*python, camera, runs[2].level, runs[3].level);
    ASSERT_TRUE(peer.started && peer.exitCode == 0) << peer.errorOutput.toStdString();
    // The peer writes raw doubles, four images of n samples one after the other. The size has to
    // be settled before the bytes are read as an array.
    ASSERT_EQ(std::size_t(peer.output.size()), 4 * n * sizeof(double));
    const auto* theirs = reinterpret_cast<const double*>(peer.output.constData());
    for (std::size_t c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        for (std::size_t i = 0; i < n; ++i) {
            // A few float roundings of the raw magnitudes involved.
            const double scale = std::abs(frames[0][i]) + std::abs(frames[1][i]) + std::abs(frames[2][i]) +
                                 std::abs(theirs[c * n + i]);
            // 1.2e-7 is about the spacing of floats at 1, so this allows some eight roundings: for
            // magnitudes adding up to 5000 the limit is 0.0048. Scaling by the raw frames matters,
            // because a small difference of large samples keeps their rounding error.
            ASSERT_NEAR(runs[c].out[i], theirs[c * n + i], 8 * 1.2e-7 * scale) << "sample " << i;
        }
    }
}

// ---- Cosmetic correction --------------------------------------------------------------------------

TEST_F(CalibrationStepsTest, CosmeticCorrectionTakesItsSettingsAndRepairsHotPixels) {
    struct Case {
        QVariantMap options;
        std::int64_t type;
        float hot, cold;
        bool isCFA;
    };
    // The first row fixes what absent options mean: type 0, both factors 0, not CFA. The second
    // gives each option a value that differs from that default.
    const Case cases[] = {
        {{}, 0, 0, 0, false},
        {{{"CosmeticCorrection.type", 1},
          {"CosmeticCorrection.hotSigmaFactor", 7.5},
          {"CosmeticCorrection.coldSigmaFactor", 3},
          {"CosmeticCorrection.isCFA", true}},
         1,
         7.5f,
         3,
         true},
    };
    for (const Case& c : cases) {
        QVariantMap options = c.options;
        options.insert("CosmeticCorrection.enable", true);
        // Calibration is not enabled, so the correction works on the light directly and its filter
        // is the chain's result.
        const auto result = run(constant({10}), {}, options);
        ASSERT_TRUE(result.provider) << failureText(result).toStdString();
        const auto* filter = dynamic_cast<const NLCCosmeticCorrectionTextureFilter*>(result.provider.get());
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->type(), c.type);
        EXPECT_FLOAT_EQ(filter->hotsigmafactor(), c.hot);
        EXPECT_FLOAT_EQ(filter->coldsigmafactor(), c.cold);
        EXPECT_EQ(filter->isCFA(), c.isCFA);
    }

    // After a bias-only calibration the hot pixels of the synthetic camera keep their extra
    // current; the correction puts their neighbours' mean in their place and leaves the rest.
    using namespace sky;
    Sensor sensor;
    sensor.width = 40;
    sensor.height = 30;
    sensor.hotPixels = 3;
    // Over 60 s these rates add 3000 to 6000 to a pixel, far above the gentle sky gradient around
    // it.
    sensor.hotRateMin = 50;
    sensor.hotRateMax = 100;
    Scene scene;
    scene.skyGradientX = 0.02;
    const SkyGenerator generator(sensor, scene, 4);
    const std::uint64_t w = 40, h = 30;
    const auto light = plane(w, h, generator.expected(frameSpec(FrameKind::Light, 60)));
    const auto bias = plane(w, h, generator.expected(frameSpec(FrameKind::Bias, 0)));
    const QVariantMap options{{"Calibrate.enable", true},
                              {"CosmeticCorrection.enable", true},
                              {"CosmeticCorrection.hotSigmaFactor", 5.0},
                              {"CosmeticCorrection.coldSigmaFactor", 5.0}};
    // Both steps are on and the chain calibrates first, so the correction sees the light with its
    // offset already removed.
    const auto result = run(light, {bias, nullptr, nullptr, nullptr, nullptr}, options);
    ASSERT_TRUE(result.provider) << failureText(result).toStdString();
    const auto out = samples(result.provider);
    ASSERT_EQ(out.size(), w * h);
    // What a bias alone leaves after 60 s. The formula has no response term, so giving this sensor
    // a response pattern or vignetting means adding one here.
    auto calibrated = [&](std::int64_t x, std::int64_t y) {
        return 60 * (generator.sky(double(x), double(y)) + sensor.darkCurrent + generator.hotRate(x, y));
    };
    // Without this count the loop below would pass on an empty list.
    ASSERT_EQ(generator.defects().size(), 3u);
    // The expected value is the plain mean of the eight surrounding pixels, so it relies on the
    // defects lying off the frame's edge.
    for (const Defect& defect : generator.defects()) {
        double sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy)
                    sum += calibrated(defect.x + dx, defect.y + dy);
        EXPECT_NEAR(out[std::size_t(defect.y * sensor.width + defect.x)], sum / 8, 1e-2)
            << defect.x << ", " << defect.y;
    }
    for (std::int64_t y = 0; y < sensor.height; ++y) {
        for (std::int64_t x = 0; x < sensor.width; ++x) {
            // Pixels that are not hot have a rate of exactly 0, so this picks out those the
            // correction must leave alone.
            if (generator.hotRate(x, y) == 0) {
                ASSERT_NEAR(out[std::size_t(y * sensor.width + x)], calibrated(x, y), 1e-2) << x << ", " << y;
            }
        }
    }
}

// ---- The chain's rules with the real calibration ----------------------------------------------------

TEST_F(CalibrationStepsTest, ChainRulesWithTheRealCalibration) {
    // A chain of its own rather than the standard one, so that later steps can be replaced by one
    // that counts its measurements and one that fails.
    render::AdjustmentChain chain;
    render::addCalibrationSteps(chain);
    // Never reset, so the totals below add up over the whole test: 0, then 1, still 1, then 2.
    MeasureLog log;
    chain.setStep(ChainStep::FlattenBackground, measuringStep(log, QStringLiteral("FlattenBackground.")));
    // Fails whenever it runs, but it runs only for options with `Flip.enable`, so the later cases
    // are not affected.
    chain.setStep(ChainStep::Flip, [](render::ChainStepCall&) -> Expected<NLCTextureProviderPtr> {
        return fail(Error::nightloom(102, QStringLiteral("Flip failed because the flip is broken.")));
    });
    const render::ChainDependencies masters{constant({1000}), nullptr, constant({20100}), nullptr, nullptr};
    const QVariantMap calibrate{{"Calibrate.enable", true}};

    // A later step fails: its error, and the means the calibration stored are discarded.
    QVariantMap options = calibrate;
    options.insert("Flip.enable", true);
    auto result = run(chain, constant({5000}), masters, options);
    EXPECT_FALSE(result.provider);
    EXPECT_EQ(failureText(result), QStringLiteral("Flip failed because the flip is broken."));
    // The calibration succeeded here and had means to store. Equal options show that a failed
    // chain returns none of its partial results.
    EXPECT_EQ(result.outputOptions, options);

    // The calibration fails: the chain ends with its message and the options handed in.
    options = calibrate;
    options.insert("FlattenBackground.enable", true);
    // Bias and dark flat without a flat, the combination the calibration refuses.
    result = run(chain, constant({5000}), {constant({1000}), nullptr, nullptr, constant({1200}), nullptr},
                 options);
    EXPECT_EQ(failureText(result), QStringLiteral("Insufficient information for calibration."));
    EXPECT_EQ(result.outputOptions, options);
    // The background step was enabled, so a total of 0 shows that the chain stopped before
    // reaching it.
    EXPECT_EQ(log.total(), 0);

    // Masters given but the switch off: nothing is calibrated.
    const auto light = constant({5000});
    result = run(chain, light, masters, {});
    EXPECT_EQ(result.provider, light);

    // A measurement after the calibration is kept while the masters stay, and made again when
    // another flat is chosen; it sees the calibrated image.
    render::ChainSources sources;
    sources.image = QStringLiteral("light");
    sources.bias = QStringLiteral("bias-1");
    sources.flat = QStringLiteral("flat-1");
    // `options` still enables calibration and background flattening from the case above, without
    // the failing flip.
    result = run(chain, constant({5000}), masters, options, sources);
    ASSERT_TRUE(result.provider) << failureText(result).toStdString();
    EXPECT_EQ(log.total(), 1);
    // 4000 is the calibrated value; a median of 5000 would mean that the raw light had been
    // measured.
    EXPECT_NEAR(result.outputOptions.value("FlattenBackground.medians.").toList().value(0).toDouble(), 4000,
                1);
    EXPECT_FLOAT_EQ(samples(result.provider).at(0), 4000.0f); // (5000 − 1000) · 19100 / 19100
    // Feeds the previous output options back in, as a second render would. The stored median then
    // saves the measurement and the total stays at 1.
    result = run(chain, constant({5000}), masters, result.outputOptions, sources);
    EXPECT_EQ(log.total(), 1);
    sources.flat = QStringLiteral("flat-2");
    // Flat and level rise together, so the result is still 4000. With the old flat's mean it would
    // be 4000 · 19100 / 39100, about 1954.
    const render::ChainDependencies brighter{constant({1000}), nullptr, constant({40100}), nullptr, nullptr};
    result = run(chain, constant({5000}), brighter, result.outputOptions, sources);
    // The image's source is the same as before; the changed flat alone makes the stored median
    // stale.
    EXPECT_EQ(log.total(), 2);
    EXPECT_FLOAT_EQ(samples(result.provider).at(0), 4000.0f);
}

TEST_F(CalibrationStepsTest, EachLayerIsCalibratedWithTheSameLayerOfItsMasters) {
    // Two layers; the masters' layers differ, so each layer's level and result are its own.
    auto image = [](std::vector<float> values) {
        // One layer per value, each a constant 4 × 3 plane.
        auto made = MOImage::initWithLayerType(1, std::int64_t(values.size()), 4, 3);
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto buffer = made->layers()[i]->channels()[0]->pixelBuffer();
            PixelBuffer::WriteLock lock(*buffer);
            // `rowStride` counts samples, not bytes, and may exceed the width, so rows are
            // addressed through it.
            for (std::uint64_t y = 0; y < 3; ++y)
                for (std::uint64_t x = 0; x < 4; ++x)
                    buffer->mutableData()[y * buffer->rowStride() + x] = values[i];
        }
        made->setCanvasWidth(4);
        made->setCanvasHeight(3);
        return made;
    };
    render::LayerPreprocessRequest request;
    request.context = context;
    // Layers are matched by position: 5000 goes with bias 1000 and flat 20100, 9000 with bias 1000
    // and flat 10100.
    request.image = image({5000, 9000});
    request.bias = image({1000, 1000});
    request.flat = image({20100, 10100});
    request.canvasWidth = 4;
    request.canvasHeight = 3;
    request.options = {{"Calibrate.enable", true}};
    auto outcome = render::preprocessLayers(*render::AdjustmentChain::standard(), request);
    ASSERT_OK(outcome);
    const QVariantMap stored = (*outcome)->renderOptions().value_or(QVariantMap());
    // Each layer's means have their own key, so one layer's entry cannot replace the other's.
    EXPECT_DOUBLE_EQ(stored.value("Calibrate.flat.means.L0").toList().value(0).toDouble(), 20100);
    EXPECT_DOUBLE_EQ(stored.value("Calibrate.flat.means.L1").toList().value(0).toDouble(), 10100);
    // Each layer must use its own level: 19100 over 19100 and 9100 over 9100. With the first
    // layer's level the second would come out at 8000 · 19100 / 9100, about 16791.
    const float expected[2] = {4000, 8000}; // flat level over flat is 1 in both layers
    for (std::size_t i = 0; i < 2; ++i) {
        auto buffer = (*outcome)->layers()[i]->channels()[0]->pixelBuffer();
        PixelBuffer::ReadLock lock(*buffer);
        EXPECT_FLOAT_EQ(buffer->data()[0], expected[i]) << i;
    }
}

// The calibrated layer holds the rendered texture's memory itself (rows padded as the texture's
// are, no copy made), with every sample right; the light and its masters are left as they were,
// and two renders of one light hold separate memory.
TEST_F(CalibrationStepsTest, TheCalibratedLayerHoldsTheRenderedMemory) {
    constexpr std::uint64_t w = 13, h = 5; // rows of 52 bytes; textures pad them to 64
    // Fills a one-layer image from a function of x and y. The lock is held until the function
    // returns.
    auto image = [&](auto value) {
        auto made = MOImage::initWithLayerType(1, 1, std::int64_t(w), std::int64_t(h));
        auto buffer = made->layers()[0]->channels()[0]->pixelBuffer();
        PixelBuffer::WriteLock lock(*buffer);
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x)
                buffer->mutableData()[y * buffer->rowStride() + x] = value(x, y);
        made->setCanvasWidth(std::int64_t(w));
        made->setCanvasHeight(std::int64_t(h));
        return made;
    };
    // Different at each pixel, as x stays below 100: (3, 2) gives 2203. A row read with the wrong
    // stride therefore cannot go unnoticed.
    const auto lightValue = [](std::uint64_t x, std::uint64_t y) { return float(2000 + 100 * y + x); };
    // Odd columns are bright and even ones dark, so a shift by one column changes the result
    // strongly.
    const auto flatValue = [](std::uint64_t x, std::uint64_t) { return x % 2 ? 30000.0f : 10000.0f; };
    render::LayerPreprocessRequest request;
    request.context = context;
    request.image = image(lightValue);
    request.bias = image([](auto, auto) { return 1000.0f; });
    request.flat = image(flatValue);
    request.canvasWidth = std::int64_t(w);
    request.canvasHeight = std::int64_t(h);
    request.options = {{"Calibrate.enable", true}};
    // Uses each buffer's own stride, so one helper reads the padded result as well as the inputs.
    const auto sample = [](const std::shared_ptr<MOImage>& made, std::uint64_t x, std::uint64_t y) {
        auto buffer = made->layers()[0]->channels()[0]->pixelBuffer();
        PixelBuffer::ReadLock lock(*buffer);
        return buffer->data()[y * buffer->rowStride() + x];
    };

    auto first = render::preprocessLayers(*render::AdjustmentChain::standard(), request);
    ASSERT_OK(first);
    // The first outcome is kept alive meanwhile. Had it been released, its memory could be handed
    // out again and the pointer comparison below would prove nothing.
    auto second = render::preprocessLayers(*render::AdjustmentChain::standard(), request);
    ASSERT_OK(second);
    const auto firstBuffer = (*first)->layers()[0]->channels()[0]->pixelBuffer();
    const auto secondBuffer = (*second)->layers()[0]->channels()[0]->pixelBuffer();
    EXPECT_EQ(firstBuffer->width(), w);
    // 64 bytes of padded row make 16 floats, where packed rows would give 13.
    EXPECT_EQ(firstBuffer->rowStride(), 16u) << "the texture's rows, not a copy";
    EXPECT_NE(firstBuffer->data(), secondBuffer->data());
    // Level: mean(F) − mean(B), a flat of 6 bright and 7 dark columns per row and a bias of 1000.
    const double level = (6 * 30000.0 + 7 * 10000.0) / 13 - 1000;
    // The level is 250000 / 13 − 1000, about 18230.77. Pixel (0, 0) becomes 1000 · 18230.77 /
    // 9000, about 2025.64, and its bright neighbour (1, 0) becomes 1001 · 18230.77 / 29000, about
    // 629.28.
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            const double expected = (lightValue(x, y) - 1000.0) * level / (flatValue(x, y) - 1000.0);
            EXPECT_NEAR(sample(*first, x, y), expected, 1e-5 * expected) << x << ", " << y;
            // Exact equality is intended: the same inputs through the same kernel must give the
            // same floats.
            EXPECT_EQ(sample(*second, x, y), sample(*first, x, y));
            // Read after both renders, so a calibration that wrote into its inputs would show here
            // and on the next line.
            EXPECT_EQ(sample(request.image, x, y), lightValue(x, y));
            EXPECT_EQ(sample(request.flat, x, y), flatValue(x, y));
        }
}

} // namespace
} // namespace nl::test
