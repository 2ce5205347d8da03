#include "EphemerisFixtures.h"
#include "catalogs/JulianDate.h"
#include "catalogs/Vector3.h"
#include "catalogs/ephemerides/NLAObject.h"
#include "foundation/math/MathFunctions.h"

#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include <QDateTime>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::constantTerm;
using test::EphemerisFolder;
using test::kmpcBlock;
using test::kmpcInfo;
using test::vsopSeries;

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180;

// Circular orbits in the ecliptic that stand still: a and λ only, no term in t.
QByteArray circularPlanets(const std::map<int, std::pair<double, double>>& orbits) {
    QByteArray bytes;
    for (const auto& [body, orbit] : orbits)
        bytes += vsopSeries(body, 1, 0, {constantTerm(orbit.first)}) +
                 vsopSeries(body, 2, 0, {constantTerm(orbit.second)});
    return bytes;
}

double epoch2024() {
    return astronomy::jd(QDateTime(QDate(2024, 7, 2), QTime(0, 0), Qt::UTC));
}

// A body on a still circular orbit in the ecliptic: mean motion 0 keeps it where it is.
test::ElementRecord still(double radius, double longitudeDegrees) {
    return {0, 0, longitudeDegrees, 0, 0, 0, radius};
}

// The Earth at (1, 0, 0).
const std::pair<double, double> kEarth{1.0, 0.0};

TEST(NLAObject, AllPlanetsButTheEarthInIndexOrder) {
    EphemerisFolder folder;
    std::map<int, std::pair<double, double>> orbits;
    for (int body = 1; body <= 9; ++body)
        orbits[body] = {0.3 + body, 0.5 * body};
    orbits[3] = kEarth;
    folder.write(QStringLiteral("VSOP2013-10"), circularPlanets(orbits));

    const auto planets = NLAObject::planetsAround({0, 0}, 180, 2451545.0, 30);
    ASSERT_EQ(planets.size(), 8u);
    const int expected[] = {1, 2, 4, 5, 6, 7, 8, 9};
    for (std::size_t k = 0; k < planets.size(); ++k) {
        const NLAObject& planet = planets[k];
        EXPECT_EQ(planet.identifier(), std::uint64_t(expected[k]));
        EXPECT_EQ(planet.type(), NLAObject::planet);
        EXPECT_EQ(planet.names(), QStringList(NLAObject::planetName(expected[k])));
        EXPECT_GT(planet.ra(), -180);
        EXPECT_LE(planet.ra(), 180);
        EXPECT_FLOAT_EQ(planet.vmag() * 10, std::round(planet.vmag() * 10)); // tenths
    }
    EXPECT_EQ(planets[7].names(), QStringList(QStringLiteral("Pluto")));
}

// Mars at opposition: α = 0 (the cosine of the phase may round past 1), full illumination and
// V = 5 log10(r·Δ) − 1.52 rounded to tenths. Mars at quadrature of the Sun as seen from Mars
// (α = 90°): half illuminated.
TEST(NLAObject, PhaseIlluminationAndPlanetMagnitudes) {
    EphemerisFolder folder;
    for (int step = 0; step < 36; ++step) {
        SCOPED_TRACE(step);
        const double longitude = step * 10.0 * kDeg + 0.123;
        folder.write(QStringLiteral("VSOP2013-10"),
                     circularPlanets({{3, {1.0, longitude}}, {4, {1.5, longitude}}}));
        VSOPSeriesTable::resetShared();
        const auto planets = NLAObject::planetsAround({0, 0}, 180, 2451545.0, 30);
        ASSERT_EQ(planets.size(), 1u);
        EXPECT_EQ(planets[0].illumination(), 1);
        EXPECT_NEAR(planets[0].distance(), 0.5, 1e-12);
        EXPECT_FLOAT_EQ(planets[0].vmag(), std::round(float(5 * std::log10(0.75) - 1.52) * 10) / 10);
    }

    // r = 0.5 at 60° from the Earth's direction: P·(P − E) = 0.
    folder.write(QStringLiteral("VSOP2013-10"), circularPlanets({{3, kEarth}, {4, {0.5, 60 * kDeg}}}));
    VSOPSeriesTable::resetShared();
    const auto quadrature = NLAObject::planetsAround({0, 0}, 180, 2451545.0, 30);
    ASSERT_EQ(quadrature.size(), 1u);
    EXPECT_NEAR(quadrature[0].illumination(), 0.5, 1e-12);
    const double delta = std::sqrt(0.75);
    EXPECT_FLOAT_EQ(quadrature[0].vmag(),
                    std::round(float(5 * std::log10(0.5 * delta) - 1.52 + 0.016 * 90) * 10) / 10);
}

