/*
 * Runs the stacking filter over small planes and compares each output sample with a value obtained
 * another way: by hand, from WeightedMedian, from the filter's own second code path, or from numpy
 * and astropy. The fixture joins the frames into one tall plane, runs the filter over it and
 * returns the output as floats, one frame high. Tests of whole frames call stack directly, while
 * the table of hand-worked cases goes through stackColumn, which treats each sample as a 1 × 1
 * frame. The type number picks the combination: 1 sum, 2 mean, 3 median, 4 sigma clip. Where
 * nothing usable remains in a column, the expected output is the no-data pattern.
 */
#include "ComputeTestSupport.h"
#include "PlaneTestSupport.h"
#include "compute/NLCStackTextureFilter.h"
#include "image/StatisticsFunctions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"
#include "support/sky/SkyGenerator.h"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::planeProvider;

// Compares bits, not values, so a NaN or a huge number with other bits does not pass for the
// no-data pattern.
bool isNoData(float v) {
    return std::bit_cast<std::uint32_t>(v) == kNoDataPattern;
}

class StackFilterTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // Stacks n frames of w × h (frame k = frames[k]) with the type, weights and factor.
    std::vector<float> stack(std::int64_t type, const std::vector<std::vector<float>>& frames,
                             std::uint64_t w, std::uint64_t h, const std::vector<float>& weights,
                             float sigmafactor = 3) {
        // Frames lie one below the other: row y of frame k becomes row k * h + y. With h = 3,
        // frame 7 starts at row 21. Each frame must hold w * h samples, or all later frames shift.
        std::vector<float> column;
        for (const auto& f : frames)
            column.insert(column.end(), f.begin(), f.end());
        auto filter = NLCStackTextureFilter::initWithContext(context, type, frames.size(), weights.data(), h,
                                                             sigmafactor);
        // A fatal ASSERT works only in functions returning void, so the failure is recorded here
        // and an empty result returned by hand.
        EXPECT_TRUE(filter);
        if (!filter)
            return {};
        filter->setProvider(planeProvider(context, w, h * frames.size(), column));
        return test::filterOutput(*filter);
    }
    // One column of samples as n frames of 1 × 1.
    float stackColumn(std::int64_t type, const std::vector<float>& samples, const std::vector<float>& weights,
                      float sigmafactor = 3) {
        std::vector<std::vector<float>> frames;
        for (float v : samples)
            frames.push_back({v});
        const auto out = stack(type, frames, 1, 1, weights, sigmafactor);
        // An empty result means that stack could not make the filter; NaN then fails the caller's
        // comparison instead of reading past the end.
        return out.empty() ? std::nanf("") : out[0];
    }
};

TEST_F(StackFilterTest, TypesChooseTheirKernelOnce) {
    const float weights[3] = {1, 1, 1};
    // The values just outside the valid range 1 to 4, and a negative one, must give no filter.
    for (std::int64_t type : {0, 5, -1})
        EXPECT_FALSE(NLCStackTextureFilter::initWithContext(context, type, 3, weights, 1, 3)) << type;
    // In order of type, so names[type - 1] is the kernel of that type.
    const char* names[] = {"stackwsum", "stackwmean", "stackwmedian", "stackwsigmaclip"};
    for (std::int64_t type = 1; type <= 4; ++type) {
        auto filter = NLCStackTextureFilter::initWithContext(context, type, 3, weights, 1, 3);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->kernelFunction()->name(), QString::fromLatin1(names[type - 1]));
        EXPECT_EQ(filter->type(), 0) << "the constructor does not store the type";
    }
    // setType marks dirty without changing the kernel.
    auto filter = NLCStackTextureFilter::initWithContext(context, 2, 3, weights, 1, 3);
    // Chosen so that the kernels differ: the mean of 1, 2, 6 is 3 and the median is 2.
    filter->setProvider(planeProvider(context, 1, 3, {1, 2, 6}));
    EXPECT_EQ(test::filterOutput(*filter)[0], 3.0f);
    filter->setType(3);
    EXPECT_TRUE(filter->dirty());
    // The pass runs again because the filter is dirty. A 3 here shows that the mean kernel is
    // still in use, since the median kernel would give 2.
    EXPECT_EQ(test::filterOutput(*filter)[0], 3.0f);
    EXPECT_EQ(filter->texture()->height(), 1u) << "the output is one frame high";
}

