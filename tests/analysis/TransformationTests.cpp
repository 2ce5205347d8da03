#include "analysis/Transformation.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

constexpr float kTolerance = 1e-5f;

void expectCoefficients(const MappingCoefficients& actual, const MappingCoefficients& expected,
                        const char* what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], kTolerance) << what << " [" << i << "]";
}

std::shared_ptr<PixelBuffer> planeOf(std::uint64_t width, std::uint64_t height,
                                     float (*value)(std::int64_t x, std::int64_t y)) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) { *p = value(x, y); });
    return buffer;
}

float sampleAt(const PixelBuffer& buffer, std::int64_t x, std::int64_t y) {
    PixelBuffer::ReadLock lock(buffer);
    return *buffer.data(x, y);
}

TEST(TransformationTest, CoefficientsOfTheConstructors) {
    const float a = 0.3f;
    const double s = std::sin(double(a));
    const double c = std::cos(double(a));
    const float cx = 40, cy = 25, tx = 3, ty = -2, sx = 2, sy = 0.5f;
    struct Case {
        const char* what;
        Transformation t;
        MappingCoefficients ax, ay;
    } cases[] = {
        {"translation", Transformation::initWithTranslation(0, tx, ty), {-tx, 1, 0}, {-ty, 0, 1}},
        {"scale", Transformation::initWithScale(1, sx, sy), {0, 1 / sx, 0}, {0, 0, 1 / sy}},
        {"rotation",
         Transformation::initWithRotation(0, cx, cy, a),
         {float(cy * s + cx - cx * c), float(c), float(-s)},
         {float(cy - cx * s - cy * c), float(s), float(c)}},
        {"translation and rotation",
         Transformation::initWithTranslationRotation(0, tx, ty, cx, cy, a),
         {float(cy * s + cx - cx * c - tx), float(c), float(-s)},
         {float(cy - cx * s - cy * c - ty), float(s), float(c)}},
        // Only the diagonal terms are divided by the scale.
        {"translation, rotation and scale",
         Transformation::initWithTranslationRotationScale(1, tx, ty, cx, cy, a, sx, sy),
         {float(cy * s + cx - cx * c - tx), float(c / sx), float(-s)},
         {float(cy - cx * s - cy * c - ty), float(s), float(c / sy)}},
        {"coefficients", Transformation::initWithCoefficients(1, {1, 2, 3}, {4, 5, 6}), {1, 2, 3}, {4, 5, 6}},
    };
    for (const Case& k : cases) {
        expectCoefficients(k.t.ax(), k.ax, k.what);
        expectCoefficients(k.t.ay(), k.ay, k.what);
    }
    Transformation reset = Transformation::initWithTranslation(1, 5, 5);
    reset.resetTransformation(0);
    EXPECT_EQ(reset.interpolation(), 0);
    expectCoefficients(reset.ax(), {0, 0, 0}, "reset");
}

TEST(TransformationTest, TranslationsMoveContentByTheOffset) {
    for (const std::int64_t interpolation : {0, 1}) {
        const auto input =
            planeOf(32, 8, [](std::int64_t x, std::int64_t y) { return x == 10 && y == 4 ? 100.0f : 0.0f; });
        PixelBuffer output(32, 8);
        ASSERT_TRUE(Transformation::initWithTranslation(interpolation, 5, 0)
                        .transformFrom(*input, output)
                        .has_value());
        EXPECT_EQ(sampleAt(output, 15, 4), 100.0f) << interpolation;
        EXPECT_EQ(sampleAt(output, 10, 4), 0.0f) << interpolation;
        // Samples whose source lies left of the input get the no-data pattern.
        EXPECT_TRUE(isNoDataSample(sampleAt(output, 4, 4))) << interpolation;
        EXPECT_EQ(sampleAt(output, 5, 4), 0.0f) << interpolation;
        EXPECT_EQ(output.nlocks(), 0u);
    }
}

