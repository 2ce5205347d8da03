#include "StarFieldSupport.h"
#include "StarTestSupport.h"
#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/PeakFinderDetail.h"
#include "analysis/PixelBufferStatistics.h"
#include "analysis/SurfaceFit.h"
#include "compute/NLCContext.h"
#include "compute/NLCCorrectionTextureFilters.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCSurfaceTextureFilter.h"
#include "image/StatisticsFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A processed plane as the background step leaves it: invalid everywhere, positive values where
// stars stand above the threshold.
std::shared_ptr<PixelBuffer> processedPlane(std::uint64_t width, std::uint64_t height) {
    return test::flatPlane(width, height, noDataSample());
}

// A star blob: a square of side 2·r + 1 whose values fall from `peak` at its centre.
void blob(PixelBuffer& plane, std::int64_t x, std::int64_t y, float peak, int r = 2) {
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            test::setSample(plane, x + dx, y + dy, peak - static_cast<float>(dx * dx + dy * dy));
}

Rect whole(const PixelBuffer& p) {
    return Rect::make(0, 0, static_cast<double>(p.width()), static_cast<double>(p.height()));
}

std::vector<Point> points(const Points& p) {
    return p.allObjects();
}

TEST(PeakFinder, OneIsolatedStarGivesOnePeakAtItsBrightestPixel) {
    auto plane = processedPlane(64, 48);
    blob(*plane, 30, 20, 100);
    std::vector<Point> all;
    std::shared_ptr<StructureDetector> detector;
    std::vector<std::uint8_t> bmask;
    PeakFinder::Outputs outputs;
    outputs.allPeaks = &all;
    outputs.structureDetector = &detector;
    outputs.bmask = &bmask;
    auto peaks = PeakFinder::peaksInProcessedPlane(*plane, whole(*plane), 2, 500, outputs);
    ASSERT_TRUE(peaks);
    EXPECT_EQ(points(*peaks), (std::vector<Point>{{30, 20}}));
    EXPECT_EQ(all.front(), (Point{30, 20}));
    ASSERT_TRUE(detector);
    EXPECT_EQ(detector->objectCount(), 1u);
    EXPECT_EQ(bmask.size(), 64u * 48u);
    EXPECT_EQ(bmask[20 * 64 + 30], 1);
    EXPECT_EQ(bmask[0], 0);
}

TEST(PeakFinder, KeepsOnePeakPerObjectBrightestFirstAndSpacesObjects) {
    struct Case {
        const char* what;
        Point second;
        float dlim;
        std::size_t expected;
    };
    // 3 × 3 objects at columns 10 and 14 (4 apart, an empty column between them), or 30.
    const std::vector<Case> cases = {
        {"closer than dlim: the fainter drops", {14, 10}, 4.5f, 1},
        {"exactly dlim apart: both stay", {14, 10}, 4.0f, 2},
        {"far apart: both stay", {30, 10}, 4.5f, 2},
    };
    for (const Case& c : cases) {
        auto plane = processedPlane(40, 20);
        blob(*plane, 10, 10, 50, 1);
        blob(*plane, static_cast<std::int64_t>(c.second.x), 10, 40, 1);
        auto peaks = PeakFinder::peaksInProcessedPlane(*plane, whole(*plane), c.dlim, 500);
        ASSERT_TRUE(peaks) << c.what;
        ASSERT_EQ(peaks->count(), c.expected) << c.what;
        EXPECT_EQ(peaks->points()[0], (Point{10, 10})) << c.what;
    }
}

TEST(PeakFinder, PlateauLimitAndEdges) {
    auto plane = processedPlane(40, 30);
    // A plateau of equal maxima inside one object.
    for (int x = 10; x <= 14; ++x)
        for (int y = 10; y <= 12; ++y)
            test::setSample(*plane, x, y, 70);
    blob(*plane, 30, 20, 90);
    // A bright object touching the outermost column: its maximum on the edge is never a peak.
    for (int y = 2; y <= 6; ++y)
        for (int x = 0; x <= 2; ++x)
            test::setSample(*plane, x, y, x == 0 && y == 4 ? 500.0f : 100.0f - static_cast<float>(x));
    auto peaks = PeakFinder::peaksInProcessedPlane(*plane, whole(*plane), 2, 500);
    ASSERT_TRUE(peaks);
    std::vector<Point> found = points(*peaks);
    ASSERT_EQ(found.size(), 2u); // the edge object has no interior maximum
    EXPECT_EQ(found[0], (Point{30, 20}));
    EXPECT_TRUE(found[1].x >= 10 && found[1].x <= 14 && found[1].y >= 10 && found[1].y <= 12)
        << found[1].x << "," << found[1].y;

    auto one = PeakFinder::peaksInProcessedPlane(*plane, whole(*plane), 2, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(points(*one), (std::vector<Point>{{30, 20}}));
    auto none = PeakFinder::peaksInProcessedPlane(*plane, whole(*plane), 2, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0u);
}

TEST(PeakFinder, CentralFractionSearchesOnlyItsInterior) {
    // fframe 0.5 of 1000 × 800: the rectangle (250, 200, 500, 400) gives rows 201 to 598 and
    // columns 251 to 748.
    auto plane = test::flatPlane(1000, 800, 1);
    const std::vector<std::uint32_t> candidates =
        PeakFinder::collectCandidates(*plane, Rect::make(250, 200, 500, 400));
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), 201u * 1000u + 251u);
    EXPECT_EQ(candidates.back(), 598u * 1000u + 748u);
    EXPECT_EQ(candidates.size(), 398u * 498u);
}

