/*
 * Checks the float statistics functions, the pixel-buffer statistics built on them and the pixel
 * masks that choose or weigh samples. Most tests fill a small plane, read values from it and
 * compare them with hand-worked numbers, a plain double-precision computation, a serial loop or
 * numpy. Statistics are worked out in sets when a value is first read and then kept, so the order
 * of reads matters in several tests, and a new statistics object is made for each thread count.
 * The thread count and the statistics class installed for channels outlive a test, so tests that
 * set them put them back at the end.
 */
#include "analysis/PixelBufferStatistics.h"
#include "analysis/PixelMasks.h"
#include "image/MOImage.h"
#include "image/StatisticsFunctions.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "support/PythonPeer.h"
#include "support/QtPrinters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Doubles as the starting point of a minimum search, and its negative as that of a maximum search;
// a plane without valid samples reports exactly these two values.
constexpr float kLargest = std::numeric_limits<float>::max();

// Lays the list out row by row, so index y * width + x lands at (x, y) counted from the plane's
// own corner. A list shorter than the plane throws from at(); surplus values are ignored.
std::shared_ptr<PixelBuffer> bufferWith(std::uint64_t width, std::uint64_t height,
                                        const std::vector<float>& values, double x = 0, double y = 0) {
    auto buffer = std::make_shared<PixelBuffer>(
        Rect::make(x, y, static_cast<double>(width), static_cast<double>(height)));
    std::size_t i = 0;
    // The shared counter i has no protection, so this relies on the block being called serially
    // and in row order.
    buffer->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = values.at(i++); });
    return buffer;
}

// A plane of sky-like samples: integers around 1000 with a few bright stars, and invalid samples
// (NaN, infinities, the no-data pattern, magnitudes above 2^97) sprinkled in.
std::vector<float> skyValues(std::size_t n, bool whole, unsigned seed) {
    // A fixed seed gives the same plane on each run. The exact numbers may differ between standard
    // libraries, so tests derive their expectations from the returned values and not from
    // constants.
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(1000.0f, 25.0f);
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        float v = noise(random);
        // About one sample in 97 becomes a star, which stretches the range to roughly 20000 while
        // leaving the median and MAD near those of the sky.
        if (random() % 97 == 0)
            v += 20000.0f;
        // Rounding comes before the invalid samples are put in, so whole planes carry them too and
        // must still count as integer data.
        values[i] = whole ? std::round(v) : v;
        // Four outcomes of 211 spoil a sample, about 1.9 percent. A 7 x 5 plane may therefore have
        // none at all.
        switch (random() % 211) {
        case 0:
            values[i] = kNaN;
            break;
        case 1:
            values[i] = noDataSample();
            break;
        case 2:
            values[i] = -kInf;
            break;
        case 3:
            // Finite but invalid: 2^97 is about 1.58e29, so this tests the magnitude limit apart
            // from the checks for NaN and infinity.
            values[i] = 2e29f;
            break;
        default:
            break;
        }
    }
    return values;
}

// The statistics the straightforward way, in double precision.
struct Reference {
    std::vector<double> samples; // sorted
    double sum = 0, mean = 0, stdev = 0, median = 0, mad = 0;
    bool isint = true;

