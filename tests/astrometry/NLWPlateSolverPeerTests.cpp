// The local solver against astrometry.net's solve-field with its Tycho-2 index on a real image
// (a sample image of Debian's ftools-fv package, fetched into the user's cache on first use),
// both with the same position hint. Skipped when the peer, its index, the image or the bundle
// star catalog is missing.
//
// The reference is solve-field's linear gnomonic fit (tweak order 1, reference pixel at the image
// centre), the model the local solver fits. Its default fit adds second-order distortion terms
// from about a dozen stars; on this image that moves its centre by 3.3" and its scale by 0.2 to
// 0.4 % from its own linear fit of the same stars, which no distortion-free solution can follow.

#include "KcatFixtures.h"
#include "astrometry/NLWPlateSolverService.h"
#include "image/fits/internal/FITSFile.h"
#include "image/fits/FITSPlaneReader.h"
#include "platform/UserDefaults.h"
#include "support/PythonPeer.h"
#include "support/SampleImages.h"
#include "support/TestPaths.h"

#include <future>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

const Point kHint{50.69, -37.20};
const QString kTychoIndex = QStringLiteral("/usr/share/astrometry/index-tycho2-08.littleendian.fits");

std::shared_ptr<PixelBuffer> readPlane(const QString& path) {
    int status = 0;
    fits::FITSFile file = fits::FITSFile::openReadOnly(path, status);
    if (status)
        return nullptr;
    const auto hdu = fits::findImageHDU(file, path, status);
    if (!hdu || status)
        return nullptr;
    auto plane = fits::readPlane(file, *hdu, 1, 1, false, status);
    return status ? nullptr : plane;
}

// solve-field's linear solution of the image with the hint, or null.
std::shared_ptr<const WCS> solveField(const QString& image, Point hint, const QString& folder) {
    QFile::copy(image, folder + QStringLiteral("/image.fit"));
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("solve-field"), {"--overwrite",
                                                  "--no-plots",
                                                  "--no-verify",
                                                  "--cpulimit",
                                                  "60",
                                                  "--ra",
                                                  QString::number(hint.x),
                                                  "--dec",
                                                  QString::number(hint.y),
                                                  "--radius",
                                                  "2",
                                                  "--scale-units",
                                                  "arcsecperpix",
                                                  "--scale-low",
                                                  "2",
                                                  "--scale-high",
                                                  "20",
                                                  "--tweak-order",
                                                  "1",
                                                  "--crpix-center",
                                                  "image.fit"});
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return nullptr;
    QFile wcs(folder + QStringLiteral("/image.wcs"));
    if (!wcs.open(QIODevice::ReadOnly))
        return nullptr;
    return WCS::initWithString(QString::fromLatin1(wcs.readAll()));
}

// The stars of the peer's index within `radius` degrees of the hint, as a catalog of Tycho
// stars, or null.
std::shared_ptr<CatalogContainer> indexCatalog(const testing::FileFolder& folder, Point centre,
                                               double radius) {
    const auto python = test::pythonWithModules({QStringLiteral("astropy")});
    if (!python || QStandardPaths::findExecutable(QStringLiteral("query-starkd")).isEmpty())
        return nullptr;
    const auto run =
        test::runPython(*python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/catalogs/bundle_catalogs.py"),
                        {QStringLiteral("starkd"), kTychoIndex, QString::number(centre.x),
                         QString::number(centre.y), QString::number(radius)});
    if (!run.started || run.exitCode != 0)
        return nullptr;
    std::vector<kcat::Row> rows;
    for (const QByteArray& line : run.output.split('\n')) {
        const QList<QByteArray> v = line.split(' ');
        if (v.size() != 3)
            continue;
        kcat::Row row;
        row.ra = v[0].toDouble();
        row.dec = v[1].toDouble();
        row.vmag = v[2].toDouble();
        row.codes[8] = std::int64_t(rows.size() + 1);
        rows.push_back(row);
    }
    auto chunk = kcat::catalogChunk(testing::tychoStarSpec(), rows);
    if (!chunk)
        return nullptr;
    auto container = CatalogContainer::open(folder.write(QStringLiteral("index.kcat"), *chunk));
    return container ? *container : nullptr;
}

class PlateSolverPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QStandardPaths::findExecutable(QStringLiteral("solve-field")).isEmpty() ||
            !QFileInfo::exists(kTychoIndex))
            return;
        s_image = new QString(test::ngc1316SampleImage());
        if (s_image->isEmpty())
            return;
        QTemporaryDir folder;
        s_reference = new std::shared_ptr<const WCS>(solveField(*s_image, kHint, folder.path()));
    }
    static void TearDownTestSuite() {
        delete s_image;
        delete s_reference;
        s_image = nullptr;
        s_reference = nullptr;
    }

    void SetUp() override {
        if (!s_image)
            GTEST_SKIP() << "astrometry.net with the Tycho-2 index is not installed";
        if (s_image->isEmpty())
            GTEST_SKIP() << "the sample image could not be fetched";
        // Remembered option sets change which variation solves first: start from none.
        m_previous = UserDefaults::standard();
        UserDefaults::setStandard(UserDefaults::makeInMemory());
    }
    void TearDown() override {
        if (!m_previous)
            return;
        NLWPlateSolverService::defaultsQueue()->sync([] {});
        UserDefaults::setStandard(m_previous);
    }

    struct Comparison {
        double offset = INFINITY; // arcseconds between the sky of the image centre
        Size scale;               // our pixel scales over the peer's
        std::uint64_t pairs = 0;
    };

    // Solves the sample image with the catalogs and compares the solution with the peer's.
    static Comparison solveAndCompare(const CatalogContainer::ContainerList& catalogs) {
        const std::shared_ptr<const WCS>& reference = *s_reference;
        EXPECT_TRUE(reference);
        const auto plane = readPlane(*s_image);
        EXPECT_TRUE(plane);
        if (!reference || !plane)
            return {};
        const auto service = NLWPlateSolverService::make(catalogs);
        std::promise<std::optional<PlateSolution>> done;
        service->solve(plane, kHint, {}, {},
                       [&done](PlateSolverOutcome outcome) { done.set_value(std::move(outcome.solution)); });
        const auto solution = done.get_future().get();
        EXPECT_TRUE(solution);
        if (!solution)
            return {};
        const Point centre{(double(plane->width()) - 1) / 2, (double(plane->height()) - 1) / 2};
        const auto ours = solution->wcs->pixelToWorld(centre);
        const auto theirs = reference->pixelToWorld(centre);
        EXPECT_TRUE(ours && theirs);
        if (!ours || !theirs)
            return {};
        const Size a = solution->wcs->pixelScaleSize(), b = reference->pixelScaleSize();
        const Comparison result{WCS::distanceFromWorld(*ours, *theirs) * 3600,
                                {a.width / b.width, a.height / b.height},
                                solution->indexPairs.count()};
        std::printf("centre %.2f\" from solve-field's, scale %.4f and %.4f of its scale, %llu stars "
                    "matched, %.3f s (sensitivity %g, scale %g, neighbours %g, window %g)\n",
                    result.offset, result.scale.width, result.scale.height,
                    static_cast<unsigned long long>(result.pairs), solution->duration,
                    solution->options.sensitivity, solution->options.pixelScale, solution->options.nneighbors,
                    solution->options.iwindow);
        return result;
    }

    static inline QString* s_image = nullptr;
    static inline std::shared_ptr<const WCS>* s_reference = nullptr;
    std::shared_ptr<UserDefaults> m_previous;
};

TEST_F(PlateSolverPeer, SolvesTheSampleImageAsSolveFieldDoes) {
    auto stars = CatalogContainer::open(NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/stars.kcat"));
    if (!stars)
        GTEST_SKIP() << "the bundle star catalog has not been built";
    // The bundle catalog holds six objects in this 51' × 35' field against the fifteen stars of
    // the peer's index: the five Tycho-2 stars brighter than VT 9.5 and the nucleus of NGC 1316,
    // whose centroid on the plate sits 1.7 px from its catalog place. The peer's own detections
    // of those five stars, fitted alone, land 1.0" and 0.46 % and 0.69 % from its fifteen-star
    // solution: six pairs with position errors near 1 px fix the scale no better. The next test
    // gives the solver the peer's stars and finds the peer's solution.
    const Comparison c = solveAndCompare({*stars});
    EXPECT_LT(c.offset, 3.5);
    EXPECT_NEAR(c.scale.width, 1, 0.007);
    EXPECT_NEAR(c.scale.height, 1, 0.007);
    EXPECT_GE(c.pairs, 5u);
}

TEST_F(PlateSolverPeer, SolvesTheSampleImageFromTheIndexStarsAsSolveFieldDoes) {
    // The same reference stars as the peer's: its index read back as a catalog.
    testing::FileFolder folder;
    const auto index = indexCatalog(folder, kHint, 1.5);
    if (!index)
        GTEST_SKIP() << "query-starkd or Debian's python3 with astropy is not installed";
    const Comparison c = solveAndCompare({index});
    EXPECT_LT(c.offset, 2.0);
    EXPECT_NEAR(c.scale.width, 1, 0.002);
    EXPECT_NEAR(c.scale.height, 1, 0.002);
    EXPECT_GE(c.pairs, 10u);
}

} // namespace
} // namespace nl
