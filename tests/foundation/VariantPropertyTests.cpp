/*
 * Checks how VariantProperty turns a name and a raw value into a typed property, and how it
 * prints, compares and hashes the result. A table of expected records is first held against the
 * program's own table. The later tests follow values through three entrances: an object, a text
 * read for its name, and mergeProperty, which builds on an earlier property and can convert units.
 * Formatters take settings from the user defaults, and the plain number formatter also follows
 * Qt's process-wide default locale, so both must be in place before a formatter is used.
 */
#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/AreaFormatter.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/DurationFormatter.h"
#include "foundation/formatters/LengthFormatter.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/formatters/NumberFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "foundation/values/VariantProperty.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <numbers>
#include <typeinfo>
#include <utility>
#include <vector>

#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

// GoogleTest builds a new fixture object for each test, so m_defaults exists before the test body
// asks for a formatter and goes away after the body has ended.
class StandardPropertiesTest : public ::testing::Test {
protected:
    ScopedStandardUserDefaults m_defaults; // the formatters of the table read their defaults here
};

// Holds the same member as the fixture above. The separate class gives the tests on values a suite
// name of their own, so they can be filtered apart from the table tests.
class VariantPropertyTest : public ::testing::Test {
protected:
    ScopedStandardUserDefaults m_defaults; // the formatters of the table read their defaults here
};

// The zone is fixed to UTC, so the expected texts and dates do not shift with the zone of the
// machine. Left-out time parts are zero: utc(2021, 3, 4) is midnight, which the date merging test
// relies on.
QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

using Property = std::shared_ptr<VariantProperty>;

// The plain number formatter follows the current locale; these tests read and show numbers in C.
class ScopedCLocale {
public:
    // Members are initialized before this body runs, so m_previous already holds the old default
    // when the C locale replaces it.
    ScopedCLocale() { QLocale::setDefault(QLocale::c()); }
    ~ScopedCLocale() { QLocale::setDefault(m_previous); }

private:
    // A default-constructed QLocale takes the default locale of that moment, so this member needs
    // no initializer. It must stay a member: a QLocale first made in the destructor would only see
    // the C locale.
    QLocale m_previous;
};

// The standard table as the rest of the program relies on it: every name with its type, the
// formatter class, and the unit and decimals that formatter carries (null unit / -1 decimals:
// the formatter keeps its own).
struct Standard {
    const char* name;
    // Written as a bare number, so renumbering the VariantType constants breaks the table test.
    // The tests below tie the numbers to constants: 1 is VariantTypeBool, 8 UInt32, 11 Float64, 13
    // Point64, 14 Size64, 15 Rect64, 16 String, 17 AttrString and 18 DateTime.
    std::int64_t type;
    // A pointer, because type_info cannot be copied and some names have no formatter. The
    // pointed-to objects live until the program ends, so the table may keep their addresses.
    const std::type_info* formatter;
    // UTF-8, since units such as "mm²" are not ASCII; it has to be read with fromUtf8, while name
    // is read with fromLatin1.
    const char* unit;
    int decimals;
};

// These short names keep the table rows narrow. They are visible to the rest of the namespace, so
// a local variable of the same name, such as duration in the defaults test, hides the one here.
const std::type_info* const noFormatter = nullptr;
const std::type_info* const duration = &typeid(DurationFormatter);
const std::type_info* const temperature = &typeid(TemperatureFormatter);
const std::type_info* const area = &typeid(AreaFormatter);
const std::type_info* const length = &typeid(LengthFormatter);
const std::type_info* const angle = &typeid(AngleFormatter);
const std::type_info* const number = &typeid(NumberFormatter);
const std::type_info* const ra = &typeid(RightAscensionFormatter);
const std::type_info* const dec = &typeid(DeclinationFormatter);

