/*
 * Checks the compute filter that calibrates a light frame with bias, dark, flat and dark flat
 * masters. Each test creates the filter with the masters it has and null for the others, sets a
 * provider for the light frame and reads the rendered samples back as floats. The choice of kernel
 * and the dirty flag come first, then the arithmetic against a double-precision reference, then
 * invalid samples, colour lanes and mismatched sizes. The last two tests use synthetic camera
 * frames, compared with the known sky signal and with ccdproc.
 */
#include "ComputeTestSupport.h"
#include "PlaneTestSupport.h"
#include "compute/NLCCalibrateTextureFilter.h"
#include "support/CalibrationPeer.h"
#include "support/PythonPeer.h"
#include "support/sky/SkyGenerator.h"

#include <bit>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::planeProvider;
using test::planeTexture;

// The context is the shared one, while the fixture object is new for each test. pixel() makes a
// one-sample master for tests where only its presence or a single value matters.
class CalibrationFilterTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
    device::TexturePtr pixel(float v = 1) { return planeTexture(context, 1, 1, {v}); }
};

// Runs through all 16 combinations of the four masters. A dark flat counts only together with a
// flat, so two combinations give no filter and the other 14 share eleven kernels.
TEST_F(CalibrationFilterTest, ChoosesTheKernelOnceFromTheMastersGiven) {
    struct Case {
        bool bias, dark, flat, darkflat;
        const char* kernel; // null: no filter
    };
    const Case cases[] = {
        {false, false, false, false, nullptr},
        {false, false, false, true, nullptr}, // a dark flat alone is dropped: nothing is left
        {true, false, false, false, "calibrateWithBias"},
        {true, false, false, true, "calibrateWithBias"}, // dark flat without flat dropped
        {false, true, false, false, "calibrateWithDark"},
        {false, true, false, true, "calibrateWithDark"},
        {true, true, false, false, "calibrateWithBiasDark"},
        {true, true, false, true, "calibrateWithBiasDark"},
        {false, false, true, false, "calibrateWithFlat"},
        {true, false, true, false, "calibrateWithBiasFlat"},
        {false, true, true, false, "calibrateWithDarkFlat"},
        {true, true, true, false, "calibrateWithBiasDarkFlat"},
        {false, false, true, true, "calibrateWithFlatDarkflat"},
        {true, false, true, true, "calibrateWithBiasFlatDarkflat"},
        {false, true, true, true, "calibrateWithDarkFlatDarkflat"},
        {true, true, true, true, "calibrateWithBiasDarkFlatDarkflat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bias << c.dark << c.flat << c.darkflat);
        auto filter = NLCCalibrateTextureFilter::initWithContext(
            context, c.bias ? pixel() : nullptr, c.dark ? pixel() : nullptr, c.flat ? pixel() : nullptr,
            c.darkflat ? pixel() : nullptr, 0, 0, 0, device::float4{1, 1, 1, 1});
        // With no usable master the factory returns null, so callers must check the result before
        // they set a provider.
        if (!c.kernel) {
            EXPECT_FALSE(filter);
            continue;
        }
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->kernelFunction()->name(), QString::fromLatin1(c.kernel));
        // A dark flat given without a flat is not just ignored by the kernel: the filter does not
        // hold its texture either.
        EXPECT_EQ(bool(filter->darkflatTexture()), c.darkflat && c.flat);
    }
}

