// The generated bundle catalogs (cmake --build build --target catalog_data): known objects, the
// star positions and magnitude counts against the decoded source rows, index order, every
// designation printed and read back, the synthetic download files, and the star catalog against
// astrometry.net's Tycho-2 index through query-starkd. Skipped when the bundle is absent.

#include "BundleFixtures.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/Constellation.h"
#include "foundation/math/MathFunctions.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <cmath>
#include <map>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Id = CatalogObjectIdentifier;

using testing::arcseconds;
using testing::runHelper;

// Opens the built .kcat files and compares what their lookups return with known values, the
// decoded source rows and an independent star index. The fixture skips a test unless all three
// catalogs exist, then hands out catalogs and one list of star records that are loaded on first
// use and shared by later tests. Two tests run the Python helper and parse its space-separated
// lines, and skip themselves when its modules or data are not installed.
const QString kBundle = NL_TEST_PATH(NL_CATALOG_DATA_DIR);
const QString kTychoIndex = QStringLiteral("/usr/share/astrometry/index-tycho2-10.littleendian.fits");

// The unpacked stellarium-data of the data cache that the bundle was built from.
QString starSourceFolder() {
    // NIGHTLOOM_DATA_CACHE names the cache folder itself and wins unless it is unset or empty.
    // Otherwise the folder is nightloom-data under XDG_CACHE_HOME, or under ~/.cache when that
    // variable is not set.
    const auto env = QProcessEnvironment::systemEnvironment();
    QString cache = env.value(QStringLiteral("NIGHTLOOM_DATA_CACHE"));
    if (cache.isEmpty()) {
        const QString xdg =
            env.value(QStringLiteral("XDG_CACHE_HOME"), QDir::homePath() + QStringLiteral("/.cache"));
        cache = xdg + QStringLiteral("/nightloom-data");
    }
    return cache + QStringLiteral("/stellarium-data/usr/share/stellarium/stars/default");
}

class BundleData : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at the first missing file, and GoogleTest then leaves out
        // the test body, so the accessors below run only when the files exist.
        for (const char* name : {"stars", "dso", "common"})
            if (!QFile::exists(kBundle + QStringLiteral("/%1.kcat").arg(QLatin1String(name))))
                GTEST_SKIP() << name << ".kcat is not built (cmake --build build --target catalog_data; "
                             << "it needs Debian's stellarium-data and kstars-data)";
    }
    // The static map keeps each container alive until the program ends, so the returned reference
    // stays valid without the caller owning anything.
    static const Catalog& catalog(const char* name) {
        static std::map<std::string, std::shared_ptr<CatalogContainer>> open;
        auto& container = open[name];
        if (!container) {
            auto opened =
                CatalogContainer::open(kBundle + QStringLiteral("/%1.kcat").arg(QLatin1String(name)));
            EXPECT_OK(opened);
            container = *opened;
        }
        return *container->catalogs().front();
    }
    // Opens the file anew on each call. The caller must hold the returned pointer for as long as
    // it uses a catalog taken from it.
    static std::shared_ptr<CatalogContainer> container(const char* name) {
        return *CatalogContainer::open(kBundle + QStringLiteral("/%1.kcat").arg(QLatin1String(name)));
    }
    static const std::vector<CatalogObject>& everyStar() {
        static const std::vector<CatalogObject> all = testing::everyRecord(catalog("stars"));
        return all;
    }
};