TEST_F(StackFilterTest, CombinesColumnsWithWeights) {
    const float nd = noDataSample(), nan = std::nanf("");
    struct Case {
        std::vector<float> samples, weights;
        float sum, mean, median, clip; // NaN: an invalid output
    };
    // Row {4, 8} with weights {1, 3}: the sum is 4 + 24 = 28, the mean 28 / 4 = 7, and the median
    // 8, which alone carries more than half the weight. With {1, 1, 2} the samples 1 and 2 hold
    // exactly half of 4, so the median is midway between 2 and 3. The sample 1e30 has weight 1 and
    // yet the sum is 20: magnitudes that large count as invalid, as does -1e31.
    const Case cases[] = {
        {{1, 2, 6}, {1, 1, 1}, 9, 3, 2, 3},
        {{5}, {2}, 10, 5, 5, 5},                       // n = 1
        {{4, 8}, {1, 1}, 12, 6, 6, 6},                 // n = 2: the median is the mean of the two
        {{4, 8}, {1, 3}, 28, 7, 8, 7},                 // weighted
        {{1, 2, 3}, {1, 1, 2}, 9, 2.25f, 2.5f, 2.25f}, // exactly half the weight above 2
        {{1, 2, 3}, {1, 1, 3}, 12, 2.4f, 3, 2.4f},
        {{3, 3, 3, 7}, {1, 1, 1, 1}, 16, 4, 3, 4},          // ties
        {{nd, 2, nan, 4}, {5, 1, 5, 1}, 6, 3, 3, 3},        // invalid samples weigh 0
        {{1e30f, 10, 20}, {1, 0, 1}, 20, 20, 20, 20},       // weight 0 leaves a sample out
        {{nd, nan, -1e31f}, {1, 1, 1}, nan, nan, nan, nan}, // nothing valid
        {{10, 20}, {0, 0}, nan, nan, nan, nan},             // nothing with weight
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "samples " << testing::PrintToString(c.samples));
        // In order of type, like the kernel names, so expected[type - 1] belongs to the type being
        // run.
        const float expected[4] = {c.sum, c.mean, c.median, c.clip};
        for (std::int64_t type = 1; type <= 4; ++type) {
            const float out = stackColumn(type, c.samples, c.weights);
            // NaN equals nothing, itself included, so an invalid output needs its own check, and
            // it must be the exact no-data pattern rather than just some NaN.
            if (std::isnan(expected[type - 1]))
                EXPECT_TRUE(isNoData(out)) << "type " << type << ": " << out;
            else
                EXPECT_FLOAT_EQ(out, expected[type - 1]) << "type " << type;
        }
    }
}

// The median kernel is WeightedMedian over the valid samples, so stacks and statistics agree,
// ties and zero weights included; equal weights (the fast path) give the same as unequal ones.
TEST_F(StackFilterTest, MedianAgreesWithWeightedMedian) {
    std::mt19937_64 random(12);
    std::uniform_int_distribution<int> level(0, 6); // few levels: many ties
    // Halved below to 0, 0.5, 1 or 1.5. Sums of these are exact in a float, so a column can split
    // its weight exactly in half and reach the averaging case.
    std::uniform_int_distribution<int> weight(0, 3);
    const std::size_t n = 9;
    const std::uint64_t w = 300;
    for (bool equalWeights : {false, true}) {
        std::vector<float> weights(n);
        for (float& v : weights)
            v = equalWeights ? 0.1f : float(weight(random)) * 0.5f;
        std::vector<std::vector<float>> frames(n, std::vector<float>(w));
        for (auto& f : frames)
            for (float& v : f)
                v = level(random) == 0 ? noDataSample() : float(level(random));
        // Type 3 is the median; n frames of one row give w independent columns in one pass.
        const auto out = stack(3, frames, w, 1, weights);
        ASSERT_EQ(out.size(), w);
        for (std::uint64_t x = 0; x < w; ++x) {
            std::vector<float> values, kept;
            for (std::size_t k = 0; k < n; ++k) {
                // The reference gets only what the kernel should count: valid samples of nonzero
                // weight, packed together with their weights in step.
                if (isValidSample(frames[k][x]) && weights[k] != 0) {
                    values.push_back(frames[k][x]);
                    kept.push_back(weights[k]);
                }
            }
            std::vector<std::uint64_t> indices(values.size());
            // With no sample left there is no median to compare with, and the filter must write no
            // data.
            if (values.empty()) {
                EXPECT_TRUE(isNoData(out[x]));
                continue;
            }
            // Exact equality is meant: both must pick the same samples, and the reference is
            // narrowed to float as the output is.
            EXPECT_EQ(out[x],
                      float(WeightedMedian(values.data(), kept.data(), indices.data(), values.size())))
                << "column " << x << (equalWeights ? " (equal weights)" : "");
        }
    }
}

