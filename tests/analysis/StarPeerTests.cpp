// Star labelling and detection beside independent programs: scipy's labelling, sep's extraction
// and flux radius, and photutils' DAOStarFinder, on the same masks and generated fields.

#include "StarFieldSupport.h"
#include "analysis/CentroidFinder.h"
#include "analysis/HalfFluxDiameter.h"
#include "analysis/PeakFinder.h"
#include "analysis/StructureDetector.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

const QString kPeer = NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/analysis/peers/star_peer.py");

TEST(StarPeers, LabelsEqualScipyUpToRenumbering) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("scipy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and scipy is not installed";
    for (const double density : {0.2, 0.45, 0.6}) {
        const std::uint64_t nx = 311, ny = 197;
        std::mt19937 random(static_cast<unsigned>(density * 100));
        std::bernoulli_distribution set(density);
        QByteArray mask(static_cast<qsizetype>(nx * ny), 0);
        for (auto& b : mask)
            b = set(random) ? 1 : 0;
        const test::PythonRun run =
            test::runPython(*python, kPeer, {"label", QString::number(nx), QString::number(ny)}, mask);
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        ASSERT_EQ(run.output.size(), qsizetype(nx * ny * 4));
        auto ours = StructureDetector::initWithBMask(
            {reinterpret_cast<const std::uint8_t*>(mask.constData()), nx * ny}, nx, ny);
        ASSERT_TRUE(ours);
        std::map<std::int32_t, std::int32_t> forward, backward;
        std::int32_t objects = 0;
        for (std::uint64_t i = 0; i < nx * ny; ++i) {
            std::int32_t theirs;
            std::memcpy(&theirs, run.output.constData() + i * 4, 4);
            const std::int32_t mine = (*ours)->objects()[i];
            ASSERT_EQ(mine < 0, theirs < 0) << i;
            if (mine < 0)
                continue;
            objects = std::max(objects, theirs + 1);
            const auto [f, fNew] = forward.emplace(mine, theirs);
            const auto [b, bNew] = backward.emplace(theirs, mine);
            ASSERT_EQ(f->second, theirs) << "pixel " << i;
            ASSERT_EQ(b->second, mine) << "pixel " << i;
        }
        EXPECT_EQ((*ours)->objectCount(), static_cast<std::uint64_t>(objects)) << density;
    }
}

struct Score {
    int eligible = 0, found = 0, bright = 0;
    double squared = 0;
    double completeness() const { return static_cast<double>(found) / eligible; }
    double rms() const { return std::sqrt(squared / bright); }
};

// Completeness over isolated stars ≥ 15σ (matched within 1.5 pixels) and centroid RMS over those
// ≥ 100σ.
Score score(const test::StarField& field, const std::vector<Point>& found, double fwhm) {
    Score s;
    const auto w = static_cast<double>(field.noisy->width());
    for (std::size_t k = 0; k < field.truth.size(); ++k) {
        const auto& star = field.truth[k];
        if (star.x < 20 || star.y < 20 || star.x > w - 21 || star.y > w - 21 ||
            !test::isolated(field.truth, k, 4 * fwhm))
            continue;
        const double snr = test::peakOf(*field.starsOnly, star) / field.noise;
        if (snr < 15)
            continue;
        ++s.eligible;
        const std::int64_t match = test::nearest(found, star.x, star.y, 1.5);
        if (match < 0)
            continue;
        ++s.found;
        if (snr >= 100) {
            ++s.bright;
            const Point p = found[static_cast<std::size_t>(match)];
            s.squared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
        }
    }
    return s;
}

std::vector<Point> pointsFrom(const QByteArray& json) {
    const QJsonObject o = QJsonDocument::fromJson(json).object();
    const QJsonArray xs = o.value("x").toArray(), ys = o.value("y").toArray();
    std::vector<Point> points;
    for (qsizetype i = 0; i < xs.size(); ++i)
        points.push_back({xs[i].toDouble(), ys[i].toDouble()});
    return points;
}

QString writePlane(const QTemporaryDir& dir, const PixelBuffer& plane) {
    const QString path = dir.filePath("plane.f32");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    PixelBuffer::ReadLock lock(plane);
    for (std::uint64_t y = 0; y < plane.height(); ++y)
        file.write(reinterpret_cast<const char*>(plane.data(0, static_cast<std::int64_t>(y))),
                   static_cast<qint64>(plane.width() * 4));
    return path;
}

