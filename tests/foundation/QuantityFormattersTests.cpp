/*
 * Checks how the area, temperature, length and duration formatters turn numbers into display and
 * editing text and read typed text back into numbers. Most tests walk a table, building a
 * formatter for each row. Showing a value takes it as already being in the formatter's unit, with
 * short durations in seconds switched to milliseconds; reading converts from the typed unit to the
 * formatter's own. Unit and decimals come from the user defaults at construction, so a change to
 * the defaults shows up in formatters made afterwards.
 */
#include "foundation/formatters/AreaFormatter.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/LengthFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace nl {
namespace {

class QuantityFormattersTest : public ::testing::Test {
protected:
    ScopedStandardUserDefaults m_defaults; // new formatters read their unit and decimals here
};

constexpr double none = std::numeric_limits<double>::quiet_NaN(); // "true with no value"

enum class Kind { Area, Temperature, Length, Duration };

// Unit and decimals are set after construction, so they replace whatever the constructor took from
// the user defaults and a table row alone decides the result.
std::unique_ptr<QuantityFormatter> make(Kind kind, const char* unit, int decimals = 0) {
    std::unique_ptr<QuantityFormatter> formatter;
    switch (kind) {
    case Kind::Area:
        formatter = std::make_unique<AreaFormatter>();
        break;
    case Kind::Temperature:
        formatter = std::make_unique<TemperatureFormatter>();
        break;
    case Kind::Length:
        formatter = std::make_unique<LengthFormatter>();
        break;
    case Kind::Duration:
        formatter = std::make_unique<DurationFormatter>();
        break;
    }
    formatter->setUnit(QString::fromUtf8(unit));
    formatter->setDecimals(decimals);
    return formatter;
}

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Area:
        return "area";
    case Kind::Temperature:
        return "temperature";
    case Kind::Length:
        return "length";
    case Kind::Duration:
        return "duration";
    }
    return "";
}

TEST_F(QuantityFormattersTest, ShowTheNumberAndUnitWithoutConverting) {
    struct Case {
        Kind kind;
        const char* unit;
        int decimals;
        QVariant value;
        const char* display;
        const char* editing;
    };
    // Editing text leaves out the unit. For lengths, areas and temperatures it is rounded like the
    // display: 0.53 m with no decimals gives "1 m" and "1". For durations it keeps the full number
    // in the formatter's unit: 0.0125 s with one decimal shows as "12.5 ms" but is edited as
    // "0.0125", and 0.5 m shows as "0 m" but is edited as "0.5". The switch to milliseconds tests
    // the signed value, so -2 s is below one second and becomes "-2000 ms".
    const Case cases[] = {
        {Kind::Length, "mm", 1, 12.5, "12.5 mm", "12.5"},
        {Kind::Length, "micron", 2, 3.76, "3.76 micron", "3.76"},
        {Kind::Length, "m", 0, 0.53, "1 m", "1"},
        {Kind::Area, "m²", 0, 0.0025, "0 m²", "0"},
        {Kind::Area, "mm²", 0, 2500, "2500 mm²", "2500"},
        {Kind::Temperature, "℃", 1, -10.26, "-10.3 ℃", "-10.3"},
        {Kind::Temperature, "K", 1, 0.15, "0.2 K", "0.2"}, // single precision: 0.1500000060
        {Kind::Temperature, "℃", -1, 7.6, "8 ℃", "8"},     // negative decimals count as none
        // Durations in seconds: below one second in milliseconds, below ten with one decimal.
        {Kind::Duration, "s", 0, 0, "0 ms", "0"},
        {Kind::Duration, "s", 0, 0.25, "250 ms", "0.25"},
        {Kind::Duration, "s", 0, -2, "-2000 ms", "-2"},
        {Kind::Duration, "s", 0, 2.5, "2.5 s", "2.5"},
        {Kind::Duration, "s", 0, 1, "1.0 s", "1"},
        {Kind::Duration, "s", 0, 10, "10 s", "10"},
        {Kind::Duration, "s", 0, 12, "12 s", "12"},
        {Kind::Duration, "s", 2, 2.5, "2.50 s", "2.5"},
        {Kind::Duration, "s", 1, 0.0125, "12.5 ms", "0.0125"},
        {Kind::Duration, "hms", 0, 3725, "01:02:05", "3725"},
        {Kind::Duration, "m", 1, 2.5, "2.5 m", "2.5"},
        {Kind::Duration, "m", 0, 0.5, "0 m", "0.5"}, // other units never switch to milliseconds
    };
    for (const Case& c : cases) {
        const auto formatter = make(c.kind, c.unit, c.decimals);
        SCOPED_TRACE(std::string(kindName(c.kind)) + " " + c.unit);
        EXPECT_EQ(formatter->stringForObjectValue(c.value), QString::fromUtf8(c.display));
        EXPECT_EQ(formatter->editingStringForObjectValue(c.value), QString::fromUtf8(c.editing));
    }
    // A value that is not a number gives a null string, even text that looks like one, such as
    // "12", and so does an invalid QVariant. The unit plays no part here, so "s" serves for all
    // four kinds.
    for (Kind kind : {Kind::Area, Kind::Temperature, Kind::Length, Kind::Duration}) {
        const auto formatter = make(kind, "s");
        EXPECT_TRUE(formatter->stringForObjectValue(QStringLiteral("12")).isNull()) << kindName(kind);
        EXPECT_TRUE(formatter->editingStringForObjectValue(QVariant()).isNull()) << kindName(kind);
        EXPECT_TRUE(formatter->hasUnit());
    }
}

