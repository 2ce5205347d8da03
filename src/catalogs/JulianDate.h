#pragma once

// Julian dates of instants and the difference between Terrestrial Time and Universal Time.
//
// The date operations sit beside foundation's calendar helpers (foundation/text/DateExtensions.h) in
// the same namespace; dates are absolute instants held as QDateTime (the results are in UTC).
// A Julian date here is UTC-based: it counts days from the instant's milliseconds since
// 1970-01-01 00:00:00 UTC, and leap seconds are not counted. Ephemerides take the Julian
// Ephemeris Date (Terrestrial Time), jde = jd + ΔT / 86400.
//
// Pure functions: every function may be called from any thread.

#include <QDateTime>

namespace nl::astronomy {

inline constexpr double kJulianDateOfUnixEpoch = 2440587.5; // 1970-01-01 00:00:00 UTC
inline constexpr double kModifiedJulianDateOffset = 2400000.5;

// The Julian date of the instant: seconds since 1970-01-01 00:00:00 UTC / 86400 + 2440587.5.
// NaN for an invalid date.
double jd(const QDateTime& date);
// jd − 2400000.5.
double mjd(const QDateTime& date);
// The Julian Ephemeris Date: jd + ΔT(jd) / 86400 (see DeltaT).
double jde(const QDateTime& date);

// The instant whose seconds since 1970-01-01 00:00:00 UTC are (JD − 2440587.5) × 86400, rounded
// to the millisecond, in UTC. An invalid QDateTime for a non-finite date or one beyond the range
// of QDateTime.
QDateTime dateFromJD(double julianDate);
// dateFromJD(MJD + 2400000.5).
QDateTime dateFromMJD(double modifiedJulianDate);

} // namespace nl::astronomy

namespace nl {

// The decimal year of a Julian date as ΔT uses it: 2000 + (JD − 2451545) / 365.25 − 1/24 (half a
// month earlier, the middle of the month the polynomial tables are given for).
double DeltaTDecimalYear(double julianDate);

// ΔT = TT − UT in seconds for a decimal year, by the polynomial expressions of Espenak and Meeus
// (Five Millennium Canon of Solar Eclipses, NASA/TP-2006-214141). Each interval of years includes
// its lower bound and excludes its upper one:
//   y < −500 and y ≥ 2150    −20 + 32·c², c = (y − 1820) / 100
//   −500 … 1986              the Canon's polynomials in t = y − base (bases 0, 1000, 1600, 1700,
//                            1800, 1860, 1900, 1920, 1950, 1975)
//   1986 … 2005, 2005 … 2050 the Canon's polynomials in t = y − 2000
//   2050 … 2150              32·c² + 56.28·c − 205.72 (the published −20 + 32·c² − 0.5628·(2150 − y)
//                            with its constant rounded to −205.72)
// NaN gives NaN.
double DeltaTForDecimalYear(double year);

// ΔT in seconds for a Julian date: DeltaTForDecimalYear(DeltaTDecimalYear(jd)).
double DeltaT(double julianDate);

} // namespace nl