// Columns whose samples are all valid are sorted four at a time by a network; an extra frame of
// weight 0 changes nothing in the result but sends every column down the one-by-one path, so both
// paths must agree exactly, for any number of frames.
TEST_F(StackFilterTest, SortingFourColumnsAtOnceAgreesWithOneColumnAtATime) {
    std::mt19937_64 random(5);
    std::normal_distribution<float> noise(500, 20);
    std::uniform_real_distribution<float> u(0, 1);
    // 37 is nine groups of four and one column over, so the leftover column is covered too.
    const std::uint64_t w = 37;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 20u, 21u, 32u, 33u}) {
        std::vector<std::vector<float>> frames(n, std::vector<float>(w));
        // About one sample in ten is an outlier near 800, left unrounded; the others are whole
        // numbers around 500, which often coincide.
        for (auto& f : frames)
            for (float& v : f)
                v = u(random) < 0.1f ? noise(random) + 300 : std::round(noise(random)); // ties too
        auto padded = frames;
        // 12345 is far from all other samples, so it would show in the result if its zero weight
        // were not respected.
        padded.push_back(std::vector<float>(w, 12345));
        for (bool equalWeights : {true, false}) {
            std::vector<float> weights(n, 1.0f);
            if (!equalWeights)
                for (float& v : weights)
                    v = 0.25f + u(random);
            auto paddedWeights = weights;
            paddedWeights.push_back(0);
            for (std::int64_t type : {3, 4}) {
                SCOPED_TRACE(testing::Message()
                             << "n " << n << " type " << type << (equalWeights ? " equal" : ""));
                // Compared for exact equality, with no tolerance. The clip factor is 2 instead of
                // the default 3, so more samples are rejected.
                EXPECT_EQ(stack(type, frames, w, 1, weights, 2), stack(type, padded, w, 1, paddedWeights, 2));
            }
        }
    }
}

// A satellite trail across one of 20 frames: the sigma clip removes it, the mean keeps it.
TEST_F(StackFilterTest, SigmaClipRemovesASatelliteTrailFromOneOfTwentyFrames) {
    using namespace test::sky;
    Sensor sensor;
    sensor.width = 128;
    sensor.height = 96;
    sensor.readNoise = 5;
    Scene scene;
    scene.stars = Scene::randomStars(2, 12, sensor.width, sensor.height, 200, 4000, 3);
    const SkyGenerator generator(sensor, scene, 17);
    // One outlier among 20 otherwise equal samples lies about 4.4 standard deviations from their
    // mean, beyond the factor 3 used below. Among 10 samples it would lie at 3 at most, so far
    // fewer frames would leave the trail in.
    const std::size_t n = 20, trailFrame = 7;
    std::vector<std::vector<float>> frames;
    for (std::size_t k = 0; k < n; ++k) {
        FrameSpec spec = frameSpec(FrameKind::Light, 60, k);
        if (k == trailFrame)
            spec.trail = Trail{0, 5, 128, 90, 1.2, 100};
        const Frame f = generator.generate(spec);
        frames.emplace_back(f.counts.begin(), f.counts.end());
    }
    const std::vector<float> weights(n, 1.0f);
    const auto clipped = stack(4, frames, 128, 96, weights, 3);
    const auto mean = stack(2, frames, 128, 96, weights);
    ASSERT_EQ(clipped.size(), 128u * 96u);
    double worstClip = 0, worstMean = 0;
    for (std::size_t i = 0; i < clipped.size(); ++i) {
        // The reference for each pixel is the mean of the 19 frames without the trail.
        double others = 0;
        for (std::size_t k = 0; k < n; ++k)
            others += k == trailFrame ? 0 : frames[k][i];
        others /= double(n - 1);
        worstClip = std::max(worstClip, std::abs(clipped[i] - others));
        worstMean = std::max(worstMean, std::abs(mean[i] - others));
    }
    EXPECT_LT(worstClip, 20.0) << "one frame's noise is about 25 ADU";
    // The plain mean spreads the trail over all frames: 6000 / 20 = 300 at the peak, hence a bound
    // a little lower.
    EXPECT_GT(worstMean, 250.0) << "the trail peaks 6000 ADU above the sky";
}

