/*
 * Checks the table that links FITS keywords to image properties, and the two steps built on it:
 * reducing a keyword list to the best keyword per property, and applying a list to an MOImage. The
 * first tests look at the table and the reduction by themselves. The later ones share a fixture
 * that runs applyFITSKeywords on a fresh image and then reads back its properties, so they also
 * cover units, dates, coordinates and frame types. Expected values are worked out by hand and
 * written into the case tables.
 */
#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "image/MOImage.h"
#include "image/fits/FITSKeywordTable.h"
#include "support/QtPrinters.h"

#include <QDateTime>
#include <QSet>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace fits_keyword_table;

// Takes the value in FITS syntax: strings carry their own single quotes, numbers and logicals
// stand bare. Without a comment argument the keyword gets a null QString.
FITSKeyword kw(const char* name, const char* value, const char* comment = nullptr) {
    return FITSKeyword(QString::fromLatin1(name), QString::fromLatin1(value),
                       comment ? QString::fromLatin1(comment) : QString());
}

// Keeps order and duplicates, so comparing the result with an expected list checks the sequence as
// well as the membership.
QStringList names(const QList<FITSKeyword>& keywords) {
    QStringList result;
    for (const FITSKeyword& keyword : keywords)
        result << keyword.name();
    return result;
}

// Two maps are checked against each other: keywords leads from a name to its entry (property and
// priority), attributes from a property path to its best keyword. The sizes are pinned, so a
// keyword or property added to the table needs new numbers here, in the priority count below too.
TEST(FITSKeywordTable, HoldsEveryKeywordOnceWithItsRowOrder) {
    const auto& keywords = transformableKeywords();
    const auto& attributes = transformableAttributes();
    EXPECT_EQ(keywords.size(), 114);
    EXPECT_EQ(attributes.size(), 51);
    EXPECT_EQ(propertyPaths().size(), 51);

    // Collects the priorities as a set, in which equal ones collapse.
    QSet<unsigned> priorities;
    for (auto it = keywords.cbegin(); it != keywords.cend(); ++it) {
        // The entry repeats its own map key, and the two must not drift apart.
        EXPECT_EQ(it->key, it.key());
        priorities.insert(it->priority);
        // The row's best keyword has the smallest priority of its row.
        EXPECT_LE(keywords.value(attributes.value(it->property)).priority, it->priority)
            << it.key().toStdString();
    }
    // A size below 114 means that two keywords share a priority, which would leave the choice
    // between them undecided.
    EXPECT_EQ(priorities.size(), 114);

    // Samples of the path-to-keyword map. Paths are looked up as exact strings, so the trailing
    // dot of "pixelScaleSize." belongs to the key.
    const struct {
        const char* path;
        const char* best;
    } best[] = {
        {"airmass", "AIRMASS"},
        {"exposureDuration", "EXPOSURE"},
        {"exposureDate", "DATE-OBS"},
        {"declination", "DEC"},
        {"rightAscension", "OBJCTRA"},
        {"pixelScaleSize.", "PIXSCALE"},
        {"binning.width", "CCDXBIN"},
        {"pixelSize.height", "PIXHEIGH"},
        {"subframe.origin.y", "YORGSUBF"},
        {"temperature", "CCD-TEMP"},
        {"notes", "COMMENT"},
        {"debayerPattern", "BAYERPAT"},
        {"latitude", "SITELAT"},
        {"telescopeName", "TELNAME"},
        {"filterName", "FILTER"},
    };
    for (const auto& b : best)
        EXPECT_EQ(attributes.value(QString::fromLatin1(b.path)), QString::fromLatin1(b.best)) << b.path;
    // Names of several words are keys in their plain form, without the HIERARCH prefix that their
    // cards carry.
    EXPECT_EQ(keywords.value(QStringLiteral("ESO TEL GEOLAT")).property, QStringLiteral("latitude"));
    // A smaller number wins, so the exposure time is taken from EXPOSURE, then EXPTIME, then
    // ELAPTIME.
    EXPECT_LT(keywords.value(QStringLiteral("EXPOSURE")).priority,
              keywords.value(QStringLiteral("EXPTIME")).priority);
    EXPECT_LT(keywords.value(QStringLiteral("EXPTIME")).priority,
              keywords.value(QStringLiteral("ELAPTIME")).priority);
}

