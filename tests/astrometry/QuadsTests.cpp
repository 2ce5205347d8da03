// Quads and the quad-matching plate solver: the fast matching equals the plain loop over every
// pair, and the solver finds known mappings of scattered points.

#include "astrometry/NLCPlateSolver.h"
#include "astrometry/Quads.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The generator is seeded by the caller, so the same count, seed and size give the same points on
// each run. Points are uniform over the rectangle and may lie arbitrarily close together, unlike
// those of stars().
std::vector<Point> scattered(std::size_t count, std::uint64_t seed, double width = 1000,
                             double height = 800) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> ux(0, width), uy(0, height);
    std::vector<Point> points(count);
    // Braced initialisers are evaluated left to right, so x is drawn before y.
    for (Point& p : points)
        p = {ux(random), uy(random)};
    return points;
}

// Star-like lists: no two points closer than 40, as a star finder separates them; in random order.
std::vector<Point> stars(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> jitter(0, 60);
    std::vector<Point> points;
    // Each point gets its own cell of a grid with pitch 100 and ten columns, and jitter stays
    // below 60, so neighbouring cells remain at least 40 apart on one axis. For k = 23 the cell is
    // column 3, row 2: x runs from 300 to 360 and y from 200 to 260.
    for (std::size_t k = 0; points.size() < count; ++k)
        points.push_back({100.0 * double(k % 10) + jitter(random), 100.0 * double(k / 10) + jitter(random)});
    // Without the shuffle, list order would follow the grid, and index would reveal position.
    std::shuffle(points.begin(), points.end(), random);
    return points;
}

// Turns about the origin, then scales, then shifts. With scale 2, 90 degrees and shift {310, -45},
// the point (1, 0) lands on (310, -43). Result k is the image of point k, which the pair checks
// below rely on.
std::vector<Point> mapped(const std::vector<Point>& points, double scale, double angleDegrees, Point shift) {
    const double a = angleDegrees * std::numbers::pi / 180;
    std::vector<Point> result;
    for (const Point p : points)
        result.push_back({scale * (p.x * std::cos(a) - p.y * std::sin(a)) + shift.x,
                          scale * (p.x * std::sin(a) + p.y * std::cos(a)) + shift.y});
    return result;
}

TEST(QuadsTest, QuadsHoldSortedRatiosOfTheirFourPoints) {
    // From (0, 0) the other corners of the 3 by 4 rectangle lie at 3, 4 and 5, giving neighbour
    // order 1, 2, 3. The six lengths are 5, 5, 4, 4, 3, 3: the longest is stored as it is and the
    // others are divided by it, hence 1, 0.8, 0.8, 0.6, 0.6.
    const std::vector<Point> points = {{0, 0}, {3, 0}, {0, 4}, {3, 4}, {10, 10}};
    std::vector<Quad> quads;
    ASSERT_TRUE(BuildQuads(points, 3, 4294967295u, quads, 0));
    ASSERT_FALSE(quads.empty());
    const Quad& q = quads[0];
    EXPECT_EQ(q.indices, (std::array<std::uint16_t, 4>{0, 1, 2, 3})) << "neighbours nearest first";
    EXPECT_EQ(q.centre, (Point{1.5, 2}));
    EXPECT_DOUBLE_EQ(q.distances[0], 5);
    const double expected[5] = {1, 0.8, 0.8, 0.6, 0.6};
    for (int k = 0; k < 5; ++k)
        EXPECT_DOUBLE_EQ(q.distances[std::size_t(k) + 1], expected[k]);
}