// The star centres the peer finds on the plane with `finder` ("sep", or "dao" with the FWHM in
// `extra`), or its error output when it did not run to the end.
std::expected<std::vector<Point>, std::string> peerCentres(const QString& python, const PixelBuffer& plane,
                                                           const QString& finder,
                                                           const QStringList& extra = {}) {
    QTemporaryDir dir;
    QStringList args{finder, writePlane(dir, plane), QString::number(plane.width()),
                     QString::number(plane.height())};
    args += extra;
    const test::PythonRun run = test::runPython(python, kPeer, args);
    if (!run.started || run.exitCode != 0)
        return std::unexpected("the peer's " + finder.toStdString() +
                               " failed: " + run.errorOutput.toStdString());
    return pointsFrom(run.output);
}

TEST(StarPeers, AsCompleteAsSepAndDAOStarFinderAndCloserToTheTruth) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep"),
                                                 QStringLiteral("photutils"), QStringLiteral("astropy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy, sep, astropy and photutils is not installed";
    const double fwhm = 3.5;
    const test::StarField field =
        test::makeStarField(41, 1024, 1024, 800, fwhm, test::sky::Profile::Gaussian, 60, 13000, 10);

    PeakFinder finder(field.noisy);
    finder.setLimit(100000);
    auto ours = CentroidFinder::findCentroidsWithPeakFinder(finder, 2 * fwhm);
    ASSERT_TRUE(ours && *ours);
    const Score mine = score(field, (**ours).allObjects(), fwhm);

    const auto sepFound = peerCentres(*python, *field.noisy, "sep");
    ASSERT_TRUE(sepFound) << sepFound.error();
    const Score sep = score(field, *sepFound, fwhm);
    const auto daoFound = peerCentres(*python, *field.noisy, "dao", {QString::number(fwhm)});
    ASSERT_TRUE(daoFound) << daoFound.error();
    const Score dao = score(field, *daoFound, fwhm);

    std::printf(
        "[ measured ] completeness ours %.3f, sep %.3f, DAOStarFinder %.3f of %d; centroid RMS ours %.4f, "
        "sep %.4f, DAOStarFinder %.4f px over %d, %d, %d bright stars\n",
        mine.completeness(), sep.completeness(), dao.completeness(), mine.eligible, mine.rms(), sep.rms(),
        dao.rms(), mine.bright, sep.bright, dao.bright);
    EXPECT_GE(mine.completeness(), std::min(sep.completeness(), dao.completeness()));
    EXPECT_GE(mine.completeness(), 0.95);
    EXPECT_LE(mine.rms(), dao.rms());
    EXPECT_LE(mine.rms(), 0.03);
}

struct Found {
    int matched = 0;
    double squared = 0; // of x and y offsets from the truth
    double completeness(std::size_t of) const {
        return static_cast<double>(matched) / static_cast<double>(of);
    }
    double rms() const { return std::sqrt(squared / (2.0 * matched)); }
};

Found match(const test::StarField& field, const std::vector<std::size_t>& stars,
            const std::vector<Point>& found) {
    Found f;
    for (const std::size_t k : stars) {
        const auto& star = field.truth[k];
        const std::int64_t m = test::nearest(found, star.x, star.y, 1.5);
        if (m < 0)
            continue;
        ++f.matched;
        const Point p = found[static_cast<std::size_t>(m)];
        f.squared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
    }
    return f;
}

