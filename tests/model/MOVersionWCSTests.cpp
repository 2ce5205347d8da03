// A version's plate solution: the values stored from a WCS and the automatic tags of what lies in
// its field, over a small catalog file made by the catalog writer, hand-made ephemerides and
// astropy's own test headers (compared with astropy when it is installed).

#include "KcatWriter.h"
#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSHeaderCards.h"
#include "astrometry/WCSTestSupport.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/Constellation.h"
#include "catalogs/JulianDate.h"
#include "catalogs/ephemerides/EphemerisFixtures.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "image/fits/FITSKeyword.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/ModelDefaults.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/PythonPeer.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"
#include "support/TestPaths.h"

#include <atomic>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <thread>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using Names = std::set<QString>;

constexpr double kScale = 1e-3; // degrees per pixel: a 1° field of 1000 × 1000 pixels
const Rect kBounds = Rect::make(0, 0, 1000, 1000);

// A gnomonic solution of a 1000 × 1000 frame centred on (ra, dec), the image turned by `rotation`
// degrees (0: north up, east left).
QString tanHeader(double ra, double dec, double rotation = 0, double scale = kScale) {
    const double t = rotation * std::numbers::pi / 180;
    const auto number = [](double v) { return QString::number(v, 'E', 15); };
    return withEnd(cards({{"SIMPLE", "T"},
                          {"BITPIX", "16"},
                          {"NAXIS", "2"},
                          {"NAXIS1", "1000"},
                          {"NAXIS2", "1000"},
                          {"CTYPE1", "'RA---TAN'"},
                          {"CTYPE2", "'DEC--TAN'"},
                          {"CRPIX1", "500.5"},
                          {"CRPIX2", "500.5"},
                          {"CRVAL1", number(ra)},
                          {"CRVAL2", number(dec)},
                          {"CD1_1", number(-scale * std::cos(t))},
                          {"CD1_2", number(scale * std::sin(t))},
                          {"CD2_1", number(scale * std::sin(t))},
                          {"CD2_2", number(scale * std::cos(t))}}));
}

std::shared_ptr<const WCS> tanWCS(double ra, double dec, double rotation = 0) {
    auto wcs = WCS::initWithString(tanHeader(ra, dec, rotation));
    EXPECT_TRUE(wcs);
    return wcs;
}

// The field of the catalog fixture, in Leo.
constexpr double kRA = 150;
constexpr double kDec = 20;

// A position `east` and `north` degrees from the field's centre.
kcat::Row at(double east, double north) {
    kcat::Row row;
    row.ra = kRA + east / std::cos(kDec * std::numbers::pi / 180);
    row.dec = kDec + north;
    return row;
}

constexpr std::uint64_t bit(int b) {
    return std::uint64_t(1) << b;
}
constexpr std::uint64_t kPosition = bit(32) | bit(33);
constexpr std::uint64_t kType = bit(39);
constexpr std::uint64_t kV = bit(45);
constexpr std::uint64_t kR = bit(47);

kcat::CatalogSpec spec(std::uint64_t fields, int primary) {
    kcat::CatalogSpec result;
    result.fields = fields;
    result.ptype = bit(primary);
    return result;
}

