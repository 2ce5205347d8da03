/*
 * Checks a catalog object on its way from packed bytes to display. A table of field masks and
 * hand-written bytes is decoded by one loop, which hands each object to its case's own check. The
 * other tests build their objects with setters and cover type names, the text and attributes of
 * labels, the merging of entries and the brightness sort. The markers 32767, 65535 and 4294967295
 * for unknown values tie these together: a fresh object starts with them, labels leave them out
 * and merging replaces them.
 */
#include "catalogs/Catalog.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectType.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Id = CatalogObjectIdentifier;

// Sets one bit for each listed position, so bits({32, 33}) is 0x300000000. The order of the list
// and repeated positions make no difference.
std::uint64_t bits(std::initializer_list<int> list) {
    std::uint64_t mask = 0;
    // The shifted 1 has to be 64 bits wide, because the table uses positions up to 53.
    for (int b : list)
        mask |= 1ull << b;
    return mask;
}

// One decoding case. The bytes must follow the layout the mask selects, with no padding, and mag0
// matters only to the one-byte V magnitude.
struct RecordCase {
    const char* name;
    std::uint64_t fields;
    std::vector<std::uint8_t> bytes; // exactly the fields' bytes, written by hand
    std::function<void(const CatalogObject&)> check;
    double mag0 = 0;
};