// numpy's nanmedian and astropy's sigma_clip with a weighted mean of what it keeps, on columns
// with outliers and invalid samples, over a row longer than one segment of 1024 samples.
TEST_F(StackFilterTest, AgreesWithNumpyMedianAndAstropySigmaClip) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and astropy is not installed";
    const std::size_t n = 20;
    // With 1100 samples a row, the second segment holds the last 76.
    const std::uint64_t w = 1100, h = 3, count = w * h;
    std::mt19937_64 random(31);
    std::normal_distribution<float> noise(1000, 10);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<float> weights(n);
    for (float& v : weights)
        v = 0.5f + 1.5f * u(random);
    std::vector<std::vector<float>> frames(n, std::vector<float>(count));
    for (auto& f : frames) {
        for (float& v : f) {
            const float r = u(random);
            // The limits are cumulative: 2% no data, 2% outliers 400 above, 1% outliers 300 below,
            // and 95% plain noise of deviation 10.
            v = r < 0.02f   ? noDataSample()
                : r < 0.04f ? noise(random) + 400
                : r < 0.05f ? noise(random) - 300
                            : noise(random);
        }
    }
    for (auto& f : frames)
        f[17] = std::nanf(""); // one column with nothing valid
    frames[0][18] = 1000;      // and one with a single sample
    for (std::size_t k = 1; k < n; ++k)
        frames[k][18] = noDataSample();

    // The peer's input is raw floats: the n weights first, then the frames in order. stack_peer.py
    // has to read the same layout.
    QByteArray input(reinterpret_cast<const char*>(weights.data()), qsizetype(n * sizeof(float)));
    for (const auto& f : frames) {
        std::vector<float> sent(f);
        // The peer knows nothing of the no-data pattern, so invalid samples go out as NaN. Only
        // the copy is changed; the filter still gets both kinds of invalid sample.
        for (float& v : sent)
            v = isValidSample(v) ? v : std::nanf("");
        input.append(reinterpret_cast<const char*>(sent.data()), qsizetype(count * sizeof(float)));
    }
    const float kappa = 2.5f;
    const test::PythonRun run = test::runPython(
        *python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/compute/peers/stack_peer.py"),
        {QString::number(n), QString::number(w), QString::number(h), QString::number(double(kappa))}, input);
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    // Two planes of doubles come back, the median first and then the sigma clip. The size is
    // checked before the bytes are read as doubles.
    ASSERT_EQ(std::size_t(run.output.size()), 2 * count * sizeof(double));
    // Points into run.output, so run has to stay alive and unchanged until the comparison ends.
    const auto* peer = reinterpret_cast<const double*>(run.output.constData());

    // nanmedian takes no weights, so the median is stacked with equal ones; only the sigma clip
    // uses the random weights.
    const auto median = stack(3, frames, w, h, std::vector<float>(n, 1.0f));
    const auto clipped = stack(4, frames, w, h, weights, kappa);
    ASSERT_EQ(median.size(), count);
    ASSERT_EQ(clipped.size(), count);
    const std::vector<float>* ours[2] = {&median, &clipped};
    for (int r = 0; r < 2; ++r) {
        for (std::size_t i = 0; i < count; ++i) {
            const double expected = peer[std::size_t(r) * count + i];
            const float got = (*ours[r])[i];
            if (std::isnan(expected)) {
                ASSERT_TRUE(isNoData(got)) << (r ? "sigma clip" : "median") << " sample " << i;
                continue;
            }
            // Neighbouring floats just above 1024 are about 1.2e-4 apart, so this tolerance leaves
            // room for little more than rounding the peer's double to float.
            ASSERT_NEAR(got, expected, 1e-4) << (r ? "sigma clip" : "median") << " sample " << i;
        }
    }
}

TEST_F(StackFilterTest, TooFewWeightsOrRowsFailThePass) {
    const float weights[2] = {1, 1};
    auto filter = NLCStackTextureFilter::initWithContext(context, 2, 2, weights, 2, 3);
    filter->setProvider(planeProvider(context, 1, 3, {1, 2, 3})); // 3 rows for 2 frames of 2
    // The pass fails inside texture(), not when the provider is set; the reason is read from
    // error() and the last logged line.
    filter->texture();
    ASSERT_TRUE(filter->error());
    EXPECT_TRUE(test::computeErrorLines().last().contains("does not hold 2 frames"));

    filter->setN(3); // stored only, and there are 2 weights
    // setN does not ask for a new pass, so the filter is marked dirty by hand. Three frames of 2
    // rows would also need 6 rows where the plane has 3, yet the message is about weights: that
    // check comes first.
    filter->setDirty(true);
    filter->texture();
    ASSERT_TRUE(filter->error());
    EXPECT_TRUE(test::computeErrorLines().last().contains("needs a weight for each of its 3 frames"));
}

} // namespace
} // namespace nl