// One container of five catalogs, in this order:
// - ordered by NGC: a galaxy of magnitude 17.5 (NGC 3000 = PGC 12345), a bright star with an NGC
//   number, and a galaxy outside the field;
// - ordered by PGC: the same galaxy (PGC 12345 = UGC 5000, 17.5), a planetary nebula without any
//   magnitude, a galaxy cluster with only R (16.5) and a bright named star;
// - ordered by HIP: a star, a variable star known only by Gaia, Tycho and HIP numbers, a bright and
//   a faint double star;
// - ordered by Tycho and by Gaia numbers: a bright nebula and a bright galaxy, never looked at.
std::vector<std::uint8_t> fixtureCatalogs() {
    std::vector<std::uint8_t> file;
    const auto append = [&](const kcat::CatalogSpec& spec, const std::vector<kcat::Row>& rows) {
        auto chunk = kcat::catalogChunk(spec, rows);
        EXPECT_TRUE(chunk) << (chunk ? "" : chunk.error().localizedDescription().toStdString());
        if (chunk)
            file.insert(file.end(), chunk->begin(), chunk->end());
    };
    {
        auto galaxy = at(0.1, 0.1);
        galaxy.type = 5;
        galaxy.codes = {{CatalogObjectIdentifier::NGC, 3000}, {CatalogObjectIdentifier::PGC, 12345}};
        galaxy.vmag = 17.5;
        auto star = at(-0.2, 0.1);
        star.type = 18;
        star.codes = {{CatalogObjectIdentifier::NGC, 3001}};
        star.vmag = 9;
        auto outside = at(2, 0);
        outside.type = 4;
        outside.codes = {{CatalogObjectIdentifier::NGC, 3999}};
        outside.vmag = 10;
        append(spec(bit(CatalogObjectIdentifier::NGC) | bit(CatalogObjectIdentifier::PGC) | kPosition |
                        kType | kV | kR,
                    CatalogObjectIdentifier::NGC),
               {galaxy, star, outside});
    }
    {
        auto galaxy = at(0.1, 0.1);
        galaxy.type = 5;
        galaxy.codes = {{CatalogObjectIdentifier::PGC, 12345}, {CatalogObjectIdentifier::UGC, 5000}};
        galaxy.vmag = 17.5;
        auto nebula = at(-0.1, -0.2);
        nebula.type = 12;
        nebula.names = {{CatalogObjectIdentifier::ProperName1, QStringLiteral("Test Nebula")}};
        auto cluster = at(0.3, -0.3);
        cluster.type = 3;
        cluster.codes = {{CatalogObjectIdentifier::PGC, 33333}};
        cluster.rmag = 16.5;
        auto star = at(0.2, 0.2);
        star.type = 18;
        star.names = {{CatalogObjectIdentifier::ProperName1, QStringLiteral("Bright Star")}};
        star.vmag = 2;
        append(spec(bit(CatalogObjectIdentifier::PGC) | bit(CatalogObjectIdentifier::UGC) |
                        bit(CatalogObjectIdentifier::ProperName1) | kPosition | kType | kV | kR,
                    CatalogObjectIdentifier::PGC),
               {galaxy, nebula, cluster, star});
    }
    {
        auto star = at(0, 0.3);
        star.type = 18;
        star.codes = {{CatalogObjectIdentifier::HIP, 1000}, {CatalogObjectIdentifier::HD, 2000}};
        star.vmag = 5;
        auto variable = at(0.3, 0);
        variable.type = 16;
        variable.codes = {{CatalogObjectIdentifier::GaiaDR2, 1234567890123LL},
                          {CatalogObjectIdentifier::Tycho, 1234 + 16384 * 567 + 268435456},
                          {CatalogObjectIdentifier::HIP, 1001}};
        variable.vmag = 10;
        auto binary = at(-0.3, 0);
        binary.type = 15;
        binary.codes = {{CatalogObjectIdentifier::HD, 3000}, {CatalogObjectIdentifier::HIP, 4000}};
        binary.vmag = 8;
        auto faint = at(-0.3, -0.3);
        faint.type = 15;
        faint.codes = {{CatalogObjectIdentifier::HD, 3001}};
        faint.vmag = 17.5;
        append(spec(bit(CatalogObjectIdentifier::GaiaDR2) | bit(CatalogObjectIdentifier::Tycho) |
                        bit(CatalogObjectIdentifier::HD) | bit(CatalogObjectIdentifier::HIP) | kPosition |
                        kType | kV,
                    CatalogObjectIdentifier::HIP),
               {star, variable, binary, faint});
    }
    for (const auto& [primary, name, type] :
         {std::tuple{CatalogObjectIdentifier::Tycho, "Skipped Nebula", 8},
          std::tuple{CatalogObjectIdentifier::GaiaDR2, "Skipped Galaxy", 4}}) {
        auto row = at(0, 0);
        row.type = type;
        row.names = {{CatalogObjectIdentifier::ProperName1, QString::fromLatin1(name)}};
        row.vmag = 5;
        append(
            spec(bit(primary) | bit(CatalogObjectIdentifier::ProperName1) | kPosition | kType | kV, primary),
            {row});
    }
    return file;
}

