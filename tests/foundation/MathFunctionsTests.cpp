/*
 * Tests the scalar, angle, matrix, point, rectangle and triangle functions and their dictionary
 * forms, mostly with tables of inputs and expected results that a loop works through. Where a
 * table cannot cover enough, random inputs are compared with a second way of getting the answer: a
 * haversine formula, a plain bit loop, a multiplied-out inverse, and integer predicates for
 * triangles. The generators have fixed seeds, so a failing sample comes back on the next run. The
 * triangle predicates rely on the tests to throw out degenerate samples first.
 */
#include "foundation/math/MathFunctions.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace nl {

// Lets GoogleTest print the geometry values in failure messages.
void PrintTo(const Point& p, std::ostream* os) {
    *os << '(' << p.x << ", " << p.y << ')';
}
// Both printers stand outside the unnamed namespace below because GoogleTest finds them by
// argument-dependent lookup, which would not look in there.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << '(' << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ')';
}

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Scalars and angles

TEST(MathFunctions, CopySignTreatsNegativeZeroAsPositiveAndNaNAsNegative) {
    // The answers follow a plain b >= 0 test, not the sign bit: -0.0 >= 0 is true, so 3 stays 3,
    // and any comparison with NaN is false, so 3 becomes -3. std::copysign would turn 3 and -0.0
    // into -3.
    struct Case {
        double a, b, expected;
    };
    const Case cases[] = {
        {3, 1, 3},   {-3, 1, 3},   {3, -1, -3},   {-3, -1, -3},
        {3, 0.0, 3}, {3, -0.0, 3}, {3, kNaN, -3}, {-3, kInf, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CopySign(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

TEST(MathFunctions, SquareCubeAverageAndUnitConversions) {
    EXPECT_EQ(Square(-3), 9);
    EXPECT_EQ(Cube(-3), -27);
    EXPECT_EQ(Average(2, 5), 3.5);
    EXPECT_EQ(Average(1e308, 1e308), kInf); // the plain sum, as documented
    EXPECT_DOUBLE_EQ(DegreesToRadians(180), kPi);
    EXPECT_DOUBLE_EQ(DegreesToRadians(-45), -kPi / 4);
    EXPECT_DOUBLE_EQ(RadiansToDegrees(kPi / 2), 90);
    EXPECT_EQ(DegreesToHours(345), 23);
    // Multiplied first, then divided.
    EXPECT_EQ(DegreesToRadians(1), 1 * kPi / 180);
}

TEST(MathFunctions, NormalizeAngleKnownValues) {
    // The rows at the range ends matter most. The first function includes -180 and excludes 180,
    // so 540 - 720 gives -180. The second folds by half turns and includes 90 but not -90: 135 -
    // 180 gives -45, and -90 becomes 90. The radian form starts at 0 and excludes the full turn,
    // so -pi becomes pi.
    struct Case {
        double (*function)(double);
        const char* name;
        double input, expected;
    };
    const Case cases[] = {
        {NormalizeAngle180, "180", 180, -180},
        {NormalizeAngle180, "180", -180, -180},
        {NormalizeAngle180, "180", 540, -180},
        {NormalizeAngle180, "180", 179.5, 179.5},
        {NormalizeAngle180, "180", -181, 179},
        {NormalizeAngle180, "180", 360, 0},
        {NormalizeAngle180, "180", -725, -5},
        {NormalizeAngle180, "180", 0, 0},
        {NormalizeAngle90, "90", 90, 90},
        {NormalizeAngle90, "90", -90, 90},
        {NormalizeAngle90, "90", 135, -45},
        {NormalizeAngle90, "90", -135, 45},
        {NormalizeAngle90, "90", 180, 0},
        {NormalizeAngle90, "90", 270, 90},
        {NormalizeAngle90, "90", -89.5, -89.5},
        {NormalizeRadians, "rad", 2 * kPi, 0},
        {NormalizeRadians, "rad", -kPi, kPi},
        {NormalizeRadians, "rad", 3 * kPi, std::fmod(3 * kPi, 2 * kPi)},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.function(c.input), c.expected) << c.name << "(" << c.input << ")";
    EXPECT_NEAR(NormalizeRadians(-0.1), 2 * kPi - 0.1, 1e-15);
}

TEST(MathFunctions, NormalizedAnglesStayInTheirHalfOpenRanges) {
    // The tiny negative inputs aim at rounding: 2 pi - 1e-300 is exactly 2 pi in a double, which
    // the radian range excludes, so a wrap that merely adds a turn would fail.
    std::vector<double> inputs = {-1e-300, 1e-300, -1e-20, 1e-20,     -0.0,
                                  -360,    720,    -540,   1e9 + 0.5, -1e9 - 0.5};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> wide(-5000, 5000);
    for (int i = 0; i < 5000; ++i)
        inputs.push_back(wide(random));
    for (double x : inputs) {
        const double a180 = NormalizeAngle180(x);
        // Written as one condition that must be true, the check also fails for NaN, since every
        // ordered comparison with NaN is false.
        EXPECT_TRUE(a180 >= -180 && a180 < 180) << x << " -> " << a180;
        const double a90 = NormalizeAngle90(x);
        EXPECT_TRUE(a90 > -90 && a90 <= 90) << x << " -> " << a90;
        const double rad = NormalizeRadians(x);
        EXPECT_TRUE(rad >= 0 && rad < 2 * kPi) << x << " -> " << rad;
    }
    EXPECT_TRUE(std::isnan(NormalizeAngle180(kNaN)));
    EXPECT_TRUE(std::isnan(NormalizeRadians(kInf)));
}

// The haversine form in long double: independent of the Vincenty form under test, and accurate
// away from exactly antipodal points.
double haversineDegrees(double ra1, double dec1, double ra2, double dec2) {
    const long double k = std::numbers::pi_v<long double> / 180;
    const long double d1 = dec1 * k, d2 = dec2 * k, dra = (ra2 - ra1) * k;
    const long double s1 = std::sin((d2 - d1) / 2), s2 = std::sin(dra / 2);
    // h is the squared sine of half the separation.
    const long double h = s1 * s1 + std::cos(d1) * std::cos(d2) * s2 * s2;
    // Near antipodes rounding can lift h just above 1, where the arcsine would return NaN; the cap
    // at 1 prevents that.
    return static_cast<double>(2 * std::asin(std::sqrt(std::min(h, 1.0L))) / k);
}

TEST(MathFunctions, AngularSeparationKnownValuesIncludingZeroAndAntipodes) {
    struct Case {
        double ra1, dec1, ra2, dec2, expected, tolerance;
    };
    // The tolerance is set per row, and 0 demands an exact result. (20 + 1e-9) - 20 is used
    // instead of 1e-9 because doubles near 20 are about 3.6e-15 apart, so the declination passed
    // in is already rounded. In the row over the pole, 45 degrees up and 135 down make 180, less
    // the 1e-8 by which the second point stops short.
    const Case cases[] = {
        {0, 90, 180, 90, 0, 1e-12},   // both at the pole
        {10, 0, 190, 0, 180, 1e-12},  // antipodes on the equator
        {359.5, 0, 0.5, 0, 1, 1e-12}, // across the zero of right ascension
        {0, 0, 90, 0, 90, 1e-12},     // quarter circle
        {123, -40, 123, -40, 0, 0},   // identical positions
        // Tiny separations, which the arccosine form loses entirely; the first is limited by the
        // cancellation in the cosine part (about 1e-16 rad absolute).
        {10, 20, 10, 20 + 1e-9, (20 + 1e-9) - 20, 2e-14},
        {0, 0, 1e-10, 0, 1e-10, 1e-19},
        {0, 45, 180, -45 + 1e-8, 180 - 1e-8, 1e-12}, // nearly antipodal over the pole
        {0, 1e-7, 180, 0, 180 - 1e-7, 1e-12},
        {-10, 5, 350, 5, 0, 1e-12}, // the same position written two ways
    };
    for (const Case& c : cases) {
        const double separation = AngularSeparation(c.ra1, c.dec1, c.ra2, c.dec2);
        EXPECT_NEAR(separation, c.expected, c.tolerance)
            << c.ra1 << " " << c.dec1 << " / " << c.ra2 << " " << c.dec2;
        // Swapping the positions must give the same bits, not just a close value.
        EXPECT_EQ(separation, AngularSeparation(c.ra2, c.dec2, c.ra1, c.dec1));
    }
}

TEST(MathFunctions, AngularSeparationAgreesWithHaversineOnRandomPairs) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> ra(0, 360);
    // Drawing the sine of the declination evenly spreads the points evenly by area; drawing the
    // declination itself would crowd them at the poles.
    std::uniform_real_distribution<double> z(-1, 1); // uniform on the sphere
    for (int i = 0; i < 20000; ++i) {
        const double ra1 = ra(random), dec1 = std::asin(z(random)) * 180 / kPi;
        const double ra2 = ra(random), dec2 = std::asin(z(random)) * 180 / kPi;
        const double separation = AngularSeparation(ra1, dec1, ra2, dec2);
        // ASSERT ends the test at the first mismatch, so a broken formula does not print thousands
        // of failures.
        ASSERT_NEAR(separation, haversineDegrees(ra1, dec1, ra2, dec2), 1e-10)
            << ra1 << " " << dec1 << " / " << ra2 << " " << dec2;
        ASSERT_TRUE(separation >= 0 && separation <= 180);
    }
}

TEST(MathFunctions, SafeHypotNeverOverflowsOrUnderflowsAndKeepsSpecialValues) {
    struct Case {
        double a, b, expected;
    };
    // Squaring 1e200 overflows to infinity and squaring 1e-200 underflows to 0, although both
    // results fit in a double, so the function cannot simply take the root of the sum of squares.
    // In the last row the 1 is far too small to change 1e300.
    const Case cases[] = {
        {3, 4, 5},
        {-3, -4, 5},
        {0, 5, 5},
        {5, 0, 5},
        {0, 0, 0},
        {1e200, 1e200, 1.4142135623730951e200},
        {1e308, 1e308, 1.4142135623730951e308},
        {1e-200, 1e-200, 1.4142135623730951e-200},
        {std::numeric_limits<double>::denorm_min(), 0, std::numeric_limits<double>::denorm_min()},
        {1e300, 1, 1e300},
    };
    // The tolerance is relative, about two units in the last place. For an expected 0 or the
    // smallest denormal it comes out as 0, so those rows must match exactly.
    for (const Case& c : cases) {
        const double h = SafeHypot(c.a, c.b);
        EXPECT_NEAR(h, c.expected, std::fabs(c.expected) * 4e-16) << c.a << ", " << c.b;
        EXPECT_NEAR(h, std::hypot(c.a, c.b), std::fabs(c.expected) * 4e-16);
    }
    // An infinite side wins even over NaN, as in std::hypot; without one, a NaN on either side
    // comes through.
    EXPECT_EQ(SafeHypot(kInf, 1), kInf);
    EXPECT_EQ(SafeHypot(-kInf, kInf), kInf);
    EXPECT_EQ(SafeHypot(kNaN, -kInf), kInf);
    EXPECT_TRUE(std::isnan(SafeHypot(kNaN, 0)));
    EXPECT_TRUE(std::isnan(SafeHypot(0, kNaN)));
    EXPECT_TRUE(std::isnan(SafeHypot(1, kNaN)));
}

TEST(MathFunctions, BitCountAndSignExtend) {
    const std::pair<std::uint32_t, int> counts[] = {
        {0, 0},
        {1, 1},
        {0x80000000u, 1},
        {0xFFFFFFFFu, 32},
        {0xF0F0F0F0u, 16},
        {0x80000001u, 2},
        {0x7FFFFFFFu, 31},
    };
    for (const auto& [word, expected] : counts)
        EXPECT_EQ(BitCount(word), expected) << std::hex << word;
    std::mt19937 random(3);
    for (int i = 0; i < 1000; ++i) {
        std::uint32_t word = random();
        int naive = 0;
        // Adds the lowest bit and shifts it out, ending once no set bit is left.
        for (std::uint32_t w = word; w; w >>= 1)
            naive += w & 1;
        ASSERT_EQ(BitCount(word), naive) << std::hex << word;
    }

    struct Case {
        std::int64_t value;
        int width;
        std::int64_t expected;
    };
    // The low bits up to the width are read as a two's complement number. In 12 bits 0x800 has its
    // top bit set, so it means 2048 - 4096 = -2048, while 0x7FF stays 2047. In a width of 1 that
    // single bit is the sign, so 1 reads as -1.
    const Case cases[] = {
        {0xFFF, 12, -1},
        {0x7FF, 12, 2047},
        {0x800, 12, -2048},
        {0, 12, 0},
        {1, 1, -1},
        {0, 1, 0},
        {0x3FFFFFFF, 30, -1},
        {0x20000000, 30, -(std::int64_t{1} << 29)},
        {0x1FFFFFFF, 30, 0x1FFFFFFF},
        {0xFFFFFFFF, 32, -1},
        {std::int64_t{1} << 62, 63, -(std::int64_t{1} << 62)},
        // Widths outside 1 to 63 leave the value alone.
        {0xFFF, 0, 0xFFF},
        {-5, 64, -5},
        {0xFFF, -3, 0xFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SignExtend(c.value, c.width), c.expected)
            << std::hex << c.value << " width " << std::dec << c.width;
}

TEST(MathFunctions, LinearCombinationAppliesTheMatrixRowByRow) {
    // The first four arguments are the matrix by rows and the last two the vector, giving (17,
    // 39). Read by columns, the matrix would give (23, 34).
    EXPECT_EQ(LinearCombination(1, 2, 3, 4, 5, 6), (Point{1 * 5 + 2 * 6, 3 * 5 + 4 * 6}));
}

// ---------------------------------------------------------------------------------------------
// Matrix inversion

TEST(MathFunctions, InvertMatrixKnownAnswer) {
    // The rows are (4, 7) and (2, 6), with determinant 4 * 6 - 7 * 2 = 10. The inverse has rows
    // (0.6, -0.7) and (-0.2, 0.4), which stored by columns is the expected array. The result
    // replaces the input.
    double m[] = {4, 2, 7, 6}; // columns (4, 2) and (7, 6)
    ASSERT_EQ(InvertMatrix(2, m), 0);
    const double expected[] = {0.6, -0.2, -0.7, 0.4};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(m[i], expected[i], 1e-15) << i;
}

TEST(MathFunctions, InvertMatrixGivesInverseOfRandomWellConditionedMatrices) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> value(-1, 1);
    for (int n : {1, 3, 6, 10}) {
        std::vector<double> a(n * n);
        for (double& x : a)
            x = value(random);
        // Adding n makes each diagonal entry at least n - 1, as much as the other n - 1 entries of
        // its row can add up to. That keeps the matrices well away from singular, so a tolerance
        // of 1e-12 is enough.
        for (int i = 0; i < n; ++i)
            a[i * n + i] += n; // diagonally dominant
        // Inversion overwrites its input, so a is kept for the multiplication below.
        std::vector<double> inverse = a;
        ASSERT_EQ(InvertMatrix(n, inverse.data()), 0) << n;
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                // Row r of a times column c of the inverse gives entry (r, c) of the product,
                // which has to be the identity matrix.
                double sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += a[k * n + r] * inverse[c * n + k]; // column-major
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << "n " << n << " at " << r << "," << c;
            }
        }
    }
}

TEST(MathFunctions, InvertMatrixReportsSingularAndInvalidInput) {
    {
        // The inner block ends this capture before the next matrices, so its one message can only
        // come from the zero matrix.
        devlog::ScopedCapture capture;
        double zero[4] = {};
        EXPECT_EQ(InvertMatrix(2, zero), 1);
        EXPECT_EQ(capture.messages().size(), 1);
    }
    double rankOne[9] = {1, 2, 3, 2, 4, 6, 3, 6, 9}; // every column a multiple of the first
    // Only the sign is checked here, which leaves open at which pivot the singularity shows.
    EXPECT_GT(InvertMatrix(3, rankOne), 0);
    // The first pivot is 1; eliminating with it leaves 1 - 1 * 1 = 0 as the second, and the return
    // value names that position.
    double secondPivotZero[4] = {1, 1, 1, 1};
    EXPECT_EQ(InvertMatrix(2, secondPivotZero), 2);

    double one = 5;
    EXPECT_EQ(InvertMatrix(0, &one), 0); // empty: nothing to do, nothing touched
    EXPECT_EQ(one, 5);
    // Order 0 succeeds even with a null pointer, whereas order 2 with a null pointer is refused
    // below.
    EXPECT_EQ(InvertMatrix(0, nullptr), 0);
    // Starts after the calls of order 0, so the two messages belong to the two refused calls,
    // which return negative values where singular matrices return positive ones.
    devlog::ScopedCapture capture;
    EXPECT_LT(InvertMatrix(-1, &one), 0);
    EXPECT_LT(InvertMatrix(2, nullptr), 0);
    EXPECT_EQ(one, 5);
    EXPECT_EQ(capture.messages().size(), 2);
}

// ---------------------------------------------------------------------------------------------
// Points, vectors and rectangles

TEST(MathFunctions, PointArithmeticDistanceAndAngle) {
    const Point p{1, 2}, q{4, 6};
    EXPECT_EQ(PointAdd(p, q), (Point{5, 8}));
    EXPECT_EQ(PointSubtract(p, q), (Point{-3, -4}));
    EXPECT_EQ(PointScale(p, -2), (Point{-2, -4}));
    EXPECT_EQ(PointDistance(p, q), 5);
    EXPECT_DOUBLE_EQ(PointAngle(p, q), std::atan2(4.0, 3.0));
    EXPECT_DOUBLE_EQ(PointAngle({0, 0}, {-1, 0}), kPi);
    EXPECT_DOUBLE_EQ(PointAngle({0, 0}, {0, -1}), -kPi / 2);
    // Equal points have no direction; the answer is 0, as atan2(0, 0) gives.
    EXPECT_EQ(PointAngle({2, 2}, {2, 2}), 0);
}

TEST(MathFunctions, VectorLengthWorksInSinglePrecision) {
    const Point v{0.1, 0.2};
    const float fx = 0.1f, fy = 0.2f;
    // Exact equality holds only if the components are narrowed before they are squared. The next
    // check shows that the double calculation gives another value, so the two cannot be confused.
    EXPECT_EQ(VectorLength(v), static_cast<double>(std::sqrt(fx * fx + fy * fy)));
    EXPECT_NE(VectorLength(v), std::sqrt(0.1 * 0.1 + 0.2 * 0.2));
    EXPECT_EQ(VectorLength({3, -4}), 5);

    // The vector has length 5, so it is scaled by 10 / 5 = 2. A negative length turns it round,
    // and a zero vector has no direction to scale and stays as it is.
    EXPECT_EQ(VectorWithLength({3, 4}, 10), (Point{6, 8}));
    EXPECT_EQ(VectorWithLength({3, 4}, -5), (Point{-3, -4}));
    EXPECT_EQ(VectorWithLength({0, 0}, 10), (Point{0, 0}));
    // Too short for single precision: its length reads 0 and the vector comes back unchanged.
    EXPECT_EQ(VectorWithLength({1e-300, 0}, 1), (Point{1e-300, 0}));
}

TEST(MathFunctions, PointSegmentDistanceMeasuresToTheInfiniteLine) {
    struct Case {
        Point p, a, b;
        double expected;
    };
    // The distance is the cross product of b - a and p - a, without its sign, over the length of b
    // - a: for (0, 1) and the diagonal that is 1 / sqrt(2). When a = b there is no line, and the
    // answer is 0 although (5, 5) lies sqrt(13) away from (2, 3).
    const Case cases[] = {
        {{5, 5}, {0, 0}, {1, 0}, 5},              // foot beyond the segment's end
        {{-3, 2}, {0, 0}, {1, 0}, 2},             // and before its start
        {{0, 1}, {0, 0}, {1, 1}, std::sqrt(0.5)}, // diagonal line
        {{7, 7}, {0, 0}, {1, 1}, 0},              // on the line, outside the segment
        {{5, 5}, {2, 3}, {2, 3}, 0},              // a = b answers 0
        {{10, 0}, {0, -1}, {0, 1}, 10},           // vertical line
    };
    for (const Case& c : cases)
        EXPECT_NEAR(PointSegmentDistance(c.p, c.a, c.b), c.expected, 1e-12)
            << c.p.x << "," << c.p.y << " to " << c.a.x << "," << c.a.y << "-" << c.b.x << "," << c.b.y;
}

TEST(MathFunctions, RectScaleAndRectAroundCenter) {
    EXPECT_EQ(RectScale(Rect::make(1, -2, 3, 4), 2), Rect::make(2, -4, 6, 8));
    // The 3 is half the side: the origin is 10 - 3 and 20 - 3, the size 6 by 6.
    EXPECT_EQ(RectAroundCenter({10, 20}, 3), Rect::make(7, 17, 6, 6));
    EXPECT_EQ(RectAroundCenter({1, 1}, 0), Rect::make(1, 1, 0, 0));
    const Rect r = Rect::make(1, 2, 3, 4);
    EXPECT_EQ(r.maxX(), 4);
    EXPECT_EQ(r.maxY(), 6);
}

TEST(MathFunctions, SegmentIntersectsRect) {
    const Rect unit = Rect::make(0, 0, 1, 1);
    struct Case {
        Point p1, p2;
        bool expected;
        const char* what;
    };
    // A hit needs the segment to pass through the interior. Running along an edge or meeting one
    // corner is not enough, but going from one corner to the opposite one is. The line y = 3x + 1
    // of the row with (-0.5, -0.5) reaches the square only at (0, 1), so it misses. A segment
    // wholly inside counts although it meets no edge itself.
    const Case cases[] = {
        {{-1, 0.5}, {2, 0.5}, true, "horizontal crossing"},
        {{0.2, 0.3}, {0.8, 0.6}, true, "wholly inside: its line crosses the edges"},
        {{-2, -1}, {-1, 2}, false, "left of the rectangle"},
        {{0.5, -1}, {0.5, 2}, true, "vertical crossing"},
        {{0.5, 0.2}, {0.5, 0.4}, true, "vertical inside"},
        {{1.5, -1}, {1.5, 2}, false, "vertical beside"},
        {{0, -1}, {0, 2}, false, "along the left edge: touching is not crossing"},
        {{-1, 1}, {2, 1}, false, "along the top edge"},
        {{0.5, 0.5}, {0.5, 0.5}, false, "a point"},
        {{-1, 1}, {1, -1}, false, "touching only a corner"},
        {{2, 0.5}, {3, 0.5}, false, "both right"},
        {{0.5, 2}, {0.6, 3}, false, "both above"},
        {{0.2, -0.5}, {0.4, 1.5}, true, "crossing the bottom and top edges"},
        {{-0.5, -0.5}, {0.5, 2.5}, false, "its line touches only a corner"},
        {{-1, -1}, {2, 2}, true, "through two opposite corners"},
        {{0, 1}, {1, 0}, true, "the other diagonal, end to end"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SegmentIntersectsRect(c.p1, c.p2, unit), c.expected) << c.what;
    // A rectangle without area has no interior to cross, even when the segment runs through its
    // position.
    EXPECT_FALSE(SegmentIntersectsRect({-1, -1}, {2, 2}, Rect::make(0, 0, 0, 0)));
    EXPECT_TRUE(SegmentIntersectsRect({0, 0}, {10, 10}, Rect::make(4, 4, 2, 2)));
}

// ---------------------------------------------------------------------------------------------
// Triangle intersection

Vector3f v2(float x, float y) {
    return {x, y, 0};
}

TEST(MathFunctions, TrianglesIntersectFlatCases) {
    struct Case {
        Vector3f v[3], u[3];
        int expected;
        const char* what;
    };
    // Touching counts as intersecting, down to a single shared vertex. In the row across the
    // hypotenuse the bounding boxes overlap, yet the first triangle ends at x + y = 2 and the
    // nearest vertex of the second has 2.2, so comparing boxes would not do.
    const Case cases[] = {
        {{v2(0, 0), v2(2, 0), v2(0, 2)}, {v2(2, 0), v2(4, 0), v2(3, 2)}, 1, "sharing only a vertex"},
        {{v2(0, 0), v2(2, 0), v2(0, 2)}, {v2(2, 0), v2(0, 2), v2(2, 2)}, 1, "sharing an edge"},
        {{v2(0, 0), v2(4, 0), v2(0, 4)}, {v2(2, 0), v2(3, -1), v2(1, -1)}, 1, "a vertex on the other's edge"},
        {{v2(0, 0), v2(10, 0), v2(0, 10)}, {v2(1, 1), v2(2, 1), v2(1, 2)}, 1, "second inside the first"},
        {{v2(1, 1), v2(2, 1), v2(1, 2)}, {v2(0, 0), v2(10, 0), v2(0, 10)}, 1, "first inside the second"},
        {{v2(0, 0), v2(2, 0), v2(0, 2)}, {v2(1, -1), v2(3, 1), v2(1, 3)}, 1, "overlapping, edges crossing"},
        {{v2(0, 0), v2(1, 0), v2(0, 1)}, {v2(3, 3), v2(4, 3), v2(3, 4)}, 0, "apart"},
        {{v2(0, 0), v2(2, 0), v2(0, 2)},
         {v2(1.1f, 1.1f), v2(3, 1), v2(1, 3)},
         0,
         "apart across the hypotenuse"},
        {{v2(0, 0), v2(1, 0), v2(2, 0)},
         {v2(0, -1), v2(1, 1), v2(2, -1)},
         0,
         "a first triangle of zero area"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrianglesIntersect(c.v[0], c.v[1], c.v[2], c.u[0], c.u[1], c.u[2]), c.expected) << c.what;
        // The zero-area triangle answers 0 when it comes first, although its segment runs through
        // the other triangle; no answer is laid down for the swapped order. The exception is tied
        // to the row's text, so the two strings must change together. std::string makes this
        // compare characters, not pointers.
        if (std::string(c.what) != "a first triangle of zero area") {
            EXPECT_EQ(TrianglesIntersect(c.u[0], c.u[1], c.u[2], c.v[0], c.v[1], c.v[2]), c.expected)
                << c.what << " (swapped)";
        }
    }
}

TEST(MathFunctions, TrianglesIntersectInSpace) {
    struct Case {
        Vector3f v[3], u[3];
        int expected;
        const char* what;
    };
    // The first triangle lies in z = 0 and covers x + y <= 4. The piercing edge crosses that plane
    // at (1, 1), inside it, while the one beside crosses at (5, 5), where the sum is 10.
    const Case cases[] = {
        {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{1, 1, -1}, {1, 1, 1}, {2, 2, 1}}, 1, "piercing"},
        {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{1, 1, 1}, {3, 1, 1}, {1, 3, 1}}, 0, "parallel planes"},
        {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{1, 1, 0.5f}, {1, 1, 2}, {2, 2, 2}}, 0, "above the plane"},
        {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}},
         {{5, 5, -1}, {5, 5, 1}, {6, 6, 1}},
         0,
         "crossing the plane beside"},
        {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}},
         {{1, 1, 0}, {1, 1, 2}, {2, 1, 2}},
         1,
         "a vertex touching the face"},
        {{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, {{4, 0, 0}, {5, 0, 1}, {5, 1, 1}}, 1, "touching at a corner"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrianglesIntersect(c.v[0], c.v[1], c.v[2], c.u[0], c.u[1], c.u[2]), c.expected) << c.what;
        EXPECT_EQ(TrianglesIntersect(c.u[0], c.u[1], c.u[2], c.v[0], c.v[1], c.v[2]), c.expected)
            << c.what << " (swapped)";
    }
}

