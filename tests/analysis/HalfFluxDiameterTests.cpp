#include "StarFieldSupport.h"
#include "StarTestSupport.h"
#include "analysis/HalfFluxDiameter.h"
#include "analysis/PixelBufferStatistics.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace nl {
namespace {

struct Plane {
    std::shared_ptr<PixelBuffer> buffer;
    HalfFluxMeasurement measure(std::int64_t x, std::int64_t y, bool* ok = nullptr) const {
        PixelBuffer::ReadLock lock(*buffer);
        HalfFluxMeasurement m;
        const bool measured = MeasureHalfFluxDiameter(x, y, buffer->data(), buffer->width(), buffer->height(),
                                                      buffer->rowStride(), m);
        if (ok)
            *ok = measured;
        return m;
    }
};

Plane noisyPlane(std::uint64_t w, std::uint64_t h, float level, float sigma, unsigned seed) {
    Plane p{test::flatPlane(w, h, level)};
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0, sigma);
    p.buffer->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* v) { *v += noise(random); });
    return p;
}

TEST(HalfFluxDiameter, PeaksNearTheEdgeFailWithZeroSNR) {
    const Plane plane = noisyPlane(100, 80, 100, 2, 1);
    test::addGaussian(*plane.buffer, 50, 40, 1e5, 1.5);
    bool ok = false;
    plane.measure(50, 40, &ok);
    ASSERT_TRUE(ok);
    const std::pair<std::int64_t, std::int64_t> edges[] = {{18, 40}, {50, 18}, {81, 40}, {50, 61}};
    for (const auto& [x, y] : edges) {
        const HalfFluxMeasurement m = plane.measure(x, y, &ok);
        EXPECT_FALSE(ok) << x << "," << y;
        EXPECT_EQ(m.hfd, 999) << x << "," << y;
        EXPECT_EQ(m.snr, 0) << x << "," << y;
    }
    plane.measure(19, 40, &ok); // 19 is inside: it fails (no star) but not at the edge test
    EXPECT_FALSE(ok);
}

TEST(HalfFluxDiameter, FlatPatchFails) {
    const Plane flat{test::flatPlane(80, 80, 1000)};
    bool ok = true;
    EXPECT_EQ(flat.measure(40, 40, &ok).hfd, 999);
    EXPECT_FALSE(ok);
    const Plane noisy = noisyPlane(80, 80, 1000, 5, 2);
    EXPECT_EQ(noisy.measure(40, 40, &ok).hfd, 999);
    EXPECT_FALSE(ok);
}

// Twice the flux-weighted mean distance of a Gaussian is σ·√(2π) = 2.5066σ, 6.4 % above its true
// half-flux diameter 2.3548σ. Centred on a pixel (no interpolation) the pixel's area widens the
// profile to σ² + 1/12.
TEST(HalfFluxDiameter, GaussianGivesTwiceItsMeanDistance) {
    // (Below σ ≈ 2 the sum over whole-pixel offsets falls short of the integral: −2.7 % at σ = 1.)
    for (const double sigma : {2.0, 3.0, 4.0}) {
        const Plane plane{test::flatPlane(120, 120, 0)};
        test::addGaussian(*plane.buffer, 60, 59, 1e6, sigma);
        bool ok = false;
        const HalfFluxMeasurement m = plane.measure(60, 59, &ok);
        ASSERT_TRUE(ok) << sigma;
        EXPECT_NEAR(m.hfd / (std::sqrt(sigma * sigma + 1.0 / 12) * std::sqrt(2 * std::numbers::pi)), 1.0,
                    0.005)
            << sigma;
        EXPECT_NEAR(m.xc, 60, 1e-9);
        EXPECT_NEAR(m.yc, 59, 1e-9);
        EXPECT_NEAR(m.flux, 1e6, 0.001e6);
    }
}

TEST(HalfFluxDiameter, NeverBelowPointSeven) {
    const Plane plane{test::flatPlane(60, 60, 0)};
    test::setSample(*plane.buffer, 30, 30, 1000);
    bool ok = false;
    const HalfFluxMeasurement m = plane.measure(30, 30, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m.hfd, 0.7);
}