Names tagNames(const MOVersion& version) {
    Names names;
    for (const auto& tag : version.tags())
        names.insert(tag->name());
    return names;
}

QString parentName(const std::shared_ptr<MOTag>& tag) {
    return tag && tag->parent() ? tag->parent()->name() : QString();
}

class VersionWCSTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
        MOVersionTag::initLibrary(m_context);
        const QString path = m_dir.filePath(QStringLiteral("fixture.kcat"));
        ASSERT_TRUE(kcat::writeFile(path, fixtureCatalogs()));
        auto container = CatalogContainer::open(path);
        ASSERT_TRUE(container) << container.error().localizedDescription().toStdString();
        ASSERT_EQ((*container)->catalogs().size(), 5u);
        m_catalogs = {*container};
    }

    std::shared_ptr<MOVersion> version() {
        auto v = contextops::newObject<MOVersion>(m_context);
        v->setVersionNumber(1);
        return v;
    }
    std::shared_ptr<MOVersionTag> tag(const QString& name) {
        return MOVersionTag::tagWithName(name, m_context);
    }
    Names libraryTagNames() {
        const QStringList all = MOVersionTag::allNames(m_context);
        return {all.begin(), all.end()};
    }

    ScopedStandardUserDefaults m_defaults;
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
    MOVersion::CatalogList m_catalogs;
    const MOVersion::CatalogList m_noCatalogs;
};

// Header text, reference position, pixel scale, constellation and the direction of south for a
// field turned by several angles: a point south of the centre lies straight down the sky's
// meridian, so its pixel direction is the turn of the image plus 180°.
TEST_F(VersionWCSTest, StoresTheSolutionAndTheValuesDerivedFromIt) {
    for (const double rotation : {0.0, 30.0, 90.0, -120.0, 180.0, 179.5}) {
        SCOPED_TRACE(rotation);
        const auto wcs = tanWCS(kRA, kDec, rotation);
        ASSERT_TRUE(wcs);
        auto v = version();
        v->updateWCSAttributes(*wcs, kBounds, 17, &m_noCatalogs);
        EXPECT_EQ(v->wcs(), masterFrameText(*wcs));
        EXPECT_EQ(v->rightAscension(), kRA);
        EXPECT_EQ(v->declination(), kDec);
        EXPECT_NEAR(v->pixelScaleWidth(), kScale, 1e-12);
        EXPECT_NEAR(v->pixelScaleHeight(), kScale, 1e-12);
        EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Leo"));
        const double t = rotation * std::numbers::pi / 180;
        const double expected = std::atan2(-std::sin(t), -std::cos(t)) * 180 / std::numbers::pi;
        EXPECT_NEAR(std::remainder(v->positionAngle() - expected, 360.0), 0, 1e-9);
        EXPECT_GT(v->positionAngle(), -180);
        EXPECT_LE(v->positionAngle(), 180);
    }
    // North up: south is straight down, +180 and never -180.
    auto v = version();
    v->updateWCSAttributes(*tanWCS(kRA, kDec), kBounds, 17, &m_noCatalogs);
    EXPECT_EQ(v->positionAngle(), 180);
}

