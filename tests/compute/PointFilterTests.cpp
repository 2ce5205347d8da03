/*
 * Runs the point and median texture filters on tiny images whose results can be worked out by hand
 * or by a slow CPU reference. Each test gives a filter its parameters, attaches a provider of
 * packed floats and asks for the texture, which is read back as floats and compared. The median is
 * covered twice: first the compare-and-swap network alone, run on the CPU, then the whole filter
 * against a brute-force window. Invalid samples run through the tests, because a filter must keep
 * them apart from real values and write the one no-data pattern for them.
 */
#include "ComputeTestSupport.h"
#include "StatisticsTestSupport.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/PointFilterKernels.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using test::colourProvider;
using test::grayProvider;
using test::isPattern;
using test::textureFloats;

// GoogleTest builds a fresh fixture for each test, so filters made in one test carry no parameters
// into the next.
class PointFilterTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
};

float4 splat(float v) {
    return float4{v, v, v, v};
}

TEST_F(PointFilterTest, ArithmeticNormalizeAndThresholdMapSamplesLaneByLane) {
    // Two RGBA pixels, four floats each: index 3 is the last lane of the first pixel and index 4
    // the first lane of the second.
    const std::vector<float> texels = {600, 100, 1100, 9.9f, 10, 10.1f, -2, 1};
    auto input = colourProvider(texels, 2, 1);

    auto same = NLCArithmeticTextureFilter::initWithContext(context, splat(0), splat(0), splat(1));
    same->setProvider(input);
    EXPECT_EQ(textureFloats(same->texture()), texels) << "a = 0, f = 1, b = 0 is the identity";
    // The same filter is asked again after its setters, so they have to invalidate the earlier
    // result. The formula is (x - a) * f + b with separate values per lane: lane 0 gives (600 - 1)
    // * 2 + 0 = 1198, lane 3 gives (9.9 - 4) * 2 + 10 = 21.8.
    same->setA(float4{1, 2, 3, 4});
    same->setF(float4{2, 2, 2, 2});
    same->setB(float4{0, 0, 0, 10});
    EXPECT_EQ(textureFloats(same->texture())[0], (600 - 1) * 2);
    EXPECT_EQ(textureFloats(same->texture())[3], (9.9f - 4) * 2 + 10);

    // Maps low..high to 0..1: (600 - 100) / (1100 - 100) = 0.5, and the bounds themselves land on
    // 0 and 1.
    auto normalize = NLCNormalizeTextureFilter::initWithContext(context, splat(100), splat(1100));
    normalize->setProvider(input);
    const auto n = textureFloats(normalize->texture());
    EXPECT_EQ(n[0], 0.5f);
    EXPECT_EQ(n[1], 0.0f);
    EXPECT_EQ(n[2], 1.0f);

    auto threshold = NLCThresholdTextureFilter::initWithContext(context, splat(10));
    threshold->setProvider(input);
    const auto t = textureFloats(threshold->texture());
    EXPECT_TRUE(isPattern(t[3])) << "9.9 is below";
    EXPECT_EQ(t[4], 10) << "a sample equal to the threshold stays";
    EXPECT_EQ(t[5], 10.1f);
    EXPECT_TRUE(isPattern(t[6]) && isPattern(t[7]));
    EXPECT_FALSE(isValidSample(t[3]) || t[3] > 0) << "invalid and not positive";
}

TEST_F(PointFilterTest, NormalizeOfAFlatLaneWritesAHalfAndPassesInvalidSamples) {
    // The display chain normalizes an image by its own minimum and maximum: equal for a
    // constant image, whose one level then shows mid-way (not black); a flat lane of zeros (a
    // hidden channel) stays 0.
    const float pattern = noDataSample();
    // Lanes 0 and 1 are flat at 7, where (x - low) / (high - low) would be 0 / 0. Lane 2 spans
    // 0..2 and still follows the formula, so its 1 becomes 0.5 and its 2 becomes 1.
    auto normalize =
        NLCNormalizeTextureFilter::initWithContext(context, float4{7, 7, 0, 0}, float4{7, 7, 2, 1});
    normalize->setProvider(colourProvider({7, 7, 1, 1, 7, pattern, 2, 1}, 2, 1));
    const auto out = textureFloats(normalize->texture());
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.5f);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_EQ(out[4], 0.5f);
    // Low and high are both 0 in the first three lanes, the flat case that must give 0 and not a
    // half.
    auto zeros = NLCNormalizeTextureFilter::initWithContext(context, float4{0, 0, 0, 0}, float4{0, 0, 0, 1});
    zeros->setProvider(colourProvider({0, 0, 0, 1}, 1, 1));
    const auto dark = textureFloats(zeros->texture());
    EXPECT_EQ(dark[0], 0.0f);
    EXPECT_EQ(dark[1], 0.0f);
    EXPECT_EQ(dark[2], 0.0f);
    EXPECT_TRUE(isPattern(out[5])) << "an invalid sample stays invalid";
    EXPECT_EQ(out[6], 1.0f);
}