// A candidate needs two valid neighbours, one of them beside it: the T, L and line shapes a sharp
// faint star leaves above the threshold count; a lone sample, a pair (two hot pixels) and a
// sample with only diagonal neighbours do not.
TEST(PeakFinder, CandidatesNeedTwoNeighboursOneOfThemBesideIt) {
    struct Case {
        const char* what;
        std::vector<Point> neighbours; // offsets of valid neighbours
        bool candidate;
    };
    const std::vector<Case> cases = {
        {"alone", {}, false},
        {"one beside (a pair)", {{1, 0}}, false},
        {"one diagonal", {{1, 1}}, false},
        {"two diagonal", {{-1, -1}, {1, 1}}, false},
        {"four corners", {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}, false},
        {"two opposite (a line)", {{-1, 0}, {1, 0}}, true},
        {"L: above and right", {{0, -1}, {1, 0}}, true},
        {"T: left, right and above", {{-1, 0}, {1, 0}, {0, -1}}, true},
        {"beside and diagonal", {{1, 0}, {1, 1}}, true},
        {"three in a row above", {{-1, -1}, {0, -1}, {1, -1}}, true},
        {"three around the corner", {{-1, 0}, {-1, -1}, {0, -1}}, true},
        {"four edge neighbours", {{0, -1}, {1, 0}, {0, 1}, {-1, 0}}, true},
    };
    for (const Case& c : cases) {
        auto plane = processedPlane(5, 5);
        test::setSample(*plane, 2, 2, 10);
        for (const Point& n : c.neighbours)
            test::setSample(*plane, 2 + static_cast<std::int64_t>(n.x), 2 + static_cast<std::int64_t>(n.y),
                            5);
        const auto candidates = PeakFinder::collectCandidates(*plane, Rect::make(0, 0, 5, 5));
        const bool found = std::find(candidates.begin(), candidates.end(), 12u) != candidates.end();
        EXPECT_EQ(found, c.candidate) << c.what;
    }
}

// The background step makes the processed plane in one pass over the plane; it gives what the
// surface, threshold and solitary-pixel filters give one after the other sample for sample, on a sky
// with a gradient, stars, hot pixels, samples that are not numbers and never-written ones, over a
// plane whose size is no multiple of the row bands.
TEST(PeakFinder, OnePassGivesWhatTheComputePassesGive) {
    const std::uint64_t width = 517, height = 389;
    auto plane = test::flatPlane(width, height, 0);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0, 8);
    plane->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* v) {
        *v = 900 + 0.3f * static_cast<float>(x) - 0.2f * static_cast<float>(y) +
             1e-4f * static_cast<float>(x * y) + noise(random);
    });
    std::uniform_real_distribution<double> position(2, 500);
    for (int k = 0; k < 60; ++k)
        test::addGaussian(*plane, position(random), std::min(position(random), 380.0), 2000 + 300 * k, 1.3);
    for (int k = 0; k < 40; ++k) {
        const auto x = static_cast<std::int64_t>(position(random)),
                   y = static_cast<std::int64_t>(position(random)) % 389;
        test::setSample(*plane, x, y,
                        k % 3 == 0   ? std::numeric_limits<float>::quiet_NaN()
                        : k % 3 == 1 ? noDataSample()
                                     : 5000.0f); // hot
    }
    const double parameters[6] = {880, 0.31, -0.19, 1e-6, 1.1e-4, -2e-6};
    const auto model =
        std::make_shared<SurfaceFit>(SurfaceFit::initWithType(SurfaceFit::quadratic, parameters));
    const float threshold = 80;

    const auto context = NLCContext::sharedContext();
    auto provider = std::make_shared<NLCPixelBufferTextureProvider>(context, *plane);
    ASSERT_TRUE(provider->texture());
    auto surface = NLCSurfaceTextureFilter::initWithContext(context, 0, model, 0.0f);
    auto cut = NLCThresholdTextureFilter::initWithContext(
        context, device::float4{threshold, threshold, threshold, threshold});
    const float fill = noDataSample();
    auto solitary = NLCSolitaryPixelCorrectionTextureFilter::initWithContext(
        context, device::float4{fill, fill, fill, fill});
    ASSERT_TRUE(surface && cut && solitary);
    surface->setProvider(provider);
    cut->setProvider(surface);
    solitary->setProvider(cut);
    const device::TexturePtr texture = solitary->texture();
    ASSERT_TRUE(texture);
    std::vector<float> chain(width * height);
    ASSERT_TRUE(texture->getBytes(chain.data(), width * 4, device::TextureRegion{0, 0, width, height}));

    PixelBuffer::ReadLock lock(*plane);
    const auto processed = peakfinder_detail::thresholdedPlane(*plane, *model, threshold);
    ASSERT_TRUE(processed);
    EXPECT_EQ(processed->frame(), plane->frame());
    PixelBuffer::ReadLock processedLock(*processed);
    std::size_t differing = 0, kept = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const float ours = *processed->data(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
            const float theirs = chain[y * width + x];
            differing += std::bit_cast<std::uint32_t>(ours) != std::bit_cast<std::uint32_t>(theirs) ? 1 : 0;
            kept += isValidSample(ours) ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_GT(kept, 300u); // the stars stand out
    EXPECT_LT(kept, width * height / 10);
}