// Tags by magnitude limit, over catalogs of every kind. Objects of the NGC-ordered catalog count
// at any magnitude, the same galaxy from the PGC-ordered catalog only within the limit; R stands
// in for a missing V; objects without any magnitude count from 18 on; stars never, double and
// variable stars like any object; survey numbers never name a tag, and catalogs ordered by Gaia or
// Tycho numbers are not read; objects outside the bounds do not count.
TEST_F(VersionWCSTest, TagsTheObjectsInTheFieldDownToTheMagnitudeLimit) {
    const Names at16 = {"Leo", "Galaxy", "NGC 3000", "LEDA 12345", "Binary Star", "HD 3000", "Variable Star"};
    Names at17 = at16;
    at17.insert({"Galaxy Cluster", "LEDA 33333"});
    Names at179 = at17;
    at179.insert({"UGC 5000", "HD 3001"});
    Names at18 = at179;
    at18.insert({"Planetary Nebula", "Test Nebula"});
    const std::pair<double, Names> cases[] = {{16, at16}, {17, at17}, {17.9, at179}, {18, at18}};

    const auto wcs = tanWCS(kRA, kDec, 20);
    for (const auto& [limit, expected] : cases) {
        SCOPED_TRACE(limit);
        auto v = version();
        v->updateWCSAttributes(*wcs, kBounds, limit, &m_catalogs);
        EXPECT_EQ(tagNames(*v), expected);
    }

    // Where the tags went: object tags below the tag of their type, the constellation below
    // "Constellation", all of them automatic.
    for (const auto& [name, parent] : std::map<QString, QString>{{"NGC 3000", "Galaxy"},
                                                                 {"UGC 5000", "Galaxy"},
                                                                 {"LEDA 33333", "Galaxy Cluster"},
                                                                 {"HD 3000", "Binary Star"},
                                                                 {"Test Nebula", "Planetary Nebula"},
                                                                 {"Leo", "Constellation"}}) {
        const auto t = tag(name);
        ASSERT_TRUE(t) << name.toStdString();
        EXPECT_EQ(parentName(t), parent) << name.toStdString();
        EXPECT_EQ(t->type(), 1) << name.toStdString();
    }
    for (const char* never :
         {"NGC 3001", "NGC 3999", "Bright Star", "HIP 1000", "HD 2000", "HIP 1001", "HIP 4000",
          "Gaia DR2 1234567890123", "TYC 1234-567-1", "Skipped Nebula", "Skipped Galaxy"})
        EXPECT_FALSE(libraryTagNames().contains(QString::fromUtf8(never))) << never;
    // The parent tag of the kind only the skipped catalogs hold stays without versions.
    EXPECT_TRUE(tag("Emission Nebula")->versions().empty());
}

// The constellation and the kinds of objects whose parent tag the library lacks stay untagged;
// the constellation is stored all the same, and the other kinds are tagged.
TEST_F(VersionWCSTest, KindsWithoutTheirParentTagAreNotTagged) {
    for (const char* parent : {"Constellation", "Binary Star"})
        m_context->deleteObject(tag(QString::fromLatin1(parent)));
    m_context->processPendingChanges();
    auto v = version();
    v->updateWCSAttributes(*tanWCS(kRA, kDec), kBounds, 17, &m_catalogs);
    EXPECT_EQ(tagNames(*v),
              (Names{"Galaxy", "NGC 3000", "LEDA 12345", "Variable Star", "Galaxy Cluster", "LEDA 33333"}));
    EXPECT_FALSE(tag("Leo"));
    EXPECT_FALSE(tag("HD 3000"));
    EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Leo"));
}