TEST_F(BundleData, KnownObjectsByDesignationAndName) {
    const struct {
        const char* catalog;
        const char* name;
        // Rounding to four decimals moves a coordinate by at most 0.00005 degrees, or 0.18
        // arcseconds, and both together by about 0.25, which the limit of 0.5 allows for.
        double ra, dec, tolerance; // arcseconds: the values here have four decimals
    } cases[] = {
        {"stars", "HIP 91262", 279.2347, 38.7837, 0.5}, {"stars", "alpha Lyr", 279.2347, 38.7837, 0.5},
        {"stars", "HD 172167", 279.2347, 38.7837, 0.5}, {"stars", "HIP 11767", 37.9546, 89.2641, 0.5},
        {"stars", "alpha UMi", 37.9546, 89.2641, 0.5},  {"dso", "M 31", 10.6848, 41.2691, 0.5},
        {"dso", "NGC 224", 10.6848, 41.2691, 0.5},      {"dso", "M 42", 83.8187, -5.3897, 0.5},
        {"common", "Vega", 279.2347, 38.7837, 0.5},     {"common", "Andromeda Galaxy", 10.6848, 41.2691, 0.5},
        {"common", "Polaris", 37.9546, 89.2641, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.catalog) + " " + c.name);
        auto found = catalog(c.catalog).catalogObjectWithName(QString::fromLatin1(c.name));
        ASSERT_TRUE(found);
        EXPECT_LT(arcseconds(found->ra(), found->dec(), c.ra, c.dec), c.tolerance);
    }
    auto vega = catalog("stars").catalogObjectWithName(QStringLiteral("HIP 91262"));
    // The star was looked up by its HIP number, yet identifier() must give the Bayer designation,
    // written with the Greek letter.
    EXPECT_EQ(vega->identifier()->name(), QStringLiteral("α Lyr"));
    EXPECT_EQ(Constellation::abbreviationWithCode(vega->constellation()), QStringLiteral("Lyr"));
    EXPECT_NEAR(vega->vmag(), 0.03, 0.05);
    auto m31 = catalog("dso").catalogObjectWithName(QStringLiteral("M 31"));
    EXPECT_EQ(m31->type(), 4);
    EXPECT_EQ(Constellation::abbreviationWithCode(m31->constellation()), QStringLiteral("And"));
    EXPECT_EQ(catalog("dso").catalogObjectWithName(QStringLiteral("M 42"))->type(), 8);
}

TEST_F(BundleData, StarsMatchTheirSourceRowsAndCounts) {
    auto py = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy")});
    if (!py)
        GTEST_SKIP() << "Debian's python3 with numpy and astropy is not installed";
    if (!QFile::exists(starSourceFolder() + QStringLiteral("/stars_0_0v0_8.cat")))
        GTEST_SKIP() << "the stellarium-data source is not in the data cache";
    const auto run = runHelper(*py, {QStringLiteral("sources"), starSourceFolder(), QStringLiteral("151")});
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();

    std::map<int, std::size_t> sourceBands, bundleBands;
    std::size_t sourceTotal = 0, sampled = 0, matched = 0;
    const Catalog& stars = catalog("stars");
    // The first word and the number of parts tell the lines apart: a magnitude band with its
    // count, or a star with position and magnitude. Other lines, such as the empty last one, are
    // passed over.
    for (const QByteArray& line : run.output.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 3 && f[0] == "band") {
            sourceBands[f[1].toInt()] = f[2].toULongLong();
            sourceTotal += f[2].toULongLong();
        } else if (f.size() == 4 && f[0] == "star") {
            const double ra = f[1].toDouble(), dec = f[2].toDouble(), vmag = f[3].toDouble();
            ++sampled;
            // The radius is in degrees, here 0.05 arcseconds. It is wider than the 0.01 accepted
            // below, so the comparison in the loop decides and not the edge of the search.
            auto near = stars.catalogObjectsAround({ra, dec}, 0.05 / 3600, 30);
            ASSERT_OK(near);
            for (const CatalogObject& o : *near)
                if (arcseconds(o.ra(), o.dec(), ra, dec) <= 0.01 && std::abs(o.vmag() - vmag) < 0.005) {
                    // Leaving at the first match counts a source row once even when two stars
                    // qualify, so matched cannot exceed sampled and hide a miss elsewhere.
                    ++matched;
                    break;
                }
        }
    }
    // Without this, a helper that printed no star lines would pass the next check with 0 equal to
    // 0.
    ASSERT_GT(sampled, 3000u);
    EXPECT_EQ(matched, sampled) << "source rows without a star within 0.01\" of the same magnitude";
    // Floor keeps negative magnitudes in their own band: -1.44 goes to -2, where a plain int
    // conversion would give -1. The added 1e-9 lifts a value such as 2.9999999999, just short of a
    // whole number, into band 3.
    for (const CatalogObject& o : everyStar())
        ++bundleBands[int(std::floor(o.vmag() + 1e-9))];
    EXPECT_EQ(everyStar().size(), sourceTotal);
    // Equal maps need the same bands as well as the same counts. This has to come before the loop
    // below, whose operator[] would add a zero entry for a band that is absent.
    EXPECT_EQ(bundleBands, sourceBands);
    // Complete to about V 10.5: each band up to 9 holds more stars than the one before.
    for (int band = 0; band <= 9; ++band)
        EXPECT_GT(bundleBands[band], bundleBands[band - 1]) << band;
}

