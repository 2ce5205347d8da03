/*
 * The tests feed small textures with known samples to three compute consumers (basic statistics,
 * histogram median and background matrix) and compare the results with values worked out by hand
 * or recomputed on the CPU. A provider wraps the texture, the consumer takes the provider, and
 * asking for a result runs the pass. Later reads reuse that result until the consumer is marked
 * dirty or its input changes. Invalid samples must stay out of the results, and a result without
 * valid samples, or from a failed pass, is the no-data pattern or a zero count. Failures are
 * injected through static state on the command buffer, so that state has to be cleared between
 * tests.
 */
#include "ComputeTestSupport.h"
#include "StatisticsTestSupport.h"
#include "compute/NLCBackgroundTextureConsumer.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "image/StatisticsFunctions.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using test::colourProvider;
using test::grayProvider;
using test::isPattern;

// Tests on this fixture take their consumers from the shared context, so they differ only in the
// input, rectangle or factor they pass.
class StatisticsConsumerTest : public ::testing::Test {
protected:
    // Injected failures are static and outlive the test that set them; one left unused would
    // otherwise fail a matching pass in a later test.
    void TearDown() override { device::CommandBuffer::clearInjectedFailures(); }
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // The default empty rectangle measures the whole texture: a 2 × 2 input without a rectangle
    // gives a count of 4.
    std::shared_ptr<NLCStatisticsBasicTextureConsumer> basic(NLCTextureProviderPtr provider, Rect rect = {}) {
        auto consumer = NLCStatisticsBasicTextureConsumer::initWithContext(context, rect);
        EXPECT_TRUE(consumer);
        consumer->setProvider(std::move(provider));
        return consumer;
    }
};

// --- Basic statistics

TEST_F(StatisticsConsumerTest, BasicStatisticsOfOneGrayChannelAndTheLanesItReadsAsConstants) {
    auto stats = basic(grayProvider({1, 2, 3, 4}, 2, 2));
    const float4 min = stats->min(), max = stats->max(), mean = stats->mean(), count = stats->count();
    const device::int4 isint = stats->isint();
    EXPECT_FALSE(stats->error());
    // Lane 0 has the mean (1 + 2 + 3 + 4) / 4 = 2.5. The channels a gray texture lacks read as 0,
    // 0 and 1, and those constants are measured like samples.
    const float expectedMin[4] = {1, 0, 0, 1}, expectedMax[4] = {4, 0, 0, 1},
                expectedMean[4] = {2.5f, 0, 0, 1};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(min[c], expectedMin[c]) << c;
        EXPECT_EQ(max[c], expectedMax[c]) << c;
        EXPECT_EQ(mean[c], expectedMean[c]) << c;
        // The flag is a vector mask, -1 (all bits set) for true and 0 for false, so it must not be
        // compared with 1.
        EXPECT_EQ(isint[c], -1) << c;
        EXPECT_EQ(count[c], 4) << c;
    }
}

TEST_F(StatisticsConsumerTest, BasicStatisticsLeaveInvalidSamplesOutAndFlagFractionsPerLane) {
    // 3 × 2 colour texels: lane 0 whole numbers with every kind of invalid sample, lane 1 whole
    // numbers but one 0.5, lane 2 never valid, lane 3 holds 2^97 (still valid) and large values.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float pattern = noDataSample();
    // Lane 0 keeps only 5 and 7. In lane 2 even the finite -1e30 is invalid, as its magnitude is
    // beyond 2^97, about 1.58e29. In lane 3, 3e9 does not fit a 32-bit signed integer, so a
    // whole-number test that went through int would get it wrong.
    const std::vector<float> texels = {
        5,       10,  pattern, 0x1p97f, //
        nan,     20,  nan,     3e9f,    //
        -inf,    0.5, inf,     -4,      //
        7,       40,  pattern, 1,       //
        pattern, 50,  -1e30f,  2,       //
        inf,     60,  nan,     3,
    };
    auto stats = basic(colourProvider(texels, 3, 2));
    const float4 min = stats->min(), max = stats->max(), mean = stats->mean(), count = stats->count();
    const device::int4 isint = stats->isint();
    EXPECT_EQ(count[0], 2);
    EXPECT_EQ(min[0], 5);
    EXPECT_EQ(max[0], 7);
    EXPECT_EQ(mean[0], 6);
    EXPECT_EQ(isint[0], -1);
    EXPECT_EQ(count[1], 6);
    EXPECT_EQ(isint[1], 0) << "one 0.5 among whole numbers";
    // The six valid samples 10, 20, 0.5, 40, 50 and 60 add up to 180.5.
    EXPECT_FLOAT_EQ(mean[1], 180.5f / 6);
    EXPECT_EQ(count[2], 0);
    EXPECT_TRUE(isPattern(min[2]) && isPattern(max[2]) && isPattern(mean[2])) << "never counted";
    // Only a valid fractional sample clears the flag, so a lane without valid samples still reads
    // as whole numbers.
    EXPECT_EQ(isint[2], -1);
    EXPECT_EQ(count[3], 6);
    EXPECT_EQ(max[3], 0x1p97f);
    EXPECT_EQ(isint[3], -1) << "large floats are whole numbers";
}

