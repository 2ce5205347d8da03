/*
 * Checks how Transformation derives its coefficients and how transformFrom uses them to fill an
 * output buffer from an input buffer. The coefficients map an output pixel centre to the input
 * position it reads. Expected samples come from planes whose values encode their position, from a
 * second resampling path, or from star centres measured before and after a turn. Fits are made
 * between sample indices and must be converted to the edge-based convention first. The last tests
 * cover refusals and failed passes, which must return an error and leave the output as it was.
 */
#include "analysis/Transformation.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"
#include "platform/device/CommandBuffer.h"
#include "support/ExpectedAssertions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The largest coefficient compared is about 20, where neighbouring floats are roughly 2e-6 apart,
// so this absolute tolerance leaves room for a few rounding steps.
constexpr float kTolerance = 1e-5f;

// Element 0 is the constant, 1 the factor of the output column and 2 the factor of the output row.
// Mismatches do not stop the loop, so a failure shows all three.
void expectCoefficients(const MappingCoefficients& actual, const MappingCoefficients& expected,
                        const char* what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], kTolerance) << what << " [" << i << "]";
}

// The value parameter is a plain function pointer, so lambdas passed here cannot capture anything.
std::shared_ptr<PixelBuffer> planeOf(std::uint64_t width, std::uint64_t height,
                                     float (*value)(std::int64_t x, std::int64_t y)) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) { *p = value(x, y); });
    return buffer;
}

// Reads the value while the lock is held and releases the lock on return, so calls leave no lock
// behind.
float sampleAt(const PixelBuffer& buffer, std::int64_t x, std::int64_t y) {
    PixelBuffer::ReadLock lock(buffer);
    return *buffer.data(x, y);
}

TEST(TransformationTest, CoefficientsOfTheConstructors) {
    const float a = 0.3f;
    // Sine and cosine are taken in double precision and rounded to float only once, in the
    // finished expected coefficient.
    const double s = std::sin(double(a));
    const double c = std::cos(double(a));
    const float cx = 40, cy = 25, tx = 3, ty = -2, sx = 2, sy = 0.5f;
    // Because the mapping leads back from output to input, a shift of 3 is stored as -3 and a
    // scale of 2 as 1 / 2. The rotation constants keep the centre in place: with a = 0.3 the x
    // constant is about 9.17, and at (40, 25) it gives 9.17 + 38.21 - 7.39 = 40 again.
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
    // Reset does not restore the identity. The x factor, which was 1 for the translation, becomes
    // 0 as well, and the interpolation is taken from the argument.
    reset.resetTransformation(0);
    EXPECT_EQ(reset.interpolation(), 0);
    expectCoefficients(reset.ax(), {0, 0, 0}, "reset");
}

TEST(TransformationTest, TranslationsMoveContentByTheOffset) {
    // A shift by whole pixels lands on sample centres, so bilinear interpolation must return the
    // very same values as nearest sample.
    for (const std::int64_t interpolation : {0, 1}) {
        const auto input =
            planeOf(32, 8, [](std::int64_t x, std::int64_t y) { return x == 10 && y == 4 ? 100.0f : 0.0f; });
        PixelBuffer output(32, 8);
        ASSERT_OK(Transformation::initWithTranslation(interpolation, 5, 0).transformFrom(*input, output));
        // Output column 15 has its centre at 15.5 and reads 15.5 - 5 = 10.5, the centre of the
        // bright input column.
        EXPECT_EQ(sampleAt(output, 15, 4), 100.0f) << interpolation;
        EXPECT_EQ(sampleAt(output, 10, 4), 0.0f) << interpolation;
        // Samples whose source lies left of the input get the no-data pattern.
        EXPECT_TRUE(isNoDataSample(sampleAt(output, 4, 4))) << interpolation;
        // Column 5 reads input column 0 and is the first with a source; column 4 would read column
        // -1.
        EXPECT_EQ(sampleAt(output, 5, 4), 0.0f) << interpolation;
        // Neither the transformation nor the reads above may leave a lock on the output.
        EXPECT_EQ(output.nlocks(), 0u);
    }
}