// A right ascension of 350° comes out as −10° and is found around 350°.
TEST(NLAObject, RightAscensionsStayInTheSignedHalfTurn) {
    EphemerisFolder folder;
    const double longitude = -10 * kDeg;
    folder.write(QStringLiteral("VSOP2013-10"), circularPlanets({{3, kEarth}}));
    // An asteroid 3 au from the Earth at ecliptic longitude −10°.
    folder.write(QStringLiteral("MPCMP"), kmpcInfo({{10.0f, 0.15f, "(9) Test"}}));
    const Vector3 place{1 + 3 * std::cos(longitude), 3 * std::sin(longitude), 0};
    folder.write(QStringLiteral("MPCMP_2020"),
                 kmpcBlock(epoch2024(), {still(VectorNorm(place), std::atan2(place.y, place.x) / kDeg)}));
    const Vector3 equatorial = EclipticToEquatorial({3 * std::cos(longitude), 3 * std::sin(longitude), 0});
    const double ra = std::atan2(equatorial.y, equatorial.x) / kDeg;
    const double dec = std::asin(equatorial.z / 3) / kDeg;
    ASSERT_LT(ra, 0);

    const auto found = NLAObject::asteroidsAround({ra + 360, dec}, 0.01, epoch2024(), 30);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].ra(), ra, 1e-9);
    EXPECT_NEAR(found[0].dec(), dec, 1e-9);
    EXPECT_EQ(found[0].names(), QStringList(QStringLiteral("(9) Test")));
    EXPECT_EQ(found[0].type(), NLAObject::asteroid);
    EXPECT_EQ(found[0].identifier(), 0u);
    EXPECT_TRUE(NLAObject::asteroidsAround({ra + 180, -dec}, 90, epoch2024(), 30).empty());
}

// H-G magnitudes (α = 0 gives H + 5 log10(r·Δ)); a magnitude that cannot be computed (D ≤ 0) is
// infinite and only limits of 18 or more take it; comets follow H + 5 log Δ + 2.5·G·log r, and a
// comet without H is never selected.
TEST(NLAObject, MinorBodyMagnitudesAndLimits) {
    EphemerisFolder folder;
    folder.write(QStringLiteral("VSOP2013-10"), circularPlanets({{3, kEarth}}));
    folder.write(QStringLiteral("MPCMP"),
                 kmpcInfo({{8.0f, 0.15f, "(1) Opposite"}, {9.0f, -100.0f, "(2) Dark"}}));
    folder.write(QStringLiteral("MPCMP_2020"), kmpcBlock(epoch2024(), {still(2.5, 0), still(0.5, 60)}));
    folder.write(
        QStringLiteral("MPCC"),
        kmpcInfo({{6.0f, 4.0f, "1P/Test"}, {std::numeric_limits<float>::quiet_NaN(), 4.0f, "2P/None"}}));
    folder.write(QStringLiteral("MPCC_2020"), kmpcBlock(epoch2024(), {still(2.0, 180), still(3.0, 0)}));

    const double jde = epoch2024() + 30; // the same half-year: the same elements
    const auto asteroids = NLAObject::asteroidsAround({0, 0}, 180, jde, 18);
    ASSERT_EQ(asteroids.size(), 2u);
    EXPECT_EQ(asteroids[0].illumination(), 1);
    EXPECT_FLOAT_EQ(asteroids[0].vmag(), float(8.0 + 5 * std::log10(2.5 * 1.5)));
    EXPECT_TRUE(std::isinf(asteroids[1].vmag()));
    EXPECT_NEAR(asteroids[1].illumination(), 0.5, 1e-12);
    EXPECT_EQ(NLAObject::asteroidsAround({0, 0}, 180, jde, 17.9).size(), 1u);

    const auto comets = NLAObject::cometsAround({0, 0}, 180, jde, 100);
    ASSERT_EQ(comets.size(), 1u);
    EXPECT_EQ(comets[0].type(), NLAObject::comet);
    EXPECT_FLOAT_EQ(comets[0].vmag(), float(6.0 + 5 * std::log10(3.0) + 2.5 * 4.0 * std::log10(2.0)));
    EXPECT_NEAR(comets[0].distance(), 3.0, 1e-12);
}

// Without series there is no Earth and nothing is found, minor bodies included; without
// elements no minor bodies.
TEST(NLAObject, MissingDataFindsNothing) {
    EphemerisFolder folder;
    folder.write(QStringLiteral("MPCMP"), kmpcInfo({{8.0f, 0.15f, "(1) Opposite"}}));
    folder.write(QStringLiteral("MPCMP_2020"), kmpcBlock(epoch2024(), {still(2.5, 0)}));
    EXPECT_TRUE(NLAObject::planetsAround({0, 0}, 180, epoch2024(), 100).empty());
    EXPECT_TRUE(NLAObject::asteroidsAround({0, 0}, 180, epoch2024(), 100).empty());

    folder.write(QStringLiteral("VSOP2013-10"), circularPlanets({{3, kEarth}, {5, {5.2, 1.0}}}));
    VSOPSeriesTable::resetShared();
    EXPECT_EQ(NLAObject::planetsAround({0, 0}, 180, epoch2024(), 100).size(), 1u);
    EXPECT_EQ(NLAObject::asteroidsAround({0, 0}, 180, epoch2024(), 100).size(), 1u);
    EXPECT_TRUE(NLAObject::cometsAround({0, 0}, 180, epoch2024(), 100).empty());
}

} // namespace
} // namespace nl