// Exact closed-set intersection of two flat triangles with small integer coordinates: some pair
// of edges meets (touching counts) or a vertex of one lies inside or on the other.
long long orient(const Vector3f& a, const Vector3f& b, const Vector3f& c) {
    // Twice the signed area of the triangle, positive when a, b, c run counterclockwise: (0, 0),
    // (1, 0), (0, 1) gives 1. With whole-number coordinates it is exact, so a test for 0 can be
    // trusted to mean collinear.
    return static_cast<long long>(b.x - a.x) * static_cast<long long>(c.y - a.y) -
           static_cast<long long>(b.y - a.y) * static_cast<long long>(c.x - a.x);
}

bool onSegment(const Vector3f& a, const Vector3f& b, const Vector3f& p) {
    // Compares against the bounding box only, so it is right just for points already known to be
    // on the line through a and b.
    return std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
           p.y <= std::max(a.y, b.y);
}

bool segmentsMeet(const Vector3f& a, const Vector3f& b, const Vector3f& c, const Vector3f& d) {
    const long long o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
    // A proper crossing: each segment has the ends of the other strictly on opposite sides.
    if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0)))
        return true;
    // What remains is touching, where an end of one segment lies on the other.
    return (o1 == 0 && onSegment(a, b, c)) || (o2 == 0 && onSegment(a, b, d)) ||
           (o3 == 0 && onSegment(c, d, a)) || (o4 == 0 && onSegment(c, d, b));
}