    explicit Reference(const std::vector<float>& values) {
        for (const float v : values) {
            // A comparison with NaN is false, so this one test drops NaN, infinities and large
            // magnitudes together. The limit itself is still valid.
            if (std::fabs(v) <= 0x1p97f)
                samples.push_back(v);
        }
        std::sort(samples.begin(), samples.end());
        const double n = static_cast<double>(samples.size());
        for (const double v : samples) {
            sum += v;
            isint = isint && v == std::floor(v);
        }
        mean = sum / n;
        double squares = 0;
        for (const double v : samples)
            squares += (v - mean) * (v - mean);
        // Divides by n - 1. For 2, 4, 6, 8 the mean is 5, the squares add up to 9 + 1 + 1 + 9 = 20
        // and the result is sqrt(20 / 3).
        stdev = std::sqrt(squares / (n - 1));
        median = middle(samples);
        std::vector<double> deviations;
        for (const double v : samples)
            deviations.push_back(std::fabs(v - median));
        std::sort(deviations.begin(), deviations.end());
        mad = middle(deviations);
    }
    // Expects a sorted, non-empty list. An even count averages the two central values: 1, 2, 3, 4
    // gives (2 + 3) / 2 = 2.5.
    static double middle(const std::vector<double>& sorted) {
        const std::size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

// --- The float functions.

TEST(StatisticsFunctionsTest, MediansOfSmallArrays) {
    struct Case {
        std::vector<float> values;
        float median;
    } cases[] = {
        {{}, 0},        {{5}, 5},
        {{4, 1}, 2.5f}, {{4, 1, 3, 2}, 2.5f},
        {{3, 1, 2}, 2}, {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 5},
    };
    // The cases are not const because FloatMedian takes a writable array and may reorder it. An
    // empty array has median 0.
    for (Case& c : cases)
        EXPECT_EQ(FloatMedian(c.values.data(), c.values.size()), c.median) << c.values.size();
}

TEST(StatisticsFunctionsTest, MediansAndSelectionsAgreeWithASort) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-100, 100);
    // The counts around the network sizes and the selection's change of method at 64, larger
    // ones with repeated values, and values of every sign and size (zeros of both signs, values
    // that differ only in their lowest bits, infinities).
    const float special[] = {-0.0f,   0.0f,  1.0f,      std::nextafter(1.0f, 2.0f),
                             -1e-30f, 3e38f, -INFINITY, INFINITY};
    for (const std::size_t n :
         {3u, 8u, 9u, 10u, 24u, 25u, 26u, 27u, 63u, 64u, 65u, 101u, 1000u, 4096u, 70001u}) {
        // The rounds rotate through three kinds of data: spread-out values, values rounded to
        // whole numbers from -5 to 5 and so full of repeats, and the special values. None contains
        // NaN, which would break both the sort and the comparison of vectors.
        for (int round = 0; round < 20; ++round) {
            std::vector<float> values(n);
            for (float& v : values)
                v = round % 3 == 0   ? value(random)
                    : round % 3 == 1 ? std::round(value(random) / 20)
                                     : special[random() % std::size(special)];
            std::vector<float> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            // Computed in float on purpose, as the median is compared exactly: two middle values
            // of 3e38 overflow to infinity, and opposite infinities give NaN.
            const float expected = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
            std::vector<float> work = values;
            const float median = FloatMedian(work.data(), n);
            // The two infinities in the middle have no mean.
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(median)) << n;
            else
                EXPECT_EQ(median, expected) << n;
            // Sorting the work array and comparing it with the sorted input shows that it was at
            // most reordered, with nothing lost or duplicated. Zeros of either sign compare equal,
            // so their relative order does not matter.
            std::sort(work.begin(), work.end());
            EXPECT_EQ(work, sorted) << "the median keeps the values";
            // Selection starts again from the unsorted values; the array just sorted would make it
            // trivial.
            work = values;
            // k is a rank counted from zero, so 0 asks for the smallest value and n - 1 for the
            // largest.
            const std::size_t k = random() % n;
            EXPECT_EQ(QuickSelectFloat(work.data(), n, k), sorted[k]) << n << " k " << k;
            std::sort(work.begin(), work.end());
            EXPECT_EQ(work, sorted) << "selection keeps the values";
        }
    }
}

TEST(StatisticsFunctionsTest, MeansSpreadsAndDeviations) {
    const std::vector<float> values = {1, 2, 3, 4, 100};
    // The distances from 3 are 2, 1, 0, 1 and 97, whose median is 1; the outlier 100 has no pull.
    EXPECT_EQ(MedianAbsoluteDeviation(values.data(), values.size(), 3), 1.0f);
    EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 100})); // not modified
    EXPECT_EQ(MedianAbsoluteDeviation(values.data(), 0, 3), 0.0f);
    EXPECT_EQ(FloatMean(values.data(), values.size()), 22.0f);
    EXPECT_EQ(FloatMean(values.data(), 0), 0.0f);

    // Only the first four values are used. Their distances from 2.5 are 1.5, 0.5, 0.5 and 1.5, and
    // the mean square divides by n, not n - 1: 5 / 4 = 1.25.
    const RootMeanSquare rms = RootMeanSquareAbout(values.data(), 4, 2.5f);
    EXPECT_DOUBLE_EQ(rms.meanSquare, (2.25 + 0.25 + 0.25 + 2.25) / 4);
    EXPECT_DOUBLE_EQ(rms.rms, std::sqrt(1.25));
    // With no samples the spread is NaN, unlike the mean and the MAD above, which give 0.
    const RootMeanSquare none = RootMeanSquareAbout(values.data(), 0, 0);
    EXPECT_TRUE(std::isnan(none.rms));
    EXPECT_TRUE(std::isnan(none.meanSquare));
}

TEST(StatisticsFunctionsTest, HistogramMedianIsTheLowerEdgeOfTheMiddleBin) {
    std::vector<float> values(10);
    std::iota(values.begin(), values.end(), 0.0f);
    // Nine bins over 0 to 9 are each 1 wide. The middle of ten samples is the one at sorted index
    // 5, which has value 5 and lies in the bin starting at 5, so the result is 5 and not the
    // averaged median 4.5.
    EXPECT_EQ(HistogramMedian(values.data(), 10, 9, 0, 9), 5.0f);
    // Finer bins approach the median from below within one bin width.
    std::vector<float> sky = skyValues(50001, false, 3);
    // The negated comparison also removes NaN, which v > 0x1p97f would leave in.
    std::erase_if(sky, [](float v) { return !(std::fabs(v) <= 0x1p97f); });
    const Reference reference(sky);
    const float lo = float(reference.samples.front());
    const float hi = float(reference.samples.back());
    const float median = HistogramMedian(sky.data(), sky.size(), 65535, lo, hi);
    EXPECT_LE(median, reference.median + 1e-3);
    EXPECT_GE(median, reference.median - (hi - lo) / 65535.0 - 1e-3);
    // Histograms that cannot be made.
    EXPECT_EQ(HistogramMedian(values.data(), 10, 0, 0, 9), 0.0f);
    // A range of zero width gives 0, like a count of zero bins, and not the common value itself.
    EXPECT_EQ(HistogramMedian(values.data(), 10, 9, 4, 4), 0.0f);
}

