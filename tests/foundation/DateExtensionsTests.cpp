/*
 * Checks the reading of dates from text, the writing of dates as text, and the starts of day, week
 * and month. Tables of ParseCase feed one parameterised test, which passes both the result and the
 * expectation through show() so that they compare as UTC text. The remaining tests call the
 * functions directly. Results can depend on the default locale and the local time zone, so tests
 * that rely on either set it through a scoped object first.
 */
#include "foundation/text/DateExtensions.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedLocalTimeZone.h"

#include <optional>
#include <ostream>

#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::astronomy {
namespace {

using nl::test::ScopedLocalTimeZone;

// The time fields default to zero, so utc(2021, 3, 4) stands for midnight UTC at the start of that
// day.
QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), QTimeZone::utc());
}

// Turning the date to UTC first makes two values equal when they name the same instant, whatever
// zone they carry. An absent date gives "none", while a present but invalid QDateTime would give
// an empty string, so the two cannot be confused.
std::string show(const std::optional<QDateTime>& date) {
    return date ? date->toUTC().toString(Qt::ISODateWithMs).toStdString() : std::string("none");
}

// Sets the default locale while it lives.
class ScopedDefaultLocale {
public:
    explicit ScopedDefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~ScopedDefaultLocale() { QLocale::setDefault(m_old); }

private:
    // A default-constructed QLocale copies the current default. Members are initialised before the
    // constructor body runs, so this holds the locale that was in force before setDefault()
    // replaced it.
    QLocale m_old;
};

// One input text with the instant it must give; std::nullopt means that the text must be refused.
struct ParseCase {
    const char* text;
    std::optional<QDateTime> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// ParseCase. A failing case is then named by its text and expected date.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" -> " << show(c.expected);
}

// Shared by two tables, date patterns and Julian numbers, because both go through the same
// function. A Julian date is the modified one plus 2400000.5, so "2459000.5" and "59000" both mean
// 2020-05-31 00:00, and "59000.5" is noon that day.
class DateFromStringPatterns : public testing::TestWithParam<ParseCase> {};

// Text without an offset is read as UTC, and an offset is subtracted: 05:06:07 -02:30 becomes
// 07:36:07. Slashed dates put the day first, so "04/03/21" is 4 March. A time alone lands on 1
// January of year 1, and there the expected value has no fraction: "12:30:00.75" gives
// 12:30:00.000.
TEST_P(DateFromStringPatterns, ReadsTheInstant) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(show(dateFromStringValue(QString::fromUtf8(c.text))), show(c.expected));
}