// The search keeps its isolated faint stars and makes its object mask in the same pass that
// thresholds the plane; that gives the samples the threshold pass and then the separate step
// give, and the mask of the finished plane, on a sharp faint field with hot pixels (a gradient
// model, a size no multiple of the row bands).
TEST(PeakFinder, KeepingIsolatedStarsInTheThresholdPassChangesNoSample) {
    const std::uint64_t width = 517, height = 389;
    const test::StarField field =
        test::makeStarField(7, width, height, 150, 2.5, test::sky::Profile::Gaussian, 20, 600, 8,
                            test::sky::frameSpec(test::sky::FrameKind::Light, 60), 60);
    std::vector<float> samples;
    {
        PixelBuffer::ReadLock lock(*field.noisy);
        for (std::uint64_t y = 0; y < height; ++y)
            for (std::uint64_t x = 0; x < width; ++x)
                samples.push_back(
                    *field.noisy->data(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)));
    }
    const double sky = FloatMedian(samples.data(), samples.size());
    const double parameters[6] = {sky - 3, 0.01, -0.005, 1e-6, 2e-6, -1e-6};
    const auto model =
        std::make_shared<SurfaceFit>(SurfaceFit::initWithType(SurfaceFit::quadratic, parameters));
    const auto threshold = static_cast<float>(10 * field.noise);
    const auto low = static_cast<float>(PeakFinder::liftedSigma * field.noise);

    PixelBuffer::ReadLock lock(*field.noisy);
    const auto separate = peakfinder_detail::thresholdedPlane(*field.noisy, *model, threshold);
    ASSERT_TRUE(separate);
    const peakfinder_detail::FaintStarLevels levels{
        threshold, low, static_cast<float>(PeakFinder::smoothedShare * threshold)};
    const std::uint64_t keptSeparately =
        peakfinder_detail::keepIsolatedStars(*field.noisy, *model, levels, *separate);
    std::uint64_t kept = 0;
    std::vector<std::uint8_t> mask(width * height, 7);
    const auto together = peakfinder_detail::thresholdedPlaneKeepingIsolatedStars(*field.noisy, *model,
                                                                                  levels, &kept, mask.data());
    ASSERT_TRUE(together);
    EXPECT_EQ(kept, keptSeparately);
    EXPECT_GT(kept, 5u); // the field has stars the rule keeps
    PixelBuffer::ReadLock a(*separate);
    PixelBuffer::ReadLock b(*together);
    std::size_t differing = 0, maskDiffering = 0;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const float sample = *separate->data(std::int64_t(x), std::int64_t(y));
            differing +=
                std::bit_cast<std::uint32_t>(sample) !=
                        std::bit_cast<std::uint32_t>(*together->data(std::int64_t(x), std::int64_t(y)))
                    ? 1
                    : 0;
            // The object mask made in the same pass: 1 where the finished plane is above 0.
            maskDiffering += mask[y * width + x] != (sample > 0.0f ? 1 : 0) ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(maskDiffering, 0u);
}

// A faint star's lifted core (the samples from `low` up that fall from its peak) is written into
// the processed plane and given to the star's object; a hot pixel beside it is not taken in (it
// rises), and the core of a bright wide star, which reaches beyond 5 samples of its peak, is left
// off whole.
TEST(PeakFinder, LiftedCoresOfFoundStarsAreWrittenAndLabelled) {
    const std::uint64_t width = 44, height = 30;
    auto plane = test::flatPlane(width, height, 0);
    test::addGaussian(*plane, 10, 12, 191, 1.5);   // peak 13, four samples beside it ≥ 10
    test::addGaussian(*plane, 31, 15, 20000, 2.5); // bright and wide
    test::setSample(*plane, 13, 12, 40);           // a hot pixel three samples right of the faint star
    const double flat[3] = {0, 0, 0};
    const auto model = std::make_shared<SurfaceFit>(SurfaceFit::initWithType(SurfaceFit::linear, flat));
    const float threshold = 10, low = 3;

    PixelBuffer::ReadLock lock(*plane);
    const auto processed = peakfinder_detail::thresholdedPlane(*plane, *model, threshold);
    ASSERT_TRUE(processed);
    std::shared_ptr<StructureDetector> detector;
    PeakFinder::Outputs outputs;
    outputs.structureDetector = &detector;
    const Rect frame = Rect::make(0, 0, static_cast<double>(width), static_cast<double>(height));
    const auto peaks = PeakFinder::peaksInProcessedPlane(*processed, frame, 2, 100, outputs);
    ASSERT_TRUE(peaks && detector);
    ASSERT_EQ(peaks->count(), 2u);
    EXPECT_EQ(peakfinder_detail::addLiftedCores(*plane, *model, low, *peaks, *processed, *detector), 1u);

    const std::int64_t faint = detector->objectAtXY(10, 12);
    ASSERT_GE(faint, 0);
    PixelBuffer::ReadLock processedLock(*processed);
    const auto at = [&](const PixelBuffer& p, std::int64_t x, std::int64_t y) { return *p.data(x, y); };
    for (std::int64_t dy = -2; dy <= 2; ++dy) {
        for (std::int64_t dx = -2; dx <= 2; ++dx) {
            const float v = at(*plane, 10 + dx, 12 + dy);
            const bool core = v >= low;
            EXPECT_EQ(core, std::abs(dx) + std::abs(dy) < 4) << dx << ", " << dy; // all but the corners
            if (core) {
                EXPECT_EQ(at(*processed, 10 + dx, 12 + dy), v) << dx << ", " << dy;
                EXPECT_EQ(detector->objectAtXY(10 + dx, 12 + dy), faint) << dx << ", " << dy;
            } else {
                EXPECT_FALSE(isValidSample(at(*processed, 10 + dx, 12 + dy))) << dx << ", " << dy;
            }
        }
    }
    EXPECT_FALSE(isValidSample(at(*processed, 13, 12))); // the hot pixel
    EXPECT_EQ(detector->objectAtXY(13, 12), -1);
    // The bright star keeps only its samples above the threshold.
    for (std::int64_t x = 31 - 8; x <= 31 + 8; ++x) {
        const float v = at(*plane, x, 15);
        if (v < threshold) {
            EXPECT_FALSE(isValidSample(at(*processed, x, 15))) << x;
            EXPECT_EQ(detector->objectAtXY(x, 15), -1) << x;
        }
    }
}

