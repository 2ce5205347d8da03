#include "EphemerisFixtures.h"
#include "catalogs/JulianDate.h"
#include "catalogs/TanProjection.h"
#include "catalogs/ephemerides/EphemerisData.h"
#include "catalogs/ephemerides/NLAObject.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "platform/Bundle.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::constantTerm;
using test::EphemerisFolder;
using test::kmpcBlock;
using test::kmpcInfo;
using test::vsopSeries;

const QDateTime kDate(QDate(2024, 7, 2), QTime(0, 0), Qt::UTC);

// A body on a still circular orbit in the ecliptic at that distance and longitude (degrees).
test::ElementRecord still(double radius, double longitudeDegrees) {
    return {0, 0, longitudeDegrees, 0, 0, 0, radius};
}

// Still planets: the Earth at (1, 0, 0), Jupiter and Pluto; asteroids with dwarf-planet names,
// a numbered one and an unnumbered one; two comets.
class SolarSystemCatalogs : public ::testing::Test {
protected:
    void SetUp() override {
        QByteArray series;
        for (const auto& [body, orbit] :
             std::map<int, std::pair<double, double>>{{3, {1.0, 0.0}}, {5, {5.2, 1.0}}, {9, {39.5, 2.0}}})
            series += vsopSeries(body, 1, 0, {constantTerm(orbit.first)}) +
                      vsopSeries(body, 2, 0, {constantTerm(orbit.second)});
        m_folder.write(QStringLiteral("VSOP2013-10"), series);
        const double epoch = astronomy::jd(kDate);
        m_folder.write(QStringLiteral("MPCMP"), kmpcInfo({{3.3f, 0.12f, "(1) Ceres"},
                                                          {-0.7f, 0.15f, "(134340) Pluto"},
                                                          {6.9f, 0.15f, "(5) Astraea"},
                                                          {15.0f, 0.15f, "2010 AB"}}));
        m_folder.write(QStringLiteral("MPCMP_2020"),
                       kmpcBlock(epoch, {still(2.8, 30), still(40, 200), still(2.5, 100), still(3, 250)}));
        m_folder.write(QStringLiteral("MPCC"),
                       kmpcInfo({{5.0f, 4.0f, "1P/Halley"}, {7.0f, 4.0f, "C/2020 F3 (NEOWISE)"}}));
        m_folder.write(QStringLiteral("MPCC_2020"), kmpcBlock(epoch, {still(5, 150), still(1.5, 300)}));
        SolarSystemCatalog::cache().removeAllObjects();
    }
    void TearDown() override { SolarSystemCatalog::cache().removeAllObjects(); }

    static QStringList names(const std::vector<CatalogObject>& objects) {
        QStringList list;
        for (const CatalogObject& object : objects)
            list << object.identifier()->name().value_or(QString());
        return list;
    }

    EphemerisFolder m_folder;
};

// Planets first, then asteroids, then comets, each in the order of the bodies' computation; one
// solar-system designation each; dwarf planets by name; positions and magnitudes as computed.
TEST_F(SolarSystemCatalogs, HoldsTheBodiesWithTheirCatalogTypes) {
    const auto catalog = SolarSystemCatalog::catalogWithDate(kDate, {0, 0}, 180, 30);
    EXPECT_EQ(catalog->jd(), astronomy::jd(kDate));
    EXPECT_EQ(catalog->jdtt(), astronomy::jde(kDate));
    EXPECT_FALSE(catalog->isLocal());
    EXPECT_EQ(catalog->longitude(), 0);

    const auto& objects = catalog->catalogObjects();
    EXPECT_EQ(names(objects), (QStringList{"Jupiter", "Pluto", "(1) Ceres", "(134340) Pluto", "(5) Astraea",
                                           "2010 AB", "1P/Halley", "C/2020 F3 (NEOWISE)"}));
    const std::vector<std::int64_t> types = {22, 23, 23, 23, 24, 24, 25, 25};
    std::vector<NLAObject> bodies = NLAObject::planetsAround({0, 0}, 180, catalog->jdtt(), 30);
    for (auto* more : {&NLAObject::asteroidsAround, &NLAObject::cometsAround})
        for (NLAObject& body : more({0, 0}, 180, catalog->jdtt(), 30))
            bodies.push_back(body);
    ASSERT_EQ(objects.size(), types.size());
    ASSERT_EQ(bodies.size(), types.size());
    for (std::size_t k = 0; k < objects.size(); ++k) {
        SCOPED_TRACE(k);
        const CatalogObject& object = objects[k];
        EXPECT_EQ(object.type(), types[k]);
        ASSERT_EQ(object.identifiers().size(), 1u);
        EXPECT_EQ(object.identifier()->identifierType(), CatalogObjectIdentifier::SolarSystemBody);
        EXPECT_EQ(object.ra(), bodies[k].ra());
        EXPECT_NEAR(object.dec(), bodies[k].dec(), 1e-13); // kept as south polar distance
        EXPECT_EQ(object.vmag(), double(bodies[k].vmag()));
    }
    // Both are catalog objects: the queries get them in full.
    EXPECT_EQ(catalog->catalogObjects(CatalogZone{0, 0}).value().size(), objects.size());
}