TEST(StatisticsFunctionsTest, WeightedMedians) {
    const std::vector<float> values = {3, 1, 2};
    // Working space with one entry per value. It is reused between cases without being cleared, so
    // a result must not depend on what an earlier call left there.
    std::vector<std::uint64_t> indices(3);
    struct Case {
        std::vector<float> weights;
        double expected;
    } cases[] = {
        {{2, 1, 1}, 2.5}, // the weight above 2 is exactly half
        {{3, 1, 1}, 3},   {{1, 1, 1}, 2},
        {{0, 0, 0}, 0},   {{0, 1, 1}, 1.5}, // the next value with weight after 1 is 2
    };
    for (const Case& c : cases)
        EXPECT_EQ(WeightedMedian(values.data(), c.weights.data(), indices.data(), 3), c.expected);
}

TEST(StatisticsFunctionsTest, GaussianAtTheCentre) {
    EXPECT_DOUBLE_EQ(GaussianValue(0, 0, 1), 0.3989422804014327);
    // The exponent uses both coordinates, -(1 + 1) / (2 * 4) = -2 / 8, while the factor in front
    // is that of a one-dimensional Gaussian, 1 / (sigma * sqrt(2 pi)).
    EXPECT_DOUBLE_EQ(GaussianValue(1, 1, 2), std::exp(-2.0 / 8.0) / (2 * 2.5066282746310002));
}

// --- Pixel-buffer statistics.

TEST(PixelBufferStatisticsTest, BasicAndOrderStatisticsMatchAReferenceComputation) {
    dispatch::setDefaultWidth(8);
    struct Case {
        std::uint64_t width, height;
        bool whole;
    } cases[] = {{7, 5, true}, {513, 257, false}, {1024, 1000, true}};
    for (const Case& c : cases) {
        const auto values = skyValues(c.width * c.height, c.whole, unsigned(c.width));
        const auto buffer = bufferWith(c.width, c.height, values);
        PixelBufferStatistics stats(buffer);
        const Reference reference(values);
        const double n = static_cast<double>(reference.samples.size());
        // The count is returned as float, which holds it exactly here: the largest plane has
        // 1024000 samples, well below 2^24.
        EXPECT_EQ(stats.npix(), static_cast<float>(n));
        EXPECT_EQ(stats.min(), static_cast<float>(reference.samples.front()));
        EXPECT_EQ(stats.max(), static_cast<float>(reference.samples.back()));
        EXPECT_NEAR(stats.sum(), reference.sum, std::fabs(reference.sum) * 1e-6);
        EXPECT_NEAR(stats.mean(), reference.mean, std::fabs(reference.mean) * 1e-6);
        // isint does not start a computation itself, so it has to be read after one of the values
        // above.
        EXPECT_EQ(stats.isint(), c.whole);
        EXPECT_NEAR(stats.stdev(), reference.stdev, reference.stdev * 1e-5);
        EXPECT_NEAR(stats.median(), reference.median, 1e-3);
        EXPECT_NEAR(stats.mad(), reference.mad, 1e-3);
        // The histogram median lies within one bin below the median.
        const double bin = c.whole ? 1.0 : (reference.samples.back() - reference.samples.front()) / 65535.0;
        EXPECT_LE(stats.hmedian(), reference.median + 1e-3);
        EXPECT_GE(stats.hmedian(), reference.median - bin - 1e-3);
        EXPECT_GT(stats.hmad(), 0.0f);
        // Moving the centre by up to one bin moves every deviation, and so their median, by at
        // most that much; the rest of the tolerance covers the width of the histogram bins.
        EXPECT_NEAR(stats.hmad(), reference.mad, 2 * bin + 1);
        EXPECT_GT(stats.mediansigma(), 0.0f);
        // Each set of values raises its bit once computed, so this holds only after the reads
        // above have asked for all of them.
        EXPECT_EQ(stats.bitmask(), 2u | 4u | 8u | 16u | 32u | 64u);
    }
    dispatch::setDefaultWidth(0);
}