// Tags are only added: a second solution keeps the tags of the first, and its values replace the
// stored ones. Existing tags are reused by name (any case), keep their name and type and move
// below the parent of the kind; a move that would make a tag its own ancestor is refused.
TEST_F(VersionWCSTest, SolvingAgainAddsTagsAndReusesExistingOnes) {
    auto mine = contextops::newObject<MOVersionTag>(m_context);
    mine->setName(QStringLiteral("Mine"));
    auto ngc = contextops::newObject<MOVersionTag>(m_context);
    ngc->setName(QStringLiteral("ngc 3000"));
    ASSERT_TRUE(ngc->setParent(mine));
    // The user put the constellation's parent below a tag named like the constellation.
    auto leo = contextops::newObject<MOVersionTag>(m_context);
    leo->setName(QStringLiteral("Leo"));
    ASSERT_TRUE(tag("Constellation")->setParent(leo));

    auto v = version();
    v->setPixelScaleWidth(-999);
    v->setPixelScaleHeight(-999);
    devlog::ScopedCapture log;
    v->updateWCSAttributes(*tanWCS(kRA, kDec), kBounds, 17, &m_catalogs);
    const Names first = tagNames(*v);
    EXPECT_TRUE(first.contains("ngc 3000"));
    EXPECT_TRUE(first.contains("Leo"));
    EXPECT_EQ(tag("NGC 3000"), ngc);
    EXPECT_EQ(ngc->type(), 0);
    EXPECT_EQ(parentName(ngc), QStringLiteral("Galaxy"));
    EXPECT_TRUE(mine->children().empty());
    EXPECT_EQ(parentName(tag("Constellation")), QStringLiteral("Leo"));
    EXPECT_EQ(parentName(leo), QString());
    EXPECT_EQ(log.messages().size(), 1) << log.messages().join('\n').toStdString();

    // Again in Virgo, away from every catalog object.
    v->updateWCSAttributes(*tanWCS(190, 5), kBounds, 17, &m_catalogs);
    Names both = first;
    both.insert("Vir");
    EXPECT_EQ(tagNames(*v), both);
    EXPECT_EQ(v->rightAscension(), 190);
    EXPECT_EQ(v->declination(), 5);
    EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Vir"));
    EXPECT_EQ(parentName(tag("Vir")), QStringLiteral("Constellation"));
    // Each tag holds the version once.
    for (const auto& t : v->tags())
        EXPECT_EQ(t->versions().size(), 1u) << t->name().toStdString();
}

// A caller that has cancelled its progress keeps the solution and the constellation tag but gets
// no object tags, and nothing is logged.
TEST_F(VersionWCSTest, ACancelledCallerGetsNoObjectTags) {
    auto progress = Progress::makeDiscrete(1);
    progress->cancel();
    const ScopedCurrentProgress current(progress, 1);
    devlog::ScopedCapture log;
    auto v = version();
    v->setExposureDate(QDateTime(QDate(2024, 7, 2), QTime(0, 0), Qt::UTC));
    v->updateWCSAttributes(*tanWCS(kRA, kDec), kBounds, 17, &m_catalogs);
    EXPECT_EQ(v->rightAscension(), kRA);
    EXPECT_EQ(tagNames(*v), Names{"Leo"});
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
}