// Sharp stars (FWHM 2.5 px) of peaks from 10σ leave only a few samples above the 10σ threshold,
// often in a T, an L or a line, the faintest one sample or two as a hot pixel does: the search finds
// them at least about as often as sep does in every band of peak height, nearly every star it finds
// gets a centroid, those of 10σ–15σ scattering about the truth no more than 1.2 times as much as
// sep's, while it still finds nothing on a frame of pure sky noise and no hot pixel of the sensor.
TEST(StarPeers, FindsSharpFaintStarsAsSepDoesButNoNoiseOrHotPixel) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and sep is not installed";
    const double fwhm = 2.5;
    struct Band {
        double from, to;
        std::size_t stars = 0;
        int peaks = 0, ours = 0, theirs = 0;
    };
    Band bands[] = {{10, 11}, {11, 12}, {12, 13}, {13, 15}, {15, 20}, {20, 1e9}};
    Found faintOurs, faintTheirs; // 10σ–15σ
    for (const std::uint64_t seed : {51, 52}) {
        const test::StarField field =
            test::makeStarField(seed, 1024, 1024, 800, fwhm, test::sky::Profile::Gaussian, 20, 3000, 10,
                                test::sky::frameSpec(test::sky::FrameKind::Light, 60), 300);
        ASSERT_EQ(field.hot.size(), 300u);
        PeakFinder finder(field.noisy);
        finder.setLimit(100000);
        const auto peaks = finder.peaks();
        ASSERT_TRUE(peaks);
        auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 2 * fwhm);
        ASSERT_TRUE(centroids && *centroids);
        const std::vector<Point> found = (**centroids).allObjects();
        const auto sepFound = peerCentres(*python, *field.noisy, "sep");
        ASSERT_TRUE(sepFound) << sepFound.error();

        for (Band& band : bands) {
            const std::vector<std::size_t> stars = test::isolatedStars(field, fwhm, band.from, band.to);
            band.stars += stars.size();
            band.peaks += match(field, stars, peaks->allObjects()).matched;
            band.ours += match(field, stars, found).matched;
            band.theirs += match(field, stars, *sepFound).matched;
            if (band.to <= 15) {
                const Found o = match(field, stars, found);
                const Found t = match(field, stars, *sepFound);
                faintOurs.matched += o.matched;
                faintOurs.squared += o.squared;
                faintTheirs.matched += t.matched;
                faintTheirs.squared += t.squared;
            }
        }

        // No centroid on a hot pixel away from every star.
        for (const test::sky::Defect& hot : field.hot) {
            bool nearStar = false;
            for (const auto& star : field.truth)
                nearStar = nearStar || std::hypot(star.x - static_cast<double>(hot.x),
                                                  star.y - static_cast<double>(hot.y)) < 8;
            if (!nearStar) {
                EXPECT_LT(test::nearest(found, static_cast<double>(hot.x), static_cast<double>(hot.y), 1.5),
                          0)
                    << "hot pixel at " << hot.x << ", " << hot.y;
            }
        }
    }
    std::size_t fromFifteen = 0;
    int oursFromFifteen = 0;
    for (const Band& band : bands) {
        const double searched = static_cast<double>(band.peaks) / static_cast<double>(band.stars);
        const double mine = static_cast<double>(band.ours) / static_cast<double>(band.stars);
        const double sep = static_cast<double>(band.theirs) / static_cast<double>(band.stars);
        std::printf(
            "[ measured ] sharp stars %g–%gσ found: our search %.3f, our centroids %.3f, sep %.3f of %zu\n",
            band.from, band.to, searched, mine, sep, band.stars);
        EXPECT_GT(band.stars, 20u) << band.from;
        EXPECT_GE(searched, sep - 0.03) << band.from << "σ to " << band.to << "σ";
        EXPECT_GE(mine, searched - 0.01) << band.from << "σ to " << band.to << "σ";
        if (band.from >= 15) {
            fromFifteen += band.stars;
            oursFromFifteen += band.ours;
        }
    }
    ASSERT_GT(fromFifteen, 400u);
    EXPECT_GE(static_cast<double>(oursFromFifteen) / static_cast<double>(fromFifteen), 0.99);
    std::printf("[ measured ] sharp stars 10–15σ: centre RMS per axis ours %.4f px (%d), sep %.4f px (%d): "
                "%.2f × sep\n",
                faintOurs.rms(), faintOurs.matched, faintTheirs.rms(), faintTheirs.matched,
                faintOurs.rms() / faintTheirs.rms());
    EXPECT_LE(faintOurs.rms(), 1.2 * faintTheirs.rms());

    // Sky, read noise and hot pixels only.
    const test::StarField empty =
        test::makeStarField(53, 1024, 1024, 0, fwhm, test::sky::Profile::Gaussian, 20, 3000, 10,
                            test::sky::frameSpec(test::sky::FrameKind::Light, 60), 300);
    PeakFinder finder(empty.noisy);
    finder.setLimit(100000);
    auto peaks = finder.peaks();
    ASSERT_TRUE(peaks);
    EXPECT_EQ(peaks->count(), 0u);
}

// The centres of faint stars (peaks 15σ to 100σ) scatter about the truth no more than 1.2 times
// as much as sep's, sharp or not.
TEST(StarPeers, FaintStarCentresScatterAboutAsLittleAsSeps) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and sep is not installed";
    for (const double fwhm : {2.5, 3.5}) {
        Found ours, theirs;
        std::size_t eligible = 0;
        for (const std::uint64_t seed : {61, 62}) {
            // Fluxes that put the peaks in the same range at either width.
            const double scale = (fwhm / 2.5) * (fwhm / 2.5);
            const test::StarField field = test::makeStarField(
                seed, 1024, 1024, 800, fwhm, test::sky::Profile::Gaussian, 20 * scale, 3000 * scale, 10);
            PeakFinder finder(field.noisy);
            finder.setLimit(100000);
            auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 2 * fwhm);
            ASSERT_TRUE(centroids && *centroids);
            const auto sepFound = peerCentres(*python, *field.noisy, "sep");
            ASSERT_TRUE(sepFound) << sepFound.error();
            const std::vector<std::size_t> stars = test::isolatedStars(field, fwhm, 15, 100);
            eligible += stars.size();
            const Found o = match(field, stars, (**centroids).allObjects());
            const Found t = match(field, stars, *sepFound);
            ours.matched += o.matched;
            ours.squared += o.squared;
            theirs.matched += t.matched;
            theirs.squared += t.squared;
        }
        ASSERT_GT(ours.matched, 250) << fwhm;
        std::printf(
            "[ measured ] FWHM %.1f: centre RMS per axis of stars 15σ–100σ ours %.4f px (%d), sep %.4f px "
            "(%d) of %zu: %.2f × sep\n",
            fwhm, ours.rms(), ours.matched, theirs.rms(), theirs.matched, eligible,
            ours.rms() / theirs.rms());
        EXPECT_LE(ours.rms(), 1.2 * theirs.rms()) << fwhm;
    }
}