// The histogram median of a plane is read from the plane itself in parallel bands; it must be the
// histogram median of the plane's valid samples (the same bins, the same middle sample) at any
// number of threads, for one bin per level of whole numbers, for 65535 bins of fractional data
// and for whole numbers too far apart for one bin per level.
TEST(PixelBufferStatisticsTest, TheHistogramMedianOfAPlaneIsThatOfItsValidSamples) {
    struct Case {
        std::uint64_t width, height;
        bool whole;
        float spike; // added to every 1000th sample
    } cases[] = {{1024, 1000, true, 0},
                 {1001, 600, true, -3000},
                 {1100, 700, false, 0},
                 {900, 800, true, 70000},
                 {7, 5, true, 0}};
    for (const Case& c : cases) {
        auto values = skyValues(c.width * c.height, c.whole, unsigned(c.height));
        // The spikes are whole numbers, so integer planes stay integer. -3000 takes the lowest
        // level below zero, and 70000 widens the range past 65535, forcing the fallback to 65535
        // bins.
        for (std::size_t i = 0; i < values.size(); i += 1000)
            values[i] += c.spike;
        const auto buffer = bufferWith(c.width, c.height, values);
        std::vector<float> samples;
        for (const float v : values)
            if (std::fabs(v) <= 0x1p97f)
                samples.push_back(v);
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        const double range = static_cast<double>(*hi) - *lo;
        // For whole numbers the bin count is the range itself, which makes each bin exactly 1 wide
        // with its lower edge on a level.
        const std::uint64_t bins = c.whole && range <= 65535.0 ? std::uint64_t(range) : 65535;
        const float expected = HistogramMedian(samples.data(), samples.size(), bins, *lo, *hi);
        // The spread is taken about the histogram median, not the mean, and divides by n.
        const auto sigma =
            static_cast<float>(RootMeanSquareAbout(samples.data(), samples.size(), expected).rms);
        std::vector<float> sigmas;
        for (const std::size_t threads : {1, 8}) {
            dispatch::setDefaultWidth(threads);
            // Made anew for each thread count, because an object keeps the values it has already
            // computed and would never run the second setting.
            PixelBufferStatistics stats(buffer);
            EXPECT_EQ(stats.hmedian(), expected) << c.width << " x " << c.height << ", " << threads;
            EXPECT_FLOAT_EQ(stats.hmediansigma(), sigma) << c.width << " x " << c.height;
            sigmas.push_back(stats.hmediansigma());
        }
        // Stricter than the comparison with sigma, which allows rounding differences.
        // Floating-point sums depend on how they are grouped, so this could fail if the split of
        // the work followed the thread count.
        EXPECT_EQ(sigmas.front(), sigmas.back()) << "the spread depends on the number of threads";
    }
    dispatch::setDefaultWidth(0);
}

// A plane without a mask gets its standard deviation and histogram MAD from the plane itself, in
// parallel; they must be the values of its list of valid samples (the way a masked plane still
// takes) at any number of threads: odd sizes, invalid samples, one sample, one row, no spread.
TEST(PixelBufferStatisticsTest, TheSpreadAndHistogramMADOfAPlaneAreThoseOfItsValidSamples) {
    struct Case {
        const char* name;
        std::uint64_t width, height;
        std::vector<float> values; // empty: sky values
        bool whole;
    };
    const Case cases[] = {
        {"whole numbers, odd sizes", 1001, 601, {}, true},
        {"fractions", 333, 517, {}, false},
        {"small, invalid samples", 7, 5, {}, false},
        {"one row", 9, 1, {3, kNaN, 1e30f, -2, 8, noDataSample(), 5.5f, -kInf, 4}, false},
        {"one sample", 1, 1, {42.5f}, false},
        {"no spread", 3, 2, {6, 6, kNaN, 6, 6, 6}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values =
            c.values.empty() ? skyValues(c.width * c.height, c.whole, unsigned(c.width)) : c.values;
        const auto buffer = bufferWith(c.width, c.height, values);
        // The masked statistics of the same samples go through the sample list.
        auto ones = std::make_shared<PixelBuffer>(buffer->frame());
        // Weights of 1 leave every sample and sum as it was, so only the route of the computation
        // differs.
        ones->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) { *p = 1; });
        // Shared by both passes: its values are computed at the first read and stay the yardstick
        // for the second thread count.
        PixelBufferStatistics listed(buffer, ones);
        std::vector<float> stdevs;
        for (const std::size_t threads : {1, 8}) {
            dispatch::setDefaultWidth(threads);
            PixelBufferStatistics stats(buffer);
            // The count and the histogram median must agree first, since the MAD is measured from
            // that median; a difference here would make the checks below meaningless.
            ASSERT_EQ(stats.npix(), listed.npix());
            ASSERT_EQ(stats.hmedian(), listed.hmedian());
            EXPECT_EQ(stats.hmad(), listed.hmad()) << threads << " threads";
            // NaN never compares equal, so the plane of one sample also requires a real number
            // where dividing by n - 1 would give 0 / 0.
            EXPECT_FLOAT_EQ(stats.stdev(), listed.stdev()) << threads << " threads";
            stdevs.push_back(stats.stdev());
        }
        EXPECT_EQ(stdevs.front(), stdevs.back()) << "the deviation depends on the number of threads";
        // Guards against both routes agreeing on a wrong zero.
        if (c.values.empty())
            EXPECT_GT(listed.hmad(), 0.0f);
    }
    dispatch::setDefaultWidth(0);
}