TEST_F(StatisticsConsumerTest, TheMeanWeighsEachGroupOfRowsByItsSampleCount) {
    // Heights that are not a multiple of the 32-row groups: the short last group must weigh only
    // its own rows. Row-dependent levels (darker edge rows, as on a vignetted flat) show it.
    for (const std::uint64_t h : {65ull, 1500ull}) {
        // 65 rows are two full groups and one single row; 1500 rows are 46 groups and 28 rows. For
        // 65 rows, averaging the three group means equally would give about 675 instead of the
        // true 978, because the dark last row would count for a third.
        const std::uint64_t w = 3;
        std::vector<float> plane(w * h);
        double sum = 0;
        for (std::uint64_t y = 0; y < h; ++y) {
            const float level = y + 1 == h ? 38.0f : 1000.0f - 0.25f * float(y % 97);
            for (std::uint64_t x = 0; x < w; ++x) {
                plane[y * w + x] = level + float(x);
                sum += double(level + float(x));
            }
        }
        auto stats = basic(grayProvider(plane, w, h));
        // The tolerance is relative, one millionth of the mean, which leaves room for float
        // rounding but not for a wrongly weighted group.
        EXPECT_NEAR(stats->mean()[0], sum / double(w * h), 1e-6 * sum / double(w * h)) << h << " rows";
        EXPECT_EQ(stats->count()[0], float(w * h));
    }
}

TEST_F(StatisticsConsumerTest, ResultsComeFromOnePassUntilMarkedDirty) {
    auto provider = grayProvider({1, 2, 3, 4}, 2, 2);
    auto stats = basic(provider);
    EXPECT_EQ(stats->min()[0], 1);
    const float changed[4] = {-5, 2, 3, 4};
    // Writing into the existing texture replaces its contents without giving the provider a new
    // generation, so the consumer cannot notice. The 8 is the bytes per row: two floats of 4
    // bytes.
    ASSERT_TRUE(provider->texture()->replaceRegion({0, 0, 2, 2}, changed, 8));
    EXPECT_EQ(stats->min()[0], 1) << "the second read runs no pass";
    EXPECT_FALSE(stats->dirty());
    // After an in-place change of the texture, this is what makes the next read run a new pass.
    stats->setDirty(true);
    EXPECT_EQ(stats->min()[0], -5);
}

TEST_F(StatisticsConsumerTest, ANewInputIsMeasuredWithoutMarkingDirty) {
    auto provider = grayProvider({1, 2, 3, 4}, 2, 2);
    auto stats = basic(provider);
    EXPECT_EQ(stats->min()[0], 1);
    // A new texture gives the provider a new generation; so does a swapped provider.
    provider->setTexture(grayProvider({-7, 2, 3, 4}, 2, 2)->texture());
    EXPECT_EQ(stats->min()[0], -7);
    stats->setProvider(grayProvider({5, 6, 7, 8}, 2, 2));
    EXPECT_EQ(stats->min()[0], 5);
    EXPECT_EQ(stats->max()[0], 8);
}