// Wider faint stars (FWHM 3.5 and 4.5 px, peaks 10σ–20σ) leave a few samples above the threshold
// and most of their light below it, those of 10σ–11σ often none: the search finds at least 0.95 as
// many of them as sep does in each band of peak height (by their smoothed peaks it found 0.65 and
// 0.73 as many of 10σ–11σ), their centres, weighed over the lifted core the search writes for
// them, scatter about the truth no more than 1.2 times as much as sep's (over the stars both find;
// weighed over the samples above the threshold alone they scattered 1.3–2.0 times as much), and
// the search finds the same stars either way.
TEST(StarPeers, WiderFaintStarsAreFoundAsOftenAsBySepAndCentredAsWell) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and sep is not installed";
    for (const double fwhm : {3.5, 4.5}) {
        struct Band {
            double from, to;
            Found ours, theirs;
        };
        Band bands[] = {{10, 15}, {15, 20}};
        struct Completeness {
            double from, to;
            int stars = 0, ours = 0, theirs = 0;
        };
        Completeness completeness[] = {{10, 11}, {11, 13}, {13, 20}};
        for (const std::uint64_t seed : {71, 72}) {
            const double scale = (fwhm / 2.5) * (fwhm / 2.5);
            const test::StarField field = test::makeStarField(
                seed, 1024, 1024, 800, fwhm, test::sky::Profile::Gaussian, 20 * scale, 3000 * scale, 10);
            PeakFinder plain(field.noisy);
            plain.setLimit(100000);
            const auto peaks = plain.peaks();
            ASSERT_TRUE(peaks);
            PeakFinder finder(field.noisy);
            finder.setLimit(100000);
            auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 2 * fwhm);
            ASSERT_TRUE(centroids && *centroids);
            // The centroid finder's search (which writes the cores) finds the plain search's peaks.
            std::shared_ptr<PixelBuffer> processed;
            PeakFinder::Outputs outputs;
            outputs.processed = &processed;
            const auto withCores = finder.peaks(outputs);
            ASSERT_TRUE(withCores);
            EXPECT_EQ(withCores->allObjects(), peaks->allObjects()) << fwhm;

            const std::vector<Point> found = (**centroids).allObjects();
            const auto sepFound = peerCentres(*python, *field.noisy, "sep");
            ASSERT_TRUE(sepFound) << sepFound.error();
            for (Completeness& band : completeness) {
                for (const std::size_t k : test::isolatedStars(field, fwhm, band.from, band.to)) {
                    ++band.stars;
                    band.ours += test::nearest(found, field.truth[k].x, field.truth[k].y, 1.5) >= 0 ? 1 : 0;
                    band.theirs +=
                        test::nearest(*sepFound, field.truth[k].x, field.truth[k].y, 1.5) >= 0 ? 1 : 0;
                }
            }
            for (Band& band : bands) {
                std::vector<std::size_t> both;
                for (const std::size_t k : test::isolatedStars(field, fwhm, band.from, band.to))
                    if (test::nearest(found, field.truth[k].x, field.truth[k].y, 1.5) >= 0 &&
                        test::nearest(*sepFound, field.truth[k].x, field.truth[k].y, 1.5) >= 0)
                        both.push_back(k);
                const Found o = match(field, both, found);
                const Found t = match(field, both, *sepFound);
                band.ours.matched += o.matched;
                band.ours.squared += o.squared;
                band.theirs.matched += t.matched;
                band.theirs.squared += t.squared;
            }
        }
        for (const Completeness& band : completeness) {
            std::printf("[ measured ] FWHM %.1f, isolated stars %g–%gσ found: ours %d, sep %d of %d\n", fwhm,
                        band.from, band.to, band.ours, band.theirs, band.stars);
            EXPECT_GT(band.stars, 40) << fwhm << " " << band.from;
            EXPECT_GE(band.ours, 0.95 * band.theirs) << fwhm << " " << band.from;
        }
        for (const Band& band : bands) {
            std::printf("[ measured ] FWHM %.1f, stars %g–%gσ both find: centre RMS per axis ours %.4f px, "
                        "sep %.4f px "
                        "(%d): %.2f × sep\n",
                        fwhm, band.from, band.to, band.ours.rms(), band.theirs.rms(), band.ours.matched,
                        band.ours.rms() / band.theirs.rms());
            EXPECT_GT(band.ours.matched, 60) << fwhm << " " << band.from;
            EXPECT_LE(band.ours.rms(), 1.2 * band.theirs.rms()) << fwhm << " " << band.from;
        }
    }
}