const Standard standardNames[] = {
    {"isAvailable", 1, noFormatter, nullptr, -1},
    {"isManaged", 1, noFormatter, nullptr, -1},
    {"isCompressed", 1, noFormatter, nullptr, -1},
    {"visible", 1, noFormatter, nullptr, -1},
    {"locked", 1, noFormatter, nullptr, -1},
    {"bayerPattern", 1, noFormatter, nullptr, -1},
    {"constellation", 8, noFormatter, nullptr, -1},
    {"totalExposureCount", 8, noFormatter, nullptr, -1},
    {"exposureStateCCD", 8, noFormatter, nullptr, -1},
    {"numberOfExposures", 8, noFormatter, nullptr, -1},
    {"readoutModeCCD", 8, noFormatter, nullptr, -1},
    {"fileSize", 8, noFormatter, nullptr, -1},
    {"subType", 8, noFormatter, nullptr, -1},
    {"type", 8, noFormatter, nullptr, -1},
    {"blendMode", 8, noFormatter, nullptr, -1},
    {"imageSearchType", 8, noFormatter, nullptr, -1},
    {"airmass", 11, noFormatter, nullptr, -1},
    {"gain", 11, noFormatter, nullptr, -1},
    {"isoSpeed", 11, noFormatter, nullptr, -1},
    {"responseFactorCCD", 11, noFormatter, nullptr, -1},
    {"storageScale", 11, noFormatter, nullptr, -1},
    {"weight", 11, noFormatter, nullptr, -1},
    {"opacity", 11, noFormatter, nullptr, -1},
    {"apertureRadius", 11, noFormatter, nullptr, -1},
    {"annulusGap", 11, noFormatter, nullptr, -1},
    {"annulusWidth", 11, noFormatter, nullptr, -1},
    {"centroidSensitivity", 11, noFormatter, nullptr, -1},
    {"bandpassReferenceValue", 11, noFormatter, nullptr, -1},
    {"bandpassHighValue", 11, noFormatter, nullptr, -1},
    {"bandpassLowValue", 11, noFormatter, nullptr, -1},
    {"masterMedian", 11, noFormatter, nullptr, 2},
    {"masterHFD", 11, noFormatter, nullptr, 2},
    {"exposureDuration", 11, duration, nullptr, -1},
    {"totalExposureDuration", 11, duration, nullptr, -1},
    {"individualExposureDuration", 11, duration, nullptr, -1},
    {"trackingExposureDuration", 11, duration, nullptr, -1},
    {"temperature", 11, temperature, nullptr, -1},
    {"temperatureSetpoint", 11, temperature, nullptr, -1},
    {"apertureArea", 11, area, "mm²", -1},
    {"apertureDiameter", 11, length, "mm", -1},
    {"focalLength", 11, length, "mm", -1},
    {"altitude", 11, angle, nullptr, -1},
    {"azimuth", 11, angle, nullptr, -1},
    {"positionAngle", 11, angle, nullptr, -1},
    {"rotatorAngle", 11, angle, nullptr, -1},
    {"planarAngle", 11, angle, nullptr, -1},
    {"angle", 11, angle, nullptr, -1},
    {"black", 11, number, nullptr, -1},
    {"white", 11, number, nullptr, -1},
    {"pedestal", 11, number, nullptr, -1},
    {"saturation", 11, number, nullptr, -1},
    {"storageBlank", 11, number, nullptr, -1},
    {"storageZero", 11, number, nullptr, -1},
    {"rightAscension", 11, ra, nullptr, -1},
    {"rightAscension1", 11, ra, nullptr, 2},
    {"rightAscension2", 11, ra, nullptr, 2},
    {"declination", 11, dec, nullptr, -1},
    {"declination1", 11, dec, nullptr, 2},
    {"declination2", 11, dec, nullptr, 2},
    {"angularDistance", 11, dec, nullptr, 2},
    {"longitude", 11, dec, nullptr, -1},
    {"latitude", 11, dec, nullptr, -1},
    {"crpix", 13, noFormatter, nullptr, -1},
    {"crval", 13, noFormatter, nullptr, -1},
    {"binning", 14, noFormatter, nullptr, -1},
    {"size", 14, noFormatter, nullptr, -1},
    {"canvasSize", 14, noFormatter, nullptr, -1},
    {"pixelScaleSize", 14, noFormatter, "deg", -1},
    {"pixelSize", 14, length, "micron", -1},
    {"subframe", 15, noFormatter, nullptr, -1},
    {"bounds", 15, noFormatter, nullptr, -1},
    {"cameraName", 16, noFormatter, nullptr, -1},
    {"filterName", 16, noFormatter, nullptr, -1},
    {"guiding", 16, noFormatter, nullptr, -1},
    {"history", 16, noFormatter, nullptr, -1},
    {"imageType", 16, noFormatter, nullptr, -1},
    {"name", 16, noFormatter, nullptr, -1},
    {"objectName", 16, noFormatter, nullptr, -1},
    {"observationSoftware", 16, noFormatter, nullptr, -1},
    {"observatoryName", 16, noFormatter, nullptr, -1},
    {"observerName", 16, noFormatter, nullptr, -1},
    {"processingSoftware", 16, noFormatter, nullptr, -1},
    {"telescopeName", 16, noFormatter, nullptr, -1},
    {"url", 16, noFormatter, nullptr, -1},
    {"wcs", 16, noFormatter, nullptr, -1},
    {"debayerPattern", 16, noFormatter, nullptr, -1},
    {"checksum", 16, noFormatter, nullptr, -1},
    {"pixelDataHash", 16, noFormatter, nullptr, -1},
    {"uuid", 16, noFormatter, nullptr, -1},
    {"equinox", 16, noFormatter, nullptr, -1},
    {"coordinateReferenceFrame", 16, noFormatter, nullptr, -1},
    {"coordinateProjection", 16, noFormatter, nullptr, -1},
    {"cd", 16, noFormatter, nullptr, -1},
    {"ctype", 16, noFormatter, nullptr, -1},
    {"bandpassReferenceValueUnit", 16, noFormatter, nullptr, -1},
    {"processing", 16, noFormatter, nullptr, -1},
    {"instrumentAperture", 16, noFormatter, nullptr, -1},
    {"fileName", 16, noFormatter, nullptr, -1},
    {"previewURL", 16, noFormatter, nullptr, -1},
    {"dataId", 16, noFormatter, nullptr, -1},
    {"notes", 17, noFormatter, nullptr, -1},
    {"midExposureDateTime", 18, noFormatter, nullptr, -1},
    {"exposureDate", 18, noFormatter, nullptr, -1},
    {"createdDate", 18, noFormatter, nullptr, -1},
    {"fileModifiedDate", 18, noFormatter, nullptr, -1},
    {"modifiedDate", 18, noFormatter, nullptr, -1},
    {"fileCreatedDate", 18, noFormatter, nullptr, -1},
};