// Each of the sixteen patterns, with the lenient forms that matter.
INSTANTIATE_TEST_SUITE_P(
    EveryPattern, DateFromStringPatterns,
    testing::Values(ParseCase{"2021-03-04 05:06:07", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"2021-03-04 05:06:07 +0100", utc(2021, 3, 4, 4, 6, 7)},
                    ParseCase{"2021-03-04 05:06:07 -02:30", utc(2021, 3, 4, 7, 36, 7)},
                    ParseCase{"2021-03-04 05:06:07 GMT+1", utc(2021, 3, 4, 4, 6, 7)},
                    ParseCase{"2021-03-04 05:06:07.5", utc(2021, 3, 4, 5, 6, 7, 500)},
                    ParseCase{"2021-03-04 05:06:07.25 +01", utc(2021, 3, 4, 4, 6, 7, 250)},
                    ParseCase{"2021-03-04T05:06:07", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"2021-03-04T05:06:07 Z", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"2021-03-04T05:06:07Z", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"2021-03-04T05:06:07.5", utc(2021, 3, 4, 5, 6, 7, 500)},
                    ParseCase{"2021-03-04T05:06:07.123456+0000", utc(2021, 3, 4, 5, 6, 7, 123)},
                    ParseCase{"2021:03:04 05:06:07", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"2021:03:04 05:06:07.9", utc(2021, 3, 4, 5, 6, 7, 900)},
                    ParseCase{"2021-03-04", utc(2021, 3, 4)}, ParseCase{"04/03/21", utc(2021, 3, 4)},
                    ParseCase{"210304", utc(2021, 3, 4)}, ParseCase{"Mar 4 2021", utc(2021, 3, 4)},
                    ParseCase{"12:30:00", utc(1, 1, 1, 12, 30, 0)},
                    ParseCase{"12:30:00.75", utc(1, 1, 1, 12, 30, 0)},
                    // Lenient reading: short fields, white space, case, dots and full month names.
                    ParseCase{"2021-3-4 5:6:7", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"  2021-03-04   05:06:07 \n", utc(2021, 3, 4, 5, 6, 7)},
                    ParseCase{"4/3/2021", utc(2021, 3, 4)}, ParseCase{"MARCH 4 2021", utc(2021, 3, 4)},
                    ParseCase{"Sep. 30 1999", utc(1999, 9, 30)}, ParseCase{"0001-01-01", utc(1, 1, 1)},
                    // Fields out of range are not rolled over; the text then falls through to the number
                    // reading, whose leading number is no date.
                    ParseCase{"2021-02-30", std::nullopt}, ParseCase{"2021-13-01 00:00:00", std::nullopt},
                    ParseCase{"2021-03-04 24:00:00", std::nullopt}, ParseCase{"32/01/21", std::nullopt},
                    ParseCase{"2021-03-04 05:06", std::nullopt},
                    ParseCase{"2021-03-04 05:06:07 +25", std::nullopt},
                    ParseCase{"Foo 4 2021", std::nullopt}));

// Numbers: modified Julian dates from 15020 to 69807, Julian dates from 2415020.5 to 2469807.5.
INSTANTIATE_TEST_SUITE_P(
    JulianDates, DateFromStringPatterns,
    testing::Values(ParseCase{"59000.5", utc(2020, 5, 31, 12)}, ParseCase{"2459000.5", utc(2020, 5, 31)},
                    ParseCase{"15020", utc(1900, 1, 1)}, ParseCase{"69807", utc(2050, 1, 1)},
                    ParseCase{"15019.5", std::nullopt}, ParseCase{"69807.5", std::nullopt},
                    ParseCase{"2415020.5", utc(1900, 1, 1)}, ParseCase{"2469807.5", utc(2050, 1, 1)},
                    ParseCase{"2415020.4", std::nullopt}, ParseCase{"2469808.5", std::nullopt},
                    ParseCase{"51544.25", utc(2000, 1, 1, 6)}, ParseCase{"59000", utc(2020, 5, 31)},
                    ParseCase{"5.9e4", utc(2020, 5, 31)}, ParseCase{" 59000.5 d", utc(2020, 5, 31, 12)},
                    ParseCase{"-59000.5", std::nullopt}, ParseCase{"0", std::nullopt},
                    ParseCase{"", std::nullopt}, ParseCase{"abc", std::nullopt},
                    ParseCase{"1e999", std::nullopt}));