// Every field of the record table, decoded from hand-written bytes; the zone origin is
// (spd 30, ra 40) and the catalog's object type 18.
TEST(CatalogObjectRecord, DecodesEveryFieldFromItsBytes) {
    // Multi-byte values are little-endian. Groups such as 32 with 33 or 49 with 50 need both bits
    // before they take bytes. One-byte magnitudes are signed hundredths added to mag0: 0x80 is
    // -128, so mag0 10 gives 8.72.
    const std::vector<RecordCase> cases = {
        {"Messier number",
         bits({0}),
         {31},
         [](const CatalogObject& o) {
             // A fatal assertion returns only from this lambda, so the null pointer is not
             // dereferenced and the loop still runs the remaining cases.
             ASSERT_NE(o.identifier(), nullptr);
             EXPECT_EQ(*o.identifier(), Id(Id::Messier, 31));
             // The mask has no bit 38, so the object keeps the type passed in with the layout.
             EXPECT_EQ(o.type(), 18);
         }},
        {"NGC, IC and PGC in mask order, sorted by priority",
         bits({1, 2, 3}),
         {0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x80, 0x30, 0x00, 0x00, 0x00},
         [](const CatalogObject& o) {
             ASSERT_EQ(o.identifiers().size(), 3u);
             EXPECT_EQ(o.identifiers()[0], Id(Id::NGC, 0x10));
             // The bytes 20 00 00 80 have their top bit set and must widen without a sign, unlike
             // the DM and MCG codes further down.
             EXPECT_EQ(o.identifiers()[1], Id(Id::IC, 0x80000020));
             EXPECT_EQ(o.identifiers()[2], Id(Id::PGC, 0x30));
         }},
        {"Gaia source id of 8 bytes",
         bits({7}),
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         [](const CatalogObject& o) { EXPECT_EQ(*o.identifier(), Id(Id::GaiaDR2, 0x0102030405060708ull)); }},
        {"HD before SAO, Bayer first",
         bits({10, 11, 14}),
         {1, 0, 0, 0, 2, 0, 0, 0, 3, 0},
         [](const CatalogObject& o) {
             ASSERT_EQ(o.identifiers().size(), 3u);
             // Bayer is stored last, in two bytes after the two four-byte codes, yet comes first
             // in the list: the order is by priority, not by position in the record.
             EXPECT_EQ(o.identifiers()[0], Id(Id::Bayer, 3));
             EXPECT_EQ(o.identifiers()[1], Id(Id::HD, 1));
             EXPECT_EQ(o.identifiers()[2], Id(Id::SAO, 2));
         }},
        {"DM and MCG widened with their sign",
         bits({16, 18}),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF},
         [](const CatalogObject& o) {
             // Four FF bytes are -1 in 32 bits and become 64 one bits. FE FF FF FF is -2, hence
             // one less on the next line.
             EXPECT_EQ(o.identifierWithType(Id::DM)->u64(), ~0ull);
             EXPECT_EQ(o.identifierWithType(Id::MCG)->u64(), ~0ull - 1);
         }},
        {"zero codes give no designation",
         bits({9, 13}),
         {0, 0, 0, 0, 0, 0},
         [](const CatalogObject& o) {
             // A code of 0 means the star has no number in that catalog. The bytes are still
             // consumed, and with an empty list identifier() answers null.
             EXPECT_TRUE(o.identifiers().empty());
             EXPECT_EQ(o.identifier(), nullptr);
         }},
        {"proper names without their NULs; an empty one gives none", bits({29, 30}),
         [] {
             // Two name fields of 32 bytes each; the second stays all zero. b[2] is left at 0 on
             // purpose, between the letters "Ve" and "ga".
             std::vector<std::uint8_t> b(64, 0);
             b[0] = 'V', b[1] = 'e', b[3] = 'g', b[4] = 'a'; // a NUL inside is dropped too
             return b;
         }(),
         [](const CatalogObject& o) {
             ASSERT_EQ(o.identifiers().size(), 1u);
             // The identifier type of a proper name is the number of its field bit.
             EXPECT_EQ(o.identifier()->identifierType(), 29);
             EXPECT_EQ(o.identifier()->name(), QStringLiteral("Vega"));
         }},
        {"absolute position without the zone origin",
         bits({32, 33}),
         {0x80, 0xEE, 0x36, 0x00, 0x00, 0x5F, 0xF9, 0x01},
         [](const CatalogObject& o) {
             EXPECT_DOUBLE_EQ(o.ra(), 10);  // 3 600 000 × 0.01″
             EXPECT_DOUBLE_EQ(o.spd(), 92); // 33 120 000 × 0.01″
             EXPECT_DOUBLE_EQ(o.dec(), 2);
         }},
        {"one bit of a position group reads nothing",
         bits({32, 44}),
         {0x00},
         [](const CatalogObject& o) {
             // Bit 32 without bit 33 leaves RA and SPD at their default 0. Not even the zone
             // origin is applied, or RA would be 40 here.
             EXPECT_EQ(o.ra(), 0);
             EXPECT_EQ(o.spd(), 0);
             EXPECT_EQ(o.dec(), -90);
             EXPECT_EQ(o.vmag(), 0); // the magnitude byte is the record's first byte
         }},
        {"40-bit zone position: ra in the upper 20 bits",
         bits({34, 35}),
         // ra 360 000 (1°), spd 180 000 (0.5°): v = 360000 << 20 | 180000
         {0x20, 0xBF, 0x02, 0xE4, 0x57},
         [](const CatalogObject& o) {
             // The five bytes form 0x57E402BF20. The upper 20 bits, 0x57E40, are 360 000, or 1°
             // past the origin 40; the lower 20, 0x2BF20, are 180 000, or 0.5° past 30.
             EXPECT_DOUBLE_EQ(o.ra(), 41);
             EXPECT_DOUBLE_EQ(o.spd(), 30.5);
         }},
        {"short zone position: spd first",
         bits({36, 37}),
         {0x10, 0x27, 0x20, 0x4E},
         [](const CatalogObject& o) {
             // 0x2710 is 10 000 and 0x4E20 is 20 000. The two values differ, so a decoder that
             // took RA first, as the other position forms do, would fail here.
             EXPECT_DOUBLE_EQ(o.spd(), 30 + 10000 / 360000.0);
             EXPECT_DOUBLE_EQ(o.ra(), 40 + 20000 / 360000.0);
         }},
        {"type byte before constellation byte",
         bits({38, 39}),
         {4, 17},
         [](const CatalogObject& o) {
             // The type byte in the record wins over the layout's 18.
             EXPECT_EQ(o.type(), 4);
             EXPECT_EQ(o.constellation(), 17);
         }},
        {"axes, separation and position angle",
         bits({40, 41, 42, 43}),
         {0x08, 0x07, 0xFF, 0xFF, 0x68, 0x01, 0x2D, 0x00},
         [](const CatalogObject& o) {
             // 0x0708 is 1800, divided by 3600 to give degrees.
             EXPECT_DOUBLE_EQ(o.asize(), 0.5);       // 1800″
             // The marker 0xFFFF is passed through unscaled; dividing it would turn an unknown
             // axis into one of about 18.2°.
             EXPECT_EQ(o.bsize(), 65535);            // unknown
             EXPECT_DOUBLE_EQ(o.separation(), 0.01); // 360 tenths of an arcsecond
             EXPECT_EQ(o.pa(), 45);
         }},
        {"one-byte V magnitude adds mag0",
         bits({44}),
         {0x80},
         [](const CatalogObject& o) { EXPECT_NEAR(o.vmag(), 10 - 1.28, 1e-12); },
         10},
        {"one-byte V magnitude 0 is exactly mag0",
         bits({44}),
         {0x00},
         [](const CatalogObject& o) { EXPECT_EQ(o.vmag(), 12.5); },
         12.5},
        {"one-byte V magnitude 0xFF is unknown whatever mag0",
         bits({44}),
         {0xFF},
         [](const CatalogObject& o) { EXPECT_EQ(o.vmag(), 32767); },
         10},
        {"packed V and B: B in the lower 12 bits",
         bits({45, 46}),
         {0x00, 0xE8, 0x7F},
         [](const CatalogObject& o) {
             // The three bytes form 0x7FE800: V is the upper 12 bits, 0x7FE. That is the largest
             // real magnitude, since 2047 marks an unknown one.
             EXPECT_DOUBLE_EQ(o.vmag(), 20.46);  // 2046
             // The 12 bits are signed, so 0x800 is -2048 hundredths.
             EXPECT_DOUBLE_EQ(o.bmag(), -20.48); // 0x800
             EXPECT_EQ(o.rmag(), 32767);
         }},
        {"packed V alone takes two bytes",
         bits({45}),
         {0xFF, 0x07},
         [](const CatalogObject& o) { EXPECT_EQ(o.vmag(), 32767); }}, // 2047
        {"four packed bands: I, R, B, V from the low end",
         bits({45, 46, 47, 48}),
         // I 100, R 200, B 2047 (unknown), V -1
         {0x64, 0x80, 0x0C, 0xFF, 0xF7, 0xFF},
         [](const CatalogObject& o) {
             EXPECT_DOUBLE_EQ(o.imag(), 1);
             EXPECT_DOUBLE_EQ(o.rmag(), 2);
             EXPECT_EQ(o.bmag(), 32767);
             EXPECT_DOUBLE_EQ(o.vmag(), -0.01);
         }},
        {"double-star and variable-star magnitudes and the period",
         bits({49, 50, 51, 52, 53}),
         // vmag1 500 / vmag2 650; vmagmin 1200 / vmagmax 2047; period 86400
         {0x8A, 0x42, 0x1F, 0xFF, 0x07, 0x4B, 0x80, 0x51, 0x01, 0x00},
         [](const CatalogObject& o) {
             // 0x1F428A splits into 0x1F4, or 500, for the first component and 0x28A, or 650, for
             // the second.
             EXPECT_DOUBLE_EQ(o.vmag1(), 5);
             EXPECT_DOUBLE_EQ(o.vmag2(), 6.5);
             EXPECT_DOUBLE_EQ(o.vmagmin(), 12);
             // The lower half of 0x4B07FF is 2047, so the maximum is unknown while the minimum,
             // 0x4B0 or 1200, is kept.
             EXPECT_EQ(o.vmagmax(), 32767);
             EXPECT_EQ(o.period(), 86400);
         }},
        {"one bit of a double-star group reads nothing; bits 23 to 28 select nothing",
         bits({23, 24, 25, 26, 27, 28, 49, 51, 53}),
         {0x01, 0x00, 0x00, 0x00},
         [](const CatalogObject& o) {
             // Bits 49 and 51 lack their partners 50 and 52, so no magnitude bytes are taken.
             EXPECT_EQ(o.vmag1(), 32767);
             EXPECT_EQ(o.vmagmin(), 32767);
             // The period is read from the first four bytes. It would be wrong if an earlier bit
             // of the mask had consumed something.
             EXPECT_EQ(o.period(), 1);
         }},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // fromRecord gets a bare pointer and no length. This comparison is what ties the
        // hand-written bytes to the size the mask stands for.
        EXPECT_EQ(CatalogObject::recordFieldBytes(c.fields), c.bytes.size());
        const CatalogObject object =
            CatalogObject::fromRecord({c.fields, 18, c.mag0}, 30, 40, c.bytes.data());
        c.check(object);
    }
}