TEST(PixelBufferStatisticsTest, BasicValuesOfPlanesWalkedInBandsMatchASerialLoop) {
    dispatch::setDefaultWidth(8);
    // 4096 × 4100 samples: two bands of 8 Mi samples.
    const std::uint64_t width = 4096;
    const std::uint64_t height = 4100;
    const auto buffer = std::make_shared<PixelBuffer>(width, height);
    // NaN runs along diagonals, starting with (0, 0), and the other samples are whole numbers from
    // -100 to 4899. Invalid samples must not stop the plane from counting as integer.
    buffer->mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* p) {
        *p = (x + y) % 101 == 0 ? kNaN : float((x * 7 + y * 13) % 5000) - 100.0f;
    });
    double sum = 0;
    std::uint64_t count = 0;
    float lo = kLargest;
    float hi = -kLargest;
    // The captured totals are unprotected, so this too relies on dataUsingBlock calling the block
    // serially.
    buffer->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) {
        if (std::isnan(*p))
            return;
        sum += *p;
        ++count;
        lo = std::min(lo, *p);
        hi = std::max(hi, *p);
    });
    PixelBufferStatistics stats(buffer);
    // About 16.63 million samples are valid, just under 2^24 = 16777216, so the float still holds
    // the count exactly.
    EXPECT_EQ(stats.npix(), float(count));
    EXPECT_EQ(stats.min(), lo);
    EXPECT_EQ(stats.max(), hi);
    EXPECT_NEAR(stats.sum(), sum, std::fabs(sum) * 1e-7);
    EXPECT_NEAR(stats.mean(), sum / double(count), 1e-3);
    EXPECT_TRUE(stats.isint());
    dispatch::setDefaultWidth(0);
}

TEST(PixelBufferStatisticsTest, ConstantPlanesHaveNoSpread) {
    const auto buffer = bufferWith(4, 4, std::vector<float>(16, 7.0f));
    PixelBufferStatistics stats(buffer);
    EXPECT_EQ(stats.median(), 7.0f);
    EXPECT_EQ(stats.mad(), 0.0f);
    // HistogramMedian returns 0 when the lower and upper limits coincide, so a plane with a single
    // level needs an answer of its own.
    EXPECT_EQ(stats.hmedian(), 7.0f) << "the one level is the median";
    EXPECT_EQ(stats.hmad(), 0.0f);
    EXPECT_EQ(stats.hmediansigma(), 0.0f);
    EXPECT_EQ(stats.stdev(), 0.0f);
    EXPECT_EQ(stats.mean(), 7.0f);
    EXPECT_TRUE(stats.isint());
    for (const float v : {stats.mediansigma(), stats.hmediansigma()})
        EXPECT_FALSE(std::isnan(v));
}

TEST(PixelBufferStatisticsTest, IsintIsReadWithoutComputing) {
    const auto buffer = bufferWith(2, 1, {1, 2});
    PixelBufferStatistics stats(buffer);
    // False here means not yet known. A caller must read some basic value, such as min, before
    // trusting isint.
    EXPECT_FALSE(stats.isint());
    EXPECT_EQ(stats.bitmask(), 0u);
    stats.min();
    EXPECT_TRUE(stats.isint());
}

TEST(PixelBufferStatisticsTest, SaturationMasksOnlyWhenSomeSampleExceedsIt) {
    const auto below = bufferWith(3, 1, {100, 900, 500});
    PixelBufferStatistics quiet(below, Rect::make(0, 0, 3, 1), 1000);
    EXPECT_EQ(quiet.mask(), nullptr);
    EXPECT_EQ(quiet.npix(), 3.0f);
    EXPECT_EQ(quiet.max(), 900.0f);

    const auto above = bufferWith(4, 1, {100, 1001, 500, 2000});
    PixelBufferStatistics saturated(above, Rect::make(0, 0, 4, 1), 1000);
    ASSERT_NE(saturated.mask(), nullptr);
    // 1001 and 2000 are masked out, which leaves 100 and 500 with the median 300.
    EXPECT_EQ(saturated.npix(), 2.0f);
    EXPECT_EQ(saturated.max(), 500.0f);
    EXPECT_EQ(saturated.median(), 300.0f);

    // The options form: "saturation" with the buffer's frame as bounds.
    PixelBufferStatistics options(above, PixelBufferStatisticsOptions{std::nullopt, 1000.0});
    EXPECT_EQ(options.npix(), 2.0f);
}

