// Star detection and measurement on generated fields with known truth: completeness, centroid
// accuracy for Gaussian and Moffat stars at random sub-pixel phases, the full width at half
// maximum and half-flux diameter, and frames registered from their centroids.

#include "StarFieldSupport.h"
#include "analysis/CentroidFinder.h"
#include "analysis/HalfFluxDiameter.h"
#include "analysis/PeakFinder.h"
#include "analysis/PointFit.h"
#include "analysis/Transformation.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::sky::Profile;

Points centroidsOf(const std::shared_ptr<PixelBuffer>& plane, double r1) {
    PeakFinder finder(plane);
    finder.setLimit(100000);
    auto centroids = CentroidFinder::findCentroidsWithPeakFinder(finder, r1);
    EXPECT_TRUE(centroids);
    return centroids && *centroids ? **centroids : Points();
}

TEST(StarFieldAccuracy, FindsIsolatedStarsAndCentresBrightOnesWithinThreeHundredthsOfAPixel) {
    struct Case {
        const char* what;
        Profile profile;
        double fwhm;
        double fluxMin, fluxMax; // ADU per second: the brightest peaks stay below saturation
    };
    for (const Case& c : {Case{"Gaussian", Profile::Gaussian, 3.5, 60, 13000},
                          Case{"Moffat", Profile::Moffat, 4.0, 120, 29000}}) {
        const test::StarField field =
            test::makeStarField(17, 1024, 1024, 800, c.fwhm, c.profile, c.fluxMin, c.fluxMax, 10);
        const std::vector<Point> found = centroidsOf(field.noisy, 2 * c.fwhm).allObjects();
        int faint = 0, faintFound = 0, bright = 0;
        double squared = 0;
        for (std::size_t k = 0; k < field.truth.size(); ++k) {
            const auto& star = field.truth[k];
            if (star.x < 20 || star.y < 20 || star.x > 1003 || star.y > 1003 ||
                !test::isolated(field.truth, k, 4 * c.fwhm))
                continue;
            const double snr = test::peakOf(*field.starsOnly, star) / field.noise;
            if (snr < 15)
                continue;
            ++faint;
            const std::int64_t match = test::nearest(found, star.x, star.y, 1.5);
            if (match < 0)
                continue;
            ++faintFound;
            if (snr >= 100) {
                ++bright;
                const Point p = found[static_cast<std::size_t>(match)];
                squared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
            }
        }
        ASSERT_GT(faint, 100) << c.what;
        ASSERT_GT(bright, 25) << c.what;
        const double completeness = static_cast<double>(faintFound) / faint;
        const double rms = std::sqrt(squared / bright);
        EXPECT_GE(completeness, 0.95) << c.what;
        EXPECT_LE(rms, 0.03) << c.what;
        std::printf("[ measured ] %s: %d of %d isolated stars ≥ 15σ found (%.1f %%); centroid RMS %.4f px "
                    "over %d stars ≥ 100σ; noise %.1f ADU\n",
                    c.what, faintFound, faint, 100 * completeness, rms, bright, field.noise);
    }
}

// Sensors with hot pixels and many sharp faint stars (FWHM 2.5 px, peaks from a few σ to ~100σ),
// made once for the tests below.
const std::vector<test::StarField>& sharpFaintFields() {
    static const std::vector<test::StarField> fields = [] {
        std::vector<test::StarField> made;
        for (const std::uint64_t seed : {51, 52, 54})
            made.push_back(test::makeStarField(seed, 1024, 1024, 800, 2.5, Profile::Gaussian, 20, 600, 10,
                                               test::sky::frameSpec(test::sky::FrameKind::Light, 60), 300));
        return made;
    }();
    return fields;
}

