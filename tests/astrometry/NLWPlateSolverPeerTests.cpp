// The local solver against astrometry.net's solve-field with its Tycho-2 index on a real image
// (a sample image of Debian's ftools-fv package, fetched into the user's cache by the data step),
// both with the same position hint. Skipped when the peer, its index, the image or the bundle
// star catalog is missing.

#include "astrometry/NLWPlateSolverService.h"
#include "image/fits/FITSFile.h"
#include "image/fits/FITSPlaneReader.h"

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

QString sampleImage() {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty())
        cache = QDir::homePath() + QStringLiteral("/.cache");
    const QString image = cache + QStringLiteral("/nightloom-testdata/ftools-fv/x/usr/share/doc/ftools-fv/"
                                                 "examples/sample_data/ngc1316o.fit");
    return QFileInfo::exists(image) ? image : QString();
}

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

// solve-field's solution of the image with the hint, or null.
std::shared_ptr<const WCS> solveField(const QString& image, Point hint, const QString& folder) {
    QFile::copy(image, folder + QStringLiteral("/image.fit"));
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("solve-field"),
                  {"--overwrite", "--no-plots", "--no-verify", "--cpulimit", "60", "--ra",
                   QString::number(hint.x), "--dec", QString::number(hint.y), "--radius", "2",
                   "--scale-units", "arcsecperpix", "--scale-low", "2", "--scale-high", "20", "image.fit"});
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return nullptr;
    QFile wcs(folder + QStringLiteral("/image.wcs"));
    if (!wcs.open(QIODevice::ReadOnly))
        return nullptr;
    return WCS::initWithString(QString::fromLatin1(wcs.readAll()));
}

TEST(PlateSolverPeer, SolvesTheSampleImageAsSolveFieldDoes) {
    if (QStandardPaths::findExecutable(QStringLiteral("solve-field")).isEmpty() ||
        QDir(QStringLiteral("/usr/share/astrometry")).entryList({QStringLiteral("index-tycho2-*")}).isEmpty())
        GTEST_SKIP() << "astrometry.net with the Tycho-2 index is not installed";
    const QString image = sampleImage();
    if (image.isEmpty())
        GTEST_SKIP() << "the sample image has not been fetched";
    auto stars = CatalogContainer::open(QStringLiteral(NL_CATALOG_DATA_DIR "/stars.kcat"));
    if (!stars)
        GTEST_SKIP() << "the bundle star catalog has not been built";

    const Point hint{50.69, -37.20};
    QTemporaryDir folder;
    const auto reference = solveField(image, hint, folder.path());
    ASSERT_TRUE(reference);
    const auto plane = readPlane(image);
    ASSERT_TRUE(plane);

    const auto service = NLWPlateSolverService::make(CatalogContainer::ContainerList{*stars});
    std::promise<std::optional<PlateSolution>> done;
    service->solve(plane, hint, {}, {}, [&done](std::optional<PlateSolution> s, std::optional<Error>) {
        done.set_value(std::move(s));
    });
    const auto solution = done.get_future().get();
    ASSERT_TRUE(solution);

    const Point centre{(double(plane->width()) - 1) / 2, (double(plane->height()) - 1) / 2};
    const auto ours = solution->wcs->pixelToWorld(centre);
    const auto theirs = reference->pixelToWorld(centre);
    ASSERT_TRUE(ours && theirs);
    // The bundle star catalog holds only six stars in this 51' × 35' field, against the deeper
    // index of the peer: the same field within two pixels and 2 % of the scale is what six stars
    // of an old plate give.
    const double offset = WCS::distanceFromWorld(*ours, *theirs) * 3600;
    const Size a = solution->wcs->pixelScaleSize(), b = reference->pixelScaleSize();
    std::printf("centre %.2f\" from solve-field's, scale %.4f and %.4f of its scale, %llu stars matched\n",
                offset, a.width / b.width, a.height / b.height,
                static_cast<unsigned long long>(solution->indexPairs.count()));
    EXPECT_LT(offset, 2 * 7.0);
    EXPECT_NEAR(a.width / b.width, 1, 0.02);
    EXPECT_NEAR(a.height / b.height, 1, 0.02);
    std::printf(
        "local solve %.3f s (options: sensitivity %g, frame %g, scale %g, neighbours %g, window %g)\n",
        solution->duration, solution->options.sensitivity, solution->options.frameFactor,
        solution->options.pixelScale, solution->options.nneighbors, solution->options.iwindow);
}

} // namespace
} // namespace nl