TEST(QuadsTest, BuildQuadsRefusesAndSkips) {
    std::vector<Quad> quads;
    // A quad needs four points, so three points, or an anchor with two neighbours, cannot supply
    // one.
    EXPECT_FALSE(BuildQuads(scattered(3, 1), 5, 4294967295u, quads, 0)) << "3 points";
    EXPECT_FALSE(BuildQuads(scattered(20, 1), 2, 4294967295u, quads, 0)) << "2 neighbours";
    EXPECT_FALSE(BuildQuads(std::vector<Point>(65536, Point{}), 5, 4294967295u, quads, 0))
        << "too many points";
    EXPECT_FALSE(BuildQuads(std::vector<Point>(10, Point{7, 7}), 5, 4294967295u, quads, 0))
        << "all in one place";
    EXPECT_TRUE(quads.empty());

    // A point doubled within 1e-6 never forms a quad with its twin.
    std::vector<Point> points = scattered(30, 2);
    // The twin is appended after points 0 to 29, so it has index 30 and its partner index 4. The
    // offset of 5e-7 is inside the 1e-6 limit.
    points.push_back({points[4].x + 5e-7, points[4].y});
    ASSERT_TRUE(BuildQuads(points, 5, 4294967295u, quads, 0));
    for (const Quad& q : quads) {
        const bool hasTwin = std::count(q.indices.begin(), q.indices.end(), 4) > 0;
        const bool hasOther = std::count(q.indices.begin(), q.indices.end(), 30) > 0;
        EXPECT_FALSE(hasTwin && hasOther);
    }
    // Two quads of the same four points (from two anchors) share a centre: one is kept.
    const std::vector<Point> square = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5, 7}};
    // The three nearest neighbours of each corner are the other three corners, so the corners as
    // anchors all describe one quad centred on (0.5, 0.5).
    ASSERT_TRUE(BuildQuads(square, 3, 4294967295u, quads, 0));
    for (std::size_t i = 0; i < quads.size(); ++i)
        for (std::size_t j = i + 1; j < quads.size(); ++j)
            EXPECT_FALSE(std::fabs(quads[i].centre.x - quads[j].centre.x) <= 1e-6 &&
                         std::fabs(quads[i].centre.y - quads[j].centre.y) <= 1e-6);
}

TEST(QuadsTest, FastMatchingRetainsExactlyThePairsOfThePlainLoop) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::mt19937_64 random(seed);
        const std::size_t na = 20 + random() % 80, nb = 20 + random() % 80;
        std::vector<Quad> a, b;
        ASSERT_TRUE(BuildQuads(scattered(na, seed * 7), 6 + seed % 4, 4294967295u, a, 0));
        // Odd and even seeds pass different fourth arguments, so both settings go through the
        // comparison.
        ASSERT_TRUE(BuildQuads(scattered(nb, seed * 11), 6 + seed % 3, seed % 2 ? 4294967295u : 30, b, 0));
        for (const double tolerance : {0.0, 0.005, 0.02, 0.1}) {
            const std::vector<IndexPair> fast = QuadPairsWithinTolerance(a, b, tolerance);
            const std::vector<IndexPair> plain = QuadPairsWithinToleranceAllPairs(a, b, tolerance);
            // Vector equality also compares order, so the fast version must list its pairs in the
            // sequence of the plain loop.
            ASSERT_EQ(fast, plain) << "seed " << seed << ", tolerance " << tolerance;
            // Every quad matches itself at zero tolerance. This keeps the comparison from passing
            // merely because both results are empty; more pairs than quads are possible when
            // ratios coincide.
            if (tolerance == 0.0) {
                EXPECT_GE(QuadPairsWithinTolerance(a, a, 0).size(), a.size());
            }
        }
    }
    // Ratios on the edge of the window: equal to the tolerance after rounding.
    Quad q1, q2;
    // The first entry is a length and the other five are ratios. Two ratios differ by 0.005 before
    // rounding, and the loop tries that tolerance and the nearest double on either side. The
    // right-hand list repeats q2 around q1 to cover equal entries.
    q1.distances = {1, 0.9, 0.8, 0.7, 0.6, 0.5};
    q2.distances = {2, 0.9 + 0.005, 0.8 - 0.005, 0.7, 0.6, 0.5};
    const std::vector<Quad> left = {q1}, right = {q2, q1, q2};
    for (const double tolerance : {0.005, std::nextafter(0.005, 0.0), std::nextafter(0.005, 1.0)})
        EXPECT_EQ(QuadPairsWithinTolerance(left, right, tolerance),
                  QuadPairsWithinToleranceAllPairs(left, right, tolerance));
}

