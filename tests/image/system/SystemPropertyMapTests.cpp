/*
 * Checks how a dictionary of image properties, with nested dictionaries such as {Exif} and {TIFF},
 * becomes a list of named variants. The tests share a sample dictionary and a helper that gathers
 * the mapped list under its names, so results can be looked up whatever order they came in. They
 * cover the mapping table, the value that arrives under each name, input that must yield nothing,
 * and the lookup of the dotted key paths in which the table's keys are written.
 */
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/system/SystemImageProperties.h"
#include "support/QtPrinters.h"

#include <map>

#include <QDateTime>
#include <QVariantList>

#include <gtest/gtest.h>

namespace nl {
namespace {

using systemimage::mapProperties;

std::map<QString, std::shared_ptr<Variant>> byName(const QVariantMap& properties) {
    std::map<QString, std::shared_ptr<Variant>> out;
    for (const auto& p : mapProperties(properties)) {
        // The assignment below would silently replace an earlier variant of the same name, so a
        // duplicate has to be reported before it is lost.
        EXPECT_FALSE(out.count(p->name())) << p->name().toStdString() << " twice";
        out[p->name()] = p->variant();
    }
    return out;
}

QVariantMap full() {
    // Values that compete or pair up differ on purpose: two dates show which source wins, two ISO
    // speeds show which element is taken, and unequal widths, heights and resolutions expose
    // swapped axes.
    return {
        {QStringLiteral("{Exif}"),
         QVariantMap{{QStringLiteral("ApertureValue"), 4.97},
                     {QStringLiteral("ExposureBiasValue"), -0.7},
                     {QStringLiteral("GainControl"), 2.0},
                     {QStringLiteral("DateTimeOriginal"), QStringLiteral("2021:03:04 05:06:07")},
                     {QStringLiteral("ExposureTime"), 0.004},
                     {QStringLiteral("FocalLength"), 135.0},
                     {QStringLiteral("ISOSpeedRatings"), QVariantList{800.0, 1600.0}}}},
        {QStringLiteral("{TIFF}"),
         QVariantMap{{QStringLiteral("DateTime"), QStringLiteral("2022:01:01 00:00:00")},
                     {QStringLiteral("Model"), QStringLiteral("EOS 6D")}}},
        {QStringLiteral("PixelWidth"), 6000.0},
        {QStringLiteral("PixelHeight"), 4000.0},
        {QStringLiteral("DPIWidth"), 254.0},
        {QStringLiteral("DPIHeight"), 127.0},
    };
}

TEST(SystemPropertyMapTest, HasThirteenEntriesInOrder) {
    const auto& map = systemimage::propertyMap();
    // The size is asserted, not just expected, because front(), back() and the fixed indexes below
    // are undefined on a table that is too short.
    ASSERT_EQ(map.size(), 13u);
    EXPECT_EQ(map.front().key, QStringLiteral("{Exif}.ApertureValue"));
    EXPECT_EQ(map.back().property, QStringLiteral("pixelSize.height"));
    EXPECT_EQ(map[11].unit, QStringLiteral("dpi"));
    EXPECT_TRUE(map[3].unit.isEmpty());
}

TEST(SystemPropertyMapTest, EveryEntryReachesItsProperty) {
    const auto p = byName(full());
    struct Number {
        const char* name;
        double value;
    };
    // The ISO list holds 800 and 1600, and isoSpeed must be its first element.
    for (const Number& n :
         {Number{"apertureDiameter", 4.97}, Number{"pedestal", -0.7}, Number{"gain", 2},
          Number{"exposureDuration", 0.004}, Number{"focalLength", 135}, Number{"isoSpeed", 800}}) {
        // Stops with the missing name; at() on the next line would throw instead.
        ASSERT_TRUE(p.count(QString::fromLatin1(n.name))) << n.name;
        EXPECT_NEAR(p.at(QString::fromLatin1(n.name))->doubleValue(), n.value, 1e-12) << n.name;
    }
    EXPECT_EQ(p.at(QStringLiteral("cameraName"))->stringValue(), QStringLiteral("EOS 6D"));
    EXPECT_EQ(p.at(QStringLiteral("size"))->sizeValue(), (Size{6000, 4000}));
    // 254 dpi is a dot of 100 µm, 127 dpi one of 200 µm.
    const Size pixel = p.at(QStringLiteral("pixelSize"))->sizeValue();
    // An inch is 25400 µm, so 25400 / 254 = 100 across and 25400 / 127 = 200 down.
    EXPECT_NEAR(pixel.width, 100, 1e-9);
    EXPECT_NEAR(pixel.height, 200, 1e-9);
    // The original date comes first; the TIFF date does not replace it.
    EXPECT_EQ(p.at(QStringLiteral("exposureDate"))->dateValue(),
              QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC));
    // The sample's thirteen values fold into ten names: size and pixelSize each join two numbers,
    // and the two dates compete for exposureDate.
    EXPECT_EQ(p.size(), 10u);
}

TEST(SystemPropertyMapTest, AbsentValuesAndSentinelsAreSkipped) {
    struct Case {
        const char* name;
        QVariantMap properties;
        QStringList expected;
    };
    // A value is left out when it is a sentinel of either sign, an empty list, or a zero bias or
    // gain. A string where a dictionary belongs also yields nothing.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"sentinel",
         {{QStringLiteral("{Exif}"), QVariantMap{{QStringLiteral("FocalLength"), 2147483647.0}}}},
         {}},
        {"negative sentinel",
         {{QStringLiteral("{Exif}"), QVariantMap{{QStringLiteral("ExposureTime"), -2147483647.0}}}},
         {}},
        {"empty list",
         {{QStringLiteral("{Exif}"), QVariantMap{{QStringLiteral("ISOSpeedRatings"), QVariantList{}}}}},
         {}},
        {"zero bias and gain",
         {{QStringLiteral("{Exif}"),
           QVariantMap{{QStringLiteral("ExposureBiasValue"), 0.0}, {QStringLiteral("GainControl"), 0.0}}}},
         {}},
        {"not a dictionary", {{QStringLiteral("{Exif}"), QStringLiteral("ExposureTime")}}, {}},
        {"one size field", {{QStringLiteral("PixelHeight"), 10.0}}, {QStringLiteral("size")}},
        {"TIFF date alone",
         {{QStringLiteral("{TIFF}"),
           QVariantMap{{QStringLiteral("DateTime"), QStringLiteral("2022:01:01 00:00:00")}}}},
         {QStringLiteral("exposureDate")}},
    };
    for (const auto& c : cases) {
        QStringList names;
        // std::map iterates in ascending key order, so a case that expects several names must list
        // them sorted.
        for (const auto& [name, variant] : byName(c.properties))
            names << name;
        EXPECT_EQ(names, c.expected) << c.name;
    }
    // One dimension is enough to produce a size; the absent width stays 0.
    const auto oneField = byName({{QStringLiteral("PixelHeight"), 10.0}});
    EXPECT_EQ(oneField.at(QStringLiteral("size"))->sizeValue(), (Size{0, 10}));
}

TEST(SystemPropertyMapTest, KeyPathsWalkSubDictionaries) {
    const QVariantMap p = full();
    EXPECT_EQ(systemimage::valueAtKeyPath(p, QStringLiteral("{TIFF}.Model")),
              QVariant(QStringLiteral("EOS 6D")));
    EXPECT_EQ(systemimage::valueAtKeyPath(p, QStringLiteral("PixelWidth")), QVariant(6000.0));
    // A path fails in three ways: the last key is missing, the path goes on past a plain number,
    // or the dictionary itself is absent.
    EXPECT_FALSE(systemimage::valueAtKeyPath(p, QStringLiteral("{TIFF}.Make")));
    EXPECT_FALSE(systemimage::valueAtKeyPath(p, QStringLiteral("PixelWidth.x")));
    EXPECT_FALSE(systemimage::valueAtKeyPath(p, QStringLiteral("{GPS}.Altitude")));
}

} // namespace
} // namespace nl