TEST_F(SolarSystemCatalogs, WithoutMinorPlanetFilesOnlyPlanets) {
    for (const char* name : {"MPCMP", "MPCMP_2020", "MPCC", "MPCC_2020"})
        QFile::remove(m_folder.filePath(QString::fromLatin1(name)));
    EphemerisFolder::reset();
    const auto catalog = SolarSystemCatalog::catalogWithDate(kDate, {0, 0}, 180, 30);
    EXPECT_EQ(names(catalog->catalogObjects()), (QStringList{"Jupiter", "Pluto"}));
}

// The same date, centre, radius and limit give the same catalog; any difference, down to a
// second of the date, another. Catalogs for a site are made anew and not cached.
TEST_F(SolarSystemCatalogs, SharesCatalogsOfTheSameKey) {
    EXPECT_EQ(SolarSystemCatalog::cache().name(), QStringLiteral("SolarSystemCatalog"));
    EXPECT_EQ(SolarSystemCatalog::cache().countLimit(), 100u);
    EXPECT_EQ(SolarSystemCatalog::cacheKey(kDate, {83.8, -5.4}, 1.5, 12),
              QStringLiteral("1719878400.000000_{83.8, -5.4}_1.500000_12.000000"));

    const auto first = SolarSystemCatalog::catalogWithDate(kDate, {83.8, -5.4}, 10, 12);
    EXPECT_EQ(SolarSystemCatalog::catalogWithDate(kDate, {83.8, -5.4}, 10, 12), first);
    EXPECT_NE(SolarSystemCatalog::catalogWithDate(kDate, {83.8, -5.4}, 10, 12.5), first);
    EXPECT_NE(SolarSystemCatalog::catalogWithDate(kDate.addSecs(1), {83.8, -5.4}, 10, 12), first);
    EXPECT_NE(SolarSystemCatalog::catalogWithDate(kDate, {83.8, -5.5}, 10, 12), first);
    EXPECT_EQ(SolarSystemCatalog::cache().count(), 4u);

    const auto local = SolarSystemCatalog::catalogWithDate(kDate, {83.8, -5.4}, 10, 12, 7.5, 47.25, 420);
    EXPECT_TRUE(local->isLocal());
    EXPECT_EQ(local->longitude(), 7.5);
    EXPECT_EQ(local->latitude(), 47.25);
    EXPECT_EQ(local->altitude(), 420);
    EXPECT_NE(SolarSystemCatalog::catalogWithDate(kDate, {83.8, -5.4}, 10, 12, 7.5, 47.25, 420), local);
    EXPECT_EQ(SolarSystemCatalog::cache().count(), 4u);
}