TEST(TransformationTest, LinearMappingsSampleAtPixelCentres) {
    // Each value names its own position: 705 can only come from column 5 of row 7. The values are
    // whole numbers that a float holds exactly.
    const auto input = planeOf(20, 20, [](std::int64_t x, std::int64_t y) { return float(x + 100 * y); });
    PixelBuffer output(20, 20);
    // The output pixel centred at (10.5, 10.5) samples the input at (5.5, 7.5).
    ASSERT_OK(Transformation::initWithCoefficients(0, {-5, 1, 0}, {-3, 0, 1}).transformFrom(*input, output));
    EXPECT_EQ(sampleAt(output, 10, 10), 705.0f);

    // A mirror reverses every row exactly, without losing a column.
    ASSERT_OK(Transformation::initWithCoefficients(0, {20, -1, 0}, {0, 0, 1}).transformFrom(*input, output));
    // The constant is 20 rather than 19: column 0 reads 20 - 0.5 = 19.5, the centre of column 19,
    // and row 3 adds 300.
    for (std::int64_t x = 0; x < 20; ++x)
        EXPECT_EQ(sampleAt(output, x, 3), float(19 - x + 300)) << x;

    // Bilinear halfway between two centres is their mean.
    ASSERT_OK(Transformation::initWithTranslation(1, 0.5f, 0).transformFrom(*input, output));
    // Column 10 reads 10.5 - 0.5 = 10, midway between the centres 9.5 and 10.5 of the columns
    // holding 209 and 210.
    EXPECT_FLOAT_EQ(sampleAt(output, 10, 2), 209.5f);
}