// The search as the centroid finder has it run, over a plane whose sky is 0 and whose noise is one
// unit (threshold 10, lifted samples from 3): the threshold pass keeping faint stars, the objects
// and their peaks, the lifted cores, and the centroids weighed from the threshold or, for a star
// with samples below it, from the lifted level.
std::vector<Point> centroidsOfSearch(const PixelBuffer& plane, double r1) {
    const double flat[3] = {0, 0, 0};
    const auto model = std::make_shared<SurfaceFit>(SurfaceFit::initWithType(SurfaceFit::linear, flat));
    const peakfinder_detail::FaintStarLevels levels{10, 3,
                                                    static_cast<float>(PeakFinder::smoothedShare * 10)};
    PixelBuffer::ReadLock lock(plane);
    std::shared_ptr<PixelBuffer> processed =
        peakfinder_detail::thresholdedPlaneKeepingIsolatedStars(plane, *model, levels);
    EXPECT_TRUE(processed);
    if (!processed)
        return {};
    std::shared_ptr<StructureDetector> detector;
    PeakFinder::Outputs outputs;
    outputs.structureDetector = &detector;
    const auto peaks = PeakFinder::peaksInProcessedPlane(*processed, whole(plane), 2, 100, outputs);
    EXPECT_TRUE(peaks);
    if (!peaks || !detector)
        return {};
    peakfinder_detail::addLiftedCores(plane, *model, levels.low, *peaks, *processed, *detector);
    const CentroidFinder centroids(processed, detector);
    return centroids.findCentroidsFromPeaks(*peaks, r1, levels.threshold, levels.low).allObjects();
}