TEST_F(StandardPropertiesTest, EveryNameCarriesItsTypeFormatterUnitAndDecimals) {
    // Catches a row dropped from the table above by accident, which the loop alone would not
    // notice. A name known to the program but not listed here is not detected.
    ASSERT_EQ(std::size(standardNames), 107u);
    for (const Standard& s : standardNames) {
        const QString name = QString::fromLatin1(s.name);
        SCOPED_TRACE(s.name);
        const VariantProperty::StandardRecord* record = VariantProperty::standardRecord(name);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->type, s.type);
        // The type is asked for twice, through the record and through the path lookup, so the two
        // ways cannot drift apart. A name without a dot is a path that stands for the whole
        // property.
        EXPECT_EQ(VariantProperty::variantTypeForPath(name), s.type);
        // QString's == treats a null and an empty string as equal, so this line does not tell them
        // apart. The test of unknown names uses isNull for that.
        EXPECT_EQ(VariantProperty::unitForName(name), s.unit ? QString::fromUtf8(s.unit) : QString());
        EXPECT_EQ(record->decimals, s.decimals);

        // From here on the formatter object itself is examined, because a correct record does not
        // prove that its unit and decimals reached the formatter.
        const auto formatter = VariantProperty::formatterForName(name);
        if (!s.formatter) {
            EXPECT_EQ(formatter, nullptr);
            continue;
        }
        ASSERT_NE(formatter, nullptr);
        // For a polymorphic object typeid gives the dynamic class, and the comparison is exact: a
        // class derived from the expected one would fail too.
        EXPECT_EQ(typeid(*formatter), *s.formatter);
        if (s.unit) {
            EXPECT_EQ(formatter->unit(), QString::fromUtf8(s.unit));
        }
        // With -1 the formatter keeps its own decimals, which may come from the user defaults, so
        // there is no fixed number to compare with.
        if (s.decimals >= 0) {
            EXPECT_EQ(formatter->decimals(), s.decimals);
        }
    }
    // Each call makes a new formatter.
    EXPECT_NE(VariantProperty::formatterForName(QStringLiteral("focalLength")),
              VariantProperty::formatterForName(QStringLiteral("focalLength")));
}

// A path gets the type of the property named before its first dot, not the type of the field:
// "pixelSize.width" gives VariantTypeSize64 although a width is one number. Lookup is
// case-sensitive, so "pixelsize" and "FocalLength" are unknown. Unknown names give 0, a null
// record, a null formatter or a null unit, depending on the call.
TEST_F(StandardPropertiesTest, PathsAndNamesOutsideTheTable) {
    EXPECT_EQ(VariantProperty::variantTypeForPath(QStringLiteral("pixelSize.width")), VariantTypeSize64);
    EXPECT_EQ(VariantProperty::variantTypeForPath(QStringLiteral("subframe.origin.x")), VariantTypeRect64);
    EXPECT_EQ(VariantProperty::variantTypeForPath(QStringLiteral("pixelsize.width")), 0);
    EXPECT_EQ(VariantProperty::variantTypeForPath(QStringLiteral("unknownName")), 0);
    EXPECT_EQ(VariantProperty::variantTypeForPath(QString()), 0);
    EXPECT_EQ(VariantProperty::formatterForName(QStringLiteral("unknownName")), nullptr);
    EXPECT_EQ(VariantProperty::standardRecord(QStringLiteral("FocalLength")), nullptr);
    EXPECT_TRUE(VariantProperty::unitForName(QStringLiteral("unknownName")).isNull());
}

// A property's double value, or NaN without a property.
double doubleOf(const Property& property) {
    return property ? property->doubleValue() : std::nan("");
}

// Goes through the overload that takes a QVariant. Text inside a QVariant counts as an object and
// is not parsed, so "300" gives no exposureDuration here, while the same text passed as a QString
// does in the next test.
TEST_F(VariantPropertyTest, MakesStandardPropertiesFromObjects) {
    struct Case {
        const char* name;
        QVariant value;
        const char* text; // the variant's text form; null: no property
        std::int64_t type;
    };
    // Conversions follow the type of the name: 3.9 as an unsigned count is cut to 3, the flag 2
    // becomes yes, and a point map with only x gets y = 0. Day numbers are read on two scales.
    // 59000.5 is a modified Julian date, half a day after midnight, hence 12:00. 2459000.5 is a
    // Julian date: less 2400000.5 it leaves 59000.0, hence 00:00 on the same day. The 12 is
    // refused as a date.
    const Case cases[] = {
        {"cameraName", 42, "42", VariantTypeString},
        {"cameraName", 2.5, "2.5", VariantTypeString},
        {"cameraName", QStringLiteral("ZWO ASI2600"), "ZWO ASI2600", VariantTypeString},
        {"exposureDuration", QStringLiteral("300"), nullptr, 0}, // text is no number object
        {"exposureDuration", 300, "300", VariantTypeFloat64},
        {"totalExposureCount", 3.9, "3", VariantTypeUInt32},
        {"isAvailable", 2, "yes", VariantTypeBool},
        {"crpix", QVariantMap{{"x", 1}}, "{1, 0}", VariantTypePoint64},
        {"binning", QVariantMap{{"width", 2}, {"height", QStringLiteral("2")}}, "{2, 2}", VariantTypeSize64},
        {"subframe", DictionaryFromRect(Rect::make(0, 0, 640, 480)), "{{0, 0}, {640, 480}}",
         VariantTypeRect64},
        {"crpix", 1, nullptr, 0},
        {"notes", QVariant::fromValue(AttributedString(QStringLiteral("rich"))), "rich",
         VariantTypeAttrString},
        {"notes", QStringLiteral("plain"), nullptr, 0},
        {"exposureDate", utc(2021, 3, 4, 5, 6, 7), "2021-03-04 05:06:07", VariantTypeDateTime},
        {"exposureDate", 59000.5, "2020-05-31 12:00:00", VariantTypeDateTime},
        {"exposureDate", 2459000.5, "2020-05-31 00:00:00", VariantTypeDateTime},
        {"exposureDate", 12, nullptr, 0},
        {"exposureDate", QStringLiteral("2021-03-04"), nullptr, 0},
        {"unknownName", 1, nullptr, 0},
    };
    for (const Case& c : cases) {
        // A map has no string form in QVariant, so the trace of such a case shows the name alone.
        SCOPED_TRACE(std::string(c.name) + " " + c.value.toString().toStdString());
        const Property property =
            VariantProperty::propertyWithStandardName(QString::fromLatin1(c.name), c.value);
        if (!c.text) {
            EXPECT_EQ(property, nullptr);
            continue;
        }
        ASSERT_NE(property, nullptr);
        EXPECT_EQ(property->name(), QString::fromLatin1(c.name));
        EXPECT_EQ(property->variant()->type(), c.type);
        EXPECT_EQ(property->variant()->stringValue(), QString::fromUtf8(c.text));
    }
}