TEST(PixelBufferStatisticsTest, BoundsLimitTheSamples) {
    std::vector<float> values(16);
    std::iota(values.begin(), values.end(), 0.0f); // rows 0-3, 4-7, 8-11, 12-15
    const auto buffer = bufferWith(4, 4, values);
    // The rectangle covers columns and rows 1 to 2, so it picks 5, 6, 9 and 10; the median is (6 +
    // 9) / 2.
    PixelBufferStatistics stats(buffer, Rect::make(1, 1, 2, 2));
    EXPECT_EQ(stats.npix(), 4.0f);
    EXPECT_EQ(stats.min(), 5.0f);
    EXPECT_EQ(stats.max(), 10.0f);
    EXPECT_EQ(stats.median(), 7.5f);
}

// Bounds are canvas coordinates: a plane standing at (10, 20) is whole by its frame, with no
// mask, and a rectangle of the canvas picks its samples there.
TEST(PixelBufferStatisticsTest, BoundsOfAPlaneAwayFromTheOriginAreCanvasCoordinates) {
    std::vector<float> values(16);
    std::iota(values.begin(), values.end(), 0.0f);
    const auto buffer = bufferWith(4, 4, values);
    buffer->setFrame(Rect::make(10, 20, 4, 4));
    PixelBufferStatistics whole(buffer);
    PixelBufferStatistics options(buffer, PixelBufferStatisticsOptions{});
    for (PixelBufferStatistics* stats : {&whole, &options}) {
        EXPECT_EQ(stats->bounds(), buffer->frame());
        EXPECT_EQ(stats->mask(), nullptr);
        EXPECT_EQ(stats->npix(), 16.0f);
    }
    // Taking away the frame's origin (10, 20) leaves the offset (1, 1), so these are again the
    // samples 5, 6, 9 and 10.
    PixelBufferStatistics inner(buffer, Rect::make(11, 21, 2, 2));
    EXPECT_EQ(inner.npix(), 4.0f);
    EXPECT_EQ(inner.min(), 5.0f);
    EXPECT_EQ(inner.max(), 10.0f);
}

TEST(PixelBufferStatisticsTest, FractionalMaskWeightsCountInTheBasicValuesOnly) {
    const auto buffer = bufferWith(2, 2, {2, 4, 6, 8});
    auto mask = bufferWith(2, 2, {0.5f, 0.5f, 0.5f, 0.5f});
    PixelBufferStatistics stats(buffer, mask);
    // Four weights of 0.5 add up to 2, the weighted sum is 20 * 0.5 = 10, and the mean 10 / 2 = 5
    // is the same as without weights.
    EXPECT_EQ(stats.npix(), 2.0f); // the weight sum
    EXPECT_EQ(stats.sum(), 10.0f); // weighted
    EXPECT_EQ(stats.mean(), 5.0f);
    EXPECT_EQ(stats.median(), 5.0f); // all four samples
    EXPECT_NEAR(stats.stdev(), std::sqrt(20.0 / 3.0), 1e-6);
    // The distances from 5 are 3, 1, 1 and 3, whose median is (1 + 3) / 2 = 2; the weights play no
    // part.
    EXPECT_EQ(stats.mad(), 2.0f);
    EXPECT_EQ(stats.bounds(), mask->frame());
}

TEST(PixelBufferStatisticsTest, InvalidSamplesNeverCount) {
    const auto buffer = bufferWith(3, 2, {noDataSample(), 3, kNaN, kInf, -4e29f, 5});
    PixelBufferStatistics stats(buffer);
    EXPECT_EQ(stats.npix(), 2.0f);
    EXPECT_EQ(stats.min(), 3.0f);
    EXPECT_EQ(stats.max(), 5.0f);
    EXPECT_EQ(stats.median(), 4.0f);

    // A plane of nothing but invalid samples: BASIC fails and is tried again later.
    const auto blank = std::make_shared<PixelBuffer>(3, 3);
    PixelBufferStatistics empty(blank); // never written: the pattern
    EXPECT_FALSE(empty.initStatistics(PixelBufferStatistics::MEDIAN));
    EXPECT_EQ(empty.npix(), 0.0f);
    // With no valid sample the limits stay at their starting values, minimum above maximum, so
    // check npix before using them.
    EXPECT_EQ(empty.min(), kLargest);
    EXPECT_EQ(empty.max(), -kLargest);
    EXPECT_EQ(empty.median(), 0.0f);
    EXPECT_FALSE(empty.isint());
    EXPECT_EQ(empty.bitmask(), 0u);
}