TEST_F(PointFilterTest, GrayscaleIsTheMeanOfTheColoursAndColorSpreadsOneChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first pixel averages (3 + 6 + 9) / 3 = 6; counting its fourth lane would give 4.75. The
    // second has a plain NaN in one colour, which must come out as the no-data pattern.
    auto input = colourProvider({3, 6, 9, 1, 1, nan, 1, 1}, 2, 1);
    auto gray = NLCGrayscaleTextureFilter::initWithContext(context);
    gray->setProvider(input);
    ASSERT_EQ(gray->texture()->pixelFormat(), device::PixelFormat::R32Float);
    const auto g = textureFloats(gray->texture());
    EXPECT_EQ(g[0], 6.0f);
    EXPECT_TRUE(isPattern(g[1])) << "one invalid colour makes the sample invalid";

    // The other direction: one channel is copied to three lanes and the fourth is set to 1,
    // negative samples included.
    auto color = NLCColorTextureFilter::initWithContext(context);
    color->setProvider(grayProvider({2, -4}, 2, 1));
    ASSERT_EQ(color->texture()->pixelFormat(), device::PixelFormat::RGBA32Float);
    EXPECT_EQ(textureFloats(color->texture()), (std::vector<float>{2, 2, 2, 1, -4, -4, -4, 1}));
}

TEST_F(PointFilterTest, MedianNetworksGiveTheMedianOfEverySortedColumnInput) {
    // Exhaustive over 0-1 inputs (which by the 0-1 principle covers every input with sorted
    // columns) and over random floats with ties.
    std::mt19937 random(3);
    for (int d : {3, 5}) {
        const auto& network = medianNetwork(d);
        ASSERT_FALSE(network.empty());
        EXPECT_EQ(network, generatedMedianNetwork(d)) << "the kernels' table is the generator's";
        EXPECT_LT(network.size(), std::size_t(d == 3 ? 19 : 99)) << "smaller than a general median network";
        const int n = d * d;
        // A sorted column of d zeros and ones is fixed by its count of ones, 0 to d, so there are
        // (d + 1)^d inputs: 64 for d = 3 and 7776 for d = 5.
        int inputs = 1;
        for (int c = 0; c < d; ++c)
            inputs *= d + 1;
        // Takes the window by value because the swaps reorder it. Only the middle slot, index 4 of
        // 9 or 12 of 25, has to be right afterwards; the network need not sort the rest.
        auto check = [&](std::vector<float> w) {
            std::vector<float> sorted = w;
            std::sort(sorted.begin(), sorted.end());
            for (const auto& [a, b] : network)
                if (w[a] > w[b])
                    std::swap(w[a], w[b]);
            return w[std::size_t(n / 2)] == sorted[std::size_t(n / 2)];
        };
        for (int t = 0; t < inputs; ++t) {
            std::vector<float> w(std::size_t(n), 0.0f);
            // The digits of t in base d + 1 are the counts of ones per column, placed at the
            // column's end to keep it ascending. For d = 3, t = 6 has digits 2, 1, 0 and gives the
            // columns 0 1 1, 0 0 1 and 0 0 0.
            int rest = t;
            for (int c = 0; c < d; ++c, rest /= d + 1)
                for (int k = d - rest % (d + 1); k < d; ++k)
                    w[std::size_t(c * d + k)] = 1;
            ASSERT_TRUE(check(w)) << d << " input " << t;
        }
        // Seven possible values for 9 or 25 slots guarantee ties in every window.
        std::uniform_int_distribution<int> value(0, 6);
        for (int trial = 0; trial < 2000; ++trial) {
            std::vector<float> w(static_cast<std::size_t>(n));
            for (auto& v : w)
                v = float(value(random));
            // Sorted columns are the network's precondition. Column c fills slots c * d up to (c +
            // 1) * d, the same layout as above.
            for (int c = 0; c < d; ++c)
                std::sort(w.begin() + c * d, w.begin() + (c + 1) * d);
            ASSERT_TRUE(check(w)) << d << " trial " << trial;
        }
    }
    // Four has no network, and the filter refuses that size at creation.
    EXPECT_TRUE(medianNetwork(4).empty());
    EXPECT_FALSE(NLCMedianTextureFilter::initWithContext(context, 4));
}