TEST_F(StatisticsConsumerTest, ARectangleMeasuresOnlyItsTexels) {
    std::vector<float> values(8 * 40);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i);
    // Columns 2 to 4 of rows 33 to 34; rows beyond the texture are cut off.
    auto stats = basic(grayProvider(values, 8, 40), Rect::make(2, 33, 3, 2));
    // A sample's value is its index, y × 8 + x, so the extremes show which texels were read: 266
    // for column 2 of row 33 and 276 for column 4 of row 34.
    EXPECT_EQ(stats->min()[0], 33 * 8 + 2);
    EXPECT_EQ(stats->max()[0], 34 * 8 + 4);
    EXPECT_EQ(stats->count()[0], 6);
    // The 10 × 10 rectangle is cut to columns 6 and 7 of rows 38 and 39, which leaves 4 texels.
    EXPECT_EQ(basic(grayProvider(values, 8, 40), Rect::make(6, 38, 10, 10))->count()[0], 4);
}

TEST_F(StatisticsConsumerTest, GrayRowsThatAreNotSixteenByteAlignedAreMeasured) {
    // A texture over a 6 × 4 buffer's own samples has rows 24 bytes apart, so every other row
    // starts between vectors; a rectangle starting at column 1 does so in every row.
    std::vector<float> values(6 * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i);
    auto buffer = test::bufferWith(6, 4, values);
    // 24 is not a multiple of 16, and the test depends on that: with padded rows it would pass
    // without touching an unaligned one.
    ASSERT_EQ(buffer->bytesPerRow(), 24u);
    auto texture = NLCPixelBufferTextureProvider::newTextureSharingSamples(*context, buffer);
    ASSERT_TRUE(texture);
    auto whole = basic(std::make_shared<NLCSimpleTextureProvider>(texture));
    EXPECT_FALSE(whole->error());
    EXPECT_EQ(whole->min()[0], 0);
    EXPECT_EQ(whole->max()[0], 23);
    EXPECT_EQ(whole->mean()[0], 11.5f);
    EXPECT_EQ(whole->count()[0], 24);
    // Columns 1 to 5 of four rows hold 20 samples. Their average column is 3 and their average row
    // 1.5, so the mean is 1.5 × 6 + 3 = 12.
    auto inner = basic(std::make_shared<NLCSimpleTextureProvider>(texture), Rect::make(1, 0, 5, 4));
    EXPECT_EQ(inner->min()[0], 1);
    EXPECT_EQ(inner->count()[0], 20);
    EXPECT_EQ(inner->mean()[0], 12);
}

TEST_F(StatisticsConsumerTest, AFailedPassKeepsTheNotComputedValues) {
    auto stats = basic(grayProvider({1, 2, 3, 4}, 2, 2));
    // The failure is matched by the consumer's class name and applies to one buffer, so the pass
    // after it succeeds without clearing anything.
    device::CommandBuffer::failBuffers("NLCStatisticsBasicTextureConsumer", 1,
                                       Error::nightloom(Error::adjustmentError, "Statistics failed"));
    EXPECT_TRUE(isPattern(stats->min()[0]));
    // The injected failure is already used up here, so a second pass would give 4. The 0 shows
    // that a failed pass is not repeated by the next read.
    EXPECT_EQ(stats->count()[0], 0);
    ASSERT_TRUE(stats->error());
    EXPECT_TRUE(test::computeErrorLines().contains("Statistics failed (NLCStatisticsBasicTextureConsumer)"));
    // Marking dirty is how a caller retries after a failure; the successful pass also resets the
    // error.
    stats->setDirty(true);
    EXPECT_EQ(stats->min()[0], 1);
    EXPECT_FALSE(stats->error());
}

// --- Histogram median

std::shared_ptr<NLCStatisticsHistogramMedianTextureConsumer> histogramOf(NLCTextureProviderPtr provider,
                                                                         float min, float max, bool isint) {
    // The three colour lanes share one range; alpha gets 0 to 0 because it has no histogram.
    auto consumer = NLCStatisticsHistogramMedianTextureConsumer::initWithContext(
        NLCContext::sharedContext(), float4{min, min, min, 0}, float4{max, max, max, 0}, isint);
    EXPECT_TRUE(consumer);
    consumer->setProvider(std::move(provider));
    return consumer;
}

