/*
 * Checks that a point list can be reduced to distinct points, filtered by a rectangle and printed
 * as text. The first two tests compare whole vectors, so order counts as well as membership. The
 * tests share no state and can run in any order.
 */
#include "analysis/Points.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(PointsTest, UniquePointsKeepFirstOccurrencesInOrder) {
    struct Case {
        const char* what;
        std::vector<Point> input;
        std::vector<Point> expected;
    } cases[] = {
        {"repeat", {{1, 1}, {2, 2}, {1, 1}}, {{1, 1}, {2, 2}}},
        {"empty", {}, {}},
        {"swapped coordinates differ", {{1, 2}, {2, 1}, {1, 2}, {2, 1}}, {{1, 2}, {2, 1}}},
        {"exact comparison", {{0.1, 0.2}, {0.1 + 1e-15, 0.2}, {0.1, 0.2}}, {{0.1, 0.2}, {0.1 + 1e-15, 0.2}}},
        {"zero and minus zero are equal", {{0, 3}, {-0.0, 3}}, {{0, 3}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Points(c.input).uniquePoints().allObjects(), c.expected) << c.what;

    // A long list with many repeats gives what comparing with every earlier point gives.
    std::vector<Point> many;
    // The fixed seed and wrapping unsigned arithmetic give the same list on every run.
    std::uint32_t state = 7;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1664525u + 1013904223u;
        // The shifts bind before the masks: x is 0 to 31 and y 0 to 15, so at most 512 distinct
        // points fill 5000 places.
        many.push_back({double(state >> 24 & 31), double(state >> 16 & 15)});
    }
    std::vector<Point> reference;
    for (const Point& p : many)
        if (std::find(reference.begin(), reference.end(), p) == reference.end())
            reference.push_back(p);
    EXPECT_EQ(Points(many).uniquePoints().allObjects(), reference);
}

TEST(PointsTest, RectangleKeepsPointsInsideItsHalfOpenBounds) {
    const Points all = Points::initWithArray(
        std::vector<Point>{{0, 0}, {10, 5}, {9.999, 9.999}, {5, 10}, {-0.001, 3}, {4, 4}});
    // {10, 5} and {5, 10} lie on the far edges and drop out; {0, 0} on the near corner stays.
    const Points inside = Points::initWithPoints(all, Rect::make(0, 0, 10, 10));
    EXPECT_EQ(inside.allObjects(), (std::vector<Point>{{0, 0}, {9.999, 9.999}, {4, 4}}));
    EXPECT_EQ(inside.count(), 3u);
    EXPECT_EQ(Points::initWithPoints(all, Rect::make(100, 100, 5, 5)).count(), 0u);
}

TEST(PointsTest, DescriptionHasOneLinePerPoint) {
    const Points points(std::vector<Point>{{1, 2}, {3.5, -4}});
    // The last point's line ends in a newline too.
    EXPECT_EQ(points.description(), QStringLiteral("0: {1, 2}\n1: {3.5, -4}\n"));
    EXPECT_EQ(Points().description(), QString());
}

} // namespace
} // namespace nl