// The median of the valid samples of the clamped window; the mean of the middle two for an even
// count; the no-data pattern when none is valid.
float referenceMedian(const std::vector<float>& plane, int w, int h, int x, int y, int d) {
    std::vector<float> window;
    // Integer division truncates toward zero, so -d / 2 is -1 for 3 and -2 for 5, and the window
    // is symmetric.
    for (int dy = -d / 2; dy <= d / 2; ++dy)
        for (int dx = -d / 2; dx <= d / 2; ++dx) {
            // Clamping repeats edge samples, and each repeat counts: at corner (0, 0) with d = 3
            // the corner sample enters the window four times.
            const float v =
                plane[std::size_t(std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1))];
            if (isValidSample(v))
                window.push_back(v);
        }
    // Must come before the median is picked, since m - 1 would wrap around for an empty window.
    if (window.empty())
        return noDataSample();
    std::sort(window.begin(), window.end());
    // With 9 valid samples m is 4, the middle one; with 8 it is also 4, and slots 3 and 4 are
    // averaged.
    const std::size_t m = window.size() / 2;
    return window.size() % 2 ? window[m] : (window[m - 1] + window[m]) / 2;
}

TEST_F(PointFilterTest, MediansMatchABruteForceWindowWithClampedEdgesAndInvalidSamplesLeftOut) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(0, 100);
    std::uniform_int_distribution<int> percent(0, 99);
    const float pattern = noDataSample(), nan = std::numeric_limits<float>::quiet_NaN();
    // Widths that are not multiples of four, a block of invalid samples larger than a window.
    for (auto [w, h] : {std::pair{37, 23}, std::pair{5, 3}, std::pair{1, 1}, std::pair{64, 40}}) {
        std::vector<float> planes[4];
        for (auto& plane : planes) {
            plane.resize(std::size_t(w * h));
            for (int i = 0; i < w * h; ++i) {
                const int p = percent(random);
                // About 3% no-data patterns and 2% plain NaNs. The rest are rounded down to
                // quarters, which makes ties likely and keeps the mean of two samples exact in
                // float, as the bitwise comparison below needs.
                plane[std::size_t(i)] = p < 3 ? pattern : p < 5 ? nan : std::floor(value(random) * 4) / 4;
            }
            // A 7 × 7 block where the image is large enough. Around its centre (13, 13) even a 5 ×
            // 5 window, 11 to 15 each way, has no valid sample.
            for (int y = 10; y < std::min(h, 17); ++y)
                for (int x = 10; x < std::min(w, 17); ++x)
                    plane[std::size_t(y * w + x)] = pattern;
        }
        std::vector<float> texels(std::size_t(w * h * 4));
        // Interleaves four independent planes, so a lane that mixed in samples or validity from
        // another would differ from its reference.
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < 4; ++c)
                texels[std::size_t(i * 4 + c)] = planes[c][std::size_t(i)];
        for (int d : {3, 5}) {
            auto gray = NLCMedianTextureFilter::initWithContext(context, d);
            ASSERT_TRUE(gray);
            gray->setProvider(grayProvider(planes[0], std::uint64_t(w), std::uint64_t(h)));
            const auto g = textureFloats(gray->texture());
            auto colour = NLCMedianTextureFilter::initWithContext(context, d);
            colour->setProvider(colourProvider(texels, std::uint64_t(w), std::uint64_t(h)));
            const auto c = textureFloats(colour->texture());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::size_t i = std::size_t(y * w + x);
                    const float expected = referenceMedian(planes[0], w, h, x, y, d);
                    // Compares bits, which pins the exact no-data pattern and would also work for
                    // a NaN, which never equals itself.
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(expected))
                        << "gray " << d << " at " << x << "," << y << " of " << w << "x" << h;
                    // The fourth lane is filtered like the other three, not passed through as
                    // alpha.
                    for (int lane = 0; lane < 4; ++lane)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(c[i * 4 + std::size_t(lane)]),
                                  std::bit_cast<std::uint32_t>(referenceMedian(planes[lane], w, h, x, y, d)))
                            << "colour " << d << " lane " << lane << " at " << x << "," << y;
                }
        }
    }
}

} // namespace
} // namespace nl