bool insideOrOn(const Vector3f (&t)[3], const Vector3f& p) {
    const long long d0 = orient(t[0], t[1], p), d1 = orient(t[1], t[2], p), d2 = orient(t[2], t[0], p);
    // Accepts both windings, as the signs only have to agree; a 0 means the point is on the line
    // of an edge and still counts.
    return (d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0);
}

bool referenceIntersect(const Vector3f (&v)[3], const Vector3f (&u)[3]) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (segmentsMeet(v[i], v[(i + 1) % 3], u[j], u[(j + 1) % 3]))
                return true;
    // If no edges meet, the triangles are either apart or one lies wholly inside the other, so
    // testing one vertex of each is enough.
    return insideOrOn(u, v[0]) || insideOrOn(v, u[0]);
}

TEST(MathFunctions, TrianglesIntersectAgreesWithExactPredicateOnRandomFlatTriangles) {
    std::mt19937 random(5);
    // Such small whole numbers are exact in a float, and the narrow range makes shared vertices
    // and touching edges frequent.
    std::uniform_int_distribution<int> coordinate(-6, 6);
    int hits = 0, tested = 0;
    while (tested < 20000) {
        Vector3f v[3], u[3];
        for (auto* t : {&v, &u})
            for (Vector3f& p : *t)
                p = v2(static_cast<float>(coordinate(random)), static_cast<float>(coordinate(random)));
        if (orient(v[0], v[1], v[2]) == 0 || orient(u[0], u[1], u[2]) == 0)
            continue; // zero area: a documented special case
        ++tested;
        const bool expected = referenceIntersect(v, u);
        hits += expected;
        ASSERT_EQ(TrianglesIntersect(v[0], v[1], v[2], u[0], u[1], u[2]), expected ? 1 : 0)
            << "(" << v[0].x << "," << v[0].y << ") (" << v[1].x << "," << v[1].y << ") (" << v[2].x << ","
            << v[2].y << ") vs (" << u[0].x << "," << u[0].y << ") (" << u[1].x << "," << u[1].y << ") ("
            << u[2].x << "," << u[2].y << ")";
    }
    // Both answers must be well represented for the comparison to mean something.
    EXPECT_GT(hits, tested / 10);
    EXPECT_LT(hits, tested * 9 / 10);
}