TEST(TransformationTest, RotatingForthAndBackGivesTheImageBack) {
    // A smooth star field: Gaussian blobs, so that bilinear resampling stays close.
    const auto input = planeOf(128, 128, [](std::int64_t x, std::int64_t y) {
        // Dividing by 200 means 2σ² = 200, a sigma of 10 pixels, which is wide enough that
        // straight lines between neighbouring samples follow the curve closely.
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
    // Both passes turn about the same centre by opposite angles, so together they are the identity
    // apart from the loss of interpolating twice.
    ASSERT_OK(Transformation::initWithRotation(1, 64, 64, angle).transformFrom(*input, rotated));
    ASSERT_OK(Transformation::initWithRotation(1, 64, 64, -angle).transformFrom(rotated, back));
    double worst = 0;
    // Only the middle is compared. Its corners are about 42 pixels from the centre (64, 64),
    // inside the 64 to the nearest edge, so no turn takes them out of the plane and no no-data
    // samples mix in.
    for (std::int64_t y = 34; y < 94; ++y)
        for (std::int64_t x = 34; x < 94; ++x)
            worst = std::max(worst, double(std::fabs(sampleAt(back, x, y) - sampleAt(*input, x, y))));
    EXPECT_LT(worst, 10.0); // 1 % of the peak
    // The rotation moved the content: the rotated image differs in the middle.
    EXPECT_GT(std::fabs(sampleAt(rotated, 60, 70) - sampleAt(*input, 60, 70)), 50.0f);
}

TEST(TransformationTest, TheImageDocumentsResamplingGivesTheSameSamples) {
    // The image document resamples on the CPU with the row loop the transform filter runs.
    const auto input = planeOf(301, 173, [](std::int64_t x, std::int64_t y) {
        return float(std::sin(double(x) * 0.21) * std::cos(double(y) * 0.13) * 100);
    });
    for (const std::int64_t interpolation : {0, 1}) {
        const Transformation t = Transformation::initWithTranslationRotationScale(interpolation, 3.3f, -7.1f,
                                                                                  150, 86, 0.3f, 1.2f, 0.9f);
        // The output size differs from the input in both directions, so a mix-up of the two sizes
        // would show.
        PixelBuffer filtered(290, 180);
        PixelBuffer resampled(290, 180);
        ASSERT_OK(t.transformFrom(*input, filtered));
        // Takes the coefficients from t itself, so any difference must come from the sampling and
        // not from deriving the mapping a second time.
        ASSERT_OK(resampleLinear(*input, resampled, t.ax(), t.ay(), interpolation));
        PixelBuffer::ReadLock a(filtered);
        PixelBuffer::ReadLock b(resampled);
        // Comparing bytes demands identical bits, which is stricter than a tolerance and also
        // works for any NaN, as those never compare equal by value.
        EXPECT_EQ(std::memcmp(filtered.data(), resampled.data(), 290 * 180 * sizeof(float)), 0)
            << interpolation;
    }
}

TEST(TransformationTest, OutputTakesItsOwnSize) {
    const auto input = planeOf(4, 4, [](std::int64_t x, std::int64_t) { return float(x); });
    // The transformation fills the output at the size it was given; it does not derive a size from
    // the scale.
    PixelBuffer output(8, 2);
    ASSERT_OK(Transformation::initWithScale(0, 2, 2).transformFrom(*input, output));
    // Column 3 reads 3.5 / 2 = 1.75, inside input column 1, and column 4 reads 4.5 / 2 = 2.25,
    // inside column 2.
    const float expected[] = {0, 0, 1, 1, 2, 2, 3, 3};
    for (std::int64_t x = 0; x < 8; ++x)
        EXPECT_EQ(sampleAt(output, x, 1), expected[x]) << x;
}

TEST(TransformationTest, CentredMappingsBecomeResamplingMappings) {
    // c' = c + ½(1 − a − b); a and b stay.
    struct Case {
        const char* what;
        // Both hold the constant, the column factor and the row factor. The mirror gives 19 + ½(1
        // + 1 - 0) = 20 and half size gives 0 + ½(1 - 2 - 0) = -0.5. A pure translation needs no
        // correction, since 1 - 1 - 0 = 0.
        std::array<double, 3> centred, resampling;
    } cases[] = {
        {"identity", {0, 1, 0}, {0, 1, 0}},
        {"translation", {3.25, 1, 0}, {3.25, 1, 0}},
        {"mirror of 20 columns", {19, -1, 0}, {20, -1, 0}},
        {"half size", {0, 2, 0}, {-0.5, 2, 0}},
        {"double size", {0, 0.5, 0}, {0.25, 0.5, 0}},
        {"quarter turn, column from row", {0, 0, 1}, {0, 0, 1}},
        {"general", {4, 0.8, -0.3}, {4.25, 0.8, -0.3}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resamplingMappingFromCentredMapping(c.centred), c.resampling) << c.what;
}

TEST(TransformationTest, FitsBecomeCoefficientsInTheResamplingConvention) {
    // With factors 1 and 0 the half-pixel correction vanishes, so the two fitted shifts appear
    // unchanged as constants.
    PointFit shift(PointFit::translate);
    shift.par()[0] = 5;
    shift.par()[1] = -2;
    const auto shifted = Transformation::initWithFit(1, shift);
    ASSERT_OK(shifted);
    EXPECT_EQ(shifted->interpolation(), 1);
    expectCoefficients(shifted->ax(), {5, 1, 0}, "translation x");
    expectCoefficients(shifted->ay(), {-2, 0, 1}, "translation y");

    PointFit general(PointFit::affine);
    // The two constants come first, then the factors for x, then those for y. The correction makes
    // them 10 + 0.5 * 0.3 = 10.15 and 20 + 0.5 * (-0.2) = 19.9.
    const double p[] = {10, 20, 0.9, -0.2, 0.1, 1.1};
    std::copy(std::begin(p), std::end(p), general.par());
    const auto mapped = Transformation::initWithFit(0, general);
    ASSERT_OK(mapped);
    expectCoefficients(mapped->ax(), {10 + 0.5f * (1 - 0.9f + 0.2f), 0.9f, -0.2f}, "affine x");
    expectCoefficients(mapped->ay(), {20 + 0.5f * (1 - 0.1f - 1.1f), 0.1f, 1.1f}, "affine y");

    // Must exist before the call, so that the one message logged with the refusal is caught and
    // counted.
    devlog::ScopedCapture capture;
    const auto refused = Transformation::initWithFit(0, PointFit(8));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), Error::adjustmentError);
    EXPECT_EQ(capture.messages().size(), 1);
}

// Gaussian stars whose centres, as a star finder gives them, sit on integer sample positions.
struct StarField {
    std::vector<Point> stars;
    std::shared_ptr<PixelBuffer> image;
};

StarField starField(std::uint64_t width, std::uint64_t height) {
    StarField field;
    // A fixed start value gives the same stars on each run, so the tolerances below meet the same
    // data.
    std::uint32_t state = 2024;
    const auto next = [&state] {
        // The unsigned product wraps modulo 2^32, which is well defined. The next line drops the
        // low eight bits and divides the remaining 24 by 2^24, giving a value in [0, 1).
        state = state * 1664525u + 1013904223u;
        return double(state >> 8) / double(1 << 24);
    };
    // One star per 20-pixel cell, so that no measuring window sees a neighbour.
    for (std::uint64_t y = 20; y + 10 < height; y += 20)
        for (std::uint64_t x = 20; x + 10 < width; x += 20)
            field.stars.push_back({double(x) + 6 * (next() - 0.5), double(y) + 6 * (next() - 0.5)});
    field.image = std::make_shared<PixelBuffer>(width, height);
    field.image->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* v) {
        double sum = 10;
        for (const Point& s : field.stars) {
            const double dx = double(x) - s.x;
            const double dy = double(y) - s.y;
            // A peak of 1000 and a sigma of 1.3 pixels on the background of 10. The tails are
            // negligible at the edge of the measuring window.
            sum += 1000 * std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3));
        }
        *v = float(sum);
    });
    return field;
}