TEST_F(StatisticsConsumerTest, HistogramBinsFollowTheRangeAndTheIntegerFlag) {
    struct Case {
        float min, max;
        bool isint;
        std::uint32_t bins;
        float widenedMax;
    };
    // With the integer flag, the number of bins is a power of two from 256 to 32768 that covers
    // the range, and the maximum widens so that a bin is one unit wide: 0 to 999 needs 1000 bins,
    // gets 1024 and ends at 1024, and -3 with 4096 bins ends at 4093. At 0 to 100000 the cap of
    // 32768 applies and the maximum stays. Without the flag there are 32768 bins and the maximum
    // is unchanged.
    const Case cases[] = {
        {0, 999, true, 1024, 1024},  {0, 100000, true, 32768, 100000}, {0, 10, true, 256, 256},
        {0, 999, false, 32768, 999}, {5, 5, false, 32768, 5},          {-3, 3000.5f, true, 4096, 4093},
    };
    for (const Case& c : cases) {
        auto h = histogramOf(grayProvider({1}, 1, 1), c.min, c.max, c.isint);
        EXPECT_EQ(h->bins(), c.bins) << c.min << " " << c.max;
        EXPECT_EQ(h->max(), c.widenedMax) << c.min << " " << c.max;
    }
}

TEST_F(StatisticsConsumerTest, HistogramMedianOfTheIntegersZeroToNineHundredNinetyNine) {
    std::vector<float> values(1000);
    for (int i = 0; i < 1000; ++i)
        values[std::size_t(i)] = float(i);
    // The range widens to 1024 bins of width 1, so bin j holds exactly the value j and the median
    // can be compared exactly.
    auto h = histogramOf(grayProvider(values, 40, 25), 0, 999, true);
    EXPECT_EQ(h->hmedian()[0], 500);
    // The count leaves out the first bin, so the sample 0 is missing from it: 1000 − 1 = 999.
    EXPECT_EQ(h->count()[0], 999u);
    // A gray input has one channel: the other lanes have no median bin and no deviation.
    EXPECT_EQ(h->hmedian()[1], 1024);
    // 1024 is the widened maximum, which is what the median falls back to when no bin qualifies.
    // The zeros read for an absent channel all land in the uncounted first bin.
    EXPECT_EQ(h->hmedian()[2], 1024);
    // |j − 500| over bins 0 to 1023 weighted by one per value 0 to 999: the weighted median is
    // 250, so hmad = 1.4826 × 250 / 1024.
    const float4 mad = h->hmad();
    // Deviation 0 occurs once and 1 to 499 twice, so deviations up to 249 cover 499 of the 1000
    // values, and 250 brings them to 501, past half.
    EXPECT_FLOAT_EQ(mad[0], float(1.4826 * 250 / 1024));
    EXPECT_EQ(mad[1], 0);
    EXPECT_EQ(mad[2], 0);
}

TEST_F(StatisticsConsumerTest, HistogramIgnoresNoDataAndClampsOutliersIntoTheEndBins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Colour texels; lane 3 (alpha) is not counted.
    const std::vector<float> texels = {
        -50,
        10,
        2,
        -1e30f, //
        noDataSample(),
        10,
        300,
        7, //
        100,
        nan,
        5,
        7, //
        7.5,
        10,
        -3,
        7,
    };
    auto h = histogramOf(colourProvider(texels, 2, 2), 0, 10, false);
    // Reading the median runs the pass that fills the histogram, so this call has to come before
    // the bins are read.
    h->hmedian();
    EXPECT_FALSE(h->error());
    const auto bins = h->histogram();
    // The channels lie one after another, 32768 bins for each of the three, so channel c starts at
    // c × 32768.
    ASSERT_EQ(bins.size(), 3u * 32768);
    auto channel = [&](int c) { return bins.subspan(std::size_t(c) * 32768, 32768); };
    EXPECT_EQ(channel(0)[0], 1u) << "-50 clamps to the first bin; the no-data pattern is not counted";
    EXPECT_EQ(channel(0)[32767], 1u) << "100 clamps to the last bin";
    // 7.5 / 10 × 32768 = 24576.
    EXPECT_EQ(channel(0)[std::size_t(7.5 / 10 * 32768)], 1u);
    // 10 / 10 × 32768 is 32768, one past the last index, so the top of the range relies on the
    // clamp to land in bin 32767.
    EXPECT_EQ(channel(1)[32767], 3u) << "10 is the top of the range; NaN is not counted";
    EXPECT_EQ(channel(2)[32767], 1u);
    EXPECT_EQ(channel(2)[0], 1u);
    // The totals show that nothing else was counted: lane 0 has one no-data sample and lane 1 one
    // NaN, which leaves 3 each, while all 4 samples of lane 2 are valid.
    std::uint64_t total[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c)
        for (std::uint32_t v : channel(c))
            total[c] += v;
    EXPECT_EQ(total[0], 3u);
    EXPECT_EQ(total[1], 3u);
    EXPECT_EQ(total[2], 4u);
    // There is no fourth histogram; lane 3 of the count repeats lane 2.
    EXPECT_EQ(h->count()[3], h->count()[2]);
}

