// Aperture photometry and Gaussian star fits beside photutils and astropy on generated star
// fields: photutils' exact aperture sums with an annulus median background, its error from
// calc_total_error, and astropy's Gaussian2D fitted with its Levenberg–Marquardt fitter.

#include "StarFieldSupport.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "analysis/PixelMasks.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <cmath>
#include <cstring>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Compares this program's sub-pixel masks, aperture photometry and Gaussian fits with Python's
// results for the same pixels. Each test first asks photutils() for an interpreter and skips if
// there is none. The mask test runs a short inline script; the other two measure a generated star
// field here, then send the plane and star positions through runPeer to the script at this path.
// Its JSON answer is matched to the stars by index alone, so positions, errors and our own results
// must keep one order.
const QString kPeer = NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/analysis/peers/photometry_peer.py");

// The plane, then per star x, y and the background error the peer is to use (0: its own).
QByteArray peerInput(const PixelBuffer& plane, const std::vector<Point>& positions,
                     const std::vector<double>& errors) {
    // The bytes have no header: the samples as native floats, then 24 bytes per star. The peer can
    // only split them by the width and height passed as arguments; a 512 by 512 plane takes
    // 1,048,576 bytes before the first star.
    QByteArray bytes;
    plane.dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) {
        bytes.append(reinterpret_cast<const char*>(p), sizeof(float));
    });
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // A short or empty error list is filled up with 0, so each row keeps its three doubles and
        // the Gaussian test can leave the errors out.
        const double row[3] = {positions[i].x, positions[i].y, i < errors.size() ? errors[i] : 0.0};
        bytes.append(reinterpret_cast<const char*>(row), sizeof row);
    }
    return bytes;
}

// One process serves all stars of a call. The arguments are positional, so their order here is
// part of the agreement with the script.
QJsonArray runPeer(const QString& python, const QString& mode, const test::StarField& field, double r1,
                   double r2, double r3, double gain, const std::vector<Point>& positions,
                   const std::vector<double>& errors = {}) {
    const auto& plane = *field.noisy;
    const test::PythonRun run = test::runPython(
        python, kPeer,
        {mode, QString::number(plane.width()), QString::number(plane.height()), QString::number(r1),
         QString::number(r2), QString::number(r3), QString::number(gain)},
        peerInput(plane, positions, errors));
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
    // run, output that is not a JSON array parses to an empty one, and the callers' size checks
    // then stop the test.
    EXPECT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    return QJsonDocument::fromJson(run.output).array();
}

std::optional<QString> photutils() {
    return test::pythonWithModules(
        {QStringLiteral("numpy"), QStringLiteral("astropy"), QStringLiteral("photutils")});
}