// Sharp faint stars (FWHM 2.5 px, peaks from 10σ over the noise) often leave one sample or two
// above the 10σ threshold, as a hot pixel does; but their light lifts the samples beside the peak,
// and a hot pixel's neighbours are sky. The search's completeness (a peak within 1.5 px) against
// the truth per band of peak height, on a sensor with hot pixels: no hot pixel away from the stars
// is found, nor anything on a frame of sky and hot pixels alone.
TEST(StarFieldAccuracy, FindsIsolatedSharpStarsFromTenSigmaButNoHotPixel) {
    const double fwhm = 2.5;
    struct Band {
        double from, to;
        double least; // completeness
        std::size_t stars = 0, found = 0;
    };
    Band bands[] = {{10, 11, 0.6}, {11, 12, 0.85}, {12, 13, 0.97}, {13, 15, 0.98}, {15, 20, 0.99}, {20, 1e9, 0.99}};
    for (const test::StarField& field : sharpFaintFields()) {
        PeakFinder finder(field.noisy);
        finder.setLimit(100000);
        const auto peaks = finder.peaks();
        ASSERT_TRUE(peaks);
        const std::vector<Point> found = peaks->allObjects();
        for (Band& band : bands) {
            for (const std::size_t k : test::isolatedStars(field, fwhm, band.from, band.to)) {
                ++band.stars;
                band.found += test::nearest(found, field.truth[k].x, field.truth[k].y, 1.5) >= 0 ? 1 : 0;
            }
        }
        int hotAlone = 0;
        for (const test::sky::Defect& hot : field.hot) {
            bool nearStar = false;
            for (const auto& star : field.truth)
                nearStar = nearStar || std::hypot(star.x - static_cast<double>(hot.x), star.y - static_cast<double>(hot.y)) < 8;
            if (nearStar)
                continue;
            ++hotAlone;
            EXPECT_LT(test::nearest(found, static_cast<double>(hot.x), static_cast<double>(hot.y), 1.5), 0)
                << "hot pixel at " << hot.x << ", " << hot.y;
        }
        EXPECT_GT(hotAlone, 200);
    }
    for (const Band& band : bands) {
        const double completeness = static_cast<double>(band.found) / static_cast<double>(band.stars);
        std::printf("[ measured ] isolated sharp stars %g–%gσ: %zu of %zu found (%.3f)\n", band.from, band.to,
                    band.found, band.stars, completeness);
        EXPECT_GT(band.stars, 40u) << band.from;
        EXPECT_GE(completeness, band.least) << band.from << "σ to " << band.to << "σ";
    }

    const test::StarField empty = test::makeStarField(53, 1024, 1024, 0, fwhm, Profile::Gaussian, 20, 600, 10,
                                                      test::sky::frameSpec(test::sky::FrameKind::Light, 60), 300);
    PeakFinder finder(empty.noisy);
    finder.setLimit(100000);
    auto peaks = finder.peaks();
    ASSERT_TRUE(peaks);
    EXPECT_EQ(peaks->count(), 0u);
}