// Keywords without a table entry go, and so do those beaten by a better one for the same property.
// Survivors keep their input order, except that notes move to the front. Notes are also exempt
// from the contest: COMMENT and NOTES both stay, although COMMENT is the best keyword of that
// property.
TEST(FITSKeywordTable, ReducesToTheBestKeywordPerPropertyWithNotesFirst) {
    const struct {
        const char* name;
        QList<FITSKeyword> input;
        QStringList expected;
    } cases[] = {
        {"best wins", {kw("EXPTIME", "60"), kw("EXPOSURE", "120")}, {"EXPOSURE"}},
        {"alone", {kw("EXPTIME", "60")}, {"EXPTIME"}},
        {"date not joined with time",
         {kw("TIME-OBS", "'22:15:30'"), kw("DATE-OBS", "'2021-03-04'")},
         {"DATE-OBS"}},
        {"coordinates",
         {kw("RA", "10"), kw("OBJCTRA", "'10 00 00'"), kw("OBJCTDEC", "'+20'"), kw("DEC", "20")},
         {"OBJCTRA", "DEC"}},
        {"notes first, in order",
         {kw("EXPOSURE", "1"), kw("COMMENT", "", "first"), kw("NAXIS1", "10"), kw("NOTES", "'third'"),
          kw("COMMENT", "", "second")},
         {"COMMENT", "NOTES", "COMMENT", "EXPOSURE"}},
        {"unknown keywords dropped", {kw("NAXIS1", "10"), kw("SIMPLE", "T")}, {}},
        {"repeated winner kept",
         {kw("EXPOSURE", "1"), kw("EXPTIME", "2"), kw("EXPOSURE", "3")},
         {"EXPOSURE", "EXPOSURE"}},
        {"case matters", {kw("exptime", "1")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<FITSKeyword> reduced = reduceFITSKeywords(c.input);
        EXPECT_EQ(names(reduced), c.expected);
    }
    // Repeated winners keep their own values, in input order.
    const auto repeated = reduceFITSKeywords({kw("EXPOSURE", "1"), kw("EXPOSURE", "3")});
    // Fatal on purpose: the next line indexes the second element.
    ASSERT_EQ(repeated.size(), 2);
    EXPECT_EQ(repeated[1].value(), QStringLiteral("3"));
}

// The match ignores case and finds the word anywhere in the text, which is why whole file paths
// work: "embiased" contains "bias" and gives Bias. Text without a known word gives nullopt, not a
// default type.
TEST(FITSKeywordTable, NormalizesFrameTypes) {
    const struct {
        const char* text;
        std::optional<QString> type;
    } cases[] = {
        {"Dark Flat", QStringLiteral("Dark")}, // Dark is tested before Flat
        {"Flat Field", QStringLiteral("Flat")},
        {"LIGHT", QStringLiteral("Light")},
        {"/data/darks/m31_001.fits", QStringLiteral("Dark")},
        {"/home/embiased/x.fits", QStringLiteral("Bias")},
        {"Science", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeImageTypeString(QString::fromLatin1(c.text)), c.type) << c.text;
}

class FITSKeywordApplication : public ::testing::Test {
protected:
    // The image starts as Light so that a test can tell a type set by a keyword from one left
    // alone.
    std::shared_ptr<MOImage> apply(const QList<FITSKeyword>& keywords) {
        auto image = MOImage::init();
        image->setImageType(QStringLiteral("Light"));
        EXPECT_TRUE(applyFITSKeywords(*image, keywords));
        return image;
    }
    // A missing property is reported by name and returned as NaN, which also fails the caller's
    // EXPECT_NEAR instead of dereferencing an empty result.
    static double number(const MOImage& image, const char* name) {
        const auto variant = image.propertyVariant(QString::fromLatin1(name));
        EXPECT_TRUE(variant) << name;
        return variant ? variant->doubleValue() : std::nan("");
    }
};

// The unit is read from the card's comment. Minutes: 2 x 60 = 120 s. Kelvin: 263.15 - 273.15 = -10
// °C. Arcseconds per pixel: 3.6 / 3600 = 0.001 degrees. A pedestal loses its sign, so -100 becomes
// 100.
TEST_F(FITSKeywordApplication, AppliesNumbersWithUnitsFromTheComment) {
    const struct {
        const char* name;
        QList<FITSKeyword> keywords;
        const char* property;
        double expected;
    } cases[] = {
        {"best of two", {kw("EXPTIME", "60"), kw("EXPOSURE", "120")}, "exposureDuration", 120},
        {"only one", {kw("EXPTIME", "60")}, "exposureDuration", 60},
        {"minutes", {kw("EXPTIME", "2", "Exposure time in minutes")}, "exposureDuration", 120},
        {"D exponent", {kw("EXPTIME", "3.0D+02")}, "exposureDuration", 300},
        {"pedestal is positive", {kw("OFFSET", "-100")}, "pedestal", 100},
        {"kelvin", {kw("CCD-TEMP", "263.15", "[K] sensor")}, "temperature", -10},
        {"arcseconds per pixel", {kw("PIXSCALE", "3.6", "arc-secs/pixel")}, "", 0.001},
        {"microns stay", {kw("XPIXSZ", "3.76", "Pixel width in microns")}, "", 3.76},
        {"air mass", {kw("AIRMASS", "1.25")}, "airmass", 1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = apply(c.keywords);
        // The two size properties hold a width and a height, so number() does not fit them and
        // their property column is empty. The branch is picked by the case's name: renaming such a
        // case sends it to the last branch, which would look up an empty property name.
        if (QLatin1String(c.name) == QLatin1String("arcseconds per pixel")) {
            const auto size = image->propertyVariant(QStringLiteral("pixelScaleSize"));
            ASSERT_TRUE(size);
            // One PIXSCALE card fills both dimensions.
            EXPECT_NEAR(size->sizeValue().width, c.expected, 1e-12);
            EXPECT_NEAR(size->sizeValue().height, c.expected, 1e-12);
        } else if (QLatin1String(c.name) == QLatin1String("microns stay")) {
            const auto size = image->propertyVariant(QStringLiteral("pixelSize"));
            ASSERT_TRUE(size);
            EXPECT_NEAR(size->sizeValue().width, c.expected, 1e-9);
        } else {
            EXPECT_NEAR(number(*image, c.property), c.expected, 1e-6);
        }
    }

    // XPIXSZ and YPIXSZ must merge into one size without the second overwriting the first.
    // PIXSCALE has no comment here, so its 1.5 stays unconverted.
    const auto sizes =
        apply({kw("XPIXSZ", "3.76"), kw("YPIXSZ", "4.5"), kw("PIXSCALE", "1.5"), kw("NAXIS1", "10")});
    const auto pixelSize = sizes->propertyVariant(QStringLiteral("pixelSize"));
    ASSERT_TRUE(pixelSize);
    EXPECT_DOUBLE_EQ(pixelSize->sizeValue().width, 3.76);
    EXPECT_DOUBLE_EQ(pixelSize->sizeValue().height, 4.5);
    const auto scale = sizes->propertyVariant(QStringLiteral("pixelScaleSize"));
    ASSERT_TRUE(scale);
    EXPECT_DOUBLE_EQ(scale->sizeValue().width, 1.5);
    EXPECT_DOUBLE_EQ(scale->sizeValue().height, 1.5);
    // A keyword without a table entry must not turn up as a property under its own name.
    EXPECT_FALSE(sizes->hasProperty(QStringLiteral("NAXIS1")));
}

TEST_F(FITSKeywordApplication, AppliesTextsFrameTypesAndNotes) {
    // Each note ends with a newline, the blank comment adds no line, and the exposure between the
    // notes does not disturb their order.
    const auto notes = apply({kw("COMMENT", "", "first"), kw("EXPOSURE", "1"), kw("COMMENT", "", "    "),
                              kw("COMMENT", "", "second"), kw("NOTES", "'third'")});
    const auto text = notes->propertyVariant(QStringLiteral("notes"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->attributedStringValue().string(), QStringLiteral("first\nsecond\nthird\n"));

    // A recognized frame type goes to the image's own type and leaves no "imageType" property.
    const auto dark = apply({kw("IMAGETYP", "'Dark Flat'")});
    EXPECT_EQ(dark->imageType(), QStringLiteral("Dark"));
    EXPECT_FALSE(dark->hasProperty(QStringLiteral("imageType")));

    // An unrecognized type does the reverse: the image keeps the Light set by apply(), and the
    // text is stored as a property.
    const auto science = apply({kw("IMAGETYP", "'Science'")});
    EXPECT_EQ(science->imageType(), QStringLiteral("Light"));
    ASSERT_TRUE(science->propertyVariant(QStringLiteral("imageType")));
    EXPECT_EQ(science->propertyVariant(QStringLiteral("imageType"))->stringValue(),
              QStringLiteral("Science"));

    // OBJECT wins the reduction, and its placeholder text is skipped.
    EXPECT_FALSE(
        apply({kw("OBJECT", "'data'"), kw("TARGNAME", "'M31'")})->hasProperty(QStringLiteral("objectName")));
    // Padding after the name is dropped while the blank inside "M 31" stays.
    const auto named = apply({kw("OBJECT", "'M 31    '"), kw("INSTRUME", "''"), kw("TELESCOP", "'Newton'")});
    EXPECT_EQ(named->propertyVariant(QStringLiteral("objectName"))->stringValue(), QStringLiteral("M 31"));
    EXPECT_FALSE(named->hasProperty(QStringLiteral("cameraName"))); // empty strings are skipped
    EXPECT_EQ(named->propertyVariant(QStringLiteral("telescopeName"))->stringValue(),
              QStringLiteral("Newton"));

    // A logical value is merged as a boolean; the text property "guiding" keeps it as its number.
    for (const bool guiding : {true, false}) {
        const auto logical = apply({kw("GUIDING", guiding ? "T" : "F")});
        const auto value = logical->propertyVariant(QStringLiteral("guiding"));
        ASSERT_TRUE(value);
        EXPECT_EQ(value->stringValue(), guiding ? QStringLiteral("1") : QStringLiteral("0"));
    }

    // The date string names no time zone and is taken as UTC.
    const auto date = apply({kw("DATE-OBS", "'2021-03-04T22:15:30'")});
    const auto exposureDate = date->propertyVariant(QStringLiteral("exposureDate"));
    ASSERT_TRUE(exposureDate);
    EXPECT_EQ(exposureDate->dateValue(), QDateTime(QDate(2021, 3, 4), QTime(22, 15, 30), QTimeZone::utc()));
}

// reduceFITSKeywords yields DATE-OBS alone for such a pair, so the time has to come from the full
// list given to applyFITSKeywords. The cards may stand in either order, TIME-OBS beats UT even
// when UT comes first, and a time inside DATE-OBS beats both. '05/01/23' is 5 January 2023, and
// hour 25 is rejected, leaving midnight.
TEST_F(FITSKeywordApplication, CombinesADateAloneWithTheTimeCardBesideIt) {
    // The cases share one day, so they differ only in the time expected.
    const auto utc = [](int h, int m, int s, int ms) {
        return QDateTime(QDate(2023, 1, 5), QTime(h, m, s, ms), QTimeZone::utc());
    };
    const struct {
        const char* name;
        QList<FITSKeyword> keywords;
        QDateTime expected;
    } cases[] = {
        {"date and TIME-OBS",
         {kw("DATE-OBS", "'2023-01-05'"), kw("TIME-OBS", "'21:03:04.25'")},
         utc(21, 3, 4, 250)},
        {"date and UT", {kw("UT", "'21:03:04'"), kw("DATE-OBS", "'2023-01-05'")}, utc(21, 3, 4, 0)},
        {"TIME-OBS before UT",
         {kw("DATE-OBS", "'2023-01-05'"), kw("UT", "'01:00:00'"), kw("TIME-OBS", "'02:00:00'")},
         utc(2, 0, 0, 0)},
        {"old day/month/year form",
         {kw("DATE-OBS", "'05/01/23'"), kw("TIME-OBS", "'21:03:04'")},
         utc(21, 3, 4, 0)},
        {"a full date keeps its own time",
         {kw("DATE-OBS", "'2023-01-05T10:11:12.5'"), kw("TIME-OBS", "'21:03:04'")},
         utc(10, 11, 12, 500)},
        {"a date alone is 0 h", {kw("DATE-OBS", "'2023-01-05'")}, utc(0, 0, 0, 0)},
        {"a time that is not one is ignored",
         {kw("DATE-OBS", "'2023-01-05'"), kw("TIME-OBS", "'25:00:00'")},
         utc(0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = apply(c.keywords);
        const auto date = image->propertyVariant(QStringLiteral("exposureDate"));
        ASSERT_TRUE(date);
        EXPECT_EQ(date->dateValue(), c.expected)
            << date->dateValue().toString(Qt::ISODateWithMs).toStdString();
    }
}

// Sexagesimal right ascension counts hours: (5 + 35/60 + 17.30/3600) x 15 = 83.82208 degrees. A
// plain number is already in degrees and must not be multiplied by 15. For declination the minus
// sign covers the minutes and seconds too: -(5 + 23/60 + 28/3600) = -5.39111, not -4.60889.
TEST_F(FITSKeywordApplication, ReadsTheRightAscensionInHoursOrDegrees) {
    const struct {
        const char* name;
        QList<FITSKeyword> keywords;
        const char* property;
        double degrees;
    } cases[] = {
        {"sexagesimal hours", {kw("OBJCTRA", "'05 35 17.30'")}, "rightAscension", 83.8220833333},
        {"decimal degrees", {kw("OBJCTRA", "83.822083")}, "rightAscension", 83.822083},
        {"sexagesimal degrees", {kw("OBJCTDEC", "'-05 23 28.0'")}, "declination", -5.3911111111},
        {"decimal declination", {kw("OBJCTDEC", "-5.3911")}, "declination", -5.3911},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(number(*apply(c.keywords), c.property), c.degrees, 1e-6);
    }
}

} // namespace
} // namespace nl