// Goes through the overload that takes a QString, where the text is read according to the name.
// The result is then in the unit the property is kept in, which is why "2 min" prints as 120 and
// "1.2 m" as 1200.
TEST_F(VariantPropertyTest, ParsesStandardPropertiesFromTextThroughTheirFormatters) {
    struct Case {
        const char* name;
        const char* text;
        const char* printed; // null: no property
    };
    // Some values worked out: "3 d" is 3 * 86400 = 259200 s. "12 30 45" is 12.5125 hours, times 15
    // gives 187.6875 degrees. In "-12 30 36" the sign covers all three parts: -(12 + 30/60 +
    // 36/3600) = -12.51. "300 K" is 300 - 273.15, and the long tail of digits is the rounding
    // error of that subtraction in a double, printed in full.
    const Case cases[] = {
        {"exposureDuration", "300", "300"},
        {"exposureDuration", "2 min", "120"},
        {"exposureDuration", "250 ms", "0.25"},
        {"exposureDuration", "10 seconds", "10"}, // a whole unit word: not read as days
        {"exposureDuration", "3 d", "259200"},
        {"exposureDuration", "abc", nullptr},
        {"exposureDuration", "", nullptr},
        {"focalLength", "1.2 m", "1200"},
        {"focalLength", "530", "530"},
        {"temperature", "300 K", "26.850000000000023"},
        {"rightAscension", "12 30 45", "187.6875"},
        {"declination", "-12 30 36", "-12.51"},
        {"declination", "", nullptr},
        {"black", "1000", "1000"},
        {"black", "12abc", "12"}, // the plain number formatter refuses it; the text form reads 12
        {"cameraName", "ZWO", "ZWO"},
        {"cameraName", "", ""},
        {"binning", "2 2", "{2, 2}"},
        {"isAvailable", "yes", "yes"},
        {"isAvailable", "YES", nullptr},
        {"exposureDate", "2021-03-04T05:06:07", "2021-03-04 05:06:07"},
        {"unknownName", "1", nullptr},
    };
    // Must be alive during the loop, since the formatter of "black" follows the default locale
    // each time it reads a text.
    const ScopedCLocale locale;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " \"" + c.text + '"');
        // The second argument has to be a QString. Wrapped in a QVariant it would select the
        // object overload, which refuses text for number properties.
        const Property property =
            VariantProperty::propertyWithStandardName(QString::fromLatin1(c.name), QString::fromUtf8(c.text));
        if (!c.printed) {
            EXPECT_EQ(property, nullptr);
            continue;
        }
        ASSERT_NE(property, nullptr);
        // Parsing must end in the type of the table, so a number read from text may not stay a
        // string.
        EXPECT_EQ(property->variant()->type(),
                  VariantProperty::variantTypeForPath(QString::fromLatin1(c.name)));
        EXPECT_EQ(property->variant()->stringValue(), QString::fromUtf8(c.printed));
    }
}

TEST_F(VariantPropertyTest, PlainNumbersFollowTheLocaleWithoutGrouping) {
    // Put back by hand on the last line of the test. A failed ASSERT returns at once and would
    // skip that line, leaving the German locale to later tests, so checks in between should be
    // EXPECT.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const auto formatter = VariantProperty::formatterForName(QStringLiteral("white"));
    // No decimals and no grouping: 1234567.5 gives 1234568, not 1.234.568. The next line shows
    // that a negative number rounding to zero loses its sign.
    EXPECT_EQ(formatter->stringForObjectValue(1234567.5), QStringLiteral("1234568"));
    EXPECT_EQ(formatter->stringForObjectValue(-0.4), QStringLiteral("0"));
    QVariant value;
    // The comma is the decimal sign in German, so "12,5" is 12.5. The dot would be a group
    // separator, and the formatter refuses "1.500" rather than reading it as 1500 or 1.5.
    EXPECT_TRUE(formatter->getObjectValue(value, QStringLiteral("12,5")));
    EXPECT_EQ(value.toDouble(), 12.5);
    EXPECT_FALSE(formatter->getObjectValue(value, QStringLiteral("1.500"))); // no group separators
    // Text from files that the locale's formatter refuses is still read in its locale-free form.
    EXPECT_EQ(
        doubleOf(VariantProperty::mergeProperty(nullptr, QStringLiteral("white"), QStringLiteral("1.5"))),
        1.5);
    QLocale::setDefault(previous);
}

