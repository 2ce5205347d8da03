#include "catalogs/JulianDate.h"
#include "catalogs/Vector3.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), QTimeZone::utc());
}

TEST(JulianDate, UnixEpochAndKnownDates) {
    const QDateTime epoch = utc(1970, 1, 1);
    EXPECT_EQ(astronomy::jd(epoch), 2440587.5);
    EXPECT_EQ(astronomy::mjd(epoch), 40587.0);
    EXPECT_EQ(astronomy::dateFromJD(2440587.5), epoch);
    EXPECT_EQ(astronomy::dateFromMJD(40587.0), epoch);

    // J2000.0 is 2000-01-01 12:00 (here in UTC, leap seconds not counted); MJD 51544.5.
    EXPECT_EQ(astronomy::jd(utc(2000, 1, 1, 12)), 2451545.0);
    EXPECT_EQ(astronomy::mjd(utc(2000, 1, 1, 12)), 51544.5);
    // Before 1970 and in another zone: the same instant gives the same date.
    EXPECT_EQ(astronomy::jd(utc(1900, 1, 1)), 2415020.5);
    const QDateTime berlin(QDate(2000, 1, 1), QTime(13, 0), QTimeZone("Europe/Berlin"));
    EXPECT_EQ(astronomy::jd(berlin), 2451545.0);
    EXPECT_EQ(astronomy::dateFromMJD(51544.5), utc(2000, 1, 1, 12));
}

TEST(JulianDate, RoundTripKeepsEveryMillisecond) {
    std::mt19937_64 random(19);
    std::uniform_int_distribution<qint64> ms(-5'000'000'000'000LL, 5'000'000'000'000LL); // ±158 years
    for (int i = 0; i < 10000; ++i) {
        const QDateTime date = QDateTime::fromMSecsSinceEpoch(ms(random), QTimeZone::utc());
        ASSERT_EQ(astronomy::dateFromJD(astronomy::jd(date)), date)
            << date.toString(Qt::ISODateWithMs).toStdString();
        ASSERT_EQ(astronomy::dateFromMJD(astronomy::mjd(date)), date);
    }
}

TEST(JulianDate, InvalidInputsGiveInvalidResults) {
    EXPECT_TRUE(std::isnan(astronomy::jd(QDateTime())));
    EXPECT_TRUE(std::isnan(astronomy::jde(QDateTime())));
    for (const double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), 1e300, -1e300})
        EXPECT_FALSE(astronomy::dateFromJD(bad).isValid()) << bad;
}

// ΔT of the published examples: a date in each of three branches, and JDE from it.
TEST(DeltaT, KnownValues) {
    struct Case {
        double jd;
        double year;
        double deltaT;
    };
    const Case cases[] = {
        {2451545.0, 1999.95833, 63.846},  // 1986 … 2005
        {2415020.5, 1899.95970, -2.761},  // 1860 … 1900
        {2488069.5, 2099.95696, 202.643}, // 2050 … 2150, constant −205.72
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(DeltaTDecimalYear(c.jd), c.year, 5e-6) << c.jd;
        EXPECT_NEAR(DeltaT(c.jd), c.deltaT, 5e-4) << c.jd;
    }
    EXPECT_NEAR(astronomy::jde(utc(2000, 1, 1, 12)), 2451545.000739, 1e-6);
    // The 2050 … 2150 branch keeps −205.72: 0.004 s above the expanded published form.
    const double y = 2100, c = (y - 1820) / 100;
    EXPECT_NEAR(DeltaTForDecimalYear(y), -20 + 32 * c * c - 0.5628 * (2150 - y) + 0.004, 1e-9);
}

