/*
 * Checks formatters that turn angles into text and read typed text back. The tests are mostly
 * tables of cases: printing is compared as exact text, while reading goes through expectReading,
 * which checks the success flag, the type and the number. Tests of AngleFormatter run in a fixture
 * because a new formatter takes its settings from user defaults; the two sky coordinate formatters
 * print through static functions and read through instances. Two closing tests use seeded random
 * angles, first to send printed text back through the parser, then to let a Python script compare
 * printed and parsed values with astropy.
 */
#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "platform/UserDefaults.h"
#include "support/PythonPeer.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

namespace nl {
namespace {

// GoogleTest builds a new fixture object for each TEST_F, so m_defaults is constructed before a
// test body runs and destroyed after it. Make formatters inside the body, where the scoped
// defaults are in place.
class AngleFormatterTest : public ::testing::Test {
protected:
    ScopedStandardUserDefaults m_defaults; // new formatters read their unit and decimals here
};

constexpr double none = std::numeric_limits<double>::quiet_NaN(); // "true with no value"

struct ReadCase {
    const char* text;
    bool ok;
    double expected; // `none`: no value
};

// Checks one reading. `ok` false and `ok` true with `none` both demand an invalid QVariant, so the
// two outcomes differ in the returned flag alone.
void expectReading(const Formatter& formatter, const ReadCase& c, double tolerance = 1e-12) {
    SCOPED_TRACE(c.text);
    // A valid leftover value goes in, so a formatter that forgets to reset its output on failure
    // or on empty text is caught.
    QVariant value(QStringLiteral("stale"));
    EXPECT_EQ(formatter.getObjectValue(value, QString::fromUtf8(c.text)), c.ok);
    // NaN compares unequal even to itself, so `none` has to be recognised with std::isnan; a
    // comparison with == would be false for it.
    if (!c.ok || std::isnan(c.expected)) {
        EXPECT_FALSE(value.isValid());
        return;
    }
    ASSERT_EQ(value.metaType(), QMetaType::fromType<double>());
    EXPECT_NEAR(value.toDouble(), c.expected, tolerance);
}

// Sets both properties after construction, so the cases do not depend on what the constructor
// found in user defaults.
AngleFormatter angleFormatter(const char* unit, int decimals = 1) {
    AngleFormatter formatter;
    formatter.setUnit(QString::fromUtf8(unit));
    formatter.setDecimals(decimals);
    return formatter;
}

TEST_F(AngleFormatterTest, ShowsTheNumberInItsUnitWithoutConverting) {
    struct Case {
        const char* unit;
        int decimals;
        QVariant value;
        const char* display;
        const char* editing;
    };
    // The number is printed as it is, with the unit merely appended for display and left out for
    // editing. The exact tie 12.5 without decimals is expected as "12", so ties go to the even
    // digit. A double 0.15 lies just below the tie and would print 0.1, so the expected 0.2 pins
    // the step through single precision.
    const Case cases[] = {
        {"°", 1, 12.5, "12.5°", "12.5"},
        {"′", 0, 90, "90′", "90"},
        {"rad", 3, std::numbers::pi, "3.142rad", "3.142"},
        {"°", 2, QVariant(0.1f), "0.10°", "0.10"},
        {"°", 1, 0.15, "0.2°", "0.2"}, // at single precision 0.15 is 0.1500000060
        {"arcmin", 0, -7, "-7arcmin", "-7"},
        {"°", -2, 12.5, "12°", "12"}, // negative decimals count as none
    };
    for (const Case& c : cases) {
        const AngleFormatter formatter = angleFormatter(c.unit, c.decimals);
        EXPECT_EQ(formatter.stringForObjectValue(c.value), QString::fromUtf8(c.display));
        EXPECT_EQ(formatter.editingStringForObjectValue(c.value), QString::fromUtf8(c.editing));
    }
    const AngleFormatter formatter = angleFormatter("°");
    // A string is refused even when it spells a number. isNull() is stricter than isEmpty(): it
    // tells "nothing to show" from an empty text.
    EXPECT_TRUE(formatter.stringForObjectValue(QStringLiteral("12")).isNull());
    EXPECT_TRUE(formatter.editingStringForObjectValue(QVariant()).isNull());
    EXPECT_TRUE(formatter.hasUnit());
}

TEST_F(AngleFormatterTest, ReadsTypedUnitsIntoItsOwnUnit) {
    struct Case {
        const char* unit;
        ReadCase read;
    };
    // A recognised unit after the number converts into the formatter's unit: 2° read by a ′
    // formatter gives 2 × 60 = 120. Without a unit, or with an unknown word as in "12 apples", the
    // number counts as already being in the formatter's unit. Letter case is ignored for "RAD".
    // Empty text succeeds with no value, whereas text that does not start with a number fails.
    const Case cases[] = {
        {"′", {"2°", true, 120}},
        {"′", {"30″", true, 0.5}},
        {"′", {"45′", true, 45}},
        {"°", {"1 rad", true, 57.29577951308232}},
        {"°", {"1 RAD", true, 57.29577951308232}},
        {"°", {"90′", true, 1.5}},
        {"°", {"36″", true, 0.01}},
        {"rad", {"180°", true, std::numbers::pi}},
        {"rad", {"2rad", true, 2}},
        {"″", {"1°", true, 3600}},
        {"″", {"1′", true, 60}},
        {"°", {"12", true, 12}},
        {"°", {"12°", true, 12}},
        {"°", {"12 apples", true, 12}},
        {"°", {"  -3.5e1", true, -35}},
        {"°", {"", true, none}},
        {"°", {"abc", false, 0}},
        {"°", {"° 12", false, 0}},
    };
    for (const Case& c : cases) {
        // This trace nests with the one for the text in expectReading, so a failure names both the
        // unit and the input.
        SCOPED_TRACE(c.unit);
        expectReading(angleFormatter(c.unit), c.read, 1e-12);
    }
}

TEST_F(AngleFormatterTest, TakesUnitAndDecimalsFromUserDefaultsWhenMade) {
    // Has to be made before the defaults are changed: it shows the fallback values here and proves
    // below that later changes leave an existing formatter alone.
    const AngleFormatter plain;
    EXPECT_EQ(plain.unit(), QStringLiteral("°"));
    EXPECT_EQ(plain.decimals(), 1);

    // The value comes first and the key second in these setters.
    m_defaults.defaults()->setString(QStringLiteral("′"), QStringLiteral("AngleFormatterUnit"));
    m_defaults.defaults()->setInteger(3, QStringLiteral("AngleFormatterDecimals"));
    const AngleFormatter chosen;
    EXPECT_EQ(chosen.unit(), QStringLiteral("′"));
    EXPECT_EQ(chosen.decimals(), 3);
    EXPECT_EQ(chosen.stringForObjectValue(1.5), QStringLiteral("1.500′"));
    EXPECT_EQ(plain.unit(), QStringLiteral("°")); // a formatter keeps what it was made with

    m_defaults.defaults()->setInteger(0, QStringLiteral("AngleFormatterDecimals")); // present, so used
    EXPECT_EQ(AngleFormatter().decimals(), 0);
}

TEST(RightAscensionFormatter, ShowsHoursMinutesAndRoundedSecondsWithCarry) {
    struct Case {
        double degrees;
        int decimals;
        const char* text;
    };
    // An hour is 15 degrees, so hours plus minutes / 60 plus seconds / 3600 are multiplied by 15
    // to get the input angle.
    const double almostNextMinute = (1 + 2 / 60.0 + 59.996 / 3600) * 15; // 01h 02m 59.996s
    // 187.6875 / 15 = 12.5125 hours, which is 12h 30m 45s. Angles wrap into one turn, so -735 +
    // 1080 = 345 gives 23h. Rounding must carry: 59.996s at two decimals becomes 60.00s and so the
    // next minute, and 359.99999, just 0.0024s short of a full turn, shows as 00h rather than 24h.
    // Decimals are held to 0 through 6.
    const Case cases[] = {
        {187.6875, 2, "12h 30m 45.00s"},
        {0, 2, "00h 00m 00.00s"},
        {359.99999, 2, "00h 00m 00.00s"},
        {-15, 2, "23h 00m 00.00s"},
        {375, 2, "01h 00m 00.00s"},
        {-735, 1, "23h 00m 00.0s"},
        {almostNextMinute, 2, "01h 03m 00.00s"},
        {almostNextMinute, 3, "01h 02m 59.996s"},
        {(23 + 59 / 60.0 + 59.7 / 3600) * 15, 0, "00h 00m 00s"},
        {187.6875, 0, "12h 30m 45s"},
        {187.6875, -4, "12h 30m 45s"},
        {187.6875, 6, "12h 30m 45.000000s"},
        {187.6875, 9, "12h 30m 45.000000s"},
        {10.123456789, 4, "00h 40m 29.6296s"},
        // Six decimals need double precision: a float misprints the last digit and shows 60.
        {(12 + 30 / 60.0 + 45.123457 / 3600) * 15, 6, "12h 30m 45.123457s"},
        {(1 + 2 / 60.0 + 59.999999 / 3600) * 15, 6, "01h 02m 59.999999s"},
        {(1 + 2 / 60.0 + 59.9999996 / 3600) * 15, 6, "01h 03m 00.000000s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RightAscensionFormatter::rightAscensionToString(c.degrees, c.decimals),
                  QString::fromUtf8(c.text))
            << c.degrees << " with " << c.decimals;
    // NaN and infinity have no hours to show and give a null string.
    EXPECT_TRUE(RightAscensionFormatter::rightAscensionToString(std::nan(""), 2).isNull());
    EXPECT_TRUE(RightAscensionFormatter::rightAscensionToString(INFINITY, 2).isNull());

    RightAscensionFormatter formatter;
    EXPECT_EQ(formatter.decimals(), 2);
    EXPECT_FALSE(formatter.hasUnit());
    EXPECT_EQ(formatter.stringForObjectValue(187.6875), QStringLiteral("12h 30m 45.00s"));
    EXPECT_TRUE(formatter.stringForObjectValue(QStringLiteral("187.6875")).isNull());
}

TEST(RightAscensionFormatter, ReadsHoursMinutesSecondsOrPlainDegrees) {
    // With two or three numbers the first is hours: "12 30" is 12.5 × 15 = 187.5. A single number
    // stays in degrees, even as "12h". A leading minus applies to the whole sum, so "-12 30 00" is
    // -187.5 and is not wrapped. "12 30x 45" keeps the 30 and drops the 45, and "12 +30" stops at
    // the signed piece, leaving a lone 12. Unlike with AngleFormatter, empty text is an error.
    const ReadCase cases[] = {
        {"12 30 45", true, 187.6875},
        {"12h30m45s", true, 187.6875},
        {"12:30:45", true, 187.6875},
        {"12h 30m 45.00s", true, 187.6875},
        {"  12  30   45  ", true, 187.6875},
        {"12 30 45 99", true, 187.6875}, // a fourth piece is not read
        {"187.6875", true, 187.6875},    // a lone number is degrees
        {"12h", true, 12},
        {"12 30", true, 187.5},
        {"-12 30 00", true, -187.5},
        {"-0h 30m", true, 7.5}, // a negative zero hour counts as positive
        {"12x 30", true, 12},   // a piece with more than its number ends the reading
        {"12 30x 45", true, 187.5},
        {"12 +30", true, 12},
        {"12 abc", false, 0},
        {"abc", false, 0},
        {"", false, 0},
    };
    const RightAscensionFormatter formatter;
    for (const ReadCase& c : cases)
        expectReading(formatter, c);
}

TEST(DeclinationFormatter, ShowsSignedDegreesMinutesAndRoundedSeconds) {
    struct Case {
        double degrees;
        int decimals;
        const char* text;
    };
    // -12.51 splits into 12°, 0.51 × 60 = 30.6 minutes and 0.6 × 60 = 36 seconds. The sign is
    // printed apart from the degrees, so -0.25 keeps its minus in front of "00°", and zero gets a
    // plus. Rounding carries through minutes into degrees. Whole turns are removed, as 370 shows,
    // but values beyond ±90 are otherwise printed as they are. Decimals are held to 0 through 6.
    const Case cases[] = {
        {-12.51, 1, "-12° 30′ 36.0″"},
        {12.51, 1, "+12° 30′ 36.0″"},
        {0, 1, "+00° 00′ 00.0″"},
        {0.99999999, 1, "+01° 00′ 00.0″"},
        {-0.25, 1, "-00° 15′ 00.0″"},
        {10 + 20 / 60.0 + 59.96 / 3600, 1, "+10° 21′ 00.0″"}, // 59.96″ rounds into the next minute
        {10 + 59 / 60.0 + 59.96 / 3600, 1, "+11° 00′ 00.0″"},
        {-(89 + 59 / 60.0 + 59.99 / 3600), 1, "-90° 00′ 00.0″"},
        {12.5, 0, "+12° 30′ 00″"},
        {12.5, -1, "+12° 30′ 00″"},
        {12.5, 7, "+12° 30′ 00.000000″"},
        {370, 1, "+10° 00′ 00.0″"},
        {-180, 1, "-180° 00′ 00.0″"},
        {179.5, 2, "+179° 30′ 00.00″"},
        {-(53 + 27 / 60.0 + 53.391625 / 3600), 6, "-53° 27′ 53.391625″"},
        {10 + 20 / 60.0 + 59.999999 / 3600, 6, "+10° 20′ 59.999999″"},
        {10 + 20 / 60.0 + 59.9999996 / 3600, 6, "+10° 21′ 00.000000″"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeclinationFormatter::declinationToString(c.degrees, c.decimals), QString::fromUtf8(c.text))
            << c.degrees << " with " << c.decimals;
    EXPECT_TRUE(DeclinationFormatter::declinationToString(-INFINITY, 1).isNull());

    DeclinationFormatter formatter;
    EXPECT_EQ(formatter.decimals(), 1);
    EXPECT_FALSE(formatter.hasUnit());
    EXPECT_EQ(formatter.stringForObjectValue(-12.51), QString::fromUtf8("-12° 30′ 36.0″"));
}

TEST(DeclinationFormatter, ReadsSignedDegreesMinutesAndSeconds) {
    // The minus is taken from the text, not from the first number, so "-00 30" is -0.5; the right
    // ascension reader treats a negative zero as positive instead. A lone number is plain degrees.
    // In "12° 30.5x 10" the trailing x ends the reading after 30.5, giving 12 + 30.5 / 60 =
    // 12.50833.
    const ReadCase cases[] = {
        {"-12 30 36", true, -12.51},
        {"-12°30′36″", true, -12.51},
        {"-12° 30′ 36.0″", true, -12.51},
        {"-12:30:36", true, -12.51},
        {"-12d30m36s", true, -12.51},
        {"-12 30' 36\"", true, -12.51},
        {"+12 30 36", true, 12.51},
        {"-00 30", true, -0.5},
        {"-0:0:36", true, -0.01},
        {"12.5", true, 12.5},
        {"-12.5", true, -12.5},
        {"12 30 36 99", true, 12.51},
        {"12° 30.5x 10", true, 12.508333333333333},
        {"abc", false, 0},
        {"12 abc", false, 0},
        {"", false, 0},
    };
    const DeclinationFormatter formatter;
    for (const ReadCase& c : cases)
        expectReading(formatter, c);
}

TEST(SkyCoordinateFormatters, ReadBackWhatTheyShowWithinTheShownPrecision) {
    // A fixed seed makes the engine repeat its sequence, so a failure can be reproduced on the
    // same standard library.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> ra(0, 360);
    std::uniform_real_distribution<double> dec(-90, 90);
    const RightAscensionFormatter raFormatter;
    const DeclinationFormatter decFormatter;
    for (int i = 0; i < 2000; ++i) {
        // Runs through 0 to 6 decimals, the range the printers allow.
        const int decimals = i % 7;
        const double a = ra(random);
        const double d = dec(random);
        QVariant value;
        ASSERT_TRUE(
            raFormatter.getObjectValue(value, RightAscensionFormatter::rightAscensionToString(a, decimals)));
        double error = std::fabs(value.toDouble() - a);
        // An angle just under 360 may print as 00h and read back as 0, a plain difference of
        // almost 360. The shorter way round the circle is the true error.
        error = std::min(error, 360 - error);
        // Half a unit of the last digit of the seconds.
        EXPECT_LE(error, (0.5 * std::pow(10.0, -decimals) + 1e-9) * 15 / 3600) << a << " with " << decimals;
        ASSERT_TRUE(
            decFormatter.getObjectValue(value, DeclinationFormatter::declinationToString(d, decimals)));
        // These seconds are seconds of arc, so the factor 15 of right ascension is missing:
        // without decimals the bound is about 0.5 / 3600 = 0.000139 degrees. The added 1e-9 leaves
        // room for floating-point error.
        EXPECT_LE(std::fabs(value.toDouble() - d), (0.5 * std::pow(10.0, -decimals) + 1e-9) / 3600)
            << d << " with " << decimals;
    }
}

// An independent check of the sexagesimal printer and parser: astropy's Angle formats the same
// angles and parses the texts printed here. Skipped where python3 with astropy is not installed.
TEST(SkyCoordinateFormatters, AgreeWithAstropyOnRandomAngles) {
    const QString script = NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/foundation/sexagesimal_crosscheck.py");
    // Asserted before Python is looked for, so a missing script fails the test instead of hiding
    // behind a skip.
    ASSERT_TRUE(QFileInfo::exists(script)) << script.toStdString();
    const auto python = test::pythonWithModules({QStringLiteral("astropy")});
    if (!python)
        GTEST_SKIP() << "python3 with astropy is not installed";

    // Removes the directory and the table when it goes out of scope, so it has to outlive the
    // Python run.
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString table = directory.filePath(QStringLiteral("angles.tsv"));
    {
        // The inner block ends before the script starts: the stream is destroyed first and flushes
        // into the file, then the file closes. Otherwise the script could read a truncated table.
        QFile file(table);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Text));
        QTextStream out(&file);
        std::mt19937_64 random(7);
        // Reaches a full turn below and above the usual range, so wrapping is compared too.
        std::uniform_real_distribution<double> ra(-360, 720);
        std::uniform_real_distribution<double> dec(-90, 90);
        const RightAscensionFormatter raFormatter;
        const DeclinationFormatter decFormatter;
        for (int i = 0; i < 3000; ++i) {
            // Every tenth angle is a whole number of seconds, to exercise exact values and carries.
            double a = ra(random);
            double d = dec(random);
            if (i % 10 == 0) {
                // A degree holds 86400 / 360 = 240 seconds of time: 10.123 × 240 = 2429.52 rounds
                // to 2430, and 2430 / 240 gives 10.125. Declination uses 3600 seconds of arc per
                // degree.
                a = std::round(a * 240) / 240;
                d = std::round(d * 3600) / 3600;
            }
            const int decimals = int(i % 7); // 0 to 6, the whole range the printers allow
            const QString raText = RightAscensionFormatter::rightAscensionToString(a, decimals);
            const QString decText = DeclinationFormatter::declinationToString(d, decimals);
            QVariant raValue;
            QVariant decValue;
            ASSERT_TRUE(raFormatter.getObjectValue(raValue, raText));
            ASSERT_TRUE(decFormatter.getObjectValue(decValue, decText));
            // Seventeen significant digits are enough to restore a double exactly, so the script
            // compares the same numbers the formatters saw. The column order is an agreement with
            // the script: both angles, decimals, both texts, both parsed values.
            out << QString::number(a, 'g', 17) << '\t' << QString::number(d, 'g', 17) << '\t' << decimals
                << '\t' << raText << '\t' << decText << '\t' << QString::number(raValue.toDouble(), 'g', 17)
                << '\t' << QString::number(decValue.toDouble(), 'g', 17) << '\n';
        }
    }
    const auto run = test::runPython(*python, script, {table});
    // The exit code means something only if the process started, so this is checked first.
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0) << (run.output + run.errorOutput).toStdString();
}

} // namespace
} // namespace nl