// The first value wins for a property merged as a whole, so among repeated values the order of the
// calls decides. Single fields of points, sizes and rectangles behave differently, as do dates;
// both have their own tests below.
TEST_F(VariantPropertyTest, MergeKeepsTheFirstValueOfAWholeProperty) {
    const Property first =
        VariantProperty::mergeProperty(nullptr, QStringLiteral("exposureDuration"), QStringLiteral("300"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->variant()->type(), VariantTypeFloat64);
    EXPECT_EQ(first->doubleValue(), 300);

    const Property second =
        VariantProperty::mergeProperty(first, QStringLiteral("exposureDuration"), QStringLiteral("600"));
    // Comparing shared pointers compares addresses: the very same object comes back, not an equal
    // copy. The next line shows that it was not changed either.
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->doubleValue(), 300);

    // Numbers, text and unknown names.
    EXPECT_EQ(doubleOf(VariantProperty::mergeProperty(nullptr, QStringLiteral("gain"), 139)), 139);
    EXPECT_EQ(doubleOf(VariantProperty::mergeProperty(nullptr, QStringLiteral("exposureDuration"),
                                                      QStringLiteral("10 seconds"))),
              10);
    EXPECT_EQ(VariantProperty::mergeProperty(nullptr, QStringLiteral("objectName"), QStringLiteral("M 31"))
                  ->variant()
                  ->stringValue(),
              QStringLiteral("M 31"));
    // An unknown name gives no property for an object or for a text, so both overloads are tried.
    EXPECT_EQ(VariantProperty::mergeProperty(nullptr, QStringLiteral("unknownName"), 1), nullptr);
    EXPECT_EQ(VariantProperty::mergeProperty(nullptr, QStringLiteral("unknownName"), QStringLiteral("1")),
              nullptr);
}

// The unit is given apart from the value here, and the property's own formatter interprets it.
// That is why "m" means metres for focalLength but minutes for exposureDuration.
TEST_F(VariantPropertyTest, MergeConvertsUnitsAtFullPrecision) {
    struct Case {
        const char* path;
        QVariant value;
        const char* unit;
        double expected;
    };
    // Some values worked out: 0.0025 m² times 1000000 is 2500 mm². -4 ℉ is (-4 - 32) * 5 / 9 =
    // -20. 90′ divided by 60 is 1.5 degrees. A pixelSize is kept in microns, so 72 dpi is one
    // inch, 25400 microns, divided by 72, or 352.777… The unit "hms" leaves the number of seconds
    // as it is.
    const Case cases[] = {
        // Earlier versions rounded to the formatter's decimals first: 0.53 m became 1000 mm.
        {"focalLength", 0.53, "m", 530},
        {"focalLength", 1.2, "m", 1200},
        {"focalLength", QStringLiteral("1.2"), "m", 1200},
        {"focalLength", 1200.25, "mm", 1200.25}, // its own unit: taken exactly as given
        {"apertureDiameter", 8, "cm", 80},
        {"apertureArea", 0.0025, "m²", 2500},
        {"exposureDuration", 2, "m", 120},
        {"exposureDuration", 0.5, "h", 1800},
        {"exposureDuration", 250, "ms", 0.25},
        {"exposureDuration", 3725.5, "hms", 3725.5},
        {"temperature", 300, "K", 26.85},
        {"temperature", -4, "℉", -20},
        {"angle", 90, "′", 1.5},
        {"angle", std::numbers::pi, "rad", 180},
        {"pixelSize.width", 72, "dpi", 352.77777777777777},
        {"pixelSize.width", 0.00376, "mm", 3.76},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.unit);
        // Created anew for each case, so a message can only come from the merge of that case.
        devlog::ScopedCapture capture;
        const Property property = VariantProperty::mergeProperty(nullptr, QString::fromLatin1(c.path),
                                                                 c.value, QString::fromUtf8(c.unit));
        ASSERT_NE(property, nullptr);
        // Merging "pixelSize.width" yields a whole size with one field set, so the number has to
        // be taken from its width and not from doubleValue.
        const double value = property->variant()->type() == VariantTypeSize64
                                 ? property->variant()->sizeValue().width
                                 : property->doubleValue();
        // The tolerance is relative: for 1200 it is 1.2e-9, enough for floating-point noise but
        // far too small to hide rounding to a formatter's decimals. A case expecting 0 would have
        // to match exactly.
        EXPECT_NEAR(value, c.expected, std::fabs(c.expected) * 1e-12);
        EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
    }
}

