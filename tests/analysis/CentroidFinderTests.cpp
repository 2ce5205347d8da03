#include "StarTestSupport.h"
#include "analysis/CentroidFinder.h"

#include <cmath>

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

TEST(CentroidFinder, NoPeaksGivesNothingWithoutError) {
    PeakFinder finder(test::flatPlane(100, 80, 500));
    auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 5);
    ASSERT_TRUE(centroids);
    EXPECT_FALSE(centroids->has_value());
}

} // namespace
} // namespace nl