// Stars placed by the test: equal pairs 4 to 10 px apart (one pair to a 48-px cell, peaks 30σ to
// 1000σ), or single stars on an 80-px grid whose peaks would reach 1.5 to 30 times the saturation
// level. `separation` gets each star's distance to its companion (0 for single stars).
test::sky::Scene placedStars(std::uint64_t seed, double fwhm, bool pairs, std::vector<int>& separation) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double sigma = fwhm / 2.3548200450309493;
    const double peakShare = 1 / (2 * std::numbers::pi * sigma * sigma); // of the flux, near enough
    test::sky::Scene scene;
    const int cells = pairs ? 21 : 12;
    const double pitch = pairs ? 47 : 80;
    for (int cy = 0; cy < cells; ++cy) {
        for (int cx = 0; cx < cells; ++cx) {
            const double x = 40 + cx * pitch + unit(random) * 4;
            const double y = 40 + cy * pitch + unit(random) * 4;
            test::sky::Star star;
            star.fwhm = fwhm;
            if (!pairs) {
                star.x = x, star.y = y;
                star.flux = 1.5 * std::pow(20.0, unit(random)) * 65535 / peakShare / 60;
                scene.stars.push_back(star);
                separation.push_back(0);
                continue;
            }
            const int d = 4 + (cy * cells + cx) % 7;
            const double angle = unit(random) * std::numbers::pi;
            star.flux = 25 * 30 * std::pow(1000.0 / 30, unit(random)) / peakShare / 60;
            for (const double side : {-0.5, 0.5}) {
                star.x = x + side * d * std::cos(angle);
                star.y = y + side * d * std::sin(angle);
                scene.stars.push_back(star);
                separation.push_back(d);
            }
        }
    }
    return scene;
}