TEST_F(StatisticsConsumerTest, SamplesInTheFirstBinGiveNoMedianBin) {
    auto h = histogramOf(grayProvider({0, 0, 0, 0}, 2, 2), 0, 100, false);
    // All samples sit in the uncounted first bin, so the count is 0 and the median falls back to
    // the maximum of the range.
    EXPECT_EQ(h->hmedian()[0], 100);
    EXPECT_EQ(h->count()[0], 0u);
}

TEST_F(StatisticsConsumerTest, AFlatNonIntegerImageHasAZeroMadInsteadOfADivisionByZero) {
    // Minimum and maximum are equal, so the range is zero wide, and dividing a zero deviation by
    // it would give NaN.
    auto h = histogramOf(grayProvider({2.5f, 2.5f, 2.5f, 2.5f}, 2, 2), 2.5f, 2.5f, false);
    EXPECT_EQ(h->hmedian()[0], 2.5f);
    const float4 mad = h->hmad();
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(mad[c], 0.0f) << c;
}

TEST_F(StatisticsConsumerTest, AFailedHistogramLeavesMedianAndMadNotComputed) {
    auto h = histogramOf(grayProvider({1, 2, 3, 4}, 2, 2), 0, 4, true);
    device::CommandBuffer::failBuffers("NLCStatisticsHistogramMedianTextureConsumer", 1,
                                       Error::nightloom(Error::adjustmentError, "Histogram failed"));
    EXPECT_TRUE(isPattern(h->hmedian()[0]));
    EXPECT_TRUE(isPattern(h->hmad()[0]));
    EXPECT_TRUE(h->error());
}

// --- Background matrix

// The MAD's weighted median of deviations, found by merging the two runs of |level − median|
// instead of sorting, answers exactly what the sorting weighted median answers: medians inside a
// bin, below and above the levels, at either end, ties between both sides, empty bins, totals
// split exactly in half (the mean of two neighbours), no weight at all; values of another shape
// and NaN go to the sort.
TEST_F(StatisticsConsumerTest, TheMadsWeightedMedianMergesBothSidesAsTheSortWouldOrderThem) {
    // The fixed seed keeps the sequence the same from run to run, so a failing round can be
    // reproduced.
    std::mt19937 random(7);
    const auto check = [&](const std::vector<float>& values, const std::vector<float>& weights,
                           const char* what) {
        // The two functions get separate scratch buffers, so neither can see what the other left
        // behind.
        std::vector<std::uint64_t> a(values.size()), b(values.size());
        const double expected = WeightedMedian(values.data(), weights.data(), a.data(), values.size());
        const double merged = NLCStatisticsHistogramMedianTextureConsumer::weightedMedianOfDeviations(
            values.data(), weights.data(), b.data(), values.size());
        // NaN never equals itself, so two NaN answers, as may come from input without weight, have
        // to be accepted explicitly.
        EXPECT_TRUE(expected == merged || (std::isnan(expected) && std::isnan(merged)))
            << what << ": " << merged << " instead of " << expected;
    };
    // Deviations as the consumer makes them, from a histogram of whole counts.
    const auto deviations = [](float minimum, float bin, float median, std::size_t n) {
        // Levels rise evenly with j, so the deviations fall towards the median and rise after it.
        // This single valley is the shape that can be merged without sorting.
        std::vector<float> d(n);
        for (std::size_t j = 0; j < n; ++j)
            d[j] = std::fabs(minimum + float(j) * bin - median);
        return d;
    };
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = 1 + random() % 300;
        const float bin = round % 3 == 0 ? 1.0f : 1.0f / float(1 + random() % 97);
        const float minimum = float(int(random() % 200)) - 100.0f;
        // The median anywhere from below the first level to beyond the last, on a level or between.
        const float median =
            minimum + bin * (float(int(random() % (n + 20))) - 10.0f) + (round % 2 ? 0.5f * bin : 0.0f);
        // About a quarter of the bins are empty. In every fifth round the other weights are only 0
        // to 2, which makes totals split exactly in half far more likely.
        std::vector<float> weights(n);
        for (auto& w : weights)
            w = random() % 4 == 0 ? 0.0f : float(random() % (round % 5 == 0 ? 3 : 1000));
        check(deviations(minimum, bin, median, n), weights, "random histogram");
    }
    // In the first row the two deviations of 1 weigh 2 out of 4, exactly half, so the answer is
    // the mean of 1 and 2, which is 1.5. A plain "first value to reach half" would give 1.
    const struct {
        const char* what;
        std::vector<float> values, weights;
    } table[] = {
        {"half on each side: the mean of the two", {2, 1, 0, 1, 2}, {1, 1, 0, 1, 1}},
        {"ties across the median", {3, 2, 1, 1, 2, 3}, {1, 2, 3, 3, 2, 1}},
        {"no weight", {1, 0, 1}, {0, 0, 0}},
        {"one bin", {5}, {2}},
        {"rising only", {0, 1, 2, 3}, {4, 0, 0, 1}},
        {"falling only", {3, 2, 1, 0}, {0, 1, 1, 9}},
        {"not one valley: sorted", {1, 3, 0, 2, 5}, {1, 1, 1, 1, 1}},
        {"NaN: sorted", {1, std::numeric_limits<float>::quiet_NaN(), 0, 2}, {1, 1, 1, 1}},
    };
    for (const auto& row : table)
        check(row.values, row.weights, row.what);
}