// Lookups go by the body's name: whole names ignoring case by name and designation, parts of
// names by matching.
TEST_F(SolarSystemCatalogs, FindsBodiesByName) {
    const auto catalog = SolarSystemCatalog::catalogWithDate(kDate, {0, 0}, 180, 30);
    const auto pluto = catalog->catalogObjectWithName(QStringLiteral("pluto"));
    ASSERT_TRUE(pluto);
    EXPECT_EQ(pluto->identifier()->name(), QStringLiteral("Pluto"));
    EXPECT_EQ(pluto->type(), 23);
    EXPECT_FALSE(catalog->catalogObjectWithName(QStringLiteral("ceres")));
    EXPECT_TRUE(catalog->catalogObjectWithName(QStringLiteral("(1) CERES")));

    CatalogObjectIdentifier id(CatalogObjectIdentifier::SolarSystemBody, 0);
    id.setName(QStringLiteral("c/2020 f3 (neowise)"));
    const auto comet = catalog->catalogObjectWithCatalogObjectIdentifier(id);
    ASSERT_TRUE(comet);
    EXPECT_EQ(comet->type(), 25);

    struct Case {
        const char* text;
        QStringList expected;
    };
    const Case cases[] = {
        {"ceres", {"(1) Ceres"}},
        {"PLUTO", {"Pluto", "(134340) Pluto"}},
        {"(5", {"(5) Astraea"}},
        {"Halley", {"1P/Halley"}},
        {"vesta", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = catalog->catalogObjectsMatchingName(QString::fromUtf8(c.text));
        ASSERT_TRUE(found);
        EXPECT_EQ(names(*found), c.expected);
    }
}

// The catalog is one zone covering the sky: the inherited radius and rectangle queries see every
// body in it and apply their own position, bounds and magnitude tests.
TEST_F(SolarSystemCatalogs, InheritedQueriesSeeOneZone) {
    const auto catalog = SolarSystemCatalog::catalogWithDate(kDate, {0, 0}, 180, 30);
    EXPECT_EQ(catalog->interval(), (Point{180, 360}));
    for (const auto& [spd, ra] : {std::pair{0.0, 0.0}, {95.0, 350.0}, {180.0, -10.0}, {200.0, 720.0}})
        EXPECT_EQ(catalog->zone(spd, ra), (CatalogZone{0, 0}));

    const auto astraea = catalog->catalogObjectWithName(QStringLiteral("(5) Astraea"));
    ASSERT_TRUE(astraea);
    const Point at{astraea->ra(), astraea->dec()};
    const auto around = catalog->catalogObjectsAround(at, 0.5, 30);
    ASSERT_TRUE(around);
    EXPECT_EQ(names(*around), QStringList{"(5) Astraea"});
    EXPECT_TRUE(catalog->catalogObjectsAround(at, 0.5, astraea->vmag() - 0.1)->empty());

    // Everything, brightest first.
    const auto all = catalog->catalogObjectsAround({0, 0}, 180, 30);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), catalog->catalogObjects().size());
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const CatalogObject& a, const CatalogObject& b) {
        return a.vmag() < b.vmag();
    }));

    // A 2° field centred on the asteroid (right ascension folded into [0, 360) as projections do).
    const testing::TanProjection projection(std::fmod(at.x + 360, 360), at.y, 0.01, {100, 100});
    const auto inField = catalog->catalogObjectsWithBounds(Rect{0, 0, 200, 200}, projection);
    ASSERT_TRUE(inField);
    EXPECT_EQ(names(*inField), QStringList{"(5) Astraea"});

    // A radius of 0 away from every body finds none.
    EXPECT_TRUE(
        SolarSystemCatalog::catalogWithDate(kDate, {at.x + 1, at.y}, 0, 30)->catalogObjects().empty());
}

// Solar-system names for the position-hint parser: a part of a planet's name, of an asteroid's
// name after its number or of a comet's name (its last word or the text in parentheses), or a
// whole name ignoring case; unnumbered asteroids are not named.
TEST_F(SolarSystemCatalogs, MatchesSolarSystemNames) {
    struct Case {
        const char* text;
        QStringList expected;
    };
    const Case cases[] = {
        {"sat", {"Saturn"}},
        {"ceres", {"(1) Ceres"}},
        {"pluto", {"Pluto", "(134340) Pluto"}},
        {"(1) CERES", {"(1) Ceres"}},
        {"neowise", {"C/2020 F3 (NEOWISE)"}},
        {"halley", {"1P/Halley"}},
        {"c/2020 f3 (neowise)", {"C/2020 F3 (NEOWISE)"}},
        {"2010 AB", {}},
        {"andromeda", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CatalogObject::findMatchingSolarSystemCatalogObjectNames(QString::fromUtf8(c.text)),
                  c.expected);
    }
}

// Ephemeris files are looked up in "Catalogs" of the resource folder; test folders replace it.
TEST(EphemerisData, FilesComeFromTheResourceFolder) {
    QTemporaryDir resources, other;
    ASSERT_TRUE(QDir(resources.path()).mkpath(QStringLiteral("Catalogs")));
    QFile file(QDir(resources.path()).filePath(QStringLiteral("Catalogs/MPCMP")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    bundle::setResourceDirectory(resources.path());
    EXPECT_EQ(ephemeris_data::searchFolders().value(0),
              QDir(resources.path()).filePath(QStringLiteral("Catalogs")));
    EXPECT_EQ(QFileInfo(ephemeris_data::pathForDataFile(QStringLiteral("MPCMP"))).canonicalFilePath(),
              QFileInfo(file.fileName()).canonicalFilePath());
    EXPECT_TRUE(ephemeris_data::pathForDataFile(QStringLiteral("../Catalogs/MPCMP")).isEmpty());
    ephemeris_data::setSearchFoldersForTesting({other.path()});
    EXPECT_TRUE(ephemeris_data::pathForDataFile(QStringLiteral("MPCMP")).isEmpty());
    ephemeris_data::setSearchFoldersForTesting({});
    bundle::setResourceDirectory({});
}

} // namespace
} // namespace nl