// Exact intersection of two triangles in space in general position (no four of the six vertices
// coplanar), with small integer coordinates: they meet exactly when an edge of one passes through
// the other.
long long orient3d(const Vector3f& a, const Vector3f& b, const Vector3f& c, const Vector3f& d) {
    // The determinant of the vectors from d to a, b and c, which is 0 exactly when the four points
    // lie in one plane. Differences reach at most 10 with the coordinates used here, so nothing
    // overflows.
    const long long ax = a.x - d.x, ay = a.y - d.y, az = a.z - d.z;
    const long long bx = b.x - d.x, by = b.y - d.y, bz = b.z - d.z;
    const long long cx = c.x - d.x, cy = c.y - d.y, cz = c.z - d.z;
    return ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
}

bool edgePiercesTriangle(const Vector3f& p, const Vector3f& q, const Vector3f (&t)[3]) {
    const long long sp = orient3d(t[0], t[1], t[2], p), sq = orient3d(t[0], t[1], t[2], q);
    // Both ends on the same side of the plane means no contact. A 0 would be taken for the
    // negative side, so callers must rule out coplanar points first.
    if ((sp > 0) == (sq > 0))
        return false;
    const long long s0 = orient3d(p, q, t[0], t[1]), s1 = orient3d(p, q, t[1], t[2]),
                    s2 = orient3d(p, q, t[2], t[0]);
    // The line through p and q passes through the triangle when it runs on the same side of all
    // three edges.
    return (s0 > 0) == (s1 > 0) && (s1 > 0) == (s2 > 0);
}

