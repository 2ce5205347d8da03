// The generators of the bundle's star, deep-sky, name and synthetic Gaia DR2 catalogs
// (tools/data/*.py through the catalog writer), on small hand-written sources; then the generated
// bundle itself (catalog_data), against its sources and against astrometry.net's Tycho-2 index.
// Tests skip when Debian's python3 with numpy and astropy, the bundle or the index is absent.

#include "BundleFixtures.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/Constellation.h"
#include "foundation/math/MathFunctions.h"
#include "platform/PropertyList.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Id = CatalogObjectIdentifier;

using testing::arcseconds;
using testing::expectIndexesComplete;
using testing::lookup;
using testing::openJsonLines;
using testing::runHelper;

std::optional<QString> python() {
    return test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy")});
}

// ---- generators on hand-written sources ----

class CatalogGenerators : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_python = python();
        if (!s_python)
            return;
        s_dir = new QTemporaryDir;
        const auto run = runHelper(*s_python, {QStringLiteral("fixture"), s_dir->path()});
        s_made = run.started && run.exitCode == 0;
        if (!s_made)
            s_failure = QString::fromUtf8(run.errorOutput);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        if (!s_python)
            GTEST_SKIP() << "Debian's python3 with numpy and astropy is not installed";
        ASSERT_TRUE(s_made) << s_failure.toStdString();
    }
    std::shared_ptr<CatalogContainer> open(const QString& name) const {
        return openJsonLines(s_dir->filePath(name + QStringLiteral(".jsonl")),
                             s_dir->filePath(name + QStringLiteral(".kcat")));
    }

    static inline std::optional<QString> s_python;
    static inline QTemporaryDir* s_dir = nullptr;
    static inline bool s_made = false;
    static inline QString s_failure;
};

TEST_F(CatalogGenerators, StarsCarryPositionsMagnitudesAndConstellations) {
    auto container = open(QStringLiteral("stars"));
    ASSERT_TRUE(container && container->catalogs().size() == 1);
    const Catalog& stars = *container->catalogs().front();
    EXPECT_EQ(stars.primaryFieldType(), 1u << 8);
    EXPECT_EQ(stars.objectType(), 18);
    EXPECT_EQ(stars.epoch(), 2000.0);
    EXPECT_EQ(stars.zoneBlockHeader().nspd, 180);
    EXPECT_EQ(stars.zoneBlockHeader().nra, 360);
    const auto all = testing::everyRecord(stars);
    ASSERT_EQ(all.size(), 9u);

    // Hand-written positions: 0.01" for the 32-bit records, 0.15" for the 20-bit ones (their
    // resolution on a level-3 grid); magnitudes as the zone files quantise them (0.05 mag).
    struct Expected {
        double ra, dec, vmag, tolerance;
    };
    const Expected expected[] = {
        {279.2347347, 38.7836889, 0.05, 0.01}, {37.9546, 89.2641, 1.95, 0.01}, {5.9, 38.58, 7.4, 0.01},
        {194.0069, 38.3184, 2.85, 0.01},       {0.0009, 38.8594, 9.1, 0.01},   {359.99999, 0.5, 9.7, 0.01},
        {120.0, -89.9999, 8.8, 0.01},          {120.0, -60.0, 9.5, 0.15},      {0.001, -0.3, 10.0, 0.15},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(::testing::PrintToString(e.ra) + " " + ::testing::PrintToString(e.dec));
        auto near = stars.catalogObjectsAround({e.ra, e.dec}, 1.0 / 3600, 20);
        ASSERT_OK(near);
        ASSERT_EQ(near->size(), 1u);
        const CatalogObject& o = near->front();
        EXPECT_LT(arcseconds(o.ra(), o.dec(), e.ra, e.dec), e.tolerance);
        EXPECT_NEAR(o.vmag(), e.vmag, 0.005);
        EXPECT_EQ(Constellation::abbreviationWithCode(o.constellation()),
                  Constellation::abbreviationForRA(o.ra(), o.dec(), 2000));
    }
    // B from the colour index: Polaris's B-V 0.64 is index 36 of 127 steps of 4/127 from -0.5.
    auto polaris = lookup(stars, Id::HIP, QStringLiteral("HIP 11767"));
    ASSERT_TRUE(polaris);
    EXPECT_NEAR(polaris->bmag() - polaris->vmag(), 36 * 4.0 / 127 - 0.5, 0.006);
    // Stars without a HIP number carry no designation.
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(), [](const CatalogObject& o) { return o.identifiers().empty(); }),
        4);
    expectIndexesComplete(*container, stars, all);
}

