/*
 * Checks how time-dependent series for the planets become orbital elements and heliocentric
 * positions. Most tests build series bytes in memory, decode them with VSOPSeriesTable::fromData
 * and hand the table, together with a Julian date, to NLAVSOP2013, which is then asked for an
 * orbit or a position. The last two tests go through files in an EphemerisFolder, read by load or
 * by the process-wide shared table. That shared table keeps what it read first, so a newly written
 * file counts only after resetShared.
 */
#include "EphemerisFixtures.h"
#include "catalogs/ephemerides/NLAVSOP2013.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::constantTerm;
using test::SeriesTerm;
using test::vsopSeries;

constexpr double kTwoPi = 2 * std::numbers::pi;

// The argument number counts from 1 while the multipliers count from 0: periodic(10, 1, …) sets
// multipliers[9], the factor of lambdas()[9]. The other multipliers keep their defaults, so the
// angle depends on this one argument.
SeriesTerm periodic(int argument, int multiplier, double sine, double cosine) {
    SeriesTerm term;
    term.multipliers[std::size_t(argument - 1)] = multiplier;
    term.sine = sine;
    term.cosine = cosine;
    return term;
}

// A failed decode is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then gets an empty table rather than a null pointer and the test runs on.
std::shared_ptr<const VSOPSeriesTable> table(const QByteArray& bytes) {
    auto decoded = VSOPSeriesTable::fromData(bytes);
    EXPECT_OK(decoded) << (decoded ? "" : decoded.error().debugDescription().toStdString());
    return std::make_shared<const VSOPSeriesTable>(decoded ? std::move(*decoded) : VSOPSeriesTable());
}

// At this date t = 0, so t⁰ = 1 and the higher powers vanish exactly. That leaves each argument at
// its constant, which is why exact comparison is possible.
TEST(NLAVSOP2013, AtJ2000OnlyPowerZeroCountsAndTheArgumentsAreTheirConstants) {
    const NLAVSOP2013 theory(2451545.0, std::make_shared<const VSOPSeriesTable>());
    EXPECT_EQ(theory.powers()[0], 1);
    for (std::size_t k = 1; k < theory.powers().size(); ++k)
        EXPECT_EQ(theory.powers()[k], 0);
    EXPECT_EQ(theory.lambdas(), NLAVSOP2013::argumentConstants());
}

// Two series of the same variable and power add up; a sum of several powers uses t^α; a λ
// outside [0, 2π) comes back reduced; the sixteen-bit and thirty-two-bit multiplier fields count.
TEST(NLAVSOP2013, SeriesSumExactly) {
    SeriesTerm mixed;
    mixed.multipliers[9] = 2;   // 2 λ₁₀ (Jupiter), an i16 field
    mixed.multipliers[10] = -5; // −5 λ₁₁ (Saturn)
    mixed.multipliers[13] = 3;  // 3 μ, the i32 field
    mixed.sine = 1e-3;
    mixed.cosine = -2e-3;
    // The three numbers are body, variable and power of t. Variable 1 is checked below as a, 2 as
    // λ, 3 as k and 6 as p; h and q get no series and must come out as 0.
    const QByteArray bytes =
        vsopSeries(5, 1, 0, {constantTerm(5.2), periodic(10, 1, 0.01, 0.002)}) +
        vsopSeries(5, 1, 0, {mixed}) + vsopSeries(5, 1, 2, {constantTerm(3.0)}) +
        vsopSeries(5, 2, 0, {constantTerm(-1.0)}) + vsopSeries(5, 2, 1, {constantTerm(100.0)}) +
        vsopSeries(5, 3, 0, {constantTerm(0.04)}) + vsopSeries(5, 6, 0, {constantTerm(0.01)});
    const auto series = table(bytes);
    // The two series for variable 1 and power 0 stay separate entries, so the count is seven and
    // not six; they are added only during evaluation.
    ASSERT_EQ(series->series(5).size(), 7u);

    // These dates give t = 0, 0.1 and about −0.2, so odd powers are tested with both signs.
    for (double jde : {2451545.0, 2451545.0 + 36525.0, 2451545.0 - 73050.5}) {
        SCOPED_TRACE(jde);
        const NLAVSOP2013 theory(jde, series);
        const double t = (jde - 2451545.0) / 365250.0;
        const auto& L = theory.lambdas();
        const double phi = 2 * L[9] - 5 * L[10] + 3 * L[13];
        const double a = 5.2 + 0.01 * std::sin(L[9]) + 0.002 * std::cos(L[9]) + 1e-3 * std::sin(phi) -
                         2e-3 * std::cos(phi) + 3.0 * t * t;
        const VSOPElements el = theory.orbit(5);
        EXPECT_NEAR(el.a, a, 1e-14);
        EXPECT_NEAR(L[13], 0.3595362285049309 * t, 1e-15);
        // fmod keeps the sign of its dividend, so one call is not enough for negative angles. At t
        // = 0, −1 stays −1, becomes 5.283 after adding 2π, and the outer fmod leaves it there; at
        // t = 0.1, 9 becomes 2.717.
        const double lambda = std::fmod(std::fmod(-1.0 + 100.0 * t, kTwoPi) + kTwoPi, kTwoPi);
        EXPECT_NEAR(el.lambda, lambda, 1e-12);
        EXPECT_GE(el.lambda, 0);
        EXPECT_LT(el.lambda, kTwoPi);
        EXPECT_EQ(el.k, 0.04);
        EXPECT_EQ(el.h, 0);
        EXPECT_EQ(el.q, 0);
        EXPECT_EQ(el.p, 0.01);
    }
}