// Every sharp faint star the search finds gets a centroid within a pixel of its truth, as close
// as those of somewhat brighter stars are. The faintest are found by the samples around their
// peak, which stand below the detection threshold: weighed from the threshold they weighed less
// than nothing, which threw a fifth of the stars of 12σ–15σ 1.5 to 4 px off or lost them. A hot
// pixel 1.3 to 3 px from a star (two such stars of 15σ–20σ on these sensors) is taken out of the
// star's object: it pulled the centre more than a pixel over.
TEST(StarFieldAccuracy, FaintSharpStarsTheSearchFindsAreCentredAsWellAsBrighterOnes) {
    const double fwhm = 2.5;
    struct Band {
        double from, to;
        std::size_t found = 0, centred = 0; // found by the search; with a centroid within 1 px
        double squared = 0;                 // of the centred ones' x and y offsets
        double rms() const { return std::sqrt(squared / (2.0 * static_cast<double>(centred))); }
    };
    Band bands[] = {{10, 12}, {12, 15}, {15, 20}};
    for (const test::StarField& field : sharpFaintFields()) {
        PeakFinder finder(field.noisy);
        finder.setLimit(100000);
        const auto peaks = finder.peaks();
        ASSERT_TRUE(peaks);
        const std::vector<Point> found = peaks->allObjects();
        const std::vector<Point> centroids = centroidsOf(field.noisy, 2 * fwhm).allObjects();
        for (Band& band : bands) {
            for (const std::size_t k : test::isolatedStars(field, fwhm, band.from, band.to)) {
                const auto& star = field.truth[k];
                if (test::nearest(found, star.x, star.y, 1.5) < 0)
                    continue;
                ++band.found;
                const std::int64_t c = test::nearest(centroids, star.x, star.y, 1);
                if (c < 0)
                    continue;
                ++band.centred;
                const Point p = centroids[static_cast<std::size_t>(c)];
                band.squared += (p.x - star.x) * (p.x - star.x) + (p.y - star.y) * (p.y - star.y);
            }
        }
    }
    for (const Band& band : bands) {
        std::printf("[ measured ] sharp stars %g–%gσ the search finds: %zu of %zu centred within 1 px, RMS per axis "
                    "%.4f px\n",
                    band.from, band.to, band.centred, band.found, band.rms());
        ASSERT_GT(band.found, 100u) << band.from;
        EXPECT_EQ(band.centred, band.found) << band.from;
    }
    // Brighter stars, found by the usual rule, set the accuracy to reach: their scatter (about
    // 0.095 px here) grows as the peak falls, about 1.3 times from 15σ–20σ to 12σ–15σ.
    EXPECT_LE(bands[0].rms(), 1.6 * bands[2].rms());
    EXPECT_LE(bands[1].rms(), 1.6 * bands[2].rms());
}

// The full width at half maximum and the half-flux diameter of bright isolated stars. The
// half-flux diameter is twice the flux-weighted mean distance from the centre of bilinear samples
// about it: on a noise-free Gaussian that is 2.5066·σ' (6.4 % above the true half-flux diameter
// 2.3548σ), σ' widened from σ by the pixel's area (1/12 per axis) and the bilinear sampling at a
// random phase (1/6 on average), σ'² = σ² + 1/4. The width counts the samples above half the
// brightest; counted in whole samples it comes out 3.4 % wide at a FWHM of 5 pixels and 1.3 %
// narrow at 8.
TEST(StarFieldAccuracy, WidthAndHalfFluxDiameterOfBrightStars) {
    const double fwhm = 8.0;
    const double sigma = fwhm / 2.3548200450309493;
    const test::StarField field =
        test::makeStarField(23, 768, 768, 120, fwhm, Profile::Gaussian, 4000, 16000, 40);
    std::vector<double> widths, noiseFree, ratios;
    PixelBuffer::ReadLock noisyLock(*field.noisy);
    PixelBuffer::ReadLock cleanLock(*field.noiseFree);
    for (std::size_t k = 0; k < field.truth.size(); ++k) {
        const auto& star = field.truth[k];
        if (star.x < 25 || star.y < 25 || star.x > 743 || star.y > 743 || !test::isolated(field.truth, k, 30))
            continue;
        const auto x = static_cast<std::int64_t>(std::lround(star.x));
        const auto y = static_cast<std::int64_t>(std::lround(star.y));
        HalfFluxMeasurement clean, noisy;
        if (!MeasureHalfFluxDiameter(x, y, field.noiseFree->data(), 768, 768, field.noiseFree->rowStride(),
                                     clean) ||
            !MeasureHalfFluxDiameter(x, y, field.noisy->data(), 768, 768, field.noisy->rowStride(), noisy))
            continue;
        widths.push_back(noisy.fwhm / fwhm);
        noiseFree.push_back(clean.hfd / (std::sqrt(sigma * sigma + 0.25) * std::sqrt(2 * std::numbers::pi)));
        ratios.push_back(noisy.hfd / clean.hfd);
    }
    ASSERT_GT(widths.size(), 30u);
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    std::printf("[ measured ] %zu stars: fwhm / injected %.4f, noise-free hfd / 2.5066σ' %.4f, hfd / "
                "noise-free hfd %.4f\n",
                widths.size(), median(widths), median(noiseFree), median(ratios));
    EXPECT_NEAR(median(widths), 1.0, 0.02);
    EXPECT_NEAR(median(noiseFree), 1.0, 0.01);
    EXPECT_NEAR(median(ratios), 1.0, 0.02);
}