// The kernel is fixed at creation by which masters were given. Later setters replace the texture
// but neither choose another kernel nor ask for a new rendering, so the caller has to mark the
// filter dirty itself.
TEST_F(CalibrationFilterTest, NewMasterTexturesKeepTheKernelAndDoNotMarkDirty) {
    auto filter = NLCCalibrateTextureFilter::initWithContext(
        context, pixel(100), nullptr, pixel(600), nullptr, 0, 0, 0, device::float4{500, 500, 500, 500});
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 1, 1, {1100}));
    EXPECT_FLOAT_EQ(test::filterOutput(*filter)[0], 1000.0f); // (1100 − 100) · 500 / 500

    filter->setFlatTexture(pixel(1100));
    filter->setDarkTexture(pixel(50)); // the kernel has no dark term: stays unused
    EXPECT_FALSE(filter->dirty());
    EXPECT_EQ(filter->kernelFunction()->name(), "calibrateWithBiasFlat");
    // Needed for the new flat to take effect: the setters above left the filter clean after its
    // first rendering.
    filter->setDirty(true);
    EXPECT_FLOAT_EQ(test::filterOutput(*filter)[0], 500.0f); // (1100 − 100) · 500 / 1000

    // Unlike the textures, a new pedestal marks the filter dirty by itself. With a bias master it
    // is only added at the end: 500 + 7 = 507.
    filter->setPedestal(7);
    EXPECT_TRUE(filter->dirty());
    EXPECT_FLOAT_EQ(test::filterOutput(*filter)[0], 507.0f);
}

// The per-pixel arithmetic as the render pipeline forms its parameters: raw masters (bias
// included), darkscaling k_d, darkflatscaling k_f, pedestal P and the flat level m.
struct Masters {
    bool bias, dark, flat, darkflat;
};

// Works in double precision as the yardstick for the kernels. isValid is set on every path, and
// the returned value means something only when it is true.
double referenceCalibration(const Masters& m, double l, double b, double d, double f, double df, double p,
                            double kd, double kf, double level, bool& isValid) {
    // Without bias and dark, the pedestal is the offset taken off the light. A bias or dark master
    // contains the offset already, so it replaces the pedestal in the subtraction; in every case
    // the pedestal is added back at the end.
    double light = l - p;
    if (m.bias && m.dark)
        light = l - b - kd * (d - b);
    else if (m.dark)
        light = l - d;
    else if (m.bias)
        light = l - b;
    if (!m.flat) {
        isValid = true;
        return light + p;
    }
    // The flat follows the same pattern, with the dark flat in the role of the dark: f = 9000, b =
    // 1000, df = 1100 and kf = 0.5 give 9000 − 1000 − 50 = 7950.
    double flat = f - p;
    if (m.bias && m.darkflat)
        flat = f - b - kf * (df - b);
    else if (m.darkflat)
        flat = f - df;
    else if (m.bias)
        flat = f - b;
    isValid = flat > 0;
    // Dividing by the flat removes the response of the single pixel, and multiplying by the level
    // brings the result back to the scale of the light. The pedestal is added after that, so it is
    // not scaled.
    return light * level / flat + p;
}

TEST_F(CalibrationFilterTest, ElevenFormulasOnRandomFrames) {
    const std::uint64_t w = 37, h = 11; // more than one band of thread groups along x
    // The fixed seed gives the same frames on every run with the same library, so a failing sample
    // can be found again.
    std::mt19937_64 random(7);
    const auto light = test::uniformPlane(random, w * h, 1500, 9000);
    const auto bias = test::uniformPlane(random, w * h, 900, 1100);
    const auto dark = test::uniformPlane(random, w * h, 1000, 1400);
    // Flats start at 5000, far above the largest bias and dark flat, so the corrected flat stays
    // positive in all eleven formulas. The check of isValid below relies on this; wider ranges
    // could break it.
    const auto flat = test::uniformPlane(random, w * h, 5000, 30000);
    const auto darkflat = test::uniformPlane(random, w * h, 950, 1150);
    // kd and kf differ, so a kernel that mixed up the two factors would miss the expected values.
    const float pedestal = 123.5f, kd = 0.4f, kf = 0.5f, level = 20000;
    const Masters combinations[] = {
        {true, false, false, false}, {false, true, false, false}, {true, true, false, false},
        {false, false, true, false}, {true, false, true, false},  {false, true, true, false},
        {true, true, true, false},   {false, false, true, true},  {true, false, true, true},
        {false, true, true, true},   {true, true, true, true},
    };
    for (const Masters& m : combinations) {
        auto filter = NLCCalibrateTextureFilter::initWithContext(
            context, m.bias ? planeTexture(context, w, h, bias) : nullptr,
            m.dark ? planeTexture(context, w, h, dark) : nullptr,
            m.flat ? planeTexture(context, w, h, flat) : nullptr,
            m.darkflat ? planeTexture(context, w, h, darkflat) : nullptr, pedestal, kd, kf,
            device::float4{level, level, level, level});
        ASSERT_TRUE(filter);
        SCOPED_TRACE(filter->kernelFunction()->name().toStdString());
        filter->setProvider(planeProvider(context, w, h, light));
        const auto out = test::filterOutput(*filter);
        ASSERT_EQ(out.size(), w * h);
        for (std::size_t i = 0; i < out.size(); ++i) {
            bool isValid = false;
            const double expected = referenceCalibration(m, light[i], bias[i], dark[i], flat[i], darkflat[i],
                                                         pedestal, kd, kf, level, isValid);
            ASSERT_TRUE(isValid);
            // The relative part allows for float rounding in the kernel, the absolute part for
            // results near zero. An expected value of 10000 may be off by 0.1 + 0.001.
            ASSERT_NEAR(out[i], expected, 1e-5 * std::abs(expected) + 1e-3) << "sample " << i;
        }
    }
}