TEST(QuadsTest, MatchQuadsKeepsPairsOfTheMedianScale) {
    std::vector<Quad> a, b;
    const std::vector<Point> points = scattered(40, 3);
    ASSERT_TRUE(BuildQuads(points, 6, 4294967295u, a, 0));
    ASSERT_TRUE(BuildQuads(mapped(points, 2, 30, {5, 9}), 6, 4294967295u, b, 0));
    std::vector<IndexPair> pairs;
    ASSERT_TRUE(MatchQuads(a, b, 3, pairs, 0.005));
    // The mapping doubles every length, so a length in a over its partner in b is 0.5, here
    // allowed to range from 0.4975 to 0.5025.
    for (const IndexPair& pair : pairs)
        EXPECT_NEAR(a[pair.first].distances[0] / b[pair.second].distances[0], 0.5, 0.5 * 0.005);
    EXPECT_FALSE(MatchQuads(a, b, a.size() + 1, pairs, 0.005)) << "fewer quads than the minimum";
    // The list still held the pairs of the successful call, so a failed match must clear it.
    EXPECT_TRUE(pairs.empty());
    // Ratios lie between 0 and 1, so a tolerance of 1 accepts both possible pairs. The requested
    // minimum of 1 is met, yet two pairs are still refused.
    EXPECT_FALSE(
        MatchQuads(std::span<const Quad>(a).first(2), std::span<const Quad>(b).first(1), 1, pairs, 1.0))
        << "only two pairs";
}

struct SolveCase {
    const char* what;
    std::size_t count;
    double scale, angle;
    Point shift;
    std::int64_t type;
};

TEST(PlateSolverTest, FindsKnownMappings) {
    const SolveCase cases[] = {
        {"identical lists", 40, 1, 0, {0, 0}, PointFit::affine},
        {"turned by 90° and scaled by 2", 40, 2, 90, {310, -45}, PointFit::scaleRotateTranslate},
        {"shifted", 60, 1, 0, {-12.5, 33.25}, PointFit::translate},
        {"turned by 37°", 50, 1, 37, {100, 200}, PointFit::rotateTranslate},
    };
    for (const SolveCase& c : cases) {
        const std::vector<Point> points = stars(c.count, 17);
        const std::vector<Point> other = mapped(points, c.scale, c.angle, c.shift);
        NLCPlateSolver solver{Points(points)};
        NLFMutableIndexPairs pairs;
        // The fit maps the solver's own list onto the list passed to solve, so it is checked at
        // each original point.
        const std::optional<PointFit> fit = solver.solve(Points(other), c.type, &pairs);
        ASSERT_TRUE(fit) << c.what;
        for (std::size_t k = 0; k < points.size(); ++k) {
            const Point v = fit->value(points[k]);
            EXPECT_NEAR(v.x, other[k].x, 1e-6) << c.what;
            EXPECT_NEAR(v.y, other[k].y, 1e-6) << c.what;
        }
        if (c.type == PointFit::scaleRotateTranslate) {
            EXPECT_NEAR(std::fabs(fit->par()[2]), 2, 1e-9);
            // A negative scale with the angle half a turn away is the same mapping. For scale -2
            // and angle -90, subtracting 180 gives -270, which remainder brings back to 90.
            const double angle =
                std::remainder(fit->par()[3] * 180 / std::numbers::pi - (fit->par()[2] < 0 ? 180 : 0), 360);
            EXPECT_NEAR(angle, 90, 1e-7);
        }
        ASSERT_GT(pairs.count(), 0u);
        std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const IndexPair& pair : pairs.pairs()) {
            EXPECT_EQ(pair.first, pair.second) << c.what << ": each point pairs with its own image";
            EXPECT_TRUE(seen.insert({pair.first, pair.second}).second) << "listed once";
        }
        EXPECT_FALSE(solver.quads().empty());
        EXPECT_EQ(solver.nquads(), solver.quads().size());
    }
}

