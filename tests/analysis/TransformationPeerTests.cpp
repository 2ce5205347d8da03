// Transformation, which runs the transform filter on the shared compute context, against
// scipy.ndimage.affine_transform: the same mapping, moved by half a sample to ndimage's
// convention of sample centres on integers, gives the same samples within 1e-5 by nearest sample
// and bilinearly. Skips when Debian's python3 with numpy
// and scipy is not installed.

#include "analysis/Transformation.h"
#include "image/SampleValues.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Each case runs through the filter and through the Python script, once per interpolation order,
// on the same float samples. The loop then recomputes where each output sample reads the input, to
// decide whether the two results may be compared there.
TEST(TransformationPeerTest, SamplesAgreeWithScipyAffineTransform) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("scipy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and scipy is not installed";

    const std::uint64_t width = 83;
    const std::uint64_t height = 61;
    PixelBuffer input(width, height);
    input.mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* v) {
        *v = float(0.5 + 0.3 * std::sin(double(x) / 6.0) * std::cos(double(y) / 4.5) + 0.002 * double(x + y));
    });
    // The script gets the plane as raw floats without gaps. Rows are appended one by one because
    // rowStride, counted in floats, may be larger than width.
    QByteArray samples;
    {
        // The inner block ends the read lock before the transformations use the input.
        PixelBuffer::ReadLock lock(input);
        for (std::uint64_t y = 0; y < height; ++y)
            samples.append(reinterpret_cast<const char*>(input.data() + y * input.rowStride()),
                           qsizetype(width * sizeof(float)));
    }

    struct Case {
        const char* what;
        Transformation t;
        std::uint64_t outputWidth, outputHeight;
    };
    // Coefficients lead from the output to the input and measure from pixel edges. That is why the
    // mirror starts at width, not width - 1: output column 0 has its centre at 0.5 and reads 83 -
    // 0.5 = 82.5, the centre of the last column.
    const std::vector<Case> cases = {
        {"turn by 0.5° about the centre, shifted",
         Transformation::initWithTranslationRotation(0, 3.3f, -2.1f, 41.5f, 30.5f, 0.00872665f), width,
         height},
        {"turn by 37°", Transformation::initWithRotation(0, 20, 35, 0.645772f), width, height},
        {"mirror", Transformation::initWithCoefficients(0, {float(width), -1, 0}, {0, 0, 1}), width, height},
        {"half turn", Transformation::initWithCoefficients(0, {float(width), -1, 0}, {float(height), 0, -1}),
         width, height},
        {"enlarged", Transformation::initWithScale(0, 1.7f, 1.3f), 120, 90},
        {"reduced", Transformation::initWithScale(0, 0.6f, 0.45f), 50, 30},
        {"general", Transformation::initWithCoefficients(0, {-4.2f, 0.93f, 0.17f}, {6.1f, -0.21f, 1.08f}), 70,
         70},
    };
    for (const Case& c : cases) {
        const auto& ax = c.t.ax();
        const auto& ay = c.t.ay();
        // Our mapping samples X = ax0 + ax1·(i + ½) + ax2·(j + ½) with sample i covering [i, i + 1);
        // with centres on integers it is X − ½ at (i, j). ndimage works in (row, column).
        const double offsetX = double(ax[0]) + 0.5 * (double(ax[1]) + double(ax[2]) - 1);
        // For the mirror offsetX is 83 + 0.5 * (-1 + 0 - 1) = 82 and offsetY is 0 + 0.5 * (0 + 1 -
        // 1) = 0, so output column 0 reads input column 82 of the same row.
        const double offsetY = double(ay[0]) + 0.5 * (double(ay[1]) + double(ay[2]) - 1);
        for (const std::int64_t order : {0, 1}) {
            // A copy, because the cases are const and were all built with interpolation 0.
            Transformation t = c.t;
            t.setInterpolation(order);
            PixelBuffer output(c.outputWidth, c.outputHeight);
            ASSERT_OK(t.transformFrom(input, output));
            // The matrix goes over in (row, column) order: ay before ax, and within each the
            // factor of the row before that of the column. The offsets follow the same order.
            // Seventeen significant digits bring a double back unchanged.
            const QStringList args{QString::number(width),
                                   QString::number(height),
                                   QString::number(c.outputWidth),
                                   QString::number(c.outputHeight),
                                   QString::number(order),
                                   QString::number(double(ay[2]), 'g', 17),
                                   QString::number(double(ay[1]), 'g', 17),
                                   QString::number(double(ax[2]), 'g', 17),
                                   QString::number(double(ax[1]), 'g', 17),
                                   QString::number(offsetY, 'g', 17),
                                   QString::number(offsetX, 'g', 17)};
            const test::PythonRun run = test::runPython(
                *python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/analysis/peers/affine_transform_peer.py"), args,
                samples);
            ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
            // Checked before the memcpy below, which copies as many bytes as the script wrote and
            // would otherwise run past the vector.
            ASSERT_EQ(std::uint64_t(run.output.size()), c.outputWidth * c.outputHeight * sizeof(float))
                << c.what;
            std::vector<float> reference(c.outputWidth * c.outputHeight);
            std::memcpy(reference.data(), run.output.constData(), std::size_t(run.output.size()));

            PixelBuffer::ReadLock lock(output);
            std::uint64_t compared = 0;
            std::uint64_t mismatched = 0;
            double worst = 0;
            for (std::uint64_t j = 0; j < c.outputHeight; ++j)
                for (std::uint64_t i = 0; i < c.outputWidth; ++i) {
                    // Our buffer steps by its row stride, while the script's output is packed and
                    // steps by outputWidth.
                    const float ours = output.data()[j * output.rowStride() + i];
                    // Positions in double precision, centres on integers.
                    const double X = offsetX + double(ax[1]) * double(i) + double(ax[2]) * double(j);
                    const double Y = offsetY + double(ay[1]) * double(i) + double(ay[2]) * double(j);
                    // With centres on integers the samples cover [-0.5, width - 0.5), closed on
                    // the left and open on the right.
                    const bool inside =
                        X >= -0.5 && X < double(width) - 0.5 && Y >= -0.5 && Y < double(height) - 0.5;
                    // Positions within single-precision reach of a boundary or, by nearest sample,
                    // of a tie between two samples may fall either way.
                    const auto nearHalf = [](double v) { return std::fabs(v - std::floor(v) - 0.5) < 1e-4; };
                    // Both edges and ties lie at a fraction of one half, so one check finds them
                    // all. X = 82.49996 is 0.00004 from the right edge at 82.5 and is skipped.
                    // Skipped samples are not counted as compared.
                    if (nearHalf(X) || nearHalf(Y))
                        continue;
                    if (!inside) {
                        // Outside the input only our own no-data rule is checked; the script's
                        // value there is not looked at.
                        EXPECT_TRUE(isNoDataSample(ours)) << c.what << " at " << i << ", " << j;
                        continue;
                    }
                    ++compared;
                    const double difference =
                        std::fabs(double(ours) - double(reference[j * c.outputWidth + i]));
                    worst = std::max(worst, difference);
                    // Counted here and reported once after the loops with the worst difference,
                    // rather than one failure per sample.
                    if (difference > 1e-5)
                        ++mismatched;
                }
            EXPECT_EQ(mismatched, 0u) << c.what << ", order " << order << ": worst " << worst;
            // Without this a mapping that missed the input would pass with nothing compared. For
            // an output of 83 × 61 more than 1687 samples must have been checked.
            EXPECT_GT(compared, c.outputWidth * c.outputHeight / 3) << c.what;
        }
    }
}

} // namespace
} // namespace nl