TEST_F(CalibrationFilterTest, InvalidInputsAndFlatsNotAboveZeroGiveInvalidSamples) {
    // Column by column: a good sample, then each way of failing.
    const float nd = noDataSample(), nan = std::nanf(""), big = 1e30f;
    const std::vector<float> light{5000, nd, 5000, 5000, 5000, 5000, 5000};
    const std::vector<float> bias{1000, 1000, nan, 1000, 1000, 1000, 1000};
    const std::vector<float> dark{1100, 1100, 1100, big, 1100, 1100, 1100};
    const std::vector<float> flat{9000, 9000, 9000, 9000, 1000, 900, 9000};
    const std::vector<float> darkflat{
        1000, 1000, 1000, 1000, 1000, 1000, -std::numeric_limits<float>::infinity()};
    auto filter = NLCCalibrateTextureFilter::initWithContext(
        context, planeTexture(context, 7, 1, bias), planeTexture(context, 7, 1, dark),
        planeTexture(context, 7, 1, flat), planeTexture(context, 7, 1, darkflat), 0, 1, 1,
        device::float4{8000, 8000, 8000, 8000});
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 7, 1, light));
    const auto out = test::filterOutput(*filter);
    ASSERT_EQ(out.size(), 7u);
    // With both factors 1, the light becomes 5000 − 1000 − 100 = 3900 and the flat 9000 − 1000 − 0
    // = 8000, equal to the level, so 3900 is left.
    EXPECT_FLOAT_EQ(out[0], (5000.0f - 1100.0f) * 8000.0f / 8000.0f);
    // Compared as bits, since the sample must be exactly the no-data pattern; any other NaN or a
    // large number would not do.
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), kNoDataPattern) << "column " << i;
}

// Four values make one pixel, and each colour lane has its own flat level. A lane whose flat fails
// loses only its own sample. The fourth lane must pass unchanged, although bias, flat, level and
// pedestal all hold values for it that would alter it.
TEST_F(CalibrationFilterTest, ColourLanesUseTheirOwnMeanAndKeepAlpha) {
    const std::vector<float> light{2000, 3000, 4000, 0.5f};
    const std::vector<float> bias{1000, 1000, 1000, 1};
    const std::vector<float> flat{2000, 3000, 1000, 1};
    auto filter = NLCCalibrateTextureFilter::initWithContext(
        context, planeTexture(context, 1, 1, bias, 4), nullptr, planeTexture(context, 1, 1, flat, 4), nullptr,
        10, 0, 0, device::float4{100, 200, 300, 400});
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 1, 1, light, 4));
    const auto out = test::filterOutput(*filter);
    ASSERT_EQ(out.size(), 4u);
    // 2000 − 1000 = 1000 of light over a flat of 1000 at level 100, plus the pedestal: 110. The
    // next lane gives 210 in the same way.
    EXPECT_FLOAT_EQ(out[0], 1000.0f * 100 / 1000 + 10);
    EXPECT_FLOAT_EQ(out[1], 2000.0f * 200 / 2000 + 10);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[2]), kNoDataPattern) << "flat − bias = 0";
    EXPECT_EQ(out[3], 0.5f);
}