TEST(PlateSolverTest, FindsTheMappingAmongStrayPoints) {
    // Half of each list is unrelated, and the second list is in another order.
    const std::vector<Point> common = stars(30, 23);
    std::vector<Point> first = common, second = mapped(common, 1.5, -20, {40, 60});
    // The second stray field is 1.5 times as large, in step with the mapping's scale.
    const std::vector<Point> strayA = scattered(15, 29), strayB = scattered(15, 31, 1500, 1200);
    first.insert(first.end(), strayA.begin(), strayA.end());
    second.insert(second.begin(), strayB.begin(), strayB.end());
    NLCPlateSolver solver{Points(first)};
    solver.setNneighbors(7);
    NLFMutableIndexPairs pairs;
    const std::optional<PointFit> fit = solver.solve(Points(second), PointFit::affine, &pairs);
    ASSERT_TRUE(fit);
    const std::vector<Point> expected = mapped(common, 1.5, -20, {40, 60});
    for (std::size_t k = 0; k < common.size(); ++k) {
        EXPECT_NEAR(fit->value(common[k]).x, expected[k].x, 1e-6);
        EXPECT_NEAR(fit->value(common[k]).y, expected[k].y, 1e-6);
    }
    // Strays follow the common points in the first list but precede them in the second, so common
    // point k must pair with k + 15 and no stray may appear.
    for (const IndexPair& pair : pairs.pairs()) {
        ASSERT_LT(pair.first, common.size());
        EXPECT_EQ(pair.second, pair.first + strayB.size());
    }
}

TEST(PlateSolverTest, RefusesWhatCannotBeMatched) {
    const std::vector<Point> points = scattered(30, 41);
    NLCPlateSolver three{Points(scattered(3, 1))};
    EXPECT_FALSE(three.solve(Points(points), PointFit::affine));
    NLCPlateSolver twoNeighbours{Points(points)};
    twoNeighbours.setNneighbors(2);
    EXPECT_FALSE(twoNeighbours.solve(Points(points), PointFit::affine));
    NLCPlateSolver unrelated{Points(points)};
    EXPECT_FALSE(unrelated.solve(Points(scattered(30, 43)), PointFit::affine));

    // Exactly two quad pairs agree: no fit.
    NLCPlateSolver solver{Points(points)};
    // Both sides use the same quads, so the pairs below are correct ones and their number alone
    // causes the refusal.
    ASSERT_TRUE(solver.solve(Points(points), PointFit::affine));
    const std::vector<IndexPair> two = {{0, 0}, {1, 1}};
    EXPECT_FALSE(solver.fit(solver.quads(), PointFit::affine, two));
    EXPECT_FALSE(solver.fit(solver.quads(), PointFit::affine, {}));
}

TEST(PlateSolverTest, FitsAnAffineMappingFromExactlyFourMatchedQuads) {
    // Four quad centres give eight residuals (dx and dy each) for the six affine parameters.
    const std::vector<Point> points = stars(30, 47);
    const std::vector<Point> other = mapped(points, 1.5, 30, {10, 20});
    NLCPlateSolver solver{Points(points)};
    ASSERT_TRUE(solver.solve(Points(other), PointFit::affine));
    std::vector<Quad> otherQuads;
    // Using the solver's own settings makes quad i here the image of its quad i, which the equal
    // indices in the pairs depend on.
    ASSERT_TRUE(BuildQuads(other, solver.nneighbors(), solver.iwindow(), otherQuads, 0));
    ASSERT_EQ(otherQuads.size(), solver.quads().size());
    const std::vector<IndexPair> four = {{0, 0}, {3, 3}, {6, 6}, {9, 9}};
    const auto fit = solver.fit(otherQuads, PointFit::affine, four);
    ASSERT_TRUE(fit);
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_NEAR(fit->value(points[k]).x, other[k].x, 1e-6);
        EXPECT_NEAR(fit->value(points[k]).y, other[k].y, 1e-6);
    }
}

} // namespace
} // namespace nl