// A body without series has no position (not one at the Sun, nor a non-finite one).
TEST(NLAVSOP2013, BodiesWithoutSeriesHaveNoPosition) {
    // Semi-major axis and mean longitude are enough for a position: the elements left at 0
    // describe a circle in the ecliptic.
    const auto series =
        table(vsopSeries(3, 1, 0, {constantTerm(1.0)}) + vsopSeries(3, 2, 0, {constantTerm(0.5)}));
    const NLAVSOP2013 theory(2451545.0, series);
    // 1, 4 and 9 are valid bodies that have no series here; 0, 10 and 255 lie outside the range
    // the decoder accepts. Both kinds must give default elements and no position.
    for (int body : {0, 1, 4, 9, 10, 255}) {
        EXPECT_EQ(theory.orbit(body), VSOPElements{}) << body;
        EXPECT_FALSE(theory.eclipticHeliocentricPositionVelocity(body)) << body;
    }
    EXPECT_TRUE(theory.eclipticHeliocentricPositionVelocity(3));
    const NLAVSOP2013 empty(2451545.0, std::make_shared<const VSOPSeriesTable>());
    EXPECT_FALSE(empty.eclipticHeliocentricPositionVelocity(3));
}

// Circular inclined orbit: a = 1, λ = λ₀ + n·t, q = 0 and p = sin(i/2) put the node at 90°.
TEST(NLAVSOP2013, ElementsBecomeAHeliocentricPosition) {
    const double inclination = 0.3;
    const double lambda0 = 0.7;
    const double n = 6283.0758; // radians per thousand years
    const auto series =
        table(vsopSeries(3, 1, 0, {constantTerm(1.0)}) + vsopSeries(3, 2, 0, {constantTerm(lambda0)}) +
              vsopSeries(3, 2, 1, {constantTerm(n)}) +
              vsopSeries(3, 6, 0, {constantTerm(std::sin(inclination / 2))}));
    const double jde = 2451545.0 + 100.25;
    const auto pv = NLAVSOP2013(jde, series).eclipticHeliocentricPositionVelocity(3);
    ASSERT_TRUE(pv);
    const double node = std::numbers::pi / 2;
    // The angle along the orbit, counted from the node: 0.7 + 1.7245 − 1.5708 ≈ 0.854 at this
    // date. With the node on the y axis, cos u lies along y, and sin u is split by the inclination
    // between −x and z.
    const double u = lambda0 + n * (jde - 2451545.0) / 365250.0 - node;
    EXPECT_NEAR(pv->position.x, -std::sin(u) * std::cos(inclination), 1e-12);
    EXPECT_NEAR(pv->position.y, std::cos(u), 1e-12);
    EXPECT_NEAR(pv->position.z, std::sin(u) * std::sin(inclination), 1e-12);
    // A circular orbit has speed √(μ/a), which is √μ for a = 1. The rate n in λ does not enter
    // this expectation.
    const double speed = std::sqrt(NLAVSOP2013::gravitationalParameter(3));
    EXPECT_NEAR(VectorNorm(pv->velocity), speed, 1e-12);
}

