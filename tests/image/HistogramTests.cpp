/*
 * Feeds small planes of known samples to the histogram and compares bins, extremes and derived
 * figures with values worked out by hand. Pixel tests go through the factories that take buffers;
 * query tests skip the pixels and set bins and bounds directly, so each starts with nothing
 * computed yet. Peak and area keep their first result, and the tests change the bins afterwards to
 * show which answers are then old ones. The preset tests run the whole path from an image layer
 * through percentiles to a black and a white level, and need the statistics class that their
 * fixture holds.
 */
#include "ImageTestSupport.h"
#include "image/Histogram.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::bufferWith;

std::vector<double> binsOf(const Histogram& h) {
    return h.values();
}

// Only the bins and bounds are set, so the peak and the area are worked out from the bins on the
// first query. The bin width follows from the three: ten bins over 0 to 10 are 1 wide.
Histogram withBins(std::vector<double> values, float low, float high) {
    Histogram h;
    h.setValues(std::move(values));
    h.setLow(low);
    h.setHigh(high);
    return h;
}

// --- Counting one plane.

struct PlaneCase {
    const char* name;
    std::vector<float> samples;
    std::uint64_t bins;
    float low;
    float high;
    std::vector<double> expected;
    // Both extremes cover every sample that is a number, also those outside the bounds: -1 is the
    // minimum of a plane counted over 0 to 1.
    float min;
    float max;
};

// A bin holds its lower edge and not its upper one. With two bins over 0 to 1, 0.5 goes to bin 1
// and 1 goes nowhere, though it still becomes the maximum.
TEST(HistogramTest, CountsOnePlaneInHalfOpenBins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<PlaneCase> cases = {
        {"upper bound not counted", {0, 0.5f, 1}, 2, 0, 1, {1, 1}, 0, 1},
        {"below low counts nowhere", {-1, 0.25f, 0.75f}, 2, 0, 1, {1, 1}, -1, 0.75f},
        {"above high counts nowhere", {0.1f, 2, 3}, 2, 0, 1, {1, 0}, 0.1f, 3},
        {"NaN neither counted nor extreme", {nan, 0.2f, 0.4f}, 2, 0, 1, {2, 0}, 0.2f, 0.4f},
        {"infinities out of bounds", {-inf, 0.6f, inf}, 2, 0, 1, {0, 1}, -inf, inf},
        {"no-data pattern sets min only",
         {noDataSample(), 3, 5},
         10,
         0,
         10,
         {0, 0, 0, 1, 0, 1, 0, 0, 0, 0},
         noDataSample(),
         5},
        {"negative bounds", {-4, -3.5f, -2.1f, -2}, 2, -4, -2, {2, 1}, -4, -2},
        {"constant range counts nothing", {1, 1, 1}, 4, 1, 1, {0, 0, 0, 0}, 1, 1},
        {"reversed range counts nothing", {1, 2, 3}, 2, 3, 1, {0, 0}, 1, 3},
        {"one bin", {0, 1, 2, 3}, 1, 0, 4, {4}, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto buffer = bufferWith(c.samples.size(), 1, c.samples);
        const auto h = Histogram::initWithPixelBuffer(*buffer, c.bins, c.low, c.high);
        ASSERT_TRUE(h);
        EXPECT_EQ(binsOf(*h), c.expected);
        EXPECT_EQ(h->count(), c.bins);
        EXPECT_EQ(h->min(), c.min);
        EXPECT_EQ(h->max(), c.max);
        EXPECT_EQ(h->low(), c.low);
        EXPECT_EQ(h->high(), c.high);
        // Counting must give back its lock on the buffer, also when the bounds leave nothing to
        // count.
        EXPECT_EQ(buffer->nlocks(), 0u);
    }
}

TEST(HistogramTest, OwnBoundsLeaveTheMaximumOut) {
    const auto buffer = bufferWith(3, 2, {4, 2, 8, 6, 2, 3});
    // Without bounds the samples' own extremes are taken: 2 to 8 in three bins, each 2 wide.
    const auto h = Histogram::initWithPixelBuffer(*buffer, 3);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->low(), 2);
    EXPECT_EQ(h->high(), 8);
    EXPECT_EQ(binsOf(*h), (std::vector<double>{3, 1, 1})); // 2,2,3 | 4 | 6 ; 8 on the bound
    // The area sums the bins, so it is 5 for six samples: the 8 on the upper bound is in no bin.
    EXPECT_EQ(h->area(), 5);
}