TEST(MathFunctions, TrianglesIntersectAgreesWithExactPredicateOnRandomTrianglesInSpace) {
    std::mt19937 random(9);
    std::uniform_int_distribution<int> coordinate(-5, 5);
    int hits = 0, tested = 0;
    while (tested < 20000) {
        Vector3f p[6];
        for (Vector3f& v : p)
            v = {static_cast<float>(coordinate(random)), static_cast<float>(coordinate(random)),
                 static_cast<float>(coordinate(random))};
        // Looks at all 15 ways to pick four of the six vertices and stops at the first coplanar
        // set, since the predicate above cannot judge such samples.
        bool general = true;
        for (int a = 0; a < 6 && general; ++a)
            for (int b = a + 1; b < 6 && general; ++b)
                for (int c = b + 1; c < 6 && general; ++c)
                    for (int d = c + 1; d < 6 && general; ++d)
                        general = orient3d(p[a], p[b], p[c], p[d]) != 0;
        if (!general)
            continue;
        ++tested;
        const Vector3f v[3] = {p[0], p[1], p[2]}, u[3] = {p[3], p[4], p[5]};
        bool expected = false;
        // Tests the three edges of each triangle against the other. In general position triangles
        // cannot merely touch, so this decides every kept sample.
        for (int i = 0; i < 3; ++i)
            expected = expected || edgePiercesTriangle(v[i], v[(i + 1) % 3], u) ||
                       edgePiercesTriangle(u[i], u[(i + 1) % 3], v);
        hits += expected;
        ASSERT_EQ(TrianglesIntersect(v[0], v[1], v[2], u[0], u[1], u[2]), expected ? 1 : 0)
            << "sample " << tested;
    }
    // More than 1000 of the 20000 samples must intersect, or the hits would be too few to prove
    // much.
    EXPECT_GT(hits, tested / 20);
}

