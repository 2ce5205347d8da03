// Sub-pixel masks, the point-spread function and aperture photometry of single stars.

#include "analysis/PSF.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "analysis/PixelMasks.h"
#include "image/SampleValues.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

std::shared_ptr<PixelBuffer> flatPlane(std::uint64_t width, std::uint64_t height, float level) {
    auto plane = std::make_shared<PixelBuffer>(width, height);
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = level; });
    return plane;
}

void add(PixelBuffer& plane, std::int64_t x, std::int64_t y, float value) {
    PixelBuffer::WriteLock lock(plane);
    *plane.mutableData(x, y) += value;
}

// A pixel-integrated elliptical Gaussian (widths along its axes, rotation in radians) of total
// flux `flux` added to the plane.
void addGaussian(PixelBuffer& plane, double cx, double cy, double sx, double sy, double angle, double flux) {
    const double c = std::cos(angle), s = std::sin(angle);
    plane.mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        double sum = 0;
        constexpr int n = 8; // sub-samples a side
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const double dx = x - 0.5 + (i + 0.5) / n - cx;
                const double dy = y - 0.5 + (j + 0.5) / n - cy;
                const double u = dx * c + dy * s;
                const double w = -dx * s + dy * c;
                sum += std::exp(-0.5 * (u * u / (sx * sx) + w * w / (sy * sy)));
            }
        }
        *p += static_cast<float>(flux * sum / (n * n) / (2 * std::numbers::pi * sx * sy));
    });
}

struct MaskMoments {
    double area = 0;
    Point centroid;
};

MaskMoments moments(const PixelBuffer& mask) {
    MaskMoments m;
    double sx = 0, sy = 0;
    mask.dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* w) {
        m.area += *w;
        sx += *w * static_cast<double>(x);
        sy += *w * static_cast<double>(y);
    });
    m.centroid = {sx / m.area, sy / m.area};
    return m;
}

// Every disc and annulus weighs its own area and balances on the centre it was given, wherever
// that centre lies within its pixel.
TEST(PhotometryMasksTest, AreaAndWeightCentroidMatchTheShape) {
    // The plane reaches from −20 to 40 so that the widest annulus lies inside it.
    const auto source = std::make_shared<PixelBuffer>(Rect::make(-20, -20, 60, 60));
    source->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) { *p = 1; });
    struct Shape {
        double r0, r1;
    };
    for (const Point centre : {Point{10.5, 10.5}, Point{10, 10}, Point{10.3, 10.8}, Point{20.07, 19.61}}) {
        for (const Shape shape : {Shape{0, 3}, Shape{0, 6}, Shape{9, 13}}) {
            const auto mask = pixel_masks::initMaskWithPixelBuffer(*source, centre, shape.r0, shape.r1, true);
            const MaskMoments m = moments(*mask);
            SCOPED_TRACE(testing::Message()
                         << "centre " << centre.x << "," << centre.y << " r " << shape.r0 << "–" << shape.r1);
            EXPECT_NEAR(m.area, std::numbers::pi * (shape.r1 * shape.r1 - shape.r0 * shape.r0), 0.01);
            EXPECT_NEAR(m.centroid.x, centre.x, 0.005);
            EXPECT_NEAR(m.centroid.y, centre.y, 0.005);
        }
    }
}

// The chord count of an edge pixel agrees with testing each of its 10,000 grid points, but for
// a point that lies within rounding of a circle.
TEST(PhotometryMasksTest, ChordCountsAgreeWithPointByPointCounts) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offset(-14, 14);
    std::uniform_real_distribution<double> radius(0.3, 12);
    for (int k = 0; k < 3000; ++k) {
        const double dx = offset(random), dy = offset(random);
        double r0 = k % 3 == 0 ? 0 : radius(random);
        double r1 = radius(random);
        if (r0 > r1)
            std::swap(r0, r1);
        int brute = 0;
        for (int j = 0; j < 100; ++j) {
            for (int i = 0; i < 100; ++i) {
                const double x = dx - 0.495 + i * 0.01, y = dy - 0.495 + j * 0.01;
                const double r = std::sqrt(x * x + y * y);
                brute += (r0 <= r && r < r1) ? 1 : 0;
            }
        }
        EXPECT_NEAR(pixel_masks::edgeGridCount(dx, dy, r0, r1), brute, 2)
            << dx << "," << dy << " r " << r0 << "–" << r1;
    }
    // The masks count the same way, sharing each row's chords among its pixels.
    auto source = std::make_shared<PixelBuffer>(60, 60);
    source->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* p) { *p = 1; });
    for (const Point centre : {Point{30.37, 29.81}, Point{30, 30}}) {
        const auto mask = pixel_masks::initMaskWithPixelBuffer(*source, centre, 8.6, 13.2, true);
        mask->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* w) {
            const int count = pixel_masks::edgeGridCount(x - centre.x, y - centre.y, 8.6, 13.2);
            const double g = std::hypot(x - centre.x, y - centre.y);
            if (std::fabs(g - 13.2) < std::sqrt(2.0) || std::fabs(g - 8.6) < std::sqrt(2.0)) {
                EXPECT_NEAR(*w, count / 10000.0, 2e-4) << x << "," << y;
            }
        });
    }
    EXPECT_EQ(pixel_masks::edgeGridCount(0, 0, 5, 5), 0);
    EXPECT_EQ(pixel_masks::edgeGridCount(0, 0, 0, 10), 10000);
}

