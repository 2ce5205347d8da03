/*
 * Converts between UTC instants and day counts, and estimates in seconds how far Terrestrial Time
 * runs ahead of Universal Time. Everything passes through the Julian date: the modified and
 * ephemeris forms are derived from it, and the way back adds the offset before using the same
 * conversion. The ephemeris form feeds its date through a decimal year into a piecewise
 * polynomial. Invalid dates travel as NaN in one direction and come back as an invalid QDateTime
 * in the other.
 */
#include "catalogs/JulianDate.h"

#include <cmath>

#include <QTimeZone>

namespace nl::astronomy {

namespace {
constexpr double kMillisecondsPerDay = 86400000.0;
// Well inside both qint64 and the range QDateTime accepts (about ±292 million years).
constexpr double kLargestMilliseconds = 9.0e18 / 1024;
} // namespace

double jd(const QDateTime& date) {
    if (!date.isValid())
        return std::nan("");
    // Noon UTC on 2000-01-01 is 946728000000 ms, or 10957.5 days, which gives 2451545.0.
    return double(date.toMSecsSinceEpoch()) / kMillisecondsPerDay + kJulianDateOfUnixEpoch;
}

double mjd(const QDateTime& date) {
    return jd(date) - kModifiedJulianDateOffset;
}

double jde(const QDateTime& date) {
    const double julianDate = jd(date);
    return julianDate + DeltaT(julianDate) / 86400.0;
}

QDateTime dateFromJD(double julianDate) {
    // Doubles near 2.45 million step by about 40 microseconds of a day, so rounding recovers the
    // millisecond that truncation could lose.
    const double milliseconds = std::round((julianDate - kJulianDateOfUnixEpoch) * kMillisecondsPerDay);
    // This must precede the cast, since converting an out-of-range double to an integer is
    // undefined. NaN needs its own test because it compares false with the limit.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > kLargestMilliseconds)
        return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(milliseconds), QTimeZone::utc());
}

QDateTime dateFromMJD(double modifiedJulianDate) {
    return dateFromJD(modifiedJulianDate + kModifiedJulianDateOffset);
}

} // namespace nl::astronomy

namespace nl {

double DeltaTDecimalYear(double julianDate) {
    return 2000.0 + (julianDate - 2451545.0) / 365.25 - 0.041666666666666664;
}

double DeltaTForDecimalYear(double y) {
    if (std::isnan(y))
        return y;
    const double c = (y - 1820.0) / 100.0;
    // Both outer ranges leave here, so the chain below tests upper bounds only and depends on its
    // ascending order.
    if (y < -500.0 || y >= 2150.0)
        return -20.0 + 32.0 * c * c;
    if (y < 500.0) {
        const double u = y / 100.0;
        return 10583.6 +
               u * (-1014.41 + u * (33.78311 + u * (-5.952053 + u * (-0.1798452 +
                                                                     u * (0.022174192 + u * 0.0090316521)))));
    }
    if (y < 1600.0) {
        const double u = (y - 1000.0) / 100.0;
        return 1574.2 + u * (-556.01 +
                             u * (71.23472 +
                                  u * (0.319781 + u * (-0.8503463 + u * (-0.005050998 + u * 0.0083572073)))));
    }
    if (y < 1700.0) {
        const double t = y - 1600.0;
        return 120.0 + t * (-0.9808 + t * (-0.01532 + t / 7129.0));
    }
    if (y < 1800.0) {
        const double t = y - 1700.0;
        return 8.83 + t * (0.1603 + t * (-0.0059285 + t * (0.00013336 - t / 1174000.0)));
    }
    if (y < 1860.0) {
        const double t = y - 1800.0;
        return 13.72 +
               t * (-0.332447 +
                    t * (0.0068612 + t * (0.0041116 + t * (-0.00037436 +
                                                           t * (0.0000121272 +
                                                                t * (-0.0000001699 + t * 0.000000000875))))));
    }
    if (y < 1900.0) {
        const double t = y - 1860.0;
        return 7.62 + t * (0.5737 + t * (-0.251754 + t * (0.01680668 + t * (-0.0004473624 + t / 233174.0))));
    }
    if (y < 1920.0) {
        const double t = y - 1900.0;
        return -2.79 + t * (1.494119 + t * (-0.0598939 + t * (0.0061966 - t * 0.000197)));
    }
    if (y < 1941.0) {
        const double t = y - 1920.0;
        return 21.20 + t * (0.84493 + t * (-0.076100 + t * 0.0020936));
    }
    if (y < 1961.0) {
        // The base lies inside the interval, so t runs from -9 up to 11; 1950.0 gives exactly
        // 29.07.
        const double t = y - 1950.0;
        return 29.07 + t * (0.407 + t * (-1.0 / 233.0 + t / 2547.0));
    }
    if (y < 1986.0) {
        const double t = y - 1975.0;
        return 45.45 + t * (1.067 + t * (-1.0 / 260.0 - t / 718.0));
    }
    if (y < 2005.0) {
        const double t = y - 2000.0;
        return 63.86 +
               t * (0.3345 + t * (-0.060374 + t * (0.0017275 + t * (0.000651814 + t * 0.00002373599))));
    }
    if (y < 2050.0) {
        const double t = y - 2000.0;
        return 62.92 + t * (0.32217 + t * 0.005589);
    }
    // Only 2050 up to 2150 gets here. At 2050, c is 2.3 and the result about 93.00, meeting the
    // previous branch.
    return 32.0 * c * c + 56.28 * c - 205.72;
}

double DeltaT(double julianDate) {
    return DeltaTForDecimalYear(DeltaTDecimalYear(julianDate));
}

} // namespace nl