TEST_F(CatalogGenerators, StarDesignationsFindTheirStars) {
    auto container = open(QStringLiteral("stars"));
    ASSERT_TRUE(container);
    const Catalog& stars = *container->catalogs().front();
    const struct {
        std::uint8_t type;
        const char* name;
        std::uint64_t hip;
    } cases[] = {
        {Id::HIP, "HIP 91262", 91262},    {Id::HD, "HD 172167", 91262},       {Id::SAO, "SAO 67174", 91262},
        {Id::HR, "HR 7001", 91262},       {Id::Bayer, "alpha Lyr", 91262},    {Id::Flamsteed, "3 Lyr", 91262},
        {Id::GCVS, "alf Lyr", 91262},     {Id::Bayer, "α UMi", 11767},        {Id::Flamsteed, "1 UMi", 11767},
        {Id::SAO, "SAO 308", 11767},      {Id::GCVS, "R And", 1901},          {Id::GCVS, "V0340 And", 3},
        {Id::WDS, "WDS 00000+3852", 3},   {Id::Bayer, "alpha2 CVn", 63125},   {Id::GCVS, "alpha2 CVn", 63125},
        {Id::Flamsteed, "12 CVn", 63125}, {Id::WDS, "WDS 12560+3819", 63125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = lookup(stars, c.type, QString::fromUtf8(c.name));
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->identifierWithType(Id::HIP));
        EXPECT_EQ(found->identifierWithType(Id::HIP)->u64(), c.hip);
    }
    // A Bayer letter outside the letter table ("P") gives no Bayer designation, and no HD number
    // where the cross-identification has none.
    auto hip3 = lookup(stars, Id::HIP, QStringLiteral("HIP 3"));
    ASSERT_TRUE(hip3);
    EXPECT_FALSE(hip3->identifierWithType(Id::Bayer));
    EXPECT_FALSE(lookup(stars, Id::HIP, QStringLiteral("HIP 1901"))->identifierWithType(Id::HD));
    // Types, variable ranges (an amplitude becomes the faint magnitude), periods and doubles.
    EXPECT_EQ(lookup(stars, Id::HIP, QStringLiteral("HIP 1901"))->type(), 16);
    EXPECT_EQ(hip3->type(), 17);
    EXPECT_EQ(lookup(stars, Id::HIP, QStringLiteral("HIP 11767"))->type(), 18);
    auto caroli = lookup(stars, Id::HIP, QStringLiteral("HIP 63125"));
    ASSERT_TRUE(caroli);
    EXPECT_EQ(caroli->type(), 17);
    EXPECT_NEAR(caroli->vmagmax(), 2.84, 1e-9);
    EXPECT_NEAR(caroli->vmagmin(), 2.90, 1e-9);
    EXPECT_NEAR(caroli->period(), std::round(5.46939 * 86400), 0.5);
    EXPECT_NEAR(caroli->separation() * 3600, 19.3, 1e-9);
    EXPECT_EQ(caroli->pa(), 229);
    auto rand = lookup(stars, Id::HIP, QStringLiteral("HIP 1901"));
    EXPECT_NEAR(rand->vmagmin(), 15.2, 1e-9);
    EXPECT_EQ(rand->period(), 409.2 * 86400);
    EXPECT_EQ(lookup(stars, Id::HIP, QStringLiteral("HIP 91262"))->period(), CatalogObject::kUnknownPeriod);
}