TEST_F(QuantityFormattersTest, TakeUnitAndDecimalsFromUserDefaultsWhenMade) {
    struct Case {
        Kind kind;
        const char* unitKey;
        const char* defaultUnit;
        const char* decimalsKey;
        int defaultDecimals;
    };
    const Case cases[] = {
        {Kind::Area, "AreaFormatterUnit", "m²", "AreaFormatterDecimals", 0},
        {Kind::Temperature, "TemperatureFormatterUnit", "℃", "TemperatureFormatterDecimals", 1},
        {Kind::Length, "LengthFormatterUnit", "m", "LengthFormatterDecimals", 0},
        {Kind::Duration, "DurationFormatterUnit", "s", "DurationFormatterDecimals", 0},
    };
    // Builds a formatter without touching its unit or decimals; make() would overwrite the very
    // values this test looks at.
    auto fresh = [](Kind kind) -> std::unique_ptr<QuantityFormatter> {
        switch (kind) {
        case Kind::Area:
            return std::make_unique<AreaFormatter>();
        case Kind::Temperature:
            return std::make_unique<TemperatureFormatter>();
        case Kind::Length:
            return std::make_unique<LengthFormatter>();
        case Kind::Duration:
            break;
        }
        return std::make_unique<DurationFormatter>();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        // Must be made before the keys are written below, since it stands for the case where
        // nothing has been chosen.
        const auto plain = fresh(c.kind);
        EXPECT_EQ(plain->unit(), QString::fromUtf8(c.defaultUnit));
        EXPECT_EQ(plain->decimals(), c.defaultDecimals);

        m_defaults.defaults()->setString(QStringLiteral("chosen"), QString::fromLatin1(c.unitKey));
        // The decimals are stored as the text "4" and must come back as the number 4.
        m_defaults.defaults()->setString(QStringLiteral("4"), QString::fromLatin1(c.decimalsKey));
        const auto chosen = fresh(c.kind);
        EXPECT_EQ(chosen->unit(), QStringLiteral("chosen"));
        EXPECT_EQ(chosen->decimals(), 4);
        // An unknown unit is shown as it stands. The duration formatter prints 12.5 the same way
        // as the others, with four decimals and no switch to milliseconds.
        EXPECT_EQ(chosen->stringForObjectValue(12.5), QStringLiteral("12.5000 chosen"));
    }
}