// A disc that ends at radius 6.5 is summed over the 15 × 15 box (radius 7): of a faint ring at
// radius 10 only the box's corners count.
TEST(HalfFluxDiameter, BoxFollowsTheRadiusOfTheStar) {
    const Plane plane{test::flatPlane(80, 80, 0)};
    PixelBuffer& b = *plane.buffer;
    for (int dy = -12; dy <= 12; ++dy) {
        for (int dx = -12; dx <= 12; ++dx) {
            const double r = std::round(std::hypot(dx, dy));
            if (r <= 6)
                test::setSample(b, 40 + dx, 40 + dy, 100);
            else if (r == 10)
                test::setSample(b, 40 + dx, 40 + dy, 1);
        }
    }
    double flux = 0, moment = 0;
    int above = 0;
    for (int dy = -7; dy <= 7; ++dy) {
        for (int dx = -7; dx <= 7; ++dx) {
            const double r = std::round(std::hypot(dx, dy));
            const double s = r <= 6 ? 100 : r == 10 ? 1 : 0; // the box's corners reach the ring
            flux += s;
            moment += std::hypot(dx, dy) * s;
            above += s >= 50 ? 1 : 0;
        }
    }
    bool ok = false;
    const HalfFluxMeasurement m = plane.measure(40, 40, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NEAR(m.hfd, 2 * moment / flux, 1e-9);
    EXPECT_NEAR(m.fwhm, 2 * std::sqrt(above / std::numbers::pi), 1e-9);
    EXPECT_NEAR(m.flux, flux, 1e-6);
}

TEST(HalfFluxDiameter, CloseCompanionShrinksTheBox) {
    const Plane alone = noisyPlane(120, 120, 200, 3, 3);
    test::addGaussian(*alone.buffer, 60, 60, 2e5, 1.5);
    const Plane pair = noisyPlane(120, 120, 200, 3, 3);
    test::addGaussian(*pair.buffer, 60, 60, 2e5, 1.5);
    test::addGaussian(*pair.buffer, 73, 60, 1e5, 1.5); // inside the 29 × 29 box
    bool ok = false;
    const double single = alone.measure(60, 60, &ok).hfd;
    ASSERT_TRUE(ok);
    const double withCompanion = pair.measure(60, 60, &ok).hfd;
    ASSERT_TRUE(ok);
    EXPECT_NEAR(withCompanion / single, 1.0, 0.1);
}

// A companion of half the star's flux 8 or 9 px away makes the boxes of half-size 14 to 8
// asymmetric: the box shrinks to half-size 6, whose quadrant sums agree within the tolerance
// there (0.6), and the star is measured without most of the companion's light: within 30 % of
// its diameter alone, where a box of half-size 8 with the companion in it gave 1.8 to 1.9 times
// that. (At half-sizes 8 and 6 the tolerance is 0.8 and 0.6 of the larger sum, not 0.)
TEST(HalfFluxDiameter, AsymmetryInSmallBoxesShrinksTheBoxToo) {
    const Plane alone = noisyPlane(120, 120, 200, 3, 4);
    test::addGaussian(*alone.buffer, 60, 60, 2e4, 1.5);
    bool ok = false;
    const double single = alone.measure(60, 60, &ok).hfd;
    ASSERT_TRUE(ok);
    for (const int distance : {8, 9}) {
        const Plane pair = noisyPlane(120, 120, 200, 3, 4);
        test::addGaussian(*pair.buffer, 60, 60, 2e4, 1.5);
        test::addGaussian(*pair.buffer, 60 + distance, 60, 1e4, 1.5);
        const HalfFluxMeasurement m = pair.measure(60, 60, &ok);
        ASSERT_TRUE(ok) << distance;
        EXPECT_NEAR(m.hfd / single, 1.0, 0.3) << distance;
    }
}

// An equal companion 7 to 10 px away is a pair the quadrant test cannot see: the centre of
// gravity falls midway and the pair is symmetric about it, so the boxes of half-size 14 to 8
// passed and the star's diameter came out 2 to 3 times too large. A second peak in the box (one
// of a few pixels that stands well above its saddle with the star) now shrinks the box as an
// asymmetry does: the star is then measured without its companion or not at all.
TEST(HalfFluxDiameter, EqualCompanionsAreLeftOutOfTheBox) {
    struct Case {
        int dx, dy;
        double flux;
    };
    const Case cases[] = {{7, 0, 2e4}, {8, 0, 2e4},  {10, 0, 2e4}, {0, 9, 2e4},   {6, 6, 2e4},
                          {7, 7, 2e4}, {-8, 0, 2e5}, {0, 7, 2e5},  {-6, -6, 2e5}, {10, 0, 2e5}};
    for (const auto& c : cases) {
        const Plane alone = noisyPlane(120, 120, 200, 3, 6);
        test::addGaussian(*alone.buffer, 60, 60, c.flux, 1.5);
        bool ok = false;
        const double single = alone.measure(60, 60, &ok).hfd;
        ASSERT_TRUE(ok);
        const Plane pair = noisyPlane(120, 120, 200, 3, 6);
        test::addGaussian(*pair.buffer, 60, 60, c.flux, 1.5);
        test::addGaussian(*pair.buffer, 60 + c.dx, 60 + c.dy, c.flux, 1.5);
        const HalfFluxMeasurement m = pair.measure(60, 60, &ok);
        if (ok) {
            EXPECT_NEAR(m.hfd / single, 1.0, 0.15) << c.dx << "," << c.dy << " " << c.flux;
            EXPECT_LT(std::hypot(m.xc - 60, m.yc - 60), 0.5) << c.dx << "," << c.dy << " " << c.flux;
        }
    }
}

// What the second-peak test must not take for a pair: the flat top of a saturated star (clipped
// exactly, or with the ripple a flat field leaves on it, measured from a corner of the top as a
// peak finder may pick it), a defocused ring, a star with a hot pixel beside it, and stars on
// noisy skies, faint ones included. Each is measured as it is without the test: within 2 % of
// the diameter of the same star without ripple, hot pixel or noise where it has one.
TEST(HalfFluxDiameter, SaturatedRingAndNoisyStarsAreStillMeasured) {
    const auto saturated = [](double ripple, unsigned seed) {
        Plane p = noisyPlane(120, 120, 200, 3, seed);
        test::addGaussian(*p.buffer, 60.3, 59.8, 4e6, 2.0);
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> wobble(static_cast<float>(1 - ripple),
                                                     static_cast<float>(1 + ripple));
        p.buffer->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* v) {
            if (*v >= 60000)
                *v = 60000 * wobble(random);
        });
        return p;
    };
    bool ok = false;
    const HalfFluxMeasurement clipped = saturated(0, 7).measure(58, 58, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NEAR(clipped.xc, 60.3, 0.3);
    EXPECT_NEAR(clipped.yc, 59.8, 0.3);
    for (const double ripple : {0.01, 0.03}) {
        const HalfFluxMeasurement m = saturated(ripple, 8).measure(58, 58, &ok);
        ASSERT_TRUE(ok) << ripple;
        EXPECT_NEAR(m.hfd / clipped.hfd, 1.0, 0.02) << ripple;
    }

    const Plane ring = noisyPlane(120, 120, 1000, 10, 9);
    ring.buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* v) {
        const double r = std::hypot(static_cast<double>(x) - 60.3, static_cast<double>(y) - 60.6);
        *v += static_cast<float>(600 * std::exp(-(r - 7) * (r - 7) / (2 * 1.2 * 1.2)));
    });
    const HalfFluxMeasurement donut = ring.measure(60, 61, &ok); // from the middle: the whole ring
    ASSERT_TRUE(ok);
    EXPECT_NEAR(donut.hfd, 14, 2);

    const Plane quiet{test::flatPlane(120, 120, 200)};
    test::addGaussian(*quiet.buffer, 60, 60, 2e4, 1.5);
    const double reference = quiet.measure(60, 60, &ok).hfd;
    ASSERT_TRUE(ok);
    const Plane hot{test::flatPlane(120, 120, 200)};
    test::addGaussian(*hot.buffer, 60, 60, 2e4, 1.5);
    test::setSample(*hot.buffer, 66, 61, 5000);
    const HalfFluxMeasurement beside = hot.measure(60, 60, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NEAR(beside.hfd / reference, 1.0, 0.02);
    for (unsigned seed = 10; seed < 40; ++seed) {
        for (const double flux : {2e3, 2e4, 2e5}) {
            Plane noisy = noisyPlane(120, 120, 200, 3, seed);
            test::addGaussian(*noisy.buffer, 60, 60, flux, 2.5);
            const HalfFluxMeasurement m = noisy.measure(60, 60, &ok);
            EXPECT_TRUE(ok) << seed << " " << flux;
        }
    }
}