TEST(DateFromString, TwoDigitYearsSlideWithTheCenturyBeforeToday) {
    // 80 years back to 20 years ahead of today; built around the current year so that the test
    // holds in any year. June 15 keeps clear of the exact turn, which falls on today's date.
    const int year = QDateTime::currentDateTimeUtc().date().year();
    // The values stay one year inside both ends of the window, so a two-digit year has one right
    // answer. If the current year were 2030, they would run from 1951 to 2049, and "51" would mean
    // 1951 while "49" would mean 2049.
    for (int expectedYear : {year - 79, year - 50, year - 1, year, year + 1, year + 19}) {
        const int yy = expectedYear % 100;
        // Padding to two digits matters for years such as 2005, whose remainder 5 must be written
        // "05".
        const QString twoDigits = QStringLiteral("%1").arg(yy, 2, 10, QLatin1Char('0'));
        // The same day in both layouts that take two-digit years: for 2005 this gives "15/06/05",
        // and the packed form below, year first, gives "050615".
        const QString slashed = QStringLiteral("15/06/") + twoDigits;
        const QString packed = twoDigits + QStringLiteral("0615");
        EXPECT_EQ(show(dateFromStringValue(slashed)), show(utc(expectedYear, 6, 15)))
            << slashed.toStdString();
        EXPECT_EQ(show(dateFromStringValue(packed)), show(utc(expectedYear, 6, 15))) << packed.toStdString();
    }
    // Four digits are taken as written, also in a "yy" field.
    EXPECT_EQ(show(dateFromStringValue(QStringLiteral("15/06/1901"))), show(utc(1901, 6, 15)));
}

TEST(DateFromString, MonthNamesOfTheUserLocaleAndOfEnglish) {
    // German is the default until the end of the test, so the first three texts need the month
    // names of that locale.
    ScopedDefaultLocale german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(show(dateFromStringValue(QStringLiteral("März 4 2021"))), show(utc(2021, 3, 4)));
    // The abbreviation is accepted with its dot, as "Sep." is in English.
    EXPECT_EQ(show(dateFromStringValue(QStringLiteral("Okt. 4 2021"))), show(utc(2021, 10, 4)));
    EXPECT_EQ(show(dateFromStringValue(QStringLiteral("Dezember 24 2021"))), show(utc(2021, 12, 24)));
    // German writes "Okt" and "Mai", so this text and the next can match through the English names
    // alone, while the default locale is still German.
    EXPECT_EQ(show(dateFromStringValue(QStringLiteral("Oct 4 2021"))), show(utc(2021, 10, 4)));
    EXPECT_EQ(show(dateFromStringValue(QStringLiteral("May 4 2021"))), show(utc(2021, 5, 4)));
}

TEST(DateToString, WritesUtcWithoutFractions) {
    // The 900 ms are cut off, not rounded: the second stays 07 and does not become 08.
    EXPECT_EQ(stringFromDateValue(utc(2021, 3, 4, 5, 6, 7, 900)), QStringLiteral("2021-03-04 05:06:07"));
    const QDateTime plusOne(QDate(2021, 3, 4), QTime(0, 30), QTimeZone(3600));
    // Half past midnight at one hour east of UTC is 23:30 of the day before, so the conversion has
    // to change the date as well as the hour.
    EXPECT_EQ(stringFromDateValue(plusOne), QStringLiteral("2021-03-03 23:30:00"));
    // The year is padded to four digits, which the round trip below also relies on for year 1.
    EXPECT_EQ(stringFromDateValue(utc(1, 1, 1, 12, 30)), QStringLiteral("0001-01-01 12:30:00"));
    // A null date gives an empty string, not a formatted placeholder.
    EXPECT_EQ(stringFromDateValue(QDateTime()), QString());

    // What is written reads back, fractions of a second aside.
    for (const QDateTime& date :
         {utc(2021, 3, 4, 5, 6, 7, 900), utc(1, 1, 1, 23, 59, 59), utc(1969, 12, 31)}) {
        // The milliseconds are taken off the expected value, because writing drops them:
        // 05:06:07.900 must read back as 05:06:07.000. The other two dates have none and must
        // return unchanged, also before 1970.
        EXPECT_EQ(show(dateFromStringValue(stringFromDateValue(date))),
                  show(date.addMSecs(-date.time().msec())));
    }
}

TEST(DateToString, LocalTextUsesTheLocalZoneAndItsAbbreviation) {
    // In a POSIX zone string the sign counts westwards, so "-05:30" means five and a half hours
    // ahead of UTC. 20:00:07 UTC is therefore 01:30:07 on the next local day.
    ScopedLocalTimeZone zone("NLT-05:30");
    EXPECT_EQ(localStringFromDateValue(utc(2021, 3, 4, 20, 0, 7, 500)),
              QStringLiteral("2021-03-05 01:30:07 NLT"));
    EXPECT_EQ(localStringFromDateValue(QDateTime()), QString());
}