// A wider faint star often has no sample at the threshold; the search finds it by its smoothed
// peak. A hot pixel stays no star, alone, in a pair or on a star's wing, and one beside a star
// is taken out of the star's object instead of pulling its centre over (it used to be the
// object's peak, or kept for the star's light beside it, and weighed most). Noise-free stars
// whose peak samples stand at the heights given, over a noise of one unit.
TEST(PeakFinder, WideFaintStarsAreFoundByTheirSmoothedPeakAndSpikesPullNoCentre) {
    struct Spot {
        std::int64_t x, y;
        float value;
    };
    struct Case {
        const char* what;
        double sigma = 1.5;
        std::vector<Point> stars;
        double peak = 0; // the height of the brightest star sample
        std::vector<Spot> hot;
        bool found = true;
        double within = 0.05; // of the truth
    };
    const std::vector<Case> cases = {
        {"width 3.5, peak 9.6", 1.5, {{20.3, 15.2}}, 9.6},
        {"width 4.5, peak 9.0", 1.9, {{21.6, 17.4}}, 9.0},
        {"width 3.5, peak 6: too faint", 1.5, {{20.3, 15.2}}, 6, {}, false},
        {"a hot pixel alone", 1.5, {}, 0, {{20, 15, 1000}}, false},
        {"two hot pixels side by side", 1.5, {}, 0, {{20, 15, 1000}, {21, 15, 700}}, false},
        {"a hot pixel on a faint wide star's wing", 1.5, {{20.3, 15.2}}, 9.6, {{22, 15, 250}}, true, 0.1},
        {"a hot pixel beside a sharp star's peak", 1.06, {{20.4, 15.3}}, 16, {{19, 14, 250}}, true, 0.15},
        {"a hot pixel on a faint sharp star's wing", 1.06, {{20.4, 15.3}}, 12, {{21, 17, 230}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto plane = test::flatPlane(44, 34, 0);
        for (const Point& star : c.stars) {
            auto unit = test::flatPlane(44, 34, 0);
            test::addGaussian(*unit, star.x, star.y, 1, c.sigma);
            PixelBuffer::ReadLock lock(*unit);
            const float top = *unit->data(static_cast<std::int64_t>(std::lround(star.x)),
                                          static_cast<std::int64_t>(std::lround(star.y)));
            test::addGaussian(*plane, star.x, star.y, c.peak / top, c.sigma);
        }
        for (const Spot& hot : c.hot)
            test::setSample(*plane, hot.x, hot.y, *plane->data(hot.x, hot.y) + hot.value);
        const std::vector<Point> found = centroidsOfSearch(*plane, 2 * 2.3548 * c.sigma);
        EXPECT_EQ(found.size(), c.found ? c.stars.size() : 0u);
        for (std::size_t k = 0; k < std::min(found.size(), c.stars.size()); ++k)
            EXPECT_LE(std::hypot(found[k].x - c.stars[k].x, found[k].y - c.stars[k].y), c.within)
                << found[k].x << ", " << found[k].y;
    }
}

// Two stars whose samples above the threshold touch make one object; with the rule for touching
// stars the object is split where the fainter one's samples meet the brighter one's, each keeping
// its own peak and samples (numbered after the other objects). A saturated star's flat top, a
// noise bump on a bright star's wing and a hot pixel on it stay one star, and without the rule a
// pair keeps one peak, as before. Thresholded planes of noise-free Gaussians (noise 1 unit, the
// threshold 10 of them).
TEST(PeakFinder, TouchingStarsAreSplitButFlatTopsBumpsAndHotPixelsAreNot) {
    struct Case {
        const char* what;
        std::function<void(PixelBuffer&)> draw;
        std::vector<Point> peaks; // with the rule
        bool rule = true;
        double within = 0; // how far a peak may lie from the one given (a flat top's pixels are all peaks)
    };
    const auto star = [](double x, double y, double peak, double sigma = 1.5) {
        return [=](PixelBuffer& p) {
            test::addGaussian(p, x, y, peak * 2 * std::numbers::pi * sigma * sigma, sigma);
        };
    };
    const auto both = [](auto a, auto b) {
        return [=](PixelBuffer& p) {
            a(p);
            b(p);
        };
    };
    const std::vector<Case> cases = {
        {"equal pair 6 px apart", both(star(20, 20, 2000), star(26, 20, 1990)), {{20, 20}, {26, 20}}},
        {"equal pair 6 px apart without the rule",
         both(star(20, 20, 2000), star(26, 20, 1990)),
         {{20, 20}},
         false},
        {"unequal pair 7 px apart, diagonal",
         both(star(20, 20, 3000), star(25, 25, 300)),
         {{20, 20}, {25, 25}}},
        {"sharper equal pair 4 px apart",
         both(star(20, 20, 5000, 1.2), star(24, 20, 4990, 1.2)),
         {{20, 20}, {24, 20}}},
        {"faint pair too shallow a dip", both(star(20, 20, 40), star(24, 20, 39)), {{20, 20}}},
        {"saturated flat top",
         [&](PixelBuffer& p) {
             star(22, 20, 200000, 2)(p);
             PixelBuffer::WriteLock lock(p);
             for (std::uint64_t y = 0; y < p.height(); ++y)
                 for (std::uint64_t x = 0; x < p.width(); ++x)
                     p.mutableData()[y * p.rowStride() + x] =
                         std::min(p.mutableData()[y * p.rowStride() + x], 60000.0f);
         },
         {{22, 20}},
         true,
         3.5},
        {"bump of 3 samples on a wing, 4 units deep",
         [&](PixelBuffer& p) {
             star(20, 20, 2000)(p);
             for (const auto& [x, y] : {std::pair{24, 20}, {25, 20}, {24, 21}})
                 test::setSample(p, x, y, *p.data(x, y) + 40 + (x == 24 && y == 20 ? 4 : 0));
         },
         {{20, 20}}},
        {"hot pixel on a wing",
         both(star(20, 20, 2000), [](PixelBuffer& p) { test::setSample(p, 24, 20, 5000); }),
         {{24, 20}}},
    };
    for (const Case& c : cases) {
        auto plane = test::flatPlane(48, 40, 0);
        c.draw(*plane);
        const double flat[3] = {0, 0, 0};
        const auto model = std::make_shared<SurfaceFit>(SurfaceFit::initWithType(SurfaceFit::linear, flat));
        PixelBuffer::ReadLock lock(*plane);
        const auto processed = peakfinder_detail::thresholdedPlane(*plane, *model, 10);
        ASSERT_TRUE(processed) << c.what;
        peakfinder_detail::TouchingStars rule;
        rule.threshold = 10;
        rule.leastDip = static_cast<float>(PeakFinder::touchingDipSigma);
        std::shared_ptr<StructureDetector> detector;
        PeakFinder::Outputs outputs;
        outputs.structureDetector = &detector;
        const auto peaks =
            peakfinder_detail::peaksInProcessedPlane(*processed, device::StorageBlock(), whole(*plane), 2,
                                                     100, outputs, false, c.rule ? &rule : nullptr);
        ASSERT_TRUE(peaks && detector) << c.what;
        ASSERT_EQ(peaks->count(), c.peaks.size()) << c.what;
        for (std::size_t k = 0; k < c.peaks.size(); ++k) {
            const Point p = peaks->points()[k];
            EXPECT_LE(std::hypot(p.x - c.peaks[k].x, p.y - c.peaks[k].y), c.within)
                << c.what << ": " << p.x << ", " << p.y;
        }
        // Each star has an object of its own, the first keeping the object's number.
        std::vector<std::int64_t> labels;
        for (const Point& p : points(*peaks))
            labels.push_back(
                detector->objectAtXY(static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y)));
        for (std::size_t k = 0; k < labels.size(); ++k)
            EXPECT_EQ(labels[k], static_cast<std::int64_t>(k)) << c.what;
        std::int64_t pixels = 0;
        for (std::uint64_t k = 0; k < detector->objectCount(); ++k)
            pixels += detector->pixelCountForObject(static_cast<std::int64_t>(k));
        EXPECT_EQ(pixels, std::count_if(detector->objects().begin(), detector->objects().end(),
                                        [](std::int32_t o) { return o >= 0; }))
            << c.what;
    }
}

// The noise estimate's median by counting gives FloatMedian's value: odd and even counts, noise,
// whole numbers with many repeats, negative values and zeros of both signs, a constant array, an
// array whose evenly spread values are not like the rest, sorted values, two levels; and the
// median of the distances from a centre.
TEST(PeakFinder, MedianByCountingIsFloatMedian) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 25);
    struct Case {
        const char* what;
        std::size_t n;
        std::function<float(std::size_t)> value;
    };
    const Case cases[] = {
        {"noise, small", 37, [&](std::size_t) { return noise(random); }},
        {"noise, odd", 4097, [&](std::size_t) { return noise(random); }},
        {"noise, even", 100000, [&](std::size_t) { return noise(random); }},
        {"whole numbers", 1 << 20, [&](std::size_t) { return std::round(1000 + noise(random) / 5); }},
        {"signed zeros", 9000,
         [&](std::size_t i) { return i % 3 == 0   ? 0.0f
                                     : i % 3 == 1 ? -0.0f
                                                  : noise(random); }},
        {"negative", 8191, [&](std::size_t) { return -500 - std::fabs(noise(random)); }},
        {"constant", 5000, [](std::size_t) { return 42.5f; }},
        // Every 32nd value (those a spread-out sample of 2^15 would read) far above the rest.
        {"misleading sample", 1 << 20,
         [&](std::size_t i) { return i % 32 == 0 ? 1e6f + noise(random) : noise(random); }},
        {"sorted", 300001, [](std::size_t i) { return static_cast<float>(i) * 0.25f - 1000; }},
        {"two levels", 70000, [](std::size_t i) { return i < 35000 ? -3.0f : 7.0f; }},
    };
    for (const Case& c : cases) {
        std::vector<float> values(c.n);
        for (std::size_t i = 0; i < c.n; ++i)
            values[i] = c.value(i);
        std::vector<float> copy = values;
        const float expected = FloatMedian(copy.data(), copy.size());
        const std::vector<float> before = values;
        EXPECT_EQ(peakfinder_detail::selectMedian(values), expected) << c.what;
        EXPECT_EQ(values, before) << c.what;
        // The median of the distances from a centre, as FloatMedian gives it of those distances.
        for (const float centre : {expected, expected + 3.25f}) {
            for (std::size_t i = 0; i < c.n; ++i)
                copy[i] = std::fabs(values[i] - centre);
            EXPECT_EQ(MedianDeviationByCounting(values.data(), values.size(), centre),
                      FloatMedian(copy.data(), copy.size()))
                << c.what << " about " << centre;
        }
        EXPECT_EQ(values, before) << c.what;
    }
}