TEST_F(StatisticsConsumerTest, BackgroundCellsComeRowByRowWithTheirNominalCentres) {
    auto background = NLCBackgroundTextureConsumer::initWithContext(context, 0);
    ASSERT_TRUE(background);
    background->setProvider(grayProvider(std::vector<float>(100 * 70, 3.0f), 100, 70));
    // This count is the number of cells, not of samples: 100 and 70 both need two 64-texel cells,
    // the last ones cut short.
    EXPECT_EQ(background->count(), 4u);
    EXPECT_EQ(background->nx(), 2u);
    EXPECT_EQ(background->ny(), 2u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> centres;
    background->matrixUsingBlock([&](std::uint64_t x, std::uint64_t y, float4 v) {
        centres.emplace_back(x, y);
        EXPECT_EQ(v[0], 3.0f);
    });
    // The centres are those of full 64 × 64 cells, even where a cell is cut short. The bottom
    // cells cover only rows 64 to 69, yet report y = 96, which is outside the image, so a caller
    // must not use a centre as a texel index unchecked.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {32, 32}, {96, 32}, {32, 96}, {96, 96}};
    EXPECT_EQ(centres, expected);
    EXPECT_EQ(background->background()[0], 3.0f);
    EXPECT_EQ(background->mad()[0], 0.0f);
}

// A 128 × 128 colour image of four cells with per-cell levels; lane 1 of the top-right cell is
// never valid.
std::vector<float> fourCells(const float levels[4][3]) {
    std::vector<float> texels(128 * 128 * 4);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            // Cells are numbered row by row, so cell 1 is the top-right one, with its centre at
            // (96, 32).
            const int cell = (y / 64) * 2 + x / 64;
            float* t = &texels[std::size_t(y * 128 + x) * 4];
            for (int c = 0; c < 3; ++c)
                t[c] = levels[cell][c];
            t[3] = 1;
            if (cell == 1)
                t[1] = noDataSample();
        }
    return texels;
}

TEST_F(StatisticsConsumerTest, ACellWithAnInvalidLaneIsNotVisitedButItsOtherLanesCount) {
    const float levels[4][3] = {{10, 100, 1000}, {20, 0, 2000}, {30, 300, 3000}, {40, 400, 4000}};
    auto background = NLCBackgroundTextureConsumer::initWithContext(context, 2.5f);
    background->setProvider(colourProvider(fourCells(levels), 128, 128));
    // Each lane takes its median over the cells valid in that lane. Cell 1 drops out of lane 1
    // only, and its 20 and 2000 still count in lanes 0 and 2.
    const float4 level = background->background();
    EXPECT_EQ(level[0], 25) << "median of 10, 20, 30, 40";
    EXPECT_EQ(level[1], 300) << "median of 100, 300, 400";
    EXPECT_EQ(level[2], 2500);
    int visited = 0;
    // One invalid lane is enough to skip the whole cell, so a block never receives the no-data
    // pattern in a colour lane here.
    background->matrixUsingBlock([&](std::uint64_t x, std::uint64_t y, float4) {
        EXPECT_FALSE(x == 96 && y == 32);
        ++visited;
    });
    EXPECT_EQ(visited, 3);
    visited = 0;
    // With so large a factor no cell is rejected for its distance, so the missing visit can only
    // come from the invalid lane.
    background->matrixUsingGlobalRejectionFactor(1e9f,
                                                 [&](std::uint64_t, std::uint64_t, float4) { ++visited; });
    EXPECT_EQ(visited, 3);
}