// A worker storing a solution on a version of its private child context while the main thread
// turns its loop; the saved child shows the tags in the main context.
TEST_F(VersionWCSTest, WorksFromAnotherThreadThroughAPrivateContext) {
    auto child = contextops::privateManagedObjectContext(m_context);
    std::shared_ptr<MOVersion> v;
    child->performAndWait([&] {
        v = contextops::newObject<MOVersion>(child);
        v->setVersionNumber(1);
    });
    const auto wcs = tanWCS(kRA, kDec);
    std::atomic<bool> done = false;
    std::thread worker([&] {
        v->updateWCSAttributes(*wcs, kBounds, 17, &m_catalogs);
        child->performAndWait([&] { EXPECT_TRUE(child->save()); });
        done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    worker.join();
    auto mine = std::dynamic_pointer_cast<MOVersion>(
        m_context->existingObjectWithID(v->objectID()).value_or(nullptr));
    ASSERT_TRUE(mine);
    EXPECT_TRUE(tagNames(*mine).contains("NGC 3000"));
    EXPECT_EQ(mine->rightAscension(), kRA);
}

TEST(VersionWCSDefaults, TheTagMagnitudeLimitIs17UntilTheUserSetsOne) {
    ScopedStandardUserDefaults defaults;
    EXPECT_EQ(MOVersion::tagMagnitudeLimit(), 17) << "unregistered";
    registerModelDefaults();
    EXPECT_EQ(defaults.defaults()->doubleForKey(QStringLiteral("TagMagnitudeLimit")), 17);
    EXPECT_FALSE(defaults.defaults()->isSet(QStringLiteral("TagMagnitudeLimit")));
    defaults.defaults()->setDouble(18.5, QStringLiteral("TagMagnitudeLimit"));
    EXPECT_EQ(MOVersion::tagMagnitudeLimit(), 18.5);
}

// ---- Solar-system bodies ----

const QDateTime kDate(QDate(2024, 7, 2), QTime(0, 0), Qt::UTC);

// Still bodies as the solar-system catalog's own tests place them: the Earth at (1, 0, 0), Jupiter,
// and Pluto with its minor-planet entry at the same place; a numbered asteroid elsewhere.
class VersionSolarSystemTest : public VersionWCSTest {
protected:
    void SetUp() override {
        VersionWCSTest::SetUp();
        const double plutoLongitude = 2.0;
        QByteArray series;
        for (const auto& [body, orbit] : std::map<int, std::pair<double, double>>{
                 {3, {1.0, 0.0}}, {5, {5.2, 1.0}}, {9, {39.5, plutoLongitude}}})
            series += vsopSeries(body, 1, 0, {constantTerm(orbit.first)}) +
                      vsopSeries(body, 2, 0, {constantTerm(orbit.second)});
        m_folder.write(QStringLiteral("VSOP2013-10"), series);
        const double epoch = astronomy::jd(kDate);
        m_folder.write(QStringLiteral("MPCMP"),
                       kmpcInfo({{-0.7f, 0.15f, "(134340) Pluto"}, {6.9f, 0.15f, "(5) Astraea"}}));
        m_folder.write(QStringLiteral("MPCMP_2020"),
                       kmpcBlock(epoch, {{0, 0, plutoLongitude * 180 / std::numbers::pi, 0, 0, 0, 39.5},
                                         {0, 0, 100, 0, 0, 0, 2.5}}));
        SolarSystemCatalog::cache().removeAllObjects();
    }
    void TearDown() override { SolarSystemCatalog::cache().removeAllObjects(); }

    std::optional<CatalogObject> body(const QString& name) {
        return SolarSystemCatalog::catalogWithDate(kDate, {0, 0}, 180, 30)->catalogObjectWithName(name);
    }

    EphemerisFolder m_folder;
};

TEST_F(VersionSolarSystemTest, TagsTheBodiesAtTheExposureDate) {
    const auto jupiter = body(QStringLiteral("Jupiter"));
    const auto pluto = body(QStringLiteral("Pluto"));
    const auto minorPluto = body(QStringLiteral("(134340) Pluto"));
    ASSERT_TRUE(jupiter && pluto && minorPluto);
    ASSERT_LT(WCS::distanceFromWorld({pluto->ra(), pluto->dec()}, {minorPluto->ra(), minorPluto->dec()}), 0.1)
        << "both entries of Pluto lie in one field";

    struct Case {
        const CatalogObject* centre;
        bool dated;
        QStringList tagged;   // besides the constellation
        QStringList untagged; // found nowhere among the version's tags
    };
    const Case cases[] = {
        {&*jupiter, true, {"Planet", "Jupiter"}, {}},
        {&*jupiter, false, {}, {"Planet", "Jupiter"}},
        {&*pluto, true, {"Dwarf Planet", "Pluto"}, {"(134340) Pluto"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.centre->identifier()->name()->toStdString() + (c.dated ? " dated" : " undated"));
        const double ra = std::fmod(c.centre->ra() + 360, 360);
        auto v = version();
        if (c.dated)
            v->setExposureDate(kDate);
        v->updateWCSAttributes(*tanWCS(ra, c.centre->dec()), kBounds, 30, &m_noCatalogs);
        Names expected = {Constellation::abbreviationForRA(ra, c.centre->dec(), 2000)};
        for (const QString& name : c.tagged)
            expected.insert(name);
        EXPECT_EQ(tagNames(*v), expected);
        for (const QString& name : c.untagged)
            EXPECT_FALSE(tagNames(*v).contains(name)) << name.toStdString();
    }
    EXPECT_EQ(parentName(tag("Jupiter")), QStringLiteral("Planet"));
    EXPECT_EQ(parentName(tag("Pluto")), QStringLiteral("Dwarf Planet"));
    EXPECT_FALSE(tag("(134340) Pluto"));
}

// ---- astropy's test headers ----

std::optional<QString> astropyWCSData() {
    for (const QString& dir : {QStringLiteral("/usr/lib/python3/dist-packages/astropy/wcs/tests/data")})
        if (QFile::exists(dir + QStringLiteral("/dss.14.29.56-62.41.05.fits.gz")))
            return dir;
    const auto python = pythonWithModules({QStringLiteral("astropy")});
    if (!python)
        return std::nullopt;
    const PythonRun run = runPython(
        *python,
        QStringLiteral("import os, astropy.wcs; print(os.path.join(os.path.dirname(astropy.wcs.__file__), "
                       "'tests', 'data'))"));
    const QString dir = QString::fromUtf8(run.output).trimmed();
    if (!run.started || run.exitCode != 0 ||
        !QFile::exists(dir + QStringLiteral("/dss.14.29.56-62.41.05.fits.gz")))
        return std::nullopt;
    return dir;
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

struct PeerAnswer {
    QJsonArray solutions;
    QStringList constellations;
};

// The peer's reading of the headers and constellations of the positions; nothing when astropy is
// not installed.
std::optional<PeerAnswer> askAstropy(const QStringList& headers, const std::vector<Point>& positions) {
    const auto python = pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy")});
    if (!python)
        return std::nullopt;
    QJsonArray points;
    for (const Point p : positions)
        points.append(QJsonArray{p.x, p.y});
    const QJsonObject request{{"headers", QJsonArray::fromStringList(headers)}, {"positions", points}};
    const PythonRun run =
        runPython(*python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/model/peers/version_wcs_peer.py"), {},
                  QJsonDocument(request).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(run.output).object();
    PeerAnswer result{answer.value("solutions").toArray(), {}};
    for (const QJsonValue& name : answer.value("constellations").toArray())
        result.constellations << name.toString();
    return result;
}

// The Digitized Sky Survey plate of astropy's tests (a gnomonic solution with the plate's
// polynomial) lies in Centaurus: its version gets that constellation and its tag.
TEST_F(VersionWCSTest, TheSurveyPlateOfAstropysTestsLiesInCentaurus) {
    const auto data = astropyWCSData();
    if (!data)
        GTEST_SKIP() << "astropy's WCS test data is not installed";
    const Expected<QString> header = FITSKeyword::fitsKeywordsStringWithContentsOfURL(
        *data + QStringLiteral("/dss.14.29.56-62.41.05.fits.gz"));
    ASSERT_TRUE(header) << header.error().localizedDescription().toStdString();
    const auto wcs = WCS::initWithString(*header);
    ASSERT_TRUE(wcs);
    auto v = version();
    v->updateWCSAttributes(*wcs, Rect::make(0, 0, 100, 100), 17, &m_noCatalogs);
    EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Cen"));
    EXPECT_EQ(tagNames(*v), Names{"Cen"});
    EXPECT_EQ(parentName(tag("Cen")), QStringLiteral("Constellation"));

    const auto peer = askAstropy({}, {{v->rightAscension(), v->declination()}});
    if (!peer)
        GTEST_SKIP() << "python3 with astropy is not installed";
    EXPECT_EQ(peer->constellations, QStringList{"Cen"});
}

// Reference position, pixel scale and position angle as astropy computes them from the same
// headers: the survey plate, two turned solutions with polynomial distortions, and every
// projection of the 1904-66 maps (their 4′ pixels scaled down to 0.8′, as an image solution has
// them; maps this program refuses as solutions are left out). The maps' reference point is the
// south pole, so their point one arc second south lies past the pole.
TEST_F(VersionWCSTest, StoredValuesAgreeWithAstropy) {
    const auto data = astropyWCSData();
    if (!data)
        GTEST_SKIP() << "astropy's WCS test data is not installed";
    QStringList names;
    QStringList headers;
    const Expected<QString> dss = FITSKeyword::fitsKeywordsStringWithContentsOfURL(
        *data + QStringLiteral("/dss.14.29.56-62.41.05.fits.gz"));
    const Expected<QString> sip =
        FITSKeyword::fitsKeywordsStringWithContentsOfURL(*data + QStringLiteral("/sip.fits"));
    ASSERT_TRUE(dss && sip);
    names << QStringLiteral("dss") << QStringLiteral("sip.fits") << QStringLiteral("irac_sip.hdr");
    headers << *dss << *sip << readText(*data + QStringLiteral("/irac_sip.hdr"));
    const QStringList maps =
        QDir(*data + QStringLiteral("/maps")).entryList({QStringLiteral("1904-66_*.hdr")}, QDir::Files);
    ASSERT_GE(maps.size(), 25);
    for (const QString& map : maps) {
        QString header = readText(*data + QStringLiteral("/maps/") + map);
        ASSERT_TRUE(wcsheader::scanAndMultiplyDoubleValue(header, u"CDELT1  = ", 0.2));
        ASSERT_TRUE(wcsheader::scanAndMultiplyDoubleValue(header, u"CDELT2  = ", 0.2));
        names << map;
        headers << header;
    }

    struct Stored {
        QString name;
        std::shared_ptr<MOVersion> version;
        QString header;
    };
    std::vector<Stored> stored;
    for (qsizetype i = 0; i < headers.size(); ++i) {
        const auto wcs = WCS::initWithString(headers[i]);
        if (!wcs)
            continue;
        auto v = version();
        v->setPositionAngle(-999);
        v->updateWCSAttributes(*wcs, Rect::make(0, 0, 192, 192), 17, &m_noCatalogs);
        stored.push_back({names[i], v, headers[i]});
    }
    ASSERT_GE(stored.size(), 20u);

    QStringList peerHeaders;
    for (const Stored& s : stored)
        peerHeaders << s.header;
    const auto peer = askAstropy(peerHeaders, {});
    if (!peer)
        GTEST_SKIP() << "python3 with numpy and astropy is not installed";
    ASSERT_EQ(peer->solutions.size(), qsizetype(stored.size()));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(stored[i].name.toStdString());
        const MOVersion& v = *stored[i].version;
        const QJsonObject theirs = peer->solutions[qsizetype(i)].toObject();
        EXPECT_NEAR(v.rightAscension(), theirs.value("ra").toDouble(), 1e-6);
        EXPECT_NEAR(v.declination(), theirs.value("dec").toDouble(), 1e-6);
        const QJsonArray scale = theirs.value("scale").toArray();
        EXPECT_NEAR(v.pixelScaleWidth(), scale[0].toDouble(), 1e-6);
        EXPECT_NEAR(v.pixelScaleHeight(), scale[1].toDouble(), 1e-6);
        const QJsonValue angle = theirs.value("positionAngle");
        if (angle.isDouble())
            EXPECT_NEAR(std::remainder(v.positionAngle() - angle.toDouble(), 360.0), 0, 1e-6);
        else
            EXPECT_EQ(v.positionAngle(), -999) << "no pixel one arc second south: the angle stays";
    }
}

} // namespace
} // namespace nl::test