// The light is 3 × 2 and the bias 2 × 2, so only the width falls short. Creation still succeeds,
// because the size of the light is known only through the provider; the error appears when the
// texture is asked for.
TEST_F(CalibrationFilterTest, AMasterSmallerThanTheLightFailsThePass) {
    auto filter =
        NLCCalibrateTextureFilter::initWithContext(context, planeTexture(context, 2, 2, {1, 1, 1, 1}),
                                                   nullptr, nullptr, nullptr, 0, 0, 0, device::float4{});
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 3, 2, std::vector<float>(6, 5)));
    const auto texture = filter->texture();
    ASSERT_TRUE(filter->error());
    EXPECT_TRUE(test::computeErrorLines().last().contains("smaller than the light frame"));
    // Even after the error a texture comes back, and it must hold no-data samples throughout, so
    // that nobody mistakes its contents for a picture.
    std::vector<float> values = test::textureFloats(texture);
    for (float v : values)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), kNoDataPattern);
}

// Noise-free frames of the synthetic camera: with the masters of the render pipeline's
// parameters, calibration leaves t·τ·S·meanResponse + P, whatever the vignetting, response
// pattern, column bias, dark current and hot pixels.
TEST_F(CalibrationFilterTest, RemovesBiasDarkAndFlatResponseOfTheSyntheticCamera) {
    using namespace test::sky;
    Sensor sensor;
    sensor.width = 96;
    sensor.height = 64;
    sensor.biasColumnSigma = 4;
    sensor.darkCurrent = 0.5;
    sensor.hotPixels = 6;
    sensor.coldPixels = 3;
    sensor.prnu = 0.02;
    sensor.vignetting = 0.3;
    Scene scene;
    scene.skyLevel = 20;
    scene.skyGradientX = 0.05;
    scene.skyGradientY = -0.03;
    scene.flatLevel = 8000;
    const SkyGenerator generator(sensor, scene, 11);
    // Exposures of light, dark, flat and dark flat. They differ on purpose of scaling: the dark is
    // scaled by 120 / 300 = 0.4 and the dark flat by 2 / 4 = 0.5.
    const double t = 120, td = 300, tf = 2, tdf = 4, pedestal = 50;
    FrameSpec lightSpec = frameSpec(FrameKind::Light, t);
    lightSpec.transparency = 0.9;
    const auto light = generator.expected(lightSpec);
    const auto bias = generator.expected(frameSpec(FrameKind::Bias, 0));
    const auto dark = generator.expected(frameSpec(FrameKind::Dark, td));
    const auto flat = generator.expected(frameSpec(FrameKind::Flat, tf));
    const auto darkflat = generator.expected(frameSpec(FrameKind::DarkFlat, tdf));
    auto mean = [](const std::vector<float>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    };
    const double kf = tf / tdf;
    // The flat level is the mean of the flat after its bias and scaled dark current are removed,
    // the same correction the kernel applies to each sample. If the two differed, the result would
    // be off by a constant factor.
    const float m = float(mean(flat) - (kf * (mean(darkflat) - mean(bias)) + mean(bias)));
    // What remains of the flat is its exposure times the flat level times the mean response, here
    // 2 · 8000 = 16000 times that mean, within 0.1 %.
    EXPECT_NEAR(m, tf * scene.flatLevel * generator.meanResponse(), 1e-3 * m);

    const std::uint64_t w = std::uint64_t(sensor.width), h = std::uint64_t(sensor.height);
    auto filter = NLCCalibrateTextureFilter::initWithContext(
        context, planeTexture(context, w, h, bias), planeTexture(context, w, h, dark),
        planeTexture(context, w, h, flat), planeTexture(context, w, h, darkflat), float(pedestal),
        float(t / td), float(kf), device::float4{m, m, m, m});
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, w, h, light));
    const auto out = test::filterOutput(*filter);
    ASSERT_EQ(out.size(), w * h);
    const double meanResponse = generator.meanResponse();
    for (std::int64_t y = 0; y < sensor.height; ++y) {
        for (std::int64_t x = 0; x < sensor.width; ++x) {
            // The response of a pixel is in both light and flat and cancels; the level puts the
            // mean response in its place. The factor before the sky is 0.9 · 120 = 108.
            const double expected =
                lightSpec.transparency * t * generator.sky(double(x), double(y)) * meanResponse + pedestal;
            ASSERT_NEAR(out[std::size_t(y * sensor.width + x)], expected, 2e-4 * expected) << x << ", " << y;
        }
    }
}