// Only SPD, the distance from the south pole, is stored. Declination is SPD - 90, so the default
// SPD 0 reads as -90 and setDec(12.5) stores 102.5.
TEST(CatalogObject, DefaultsAreTheUnknownMarkersAndDecIsDerived) {
    CatalogObject object;
    EXPECT_EQ(object.vmag(), 32767);
    EXPECT_EQ(object.asize(), 65535);
    EXPECT_EQ(object.period(), 4294967295.0);
    EXPECT_EQ(object.dec(), -90);
    object.setDec(12.5);
    EXPECT_EQ(object.spd(), 102.5);
}

TEST(CatalogObject, TypeNames) {
    // Covers both sides of the named range, the shared name of codes 4 and 5, and 18, for which
    // tagNameForType gives no name.
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {-1, nullptr}, {0, nullptr},      {1, nullptr},         {2, "Quasar"},
        {4, "Galaxy"}, {5, "Galaxy"},     {11, "Open Cluster"}, {17, "Variable Double Star"},
        {18, nullptr}, {19, "Exoplanet"}, {25, "Comet"},        {26, nullptr}};
    for (auto [type, name] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(CatalogObject::tagNameForType(type), name ? QString::fromUtf8(name) : QString());
    }
    // typeName() differs from tagNameForType() for code 18, where it answers "Star".
    CatalogObject star;
    star.setType(18);
    EXPECT_EQ(star.typeName(), QStringLiteral("Star"));
    star.setType(5);
    EXPECT_EQ(star.typeName(), QStringLiteral("Galaxy"));
    star.setType(1);
    // isNull() is stricter than comparing with QString(), since Qt treats a null and an empty
    // string as equal.
    EXPECT_TRUE(star.typeName().isNull());
}