// A table of fields against the truth and sep: a crowded field (5000 sharp stars, of which the
// isolated ones from 10σ are scored), equal pairs 4 to 10 px apart, saturated stars, and sky with
// 1000 hot pixels and no star. Two stars whose samples above the threshold touch are two stars,
// each centred on its own samples (the search's centre used to fall between them, or on both);
// a saturated star's flat top is one star, not several.
TEST(StarPeers, CrowdedFieldsPairsSaturatedStarsAndHotPixelsAgainstTheTruthAndSep) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and sep is not installed";
    enum class Kind { Crowded, Pairs, Saturated, HotPixels };
    struct Case {
        const char* what;
        Kind kind;
        double fwhm;
    };
    for (const Case& c :
         {Case{"crowded", Kind::Crowded, 2.5}, Case{"pairs", Kind::Pairs, 3.5},
          Case{"saturated", Kind::Saturated, 3.5}, Case{"1000 hot pixels", Kind::HotPixels, 2.5}}) {
        SCOPED_TRACE(c.what);
        std::vector<int> separation;
        test::sky::Scene scene;
        if (c.kind == Kind::Crowded)
            scene.stars = test::sky::Scene::randomStars(81, 5000, 1024, 1024, 20, 3000, c.fwhm, 12, 0);
        else if (c.kind != Kind::HotPixels)
            scene = placedStars(91, c.fwhm, c.kind == Kind::Pairs, separation);
        const test::StarField field =
            test::makeStarField(81, 1024, 1024, scene, test::sky::frameSpec(test::sky::FrameKind::Light, 60),
                                c.kind == Kind::HotPixels ? 1000
                                : c.kind == Kind::Crowded ? 300
                                                          : 0);
        PeakFinder finder(field.noisy);
        finder.setLimit(100000);
        auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 2 * c.fwhm);
        ASSERT_TRUE(centroids);
        const std::vector<Point> found = *centroids ? (**centroids).allObjects() : std::vector<Point>();
        const auto sepFound = peerCentres(*python, *field.noisy, "sep");
        ASSERT_TRUE(sepFound) << sepFound.error();
        // Detections within 1.5 px of no generated star.
        const auto falseOnes = [&](const std::vector<Point>& points) {
            int n = 0;
            for (const Point& p : points) {
                bool near = false;
                for (const auto& star : field.truth)
                    near = near || std::hypot(star.x - p.x, star.y - p.y) < 1.5;
                n += near ? 0 : 1;
            }
            return n;
        };
        const int oursFalse = falseOnes(found), sepFalse = falseOnes(*sepFound);
        std::printf("[ measured ] %s: false detections ours %d, sep %d\n", c.what, oursFalse, sepFalse);
        switch (c.kind) {
        case Kind::HotPixels:
            ASSERT_EQ(field.hot.size(), 1000u);
            EXPECT_EQ(found.size(), 0u);
            break;
        case Kind::Crowded: {
            std::vector<std::size_t> stars = test::isolatedStars(field, c.fwhm, 10, 1e9);
            ASSERT_GT(stars.size(), 300u);
            const Found o = match(field, stars, found);
            const Found t = match(field, stars, *sepFound);
            std::printf("[ measured ] crowded: isolated stars from 10σ found ours %.3f, sep %.3f of %zu\n",
                        o.completeness(stars.size()), t.completeness(stars.size()), stars.size());
            EXPECT_GE(o.completeness(stars.size()), 0.99 * t.completeness(stars.size()));
            EXPECT_LE(oursFalse, sepFalse);
            break;
        }
        case Kind::Pairs: {
            std::map<int, std::vector<std::size_t>> bySeparation;
            for (std::size_t k = 0; k < field.truth.size(); ++k)
                bySeparation[separation[k]].push_back(k);
            for (const auto& [d, stars] : bySeparation) {
                int ours = 0, theirs = 0;
                Found o, t; // over the members both centre within 1 px
                for (const std::size_t k : stars) {
                    const auto& star = field.truth[k];
                    const std::int64_t m = test::nearest(found, star.x, star.y, 1);
                    const std::int64_t n = test::nearest(*sepFound, star.x, star.y, 1);
                    ours += m >= 0 ? 1 : 0;
                    theirs += n >= 0 ? 1 : 0;
                    if (m >= 0 && n >= 0) {
                        const Point p = found[static_cast<std::size_t>(m)];
                        const Point q = (*sepFound)[static_cast<std::size_t>(n)];
                        ++o.matched, ++t.matched;
                        o.squared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
                        t.squared += (q.x - star.x) * (q.x - star.x) + (q.y - star.y) * (q.y - star.y);
                    }
                }
                const double share = static_cast<double>(ours) / static_cast<double>(stars.size());
                const double sepShare = static_cast<double>(theirs) / static_cast<double>(stars.size());
                std::printf(
                    "[ measured ] pairs %d px apart: members centred within 1 px ours %.3f, sep %.3f of %zu; "
                    "RMS per axis over %d both centre ours %.4f, sep %.4f px\n",
                    d, share, sepShare, stars.size(), o.matched, o.matched ? o.rms() : 0.0,
                    t.matched ? t.rms() : 0.0);
                EXPECT_GE(share, sepShare) << d;
                if (d >= 5) {
                    EXPECT_GE(share, 0.99) << d;
                    EXPECT_LE(o.rms(), 1.2 * t.rms()) << d;
                }
            }
            EXPECT_LE(oursFalse, sepFalse);
            break;
        }
        case Kind::Saturated: {
            int one = 0, sepOne = 0;
            for (const auto& star : field.truth) {
                int near = 0, sepNear = 0;
                for (const Point& p : found)
                    near += std::hypot(p.x - star.x, p.y - star.y) < 8 ? 1 : 0;
                for (const Point& p : *sepFound)
                    sepNear += std::hypot(p.x - star.x, p.y - star.y) < 8 ? 1 : 0;
                one += near == 1 ? 1 : 0;
                sepOne += sepNear == 1 ? 1 : 0;
                EXPECT_GE(test::nearest(found, star.x, star.y, 0.5), 0) << star.x << ", " << star.y;
            }
            std::printf("[ measured ] saturated: one detection within 8 px ours %d, sep %d of %zu\n", one,
                        sepOne, field.truth.size());
            EXPECT_EQ(one, static_cast<int>(field.truth.size()));
            break;
        }
        }
    }
}