TEST_F(VariantPropertyTest, MergeLogsWhyAUnitOrTextWasNotUsed) {
    struct Case {
        const char* path;
        QVariant value;
        const char* unit;
        const char* line;
        // NaN also marks the focalLength case, whose input is itself NaN. There the check passes
        // with or without a property, because doubleOf returns NaN for both.
        double kept; // the value of the result; NaN: no property
    };
    // Two outcomes must be kept apart. If the unit cannot be used, it is ignored and the number is
    // stored as given: 187.5 with "h" stays 187.5 and is not multiplied by 15. If the conversion
    // or the reading of the text itself fails, no usable value results. The log line names the
    // property and, in these cases, the value.
    const Case cases[] = {
        {"rightAscension", 187.5, "h",
         "Unit 'h' for property 'rightAscension' ignored because property does not support units", 187.5},
        {"black", 100, "adu",
         "Unit 'adu' for property 'black' ignored because property does not support units", 100},
        {"gain", 139, "e-/adu",
         "Unit 'e-/adu' for property 'gain' ignored because property has no associated formatter", 139},
        {"focalLength", std::nan(""), "m",
         "Unit 'm' conversion for property 'focalLength' value failed: nan m", std::nan("")},
        {"exposureDuration", QStringLiteral("abc"), nullptr,
         "Conversion for property 'exposureDuration' value failed: abc", std::nan("")},
        {"declination", QStringLiteral("north"), nullptr,
         "Conversion for property 'declination' value failed: north", std::nan("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        devlog::ScopedCapture capture;
        // A null unit becomes a null QString, which stands for no unit, so a failing text is
        // reported without the word Unit.
        const Property property = VariantProperty::mergeProperty(
            nullptr, QString::fromLatin1(c.path), c.value, c.unit ? QString::fromUtf8(c.unit) : QString());
        // The whole list is compared, so a second message or a repeated one fails as well.
        EXPECT_EQ(capture.messages(), QStringList{QString::fromUtf8(c.line)});
        // Text that cannot be read must give no property at all. The meta type tells these cases
        // from the numeric NaN, for which a property holding NaN is accepted too.
        if (std::isnan(c.kept) && c.value.metaType() == QMetaType::fromType<QString>())
            EXPECT_EQ(property, nullptr);
        else if (std::isnan(c.kept))
            EXPECT_TRUE(std::isnan(doubleOf(property)));
        else
            EXPECT_EQ(doubleOf(property), c.kept);
    }
    // "cameraName" with a unit: the text is kept, the unit refused.
    devlog::ScopedCapture capture;
    const Property camera = VariantProperty::mergeProperty(nullptr, QStringLiteral("cameraName"),
                                                           QStringLiteral("ZWO"), QStringLiteral("mm"));
    EXPECT_EQ(
        capture.messages(),
        QStringList{QStringLiteral(
            "Unit 'mm' for property 'cameraName' ignored because property has no associated formatter")});
    EXPECT_EQ(camera->variant()->stringValue(), QStringLiteral("ZWO"));
    // A value that is no number cannot be converted.
    devlog::ScopedCapture second;
    // A date is neither a number nor a text that could be shown, so this message ends after
    // "failed" without a value. The new capture is needed because the earlier one is still in
    // scope and already holds the camera message.
    const Property date = VariantProperty::mergeProperty(nullptr, QStringLiteral("focalLength"),
                                                         utc(2021, 1, 1), QStringLiteral("m"));
    EXPECT_EQ(second.messages(),
              QStringList{QStringLiteral("Unit 'm' conversion for property 'focalLength' value failed")});
    EXPECT_EQ(date, nullptr);
}

// Each path names a property and, after the dot, the field to set. Fields not set so far are 0,
// and a later value for the same field replaces the earlier one, unlike the first-value rule for
// whole properties.
TEST_F(VariantPropertyTest, MergeBuildsPointsSizesAndRectanglesFieldByField) {
    struct Step {
        const char* path;
        QVariant value;
    };
    // The steps run in order on one property, and only the result of the last one is checked.
    struct Case {
        std::vector<Step> steps;
        const char* expected; // the text form of the result of the last step; null: no property
    };
    const Case cases[] = {
        {{{"pixelSize.width", QStringLiteral("3.76")}, {"pixelSize.height", QStringLiteral("3.76")}},
         "{3.76, 3.76}"},
        {{{"pixelSize.", QStringLiteral("5")}}, "{5, 5}"},
        {{{"pixelSize.width", QStringLiteral("0.005 mm")}}, "{5, 0}"}, // read by the length formatter
        {{{"pixelSize.height", 4}, {"pixelSize.bogus", 9}}, "{0, 4}"},
        {{{"binning.width", 2}, {"binning.height", 2}, {"binning.width", 3}}, "{3, 2}"},
        {{{"crpix.x", QStringLiteral("1024.5")}, {"crpix.y", 768}}, "{1024.5, 768}"},
        {{{"crval.", -1}}, "{-1, -1}"},
        {{{"subframe.origin.x", 10}}, "{{10, 0}, {0, 0}}"},
        {{{"subframe.size.", 20}}, "{{0, 0}, {20, 20}}"},
        {{{"subframe.origin.", 3}, {"subframe.size.width", 640}, {"subframe.size.height", 480}},
         "{{3, 3}, {640, 480}}"},
        {{{"subframe.origin.x", 1}, {"subframe.origin", 5}}, "{{1, 0}, {0, 0}}"}, // names no field
        {{{"subframe.origin.x", 1}, {"subframe.corner.x", 5}}, "{{1, 0}, {0, 0}}"},
        {{{"pixelSize.width", QStringLiteral("wide")}}, nullptr},
        {{{"pixelSize.width", utc(2021, 1, 1)}}, nullptr},
        {{{"exposureDuration.x", 1}}, nullptr},
        {{{"cameraName.x", QStringLiteral("a")}}, nullptr},
    };
    for (const Case& c : cases) {
        Property property;
        // The result of each step is the starting point of the next; the first step starts from
        // null and so has to create the property.
        for (const Step& step : c.steps)
            property = VariantProperty::mergeProperty(property, QString::fromLatin1(step.path), step.value);
        SCOPED_TRACE(c.steps.back().path);
        if (!c.expected) {
            EXPECT_EQ(property, nullptr);
            continue;
        }
        ASSERT_NE(property, nullptr);
        // The name is the part before the first dot: "subframe.origin.x" gives "subframe". The
        // field must not become part of the name, or later lookups of type and formatter would
        // fail.
        EXPECT_EQ(property->name(), QString::fromLatin1(c.steps.front().path).section(u'.', 0, 0));
        EXPECT_EQ(property->variant()->stringValue(), QString::fromLatin1(c.expected));
    }
}

// Dates are the exception to the first-value rule, because a day and a clock time may arrive as
// two separate values and are joined into one.
TEST_F(VariantPropertyTest, MergeJoinsTheDateAndTimeOfAnObservation) {
    const QDateTime day = utc(2021, 3, 4);
    // A time without a day is written as 1 January of the year 1, while a day without a time is
    // written as midnight. From these two forms the merge sees which half each value supplies.
    const QDateTime time = utc(1, 1, 1, 22, 15, 30);
    const QDateTime merged = utc(2021, 3, 4, 22, 15, 30);
    // Both orders are tried, since either half may come first, and they must give the same moment.
    for (const auto& [first, second] : {std::pair(day, time), std::pair(time, day)}) {
        const Property a = VariantProperty::mergeProperty(nullptr, QStringLiteral("exposureDate"), first);
        const Property b = VariantProperty::mergeProperty(a, QStringLiteral("exposureDate"), second);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->variant()->dateValue(), merged);
    }
    // As text, the way header cards give them.
    Property property =
        VariantProperty::mergeProperty(nullptr, QStringLiteral("exposureDate"), QStringLiteral("2021-03-04"));
    property =
        VariantProperty::mergeProperty(property, QStringLiteral("exposureDate"), QStringLiteral("22:15:30"));
    EXPECT_EQ(property->variant()->stringValue(), QStringLiteral("2021-03-04 22:15:30"));

    // A value that is no date leaves the date already there.
    const Property kept = VariantProperty::mergeProperty(property, QStringLiteral("exposureDate"), 12);
    EXPECT_EQ(kept, property);
    EXPECT_EQ(
        VariantProperty::mergeProperty(property, QStringLiteral("exposureDate"), QStringLiteral("never")),
        nullptr);
}

TEST_F(VariantPropertyTest, UnitsAndDecimalsOfTheUsersDefaultsApplyWhereTheTableHasNone) {
    // The value comes first and the key second. The defaults have to be written before
    // formatterForName is called, because the formatter takes its unit and decimals from them.
    m_defaults.defaults()->setString(QStringLiteral("m"), QStringLiteral("DurationFormatterUnit"));
    m_defaults.defaults()->setString(QStringLiteral("m"), QStringLiteral("LengthFormatterUnit"));
    m_defaults.defaults()->setInteger(2, QStringLiteral("LengthFormatterDecimals"));

    // The table has no unit for exposureDuration, so the default applies. For focalLength the
    // table names "mm", yet its decimals are -1, so there the default for decimals still comes
    // through.
    const auto duration = VariantProperty::formatterForName(QStringLiteral("exposureDuration"));
    EXPECT_EQ(duration->unit(), QStringLiteral("m"));
    const auto focalLength = VariantProperty::formatterForName(QStringLiteral("focalLength"));
    EXPECT_EQ(focalLength->unit(), QStringLiteral("mm")); // the table's unit wins
    EXPECT_EQ(focalLength->decimals(), 2);

    // Durations are then kept in minutes.
    EXPECT_EQ(doubleOf(VariantProperty::mergeProperty(nullptr, QStringLiteral("exposureDuration"),
                                                      QStringLiteral("2 h"))),
              120);
    // 30 s are converted to the unit now in force: 30 / 60 = 0.5 minutes. The number stored for a
    // duration therefore depends on the user's default unit.
    EXPECT_EQ(doubleOf(VariantProperty::mergeProperty(nullptr, QStringLiteral("exposureDuration"), 30,
                                                      QStringLiteral("s"))),
              0.5);
    // The variant is taken to be in the formatter's unit already, so 530 is not converted; only
    // the two decimals and the unit are added.
    const VariantProperty focal(QStringLiteral("focalLength"), Variant::variantWithDouble(530));
    EXPECT_EQ(focal.formattedStringValue(), QStringLiteral("530.00 mm"));
}

TEST_F(VariantPropertyTest, FormattedValuesUseTheNamesFormatter) {
    struct Case {
        const char* name;
        std::shared_ptr<Variant> variant;
        const char* text; // null: no text
    };
    const ScopedCLocale locale;
    // Some values worked out: 187.6875 / 15 = 12.5125 hours, or 12h 30m 45s. For 12.51 degrees,
    // 0.51 * 60 = 30.6 minutes and 0.6 * 60 = 36 seconds. A duration picks a fitting unit, so 0.25
    // s prints as 250 ms. A tie rounds to the even number, so 2.5 prints as 2. Names without a
    // formatter fall back to a text made from the variant, as "anything" does with 7.
    const Case cases[] = {
        {"binning", Variant::variantWithSize({2, 2}), "2 x 2"},
        {"crpix", Variant::variantWithPoint({1024.5, 768}), "1024.50 x 768.00"},
        {"subframe", Variant::variantWithRect(Rect::make(0, 0, 640, 480)), "{{0, 0}, {640, 480}}"},
        {"exposureDuration", Variant::variantWithDouble(0.25), "250 ms"},
        {"rightAscension", Variant::variantWithDouble(187.6875), "12h 30m 45.00s"},
        {"declination2", Variant::variantWithDouble(-12.51), "-12° 30′ 36.00″"},
        {"focalLength", Variant::variantWithDouble(1200), "1200 mm"},
        {"white", Variant::variantWithDouble(65535.4), "65535"},
        {"white", Variant::variantWithDouble(2.5), "2"},
        {"airmass", Variant::variantWithDouble(1.25), "1.25"},
        {"cameraName", Variant::variantWithString(QStringLiteral("ZWO")), "ZWO"},
        {"notes", Variant::variantWithAttributedString(AttributedString(QStringLiteral("rich"))), "rich"},
        {"exposureDate", Variant::variantWithDate(utc(2021, 3, 4, 5, 6, 7)), "2021-03-04 05:06:07"},
        {"anything", Variant::variantWithInt32(7), "7"},
        {"anything", Variant::variantWithVector(NLFVector(QByteArray(4, 0), 1, VariantTypeFloat32Vector)),
         nullptr},
        {"anything", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VariantProperty property(QString::fromLatin1(c.name), c.variant);
        const QString text = property.formattedStringValue();
        // isNull is stricter than comparing with an empty string: a vector or a missing variant
        // must give no text, not an empty one.
        if (c.text)
            EXPECT_EQ(text, QString::fromUtf8(c.text));
        else
            EXPECT_TRUE(text.isNull());
    }
}

TEST_F(VariantPropertyTest, TypedAccessorsEqualityHashAndDescription) {
    VariantProperty property;
    // A new property has no variant, and reading a number from it gives 0 instead of failing.
    EXPECT_EQ(property.doubleValue(), 0);
    property.setName(QStringLiteral("gain"));
    property.setDoubleValue(2.5);
    EXPECT_EQ(property.variant()->type(), VariantTypeFloat64);
    EXPECT_EQ(property.doubleValue(), 2.5);
    // Each setter replaces the variant together with its type, so the type follows the last setter
    // called and not the type the table lists for "gain".
    property.setUint32Value(7);
    EXPECT_EQ(property.variant()->type(), VariantTypeUInt32);
    EXPECT_EQ(property.uint32Value(), 7u);
    property.setBoolValue(true);
    EXPECT_EQ(property.variant()->type(), VariantTypeBool);
    EXPECT_TRUE(property.boolValue());
    EXPECT_EQ(property.description(), QStringLiteral("gain: 'yes' (type 'bool')"));

    const auto a = VariantProperty::propertyWithName(QStringLiteral("gain"), Variant::variantWithDouble(1));
    const auto b = VariantProperty::propertyWithName(QStringLiteral("gain"), Variant::variantWithDouble(1));
    const auto otherName =
        VariantProperty::propertyWithName(QStringLiteral("weight"), Variant::variantWithDouble(1));
    // Same name and same number as a, but another variant type, which is enough to make the two
    // unequal.
    const auto otherType =
        VariantProperty::propertyWithName(QStringLiteral("gain"), Variant::variantWithFloat(1));
    const auto noVariant = VariantProperty::propertyWithName(QStringLiteral("gain"), nullptr);
    EXPECT_TRUE(a->isEqualToVariantProperty(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqualToVariantProperty(otherName.get()));
    EXPECT_FALSE(a->isEqualToVariantProperty(otherType.get()));
    EXPECT_FALSE(a->isEqualToVariantProperty(noVariant.get()));
    EXPECT_FALSE(noVariant->isEqualToVariantProperty(a.get()));
    // Two missing variants count as equal if the names match, while the two lines before show that
    // one missing variant makes the properties unequal from either side.
    EXPECT_TRUE(noVariant->isEqualToVariantProperty(
        VariantProperty::propertyWithName(QStringLiteral("gain"), nullptr).get()));
    EXPECT_FALSE(a->isEqualToVariantProperty(nullptr));
    EXPECT_TRUE(VariantProperty().isEqualToVariantProperty(std::make_shared<VariantProperty>().get()));
    // (31 h(name) + 961 or 961) + h(variant).
    EXPECT_EQ(VariantProperty().hash(), std::size_t(961));
    // The seed 0 has to match the one hash() uses for the name. Without a variant the sum simply
    // ends after 961, so this is the name's share alone.
    EXPECT_EQ(noVariant->hash(), 31 * std::size_t(qHash(QStringLiteral("gain"), 0)) + 961);
    // The variant's hash is added on top of the name's share. The variant is built anew here, so
    // the hash has to depend on its content and not on its address, or equal properties would hash
    // differently.
    EXPECT_EQ(a->hash(), noVariant->hash() + Variant::variantWithDouble(1)->hash());
    EXPECT_EQ(noVariant->description(), QStringLiteral("gain: (null)"));
}

} // namespace
} // namespace nl