TEST(DurationFormatter, ClockTextOfSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions of a second are dropped, not rounded: 59.99 gives "00:59". Hours appear only when
    // they are not zero, and grow past two digits when needed. For -30 the hour is floor(-30 /
    // 3600) = -1, which leaves -30 + 3600 = 3570 seconds, or 59:30, hence "-1:59:30".
    const Case cases[] = {
        {3725, "01:02:05"},    {59, "00:59"},      {0, "00:00"},        {59.99, "00:59"},
        {3599.9, "59:59"},     {3600, "01:00:00"}, {35999, "09:59:59"}, {36000, "10:00:00"},
        {360000, "100:00:00"}, {-30, "-1:59:30"}, // floor toward minus infinity, as for any clock arithmetic
    };
    for (const Case& c : cases)
        EXPECT_EQ(DurationFormatter::hhmmss(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
    // There is no clock text for NaN or infinity, so the result is a null string rather than an
    // empty or made-up time.
    EXPECT_TRUE(DurationFormatter::hhmmss(std::nan("")).isNull());
    EXPECT_TRUE(DurationFormatter::hhmmss(INFINITY).isNull());
}

TEST_F(QuantityFormattersTest, ReadTypedUnitsIntoTheirOwnUnit) {
    struct Case {
        Kind kind;
        const char* unit;
        const char* text;
        bool ok;
        double expected; // `none`: no value
    };
    // A typed number goes through the base unit into the formatter's unit: 98.6 °F is (98.6 - 32)
    // * 5 / 9 = 37 ℃. Dots per inch are inverse lengths, so 300 dpi is 0.0254 / 300 m, about 84.67
    // micron. The same letter depends on the kind: "m" is metres for a length and minutes for a
    // duration. "5 mmm" matches no smaller unit and counts as 5 metres, or 5000 mm. A year is 365
    // days, and "hms" takes and gives seconds.
    const Case cases[] = {
        {Kind::Temperature, "℃", "98.6 °F", true, 37},
        {Kind::Temperature, "℃", "98.6 ℉", true, 37},
        {Kind::Temperature, "℃", "98.6F", true, 37},
        {Kind::Temperature, "℃", "300 K", true, 26.85},
        {Kind::Temperature, "℃", "300 kelvin", true, 26.85},
        {Kind::Temperature, "℃", "-10", true, -10},
        {Kind::Temperature, "℃", "-10 ℃", true, -10},
        {Kind::Temperature, "K", "0 ℃", true, 273.15}, // a unit it does not know is the base unit
        {Kind::Temperature, "K", "32 F", true, 273.15},
        {Kind::Temperature, "℉", "100 ℃", true, 212},
        {Kind::Temperature, "℉", "100", true, 100}, // no unit typed: already in the formatter's unit
        {Kind::Length, "mm", "5 cm", true, 50},
        {Kind::Length, "mm", "1 km", true, 1000000},
        {Kind::Length, "mm", "1.2 m", true, 1200},
        {Kind::Length, "mm", "5mm", true, 5},  // the unit itself, exactly
        {Kind::Length, "mm", "5 mm", true, 5}, // through the base unit and back
        {Kind::Length, "mm", "3.76 μm", true, 0.00376},
        {Kind::Length, "mm", "3.76 µm", true, 0.00376}, // the micro sign reads like the Greek letter
        {Kind::Length, "mm", "3.76 microns", true, 0.00376},
        {Kind::Length, "micron", "300 dpi", true, 84.66666666666667},
        {Kind::Length, "micron", "0.005 mm", true, 5},
        {Kind::Length, "Microns", "0.005 mm", true, 5}, // the unit contains "micron", ignoring case
        {Kind::Length, "m", "1 AU", true, 149597870700},
        {Kind::Length, "m", "1 au", true, 149597870700},
        {Kind::Length, "m", "1 lj", true, 9460730472580800},
        {Kind::Length, "m", "1 pc", true, 30856774880361360},
        {Kind::Length, "pc", "1 lj", true, 9460730472580800.0 / 30856774880361360},
        {Kind::Length, "dpi", "0.0254 m", true, 1},
        {Kind::Area, "m²", "2500 mm²", true, 0.0025},
        {Kind::Area, "m²", "2500 mm2", true, 0.0025},
        {Kind::Area, "m²", "2500 mm^2", true, 0.0025},
        {Kind::Area, "mm²", "0.0025 m²", true, 2500},
        {Kind::Duration, "s", "250 ms", true, 0.25},
        {Kind::Duration, "s", "2 min", true, 120},
        {Kind::Duration, "s", "2 minutes", true, 120},
        {Kind::Duration, "s", "2m", true, 120},
        {Kind::Duration, "s", "1.5 h", true, 5400},
        {Kind::Duration, "s", "1.5 hours", true, 5400},
        {Kind::Duration, "s", "3 days", true, 259200},
        {Kind::Duration, "s", "1 y", true, 31536000},
        {Kind::Duration, "s", "500 μs", true, 0.0005},
        {Kind::Duration, "s", "500 micros", true, 0.0005},
        {Kind::Duration, "s", "500 milliseconds", true, 0.5},
        // Whole unit words only: a word that merely contains a unit letter is no unit.
        {Kind::Duration, "s", "10 seconds", true, 10},
        {Kind::Duration, "s", "10 sec", true, 10},
        {Kind::Duration, "s", "10 s", true, 10},
        {Kind::Duration, "s", "10 s at gain 100", true, 10},
        {Kind::Length, "mm", "5 mmm", true, 5000},
        {Kind::Temperature, "℃", "20 °C", true, 20},
        {Kind::Duration, "hms", "3725", true, 3725},
        {Kind::Duration, "hms", "1 h", true, 3600},
        {Kind::Duration, "m", "90 s", true, 1.5},
        {Kind::Duration, "m", "1 h", true, 60},
        {Kind::Duration, "h", "1 d", true, 24},
        {Kind::Duration, "ms", "1 s", true, 1000},
        {Kind::Duration, "s", "", true, none},
        {Kind::Duration, "s", "abc", false, 0},
        {Kind::Length, "mm", "mm 5", false, 0},
        {Kind::Temperature, "℃", "  -5.5e1", true, -55},
    };
    for (const Case& c : cases) {
        const auto formatter = make(c.kind, c.unit);
        SCOPED_TRACE(std::string(kindName(c.kind)) + " in " + c.unit + ": " + c.text);
        // Starts with a leftover value so that the check below proves the formatter cleared it; an
        // invalid QVariant would pass even if it were never touched.
        QVariant value(QStringLiteral("stale"));
        EXPECT_EQ(formatter->getObjectValue(value, QString::fromUtf8(c.text)), c.ok);
        // Empty text succeeds with no value, while "abc" fails; in both cases the caller's variant
        // must end up invalid.
        if (!c.ok || std::isnan(c.expected)) {
            EXPECT_FALSE(value.isValid());
            continue;
        }
        ASSERT_EQ(value.metaType(), QMetaType::fromType<double>());
        // The relative part covers huge results such as a parsec in metres, and the absolute part
        // keeps the tolerance above zero for tiny ones.
        EXPECT_NEAR(value.toDouble(), c.expected, std::fabs(c.expected) * 1e-13 + 1e-12);
    }
}

TEST_F(QuantityFormattersTest, ConversionTextReadsBackAtFullPrecision) {
    // What the property merge uses to convert between units: no rounding to the decimals.
    const auto metres = make(Kind::Length, "m", 0);
    // With no decimals the display text would be "1 m"; reading that back would turn 0.53 m into
    // 1000 mm instead of 530.
    EXPECT_EQ(metres->conversionString(0.53), QStringLiteral("0.53 m"));
    const auto millimetres = make(Kind::Length, "mm", 0);
    QVariant value;
    ASSERT_TRUE(millimetres->getObjectValue(value, metres->conversionString(0.53)));
    EXPECT_NEAR(value.toDouble(), 530, 1e-9);

    const auto seconds = make(Kind::Duration, "s", 0);
    const auto clock = make(Kind::Duration, "hms", 0);
    // The clock text would lose the half second, so conversionString must carry it in another
    // form. 3725.5 has an exact binary value, which allows a comparison without tolerance.
    ASSERT_TRUE(seconds->getObjectValue(value, clock->conversionString(3725.5)));
    EXPECT_EQ(value.toDouble(), 3725.5);
}

} // namespace
} // namespace nl