// The enumeration names the stored codes: each named type gives its code's name.
TEST(CatalogObject, TypeEnumerationMatchesCodes) {
    using T = CatalogObjectType;
    // The order matters: the entry at index i has to be the type with code i + 1, so Star at index
    // 17 checks code 18. A new type belongs at its code's place.
    const std::vector<std::pair<T, const char*>> cases = {
        {T::Unnamed, nullptr},
        {T::Quasar, "Quasar"},
        {T::GalaxyCluster, "Galaxy Cluster"},
        {T::Galaxy, "Galaxy"},
        {T::NebulaInGalaxy, "Galaxy"},
        {T::GlobularCluster, "Globular Cluster"},
        {T::DarkNebula, "Dark Nebula"},
        {T::EmissionNebula, "Emission Nebula"},
        {T::ReflectionNebula, "Reflection Nebula"},
        {T::ClusterWithNebula, "Open Cluster"},
        {T::OpenCluster, "Open Cluster"},
        {T::PlanetaryNebula, "Planetary Nebula"},
        {T::SupernovaRemnant, "Supernova Remnant"},
        {T::Asterism, "Asterism"},
        {T::BinaryStar, "Binary Star"},
        {T::VariableStar, "Variable Star"},
        {T::VariableDoubleStar, "Variable Double Star"},
        {T::Star, nullptr},
        {T::Exoplanet, "Exoplanet"},
        {T::Sun, "Sun"},
        {T::Moon, "Moon"},
        {T::Planet, "Planet"},
        {T::DwarfPlanet, "Dwarf Planet"},
        {T::MinorPlanet, "Minor Planet"},
        {T::Comet, "Comet"},
    };
    ASSERT_EQ(std::int64_t(cases.size()), catalogObjectTypeLast); // every code from 1 on
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto [type, name] = cases[i];
        SCOPED_TRACE(catalogTypeCode(type));
        EXPECT_EQ(catalogTypeCode(type), std::int64_t(i + 1));
        EXPECT_EQ(CatalogObject::tagNameForType(catalogTypeCode(type)),
                  name ? QString::fromUtf8(name) : QString());
    }
    CatalogObject star;
    star.setType(catalogTypeCode(T::Star));
    EXPECT_EQ(star.typeName(), QStringLiteral("Star"));
}

// ---- Labels ----

