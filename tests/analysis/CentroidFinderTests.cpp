#include "StarTestSupport.h"
#include "analysis/CentroidFinder.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace nl {
namespace {

std::shared_ptr<StructureDetector> labelsOf(const PixelBuffer& plane) {
    std::vector<std::uint8_t> mask(plane.width() * plane.height());
    std::size_t i = 0;
    plane.dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { mask[i++] = *p > 0 ? 1 : 0; });
    auto detector = StructureDetector::initWithBMask(mask, plane.width(), plane.height());
    return detector ? *detector : nullptr;
}

TEST(CentroidFinder, SymmetricAndSplitStars) {
    auto plane = test::flatPlane(120, 100, 0);
    test::addGaussian(*plane, 50, 60, 10000, 1.5);
    const CentroidFinder finder(plane);
    const auto symmetric = finder.findCentroid(Point{50, 60}, 6, 0, 0);
    ASSERT_TRUE(symmetric);
    EXPECT_NEAR(symmetric->centroid.x, 50, 1e-9);
    EXPECT_NEAR(symmetric->centroid.y, 60, 1e-9);
    EXPECT_GT(symmetric->sum, 9000);

    // On a processed plane (background invalid) only the star's own rows and columns count.
    auto split = test::flatPlane(30, 20, noDataSample());
    test::setSample(*split, 10, 5, 100);
    test::setSample(*split, 11, 5, 100);
    const auto c = CentroidFinder(split).findCentroid(Point{10, 5}, 3, 0, 0);
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->centroid.x, 10.5);
    EXPECT_DOUBLE_EQ(c->centroid.y, 5);
    EXPECT_DOUBLE_EQ(c->error.x, 0.5); // spread 0.5 over one used row
    EXPECT_DOUBLE_EQ(c->error.y, 0);
}

// The centroid spread of a one-column star can come out a hair below zero in floating point; it
// is taken as 0, never the root of a negative number.
TEST(CentroidFinder, SpreadOfAOneColumnStarIsZeroNotNaN) {
    auto plane = test::flatPlane(200, 100, noDataSample(), 10900, 0);
    const float weights[3] = {173.09010314941406f, 548.8438720703125f, 703.0704345703125f};
    for (int k = 0; k < 3; ++k)
        test::setSample(*plane, 91, 50 + k, weights[k]);
    const auto c = CentroidFinder(plane).findCentroid(Point{10991, 51}, 4, 0, 0);
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->centroid.x, 10991);
    EXPECT_EQ(c->error.x, 0);
    EXPECT_FALSE(std::isnan(c->error.y));
}

TEST(CentroidFinder, ObjectsKeepNeighboursOutAndPeaksOutsideObjectsDrop) {
    // The processed plane: invalid except where the two stars stand out.
    auto plane = test::flatPlane(80, 60, 0);
    test::addGaussian(*plane, 30.3, 30, 20000, 1.2);
    test::addGaussian(*plane, 38, 31, 30000, 1.2);
    plane->mutableDataUsingBlock([](std::int64_t x, std::int64_t, float* p) {
        // Cut the two stars apart along column 34 and drop the faint wings.
        if (*p < 5 || x == 34)
            *p = noDataSample();
    });
    const auto detector = labelsOf(*plane);
    ASSERT_TRUE(detector);
    ASSERT_EQ(detector->objectCount(), 2u);

    const CentroidFinder labelled(plane, detector);
    const auto own = labelled.findCentroid(Point{30, 30}, 12, 0, 0);
    ASSERT_TRUE(own);
    EXPECT_NEAR(own->centroid.x, 30.3, 0.02);
    EXPECT_NEAR(own->centroid.y, 30, 0.02);
    const auto pulled = CentroidFinder(plane).findCentroid(Point{30, 30}, 12, 0, 0);
    ASSERT_TRUE(pulled);
    EXPECT_GT(pulled->centroid.x, 32); // without labels the brighter neighbour drags it over

    EXPECT_FALSE(labelled.findCentroid(Point{10, 10}, 5, 0, 0)); // a peak in no object
    const Points result = labelled.findCentroidsFromPeaks(Points({{30, 30}, {10, 10}, {38, 31}}), 5);
    ASSERT_EQ(result.count(), 2u);
    EXPECT_NEAR(result.points()[0].x, 38, 0.05); // ordered by summed signal
    EXPECT_NEAR(result.points()[1].x, 30.3, 0.05);
}