// Every case starts with a valid series for body 1, so a decoder that kept what it had read before
// the damage would be caught. The cases lie just outside the accepted ranges: bodies 1 to 9,
// variables 1 to 6, powers 0 to 20.
TEST(NLAVSOP2013, DamagedFilesAreRefusedWhole) {
    const QByteArray good = vsopSeries(1, 1, 0, {constantTerm(0.4)});
    // 126 is 6 variables times 21 powers, but the limit counts series, not distinct pairs: the
    // pairs made here repeat every 42 steps, so k = 0 and k = 42 both give variable 1, power 0.
    QByteArray tooMany;
    for (int k = 0; k < 127; ++k)
        tooMany += vsopSeries(2, 1 + k % 6, k % 21, {constantTerm(0.7)});
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"truncated term", good + vsopSeries(2, 1, 0, {constantTerm(0.7)}).chopped(1)},
        {"term count beyond the end",
         good + vsopSeries(2, 1, 0, {}).replace(4, 2, QByteArray("\xff\xff", 2))},
        {"body 0", good + vsopSeries(0, 1, 0, {constantTerm(0.7)})},
        {"body 10", good + vsopSeries(10, 1, 0, {constantTerm(0.7)})},
        {"variable 0", good + vsopSeries(2, 0, 0, {constantTerm(0.7)})},
        {"variable 7", good + vsopSeries(2, 7, 0, {constantTerm(0.7)})},
        {"power 21", good + vsopSeries(2, 1, 21, {constantTerm(0.7)})},
        {"127 series for one body", good + tooMany},
    };
    test::EphemerisFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = VSOPSeriesTable::fromData(c.bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().code(), Error::fileReadCorruptFile);

        folder.write(QStringLiteral("VSOP2013-10"), c.bytes);
        // The capture has to exist before load, which reports the damage by one log message and an
        // empty table where fromData returns an error.
        devlog::ScopedCapture capture;
        const VSOPSeriesTable loaded = VSOPSeriesTable::load(folder.filePath(QStringLiteral("VSOP2013-10")));
        EXPECT_FALSE(loaded.hasSeries(1)); // the good series before the damage is dropped too
        ASSERT_EQ(capture.messages().size(), 1);
        EXPECT_TRUE(capture.messages()[0].startsWith(QStringLiteral("Invalid planetary series file")));
    }
    // 126 series for a body is the most there is room for; a partial header at the end is the end.
    auto full = VSOPSeriesTable::fromData(tooMany.left(tooMany.size() - 48) + QByteArray(5, '\x01'));
    ASSERT_OK(full);
    // The 48 bytes cut off are the last one-term series, which leaves 126; the five stray bytes
    // are too few for another header and are ignored.
    EXPECT_EQ(full->series(2).size(), 126u);
}

// The genuine series win over the fallback; a missing file leaves every body without series and
// says nothing.
TEST(NLAVSOP2013, TheGenuineFileComesFirst) {
    test::EphemerisFolder folder;
    {
        devlog::ScopedCapture capture;
        EXPECT_FALSE(VSOPSeriesTable::shared()->hasSeries(3));
        EXPECT_TRUE(capture.messages().isEmpty());
    }
    folder.write(QStringLiteral("VSOP2013-10"), vsopSeries(3, 1, 0, {constantTerm(10.0)}));
    // The check above has already made the shared table, an empty one, so without this reset the
    // new file would go unnoticed.
    VSOPSeriesTable::resetShared();
    // Without a table argument the theory uses the shared one. The value of a tells which file was
    // read: 10 for VSOP2013-10, 1 for VSOP2013.
    EXPECT_EQ(NLAVSOP2013(2451545.0).orbit(3).a, 10.0);
    folder.write(QStringLiteral("VSOP2013"), vsopSeries(3, 1, 0, {constantTerm(1.0)}));
    EXPECT_EQ(NLAVSOP2013(2451545.0).orbit(3).a, 10.0); // read once per process
    VSOPSeriesTable::resetShared();
    EXPECT_EQ(NLAVSOP2013(2451545.0).orbit(3).a, 1.0);
    EXPECT_EQ(VSOPSeriesTable::shared(), VSOPSeriesTable::shared());
}

} // namespace
} // namespace nl