// The label's text with each 8-point subscript run in braces, e.g. "10.0m{B}".
QString describe(const AttributedString& label) {
    // Stays empty for an empty label, which is how the "nothing known" case gets its QString().
    QString out;
    for (qsizetype i = 0; i < label.length(); ++i) {
        const QVariantMap a = label.attributesAtIndex(i);
        // A band letter needs both the smaller size and the subscript; its neighbours are judged
        // by the subscript alone.
        const bool band = a.value(AttributedString::fontSizeAttribute).toDouble() == 8 &&
                          a.value(AttributedString::superscriptAttribute).toInt() == -1;
        const bool bandBefore =
            i > 0 &&
            label.attributesAtIndex(i - 1).value(AttributedString::superscriptAttribute).toInt() == -1;
        if (band && !bandBefore)
            out += QLatin1Char('{');
        out += label.string()[i];
        const bool bandAfter =
            i + 1 < label.length() &&
            label.attributesAtIndex(i + 1).value(AttributedString::superscriptAttribute).toInt() == -1;
        if (band && !bandAfter)
            out += QLatin1Char('}');
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        if (!band) {
            EXPECT_EQ(a.value(AttributedString::fontSizeAttribute).toDouble(), 10) << i;
        }
        EXPECT_EQ(a.value(AttributedString::foregroundColorAttribute).toString(), QStringLiteral("red")) << i;
    }
    return out;
}

TEST(CatalogObjectDisplay, LabelsShowTheKnownValuesInOrder) {
    // Each object starts as NGC 224. The label must show that only in the cases that ask for the
    // identifier.
    auto make = [](auto&& fill) {
        CatalogObject o;
        o.setIdentifiers({Id(Id::NGC, 224)});
        fill(o);
        return o;
    };
    struct Case {
        const char* name;
        CatalogObject object;
        bool showIdentifier;
        QString expected;
    };
    // Sizes are set in degrees, so 0.5 reads 30′ and 0.01 reads 36″. 7.25 lies exactly between two
    // tenths and comes out as 7.2.
    const std::vector<Case> cases = {
        {"magnitudes and sizes",
         make([](CatalogObject& o) { o.setBmag(10), o.setVmag(9.5), o.setAsize(0.5), o.setBsize(0.25); }),
         true, QStringLiteral("NGC 224\n10.0m{B} 9.5m{V} 30′x15′")},
        {"identifier not asked for", make([](CatalogObject& o) { o.setRmag(7.25); }), false,
         QStringLiteral("7.2m{R}")},
        {"small sizes in arcseconds; minor axis alone",
         make([](CatalogObject& o) { o.setAsize(0.01), o.setPa(30); }), false, QStringLiteral("36″ 30°")},
        {"minor axis alone takes a space", make([](CatalogObject& o) { o.setVmag(3), o.setBsize(0.5); }),
         false, QStringLiteral("3.0m{V} 30′")},
        {"variability with only the minimum", make([](CatalogObject& o) { o.setVmagmin(12.3); }), false,
         QStringLiteral("[,12.3m{V}]")},
        {"variability range, period, separation and components", make([](CatalogObject& o) {
             // The maximum is the brighter end and so the smaller number, 8, and it is printed
             // first. The period is in seconds: 86400 reads 1.00d.
             o.setVmagmin(12), o.setVmagmax(8), o.setPeriod(86400), o.setSeparation(2.5 / 3600),
                 o.setVmag1(4), o.setVmag2(5.5);
         }),
         false, QStringLiteral("[8.0m{V},12.0m{V}] 1.00d 2.5″ 4.0m{V} 5.5m{V}")},
        {"I magnitude never shown; nothing known gives an empty label",
         make([](CatalogObject& o) { o.setImag(3); }), false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.object.attributedString(QStringLiteral("red"), c.showIdentifier)), c.expected);
    }
    // With no designation to show, asking for one must not leave an empty first line.
    CatalogObject anonymous;
    anonymous.setVmag(1);
    EXPECT_EQ(anonymous.attributedString(QStringLiteral("red"), true).string(), QStringLiteral("1.0mV"));

    const AttributedString magnitude = CatalogObject::magnitudeAttributedString(-1.46, QStringLiteral("V"));
    EXPECT_EQ(magnitude.string(), QStringLiteral("-1.5mV"));
    // In "-1.5mV" index 5 is the V, the only character set as a subscript.
    EXPECT_EQ(magnitude.attributesAtIndex(5).value(AttributedString::superscriptAttribute).toInt(), -1);
    EXPECT_EQ(magnitude.attributesAtIndex(0).value(AttributedString::fontSizeAttribute).toDouble(), 10);
}