TEST(PixelBufferStatisticsTest, ValuesDescribeTheBufferAsFirstComputed) {
    auto buffer = bufferWith(2, 1, {1, 3});
    PixelBufferStatistics stats(buffer);
    EXPECT_EQ(stats.max(), 3.0f);
    buffer->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) { *p = 100; });
    EXPECT_EQ(stats.max(), 3.0f);
    // Sets are computed separately, so after a write one object can mix old and new values: its
    // maximum is still 3 while its median is 100.
    EXPECT_EQ(stats.median(), 100.0f); // a later set sees the buffer as it is then

    // The statistics do not keep the plane alive. Once the last owner lets go, a set not yet
    // computed fails and returns false, as it does for an object made without a buffer.
    buffer.reset(); // the buffer has gone
    EXPECT_FALSE(stats.initStatistics(PixelBufferStatistics::MAD));
    EXPECT_FALSE(PixelBufferStatistics().initStatistics(PixelBufferStatistics::BASIC));
}

TEST(PixelBufferStatisticsTest, WideIntegerRangesKeepTheHistogramSmall) {
    // 32-bit integer data: one bin per level would need billions of counters.
    std::vector<float> values(1001);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i) * 4'000'000.0f;
    const auto buffer = bufferWith(1001, 1, values);
    PixelBufferStatistics stats(buffer);
    // The samples run from 0 to 4e9 in steps of 4e6, with 2e9 at the middle index 500. Capped at
    // 65535 bins, each bin is about 61036 wide, which sets the tolerance.
    EXPECT_NEAR(stats.hmedian(), 2.0e9, 4.0e9 / 65535 + 1);
    EXPECT_TRUE(stats.isint());
}

TEST(PixelBufferStatisticsTest, ChannelsUseTheInstalledClass) {
    MOChannel::setStatisticsClass(PixelBufferStatistics::statisticsClass());
    auto image = MOImage::initGrayImage(bufferWith(3, 1, {10, 70000, 20}));
    // The level is set before the first read, so the first computation already leaves out 70000.
    image->setSaturation(65535);
    EXPECT_EQ(image->min(), 10.0f);
    EXPECT_EQ(image->max(), 20.0f); // the saturated sample drops out

    // A channel outside an image has no level: all its samples count.
    MOChannel loose(bufferWith(3, 1, {10, 70000, 20}));
    ASSERT_NE(loose.stats(), nullptr);
    EXPECT_EQ(loose.stats()->npix(), 3.0f);
    EXPECT_EQ(loose.stats()->max(), 70000.0f);
    // The installed class serves every channel, so it is removed again to keep later tests
    // unaffected.
    MOChannel::setStatisticsClass({});
}

TEST(PixelBufferStatisticsTest, AgreesWithNumpy) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy is not installed";
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::uint64_t width = 640;
    const std::uint64_t height = 480;
    const auto values = skyValues(width * height, false, 5);
    const QString path = directory.filePath(QStringLiteral("plane.f32"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Writes the raw floats in the host's byte order; the script reads them as little-endian
    // 32-bit values.
    file.write(reinterpret_cast<const char*>(values.data()), qint64(values.size() * sizeof(float)));
    file.close();

    // std uses ddof=1 to match stdev, which divides by n - 1, while the last value divides by n
    // and is taken about the median, like mediansigma.
    const QString script = QStringLiteral(
        "import numpy as np, sys\n"
        "a = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64)\n"
        "a = a[np.abs(a) <= 2.0**97]\n"
        "m = np.median(a)\n"
        "print(repr(a.size), repr(a.min()), repr(a.max()), repr(a.sum()), repr(a.mean()), "
        "repr(a.std(ddof=1)),\n"
        "      repr(m), repr(np.median(np.abs(a - m))), repr(np.sqrt(np.mean((a - m) ** 2))))\n");
    const auto run = test::runPython(*python, script, {path});
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
    // simplified() turns the line break between the two printed rows into a space, so one split
    // yields all nine fields in print order.
    const QStringList fields = QString::fromUtf8(run.output).simplified().split(QLatin1Char(' '));
    ASSERT_EQ(fields.size(), 9);
    std::vector<double> numpy;
    for (const QString& field : fields)
        numpy.push_back(field.toDouble());

    const auto buffer = bufferWith(width, height, values);

    PixelBufferStatistics stats(buffer);
    EXPECT_EQ(stats.npix(), float(numpy[0]));
    EXPECT_EQ(stats.min(), float(numpy[1]));
    EXPECT_EQ(stats.max(), float(numpy[2]));
    EXPECT_NEAR(stats.sum(), numpy[3], std::fabs(numpy[3]) * 1e-6);
    EXPECT_NEAR(stats.mean(), numpy[4], std::fabs(numpy[4]) * 1e-6);
    EXPECT_NEAR(stats.stdev(), numpy[5], numpy[5] * 1e-5);
    EXPECT_NEAR(stats.median(), numpy[6], 1e-3);
    EXPECT_NEAR(stats.mad(), numpy[7], 1e-3);
    EXPECT_NEAR(stats.mediansigma(), numpy[8], numpy[8] * 1e-5);
}

// --- Masks.

TEST(PixelMasksTest, RangeMasksWeighWhatLiesInside) {
    const auto source = bufferWith(5, 1, {10, 1000, 1001, kNaN, noDataSample()});
    // Both limits belong to the range: 1000 weighs 1 and 1001 weighs 0. NaN and the no-data sample
    // weigh 0 as well.
    const auto mask = pixel_masks::initMaskWithPixelBuffer(*source, Rect::make(0, 0, 5, 1), -0x1p97f, 1000);
    EXPECT_EQ(mask->frame(), Rect::make(0, 0, 5, 1));
    PixelBuffer::ReadLock lock(*mask);
    const float expected[] = {1, 1, 0, 0, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mask->data()[i], expected[i]) << i;
}

// Adds up the weights and, if asked, reports whether each one is exactly 0 or 1. The flag is reset
// on entry, so one variable can serve several calls.
double maskSum(const PixelBuffer& mask, bool* wholeOnly = nullptr) {
    double sum = 0;
    if (wholeOnly)
        *wholeOnly = true;
    mask.dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) {
        sum += *p;
        if (wholeOnly && *p != 0.0f && *p != 1.0f)
            *wholeOnly = false;
    });
    return sum;
}

