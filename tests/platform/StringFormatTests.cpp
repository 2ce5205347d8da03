/*
 * Compares formatted text with what a printf-style template should give, where %@ stands for a
 * value's description. Arguments reach stringWithFormat as a QVariantList and format as plain C++
 * values. The expected text is a literal, except in one test that asks snprintf for it. Two tests
 * change state outside themselves, the thread's C locale and Qt's default locale, and put it back
 * before they end.
 */
#include "platform/StringFormat.h"
#include "support/QtPrinters.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale.h>

#include <QDateTime>
#include <QLocale>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl {
namespace {

// One template, the arguments it draws from and the text it must give. Both texts are UTF-8, since
// some hold signs such as °.
struct FormatCase {
    const char* format;
    QVariantList arguments;
    const char* expected;
};

TEST(StringFormat, FormatsTheProgramsTemplates) {
    // The conversion decides how a value is read: -1 under %u gives 4294967295 but under %hhu 255,
    // and 2.9 under %d gives 2. An exact half goes to the even digit, so 12.5 under %.0f is 12. A
    // star takes its width from the arguments, and a negative width pads on the right. A missing
    // argument prints nothing; %k is copied and uses no argument, while %n uses one and prints
    // nothing.
    const std::vector<FormatCase> cases = {
        // Templates that build templates, as the formatters do.
        {"%%.%df%%@", {1}, "%.1f%@"},
        {"%%02dh %%02dm %%0%d.%dfs", {5, 2}, "%02dh %02dm %05.2fs"},
        {"%.1f%@", {12.5, QStringLiteral("°")}, "12.5°"},
        {"%02dh %02dm %05.2fs", {12, 30, 45.0}, "12h 30m 45.00s"},
        {"%c%02d° %02d′ %04.1f″", {QChar('-'), 12, 30, 36.0}, "-12° 30′ 36.0″"},
        {"%c", {'+'}, "+"},
        {"%c", {QStringLiteral("xyz")}, "x"},
        {"Read “%@” [%.0f ms]", {QStringLiteral("M31.fits"), 12.5}, "Read “M31.fits” [12 ms]"},
        {"%d:%02d:%02d", {10, 0, 5}, "10:00:05"},
        {"?idsite=%d&rec=1&apiv=1", {3}, "?idsite=3&rec=1&apiv=1"},
        {"%dx%d", {1440, 900}, "1440x900"},
        {"%@/%@ (%@; %d MB; %d cores)",
         {QStringLiteral("Nightloom"), QStringLiteral("0.1.0"), QStringLiteral("x"), 16384, 8},
         "Nightloom/0.1.0 (x; 16384 MB; 8 cores)"},
        // Integers and their length modifiers.
        {"%lu %lld %llu %ld %i",
         {7u, qint64(-9000000000), quint64(18446744073709551615ull), qint64(-3), 4},
         "7 -9000000000 18446744073709551615 -3 4"},
        {"%5d|%-5d|%05d|%+d|% d|%.3d", {42, 42, 42, 42, 42, 7}, "   42|42   |00042|+42| 42|007"},
        {"%x %X %#x %#o %o", {255, 255, 255, 8, 8}, "ff FF 0xff 010 10"},
        {"%u %x %lx %hhu", {-1, -1, qint64(-1), -1}, "4294967295 ffffffff ffffffffffffffff 255"},
        {"%.0d|%d", {0, 0}, "|0"},
        {"%d", {2.9}, "2"},
        {"%d", {QStringLiteral("17")}, "17"},
        // Reals.
        {"%f %.2f %.0f %5.1f %-6.1f| %+.1f",
         {1.5, 3.14159, 2.5, 3.14159, 2.0, 1.0},
         "1.500000 3.14 2   3.1 2.0   | +1.0"},
        {"%e %.2E %g %g %G",
         {1234.5, 0.000123, 0.0001, 1e20, 1e-10},
         "1.234500e+03 1.23E-04 0.0001 1e+20 1E-10"},
        {"%f %F %f %5.1f",
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()},
         "inf -INF nan   inf"},
        {"%.3f", {3}, "3.000"},
        {"%08.3f", {-3.14159}, "-003.142"},
        {"%a", {1.0}, "0x1p+0"},
        // Strings and descriptions.
        {"%@ %@ %@ %@", {QVariant(), true, qint64(12), 0.1}, "(null) 1 12 0.1"},
        {"%s|%10s|%-6s|%.2s",
         {QByteArray("bytes"), QStringLiteral("right"), QStringLiteral("left"), QStringLiteral("truncate")},
         "bytes|     right|left  |tr"},
        {"%@", {QVariantList{1, QStringLiteral("two")}}, "(1, two)"},
        {"%@", {QDateTime(QDate(2024, 5, 1), QTime(21, 30), Qt::UTC)}, "2024-05-01 21:30:00 +0000"},
        {"%@", {QUrl(QStringLiteral("https://example.org/a"))}, "https://example.org/a"},
        // Positions, stars and odd input.
        {"%2$@ before %1$@", {QStringLiteral("one"), QStringLiteral("two")}, "two before one"},
        {"%*d|%-*d|%.*f", {5, 1, 3, 2, 2, 3.14159}, "    1|2  |3.14"},
        {"%*d", {-4, 1}, "1   "},
        {"100%%", {}, "100%"},
        {"%d and %d and %@", {1}, "1 and  and "},
        {"%", {}, "%"},
        {"%5", {}, "%5"},
        {"%k %d", {3}, "%k 3"},
        {"%n%d", {1, 2}, "2"},
        {"%3$@", {1}, ""},
        {"plain", {1, 2}, "plain"},
        {"%'d", {1234567}, "1234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(stringWithFormat(QString::fromUtf8(c.format), c.arguments), QString::fromUtf8(c.expected));
    }
}

TEST(StringFormat, RealsMatchTheCLibraryInTheCLocale) {
    // An independent implementation of the same conversions: the C library, in the C locale.
    locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    ASSERT_NE(cLocale, locale_t(nullptr));
    // uselocale changes the calling thread only, and makes snprintf write a point as the decimal
    // sign. The old locale must be back before freelocale, because freeing a locale in use is
    // undefined.
    locale_t previous = uselocale(cLocale);
    const char* formats[] = {"%f", "%.0f", "%.1f", "%.2f", "%.6f",  "%10.3f", "%-10.3f|", "%+.3e",
                             "%e", "%.0e", "%g",   "%.3g", "%.10g", "%G",     "%#.0f",    "%012.4f"};
    // 0.5, 1.5 and 2.5 are exact ties, so %.0f must give 0, 2 and 2. 9.999e5 under %.3g rounds up
    // into the next power of ten, 1e+06, and -0.0 must keep its sign.
    const double values[] = {0.0,        -0.0, 0.5,     1.5,  2.5,         0.125,   1e-7,         123456789.0,
                             -2.345e-12, 1e22, 9.999e5, 0.05, -98765.4321, 1.0 / 3, 6.02214076e23};
    for (const char* format : formats) {
        for (double value : values) {
            char expected[256];
            std::snprintf(expected, sizeof expected, format, value);
            EXPECT_EQ(stringWithFormat(QString::fromLatin1(format), {value}), QString::fromLatin1(expected))
                << format << " of " << value;
        }
    }
    const char* integerFormats[] = {"%d", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.4d", "%x", "%#X", "%o"};
    // The lowest int is written as a subtraction because 2147483648 alone does not fit an int.
    // Under %x a negative value shows its 32-bit pattern, so -1 gives ffffffff.
    const int integers[] = {0, 1, -1, 42, -42, 2147483647, -2147483647 - 1};
    for (const char* format : integerFormats) {
        for (int value : integers) {
            char expected[256];
            std::snprintf(expected, sizeof expected, format, value);
            EXPECT_EQ(stringWithFormat(QString::fromLatin1(format), {value}), QString::fromLatin1(expected))
                << format << " of " << value;
        }
    }
    uselocale(previous);
    freelocale(cLocale);
}

TEST(StringFormat, NumbersIgnoreTheLocale) {
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString text = stringWithFormat(QStringLiteral("%.2f %@ %d %g"), {3.14159, 1234.5, 1234567, 0.5});
    // Restored before the check, so that a failure cannot leave later tests in German, where 3.14
    // is written 3,14.
    QLocale::setDefault(saved);
    EXPECT_EQ(text, QStringLiteral("3.14 1234.5 1234567 0.5"));
}

TEST(StringFormat, VariadicFormTakesPlainArguments) {
    enum class Level { normal, warning };
    const char* cString = "c-string";
    // 2.25 is an exact tie at one decimal and goes to the even digit, 2.2. Level has no implicit
    // conversion to int, so format itself must turn warning into its underlying value, 1.
    EXPECT_EQ(format("%@ %@ %d %lu %.1f %c %@ %d", QStringLiteral("QString"), cString, 5, std::size_t(6),
                     2.25f, 'x', QStringLiteral("é"), Level::warning),
              QStringLiteral("QString c-string 5 6 2.2 x é 1"));
    EXPECT_EQ(format("no arguments"), QStringLiteral("no arguments"));
    int object = 0;
    EXPECT_TRUE(format("%p", &object).startsWith(QStringLiteral("0x")));
}

} // namespace
} // namespace nl