TEST(CatalogObjectDisplay, PositionTexts) {
    CatalogObject o;
    // 187.5° at 15° an hour is 12.5 hours.
    o.setRa(187.5);
    o.setDec(-12.25);
    EXPECT_EQ(o.rastr(), QStringLiteral("12h 30m 00.00s"));
    // -12.25 must give -12 degrees, not the -13 that rounding down would give.
    EXPECT_EQ(o.decstr().left(4), QStringLiteral("-12°"));
}

TEST(CatalogObjectDisplay, MergingFillsOnlyUnknownFieldsFromMatchingEntries) {
    CatalogObject base;
    base.setType(4);
    base.setIdentifiers({Id(Id::Messier, 31), Id(Id::NGC, 224)});
    base.setVmag(3.4);

    // Shares both designations with the base but not the type, so its B magnitude 1 must be
    // ignored.
    CatalogObject otherType = base;
    otherType.setType(5);
    otherType.setBmag(1);

    // Has the right type but no designation in common, so its B magnitude 2 must not arrive
    // either.
    CatalogObject unrelated;
    unrelated.setType(4);
    unrelated.setIdentifiers({Id(Id::PGC, 99)});
    unrelated.setBmag(2);

    // Matches through NGC 224 alone. Its other designations, PGC 2557 and UGC 454, are new to the
    // base.
    CatalogObject first;
    first.setType(4);
    first.setIdentifiers({Id(Id::PGC, 2557), Id(Id::NGC, 224), Id(Id::UGC, 454)});
    first.setVmag(9); // known here already: stays 3.4
    first.setBmag(4.4);
    first.setAsize(3);

    CatalogObject second;
    second.setType(4);
    second.setIdentifiers({Id(Id::Messier, 31)});
    second.setBmag(5); // filled by the first already
    second.setPeriod(10);

    // The order of the entries decides conflicts: B comes from the first match, 4.4, and the
    // second can add only its period.
    base.mergeWithCatalogObjects(std::vector{otherType, unrelated, first, second});
    // The shared NGC 224 appears once in the joined list.
    EXPECT_EQ(base.identifiers(),
              (std::vector{Id(Id::Messier, 31), Id(Id::NGC, 224), Id(Id::PGC, 2557), Id(Id::UGC, 454)}));
    EXPECT_EQ(base.vmag(), 3.4);
    EXPECT_EQ(base.bmag(), 4.4);
    EXPECT_EQ(base.asize(), 3);
    EXPECT_EQ(base.period(), 10);
    EXPECT_EQ(base.rmag(), 32767);
}

TEST(CatalogSort, BrightestFirstByVThenRThenBUnknownLast) {
    // The HIP number serves as a label by which the sorted order is read back.
    auto star = [](int id, double v, double r, double b) {
        CatalogObject o;
        o.setIdentifiers({Id(Id::HIP, std::uint64_t(id))});
        o.setVmag(v), o.setRmag(r), o.setBmag(b);
        return o;
    };
    const double u = 32767;
    // Star 6 has a brighter B than star 3, so it would overtake it if B were compared after equal
    // R.
    std::vector<CatalogObject> objects = {
        star(1, u, u, u), star(2, 5, u, u), star(3, u, 4, 1), star(4, 3, u, u),
        star(5, u, u, 2), star(6, u, 4, 0), // equal R to 3: B is not consulted, input order stays
    };
    Catalog::sortCatalogObjects(objects);
    std::vector<int> order;
    for (const auto& o : objects)
        order.push_back(int(o.identifier()->u64()));
    // V decides between 4, 2 and the rest; R between 3, 6 and the rest; B for 5; 1 last.
    EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 6, 5, 1}));

    // Without any magnitude, fewer set low bits of the position doubles come first.
    CatalogObject a, b;
    // 1.1 and 3.3 have no finite binary form, so their low bits are partly set, while 0 has none.
    // That puts b first although it goes in second.
    a.setRa(1.1), a.setSpd(3.3);
    b.setRa(0), b.setSpd(0);
    std::vector<CatalogObject> unknown = {a, b};
    Catalog::sortCatalogObjects(unknown);
    EXPECT_EQ(unknown.front().ra(), 0);
}

} // namespace
} // namespace nl