// The noise comes from the corner pixels within 3 RMS of the background, whatever its level: a
// background-subtracted frame (level 0 or below) gets the same noise, and so the same
// signal-to-noise figure, as the raw frame.
TEST(HalfFluxDiameter, NoiseDoesNotDependOnTheBackgroundLevel) {
    const float sigma = 8;
    double snr[3] = {};
    const float levels[3] = {1000, 0, -300};
    for (int k = 0; k < 3; ++k) {
        const Plane plane = noisyPlane(100, 100, levels[k], sigma, 7);
        test::addGaussian(*plane.buffer, 50, 50, 4e4, 1.8);
        bool ok = false;
        const HalfFluxMeasurement m = plane.measure(50, 50, &ok);
        ASSERT_TRUE(ok) << levels[k];
        snr[k] = m.snr;
    }
    // peak ≈ 4e4 / (2π σ²) ≈ 1965 in the central pixel; snr = peak / (sd + 1) with sd ≈ σ.
    const double expected = 4e4 / (2 * std::numbers::pi * 1.8 * 1.8) / (sigma + 1);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(snr[k] / expected, 1.0, 0.2) << levels[k];
    EXPECT_NEAR(snr[1], snr[0], 1e-6 * snr[0]);
    EXPECT_NEAR(snr[2], snr[0], 1e-6 * snr[0]);
}

