#include "catalogs/ephemerides/NLAOrbit.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace nl {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kGaussK = 0.01720209895;

double norm(const Vector3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// The velocity by central differences of the position, au per day.
Vector3 numericVelocity(const NLAOrbit& orbit, double jde, double step) {
    const Vector3 a = orbit.toPositionVelocity(jde - step).position;
    const Vector3 b = orbit.toPositionVelocity(jde + step).position;
    return {(b.x - a.x) / (2 * step), (b.y - a.y) / (2 * step), (b.z - a.z) / (2 * step)};
}

void expectNear(const Vector3& a, const Vector3& b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(NLAOrbit, CircularOrbitAtItsEpochSitsAtTheArgumentOfLatitude) {
    for (const auto& [node, perihelion] : {std::pair{0.0, 0.0}, {1.0, 0.5}, {5.5, 3.0}}) {
        const NLAOrbit orbit(2451545.0, 1, 0, 0, perihelion, node, 0, kGaussK);
        double nu = -1, r = -1;
        orbit.solveKeplerEquation(2451545.0, nu, r);
        EXPECT_DOUBLE_EQ(nu, 0);
        EXPECT_DOUBLE_EQ(r, 1);
        const PositionVelocity pv = orbit.toPositionVelocity(2451545.0);
        const double u = node + perihelion;
        expectNear(pv.position, {std::cos(u), std::sin(u), 0}, 1e-15);
        expectNear(pv.velocity, {-kGaussK * std::sin(u), kGaussK * std::cos(u), 0}, 1e-15);
    }
}

// Elliptic orbits: Kepler's equation holds for the anomaly found, mean anomalies any number of
// turns away give the same place, e close to 1 converges, and the velocity is the derivative of
// the position (which checks the gravitational parameter taken from the mean motion).
TEST(NLAOrbit, EllipticOrbitsSolveKeplersEquation) {
    struct Case {
        double e;
        double m;
    };
    for (const Case c :
         {Case{0.1, 0.3}, {0.5, 2.0}, {0.9, 0.05}, {0.999, 0.001}, {0.9999, 6.28}, {0.3, kPi}}) {
        SCOPED_TRACE(testing::Message() << "e " << c.e << " M " << c.m);
        const double q = 0.7;
        const double a = q / (1 - c.e);
        const double mm = kGaussK / std::pow(a, 1.5);
        const NLAOrbit orbit(2460000.5, q, c.e, 0.4, 1.1, 2.2, c.m, mm);
        double nu = 0, r = 0;
        orbit.solveKeplerEquation(2460000.5, nu, r);
        const double E = 2 * std::atan(std::tan(nu / 2) * std::sqrt((1 - c.e) / (1 + c.e)));
        const double M = std::remainder(E - c.e * std::sin(E), 2 * kPi);
        EXPECT_NEAR(M, std::remainder(c.m, 2 * kPi), 1e-9);
        EXPECT_NEAR(r, a * (1 - c.e * std::cos(E)), 1e-9 * a);

        for (double turns : {1000.0, -3.0, 1.0e5}) {
            const NLAOrbit shifted(2460000.5, q, c.e, 0.4, 1.1, 2.2, c.m + turns * 2 * kPi, mm);
            expectNear(shifted.toPositionVelocity(2460000.5).position,
                       orbit.toPositionVelocity(2460000.5).position, 1e-7 * a);
        }

        const double date = 2460000.5 + 17.25;
        const PositionVelocity pv = orbit.toPositionVelocity(date);
        // The solver stops at a residual of 1e-9, so the differences take a step of 0.01 day.
        const Vector3 numeric = numericVelocity(orbit, date, 1e-2);
        expectNear(pv.velocity, numeric, 2e-5 * norm(pv.velocity));
    }
}

// e exactly 1: the record's mean anomaly is Barker's W (s³ + 3s = W with s = tan(ν/2)) and the
// mean motion its rate 3k/√(2q³); the speed is then parabolic, v² = 2k²/r.
TEST(NLAOrbit, ParabolicOrbitsSolveBarkersEquation) {
    const double q = 0.9;
    const double rate = 3 * kGaussK / std::sqrt(2 * q * q * q);
    for (double w : {0.0, 0.2, -1.5, 4.0, 80.0, -2000.0}) {
        SCOPED_TRACE(testing::Message() << "W " << w);
        const NLAOrbit orbit(2460000.5, q, 1.0, 0.3, 0.2, 0.1, w, rate);
        double nu = 0, r = 0;
        orbit.solveKeplerEquation(2460000.5, nu, r);
        const double s = std::tan(nu / 2);
        EXPECT_NEAR(s * s * s + 3 * s, w, 1e-8 * std::max(1.0, std::abs(w)));
        EXPECT_NEAR(r, q * (1 + s * s), 1e-8 * r);
        const PositionVelocity pv = orbit.toPositionVelocity(2460000.5);
        EXPECT_NEAR(norm(pv.position), r, 1e-12 * r);
        const double v = norm(pv.velocity);
        EXPECT_NEAR(v * v, 2 * kGaussK * kGaussK / r, 1e-9 * v * v);
        expectNear(pv.velocity, numericVelocity(orbit, 2460000.5, 1e-2), 2e-5 * v);
    }
}

TEST(NLAOrbit, HyperbolicOrbitsSolveTheirKeplerEquation) {
    for (double e : {1.001, 1.5, 4.0}) {
        for (double m : {0.0, 0.01, -0.7, 25.0}) {
            SCOPED_TRACE(testing::Message() << "e " << e << " M " << m);
            const double q = 1.2;
            const double a = q / (e - 1);
            const double mm = kGaussK / std::pow(a, 1.5);
            const NLAOrbit orbit(2460000.5, q, e, 2.0, 0.5, 4.0, m, mm);
            double nu = 0, r = 0;
            orbit.solveKeplerEquation(2460000.5, nu, r);
            const double H = 2 * std::atanh(std::tan(nu / 2) * std::sqrt((e - 1) / (e + 1)));
            EXPECT_NEAR(e * std::sinh(H) - H, m, 1e-8 * std::max(1.0, std::abs(m)));
            const PositionVelocity pv = orbit.toPositionVelocity(2460000.5);
            const double v = norm(pv.velocity);
            EXPECT_NEAR(v * v, kGaussK * kGaussK * (2 / r + 1 / a), 1e-8 * v * v);
        }
    }
}

// e = 1 takes the parabolic branch and e = 1 + 1e-12 (or 1e-10) the hyperbolic one. With the
// same orbit written in each convention (M = W·√2·(e − 1)^1.5 / 3 near the parabola), both give
// the same place at perihelion and far from it, where M is a few 1e-15 and the hyperbolic
// equation's two terms nearly cancel (such orbits are in the comet files: a solver that stopped
// at a small residual put one 10 times too far away, 27° off).
TEST(NLAOrbit, ParabolaAndTheNearestHyperbolaAgree) {
    const double q = 1.0;
    const double rate = 3 * kGaussK / std::sqrt(2 * q * q * q);
    for (double e : {1 + 1e-12, 1 + 1e-10}) {
        const double scale = std::sqrt(2.0) * std::pow(e - 1, 1.5) / 3;
        for (double w : {0.0, 1e-4, 0.01, -1.0, 30.0, 1e4}) {
            SCOPED_TRACE(testing::Message() << "e - 1 " << e - 1 << " W " << w);
            const NLAOrbit parabola(2460000.5, q, 1.0, 0.2, 0.3, 0.4, w, rate);
            const NLAOrbit hyperbola(2460000.5, q, e, 0.2, 0.3, 0.4, w * scale, rate * scale);
            const Vector3 expected = parabola.toPositionVelocity(2460000.5).position;
            expectNear(hyperbola.toPositionVelocity(2460000.5).position, expected, 1e-6 * norm(expected));
            expectNear(hyperbola.position(2460000.5, hyperbola.orientation()), expected,
                       1e-6 * norm(expected));
        }
    }
}

TEST(NLAOrbit, ZeroPerihelionDistanceGivesTheSun) {
    for (double e : {0.5, 1.0, 2.0}) {
        const NLAOrbit orbit(2460000.5, 0, e, 0.1, 0.2, 0.3, 0.4, 0.01);
        double nu = 7, r = 7;
        orbit.solveKeplerEquation(2460000.5, nu, r);
        EXPECT_EQ(r, 0) << e;
        EXPECT_EQ(orbit.toPositionVelocity(2460000.5).position, (Vector3{0, 0, 0})) << e;
    }
}

// The position-only path of the many-body computations gives toPositionVelocity's position for
// every kind of orbit: elliptic (also with e close to 1 and mean anomalies many turns away),
// parabolic (closed-form Barker, W of both signs and large), hyperbolic and q = 0; and the same
// place when the elliptic solution starts from another date's anomaly, across the 0/2π wrap of
// the mean anomaly and from a start half a turn off.
TEST(NLAOrbit, PositionOnlyPathMatchesTheFullSolution) {
    struct Case {
        double q, e, m, mm;
    };
    const Case cases[] = {
        {1.0, 0.0, 0.3, kGaussK},   {2.5, 0.1, 6.28, 0.004},     {0.5, 0.7, -40.0, 0.03},
        {0.3, 0.97, 0.001, 0.0005}, {1.1, 0.9999, 3.1, 0.00001}, {2.0, 0.2, 1e4, 0.002},
        {1.0, 1.0, 0.0, 0.02},      {0.8, 1.0, 5.0, 0.02},       {0.8, 1.0, -1e4, 0.02},
        {3.0, 1.0, 1e-9, 0.001},    {1.2, 1.5, -0.7, 0.01},      {1.2, 1.0000001, 25.0, 0.01},
        {0.0, 0.5, 0.4, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "q " << c.q << " e " << c.e << " M " << c.m);
        const NLAOrbit orbit(2460000.5, c.q, c.e, 0.4, 1.3, 2.2, c.m, c.mm);
        const NLAOrbit::Orientation orientation = orbit.orientation();
        for (double T : {2460000.5, 2460100.25, 2459000.0, 2459999.9}) {
            SCOPED_TRACE(testing::Message() << "T " << T);
            const Vector3 full = orbit.toPositionVelocity(T).position;
            // The full parabolic solution takes r from the value of s before its last Newton
            // step, which for |W| below about 1e-3 is W itself (r off by up to q·W²); the
            // closed form is held to Barker's equation instead.
            const double tolerance = (c.e == 1 ? 1e-6 : 1e-9) * std::max(1.0, norm(full));
            if (c.e == 1) {
                const Vector3 p = orbit.position(T, orientation);
                const double r = norm(p);
                const double cosNu =
                    (p.x * orientation.p.x + p.y * orientation.p.y + p.z * orientation.p.z) / r;
                const double sinNu =
                    (p.x * orientation.q.x + p.y * orientation.q.y + p.z * orientation.q.z) / r;
                const double s = sinNu / (1 + cosNu);
                const double W = c.m + (T - 2460000.5) * c.mm;
                EXPECT_NEAR(s * s * s + 3 * s, W, 1e-12 * std::max(1.0, std::abs(W)));
                EXPECT_NEAR(r, c.q * (1 + s * s), 1e-12 * r);
            }
            expectNear(orbit.position(T, orientation), full, tolerance);
            double anomaly = std::numeric_limits<double>::quiet_NaN();
            expectNear(orbit.position(T, orientation, &anomaly), full, tolerance);
            // A light-time step later, starting from this date's solution.
            const double then = T - 0.02;
            expectNear(orbit.position(then, orientation, &anomaly), orbit.toPositionVelocity(then).position,
                       tolerance);
            double off = 1.7;
            expectNear(orbit.position(T, orientation, &off), full, tolerance);
        }
    }
    // The mean anomaly wraps from just below 2π to just above 0 between the two dates.
    const NLAOrbit wrapping(2460000.5, 1.0, 0.3, 0.1, 0.2, 0.3, 2 * kPi - 1e-4, 0.01);
    double anomaly = std::numeric_limits<double>::quiet_NaN();
    const auto orientation = wrapping.orientation();
    (void)wrapping.position(2460000.5, orientation, &anomaly);
    EXPECT_GT(anomaly, 6);
    expectNear(wrapping.position(2460000.52, orientation, &anomaly),
               wrapping.toPositionVelocity(2460000.52).position, 1e-9);
    EXPECT_LT(anomaly, 1);
}

// Whatever the elements, every iteration ends (at most 1000 steps each).
TEST(NLAOrbit, IterationsEndForUnreasonableElements) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double e : {0.0, 0.9999999999, 1.0, 1.0000001, 50.0, nan})
        for (double m : {1e300, -1e300, inf, nan, 1e15}) {
            const NLAOrbit orbit(2460000.5, 1, e, 0, 0, 0, m, 0.01);
            double nu = 0, r = 1;
            orbit.solveKeplerEquation(2460000.5, nu, r);
            (void)orbit.toPositionVelocity(2460000.5);
            double anomaly = m;
            (void)orbit.position(2460000.5, orbit.orientation(), &anomaly);
        }
    SUCCEED();
}

} // namespace
} // namespace nl