// ---------------------------------------------------------------------------------------------
// Dictionary forms

TEST(MathFunctions, DictionaryFormsWriteDoublesUnderTheirKeys) {
    const QVariantMap rect = DictionaryFromRect(Rect::make(1, 2, 3, 4));
    const QVariantMap expected = {
        {QStringLiteral("origin"), QVariantMap{{QStringLiteral("x"), 1.0}, {QStringLiteral("y"), 2.0}}},
        {QStringLiteral("size"),
         QVariantMap{{QStringLiteral("width"), 3.0}, {QStringLiteral("height"), 4.0}}},
    };
    EXPECT_EQ(rect, expected);
    const QVariantMap origin = rect.value(QStringLiteral("origin")).toMap();
    // QVariant compares numbers of different types by value, so the map comparison above would
    // also accept integers; the type needs its own check.
    EXPECT_EQ(origin.value(QStringLiteral("x")).typeId(), QMetaType::Double);
    // QVariantMap keeps its keys sorted, hence height before width.
    EXPECT_EQ(DictionaryFromSize({5, 6}).keys(),
              (QStringList{QStringLiteral("height"), QStringLiteral("width")}));

    // A negative height, a huge value and a fraction without an exact binary form must all come
    // back unchanged.
    const Rect odd = Rect::make(-0.5, 1e300, 1.0 / 3, -7);
    EXPECT_EQ(RectFromDictionary(DictionaryFromRect(odd)), odd);
    EXPECT_EQ(PointFromDictionary(DictionaryFromPoint({8, -9})), (Point{8, -9}));
    EXPECT_EQ(SizeFromDictionary(DictionaryFromSize({0.25, 1e-9})), (Size{0.25, 1e-9}));
}