TEST_F(BundleData, ConstellationsAgreeWithTheProgramsLookup) {
    std::size_t checked = 0, differ = 0;
    const auto& all = everyStar();
    // Checks every 37th star. The allowance uses integer division: 25000 checks permit 2 + 1 = 3
    // differences, and fewer than 10000 still permit one.
    for (std::size_t i = 0; i < all.size(); i += 37, ++checked)
        differ += Constellation::abbreviationWithCode(all[i].constellation()) !=
                  Constellation::abbreviationForRA(all[i].ra(), all[i].dec(), 2000);
    // Positions rounded to 0.01" may cross a boundary that the source position did not.
    EXPECT_LE(differ, checked / 10000 + 1) << "of " << checked;
}

TEST_F(BundleData, IndexesAreSortedAndComplete) {
    for (const char* name : {"stars", "dso", "common"}) {
        SCOPED_TRACE(name);
        auto file = container(name);
        const Catalog& c = *file->catalogs().front();
        // The check below loops over the index headers, so a catalog without any would pass it
        // untested.
        ASSERT_FALSE(c.indexHeaders().empty());
        testing::expectIndexesComplete(*file, c,
                                       std::string(name) == "stars" ? everyStar() : testing::everyRecord(c));
    }
}

TEST_F(BundleData, EveryDesignationPrintsAndParsesBack) {
    std::map<int, std::size_t> seen;
    std::vector<std::string> failures;
    for (const char* name : {"stars", "dso", "common"}) {
        const auto all = std::string(name) == "stars" ? everyStar() : testing::everyRecord(catalog(name));
        for (const CatalogObject& o : all)
            for (const Id& id : o.identifiers()) {
                ++seen[id.identifierType()];
                const auto printed = id.name();
                const auto back = printed ? Id::withName(id.identifierType(), *printed) : std::nullopt;
                // Types from 29 up are compared as text, lower ones by their 64-bit code. A
                // designation that does not print leaves back empty and counts as a failure.
                const bool same =
                    back && (id.identifierType() >= 29 ? back->name() == printed : back->u64() == id.u64());
                if (!same && failures.size() < 20)
                    failures.push_back(std::to_string(id.identifierType()) + " " + std::to_string(id.u64()) +
                                       " " + printed.value_or(QStringLiteral("(none)")).toStdString());
            }
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // A type that is absent from the bundle causes no failure above, so its presence is required
    // here.
    for (int type : {0, 1, 2, 3, 4, 6, 9, 10, 11, 13, 14, 15, 17, 29, 30})
        EXPECT_GT(seen[type], 0u) << "no designation of type " << type;
    std::cout << "designations read back:";
    for (const auto& [type, count] : seen)
        std::cout << " " << type << ":" << count;
    std::cout << "\n";
}

// Each line of the list holds a digest and a path. The path is tried under the synthetic folder
// for the unpacked file, and under server with .zip added for the download.
TEST_F(BundleData, SyntheticDownloadFilesMatchTheirDigests) {
    const QString folder = kBundle + QStringLiteral("/gdr2-synthetic");
    QFile list(folder + QStringLiteral("/server/gdr2.kcat.sha1"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    int lines = 0;
    for (const QByteArray& line : list.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        ++lines;
        // Folds runs of spaces into one, since a digest and path set apart by two spaces would
        // otherwise split into three parts.
        const QList<QByteArray> f = line.simplified().split(' ');
        ASSERT_EQ(f.size(), 2);
        QFile file(folder + QLatin1Char('/') + QString::fromLatin1(f[1]));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f[1].toStdString();
        EXPECT_EQ(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex(), f[0]);
        EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/server/") + QString::fromLatin1(f[1]) +
                                  QStringLiteral(".zip")));
        auto opened = CatalogContainer::open(file.fileName());
        ASSERT_OK(opened);
        EXPECT_EQ((*opened)->catalogs().front()->primaryFieldType(), 1u << 7);
    }
    // Fails on an empty or shortened list, in which the loop would find nothing wrong.
    EXPECT_EQ(lines, 8);
}

// astrometry.net's Tycho-2 index (its scale-10 file, the densest of the package) against the star
// catalog: index stars brighter than VT 9.5 in a few fields, each matched within 1".
TEST_F(BundleData, TychoIndexStarsHaveCounterparts) {
    auto py = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy")});
    if (!py)
        GTEST_SKIP() << "Debian's python3 with numpy and astropy is not installed";
    if (QStandardPaths::findExecutable(QStringLiteral("query-starkd")).isEmpty() ||
        !QFile::exists(kTychoIndex))
        GTEST_SKIP() << "astrometry.net's query-starkd or its Tycho-2 index is not installed "
                        "(astrometry-data-tycho2-10-19-littleendian)";
    // The first three centres lie close to Vega, M 42 and M 31. The one at 0, 0 lies where right
    // ascension wraps from 360 degrees to 0, and the one at declination 89.26 lies beside the
    // pole.
    const struct {
        double ra, dec;
    } fields[] = {{279.23, 38.78}, {83.82, -5.39}, {10.68, 41.27}, {0.0, 0.0},
                  {37.95, 89.26},  {266.4, -29.0}, {201.3, -43.0}};
    std::size_t total = 0, matched = 0;
    for (const auto& f : fields) {
        const auto run = runHelper(*py, {QStringLiteral("starkd"), kTychoIndex, QString::number(f.ra),
                                         QString::number(f.dec), QStringLiteral("3")});
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        std::size_t fieldTotal = 0, fieldMatched = 0;
        for (const QByteArray& line : run.output.split('\n')) {
            const QList<QByteArray> v = line.split(' ');
            // The size test comes first, so v[2] is read only when three parts exist.
            if (v.size() != 3 || v[2].toDouble() >= 9.5)
                continue;
            const double ra = v[0].toDouble(), dec = v[1].toDouble();
            ++fieldTotal;
            auto near = catalog("stars").catalogObjectsAround({ra, dec}, 1.0 / 3600, 30);
            ASSERT_OK(near);
            fieldMatched += !near->empty();
        }
        std::cout << "field " << f.ra << " " << f.dec << ": " << fieldMatched << " of " << fieldTotal
                  << " index stars with VT < 9.5 matched within 1\"\n";
        total += fieldTotal;
        matched += fieldMatched;
    }
    // Rules out a pass on little or no data. The share is then taken over all fields together: of
    // 1000 index stars, 10 may stay unmatched, whichever field they are in.
    ASSERT_GT(total, 200u);
    EXPECT_GE(double(matched), 0.99 * double(total)) << matched << " of " << total;
}

} // namespace
} // namespace nl