TEST(CalendarBoundaries, DayWeekAndMonthStartInTheLocalZone) {
    ScopedLocalTimeZone zone("NLT-05:30");
    // 2021-03-04 20:00 UTC is Friday 2021-03-05 01:30 in the zone.
    const QDateTime date = utc(2021, 3, 4, 20, 0);
    // Local midnight of 5 March is 18:30 UTC on 4 March. Cutting the UTC date at midnight would
    // give 00:00 instead.
    EXPECT_EQ(show(beginningOfDay(date)), show(utc(2021, 3, 4, 18, 30)));
    // 1 March 00:00 in the zone is still 28 February in UTC.
    EXPECT_EQ(show(beginningOfMonth(date)), show(utc(2021, 2, 28, 18, 30)));

    // The first day of the week differs between machines, so the expected value is worked out from
    // the system locale and not fixed to Monday.
    const int firstWeekday = int(QLocale::system().firstDayOfWeek());
    // Adding 7 keeps the remainder from going negative. With Monday (1) the week began 4 days
    // back; with Sunday (7) it is (5 - 7 + 7) % 7 = 5 days back.
    const int back = (5 - firstWeekday + 7) % 7; // Friday is day 5
    // Stepping whole days in UTC is exact here because the zone has a fixed offset.
    EXPECT_EQ(show(beginningOfWeek(date)), show(utc(2021, 3, 4, 18, 30).addDays(-back)));

    // A null date has no day, week or month, so the three functions return nothing instead of an
    // invalid date.
    EXPECT_EQ(beginningOfDay(QDateTime()), std::nullopt);
    EXPECT_EQ(beginningOfWeek(QDateTime()), std::nullopt);
    EXPECT_EQ(beginningOfMonth(QDateTime()), std::nullopt);
}

TEST(CalendarBoundaries, DayWithoutMidnightStartsAtItsFirstInstant) {
    // Clocks go from 00:00 to 01:00 on the first Sunday of October (2021-10-03).
    ScopedLocalTimeZone zone("XST3XDT,M10.1.0/0,M2.3.0/0");
    const QDateTime noon(QDate(2021, 10, 3), QTime(12, 0), Qt::LocalTime);
    const auto start = beginningOfDay(noon);
    // Stops the test if no start was found, since the lines below dereference it.
    ASSERT_OK(start);
    // Midnight does not exist on this day. Checking the date as well as the time catches a result
    // that slipped back to 23:00 on the day before.
    EXPECT_EQ(start->toLocalTime().date(), QDate(2021, 10, 3));
    EXPECT_EQ(start->toLocalTime().time(), QTime(1, 0));
}

TEST(CalendarBoundaries, TodayAndYesterday) {
    ScopedLocalTimeZone zone("NLT-05:30");
    // The clock is read before and after the calls, as the exact moment they use is unknown.
    // Today's start may not lie after the second reading, and the next day's start must lie after
    // the first.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const auto today = beginningOfToday();
    const auto yesterday = beginningOfYesterday();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(today && yesterday);
    EXPECT_LE(*today, after);
    EXPECT_GT(today->addDays(1), before);
    EXPECT_EQ(today->toLocalTime().time(), QTime(0, 0));
    // Without daylight saving in the zone, a calendar day is 24 hours (unless midnight passed
    // between the two calls).
    const qint64 gap = yesterday->secsTo(*today);
    // The gap is 0 when midnight falls between the calls: the day that was "today" for the first
    // call is "yesterday" for the second.
    EXPECT_TRUE(gap == 86400 || gap == 0) << gap;
}

} // namespace
} // namespace nl::astronomy