// Our sub-pixel weights are the area of each pixel inside the shape, as photutils' exact
// overlap gives it, wherever the centre lies within its pixel (a grid shifted by half a pixel
// would miss by up to half a pixel's edge).
TEST(PhotometryPeers, MaskWeightsAreTheExactOverlap) {
    const auto python = photutils();
    if (!python)
        GTEST_SKIP() << "python3 with photutils is not installed";
    // An inner radius of 0 selects the plain circle, since photutils wants a positive inner radius
    // for an annulus. The mask is pasted into a full 40 by 40 image and written row by row, hence
    // the index y * 40 + x below.
    const QString code = QStringLiteral(R"(
import sys, numpy as np
from photutils.aperture import CircularAperture, CircularAnnulus
x, y, r0, r1 = (float(v) for v in sys.argv[1:5])
shape = CircularAnnulus((x, y), r_in=r0, r_out=r1) if r0 > 0 else CircularAperture((x, y), r=r1)
sys.stdout.buffer.write(shape.to_mask(method='exact').to_image((40, 40)).astype('<f8').tobytes())
)");
    // The plane holds the widest annulus whole: around 20.5 with radius 13 it reaches from 7.5 to
    // 33.5.
    auto source = std::make_shared<PixelBuffer>(40, 40);
    source->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) { *p = 1; });
    for (const Point centre : {Point{20.5, 20.5}, Point{20, 20}, Point{20.3, 20.8}}) {
        for (const auto& [r0, r1] : {std::pair{0.0, 3.0}, {0.0, 6.0}, {9.0, 13.0}}) {
            SCOPED_TRACE(testing::Message() << centre.x << "," << centre.y << " r " << r0 << "–" << r1);
            const test::PythonRun run = test::runPython(*python, code,
                                                        {QString::number(centre.x), QString::number(centre.y),
                                                         QString::number(r0), QString::number(r1)});
            ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
            // The cast below reads 1,600 doubles, so anything but 12,800 bytes must stop the test
            // first.
            ASSERT_EQ(run.output.size(), qsizetype(40 * 40 * sizeof(double)));
            const auto* exact = reinterpret_cast<const double*>(run.output.constData());
            const auto mask = pixel_masks::initMaskWithPixelBuffer(*source, centre, r0, r1, true);
            double worst = 0;
            source->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float*) {
                // A pixel outside the mask's region keeps weight 0 and is still compared, so a
                // mask that is cut too small fails as well. The region is tested before the sample
                // is read.
                float w = 0;
                if (mask->regionInRect(Rect::make(x, y, 1, 1)).isEmpty() == false) {
                    PixelBuffer::ReadLock lock(*mask);
                    w = *mask->data(x, y);
                }
                worst = std::max(worst, std::fabs(w - exact[y * 40 + x]));
            });
            EXPECT_LT(worst, 0.01);
        }
    }
}

// Fluxes within 0.5 % of photutils' at the same positions; the flux error's aperture and photon
// terms are photutils' aperture_sum_err, the background-estimate term comes on top.
TEST(PhotometryPeers, ApertureFluxesAndErrorsMatchPhotutils) {
    const auto python = photutils();
    if (!python)
        GTEST_SKIP() << "python3 with photutils is not installed";
    const double gain = 1.0; // the generator's electrons per ADU
    const test::StarField field =
        test::makeStarField(31, 512, 512, 30, 3.0, test::sky::Profile::Gaussian, 1500, 5000, 40);
    // The margin keeps the widest annulus, 13 px, on the plane: a star at 20 reaches down to 7,
    // one at 491 up to 504.
    std::vector<Point> positions;
    for (const auto& star : field.truth)
        if (star.x > 20 && star.y > 20 && star.x < 491 && star.y < 491)
            positions.push_back({star.x, star.y});
    // Without a minimum, a field with hardly any usable stars would pass with little checked.
    ASSERT_GE(positions.size(), 15u);
    for (const double r1 : {3.0, 6.0}) {
        const double r2 = r1 + 3, r3 = r1 + 7;
        // The measurements are kept until the peer has answered, so that Python runs once per
        // radius and not once per star.
        std::vector<std::unique_ptr<PixelBufferPSFStatistics>> ours;
        std::vector<double> errors;
        for (const Point& p : positions) {
            ours.push_back(std::make_unique<PixelBufferPSFStatistics>(field.noisy, p, r1, r2, r3, 1.0, gain));
            double s = 0;
            ASSERT_TRUE(ours.back()->bkg_err(&s));
            errors.push_back(s);
        }
        // photutils' error uses our background noise, so that only the formula differs.
        const QJsonArray theirs =
            runPeer(*python, QStringLiteral("aperture"), field, r1, r2, r3, gain, positions, errors);
        ASSERT_EQ(theirs.size(), qsizetype(positions.size()));
        for (std::size_t i = 0; i < positions.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "r1 " << r1 << " star " << i);
            const QJsonObject t = theirs[qsizetype(i)].toObject();
            PixelBufferPSFStatistics& star = *ours[i];
            double flux = 0, fluxErr = 0;
            ASSERT_TRUE(star.flux(&flux) && star.flux_err(&fluxErr));
            EXPECT_NEAR(star.aperture()->npix(), t["area"].toDouble(), 0.01);
            // The raw sum is held far tighter than the flux, which also depends on each side's
            // background estimate.
            EXPECT_NEAR(star.aperture()->sum(), t["sum"].toDouble(), 1e-4 * t["sum"].toDouble());
            EXPECT_NEAR(flux, t["flux"].toDouble(), 0.005 * t["flux"].toDouble());
            const double s = errors[i];
            const double na = star.aperture()->npix(), nb = star.annulus()->npix();
            const double sumErr = t["sum_err"].toDouble();
            // The background level is uncertain by s / sqrt(nb), and it is subtracted na times,
            // which adds s² · na² / nb to the variance. With r1 = 3, na is about 28.3 and the
            // annulus from 6 to 10 has nb about 201, so s = 10 adds about 398.
            const double expected = std::sqrt(sumErr * sumErr + s * s * na * na / nb);
            EXPECT_NEAR(fluxErr, expected, 0.01 * expected);
        }
    }
}