TEST(PSFTest, DerivedShapeValuesAndModel) {
    PSF psf;
    psf.setType(PSF::gaussian);
    psf.setFwhm({3, 4});
    EXPECT_DOUBLE_EQ(psf.fwhm_ratio(), 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(psf.fwhm_ellipticity(), 0.25);

    psf.setCenter({5, 7});
    psf.setPeak(200);
    for (const double angle : {0.0, 0.4, -1.1}) {
        psf.setAngle(angle);
        EXPECT_FLOAT_EQ(psf.value({5, 7}), 200.0f);
        // One width along the first axis.
        const double w1 = 3 / PSF::kWidthToFWHM;
        EXPECT_NEAR(psf.value({5 + w1 * std::cos(angle), 7 - w1 * std::sin(angle)}), 200 / std::numbers::e,
                    1e-3);
        const double w2 = 4 / PSF::kWidthToFWHM;
        EXPECT_NEAR(psf.value({5 + w2 * std::sin(angle), 7 + w2 * std::cos(angle)}), 200 / std::numbers::e,
                    1e-3);
    }
    psf.setType(PSF::aperture);
    EXPECT_TRUE(isNoDataSample(psf.value({5, 7})));
}

TEST(PSFTest, GaussianWithoutCentroidIsAllZero) {
    // A flat plane has nothing above its background: no centroid.
    PixelBufferPSFStatistics stats(flatPlane(40, 40, 100), {20, 20}, 6, 9, 13, 1.0, 1.0);
    ASSERT_TRUE(stats.error());
    const PSF psf(PSF::gaussian, stats);
    EXPECT_TRUE(psf.error());
    EXPECT_EQ(psf.center(), (Point{0, 0}));
    EXPECT_EQ(psf.fwhm(), (Size{0, 0}));
    EXPECT_EQ(psf.angle(), 0);
    EXPECT_EQ(psf.peak(), 0);
    EXPECT_EQ(stats.gaussianPSF(), nullptr);
    double value = 0;
    EXPECT_FALSE(stats.flux(&value));
}

TEST(PSFTest, ApertureFluxOnAFlatBackground) {
    const auto plane = flatPlane(40, 40, 100);
    add(*plane, 20, 20, 400);
    for (const auto& [x, y] : {std::pair{19, 20}, {21, 20}, {20, 19}, {20, 21}})
        add(*plane, x, y, 150);
    PixelBufferPSFStatistics stats(plane, {20, 20}, 6, 9, 13, 1.0, 1.0);
    ASSERT_FALSE(stats.error());
    EXPECT_NEAR(stats.aperturePSF()->flux(), 1000, 1e-2);
    double bkg = 0, bkgErr = -1;
    ASSERT_TRUE(stats.bkg(&bkg) && stats.bkg_err(&bkgErr));
    EXPECT_EQ(bkg, 100);
    EXPECT_EQ(bkgErr, 0);
    Point c;
    ASSERT_TRUE(stats.centroid(&c));
    EXPECT_NEAR(c.x, 20, 1e-6);
    EXPECT_NEAR(c.y, 20, 1e-6);
}

TEST(PhotometryTest, GaussianFitFindsTheInjectedStar) {
    const auto plane = flatPlane(64, 64, 500);
    const double sx = 2.2, sy = 1.6, angle = 0.5;
    addGaussian(*plane, 31.3, 32.6, sx, sy, angle, 60000);
    PixelBufferPSFStatistics stats(plane, {31, 33}, 9, 12, 16, true, 1.0, 1.0);
    ASSERT_FALSE(stats.error());
    Point centre;
    Size fwhm;
    double gangle = 0, peak = 0, ellipticity = 0;
    ASSERT_TRUE(stats.gcenter(&centre) && stats.gfwhm(&fwhm) && stats.gangle(&gangle) && stats.gpeak(&peak) &&
                stats.gefwhm(&ellipticity));
    EXPECT_NEAR(centre.x, 31.3, 1e-3);
    EXPECT_NEAR(centre.y, 32.6, 1e-3);
    // Pixel integration widens each axis by a twelfth of a square pixel.
    const double k = 2 * std::sqrt(2 * std::log(2.0));
    const double big = k * std::sqrt(sx * sx + 1.0 / 12), small = k * std::sqrt(sy * sy + 1.0 / 12);
    EXPECT_NEAR(std::max(fwhm.width, fwhm.height), big, 0.01 * big);
    EXPECT_NEAR(std::min(fwhm.width, fwhm.height), small, 0.01 * small);
    EXPECT_NEAR(ellipticity, 1 - small / big, 0.01);
    // The long axis lies at 0.5 rad (or the short one does, with the widths swapped); y grows
    // downwards, the fit's rotation turns the other way.
    const double longAxis = fwhm.width > fwhm.height ? gangle : gangle + 90;
    EXPECT_NEAR(std::remainder(longAxis + angle * 180 / std::numbers::pi, 180.0), 0, 0.5);
    EXPECT_GT(gangle, -90);
    EXPECT_LE(gangle, 90);
    EXPECT_NEAR(peak, 60000 / (2 * std::numbers::pi * std::sqrt((sx * sx + 1.0 / 12) * (sy * sy + 1.0 / 12))),
                0.01 * peak);
}

TEST(PhotometryTest, RecentringMovesTheAperturesOntoTheStar) {
    const auto plane = flatPlane(64, 64, 200);
    addGaussian(*plane, 30.4, 31.7, 1.5, 1.5, 0, 20000);
    PixelBufferPSFStatistics fixed(plane, {28, 30}, 6, 9, 13, false, 1.0, 1.0);
    PixelBufferPSFStatistics moved(plane, {28, 30}, 6, 9, 13, true, 1.0, 1.0);
    ASSERT_FALSE(moved.error());
    Point c;
    ASSERT_TRUE(moved.centroid(&c));
    EXPECT_NEAR(c.x, 30.4, 0.05);
    EXPECT_NEAR(c.y, 31.7, 0.05);
    for (const auto& stats : {moved.aperture(), moved.annulus()}) {
        const MaskMoments m = moments(*stats->mask());
        EXPECT_NEAR(m.centroid.x, c.x, 0.06);
        EXPECT_NEAR(m.centroid.y, c.y, 0.06);
    }
    double f = 0, g = 0;
    ASSERT_TRUE(moved.flux(&f));
    EXPECT_NEAR(f, 20000, 20);
    // The apertures left where they were given cut the star off.
    ASSERT_TRUE(fixed.flux(&g));
    EXPECT_LT(g, 0.99 * f);

    // Too small a plane for the annulus: no centroid is searched.
    const auto small = flatPlane(12, 12, 200);
    addGaussian(*small, 6, 6, 1.5, 1.5, 0, 20000);
    PixelBufferPSFStatistics cramped(small, {6, 6}, 6, 9, 13, true, 1.0, 1.0);
    EXPECT_TRUE(cramped.error());
    EXPECT_FALSE(cramped.centroid(&c));
}

// The flux error of a sky-limited star is the scatter of its flux over many noise draws.
TEST(PhotometryTest, FluxErrorIsTheScatterOfTheFlux) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 10);
    std::vector<double> fluxes;
    double reported = 0;
    const auto star = flatPlane(40, 40, 1000);
    addGaussian(*star, 20, 20, 1.5, 1.5, 0, 3000);
    std::vector<float> starValues;
    star->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { starValues.push_back(*p); });
    for (int k = 0; k < 300; ++k) {
        auto plane = std::make_shared<PixelBuffer>(40, 40);
        std::size_t i = 0;
        plane->mutableDataUsingBlock(
            [&](std::int64_t, std::int64_t, float* p) { *p = starValues[i++] + noise(random); });
        PixelBufferPSFStatistics stats(plane, {20, 20}, 6, 9, 13, 1.0, 0.0);
        double f = 0, e = 0;
        ASSERT_TRUE(stats.flux(&f) && stats.flux_err(&e));
        fluxes.push_back(f);
        reported += e / 300;
    }
    double mean = 0, var = 0;
    for (double f : fluxes)
        mean += f / fluxes.size();
    for (double f : fluxes)
        var += (f - mean) * (f - mean) / (fluxes.size() - 1);
    EXPECT_NEAR(reported, std::sqrt(var), 0.12 * std::sqrt(var));
}