TEST_F(StatisticsConsumerTest, GlobalRejectionDropsCellsFarFromTheBackground) {
    // 5 × 1 cells at 100, 101, 99, 100 and one at 100 + 4 × mad: with f = 3 it is not visited.
    std::vector<float> values(320 * 64);
    const float cellLevels[5] = {100, 101, 99, 100, 104};
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = cellLevels[(i % 320) / 64];
    auto background = NLCBackgroundTextureConsumer::initWithContext(context, 0);
    background->setProvider(grayProvider(values, 320, 64));
    EXPECT_EQ(background->background()[0], 100);
    // The deviations 0, 1, 1, 0 and 4 have the median 1, reported without the 1.4826 scale. The
    // rejection uses it unscaled as well: 3 × 1 drops the cell that is 4 away, whereas 3 × 1.4826
    // = 4.45 would keep it.
    EXPECT_EQ(background->mad()[0], 1);
    int all = 0, kept = 0;
    background->matrixUsingBlock([&](std::uint64_t, std::uint64_t, float4) { ++all; });
    background->matrixUsingGlobalRejectionFactor(3, [&](std::uint64_t x, std::uint64_t, float4) {
        EXPECT_NE(x, 4u * 64 + 32);
        ++kept;
    });
    EXPECT_EQ(all, 5);
    EXPECT_EQ(kept, 4);
}

TEST_F(StatisticsConsumerTest, CellLevelsRejectStarsWithTheLocalFactorAndMarkEmptyLanes) {
    // One 64 × 64 cell: noise around 50 with a bright square; a second cell entirely no-data; a
    // third of 2^97 (valid).
    std::mt19937 random(7);
    // The standard does not fix the exact output of a normal distribution, so the expected level
    // is computed from the generated samples and not written as a constant.
    std::normal_distribution<float> noise(50, 2);
    std::vector<float> values(192 * 64);
    std::vector<float> first;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 192; ++x) {
            float& v = values[std::size_t(y * 192 + x)];
            if (x < 64) {
                v = (x > 20 && x < 40 && y > 20 && y < 40) ? 5000.0f : noise(random);
                first.push_back(v);
            } else {
                v = x < 128 ? noDataSample() : 0x1p97f;
            }
        }
    // The expected level: median, then the median of the samples within 3 × 1.4826 × MAD.
    std::vector<float> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    // The cell has 64 × 64 = 4096 samples, an even number, so the median is the mean of the two
    // middle ones, at indices 2047 and 2048.
    const float median = (sorted[2047] + sorted[2048]) / 2;
    std::vector<float> deviations;
    for (float v : first)
        deviations.push_back(std::fabs(v - median));
    std::sort(deviations.begin(), deviations.end());
    const float limit = 3 * 1.4826f * (deviations[2047] + deviations[2048]) / 2;
    std::vector<float> kept;
    for (float v : first)
        if (std::fabs(v - median) <= limit)
            kept.push_back(v);
    std::sort(kept.begin(), kept.end());
    const float clipped =
        kept.size() % 2 ? kept[kept.size() / 2] : (kept[kept.size() / 2 - 1] + kept[kept.size() / 2]) / 2;

    // Factor 0 turns the clipping off, so the cell's level is then its plain median.
    for (float factor : {0.0f, 3.0f}) {
        auto background = NLCBackgroundTextureConsumer::initWithContext(context, factor);
        background->setProvider(grayProvider(values, 192, 64));
        std::vector<float4> cells;
        background->matrixUsingBlock([&](std::uint64_t, std::uint64_t, float4 v) { cells.push_back(v); });
        ASSERT_EQ(cells.size(), 2u) << "the no-data cell is not visited";
        EXPECT_FLOAT_EQ(cells[0][0], factor > 0 ? clipped : median) << factor;
        EXPECT_EQ(cells[1][0], 0x1p97f);
        // The grid keeps one entry per cell, including the cells that the block does not visit, so
        // the empty cell 1 can be checked only here.
        const auto* grid = static_cast<const float4*>(background->internalBuffer()->contents());
        EXPECT_TRUE(isPattern(grid[1][0]));
    }
    // If clipping did not move the median, the two factors would expect the same level and the
    // loop above could not tell them apart.
    EXPECT_NE(clipped, median);
}