// Centres within 0.01 px and FWHMs within 1 % of astropy's fit and of the injected star (whose
// pixel-integrated profile is wider by a twelfth of a square pixel).
TEST(PhotometryPeers, GaussianFitsMatchAstropy) {
    const auto python = photutils();
    if (!python)
        GTEST_SKIP() << "python3 with photutils is not installed";
    const double fwhm = 6.0;
    const test::StarField field =
        test::makeStarField(5, 512, 512, 20, fwhm, test::sky::Profile::Gaussian, 10000, 20000, 50);
    const double r1 = 8, r2 = 12, r3 = 16;
    std::vector<Point> positions;
    std::vector<test::sky::StarTruth> truth;
    std::vector<std::pair<Point, Size>> fits;
    for (const auto& star : field.truth) {
        if (!(star.x > 20 && star.y > 20 && star.x < 491 && star.y < 491))
            continue;
        // The start is put off the star on purpose, and the true argument has the apertures
        // recentred, so the fit has to find the star itself.
        PixelBufferPSFStatistics ours(field.noisy, {star.x + 0.7, star.y - 0.4}, r1, r2, r3, true, 1.0, 1.0);
        Point c, g;
        Size w;
        ASSERT_TRUE(ours.centroid(&c) && ours.gcenter(&g) && ours.gfwhm(&w));
        // The peer gets our centroid, not the injected position, so that both sides work from the
        // same centre.
        positions.push_back(c);
        truth.push_back(star);
        // Which axis a fit calls its first is arbitrary for a nearly round star. The widths are
        // therefore sorted, narrower first, and compared with the peer's pair in that order.
        fits.push_back({g, Size{std::min(w.width, w.height), std::max(w.width, w.height)}});
    }
    ASSERT_GE(positions.size(), 10u);
    const QJsonArray theirs = runPeer(*python, QStringLiteral("gauss"), field, r1, r2, r3, 1.0, positions);
    ASSERT_EQ(theirs.size(), qsizetype(positions.size()));
    const double k = 2 * std::sqrt(2 * std::log(2.0));
    const double sigma = fwhm / k;
    // Variances add, so the widening is applied to sigma squared. For 6 px, sigma is 2.548 and the
    // expected width 6.038; comparing with 6 itself would use up more than half of the 1 %
    // tolerance.
    const double injected = k * std::sqrt(sigma * sigma + 1.0 / 12);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "star " << i);
        const QJsonObject t = theirs[qsizetype(i)].toObject();
        const auto& [centre, widths] = fits[i];
        EXPECT_NEAR(centre.x, t["x"].toDouble(), 0.01);
        EXPECT_NEAR(centre.y, t["y"].toDouble(), 0.01);
        EXPECT_NEAR(centre.x, truth[i].x, 0.01);
        EXPECT_NEAR(centre.y, truth[i].y, 0.01);
        const QJsonArray w = t["fwhm"].toArray();
        EXPECT_NEAR(widths.width, w[0].toDouble(), 0.01 * widths.width);
        EXPECT_NEAR(widths.height, w[1].toDouble(), 0.01 * widths.height);
        // The injected star is round, so both widths are held against the same value.
        EXPECT_NEAR(widths.width, injected, 0.01 * injected);
        EXPECT_NEAR(widths.height, injected, 0.01 * injected);
    }
}

} // namespace
} // namespace nl