TEST(HalfFluxDiameter, BilinearSampleTakesTheValidNeighboursOnly) {
    auto plane = test::flatPlane(4, 4, 10);
    test::setSample(*plane, 2, 1, noDataSample());
    test::setSample(*plane, 1, 0, 20);
    test::setSample(*plane, 0, 2, std::numeric_limits<float>::quiet_NaN());
    test::setSample(*plane, 1, 2, std::numeric_limits<float>::quiet_NaN());
    test::setSample(*plane, 0, 3, std::numeric_limits<float>::quiet_NaN());
    test::setSample(*plane, 1, 3, std::numeric_limits<float>::quiet_NaN());
    PixelBuffer::ReadLock lock(*plane);
    const float* d = plane->data();
    const auto s = [&](double x, double y) { return BilinearSample(d, 4, 4, plane->rowStride(), x, y); };
    EXPECT_FLOAT_EQ(s(0.5, 0.5), 12.5);
    EXPECT_FLOAT_EQ(s(1.5, 0.5), 40.0f / 3);  // (20 + 10 + 10) / 3: one of four invalid
    EXPECT_FLOAT_EQ(s(1.75, 1), 10);          // on the row of the invalid sample, beside it
    EXPECT_TRUE(isNoDataSample(s(2, 1)));     // on the invalid sample itself
    EXPECT_TRUE(isNoDataSample(s(0.5, 2.5))); // all four not numbers
    EXPECT_TRUE(isNoDataSample(s(3, 1)));
    EXPECT_TRUE(isNoDataSample(s(-0.5, 1)));
    EXPECT_TRUE(isNoDataSample(s(1, 3.2)));
}

// A sample that is not a number within 4 px of a bright star, in its core or its wings, leaves
// the star's diameter, flux and centre as they were (a missing sample counted as 0 minus the
// background moved them by several per cent here, more on brighter skies).
TEST(HalfFluxDiameter, SamplesThatAreNotNumbersDoNotCount) {
    const Plane clean = noisyPlane(120, 120, 500, 2, 9);
    test::addGaussian(*clean.buffer, 60.3, 59.8, 2e5, 2.0);
    bool ok = false;
    const HalfFluxMeasurement reference = clean.measure(60, 60, &ok);
    ASSERT_TRUE(ok);
    const std::pair<int, int> offsets[] = {{0, 0}, {1, 0}, {0, -1}, {2, 1}, {-3, 2}, {4, 0}, {3, -3}};
    for (const auto& [dx, dy] : offsets) {
        const Plane holed = noisyPlane(120, 120, 500, 2, 9);
        test::addGaussian(*holed.buffer, 60.3, 59.8, 2e5, 2.0);
        test::setSample(*holed.buffer, 60 + dx, 60 + dy, std::numeric_limits<float>::quiet_NaN());
        const HalfFluxMeasurement m = holed.measure(60, 60, &ok);
        ASSERT_TRUE(ok) << dx << "," << dy;
        EXPECT_NEAR(m.hfd / reference.hfd, 1.0, 0.02) << dx << "," << dy;
        EXPECT_NEAR(m.flux / reference.flux, 1.0, 0.02) << dx << "," << dy;
        EXPECT_NEAR(m.xc, reference.xc, 0.05) << dx << "," << dy;
        EXPECT_NEAR(m.yc, reference.yc, 0.05) << dx << "," << dy;
    }
}