TEST(PixelMasksTest, DiscsWeighTheCoveredFraction) {
    ScopedStandardUserDefaults defaults; // "disablePhotometrySubpixels" unset: sub-pixel weights
    const auto source = bufferWith(21, 21, std::vector<float>(441, 1.0f));
    const auto disc = pixel_masks::initMaskWithPixelBuffer(*source, Point{10.5, 10.5}, 0, 3);
    bool whole = true;
    // The weights add up to the disc's area, 9 * pi or about 28.27; whole pixels alone could only
    // give an integer.
    EXPECT_NEAR(maskSum(*disc, &whole), 9 * M_PI, 0.05);
    EXPECT_FALSE(whole);

    const auto coarse = pixel_masks::initMaskWithPixelBuffer(*source, Point{10.5, 10.5}, 0, 3, false);
    maskSum(*coarse, &whole);
    EXPECT_TRUE(whole);

    // The outer radius reaches past the plane, 10 + 13 = 23 against a last index of 20, while the
    // centre lies inside the hole of radius 9 and weighs nothing.
    const auto annulus = pixel_masks::initMaskWithPixelBuffer(*source, Point{10, 10}, 9, 13);
    PixelBuffer::ReadLock lock(*annulus);
    EXPECT_EQ(*annulus->data(10, 10), 0.0f);

    const auto outside = pixel_masks::initMaskWithPixelBuffer(*source, Point{100, 100}, 0, 3);
    // A disc that misses the plane gives an empty mask, not a null pointer.
    EXPECT_EQ(outside->count(), 0u);
}

// Sample centres lie on integers, so the sub-pixel grid covers [x − ½, x + ½]: a disc about a
// pixel centre weighs mirrored pixels alike (a grid from x to x + 1 would shift the disc by half a
// pixel and pull every centroid measured under it).
TEST(PixelMasksTest, DiscWeightsAreSymmetricAboutTheCentre) {
    const auto source = bufferWith(31, 31, std::vector<float>(961, 1.0f));
    // With radius 6.3 the rim cuts the pixel at distance 6, which spans 5.5 to 6.5, so partial
    // weights are compared. Distance 7 lies wholly outside, and the loops go that far to catch a
    // shifted disc.
    const auto disc = pixel_masks::initMaskWithPixelBuffer(*source, Point{15, 15}, 0, 6.3, true);
    PixelBuffer::ReadLock lock(*disc);
    for (int k = 1; k <= 7; ++k) {
        for (int j = -7; j <= 7; ++j) {
            EXPECT_FLOAT_EQ(*disc->data(15 + k, 15 + j), *disc->data(15 - k, 15 + j)) << k << "," << j;
            EXPECT_FLOAT_EQ(*disc->data(15 + j, 15 + k), *disc->data(15 + j, 15 - k)) << j << "," << k;
        }
    }
}

TEST(PixelMasksTest, MergingKeepsTheSmallerWeight) {
    auto mask = bufferWith(3, 1, {1, 0.5f, 0});
    const auto other = bufferWith(2, 1, {0.75f, 1}, 1, 0); // shares positions 1 and 2, lowers nothing
    // Position 1 has 0.5 against 0.75 and position 2 has 0 against 1, so no weight falls. The
    // return value tells whether any weight was lowered.
    EXPECT_FALSE(pixel_masks::mergeWithPixelBuffer(*mask, *other));
    const auto lower = bufferWith(2, 1, {0.25f, 1}, 0, 0);
    // Position 0 drops from 1 to 0.25, which is enough for true, while position 1 keeps 0.5
    // because the other weight, 1, is larger.
    EXPECT_TRUE(pixel_masks::mergeWithPixelBuffer(*mask, *lower));
    PixelBuffer::ReadLock lock(*mask);
    EXPECT_EQ(mask->data()[0], 0.25f);
    EXPECT_EQ(mask->data()[1], 0.5f);
}

} // namespace
} // namespace nl