// sep's flux radius gives the true half-flux diameter (2 × the radius holding half the flux); ours
// is twice the flux-weighted mean distance, 6.4 % more on a Gaussian.
TEST(StarPeers, HalfFluxDiameterAgainstSepFluxRadius) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and sep is not installed";
    const double fwhm = 5;
    const test::StarField field =
        test::makeStarField(43, 768, 768, 120, fwhm, test::sky::Profile::Gaussian, 3000, 16000, 40);
    QTemporaryDir dir;
    const QString path = writePlane(dir, *field.noisy);
    std::vector<double> ours;
    QJsonArray xs, ys;
    {
        PixelBuffer::ReadLock lock(*field.noisy);
        for (std::size_t k = 0; k < field.truth.size(); ++k) {
            const auto& star = field.truth[k];
            if (star.x < 25 || star.y < 25 || star.x > 743 || star.y > 743 ||
                !test::isolated(field.truth, k, 30))
                continue;
            HalfFluxMeasurement m;
            if (!MeasureHalfFluxDiameter(std::lround(star.x), std::lround(star.y), field.noisy->data(), 768,
                                         768, field.noisy->rowStride(), m))
                continue;
            ours.push_back(m.hfd);
            xs.append(m.xc);
            ys.append(m.yc);
        }
    }
    ASSERT_GT(ours.size(), 30u);
    const QByteArray input = QJsonDocument(QJsonObject{{"x", xs}, {"y", ys}}).toJson(QJsonDocument::Compact);
    const test::PythonRun run = test::runPython(*python, kPeer, {"radius", path, "768", "768"}, input);
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QJsonArray radii = QJsonDocument::fromJson(run.output).object().value("r").toArray();
    ASSERT_EQ(radii.size(), qsizetype(ours.size()));
    std::vector<double> ratios;
    for (std::size_t k = 0; k < ours.size(); ++k)
        ratios.push_back(ours[k] / (2 * radii[qsizetype(k)].toDouble()));
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("[ measured ] hfd / (2 × sep flux radius) median %.4f over %zu stars\n", median, ours.size());
    EXPECT_NEAR(median, 1.064, 0.03);
}

// A nebula of a frame, in ADU per pixel at a sample's position: none, a round blob of σ 300 px, a
// diagonal band 250 px wide (at half its height), a ring whose brightness sinusoids modulate, and
// wisps: filaments about 100 px wide and apart under a broad glow.
enum class Nebula { None, Blob, Band, Ring, Wisps };

std::function<double(double, double)> nebulaShape(Nebula shape, double amplitude, double width,
                                                  double height) {
    const double cx = 0.5 * width, cy = 0.5 * height;
    switch (shape) {
    case Nebula::None:
        return {};
    case Nebula::Blob:
        return [=](double x, double y) {
            const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            return amplitude * std::exp(-r2 / (2 * 300.0 * 300.0));
        };
    case Nebula::Band:
        return [=](double x, double y) {
            const double d = ((x - cx) - (y - cy)) / std::numbers::sqrt2; // from the diagonal
            const double s = 250 / 2.3548;
            return amplitude * std::exp(-d * d / (2 * s * s));
        };
    case Nebula::Ring:
        return [=](double x, double y) {
            const double r = std::hypot(x - cx, y - cy);
            const double theta = std::atan2(y - cy, x - cx);
            const double along = 0.6 + 0.25 * std::sin(3 * theta) + 0.15 * std::cos(7 * theta + 1);
            const double s = 250 / 2.3548;
            return amplitude * along * std::exp(-(r - 420) * (r - 420) / (2 * s * s));
        };
    case Nebula::Wisps:
        return [=](double x, double y) {
            const double glow = std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * 600.0 * 600.0));
            const double phase = 2 * std::numbers::pi * (0.8 * x + 0.6 * y) / 400 + 0.8 * std::sin(y / 150) +
                                 0.6 * std::cos(x / 190);
            const double filament = 0.5 + 0.5 * std::sin(phase);
            return amplitude * glow * (0.3 + 0.7 * filament);
        };
    }
    return {};
}