// The intensity-weighted centre above the background in an 11 × 11 window, in sample indices.
Point centroid(const PixelBuffer& buffer, Point near) {
    PixelBuffer::ReadLock lock(buffer);
    // The window is centred on the nearest whole sample. There is no range check, so the position
    // must lie at least five samples inside every edge.
    const std::int64_t cx = std::lround(near.x);
    const std::int64_t cy = std::lround(near.y);
    double sum = 0, sx = 0, sy = 0;
    for (std::int64_t y = cy - 5; y <= cy + 5; ++y)
        for (std::int64_t x = cx - 5; x <= cx + 5; ++x) {
            // Removes the background of 10 that starField adds. Left in, its 121 equal samples
            // would pull the result towards the middle of the window.
            const double v = double(*buffer.data(x, y)) - 10;
            sum += v;
            sx += v * double(x);
            sy += v * double(y);
        }
    return {sx / sum, sy / sum};
}

TEST(TransformationTest, FittedTurnsPutEveryStarAtItsTurnedPosition) {
    const std::uint64_t width = 96;
    const std::uint64_t height = 64;
    const StarField field = starField(width, height);
    struct Case {
        const char* what;
        std::uint64_t outputWidth, outputHeight;
        // Leads from a star's index in the input to its index in the output. With w = 96 and h =
        // 64 the point (20, 30) goes to (75, 33) in the half turn and to (33, 20) in the quarter
        // turn, whose output has width and height exchanged.
        Point (*turn)(Point p, double w, double h);
    } cases[] = {
        {"half turn (meridian flip)", width, height,
         [](Point p, double w, double h) {
             return Point{w - 1 - p.x, h - 1 - p.y};
         }},
        {"quarter turn", height, width,
         [](Point p, double, double h) {
             return Point{h - 1 - p.y, p.x};
         }},
    };
    for (const Case& c : cases) {
        // Fit the mapping from the turned positions (the output) onto the stars (the input).
        PointFitData pairs(field.stars.size(), false);
        for (std::size_t i = 0; i < field.stars.size(); ++i) {
            const Point turned = c.turn(field.stars[i], double(width), double(height));
            // The turned position is the independent variable and the original star the value to
            // be fitted, because transformFrom needs the way back from output to input. Swapping
            // them would fit the inverse turn.
            pairs.x()[i] = turned.x;
            pairs.y()[i] = turned.y;
            pairs.vx()[i] = field.stars[i].x;
            pairs.vy()[i] = field.stars[i].y;
        }
        // An affine fit can represent both turns exactly, and eight stars give more equations than
        // its six unknowns.
        PointFit fit(PointFit::affine);
        ASSERT_TRUE(fit.fit(pairs)) << c.what;
        for (const std::int64_t interpolation : {0, 1}) {
            const auto transformation = Transformation::initWithFit(interpolation, fit);
            ASSERT_OK(transformation);
            PixelBuffer output(c.outputWidth, c.outputHeight);
            ASSERT_OK(transformation->transformFrom(*field.image, output));
            // Unconverted, the fitted coefficients sample a whole pixel off.
            PixelBuffer unconverted(c.outputWidth, c.outputHeight);
            // For the half turn the fit finds x = 95 - i between indices. Used as it is, it reads
            // 95 - (i + 0.5), the centre of column 94 - i, one column too low.
            ASSERT_TRUE(Transformation::initWithCoefficients(
                            interpolation,
                            {float((*fit.xsolution())[0]), float((*fit.xsolution())[1]),
                             float((*fit.xsolution())[2])},
                            {float((*fit.ysolution())[0]), float((*fit.ysolution())[1]),
                             float((*fit.ysolution())[2])})
                            .transformFrom(*field.image, unconverted)
                            .has_value());
            double worstUnconverted = 0;
            for (const Point& star : field.stars) {
                // The centre is measured in the input as well instead of taking the known star
                // position, so the small bias of the centroid window is present on both sides.
                const Point measured = centroid(*field.image, star);
                const Point expected = c.turn(measured, double(width), double(height));
                const Point found = centroid(output, expected);
                EXPECT_NEAR(found.x, expected.x, 0.01) << c.what << " " << interpolation;
                EXPECT_NEAR(found.y, expected.y, 0.01) << c.what << " " << interpolation;
                const Point off = centroid(unconverted, expected);
                worstUnconverted =
                    std::max(worstUnconverted, std::hypot(off.x - expected.x, off.y - expected.y));
            }
            // Shows that the comparison can detect a one-pixel shift. The half turn is off in both
            // directions, about 1.41, and the quarter turn in one, about 1, so 0.9 suits both.
            EXPECT_GT(worstUnconverted, 0.9) << c.what << " " << interpolation;
        }
    }
}