// An aperture that covers samples that are not numbers, or runs off the plane, holds an unknown
// part of the star's light: the star has no flux, flux error or magnitude (a flux from the
// valid samples alone reads low and was reported all the same). Missing samples of the annulus
// only leave the background to the others.
TEST(PhotometryTest, AperturesWithMissingSamplesHaveNoFlux) {
    const auto reference = flatPlane(80, 60, 100);
    addGaussian(*reference, 40, 30, 1.5, 1.5, 0, 20000);
    PixelBufferPSFStatistics clean(reference, {40, 30}, 6, 9, 13, 1.0, 1.0);
    double truth = 0;
    ASSERT_TRUE(clean.flux(&truth));
    EXPECT_NEAR(truth, 20000, 100);
    ASSERT_TRUE(clean.apertureComplete());

    struct Case {
        const char* what;
        std::int64_t x, y; // the sample made not a number
        bool flux;
    };
    const Case cases[] = {
        {"core", 40, 30, false},
        {"wing", 42, 31, false},
        {"rim of the aperture", 45, 30, false},
        {"annulus", 50, 30, true},
        {"beyond the annulus", 60, 30, true},
    };
    for (const Case& c : cases) {
        const auto plane = flatPlane(80, 60, 100);
        addGaussian(*plane, 40, 30, 1.5, 1.5, 0, 20000);
        {
            PixelBuffer::WriteLock lock(*plane);
            *plane->mutableData(c.x, c.y) = std::numeric_limits<float>::quiet_NaN();
        }
        PixelBufferPSFStatistics stats(plane, {40, 30}, 6, 9, 13, 1.0, 1.0);
        double f = 0, e = 0;
        EXPECT_EQ(stats.flux(&f), c.flux) << c.what << ": flux " << f;
        EXPECT_EQ(stats.flux_err(&e), c.flux) << c.what;
        EXPECT_EQ(stats.apertureComplete(), c.flux) << c.what;
        EXPECT_EQ(std::isnan(stats.aperturePSF()->flux()), !c.flux) << c.what;
        if (c.flux) {
            EXPECT_NEAR(f, truth, 0.01 * truth) << c.what;
        }
        double m = 0;
        EXPECT_EQ(stats.mag(&m, nullptr, clean), c.flux) << c.what;
    }

    // A star so near the edge that the aperture runs off the plane.
    const auto edge = flatPlane(80, 60, 100);
    addGaussian(*edge, 3, 30, 1.5, 1.5, 0, 20000);
    PixelBufferPSFStatistics cut(edge, {3, 30}, 6, 9, 13, 1.0, 1.0);
    EXPECT_FALSE(cut.apertureComplete());
    EXPECT_FALSE(cut.flux(nullptr));
}