TEST(PeakFinder, ACancelledCallerEndsTheSearchWithTheCancellationError) {
    auto plane = test::flatPlane(200, 150, 1000);
    blob(*plane, 100, 70, 5000);
    const auto progress = Progress::make(1);
    progress->cancel();
    ScopedCurrentProgress current(progress, 1);
    PeakFinder finder(plane);
    auto peaks = finder.peaks();
    ASSERT_FALSE(peaks);
    EXPECT_TRUE(peaks.error().isCancelled()) << peaks.error().debugDescription().toStdString();
}

// A sky of `level` with Gaussian noise of `sigma`, rounded to whole counts when `integer`.
std::shared_ptr<PixelBuffer> noisySky(std::uint64_t width, std::uint64_t height, float level, float sigma,
                                      bool integer, unsigned seed) {
    auto plane = test::flatPlane(width, height, level);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, sigma);
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* v) {
        *v += noise(random);
        if (integer)
            *v = std::round(*v);
    });
    return plane;
}

struct Star {
    double x, y, flux;
};

// The threshold pass's object mask stands for the valid samples of its plane when its levels are
// above 0, and the candidates looked for only where it is set are those of the whole plane, on a
// star field with hot pixels, samples that are not numbers and huge ones (never valid, yet above
// 0). With a threshold of 0 (fbkgd 0) a valid sample may be 0, and the mask is not used.
TEST(PeakFinder, CandidatesWhereTheMaskIsSetAreThoseOfTheWholePlane) {
    const std::uint64_t width = 517, height = 389;
    const test::StarField field =
        test::makeStarField(9, width, height, 150, 2.5, test::sky::Profile::Gaussian, 20, 600, 8,
                            test::sky::frameSpec(test::sky::FrameKind::Light, 60), 60);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), noDataSample(), 1e30f, 60000.0f};
    for (int k = 0; k < 200; ++k)
        test::setSample(*field.noisy, (k * 37) % static_cast<std::int64_t>(width),
                        (k * 53) % static_cast<std::int64_t>(height), odd[k % 4]);
    for (const double fbkgd : {5.0, 0.0}) {
        SCOPED_TRACE(fbkgd);
        PixelBufferStatistics stats(field.noisy);
        auto removed = peakfinder_detail::removeBackground(*field.noisy, stats, fbkgd);
        ASSERT_TRUE(removed && removed->processed && removed->mask);
        EXPECT_EQ(removed->maskHoldsValid, fbkgd > 0);
        const Rect frame = Rect::make(3, 2, static_cast<double>(width) - 7, static_cast<double>(height) - 5);
        const auto all = PeakFinder::collectCandidates(*removed->processed, frame);
        EXPECT_GT(all.size(), 50u);
        if (removed->maskHoldsValid) {
            EXPECT_EQ(
                peakfinder_detail::collectCandidates(
                    *removed->processed, frame, reinterpret_cast<const std::uint8_t*>(removed->mask.data())),
                all);
        }
        const auto found = PeakFinder::findPeaks(*field.noisy, stats, frame, fbkgd, 2, 500);
        ASSERT_TRUE(found);
        auto plain = PeakFinder::peaksInProcessedPlane(*removed->processed, frame, 2, 500);
        ASSERT_TRUE(plain);
        ASSERT_EQ(found->count(), plain->count());
        for (std::uint64_t i = 0; i < found->count(); ++i)
            EXPECT_EQ(found->points()[i], plain->points()[i]) << i;
    }
}