// Each interval includes its lower bound: at a bound the new branch applies. The published
// polynomials join within about two seconds everywhere, so a coefficient or a base in the wrong
// branch shows as a jump; where the base is the bound, ΔT there is the polynomial's constant.
TEST(DeltaT, BranchBounds) {
    struct Bound {
        double year;
        double atBound; // NaN: only continuity is checked
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Bound bounds[] = {{-500, none}, {500, none},   {1600, 120.0}, {1700, 8.83}, {1800, 13.72},
                            {1860, 7.62}, {1900, -2.79}, {1920, 21.20}, {1941, none}, {1961, none},
                            {1986, none}, {2005, none},  {2050, none},  {2150, none}};
    for (const Bound& b : bounds) {
        const double below = DeltaTForDecimalYear(std::nextafter(b.year, -1e9));
        const double at = DeltaTForDecimalYear(b.year);
        EXPECT_NEAR(at, below, 2.0) << b.year;
        if (!std::isnan(b.atBound)) {
            EXPECT_DOUBLE_EQ(at, b.atBound) << b.year;
        }
    }
    // The same parabola before −500 and from 2150 on.
    for (const double y : {-2000.0, -500.5, 2150.0, 3000.0}) {
        const double c = (y - 1820) / 100;
        EXPECT_DOUBLE_EQ(DeltaTForDecimalYear(y), -20 + 32 * c * c) << y;
    }
    EXPECT_TRUE(std::isnan(DeltaT(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Vector3, Functions) {
    const double pi = std::numbers::pi;
    EXPECT_EQ(SphericalVector(1.5, -0.5), (Vector3{1.5, -0.5, 1}));
    EXPECT_EQ(VectorNorm({3, 4, 12}), 13);
    EXPECT_EQ(UnitVector({0, 0, 0}), (Vector3{0, 0, 0}));
    EXPECT_EQ(UnitVector({0, -5, 0}), (Vector3{0, -1, 0}));
    EXPECT_EQ(VectorDifference({1, 2, 3}, {0.5, -2, 3}), (Vector3{0.5, 4, 0}));
    EXPECT_EQ(DotProduct({1, 2, 3}, {4, -5, 6}), 12);

    const Vector3 pole = SphericalToCartesian({0, pi / 2, 2});
    EXPECT_NEAR(pole.x, 0, 1e-15);
    EXPECT_NEAR(pole.y, 0, 1e-15);
    EXPECT_EQ(pole.z, 2);
    const Vector3 v = SphericalToCartesian({pi / 3, -pi / 6, 4}); // lon 60°, lat −30°
    EXPECT_NEAR(v.x, 4 * std::cos(pi / 6) * 0.5, 1e-15);
    EXPECT_NEAR(v.y, 4 * std::cos(pi / 6) * std::sqrt(3.0) / 2, 1e-15);
    EXPECT_NEAR(v.z, -2, 1e-15);
}

// The rotation turns the ecliptic about x by the obliquity 84381.41136″ (23°26′21.41136″): the ecliptic
// pole goes to (0, −sin ε, cos ε), the equinox stays put; the matrix keeps both of its 0.9174821…
// entries as written.
TEST(Vector3, EclipticToEquatorial) {
    EXPECT_EQ(kEclipticToEquatorial[1][1], 0.9174821327285749);
    EXPECT_EQ(kEclipticToEquatorial[2][2], 0.9174821327286039);
    const double epsilon = 84381.41136 / 3600 * std::numbers::pi / 180;
    const Vector3 pole = EclipticToEquatorial({0, 0, 1});
    EXPECT_NEAR(pole.x, 0, 2e-7);
    EXPECT_NEAR(pole.y, -std::sin(epsilon), 1e-13);
    EXPECT_NEAR(pole.z, std::cos(epsilon), 1e-13);
    const Vector3 equinox = EclipticToEquatorial({1, 0, 0});
    EXPECT_EQ(equinox, (Vector3{0.9999999999999684, -2.5152133775962465e-7, 0}));
    // A rotation keeps lengths.
    const Vector3 w = EclipticToEquatorial({0.3, -1.2, 0.7});
    EXPECT_NEAR(VectorNorm(w), VectorNorm({0.3, -1.2, 0.7}), 1e-12);
}

} // namespace
} // namespace nl