TEST_F(CatalogGenerators, DeepSkyDesignationsTypesAndSizes) {
    auto container = open(QStringLiteral("dso"));
    ASSERT_TRUE(container && container->catalogs().size() == 1);
    const Catalog& dso = *container->catalogs().front();
    EXPECT_EQ(dso.primaryFieldType(), 1u << 1);
    const struct {
        std::uint8_t type;
        const char* name;
        double ra;
        std::int64_t objectType;
    } cases[] = {
        {Id::Messier, "M 31", 10.6847916666667, 4},
        {Id::NGC, "NGC 224", 10.6847916666667, 4},
        {Id::PGC, "PGC 2557", 10.6847916666667, 4},
        {Id::UGC, "UGC 454", 10.6847916666667, 4},
        {Id::Messier, "M 42", 83.8186666666666, 8},
        {Id::NGC, "NGC 1976", 83.8186666666666, 8},
        {Id::Messier, "M 102", 226.622916666667, 4},
        {Id::IC, "IC 186A", 40.0, 4},
        {Id::PGC, "PGC 100", 30.0, 4},
        {Id::IC, "IC 11", 1.0, 0},
        {Id::Messier, "M 40", 185.552083333333, 15},
        {Id::Messier, "M 45", 56.85, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = lookup(dso, c.type, QString::fromLatin1(c.name));
        ASSERT_TRUE(found);
        EXPECT_NEAR(found->ra(), c.ra, 0.01 / 3600);
        EXPECT_EQ(found->type(), c.objectType);
    }
    // A designation with a component suffix has no code and is left out.
    EXPECT_FALSE(lookup(dso, Id::IC, QStringLiteral("IC 80")));
    auto m31 = lookup(dso, Id::Messier, QStringLiteral("M 31"));
    EXPECT_NEAR(m31->asize() * 3600, std::round(177.83 * 60), 1e-6);
    EXPECT_NEAR(m31->bsize() * 3600, std::round(69.66 * 60), 1e-6);
    EXPECT_EQ(m31->pa(), 35);
    EXPECT_NEAR(m31->vmag(), 4.36, 1e-9);
    EXPECT_EQ(m31->identifier()->name(), QStringLiteral("M 31"));
    EXPECT_EQ(lookup(dso, Id::Messier, QStringLiteral("M 42"))->pa(), CatalogObject::kUnknownSize);
    expectIndexesComplete(*container, dso, testing::everyRecord(dso));
}

TEST_F(CatalogGenerators, CommonNamesAreFoundWholeAndInPart) {
    auto container = open(QStringLiteral("common"));
    ASSERT_TRUE(container && container->catalogs().size() == 1);
    const Catalog& common = *container->catalogs().front();
    EXPECT_EQ(common.primaryFieldType(), 1u << 29);
    EXPECT_EQ(common.objectType(), 0);
    const struct {
        const char* name;
        double ra, dec;
        std::int64_t type;
    } cases[] = {
        {"Vega", 279.2347347, 38.7836889, 18},
        {"Polaris", 37.9546, 89.2641, 18},
        {"Stella Polaris", 37.9546, 89.2641, 18},
        {"Alnair", 0.0009, 38.8594, 18},
        {"Andromeda Galaxy", 10.6847916666667, 41.2690555555556, 4},
        {"Orion Nebula", 83.8186666666666, -5.38966666666667, 8},
        {"Winnecke 4", 185.552083333333, 58.0830555555556, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = common.catalogObjectWithName(QString::fromLatin1(c.name));
        ASSERT_TRUE(found);
        EXPECT_LT(arcseconds(found->ra(), found->dec(), c.ra, c.dec), 0.01);
        EXPECT_EQ(found->type(), c.type);
        EXPECT_EQ(found->identifier()->name(), QString::fromLatin1(c.name));
    }
    EXPECT_FALSE(common.catalogObjectWithName(QStringLiteral("Alnaïr")));
    auto polar = common.catalogObjectsMatchingName(QStringLiteral("POLAR"));
    ASSERT_TRUE(polar);
    EXPECT_EQ(polar->size(), 2u);
    expectIndexesComplete(*container, common, testing::everyRecord(common));
}

TEST_F(CatalogGenerators, SyntheticSlicesHoldTheirMagnitudes) {
    std::set<std::uint64_t> ids;
    std::size_t total = 0, cap = 0;
    for (const QString& name : CatalogContainer::catalogNames()) {
        if (!name.startsWith(QLatin1String("gdr2_")))
            continue;
        SCOPED_TRACE(name.toStdString());
        auto container = openJsonLines(s_dir->filePath(QStringLiteral("gdr2/%1.jsonl").arg(name)),
                                       s_dir->filePath(QStringLiteral("gdr2/%1.kcat").arg(name)));
        ASSERT_TRUE(container && container->catalogs().size() == 1);
        const Catalog& slice = *container->catalogs().front();
        EXPECT_EQ(slice.primaryFieldType(), 1u << 7);
        EXPECT_EQ(slice.epoch(), 2015.5);
        const double lo = name.mid(5, 4).toInt() / 100.0, hi = name.mid(10, 4).toInt() / 100.0;
        for (const CatalogObject& o : testing::everyRecord(slice)) {
            ++total;
            cap += o.dec() > 89;
            ASSERT_TRUE(o.identifierWithType(Id::GaiaDR2));
            ids.insert(o.identifierWithType(Id::GaiaDR2)->u64());
            ASSERT_TRUE(o.vmag() >= (lo > 0 ? lo : -99) && o.vmag() < hi) << o.vmag();
            ASSERT_NE(o.bmag(), CatalogObject::kUnknownMagnitude);
            ASSERT_NE(o.rmag(), CatalogObject::kUnknownMagnitude);
        }
    }
    EXPECT_EQ(ids.size(), total) << "source ids repeat";
    // 300 stars per square degree over the polar cap (3.05 square degrees) and the two 2 x 2 degree
    // boxes at declinations 41.27 (3.01) and 0 (4.00).
    EXPECT_NEAR(double(total), 300 * 10.06, 5 * std::sqrt(300 * 10.06));
    EXPECT_NEAR(double(cap), 300 * 3.05, 5 * std::sqrt(300 * 3.05));
}

TEST(TagTree, NamesConstellationAndEveryTypeName) {
    auto tree = property_list::readFile(NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/../resources/Tag.plist"));
    ASSERT_OK(tree) << tree.error().localizedDescription().toStdString();
    std::set<QString> names;
    std::vector<QVariantMap> open = {tree->toMap()};
    while (!open.empty()) {
        const QVariantMap map = open.back();
        open.pop_back();
        for (auto it = map.begin(); it != map.end(); ++it) {
            EXPECT_TRUE(names.insert(it.key()).second) << "twice: " << it.key().toStdString();
            ASSERT_EQ(it.value().typeId(), QMetaType::QVariantMap) << it.key().toStdString();
            open.push_back(it.value().toMap());
        }
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Constellation")));
    for (int type = 0; type <= 25; ++type) {
        if (const QString name = CatalogObject::tagNameForType(type); !name.isEmpty()) {
            EXPECT_TRUE(names.contains(name)) << name.toStdString();
        }
    }
}

} // namespace
} // namespace nl