// Stars of σ = 1.5 px: the brightest pixel holds 6.8 % of the flux, so 5000 to 20000 make peaks
// of about 34σ to 136σ over a noise of 10.
std::vector<Star> starGrid(std::uint64_t width, std::uint64_t height) {
    std::vector<Star> stars;
    int k = 0;
    for (double y = 40; y < static_cast<double>(height) - 30; y += 70)
        for (double x = 40; x < static_cast<double>(width) - 30; x += 90, ++k)
            stars.push_back({x + 0.3 * (k % 3), y + 0.2 * (k % 4), 5000.0 + 1500.0 * (k % 11)});
    return stars;
}

// Every star found within a pixel, and nothing else.
void expectExactlyTheStars(const Points& found, const std::vector<Star>& stars) {
    const std::vector<Point> peaks = found.allObjects();
    EXPECT_EQ(peaks.size(), stars.size());
    for (const Star& star : stars) {
        const bool seen = std::any_of(peaks.begin(), peaks.end(), [&](const Point& p) {
            return std::hypot(p.x - star.x, p.y - star.y) <= 1.0;
        });
        EXPECT_TRUE(seen) << star.x << ", " << star.y;
    }
}

// The threshold is set from the pixel noise of the background-subtracted plane, not from the
// spread of the cell levels (a tenth of it on a 64-pixel cell): on a flat sky of σ = 10 the
// noise is 10 at any level, float or whole counts, and 10σ finds the stars and nothing of the sky.
// The stars' own pixels raise it by about 1 %.
TEST(PeakFinder, NoiseIsThePixelNoiseOfTheSkyAtAnyLevel) {
    const struct {
        float level;
        bool integer;
    } skies[] = {{-300, false}, {0, false}, {100, false}, {1000, false}, {30000, false}, {1000, true}};
    unsigned seed = 3;
    for (const auto& sky : skies) {
        SCOPED_TRACE(testing::Message() << "level " << sky.level << (sky.integer ? " in whole counts" : ""));
        auto plane = noisySky(640, 480, sky.level, 10, sky.integer, ++seed);
        const std::vector<Star> stars = starGrid(640, 480);
        for (const Star& star : stars)
            test::addGaussian(*plane, star.x, star.y, star.flux, 1.5);
        double noise = 0;
        PeakFinder::Outputs outputs;
        outputs.noise = &noise;
        devlog::ScopedCapture capture;
        auto peaks = PeakFinder(plane).peaks(outputs);
        ASSERT_TRUE(peaks);
        // Whole counts make the median absolute deviation a whole number too: 7 where σ = 10 gives
        // 6.745, so 10.38.
        EXPECT_NEAR(noise, 10.0, sky.integer ? 0.4 : 0.2);
        expectExactlyTheStars(*peaks, stars);
        EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
    }
}

// The noise is 1.4826 × the median absolute deviation of the residuals to the background model of
// every step-th sample (plane index i at column i mod width), taken here the plain way: the model
// asked per sample and FloatMedian over copies. Planes whose step does not divide their width,
// with a strong gradient and invalid samples, give exactly that number (the search carries the
// position along and takes the model row by row).
TEST(PeakFinder, NoiseIsTheMedianDeviationOfTheStridedResidualsToTheModel) {
    const struct { std::uint64_t width, height; } sizes[] = {{1021, 517}, {2049, 1031}, {1601, 1999}};
    unsigned seed = 20;
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        auto plane = noisySky(size.width, size.height, 0, 12, false, ++seed);
        plane->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* v) {
            *v += 800.0f + 0.05f * static_cast<float>(x) + 2e-5f * static_cast<float>(x * y) -
                  1e-5f * static_cast<float>(y * y);
            if ((x * 7 + y * 13) % 101 == 0)
                *v = (x + y) % 2 ? noDataSample() : std::numeric_limits<float>::quiet_NaN();
        });
        PixelBufferStatistics stats(plane);
        auto removed = peakfinder_detail::removeBackground(*plane, stats, 10.0);
        ASSERT_TRUE(removed && removed->model);

        const peakfinder_detail::SkyModel& model = *removed->model;
        const std::uint64_t count = size.width * size.height;
        const std::uint64_t step = std::max<std::uint64_t>(1, count / (std::uint64_t{1} << 20));
        std::vector<float> residuals;
        PixelBuffer::ReadLock lock(*plane);
        for (std::uint64_t i = 0; i < count; i += step) {
            const std::uint64_t x = i % size.width, y = i / size.width;
            const float v = *plane->data(static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
            if (isValidSample(v))
                residuals.push_back(static_cast<float>(v - model.at(x, y)));
        }
        std::vector<float> copy = residuals;
        const float centre = FloatMedian(copy.data(), copy.size());
        for (float& r : residuals)
            r = std::fabs(r - centre);
        const double expected = 1.4826 * FloatMedian(residuals.data(), residuals.size());
        EXPECT_EQ(removed->noise, expected);
        EXPECT_NEAR(removed->noise, 12.0, 0.3);
    }
}