TEST(PhotometryTest, MagnitudesAgainstAComparisonStar) {
    const auto plane = flatPlane(140, 60, 100);
    addGaussian(*plane, 30, 30, 0.6, 0.6, 0, 5000);
    addGaussian(*plane, 70, 30, 0.6, 0.6, 0, 5000);
    addGaussian(*plane, 110, 30, 0.6, 0.6, 0, 500);
    PixelBufferPSFStatistics comparison(plane, {30, 30}, 3, 9, 13, 1.0, 2.0);
    comparison.setMag(11.0);
    comparison.setMagErr(0.02);
    // Aperture pixel counts 28.3 and 28.6: the fluxes are compared whole.
    PixelBufferPSFStatistics same(plane, {70, 30}, 3.016, 9, 13, 1.0, 2.0);
    double m = 0, e = 0;
    ASSERT_TRUE(same.mag(&m, &e, comparison));
    EXPECT_NEAR(m, 11.0, 1e-3);
    // Counts 28.3 and 30.2: per pixel.
    PixelBufferPSFStatistics wider(plane, {70, 30}, 3.1, 9, 13, 1.0, 2.0);
    ASSERT_TRUE(wider.mag(&m, nullptr, comparison));
    EXPECT_NEAR(m, 11.0 - 2.5 * std::log10(comparison.aperture()->npix() / wider.aperture()->npix()), 1e-3);
    // A tenth of the flux: 2.5 magnitudes fainter, with an error above the comparison's own.
    PixelBufferPSFStatistics faint(plane, {110, 30}, 3, 9, 13, 1.0, 2.0);
    ASSERT_TRUE(faint.mag(&m, &e, comparison));
    EXPECT_NEAR(m, 13.5, 0.01);
    EXPECT_GT(e, 0.02);
    // Without a gain the magnitude is formed, its error is not.
    PixelBufferPSFStatistics noGain(plane, {110, 30}, 3, 9, 13, 1.0, 0.0);
    ASSERT_TRUE(noGain.mag(&m, &e, comparison));
    EXPECT_NEAR(m, 13.5, 0.01);
    EXPECT_EQ(e, -1);
}