// Frames of 2000 × 1400 with 1500 stars (FWHM 3.5 px, at least 15 px apart) on a sky of 1000 ADU
// (noise 32), flat or under a nebula of 20, 100 and 300 noise units. In every row the search finds
// at least 90 % of the stars whose peaks stand above 10σ of the noise where they lie (the sky's and
// the nebula's photons), or 90 % of its limit when there are more, and every star it finds lies
// within half a pixel of one of the frame's. Wisps finer than a few cells at 300 noise units are
// held to what sep (its 64-pixel mesh, 5σ) finds of those stars there. sep's counts are printed
// beside ours when it is installed.
TEST(StarsOverNebulae, FindTheStarsThatStandAboveTheNoiseWhereTheyLie) {
    const std::int64_t width = 2000, height = 1400;
    const double exposure = 60, sky = 1000, readNoise = 5;
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("sep")});
    const struct Row {
        const char* what;
        Nebula shape;
        double units; // the nebula's height in noise units of the sky
        bool mayFallShort;
    } rows[] = {
        {"flat sky", Nebula::None, 0, false},      {"blob x20", Nebula::Blob, 20, false},
        {"band x20", Nebula::Band, 20, false},     {"ring x20", Nebula::Ring, 20, false},
        {"wisps x20", Nebula::Wisps, 20, false},   {"blob x100", Nebula::Blob, 100, false},
        {"band x100", Nebula::Band, 100, false},   {"ring x100", Nebula::Ring, 100, false},
        {"wisps x100", Nebula::Wisps, 100, false}, {"blob x300", Nebula::Blob, 300, false},
        {"band x300", Nebula::Band, 300, false},   {"ring x300", Nebula::Ring, 300, false},
        {"wisps x300", Nebula::Wisps, 300, true},
    };
    test::sky::Sensor sensor = test::fieldSensor(width, height);
    sensor.biasLevel = 0;
    sensor.darkCurrent = 0;
    sensor.readNoise = readNoise;
    const double skyNoise = std::sqrt(sky + readNoise * readNoise);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::sky::Scene scene;
        scene.skyLevel = sky / exposure;
        scene.stars = test::sky::Scene::randomStars(167, 1500, width, height, 2600 / exposure, 1e6 / exposure,
                                                    3.5, 12, 15);
        const auto nebula = nebulaShape(row.shape, row.units * skyNoise, static_cast<double>(width),
                                        static_cast<double>(height));
        if (nebula)
            scene.nebula = [=](double x, double y) { return nebula(x, y) / exposure; };
        const test::sky::SkyGenerator generator(sensor, scene, 11);
        const auto light = test::sky::frameSpec(test::sky::FrameKind::Light, exposure);
        const test::sky::Frame frame = generator.generate(light);
        const auto plane =
            test::planeOf(std::vector<float>(frame.counts.begin(), frame.counts.end()), width, height);
        const std::vector<float> expected = generator.expected(light);
        const std::vector<test::sky::StarTruth> truth = generator.stars(light);

        // The stars whose brightest sample stands 10σ above the sky and nebula under it.
        std::vector<std::size_t> eligible;
        for (std::size_t k = 0; k < truth.size(); ++k) {
            const auto cx = static_cast<std::int64_t>(std::lround(truth[k].x));
            const auto cy = static_cast<std::int64_t>(std::lround(truth[k].y));
            double peak = 0, level = 0;
            for (std::int64_t y = std::max<std::int64_t>(0, cy - 1); y <= std::min(height - 1, cy + 1); ++y)
                for (std::int64_t x = std::max<std::int64_t>(0, cx - 1); x <= std::min(width - 1, cx + 1);
                     ++x) {
                    const double under = sky + (nebula ? nebula(double(x), double(y)) : 0.0);
                    const double star = expected[static_cast<std::size_t>(y * width + x)] - under;
                    if (star > peak) {
                        peak = star;
                        level = under;
                    }
                }
            if (peak > 10 * std::sqrt(level + readNoise * readNoise))
                eligible.push_back(k);
        }

        PeakFinder finder(plane);
        auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, 6);
        ASSERT_TRUE(centroids);
        const std::vector<Point> found = *centroids ? (**centroids).allObjects() : std::vector<Point>{};
        const auto truthPoints = [&] {
            std::vector<Point> points;
            for (const auto& star : truth)
                points.push_back({star.x, star.y});
            return points;
        }();
        const auto foundOfEligible = [&](const std::vector<Point>& stars) {
            int n = 0;
            for (const std::size_t k : eligible)
                n += test::nearest(stars, truth[k].x, truth[k].y, 0.5) >= 0 ? 1 : 0;
            return n;
        };
        int astray = 0;
        for (const Point& p : found)
            astray += test::nearest(truthPoints, p.x, p.y, 0.5) < 0 ? 1 : 0;
        const int ours = foundOfEligible(found);
        const double aim =
            0.9 * static_cast<double>(std::min<std::uint64_t>(eligible.size(), finder.limit()));

        int theirs = -1, theirsAll = -1;
        if (python) {
            const auto sepFound = peerCentres(*python, *plane, "sep");
            ASSERT_TRUE(sepFound) << sepFound.error();
            theirs = foundOfEligible(*sepFound);
            theirsAll = static_cast<int>(sepFound->size());
        }
        std::printf("[ measured ] %-10s eligible %4zu, ours %3zu found, %3d of them eligible, %d astray; "
                    "sep %d objects, %d eligible\n",
                    row.what, eligible.size(), found.size(), ours, astray, theirsAll, theirs);
        EXPECT_EQ(astray, 0);
        if (row.mayFallShort && theirs >= 0 && static_cast<double>(ours) < aim)
            EXPECT_GE(ours, std::min(theirs, static_cast<int>(finder.limit())));
        else
            EXPECT_GE(static_cast<double>(ours), aim);
    }
}

} // namespace
} // namespace nl
