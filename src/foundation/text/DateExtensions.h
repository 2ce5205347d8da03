#pragma once

// Calendar and text conversions of dates: the start of a day, week or month in the system's time
// zone, the tolerant reader of date texts in image metadata (which also takes Julian and modified
// Julian dates), and the fixed texts with which dates are written and shown.
//
// Dates are absolute instants; the functions answer QDateTime in UTC. Stateless: every function
// may be called from any thread.

#include <optional>

#include <QDateTime>
#include <QString>

namespace nl::astronomy {

// The first instant of the date's day, week (the locale's first weekday) and month, in the
// system's current time zone (Gregorian calendar). None for an invalid date or when the zone has
// no such instant.
std::optional<QDateTime> beginningOfDay(const QDateTime& date);
std::optional<QDateTime> beginningOfWeek(const QDateTime& date);
std::optional<QDateTime> beginningOfMonth(const QDateTime& date);
// The start of the present day, and the start of the calendar day before it.
std::optional<QDateTime> beginningOfToday();
std::optional<QDateTime> beginningOfYesterday();

// Reads a date text. Leading and trailing white space is ignored. The first of these patterns
// (Unicode date pattern letters) that reads the whole text gives the result:
//   yyyy-MM-dd HH:mm:ss          yyyy-MM-dd HH:mm:ss Z          yyyy-MM-dd HH:mm:ss.S
//   yyyy-MM-dd HH:mm:ss.S Z      yyyy-MM-dd'T'HH:mm:ss          yyyy-MM-dd'T'HH:mm:ss Z
//   yyyy-MM-dd'T'HH:mm:ss.S      yyyy-MM-dd'T'HH:mm:ss.S Z      yyyy:MM:dd HH:mm:ss
//   yyyy:MM:dd HH:mm:ss.S        yyyy-MM-dd                     dd/MM/yy
//   yyMMdd                       MMM d yyyy                     HH:mm:ss
//   HH:mm:ss.S
// The reading is lenient the usual way:
// - Numbers may have fewer digits than their letters (2021-3-4 5:06:07); "yyyy" takes 1 to 4
//   digits. Fields that abut without a separator (yyMMdd) take exactly their width.
// - "yy" with exactly two digits is a year of the sliding century that starts 80 years before
//   today: with today in 2025, 45 to 99 are 1945 to 1999 and 00 to 44 are 2000 to 2044 (the
//   precise turn is today's date 80 years ago). Other digit counts are the year as written, so
//   4/3/2021 reads as 4 March 2021.
// - "MMM" is a month name, abbreviated or full, of the user's locale or of English, in any case
//   and with an optional trailing dot.
// - "S" is a fraction of a second of any number of digits, kept to the millisecond.
// - "Z" is an offset +HH, +HHMM or +HH:MM, "Z", or "UTC"/"GMT" with or without such an offset.
// - A space in a pattern matches any amount of white space, also none (2021-03-04T05:06:07Z).
// - Fields out of range (month 13, 30 February, hour 24) do not read; they are not rolled over.
// Texts without a zone are UTC. A time of day alone (the last two patterns) becomes that time on
// 0001-01-01 UTC (proleptic Gregorian), fractions dropped.
//
// A text that no pattern reads is read as a number d from its start (as a scanner does: "12abc"
// is 12; no number at all is 0). When 15020 <= d <= 69807 it is a modified Julian date (the
// Julian date is 2400000.5 + d), otherwise a Julian date. Julian dates from 2415020.5 to
// 2469807.5 inclusive (1900-01-01 to 2050-01-01, 0 h UTC) give their instant, to the
// millisecond; any other number gives none.
std::optional<QDateTime> dateFromStringValue(const QString& text);

// "yyyy-MM-dd HH:mm:ss" in UTC, fractions of a second not shown. Empty for an invalid date.
QString stringFromDateValue(const QDateTime& date);
// "yyyy-MM-dd HH:mm:ss zzz" in the local time zone, the zone as its abbreviation (such as CET or
// UTC). Empty for an invalid date.
QString localStringFromDateValue(const QDateTime& date);

} // namespace nl::astronomy