TEST(MathFunctions, DictionaryReadersTolerateMissingTextAndOddEntries) {
    EXPECT_EQ(RectFromDictionary({}), Rect{});
    EXPECT_EQ(PointFromDictionary({{QStringLiteral("x"), 4}}), (Point{4, 0}));

    struct Case {
        QVariant value;
        double expected;
    };
    // Text is read like strtod does: leading blanks are skipped and the number ends at the first
    // character that does not fit, so "  -3e2 px" gives -300 and "abc" gives 0. 2^40 would not
    // survive a detour through a 32-bit integer. Lists and maps read as 0.
    const Case cases[] = {
        {QStringLiteral("12.5"), 12.5},
        {QStringLiteral("  -3e2 px"), -300},
        {QStringLiteral("+7"), 7},
        {QStringLiteral("abc"), 0},
        {QStringLiteral(""), 0},
        {QByteArray("2.25"), 2.25},
        {QVariant(3), 3},
        {QVariant(qint64(1) << 40), 1099511627776.0},
        {QVariant(true), 1},
        {QVariant(QVariantList{1, 2}), 0},
        {QVariant(QVariantMap{{QStringLiteral("x"), 1}}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeFromDictionary({{QStringLiteral("width"), c.value}}).width, c.expected)
            << c.value.toString().toStdString();
    }
    // A rectangle whose parts are not dictionaries reads as zero parts.
    const QVariantMap broken = {{QStringLiteral("origin"), QStringLiteral("1,2")},
                                {QStringLiteral("size"), DictionaryFromSize({3, 4})}};
    // The text "1,2" is not taken apart into a point, and the bad origin does not keep the size
    // from being read.
    EXPECT_EQ(RectFromDictionary(broken), Rect::make(0, 0, 3, 4));
}

} // namespace
} // namespace nl