// Twenty frames shifted, turned and scaled: centroids paired by the generator's star ids give point
// fits whose transformations agree with the injected ones within 0.01 pixel RMS on a grid.
TEST(StarFieldAccuracy, RegistersFramesFromCentroidPairs) {
    const std::int64_t size = 1024;
    double worst = 0;
    const test::StarField reference =
        test::makeStarField(31, size, size, 300, 3.5, Profile::Gaussian, 400, 30000, 12);
    const std::vector<Point> inReference = centroidsOf(reference.noisy, 7).allObjects();
    for (int frame = 1; frame <= 20; ++frame) {
        test::sky::FrameSpec spec = test::sky::frameSpec(test::sky::FrameKind::Light, 60, frame);
        spec.transform.shiftX = 7.3 * std::sin(frame * 1.7);
        spec.transform.shiftY = 5.1 * std::cos(frame * 2.3);
        spec.transform.rotation = 0.4 * std::sin(frame * 0.9);
        spec.transform.scale = 1 + 0.001 * std::cos(frame * 1.3);
        const test::StarField moved =
            test::makeStarField(31, size, size, 300, 3.5, Profile::Gaussian, 400, 30000, 12, spec);
        const std::vector<Point> inFrame = centroidsOf(moved.noisy, 7).allObjects();
        // Pair by star id: the centroid nearest each star's truth in both frames.
        std::vector<std::pair<Point, Point>> pairs;
        for (std::size_t k = 0; k < reference.truth.size(); ++k) {
            const auto& a = reference.truth[k];
            const auto& b = moved.truth[k];
            const std::int64_t i = test::nearest(inReference, a.x, a.y, 1);
            const std::int64_t j = test::nearest(inFrame, b.x, b.y, 1);
            if (i >= 0 && j >= 0)
                pairs.emplace_back(inReference[static_cast<std::size_t>(i)],
                                   inFrame[static_cast<std::size_t>(j)]);
        }
        ASSERT_GT(pairs.size(), 50u) << frame;
        PointFitData data(pairs.size(), false);
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            data.x()[k] = pairs[k].first.x;
            data.y()[k] = pairs[k].first.y;
            data.vx()[k] = pairs[k].second.x;
            data.vy()[k] = pairs[k].second.y;
        }
        PointFit fit(PointFit::affine);
        ASSERT_TRUE(fit.fit(data)) << frame;
        auto transformation = Transformation::initWithFit(1, fit);
        ASSERT_TRUE(transformation) << frame;
        // The injected mapping, reference → frame, in the resampling's convention.
        const auto affine = spec.transform.affine(size, size);
        const auto ax = resamplingMappingFromCentredMapping({affine.xc, affine.xa, affine.xb});
        const auto ay = resamplingMappingFromCentredMapping({affine.yc, affine.ya, affine.yb});
        double squared = 0;
        int n = 0;
        for (double y = 0; y < size; y += 64) {
            for (double x = 0; x < size; x += 64) {
                const auto& tx = transformation->ax();
                const auto& ty = transformation->ay();
                const double dx = (tx[0] + tx[1] * x + tx[2] * y) - (ax[0] + ax[1] * x + ax[2] * y);
                const double dy = (ty[0] + ty[1] * x + ty[2] * y) - (ay[0] + ay[1] * x + ay[2] * y);
                squared += dx * dx + dy * dy;
                ++n;
            }
        }
        const double rms = std::sqrt(squared / n);
        worst = std::max(worst, rms);
        EXPECT_LE(rms, 0.01) << frame;
    }
    std::printf("[ measured ] registration: worst grid RMS over 20 frames %.4f px\n", worst);
}

} // namespace
} // namespace nl
