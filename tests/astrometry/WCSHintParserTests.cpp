/*
 * Runs WCSHintParser against small catalogs written to disk and checks the sky positions it
 * proposes. The fixture builds three catalog files and an ephemeris with constant terms, then
 * `parse` hands typed text, fake library versions and the opened catalogs to a fresh parser. The
 * returned hints are compared in order, so sorting, folding of right ascension and merging of
 * equal positions are checked together with the lookups. Solar-system results go through a shared
 * cache, which has to be emptied around each test. A separate test feeds the sort routine
 * directly, without catalogs.
 */
#include "KcatFixtures.h"
#include "astrometry/WCSHintParser.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/JulianDate.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "ephemerides/EphemerisFixtures.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Id = CatalogObjectIdentifier;
using testing::chunkOf;

// A version as the library model shows it to the parser.
struct FakeVersion : WCSHintVersion {
    std::optional<QString> versionName;
    // kUnset marks a coordinate the version does not have; right ascension and declination can be
    // missing independently.
    double ra = WCSHintParser::kUnset;
    double dec = WCSHintParser::kUnset;
    std::optional<QDateTime> date;
    // Supplies the coordinates and the name this version lacks itself; null when there is no
    // master.
    std::shared_ptr<const WCSHintVersion> master;

    std::optional<QString> name() const override { return versionName; }
    double rightAscension() const override { return ra; }
    double declination() const override { return dec; }
    std::optional<QDateTime> exposureDate() const override { return date; }
    std::shared_ptr<const WCSHintVersion> masterVersion() const override { return master; }
};

// Returns the mutable type, so a test can still set the date, the master or new coordinates; the
// tests later compare this same pointer with the hint's version.
std::shared_ptr<FakeVersion> version(std::optional<QString> name, double ra = WCSHintParser::kUnset,
                                     double dec = WCSHintParser::kUnset) {
    auto v = std::make_shared<FakeVersion>();
    v->versionName = std::move(name);
    v->ra = ra;
    v->dec = dec;
    return v;
}

// Packs a designation into the integer a catalog row stores. EXPECT is used because ASSERT needs a
// function returning void; a name that does not parse is reported and yields 0.
std::uint64_t code(std::uint8_t type, const char16_t* name) {
    const auto id = Id::withName(type, QStringView(name));
    EXPECT_TRUE(id) << QString::fromUtf16(name).toStdString();
    return id ? id->u64() : 0;
}

const QDateTime kDate(QDate(2024, 7, 2), QTime(0, 0), Qt::UTC);

// Stars with Bayer letters, a deep-sky catalog with Messier and 3C numbers, and a catalog of
// proper names; a still Earth and Jupiter for the solar-system bodies.
class HintParser : public ::testing::Test {
protected:
    void SetUp() override {
        kcat::CatalogSpec stars;
        // Shifts bind tighter than `|`, so this sets the Bayer bit and bits 32, 33 and 45. The
        // `1ull` matters: shifting a 32-bit int that far is undefined.
        stars.fields = 1ull << Id::Bayer | 3ull << 32 | 1ull << 45;
        stars.ptype = 1ull << Id::Tycho;
        stars.otype = 18;
        stars.indexes = {1ull << Id::Bayer};
        kcat::Row betelgeuse{.ra = 88.79, .dec = 7.41};
        betelgeuse.codes[Id::Bayer] = std::int64_t(code(Id::Bayer, u"alpha Ori"));
        betelgeuse.vmag = 0.5;
        kcat::Row rigel{.ra = 78.63, .dec = -8.2};
        rigel.codes[Id::Bayer] = std::int64_t(code(Id::Bayer, u"beta Ori"));
        // Rigel is the brighter star here, 0.1 against 0.5, yet the texts "Ori" and "Orion" are
        // expected to give α Ori, so magnitude does not decide the choice.
        rigel.vmag = 0.1;

        kcat::CatalogSpec deepSky;
        deepSky.fields = 1ull << Id::Messier | 1ull << Id::ThreeC | 3ull << 32 | 1ull << 45;
        deepSky.ptype = 1ull << Id::Messier;
        deepSky.otype = 1;
        // Two separate indexes, one per designation type, since M 31 carries just a Messier code
        // and the quasar just a 3C code.
        deepSky.indexes = {1ull << Id::Messier, 1ull << Id::ThreeC};
        kcat::Row m31{.ra = 10.68, .dec = 41.27};
        m31.codes[Id::Messier] = std::int64_t(code(Id::Messier, u"M 31"));
        kcat::Row quasar{.ra = 187.28, .dec = 2.05};
        quasar.codes[Id::ThreeC] = std::int64_t(code(Id::ThreeC, u"3C273"));

        kcat::CatalogSpec names;
        names.fields = 1ull << 29 | 3ull << 32;
        // The same 29 is the slot used in `named.names[29]` below; field bit, ptype, index and
        // slot must be changed together.
        names.ptype = 1ull << 29;
        names.otype = 0;
        names.indexes = {1ull << 29};
        // Same position as α Ori in the star catalog, so the name on a hint tells which catalog
        // answered.
        kcat::Row named{.ra = 88.79, .dec = 7.41};
        named.names[29] = QStringLiteral("Betelgeuse");

        const QString a = m_files.write(QStringLiteral("stars.kcat"), chunkOf(stars, {betelgeuse, rigel}));
        const QString b = m_files.write(QStringLiteral("dso.kcat"), chunkOf(deepSky, {m31, quasar}));
        const QString c = m_files.write(QStringLiteral("common.kcat"), chunkOf(names, {named}));
        // The list order is names, deep sky, stars. A file that fails to open ends SetUp with a
        // fatal failure, and the test body is then not run.
        for (const QString& path : {c, b, a}) {
            auto container = CatalogContainer::open(path);
            ASSERT_TRUE(container) << path.toStdString();
            m_catalogs.push_back(*container);
        }

        // Body 3 sits at distance 1.0 and longitude 0, body 5 at 5.2 and 4.0 radians. Seen from
        // the first, the second lies at 5.2·(cos 4, sin 4) − (1, 0) ≈ (−4.40, −3.94), near
        // longitude 222°, or −138° when counted in (−180, 180].
        QByteArray series;
        series += test::vsopSeries(3, 1, 0, {test::constantTerm(1.0)}) +
                  test::vsopSeries(3, 2, 0, {test::constantTerm(0.0)});
        series += test::vsopSeries(5, 1, 0, {test::constantTerm(5.2)}) +
                  test::vsopSeries(5, 2, 0, {test::constantTerm(4.0)}); // west of right ascension 0
        m_ephemerides.write(QStringLiteral("VSOP2013-10"), series);
        // Drops catalogs computed from another test's ephemerides; TearDown does the same so that
        // Jupiter's position from this series does not reach later tests.
        SolarSystemCatalog::cache().removeAllObjects();
    }
    void TearDown() override { SolarSystemCatalog::cache().removeAllObjects(); }