// ccdproc on small noisy frames of the synthetic camera: subtract_bias, subtract_dark with the
// exposure scaling of the bias-subtracted dark, flat_correct with our flat level.
TEST_F(CalibrationFilterTest, AgreesWithCcdprocOnNoisyFrames) {
    const auto python = test::pythonWithModules(
        {QStringLiteral("numpy"), QStringLiteral("astropy"), QStringLiteral("ccdproc")});
    // ccdproc is an optional tool on the machine, so its absence skips the test instead of failing
    // it.
    if (!python)
        GTEST_SKIP() << "python3 with ccdproc is not installed";
    const test::CalibrationFrames frames = test::noisyCalibrationFrames(64, 48, 5, 1);
    const auto &light = frames.light(), &bias = frames.bias(), &dark = frames.dark(), &flat = frames.flat(),
               &darkflat = frames.darkflat();
    auto mean = [](const std::vector<float>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    };
    const float kd = float(frames.lightExposure / frames.darkExposure);
    const float kf = float(frames.flatExposure / frames.darkflatExposure);
    // Each flat level has to fit the masters used: this one is for a flat corrected by the bias
    // alone, the next for one corrected by the scaled dark flat too.
    const float mBiasFlat = float(mean(flat) - mean(bias));
    const float mAll = float(mean(flat) - (kf * (mean(darkflat) - mean(bias)) + mean(bias)));

    const std::uint64_t w = frames.width, h = frames.height, n = w * h;
    const test::PythonRun run = test::ccdprocCalibrations(*python, frames, mBiasFlat, mAll);
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    // The output is four planes of n doubles, one after the other. The size is checked before the
    // cast because the loops below read all 4 · n values.
    ASSERT_EQ(std::size_t(run.output.size()), 4 * n * sizeof(double));
    const auto* peer = reinterpret_cast<const double*>(run.output.constData());

    struct Case {
        bool dark, flat, darkflat;
        float m;
    };
    // The order must match the planes written by the peer, since case c is compared with peer[c *
    // n + i]. A bias is given in every case, so the dark is scaled by kd.
    const Case cases[] = {{false, false, false, 0},
                          {true, false, false, 0},
                          {true, true, false, mBiasFlat},
                          {true, true, true, mAll}};
    for (std::size_t c = 0; c < 4; ++c) {
        const Case& k = cases[c];
        auto filter = NLCCalibrateTextureFilter::initWithContext(
            context, planeTexture(context, w, h, bias), k.dark ? planeTexture(context, w, h, dark) : nullptr,
            k.flat ? planeTexture(context, w, h, flat) : nullptr,
            k.darkflat ? planeTexture(context, w, h, darkflat) : nullptr, 0, kd, kf,
            device::float4{k.m, k.m, k.m, k.m});
        ASSERT_TRUE(filter);
        SCOPED_TRACE(filter->kernelFunction()->name().toStdString());
        filter->setProvider(planeProvider(context, w, h, light));
        const auto out = test::filterOutput(*filter);
        ASSERT_EQ(out.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            // A few float roundings of the raw magnitudes involved.
            const double scale = std::abs(light[i]) + std::abs(bias[i]) + std::abs(dark[i]) +
                                 std::abs(double(peer[c * n + i]));
            // The subtractions cancel leading digits, so the error depends on the size of the raw
            // samples and not of the result. A scale of 10000 allows a difference of about 0.01.
            ASSERT_NEAR(out[i], peer[c * n + i], 8 * 1.2e-7 * scale) << "sample " << i;
        }
    }
}

} // namespace
} // namespace nl