TEST(HistogramTest, RefusesZeroBinsMissingStorageAndMasks) {
    const auto buffer = bufferWith(2, 2, {1, 2, 3, 4});
    EXPECT_FALSE(Histogram::initWithPixelBuffer(*buffer, 0, 0, 4));
    EXPECT_FALSE(Histogram::initWithPixelBuffer(*buffer, 0));
    EXPECT_FALSE(Histogram::initWithRedPixelBuffer(*buffer, *buffer, *buffer, 0, 0, 4));
    EXPECT_FALSE(Histogram::initWithPixelBuffer(*buffer, *buffer, 0, 0, 4, 0, 4));
    const PixelBuffer empty(0, 0);
    const auto h = Histogram::initWithPixelBuffer(empty, 4, 0, 4);
    // An empty buffer has nothing to count, whether or not it could make storage.
    if (h) {
        EXPECT_EQ(h->area(), 0);
    }
}

// A large plane, counted in parallel bands, against a plain count: integer samples and unit bins
// make each sample's bin exact, so the two must agree bin for bin.
TEST(HistogramTest, ParallelBandsAgreeWithAPlainCount) {
    // A set width of 4 keeps the count from depending on the number of cores of the machine.
    dispatch::setDefaultWidth(4);
    const std::uint64_t width = 4096;
    // 4096 × 4100 is 16,793,600 samples, which is 16,384 (four rows) more than twice 8 Mi, so a
    // short remainder must be counted too.
    const std::uint64_t height = 4100; // more than two bands of 8 Mi samples; rows not divisible
    PixelBuffer buffer(width, height);
    std::vector<double> expected(1000, 0.0);
    std::mt19937 rng(7);
    // Of the 1051 possible values 20 lie below the bounds and 31 at or above 1000, so each band
    // also meets samples that it must leave out.
    std::uniform_int_distribution<int> dist(-20, 1030);
    float lo = 1e9f;
    float hi = -1e9f;
    // The block changes the generator, the expected bins and both extremes without a lock, so it
    // relies on its calls not overlapping.
    buffer.mutableRowsInRect(buffer.frame(), false,
                             [&](std::int64_t, std::int64_t, float* row, std::uint64_t n) {
                                 for (std::uint64_t i = 0; i < n; ++i) {
                                     const int v = dist(rng);
                                     row[i] = static_cast<float>(v);
                                     lo = std::min(lo, row[i]);
                                     hi = std::max(hi, row[i]);
                                     // The same half-open rule as in the histogram; the extremes
                                     // above are taken before this test because they include
                                     // samples out of bounds.
                                     if (v >= 0 && v < 1000)
                                         expected[static_cast<std::size_t>(v)] += 1;
                                 }
                             });
    const auto h = Histogram::initWithPixelBuffer(buffer, 1000, 0, 1000);
    // Reset before the first ASSERT, which would return from the test and leave the width of 4 to
    // the tests that follow.
    dispatch::setDefaultWidth(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(binsOf(*h), expected);
    EXPECT_EQ(h->min(), lo);
    EXPECT_EQ(h->max(), hi);
}

// --- Luminance of three planes.

TEST(HistogramTest, CountsLuminanceOfThreePlanes) {
    // Luminances 0, 1, 5.9, 10 and 3 (0.3·10).
    const auto red = bufferWith(5, 1, {0, 1, 0, 10, 10});
    // The third pixel is green alone, 0.59·10 = 5.9, and falls in the bin from 4 to 6; the last is
    // red alone and gives 3, in the bin from 2 to 4.
    const auto green = bufferWith(5, 1, {0, 1, 10, 10, 0});
    const auto blue = bufferWith(5, 1, {0, 1, 0, 10, 0});
    const auto h = Histogram::initWithRedPixelBuffer(*red, *green, *blue, 5, 0, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(binsOf(*h), (std::vector<double>{2, 1, 1, 0, 0})); // 0,1 | 3 | 5.9 ; 10 on the bound
    EXPECT_FLOAT_EQ(h->min(), 0);
    EXPECT_FLOAT_EQ(h->max(), 10);

    // Equal bounds leave no bin width to divide by: nothing is counted, yet the extremes are still
    // found.
    const auto flat = Histogram::initWithRedPixelBuffer(*red, *green, *blue, 5, 4, 4);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->area(), 0);
    EXPECT_FLOAT_EQ(flat->min(), 0);
    EXPECT_FLOAT_EQ(flat->max(), 10);
}

TEST(HistogramTest, LuminanceSkipsPixelsThatAreNotNumbers) {
    // A NaN in any plane, first pixel included, is neither counted nor an extreme.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first pixel lacks only red and the third only green, so one NaN is enough to drop a
    // pixel. The bins are 2.5 wide: 2 goes to bin 0 and 8 to bin 3.
    const auto red = bufferWith(4, 1, {nan, 2, 0, 8});
    const auto green = bufferWith(4, 1, {1, 2, nan, 8});
    const auto blue = bufferWith(4, 1, {1, 2, 0, 8});
    const auto h = Histogram::initWithRedPixelBuffer(*red, *green, *blue, 4, 0, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(binsOf(*h), (std::vector<double>{1, 0, 0, 1})); // 2 | 8
    EXPECT_FLOAT_EQ(h->min(), 2);
    EXPECT_FLOAT_EQ(h->max(), 8);

    // With no number at all the histogram is still made, and its extremes are 0 rather than
    // whatever the search started from.
    const auto none = bufferWith(2, 1, {nan, nan});
    const auto empty = Histogram::initWithRedPixelBuffer(*none, *none, *none, 2, 0, 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->area(), 0);
    EXPECT_EQ(empty->min(), 0);
    EXPECT_EQ(empty->max(), 0);
}

// --- Queries.

TEST(HistogramTest, PeakModeAndAvgpeak) {
    auto h = withBins({1, 3, 0, 2, 3, 0, 0, 0, 0, 0}, 0, 10);
    EXPECT_EQ(h.peak(), 3);
    EXPECT_EQ(h.peakIndex(), 1u); // the first of equal bins
    // The mode is the centre of the peak bin: index 1 with width 1 gives 1.5.
    EXPECT_FLOAT_EQ(h.mode(), 1.5f);

    auto largest = withBins({0, 0, 0, 3, 1, 0, 0, 0, 0, 0}, 0, 10);
    EXPECT_FLOAT_EQ(largest.mode(), 3.5f);

    auto smooth = withBins({0, 4, 2}, 0, 3);
    // 3 is the mean of the neighbours 4 and 2, which beats the mean 2 of 0 and 4.
    EXPECT_EQ(smooth.avgpeak(), 3);
    auto one = withBins({5}, 0, 1);
    // One bin has no neighbour to average with; the result is then the smallest positive normal
    // double, not 0.
    EXPECT_EQ(one.avgpeak(), std::numeric_limits<double>::min());

    // The peak is kept until reset by the caller.
    h.setValues({0, 0, 9, 0, 0, 0, 0, 0, 0, 0});
    // The kept index is still 1, where the new bins hold 0. Only the index is kept, and the value
    // is read from the current bins.
    EXPECT_EQ(h.peak(), 0);
    h.setPeakIndex(Histogram::kNoPeak);
    EXPECT_EQ(h.peak(), 9);
}

// The result is the centre of the first bin where the running sum reaches p times the area. For
// {2, 0, 0, 8} and p 0.25 the goal is 2.5, passed in bin 3, so 100 + 3.5 × 25 = 187.5. A p above 1
// is never reached and gives a level beyond the upper bound.
TEST(HistogramTest, Percentiles) {
    struct Case {
        std::vector<double> bins;
        float low, high;
        double p;
        float expected;
    };
    const std::vector<Case> cases = {
        {{1, 1, 1, 1}, 0, 4, 0.5, 1.5f}, // reached exactly at the end of bin 1
        {{1, 1, 1, 1}, 0, 4, 0.51, 2.5f},   {{1, 1, 1, 1}, 0, 4, 0.0, 0.5f},
        {{1, 1, 1, 1}, 0, 4, 1.0, 3.5f},    {{1, 1, 1, 1}, 0, 4, 1.5, 4.5f}, // past the last bin
        {{0, 0, 0, 0}, 0, 4, 0.5, 0.5f},                                     // no counts: the centre of bin 0
        {{0, 0, 10, 0}, -8, 0, 0.3, -3.0f}, {{2, 0, 0, 8}, 100, 200, 0.25, 187.5f},
    };
    for (const auto& c : cases) {
        auto h = withBins(c.bins, c.low, c.high);
        EXPECT_FLOAT_EQ(h.percentile(c.p), c.expected) << "p " << c.p;
    }
}

TEST(HistogramTest, AreaIsKeptOnceComputed) {
    auto h = withBins({1, 2, 3}, 0, 3);
    EXPECT_EQ(h.area(), 6);
    h.setValues({10, 10, 10});
    EXPECT_EQ(h.area(), 6);
    auto empty = withBins({0, 0}, 0, 1);
    EXPECT_EQ(empty.area(), 0);
    empty.setValues({1, 1});
    EXPECT_EQ(empty.area(), 2); // 0 means not yet computed
}

// Each new bin takes from an old one the share of its width that the two have in common. {3, 6, 9}
// over 0 to 3 becomes two bins 1.5 wide: 3 + 3 = 6 and 3 + 9 = 12.
TEST(HistogramTest, RebinsInProportionToOverlap) {
    struct Case {
        std::vector<double> bins;
        float low, high;
        std::uint64_t n;
        float newLow, newHigh;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {{1, 1, 1, 1}, 0, 4, 2, 0, 4, {2, 2}},  {{1, 1, 1, 1}, 0, 4, 2, 2, 6, {2, 0}},
        {{1, 1, 1, 1}, 0, 4, 2, -4, 0, {0, 0}}, {{4, 8}, 0, 2, 4, 0, 2, {2, 2, 4, 4}},
        {{3, 6, 9}, 0, 3, 2, 0, 3, {6, 12}},    // the middle bin split in halves
        {{1, 2, 3, 4}, 0, 4, 1, 1, 3, {5}},     // only the overlapping part
        {{10}, 0, 10, 4, -5, 15, {0, 5, 5, 0}}, // new bins outside the old range stay 0
    };
    for (const auto& c : cases) {
        auto h = withBins(c.bins, c.low, c.high);
        // Values that the bins could not give, so the zeros expected below show that the extremes
        // are not carried over.
        h.setMin(-1);
        h.setMax(99);
        const auto r = h.rebin(c.n, c.newLow, c.newHigh);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->count(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(r->valueAtIndex(i), c.expected[i], 1e-9) << "bin " << i;
        EXPECT_EQ(r->low(), c.newLow);
        EXPECT_EQ(r->high(), c.newHigh);
        EXPECT_EQ(r->min(), 0);
        EXPECT_EQ(r->max(), 0);
        EXPECT_EQ(r->peakIndex(), Histogram::kNoPeak);
    }
    auto h = withBins({1}, 0, 1);
    EXPECT_FALSE(h.rebin(0, 0, 1));
}

// --- Black and white points of a layer.

class HistogramPresetTest : public ::testing::Test {
protected:
    test::ScopedStatisticsClass stats{test::ReferenceStatistics::factory()};

    // A gray image whose 1000 samples are 0, 1, …, 999.
    static std::shared_ptr<MOImage> rampImage() {
        std::vector<float> ramp(1000);
        for (int i = 0; i < 1000; ++i)
            ramp[i] = static_cast<float>(i);
        return MOImage::initGrayImage(bufferWith(100, 10, ramp));
    }
};

TEST_F(HistogramPresetTest, PresetsTakePercentilesOfTheLayer) {
    const auto image = rampImage();
    const auto layer = image->layers().front();
    // Each sample has a bin of its own (width 999/65536), so a percentile lands on one of the
    // samples next to p × 1000.
    struct Case {
        std::int64_t preset;
        double black, white;
    };
    for (const Case& c : {Case{0, 17, 998}, Case{1, 450, 989}, Case{2, 450, 976}}) {
        float black = -1;
        float white = -1;
        Histogram::computeBlack(black, white, *layer, c.preset);
        // The tolerance is one step between samples plus a little for the bin centre, which is
        // about 0.008 from the bin's edge.
        EXPECT_NEAR(black, c.black, 1.01) << "preset " << c.preset;
        EXPECT_NEAR(white, c.white, 1.01) << "preset " << c.preset;
    }

    float black = -1;
    float white = -1;
    // Preset 3 takes the extremes of the layer themselves, so the match is exact.
    Histogram::computeBlack(black, white, *layer, 3);
    EXPECT_EQ(black, 0);
    EXPECT_EQ(white, 999);

    black = 12;
    white = 34;
    // A preset outside 0 to 3 leaves both outputs as they were, so a caller must give them a value
    // first.
    Histogram::computeBlack(black, white, *layer, 7);
    EXPECT_EQ(black, 12);
    EXPECT_EQ(white, 34);
}

TEST_F(HistogramPresetTest, RGBLayersUseLuminance) {
    // Red carries the ramp, green and blue are 0: luminance = 0.3 × ramp, so the percentiles
    // of the layer range [0, 999] sit at 0.3 of the gray ones.
    std::vector<float> ramp(1000);
    for (int i = 0; i < 1000; ++i)
        ramp[i] = static_cast<float>(i);
    const auto image = MOImage::initRGBImage(
        {bufferWith(100, 10, ramp), test::constantBuffer(100, 10, 0), test::constantBuffer(100, 10, 0)});
    float black = 0;
    float white = 0;
    Histogram::computeBlack(black, white, *image->layers().front(), 0);
    // One step of the ramp is 0.3 in luminance, hence the smaller tolerance; 0.3 × 17 is 5.1.
    EXPECT_NEAR(black, 0.3 * 17, 0.31);
    EXPECT_NEAR(white, 0.3 * 998, 0.31);
}

TEST_F(HistogramPresetTest, ConstantLayerGivesItsLevelWithoutDividingByZero) {
    const auto image = MOImage::initGrayImage(test::constantBuffer(8, 8, 42));
    for (std::int64_t preset : {0, 1, 2, 3}) {
        float black = -1;
        float white = -1;
        // The range from 42 to 42 has no width. The -1 set before shows that both outputs are
        // really written.
        Histogram::computeBlack(black, white, *image->layers().front(), preset);
        EXPECT_EQ(black, 42) << "preset " << preset;
        EXPECT_EQ(white, 42) << "preset " << preset;
    }
}

} // namespace
} // namespace nl