TEST(TransformationTest, LinearMappingsSampleAtPixelCentres) {
    const auto input = planeOf(20, 20, [](std::int64_t x, std::int64_t y) { return float(x + 100 * y); });
    PixelBuffer output(20, 20);
    // The output pixel centred at (10.5, 10.5) samples the input at (5.5, 7.5).
    ASSERT_TRUE(Transformation::initWithCoefficients(0, {-5, 1, 0}, {-3, 0, 1})
                    .transformFrom(*input, output)
                    .has_value());
    EXPECT_EQ(sampleAt(output, 10, 10), 705.0f);

    // A mirror reverses every row exactly, without losing a column.
    ASSERT_TRUE(Transformation::initWithCoefficients(0, {20, -1, 0}, {0, 0, 1})
                    .transformFrom(*input, output)
                    .has_value());
    for (std::int64_t x = 0; x < 20; ++x)
        EXPECT_EQ(sampleAt(output, x, 3), float(19 - x + 300)) << x;

    // Bilinear halfway between two centres is their mean.
    ASSERT_TRUE(Transformation::initWithTranslation(1, 0.5f, 0).transformFrom(*input, output).has_value());
    EXPECT_FLOAT_EQ(sampleAt(output, 10, 2), 209.5f);
}

TEST(TransformationTest, RotatingForthAndBackGivesTheImageBack) {
    // A smooth star field: Gaussian blobs, so that bilinear resampling stays close.
    const auto input = planeOf(128, 128, [](std::int64_t x, std::int64_t y) {
        const double dx = double(x) - 60.3;
        const double dy = double(y) - 70.8;
        const double ex = double(x) - 80.0;
        const double ey = double(y) - 50.0;
        return float(1000 * std::exp(-(dx * dx + dy * dy) / 200.0) +
                     500 * std::exp(-(ex * ex + ey * ey) / 300.0));
    });
    PixelBuffer rotated(128, 128);
    PixelBuffer back(128, 128);
    const float angle = 0.35f;
    ASSERT_TRUE(
        Transformation::initWithRotation(1, 64, 64, angle).transformFrom(*input, rotated).has_value());
    ASSERT_TRUE(Transformation::initWithRotation(1, 64, 64, -angle).transformFrom(rotated, back).has_value());
    double worst = 0;
    for (std::int64_t y = 34; y < 94; ++y)
        for (std::int64_t x = 34; x < 94; ++x)
            worst = std::max(worst, double(std::fabs(sampleAt(back, x, y) - sampleAt(*input, x, y))));
    EXPECT_LT(worst, 10.0); // 1 % of the peak
    // The rotation moved the content: the rotated image differs in the middle.
    EXPECT_GT(std::fabs(sampleAt(rotated, 60, 70) - sampleAt(*input, 60, 70)), 50.0f);
}

TEST(TransformationTest, OutputTakesItsOwnSize) {
    const auto input = planeOf(4, 4, [](std::int64_t x, std::int64_t) { return float(x); });
    PixelBuffer output(8, 2);
    ASSERT_TRUE(Transformation::initWithScale(0, 2, 2).transformFrom(*input, output).has_value());
    const float expected[] = {0, 0, 1, 1, 2, 2, 3, 3};
    for (std::int64_t x = 0; x < 8; ++x)
        EXPECT_EQ(sampleAt(output, x, 1), expected[x]) << x;
}

TEST(TransformationTest, UnknownInterpolationsAreRefused) {
    const auto input = planeOf(4, 4, [](std::int64_t, std::int64_t) { return 1.0f; });
    PixelBuffer output(4, 4);
    devlog::ScopedCapture capture;
    const auto result = Transformation::initWithTranslation(7, 1, 1).transformFrom(*input, output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), Error::adjustmentError);
    EXPECT_EQ(capture.messages().size(), 1);
    EXPECT_FALSE(output.hasStorage());
}

} // namespace
} // namespace nl