// A plane of a few cells, or with most of its cells without data, still has its background: the
// cells without a level take their neighbours', the sky drops out without a logged error and each
// star stays an object of its own with its height above the sky.
TEST(PeakFinder, FewValidCellsStillGiveTheSkyAndItsStars) {
    const struct {
        const char* what;
        std::uint64_t width, height;
        bool skyOnlyInCorner; // every sample outside the first 128 × 128 pixels invalid
    } cases[] = {
        {"four cells", 128, 128, false},
        {"four valid cells of 64", 512, 512, true},
        {"sixteen cells", 256, 256, false},
    };
    const std::vector<Star> stars = {{40, 42, 9000}, {90, 88, 6000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plane = noisySky(c.width, c.height, 1000, 10, false, 11);
        if (c.skyOnlyInCorner)
            plane->mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* v) {
                if (x >= 128 || y >= 128)
                    *v = noDataSample();
            });
        for (const Star& star : stars)
            test::addGaussian(*plane, star.x, star.y, star.flux, 1.5);
        std::shared_ptr<PixelBuffer> processed;
        double noise = 0;
        PeakFinder::Outputs outputs;
        outputs.processed = &processed;
        outputs.noise = &noise;
        devlog::ScopedCapture capture;
        auto peaks = PeakFinder(plane).peaks(outputs);
        ASSERT_TRUE(peaks);
        EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
        EXPECT_NEAR(noise, 10.0, 0.5);
        expectExactlyTheStars(*peaks, stars);
        ASSERT_TRUE(processed);
        PixelBuffer::ReadLock rawLock(*plane);
        PixelBuffer::ReadLock lock(*processed);
        // The sky is gone; the star's brightest pixel keeps its height above the sky.
        EXPECT_FALSE(isValidSample(*processed->data(10, 10)));
        EXPECT_FALSE(isValidSample(*processed->data(64, 100)));
        EXPECT_NEAR(*processed->data(40, 42), *plane->data(40, 42) - 1000.0f, 5.0f);
        EXPECT_NEAR(*processed->data(90, 88), *plane->data(90, 88) - 1000.0f, 5.0f);
    }
}

// The local background and its weights are taken row by row by the threshold pass, in boxes by
// the lifted cores and sample by sample by the noise: all three give the same values to the bit,
// on planes whose size is no multiple of the cells, near the edges (where the levels are continued)
// and across cell centres, with cells without a level and with a nebula's noise on some cells.
TEST(PeakFinder, LocalBackgroundRowsBoxesAndSamplesAgree) {
    const std::uint64_t width = 517, nx = 9, ny = 7; // 389 rows
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(900, 5000);
    std::vector<float> cells(nx * ny);
    std::vector<double> noise(nx * ny);
    for (std::uint64_t c = 0; c < nx * ny; ++c) {
        cells[c] = c % 11 == 3 ? noDataSample() : level(random);
        noise[c] = c % 13 == 5 ? 0.0 : 10.0 + 30.0 * (c % 5 == 0);
    }
    auto model = peakfinder_detail::SkyModel::fromCells(cells, nx, ny);
    ASSERT_TRUE(model);
    model->setCellNoise(noise, 10.0);
    ASSERT_TRUE(model->weighted());
    std::vector<double> sky(width), weight(width);
    for (const std::uint64_t y : {0ul, 1ul, 31ul, 32ul, 33ul, 200ul, 383ul, 388ul}) {
        model->row(y, width, sky.data(), weight.data());
        for (const std::uint64_t x : {0ul, 5ul, 31ul, 32ul, 95ul, 96ul, 300ul, 511ul, 516ul}) {
            EXPECT_EQ(model->at(x, y), sky[x]) << x << ", " << y;
            EXPECT_EQ(model->weightAt(x, y), weight[x]) << x << ", " << y;
        }
        // Every step-th sample from x0, as the noise estimate takes them.
        for (const auto& [x0, step] :
             {std::pair{0ul, 1ul}, {3ul, 4ul}, {5ul, 24ul}, {60ul, 65ul}, {516ul, 7ul}}) {
            std::vector<double> taken(width);
            model->samples(y, x0, step, width, taken.data());
            for (std::uint64_t x = x0, k = 0; x < width; x += step, ++k)
                EXPECT_EQ(taken[k], sky[x]) << x << ", " << y << " every " << step;
        }
    }
    const struct {
        std::uint64_t x0, y0, w, h;
    } boxes[] = {{0, 0, 11, 11}, {27, 60, 11, 11}, {506, 378, 11, 11}, {90, 30, 5, 5}, {453, 2, 64, 3}};
    for (const auto& b : boxes) {
        std::vector<double> boxSky(b.w * b.h), boxWeight(b.w * b.h);
        model->box(b.x0, b.y0, b.w, b.h, boxSky.data(), boxWeight.data());
        for (std::uint64_t j = 0; j < b.h; ++j)
            for (std::uint64_t i = 0; i < b.w; ++i) {
                EXPECT_EQ(boxSky[j * b.w + i], model->at(b.x0 + i, b.y0 + j)) << b.x0 + i << ", " << b.y0 + j;
                EXPECT_EQ(boxWeight[j * b.w + i], model->weightAt(b.x0 + i, b.y0 + j));
            }
    }
}

TEST(PeakFinder, ConstantPlaneGivesNoPeaksAndNoError) {
    PeakFinder finder(test::flatPlane(200, 150, 1000));
    auto peaks = finder.peaks();
    ASSERT_TRUE(peaks);
    EXPECT_EQ(peaks->count(), 0u);
}

} // namespace
} // namespace nl