TEST(CentroidFinder, OrdersBySummedSignalNotByPeak) {
    auto plane = test::flatPlane(100, 60, 0);
    test::addGaussian(*plane, 20, 30, 5000, 0.8);  // narrow: the higher peak
    test::addGaussian(*plane, 70, 30, 20000, 3.0); // broad: more signal
    const Points result = CentroidFinder(plane).findCentroidsFromPeaks(Points({{20, 30}, {70, 30}}), 10);
    ASSERT_EQ(result.count(), 2u);
    EXPECT_NEAR(result.points()[0].x, 70, 1e-3);
    EXPECT_NEAR(result.points()[1].x, 20, 1e-3);
}

// A plane whose frame starts at (100, 50): peaks are plane indices, centroids canvas positions,
// and the objects are looked up at plane indices.
TEST(CentroidFinder, PlaneOriginMovesPeaksIntoTheCanvas) {
    auto plane = test::flatPlane(64, 48, 0, 100, 50);
    test::addGaussian(*plane, 30.25, 20.5, 20000, 1.3);
    plane->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) {
        if (*p < 1)
            *p = noDataSample();
    });
    const auto detector = labelsOf(*plane);
    ASSERT_TRUE(detector);
    const Points result = CentroidFinder(plane, detector).findCentroidsFromPeaks(Points({{30, 20}}), 6);
    ASSERT_EQ(result.count(), 1u);
    EXPECT_NEAR(result.points()[0].x, 130.25, 0.01);
    EXPECT_NEAR(result.points()[0].y, 70.5, 0.01);
}

// Stars whose centre holds no sample of their own object: defocused rings of radius 7 px, whose
// middle is sky, and stars whose core is invalid. The centre found by the first pass falls into
// that hole; the next passes keep to the object of the peak and move to the middle (three passes
// with a radius of 10 px leave a ring's centre within a pixel of it; 14 px holds the whole ring).
TEST(CentroidFinder, RingsAndStarsWithInvalidCoresKeepToTheObjectOfTheirPeak) {
    const std::int64_t size = 200;
    auto plane = test::flatPlane(size, size, 1000);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 10);
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* v) { *v += noise(random); });
    const std::vector<Point> rings = {{40.3, 40.6}, {100, 40.2}, {160.5, 40}, {40, 100.4}};
    const std::vector<Point> holed = {{100.4, 100.3}, {160.2, 100.5}, {40.5, 160.5}, {100.5, 160}};
    plane->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* v) {
        for (const Point& c : rings) {
            const double r = std::hypot(static_cast<double>(x) - c.x, static_cast<double>(y) - c.y);
            *v += static_cast<float>(600 * std::exp(-(r - 7) * (r - 7) / (2 * 1.2 * 1.2)));
        }
    });
    for (const Point& c : holed)
        test::addGaussian(*plane, c.x, c.y, 60000, 2.0);
    // The cores: the 2 × 2 samples around each middle are not numbers.
    for (const Point& c : holed)
        for (const std::int64_t dy : {0, 1})
            for (const std::int64_t dx : {0, 1})
                test::setSample(*plane, static_cast<std::int64_t>(c.x) + dx, static_cast<std::int64_t>(c.y) + dy,
                                std::numeric_limits<float>::quiet_NaN());

    for (const auto& [r1, tolerance] : {std::pair{10.0, 1.0}, {14.0, 0.3}}) {
        PeakFinder finder(plane);
        auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, r1);
        ASSERT_TRUE(centroids && *centroids) << r1;
        const std::vector<Point> found = (**centroids).allObjects();
        for (const auto& set : {rings, holed}) {
            for (const Point& c : set) {
                double nearest = 1e9;
                for (const Point& p : found)
                    nearest = std::min(nearest, std::hypot(p.x - c.x, p.y - c.y));
                EXPECT_LT(nearest, tolerance) << "r1 " << r1 << ", star at " << c.x << ", " << c.y;
            }
        }
    }
}

TEST(CentroidFinder, NoPeaksGivesNothingWithoutError) {
    PeakFinder finder(test::flatPlane(100, 80, 500));
    auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 5);
    ASSERT_TRUE(centroids);
    EXPECT_FALSE(centroids->has_value());
}

} // namespace
} // namespace nl