// The settings come with each measurement, so two measurements in one process can differ.
TEST(PhotometryTest, SettingsAreHandedInPerMeasurement) {
    const auto plane = flatPlane(140, 60, 100);
    addGaussian(*plane, 30, 30, 0.6, 0.6, 0, 5000);
    addGaussian(*plane, 70, 30, 0.6, 0.6, 0, 5000);
    PixelBufferPSFStatistics comparison(plane, {30, 30}, 3, 9, 13, 1.0, 2.0);
    comparison.setMag(11.0);
    comparison.setMagErr(0.02);
    PhotometrySettings linear;
    linear.linearErrors = true;
    PhotometrySettings whole;
    whole.ignorePixelCount = true;
    PhotometrySettings coarse;
    coarse.subpixels = false;

    // Pixel counts 28.3 and 30.2 are compared per pixel unless the setting says otherwise.
    PixelBufferPSFStatistics perPixel(plane, {70, 30}, 3.1, 9, 13, 1.0, 2.0);
    PixelBufferPSFStatistics total(plane, {70, 30}, 3.1, 9, 13, 1.0, 2.0, whole);
    double m1 = 0, m2 = 0, e1 = 0, e2 = 0;
    ASSERT_TRUE(perPixel.mag(&m1, &e1, comparison));
    ASSERT_TRUE(total.mag(&m2, nullptr, comparison));
    EXPECT_NEAR(m1 - m2, 2.5 * std::log10(perPixel.aperture()->npix() / comparison.aperture()->npix()), 1e-6);

    // The linear error method gives another error for the same magnitude.
    PixelBufferPSFStatistics linearStar(plane, {70, 30}, 3.1, 9, 13, 1.0, 2.0, linear);
    ASSERT_TRUE(linearStar.mag(&m2, &e2, comparison));
    EXPECT_DOUBLE_EQ(m1, m2);
    EXPECT_NE(e1, e2);

    // Whole-pixel masks count whole pixels only.
    PixelBufferPSFStatistics wholePixels(plane, {70.3, 30.2}, 3.1, 9, 13, 1.0, 2.0, coarse);
    const double npix = wholePixels.aperture()->npix();
    EXPECT_EQ(npix, std::round(npix));
    EXPECT_NE(perPixel.aperture()->npix(), std::round(perPixel.aperture()->npix()));
}

// A target whose aperture holds less than its background has no magnitude (the logarithm of a
// negative ratio).
TEST(PhotometryTest, NoMagnitudeForAFluxAtOrBelowTheBackground) {
    const auto plane = flatPlane(100, 60, 100);
    addGaussian(*plane, 30, 30, 1.2, 1.2, 0, 5000);
    add(*plane, 70, 30, 50);
    for (const auto& [x, y] : {std::pair{68, 30}, {72, 30}, {70, 28}, {70, 32}})
        add(*plane, x, y, -40);
    PixelBufferPSFStatistics comparison(plane, {30, 30}, 3, 9, 13, 1.0, 2.0);
    PixelBufferPSFStatistics target(plane, {70, 30}, 3, 9, 13, 1.0, 2.0);
    ASSERT_FALSE(target.error());
    double f = 0, m = 0;
    ASSERT_TRUE(target.flux(&f));
    EXPECT_NEAR(f, -110, 1e-3);
    EXPECT_FALSE(target.mag(&m, nullptr, comparison));
    EXPECT_FALSE(comparison.mag(&m, nullptr, target));
    EXPECT_TRUE(comparison.mag(&m, nullptr, comparison));
}

} // namespace
} // namespace nl