TEST(HalfFluxDiameter, PlaneWithoutPeaksHasZeroHFD) {
    auto plane = test::flatPlane(100, 100, 42);
    PixelBufferStatistics stats(plane);
    EXPECT_EQ(stats.hfd(), 0);
    EXPECT_EQ(stats.nhfd(), 0);
    EXPECT_TRUE(stats.bitmask() & PixelBufferStatistics::HFD);
}

// The HFD set on a generated field of Gaussian stars (FWHM 5) whose plane stands at (100, 50) in
// the canvas: the median over the measured stars is 2.5066·σ' (σ'² = σ² + ¼, see the star-field
// accuracy tests), bounds in canvas coordinates split the stars without losing or doubling one,
// and the set is computed once: a second reading does not search the plane again.
TEST(HalfFluxDiameter, StatisticsTakeTheMedianOverTheStarsInsideTheirBounds) {
    const double fwhm = 5.0;
    const double sigma = fwhm / 2.3548200450309493;
    const double expected = std::sqrt(sigma * sigma + 0.25) * std::sqrt(2 * std::numbers::pi);
    const test::StarField field =
        test::makeStarField(29, 768, 512, 90, fwhm, test::sky::Profile::Gaussian, 3000, 12000, 30);
    const std::shared_ptr<PixelBuffer> plane = field.noisy;
    plane->setFrame(Rect::make(100, 50, 768, 512));

    // Stars clear of the edge and of each other are measured; a few others may be too.
    std::size_t clear = 0;
    for (std::size_t k = 0; k < field.truth.size(); ++k) {
        const auto& star = field.truth[k];
        if (star.x >= 25 && star.y >= 25 && star.x <= 743 && star.y <= 487 &&
            test::isolated(field.truth, k, 30))
            ++clear;
    }
    ASSERT_GT(clear, 40u);

    const double fresh = PixelBufferStatistics(plane).stdev();
    PixelBufferStatistics whole(plane);
    EXPECT_EQ(whole.bounds(), plane->frame());
    const float hfd = whole.hfd();
    const std::int32_t count = whole.nhfd();
    EXPECT_NEAR(hfd / expected, 1.0, 0.03) << hfd;
    EXPECT_GE(static_cast<std::size_t>(count), clear * 9 / 10);
    EXPECT_LE(static_cast<std::size_t>(count), field.truth.size());
    // The standard deviation is still computed after the HFD set.
    EXPECT_FLOAT_EQ(whole.stdev(), static_cast<float>(fresh));

    PixelBufferStatistics left(plane, Rect::make(100, 50, 384, 512));
    PixelBufferStatistics right(plane, Rect::make(484, 50, 384, 512));
    EXPECT_EQ(left.nhfd() + right.nhfd(), count);
    EXPECT_GT(left.nhfd(), count / 4);
    EXPECT_GT(right.nhfd(), count / 4);
    EXPECT_NEAR(left.hfd() / expected, 1.0, 0.04);
    EXPECT_NEAR(right.hfd() / expected, 1.0, 0.04);
    std::printf("[ measured ] %d stars (%zu clear of edges and neighbours): hfd %.4f, 2.5066σ' %.4f; "
                "halves %d + %d\n",
                count, clear, hfd, expected, left.nhfd(), right.nhfd());

    // A plane without stars now: the set read again is the one computed, not a new search.
    plane->mutableDataUsingBlock([](std::int64_t, std::int64_t, float* v) { *v = 100; });
    EXPECT_EQ(whole.hfd(), hfd);
    EXPECT_EQ(whole.nhfd(), count);
    EXPECT_EQ(PixelBufferStatistics(plane).hfd(), 0);
}

} // namespace
} // namespace nl