// Gray cells gather their valid samples four at a time where all four are valid and one by one
// elsewhere: each cell's level is the median (and clipped median) of exactly its valid samples,
// whether the invalid ones (NaN, infinities, the no-data pattern, magnitudes past 2^97) come
// alone, in runs, or fill the cell, and for cells cut short by a width and height of no multiple
// of four.
TEST_F(StatisticsConsumerTest, GrayCellLevelsAreThoseOfExactlyTheCellsValidSamples) {
    const std::uint64_t width = 150, height = 70; // cells 64, 64 and 22 wide; 64 and 6 high
    std::mt19937 random(11);
    std::normal_distribution<float> noise(200, 9);
    // The last value is the next float above 2^97 and so the smallest invalid magnitude; 2^97
    // itself is mixed in below as valid, which tests both sides of the limit.
    const float invalid[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), noDataSample(), 0x1.000002p97f};
    std::vector<float> values(width * height);
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
            float& v = values[y * width + x];
            v = noise(random);
            // A run of 13 is not a multiple of four, so at least one of its ends falls inside a
            // group of four and makes it partly valid.
            const bool run = y % 9 == 3 && x % 64 < 13;                    // a run across a row
            const bool lone = random() % 17 == 0;                          // scattered ones
            const bool whole = x >= 128 && y >= 64;                        // a cell without a valid sample
            if (run || lone || whole)
                v = invalid[random() % std::size(invalid)];
            else if (random() % 50 == 0)
                v = random() % 2 ? 0x1p97f : -0x1p97f; // the largest valid magnitudes
        }
    for (const float factor : {0.0f, 2.5f}) {
        auto background = NLCBackgroundTextureConsumer::initWithContext(context, factor);
        ASSERT_TRUE(background);
        background->setProvider(grayProvider(values, width, height));
        ASSERT_EQ(background->count(), 6u);
        // The raw grid is read instead of visiting cells, because the visit would skip the cell
        // without a valid sample.
        const auto* grid = static_cast<const float4*>(background->internalBuffer()->contents());
        for (std::uint64_t cy = 0; cy < 2; ++cy)
            for (std::uint64_t cx = 0; cx < 3; ++cx) {
                std::vector<float> valid;
                for (std::uint64_t y = cy * 64; y < std::min(height, cy * 64 + 64); ++y)
                    for (std::uint64_t x = cx * 64; x < std::min(width, cx * 64 + 64); ++x)
                        if (isValidSample(values[y * width + x]))
                            valid.push_back(values[y * width + x]);
                const float level = grid[cy * 3 + cx][0];
                if (valid.empty()) {
                    EXPECT_TRUE(isPattern(level)) << cx << ", " << cy;
                    continue;
                }
                // The median works on a temporary copy, which leaves the valid samples untouched
                // for the deviations below.
                float expected = FloatMedian(std::vector<float>(valid).data(), valid.size());
                if (factor > 0) {
                    std::vector<float> deviations;
                    for (const float v : valid)
                        deviations.push_back(std::fabs(v - expected));
                    const float limit = factor * 1.4826f * FloatMedian(deviations.data(), deviations.size());
                    std::vector<float> kept;
                    for (const float v : valid)
                        if (std::fabs(v - expected) <= limit)
                            kept.push_back(v);
                    // If the limit kept no sample, the unclipped median would stand as the level.
                    if (!kept.empty())
                        expected = FloatMedian(kept.data(), kept.size());
                }
                EXPECT_EQ(level, expected) << "cell " << cx << ", " << cy << ", factor " << factor << ", "
                                           << valid.size() << " valid samples";
            }
    }
}

} // namespace
} // namespace nl