TEST(TransformationTest, UnknownInterpolationsAreRefused) {
    const auto input = planeOf(4, 4, [](std::int64_t, std::int64_t) { return 1.0f; });
    PixelBuffer output(4, 4);
    devlog::ScopedCapture capture;
    // Construction accepts the number 7; the refusal comes only when the transformation runs.
    const auto result = Transformation::initWithTranslation(7, 1, 1).transformFrom(*input, output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), Error::adjustmentError);
    EXPECT_EQ(capture.messages().size(), 1);
    // The refusal comes before the output is given any storage.
    EXPECT_FALSE(output.hasStorage());
}

TEST(TransformationTest, AFailedComputePassIsAFailureAndLeavesTheOutput) {
    const auto input = planeOf(16, 16, [](std::int64_t x, std::int64_t) { return float(x); });
    PixelBuffer output(16, 16);
    // Fills the output with a known value, so that any sample written by the failing passes would
    // show.
    output.mutableDataUsingBlock([](std::int64_t, std::int64_t, float* v) { *v = 5; });
    devlog::ScopedCapture capture;
    device::CommandBuffer::failBuffers("NLCTransformTextureFilter", 1,
                                        Error::nightloom(Error::adjustmentError, "Device lost"));
    const auto result = Transformation::initWithTranslation(1, 2, 3).transformFrom(*input, output);
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
    // injected failure would remain for later passes.
    device::CommandBuffer::clearInjectedFailures();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().localizedDescription(), "Device lost");
    for (std::int64_t x = 0; x < 16; ++x)
        EXPECT_EQ(sampleAt(output, x, 7), 5.0f) << "nothing read back from a failed pass";

    // An input without samples gives the filter nothing to read.
    const auto empty = Transformation::initWithTranslation(1, 2, 3).transformFrom(PixelBuffer(0, 0), output);
    ASSERT_FALSE(empty.has_value());
    // The refused empty input has not touched the output either.
    EXPECT_EQ(sampleAt(output, 3, 3), 5.0f);

    // The same transformation without the injected failure succeeds.
    ASSERT_OK(Transformation::initWithTranslation(0, 2, 3).transformFrom(*input, output));
    // Column 9 reads 9.5 - 2 = 7.5, in input column 7, whose value is its column number; the row
    // does not matter.
    EXPECT_EQ(sampleAt(output, 9, 7), 7.0f);
}

} // namespace
} // namespace nl