    std::vector<WCSHint> parse(std::optional<QString> text,
                               std::vector<std::shared_ptr<const WCSHintVersion>> versions = {}) const {
        return WCSHintParser(std::move(text), std::move(versions), &m_catalogs).parse();
    }

    // Members are destroyed in reverse order, so the containers in `m_catalogs` go before the
    // folders holding their files.
    testing::FileFolder m_files;
    test::EphemerisFolder m_ephemerides;
    CatalogContainer::ContainerList m_catalogs;
};

// Position and name of each hint, in order.
struct Expected {
    double ra, dec;
    // An empty string stands for a hint without a name.
    const char* name;
};

void expectHints(const std::vector<WCSHint>& hints, const std::vector<Expected>& expected) {
    // Must come before the loop, which indexes `expected` with positions taken from `hints`.
    ASSERT_EQ(hints.size(), expected.size());
    for (std::size_t i = 0; i < hints.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(hints[i].rightAscension, expected[i].ra, 1e-4);
        EXPECT_NEAR(hints[i].declination, expected[i].dec, 1e-4);
        EXPECT_EQ(hints[i].name.value_or(QString()), QString::fromUtf8(expected[i].name));
    }
}

TEST_F(HintParser, TextsGiveCoordinatesAndCatalogObjects) {
    struct Case {
        const char* text;
        std::vector<Expected> hints;
    };
    // Hours become degrees with the factor 15: 10h 45m 03s is 10.750833 h, or 161.2625°. The
    // declination is 41.269167°.
    const double ra1 = (10 + 45 / 60.0 + 3 / 3600.0) * 15, dec1 = 41 + 16 / 60.0 + 9 / 3600.0;
    // A coordinate hint is named by the typed text itself, a catalog hint by the catalog's own
    // spelling, so "3C273" comes back as "3C 273". An empty list means the text must give no hint.
    const std::vector<Case> cases = {
        {"10 45 03 +41 16 09", {{ra1, dec1, "10 45 03 +41 16 09"}}},
        {"161.26 -59.68", {{161.26, -59.68, "161.26 -59.68"}}},
        {"10 45 03 41 16 09", {}},             // no sign: not a coordinate pair
        {"3C273", {{187.28, 2.05, "3C 273"}}}, // a designation, though it starts like a number
        {"Ori", {{88.79, 7.41, "α Ori"}}},
        {"Orion", {{88.79, 7.41, "α Ori"}}},
        {"M 31", {{10.68, 41.27, "M 31"}}},
        {"geuse", {{88.79, 7.41, "Betelgeuse"}}}, // part of a proper name
        {"Jupiter", {}},                          // a body needs a date
        {"nothing here", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto hints = parse(QString::fromUtf8(c.text));
        expectHints(hints, c.hints);
        for (const WCSHint& hint : hints)
            EXPECT_FALSE(hint.version);
    }
}

TEST_F(HintParser, VersionsGiveTheirOwnPositionsAndNames) {
    // Stored coordinates, the master version's coordinates and name, and a name to look up.
    auto stored = version(QStringLiteral("light 1"), 20, 30);
    // No name and no right ascension, but a declination of 31. The expected hint is (21, 31) and
    // not (21, 50): each missing value is taken from the master separately.
    auto fromMaster = version(std::nullopt, WCSHintParser::kUnset, 31);
    fromMaster->master = version(QStringLiteral("master"), 21, 50);
    auto named = version(QStringLiteral("M 31"));
    // Stored west of right ascension 0: the hint is folded into [0, 360).
    auto west = version(QStringLiteral("light 2"), -0.3, 10);
    const auto hints = parse(std::nullopt, {stored, fromMaster, named, west});
    // Sorted by right ascension, not in input order. The version stored at −0.3 becomes 359.7 and
    // comes last, which shows that sorting sees the folded value.
    expectHints(hints, {{10.68, 41.27, "M 31"}, {20, 30, "light 1"}, {21, 31, "master"}, {359.7, 10, "light 2"}});
    EXPECT_EQ(hints[0].version, named);
    EXPECT_EQ(hints[1].version, stored);
    EXPECT_EQ(hints[2].version, fromMaster);
    EXPECT_EQ(hints[3].version, west);

    EXPECT_TRUE(parse(std::nullopt).empty());
    EXPECT_TRUE(parse(std::nullopt, {version(std::nullopt)}).empty());
}

TEST_F(HintParser, EqualPositionsMergeIntoOneHintForEveryVersion) {
    // Whatever order the versions come in, the hint whose name sorts first survives.
    auto a = version(QStringLiteral("b frame"), 20, 30);
    auto b = version(QStringLiteral("A frame"), 20, 30);
    for (const auto& versions : {std::vector<std::shared_ptr<const WCSHintVersion>>{a, b},
                                 std::vector<std::shared_ptr<const WCSHintVersion>>{b, a}}) {
        const auto hints = parse(std::nullopt, versions);
        expectHints(hints, {{20, 30, "A frame"}});
        // The position belongs to both versions, so the merged hint names neither.
        EXPECT_FALSE(hints[0].version);
    }
    // The typed text found per version and once without a version merges into one hint too.
    const auto hints = parse(QStringLiteral("Ori"), {a});
    expectHints(hints, {{20, 30, "b frame"}, {88.79, 7.41, "α Ori"}});
    // Nothing else lies at (20, 30), so this hint keeps its version.
    EXPECT_EQ(hints[0].version, a);
    EXPECT_FALSE(hints[1].version);
}

TEST_F(HintParser, PlanetsArePlacedAtEachVersionsDate) {
    auto dated = version(QStringLiteral("light"), 1, 2);
    dated->date = kDate;
    auto undated = version(QStringLiteral("other"), 3, 4);
    const auto hints = parse(QStringLiteral("Jupiter"), {dated, undated});
    // Two stored positions plus Jupiter for the dated version; the undated one adds no planet.
    ASSERT_EQ(hints.size(), 3u);
    const auto planet = std::find_if(hints.begin(), hints.end(),
                                     [](const WCSHint& h) { return h.name == QStringLiteral("Jupiter"); });
    ASSERT_NE(planet, hints.end());
    EXPECT_EQ(planet->version, dated);
    const auto expected = SolarSystemCatalog::catalogWithDate(kDate, {0, 0}, 360, 100)
                              ->catalogObjectWithName(QStringLiteral("Jupiter"));
    ASSERT_TRUE(expected);
    // Bodies come in (−180, 180]; their hints, like every hint, in [0, 360).
    ASSERT_LT(expected->ra(), 0);
    EXPECT_DOUBLE_EQ(planet->rightAscension, expected->ra() + 360);
    EXPECT_DOUBLE_EQ(planet->declination, expected->dec());

    // A name a catalog knows is not looked for among the bodies.
    dated->versionName = QStringLiteral("M 31");
    // The declination stays at 2, yet the catalog's 41.27 is expected: half a stored position does
    // not override the object found by name.
    dated->ra = WCSHintParser::kUnset;
    expectHints(parse(std::nullopt, {dated}), {{10.68, 41.27, "M 31"}});
}

TEST(HintSorting, ByRightAscensionThenDeclinationThenNameIgnoringCase) {
    const std::vector<WCSHint> hints = {
        {10, 5, QStringLiteral("B")}, {10, 5, QStringLiteral("a")}, {10, 4, QStringLiteral("z")},
        {9, 80, std::nullopt},        {10, 5, std::nullopt},
    };
    const auto sorted = WCSHintParser::sortHints(hints);
    // (9, 80) leads despite its high declination, the unnamed hint precedes named ones at the same
    // place, and "a" precedes "B", which plain code-point order would reverse.
    expectHints(sorted, {{9, 80, ""}, {10, 4, "z"}, {10, 5, ""}, {10, 5, "a"}, {10, 5, "B"}});
}

} // namespace
} // namespace nl
