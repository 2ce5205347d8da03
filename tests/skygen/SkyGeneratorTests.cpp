/*
 * Checks a simulated sky camera against results worked out independently in the tests. A Sensor, a
 * Scene and a seed make a SkyGenerator. For a given FrameSpec, that yields expected() (noise-free
 * float values), generate() (counts with noise) and stars() (where the stars land and how much
 * light they hold). Most tests build two generators or two specs that differ in one thing and
 * compare the results; the noisy frames are held to tolerances taken from the noise formulas. The
 * last tests write frames and tables to a temporary folder and read them back.
 */
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/fits/AstropyCheck.h"
#include "image/fits/FITSReaderEngine.h"
#include "support/PythonPeer.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"
#include "support/sky/SkyRandom.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl::test::sky {
namespace {

// A quiet camera without defects or response pattern; tests switch on what they look at.
Sensor plainSensor(std::int64_t width, std::int64_t height) {
    // Several tests repeat these values as literals, so change them together: 200 is the pedestal
    // in the mosaic test, and the read noise of 3 appears squared as 9 in the star flux test. With
    // no dark current, a frame's expected value is the bias plus its light.
    Sensor s;
    s.width = width;
    s.height = height;
    s.biasLevel = 200;
    s.readNoise = 3;
    s.darkCurrent = 0;
    return s;
}

// Values of the frame minus those of a reference frame, as doubles.
std::vector<double> difference(const std::vector<float>& a, const std::vector<float>& b) {
    // Expects b to be at least as long as a. Both values are widened before subtracting, so the
    // result is not rounded to float again before it is summed.
    std::vector<double> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        d[i] = double(a[i]) - double(b[i]);
    return d;
}

// While moments() runs, x and y hold sums weighted by value; once it returns they are the centroid
// in pixel coordinates.
struct Moments {
    double sum = 0, x = 0, y = 0;
};

// Sum and first moments of a signal in the square of half-side `half` around (cx, cy) rounded to
// the nearest pixel; pixel centres on the integers.
template <typename Value>
Moments moments(std::int64_t width, std::int64_t height, double cx, double cy, std::int64_t half,
                Value&& value) {
    // The window is clipped to the frame, so near an edge it becomes lopsided and pulls the
    // centroid inwards; callers that want a true centroid keep the star further than `half` from
    // each edge. With cx = 61.27 and half = 30, x runs from 31 to 91.
    Moments m;
    const std::int64_t x0 = std::int64_t(std::lround(cx)), y0 = std::int64_t(std::lround(cy));
    for (std::int64_t y = std::max<std::int64_t>(0, y0 - half); y <= std::min(height - 1, y0 + half); ++y) {
        for (std::int64_t x = std::max<std::int64_t>(0, x0 - half); x <= std::min(width - 1, x0 + half);
             ++x) {
            const double v = value(x, y);
            m.sum += v;
            m.x += v * double(x);
            m.y += v * double(y);
        }
    }
    // The signal must have a sum other than zero. Callers subtract the background first, since a
    // constant offset would pull the centroid towards the middle of the window.
    m.x /= m.sum;
    m.y /= m.sum;
    return m;
}

// Limits are five standard errors of 200000 draws. The mean has a standard error of sqrt(λ/n), the
// variance λ·sqrt((2 + 1/λ)/n), which follows from the fourth central moment 3λ² + λ of a Poisson
// law. For λ = 10 that allows about 0.035 on the mean and 0.16 on the variance.
TEST(SkyRandom, PoissonDeviatesHaveTheirMeanAndVariance) {
    // Both samplers (multiplication below 10, rejection from 10) and the switch between them.
    for (double lambda : {0.3, 4.0, 9.99, 10.0, 37.0, 2500.0}) {
        // The seed is fixed for each λ, so a run always sees the same draws and the test cannot
        // fail now and then by chance. The factor 100 keeps the fractional values apart when they
        // are cut to integers.
        Random random(mixSeed({7, std::uint64_t(lambda * 100)}));
        constexpr int n = 200000;
        double sum = 0, sum2 = 0;
        for (int i = 0; i < n; ++i) {
            const double k = random.poisson(lambda);
            ASSERT_EQ(k, std::floor(k));
            ASSERT_GE(k, 0.0);
            sum += k;
            sum2 += k * k;
        }
        const double mean = sum / n, variance = sum2 / n - mean * mean;
        EXPECT_NEAR(mean, lambda, 5 * std::sqrt(lambda / n)) << lambda;
        EXPECT_NEAR(variance, lambda, 5 * lambda * std::sqrt((2.0 + 1.0 / lambda) / n)) << lambda;
    }
    Random random(1);
    // A mean of zero or below must give exactly 0, as there is no light to count.
    EXPECT_EQ(random.poisson(0), 0.0);
    EXPECT_EQ(random.poisson(-3), 0.0);
}

// Each kind of frame is made with one thread and with eight, with every source of pattern and
// noise switched on that could depend on the order of work. The 203 rows do not divide evenly by
// eight (25 each, 3 left over), so unequal shares are covered too.
TEST(SkyGenerator, FramesAreBitIdenticalAtAnyThreadCount) {
    Sensor sensor = plainSensor(301, 203);
    sensor.cfa = CFAPattern::RGGB;
    sensor.gain = 1.7;
    sensor.darkCurrent = 0.3;
    sensor.hotPixels = 20;
    sensor.coldPixels = 10;
    sensor.prnu = 0.02;
    sensor.vignetting = 0.3;
    sensor.biasColumnSigma = 2;
    for (Profile profile : {Profile::Gaussian, Profile::Moffat}) {
        Scene scene;
        scene.profile = profile;
        scene.skyGradientX = 0.01;
        scene.stars = Scene::randomStars(5, 60, 301, 203, 100, 20000, 3.5, -5);
        const SkyGenerator generator(sensor, scene, 42);

        FrameSpec light;
        light.index = 3;
        light.exposure = 30;
        // In order: shift in x and y, rotation in degrees, scale, flip x, flip y.
        light.transform = {3.3, -2.1, 7, 1.02, true, false};
        // The trail runs from (0, 10) to (300, 190), with a Gaussian width (sigma) of 1.5 pixels
        // and a peak rate of 50 per second.
        light.trail = Trail{0, 10, 300, 190, 1.5, 50};
        FrameSpec flat = frameSpec(FrameKind::Flat, 2, 1);
        FrameSpec dark = frameSpec(FrameKind::Dark, 100, 1);
        FrameSpec bias = frameSpec(FrameKind::Bias, 0, 1);
        for (const FrameSpec& spec : {light, flat, dark, bias}) {
            const Frame one = generator.generate(spec, 1);
            const Frame eight = generator.generate(spec, 8);
            EXPECT_TRUE(one.counts == eight.counts) << frameKindName(spec.kind).toStdString();
            const std::vector<float> e1 = generator.expected(spec, 1), e8 = generator.expected(spec, 8);
            // memcmp reads e1.size() floats from both buffers, so equal sizes must be established
            // first. Comparing bytes is stricter than ==, which takes 0.0 and -0.0 for equal.
            ASSERT_EQ(e1.size(), e8.size());
            EXPECT_EQ(std::memcmp(e1.data(), e8.data(), e1.size() * sizeof(float)), 0);
        }
        // The noise depends on the frame index and the seed, not on the call.
        FrameSpec other = light;
        other.index = 4;
        EXPECT_FALSE(generator.generate(light).counts == generator.generate(other).counts);
        EXPECT_FALSE(generator.generate(light).counts ==
                     SkyGenerator(sensor, scene, 43).generate(light).counts);
        EXPECT_TRUE(generator.generate(light).counts ==
                    SkyGenerator(sensor, scene, 42).generate(light).counts);
    }
}

// Flux is the star's rate times exposure times transparency, here 10000 · 20 · 0.8 = 160000. The
// frame's scale widens the star but must not change its total, and a star centred between pixels
// or narrower than two pixels must not lose light to coarse sampling.
TEST(SkyGenerator, AStarHoldsItsTruthFlux) {
    struct Case {
        Profile profile;
        double x, y, fwhm, scale;
    };
    const Case cases[] = {
        {Profile::Gaussian, 64, 64, 3, 1},         {Profile::Gaussian, 63.5, 64.5, 2, 1},
        {Profile::Gaussian, 61.27, 66.81, 1.2, 1}, {Profile::Gaussian, 60.3, 62.9, 4, 1.3},
        {Profile::Moffat, 64, 64, 3, 1},           {Profile::Moffat, 61.27, 66.81, 1.5, 1},
        {Profile::Moffat, 60.3, 62.9, 4, 0.8},
    };
    const Sensor sensor = plainSensor(128, 128);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.profile == Profile::Moffat ? "Moffat " : "Gaussian ") << c.x
                                        << ", " << c.y << " fwhm " << c.fwhm << " scale " << c.scale);
        Scene scene;
        scene.profile = c.profile;
        scene.skyLevel = 5;
        scene.skyGradientY = 0.05;
        // Built before the star is added to the scene, so it serves as the same sky without it.
        // This relies on the generator keeping the scene as it was at construction.
        const SkyGenerator empty(sensor, scene, 9);
        scene.stars = {Star{c.x, c.y, 10000, c.fwhm}};
        const SkyGenerator generator(sensor, scene, 9);

        FrameSpec spec;
        spec.exposure = 20;
        spec.transparency = 0.8;
        spec.transform.scale = c.scale;
        const std::vector<StarTruth> truth = generator.stars(spec);
        ASSERT_EQ(truth.size(), 1u);
        EXPECT_DOUBLE_EQ(truth[0].flux, 10000 * 20 * 0.8);
        EXPECT_DOUBLE_EQ(truth[0].fwhm, c.fwhm * c.scale);

        const std::vector<float> background = empty.expected(spec);
        const std::vector<double> star = difference(generator.expected(spec), background);
        // The starting value 0.0 makes accumulate add in double; an integer 0 would cut off the
        // fraction at every step. The limit on the next line is 0.32 out of 160000, so the
        // profile's wings have to be accounted for as well as its core.
        const double total = std::accumulate(star.begin(), star.end(), 0.0);
        EXPECT_NEAR(total, truth[0].flux, 2e-6 * truth[0].flux);

        // With noise: the sum over a window of ±30 pixels agrees within four standard deviations of
        // its noise (star shot noise, sky shot noise, read noise and rounding).
        const Frame frame = generator.generate(spec);
        const auto m = moments(128, 128, truth[0].x, truth[0].y, 30, [&](std::int64_t x, std::int64_t y) {
            const std::size_t i = std::size_t(y * 128 + x);
            return double(frame.counts[i]) - double(background[i]);
        });
        // The window holds 61 × 61 = 3721 pixels. Each adds 80 of sky, 9 of squared read noise and
        // 1/12 for rounding to whole counts, so sigma = sqrt(160000 + 3721 · 89.08), about 701,
        // and the sum may be off by about 2800.
        const double skyPerPixel = 5 * 20 * 0.8;
        const double sigma = std::sqrt(truth[0].flux + 61.0 * 61.0 * (skyPerPixel + 9 + 1.0 / 12));
        EXPECT_NEAR(m.sum, truth[0].flux, 4 * sigma);
    }
}

// The last case fixes the order: flip, then rotate, both about the centre, then shift. (110, 50)
// lies at (10, 0) from the centre; the flip gives (-10, 0), the quarter turn (0, -10), so (100,
// 40), and the shift (101, 42). Turning before flipping would end at (101, 62) instead.
TEST(SkyGenerator, StarPositionsFollowTheFrameTransform) {
    // A 201 × 101 frame has its centre at (100, 50). Each case maps two reference points to the
    // frame positions worked out by hand.
    struct Case {
        const char* name;
        FrameTransform transform;
        double x1, y1, x2, y2; // where (110, 50) and (100, 60) go
    };
    const Case cases[] = {
        {"identity", {}, 110, 50, 100, 60},
        {"shift", {3.5, -2, 0, 1, false, false}, 113.5, 48, 103.5, 58},
        {"flip x", {0, 0, 0, 1, true, false}, 90, 50, 100, 60},
        {"flip y", {0, 0, 0, 1, false, true}, 110, 50, 100, 40},
        {"quarter turn", {0, 0, 90, 1, false, false}, 100, 60, 90, 50},
        {"scale", {0, 0, 0, 2, false, false}, 120, 50, 100, 70},
        {"flip x then quarter turn, shifted", {1, 2, 90, 1, true, false}, 101, 42, 91, 52},
    };
    Scene scene;
    scene.stars = {Star{110, 50, 100, 3}, Star{100, 60, 100, 3}};
    const SkyGenerator generator(plainSensor(201, 101), scene, 1);
    for (const Case& c : cases) {
        FrameSpec spec;
        spec.transform = c.transform;
        const auto stars = generator.stars(spec);
        ASSERT_EQ(stars.size(), 2u);
        EXPECT_NEAR(stars[0].x, c.x1, 1e-9) << c.name;
        EXPECT_NEAR(stars[0].y, c.y1, 1e-9) << c.name;
        EXPECT_NEAR(stars[1].x, c.x2, 1e-9) << c.name;
        EXPECT_NEAR(stars[1].y, c.y2, 1e-9) << c.name;
        EXPECT_NEAR(stars[0].fwhm, 3 * c.transform.scale, 1e-12) << c.name;
        // The reference position stays that of the scene; only x, y and fwhm follow the transform.
        EXPECT_EQ(stars[0].refX, 110);
    }
}

// Compares where the light really falls in the pixels with the position stars() reports. An error
// made alike in both, such as a wrong turning direction, is not seen here but in the test with the
// hand-worked positions.
TEST(SkyGenerator, MomentCentroidsMatchTheTruthAfterTransforms) {
    const FrameTransform transforms[] = {
        {},
        {4.3, -2.7, 0, 1, false, false},
        {-1.6, 3.2, 30, 1, false, false},
        {0, 0, 0, 1, true, false},
        {2.2, 0.4, -12, 1, false, true},
        {0.7, -1.9, 5, 1.05, true, false},
    };
    Sensor sensor = plainSensor(256, 256);
    sensor.gain = 2;
    sensor.readNoise = 1;
    for (Profile profile : {Profile::Gaussian, Profile::Moffat}) {
        Scene scene;
        scene.profile = profile;
        scene.skyLevel = 5;
        scene.skyGradientX = 0.02;
        scene.stars = Scene::randomStars(11, 8, 256, 256, 3e5, 6e5, 4, 60, 50);
        const SkyGenerator generator(sensor, scene, 11);
        // For each star, the same sky without it: what is left after subtracting is that star alone.
        std::vector<SkyGenerator> without;
        // Entry k of `without` is the scene lacking star k. It is looked up later by star.id, so
        // the ids must be the stars' indices in the scene.
        for (std::size_t k = 0; k < scene.stars.size(); ++k) {
            Scene others = scene;
            others.stars.erase(others.stars.begin() + std::ptrdiff_t(k));
            without.emplace_back(sensor, others, 11);
        }
        // Moffat wings fall off far more slowly than Gaussian ones and need a wider window. For
        // the Gaussian, a width of 4 pixels is a sigma of 1.7, so 10 pixels reach almost six
        // sigma; a larger window would only add noise to the centroid.
        const std::int64_t half = profile == Profile::Moffat ? 20 : 10;
        for (std::size_t t = 0; t < std::size(transforms); ++t) {
            FrameSpec spec;
            spec.exposure = 1;
            spec.index = t;
            spec.transform = transforms[t];
            const std::vector<float> clean = generator.expected(spec);
            const Frame frame = generator.generate(spec);
            for (const StarTruth& star : generator.stars(spec)) {
                SCOPED_TRACE(testing::Message()
                             << "profile " << int(profile) << " transform " << t << " star " << star.id);
                // Guards the precondition of moments(): the whole window must lie in the frame.
                // For the Moffat profile the star has to be between 20 and 235 in both axes.
                ASSERT_GT(std::min(star.x, star.y), half);
                ASSERT_LT(std::max(star.x, star.y), 255 - half);
                const std::vector<float> rest = without[std::size_t(star.id)].expected(spec);
                const auto exact =
                    moments(256, 256, star.x, star.y, half, [&](std::int64_t x, std::int64_t y) {
                        const std::size_t i = std::size_t(y * 256 + x);
                        return double(clean[i]) - double(rest[i]);
                    });
                // Without noise, what remains is the error of centring the window on a whole pixel
                // and of cutting the wings. The noisy frame below gets five times that room.
                EXPECT_NEAR(exact.x, star.x, 0.01);
                EXPECT_NEAR(exact.y, star.y, 0.01);
                const auto noisy =
                    moments(256, 256, star.x, star.y, half, [&](std::int64_t x, std::int64_t y) {
                        const std::size_t i = std::size_t(y * 256 + x);
                        return double(frame.counts[i]) - double(rest[i]);
                    });
                EXPECT_NEAR(noisy.x, star.x, 0.05);
                EXPECT_NEAR(noisy.y, star.y, 0.05);
            }
        }
    }
}

// Colours are numbered 0 red, 1 green, 2 blue. Sky and flat get a different strength in each
// colour, so a pixel given the wrong colour shows up as a wrong value.
TEST(SkyGenerator, MosaicPutsEachColourAtItsPhase) {
    // The 2 × 2 cell of each pattern, read row by row, worked out from its name.
    struct Case {
        CFAPattern pattern;
        int cell[4];
    };
    const Case cases[] = {
        {CFAPattern::RGGB, {0, 1, 1, 2}},
        {CFAPattern::BGGR, {2, 1, 1, 0}},
        {CFAPattern::GRBG, {1, 0, 2, 1}},
        {CFAPattern::GBRG, {1, 2, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cfaName(c.pattern).toStdString());
        Sensor sensor = plainSensor(12, 10);
        sensor.cfa = c.pattern;
        Scene scene;
        scene.skyLevel = 10;
        scene.skyColour = {1, 2, 4};
        scene.flatLevel = 100;
        scene.flatColour = {0.5, 1, 1.5};
        // Takes the scene before the star is put in, so the two generators differ by that star
        // alone.
        const SkyGenerator sky(sensor, scene, 3);
        // A star with red light only.
        scene.stars = {Star{5.3, 4.6, 1000, 2.5, {1, 0, 0}}};
        const SkyGenerator redStar(sensor, scene, 3);

        FrameSpec light;
        light.exposure = 10;
        const std::vector<float> skyValues = sky.expected(light);
        const std::vector<float> starValues = redStar.expected(light);
        const std::vector<float> flatValues = sky.expected(frameSpec(FrameKind::Flat, 2, 0));
        // Collects the star's light on red pixels. The star gives 1000 · 10 = 10000 in all, and
        // one pixel in four is red, but for a star only 2.5 pixels wide the share depends on where
        // it sits in the cell, hence the wide limit of 2500 ± 625.
        double red = 0;
        for (std::int64_t y = 0; y < 10; ++y) {
            for (std::int64_t x = 0; x < 12; ++x) {
                // Row parity picks the pair, column parity the entry: x = 3, y = 4 gives index 1,
                // which is green for RGGB.
                const int colour = c.cell[(y % 2) * 2 + x % 2];
                ASSERT_EQ(cfaColour(c.pattern, x, y), colour) << x << ", " << y;
                const std::size_t i = std::size_t(y * 12 + x);
                // Sky is 10 per second for 10 s, so 100 times the colour factor on a bias of 200:
                // red 300, green 400, blue 600. The flat on the next line is 100 per second for 2
                // s: 300, 400 and 500.
                EXPECT_FLOAT_EQ(skyValues[i], float(200 + 100 * scene.skyColour[std::size_t(colour)]));
                EXPECT_FLOAT_EQ(flatValues[i], float(200 + 200 * scene.flatColour[std::size_t(colour)]));
                // Equality is exact here: red light must add nothing at all to a green or blue
                // pixel.
                if (colour != 0)
                    EXPECT_EQ(starValues[i], skyValues[i]) << x << ", " << y;
                else
                    red += double(starValues[i]) - double(skyValues[i]);
            }
        }
        // About a quarter of the star's light falls on red pixels.
        EXPECT_NEAR(red, 10000.0 / 4, 10000.0 / 16);
    }
    // Without a mosaic a pixel counts as green.
    EXPECT_EQ(cfaColour(CFAPattern::None, 3, 5), 1);
}

// One generator makes every frame here, so bias(x), hotRate(x, y) and the defect list describe the
// same fixed pattern in all blocks. Variances are in squared counts: with a gain of 2 electrons
// per count, a signal S has a shot noise variance of S / 2, and rounding to whole counts adds
// 1/12.
TEST(SkyGenerator, CalibrationFramesMatchTheirParameters) {
    Sensor sensor = plainSensor(256, 256);
    sensor.gain = 2;
    sensor.biasLevel = 500;
    sensor.biasColumnSigma = 4;
    sensor.readNoise = 7;
    sensor.darkCurrent = 0.2;
    sensor.hotPixels = 30;
    sensor.hotRateMin = 20;
    sensor.hotRateMax = 200;
    sensor.vignetting = 0.3;
    sensor.prnu = 0.01;
    Scene scene;
    scene.skyLevel = 30;
    scene.skyGradientX = 0.01;
    scene.flatLevel = 5000;
    const SkyGenerator generator(sensor, scene, 77);
    const double n = 256.0 * 256.0;

    // Defects: as many as asked, inside the margin, isolated.
    const auto& defects = generator.defects();
    ASSERT_EQ(defects.size(), 30u);
    for (std::size_t a = 0; a < defects.size(); ++a) {
        EXPECT_TRUE(defects[a].hot);
        EXPECT_GE(std::min(defects[a].x, defects[a].y), 2);
        EXPECT_LE(std::max(defects[a].x, defects[a].y), 253);
        EXPECT_GE(defects[a].value, 20);
        EXPECT_LT(defects[a].value, 200);
        // The distance is the larger of the two axis distances. At 5 or more, the 5 × 5 squares
        // around two defects never overlap, and the margin of 2 keeps each square inside the
        // frame.
        for (std::size_t b = a + 1; b < defects.size(); ++b)
            EXPECT_GE(std::max(std::abs(defects[a].x - defects[b].x), std::abs(defects[a].y - defects[b].y)),
                      5);
    }
    // Tells hot pixels only. That is enough here, as the loop above found every defect to be hot.
    const auto isDefect = [&](std::int64_t x, std::int64_t y) { return generator.hotRate(x, y) > 0; };

    // Bias: offset with its column pattern, read noise.
    {
        const Frame bias = generator.generate(frameSpec(FrameKind::Bias, 0, 0));
        double sum = 0, sum2 = 0, columnSpread = 0;
        for (std::int64_t x = 0; x < 256; ++x) {
            double column = 0;
            for (std::int64_t y = 0; y < 256; ++y) {
                // Taking off the column's own offset leaves read noise and rounding alone, so the
                // spread of r can be checked apart from the column pattern.
                const double r = double(bias.at(x, y)) - generator.bias(x);
                sum += r;
                sum2 += r * r;
                column += double(bias.at(x, y));
            }
            // Column means follow the fixed pattern.
            EXPECT_NEAR(column / 256, generator.bias(x), 5 * 7.0 / 16) << x;
            columnSpread += std::pow(generator.bias(x) - 500, 2);
        }
        // The column pattern is itself a random draw of 256 values with sigma 4, whose measured
        // spread has a standard error of about 0.18; the limit of 1 leaves ample room.
        EXPECT_NEAR(std::sqrt(columnSpread / 256), 4, 1);
        // The mean of 65536 pixels with noise 7 has a standard error of 7 / 256, about 0.027.
        EXPECT_NEAR(sum / n, 0, 0.15);
        EXPECT_NEAR(std::sqrt(sum2 / n), std::sqrt(49 + 1.0 / 12), 0.02 * 7);
    }

    // Dark of 300 s: dark current × exposure with Poisson noise of gain 2; hot pixels where listed.
    {
        const double t = 300;
        const Frame dark = generator.generate(frameSpec(FrameKind::Dark, t, 0));
        // A dark signal of 0.2 · 300 = 60 counts gives a shot noise variance of 30, so the total
        // is 49 + 30 + 0.08, about 79.1.
        const double expectedVariance = 49 + 0.2 * t / 2 + 1.0 / 12;
        double sum = 0, sum2 = 0, count = 0;
        for (std::int64_t y = 0; y < 256; ++y) {
            for (std::int64_t x = 0; x < 256; ++x) {
                const double r = double(dark.at(x, y)) - generator.bias(x);
                if (isDefect(x, y)) {
                    // A hot pixel has its own rate on top of the normal dark current. The rates
                    // stay below 200, so after 300 s the value is at most about 60560 with bias,
                    // which leaves room for noise below the 16-bit ceiling of 65535; a higher
                    // hotRateMax would clip and break this check.
                    const double mean = (0.2 + generator.hotRate(x, y)) * t;
                    EXPECT_NEAR(r, mean, 5 * std::sqrt(49 + mean / 2)) << x << ", " << y;
                    // Left out of the statistics: a single hot pixel of 6000 counts or more would
                    // swamp a variance of 79.
                    continue;
                }
                // Six sigma is about 53 counts. With 65536 pixels a chance failure is very
                // unlikely, while a hot pixel missing from the list would stand out by thousands.
                EXPECT_LT(std::fabs(r - 0.2 * t), 6 * std::sqrt(expectedVariance)) << x << ", " << y;
                sum += r;
                sum2 += r * r;
                count += 1;
            }
        }
        const double mean = sum / count;
        EXPECT_NEAR(mean, 0.2 * t, 0.15);
        EXPECT_NEAR(sum2 / count - mean * mean, expectedVariance, 0.03 * expectedVariance);
    }

    // Flat of 3 s: vignetting about the centre, response spread 1 %.
    {
        const double t = 3, level = 5000 * t;
        const Frame flat = generator.generate(frameSpec(FrameKind::Flat, t, 0));
        // corner2 is the squared distance from the centre to a corner pixel, so the vignetting
        // factor below is 1 at the centre and 1 - 0.3 = 0.7 in the corners.
        const double cx = 127.5, cy = 127.5, corner2 = cx * cx + cy * cy;
        // Per block of 32 × 32: the mean of (flat − bias − dark) / level over the vignetting worked out
        // here, and the spread of that ratio pixel by pixel (response spread, shot and read noise).
        const auto block = [&](std::int64_t x0, std::int64_t y0) {
            double sum = 0, sum2 = 0, variance = 0;
            for (std::int64_t y = y0; y < y0 + 32; ++y) {
                for (std::int64_t x = x0; x < x0 + 32; ++x) {
                    const double v =
                        double(flat.at(x, y)) - generator.bias(x) - (0.2 + generator.hotRate(x, y)) * t;
                    const double vignette = 1 - 0.3 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / corner2;
                    const double ratio = v / (level * vignette);
                    sum += ratio;
                    sum2 += ratio * ratio;
                    // Sums the relative variance of each pixel: response spread 0.01², shot noise
                    // (S / 2) / S², and read noise with rounding over S². At the centre, S = 15000
                    // gives 1.0e-4 + 3.3e-5 + 2e-7, a spread of about 1.16 %. It is summed pixel
                    // by pixel because S falls with the vignetting.
                    variance +=
                        1e-4 + 1 / (2 * level * vignette) + (49 + 1.0 / 12) / std::pow(level * vignette, 2);
                }
            }
            const double mean = sum / 1024;
            EXPECT_NEAR(mean, 1, 0.002) << x0 << ", " << y0;
            // The spread of 1024 values has a relative standard error of about 2.2 %, so 10 % is
            // between four and five of these.
            EXPECT_NEAR(std::sqrt(sum2 / 1024 - mean * mean), std::sqrt(variance / 1024),
                        0.1 * std::sqrt(variance / 1024))
                << x0 << ", " << y0;
        };
        // One block lies over the centre (pixels 112 to 143) and three in corners, where the
        // vignetting is weakest and strongest.
        for (auto [x0, y0] : {std::pair{112, 112}, std::pair{0, 0}, std::pair{224, 0}, std::pair{0, 224}})
            block(x0, y0);
    }

    // Light without stars: sky plus gradient with Poisson noise.
    {
        const double t = 20;
        FrameSpec spec;
        spec.exposure = t;
        const Frame light = generator.generate(spec);
        const std::vector<float> expected = generator.expected(spec);
        const double cx = 127.5, cy = 127.5, corner2 = cx * cx + cy * cy;
        double sum = 0, sum2 = 0, variance = 0, count = 0, gradient = 0, expectedGradient = 0;
        for (std::int64_t y = 0; y < 256; ++y) {
            for (std::int64_t x = 0; x < 256; ++x) {
                if (isDefect(x, y))
                    continue;
                const std::size_t i = std::size_t(y * 256 + x);
                const double r = double(light.at(x, y)) - double(expected[i]);
                sum += r;
                sum2 += r * r;
                // The signal changes over the frame with gradient and vignetting, so the variance
                // due is summed per pixel and compared as an average.
                variance += (double(expected[i]) - generator.bias(x)) / 2 + 49 + 1.0 / 12;
                count += 1;
                // Right half minus left half, against the gradient of 0.01 ADU/s per pixel under
                // the vignetting worked out here.
                const double side = x < 128 ? -1 : 1;
                const double vignette = 1 - 0.3 * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / corner2;
                gradient += side * (double(light.at(x, y)) - generator.bias(x));
                // Both sums run over the same pixels. Otherwise an uneven number of skipped
                // defects in the two halves would leave some of the large constant sky in the
                // difference.
                expectedGradient += side * vignette * (30 + 0.01 * (double(x) - cx)) * t;
            }
        }
        EXPECT_NEAR(sum / count, 0, 0.3);
        EXPECT_NEAR(sum2 / count, variance / count, 0.03 * variance / count);
        EXPECT_NEAR(gradient / (count / 2), expectedGradient / (count / 2), 0.6);
        // Cross-check by hand: the centres of the halves are 128 pixels apart, so they differ by
        // 128 · 0.01 · 20 = 25.6 counts, times a mean vignetting of 0.9 (the squared radius
        // averages a third of the corner's, and 1 - 0.3 / 3 = 0.9).
        EXPECT_NEAR(expectedGradient / (count / 2), 128 * 0.01 * t * 0.9, 2.5);
    }
}

TEST(SkyGenerator, NoiseFreeFramesCalibrateToTheSky) {
    // Masters are raw (bias included): light − bias − k·(dark − bias) with k the ratio of exposures,
    // over the flat corrected the same way and normalised by its mean, leaves the sky times the
    // frame's mean response. Hot and cold pixels, vignetting and the column pattern all cancel.
    Sensor sensor = plainSensor(64, 48);
    sensor.darkCurrent = 0.1;
    sensor.biasColumnSigma = 5;
    sensor.hotPixels = 5;
    sensor.coldPixels = 3;
    sensor.prnu = 0.05;
    sensor.vignetting = 0.4;
    Scene scene;
    scene.skyLevel = 4;
    scene.skyGradientX = 0.02;
    scene.skyGradientY = -0.03;
    scene.flatLevel = 1000;
    const SkyGenerator generator(sensor, scene, 5);

    // Light, dark, flat and dark flat all differ in exposure, so the scaling really matters: kd =
    // 120 / 300 = 0.4 and kf = 2 / 4 = 0.5. Equal exposures would hide a dark scaled with its bias
    // still in it.
    const double tl = 120, td = 300, tf = 2, tdf = 4;
    FrameSpec lightSpec;
    lightSpec.exposure = tl;
    lightSpec.transparency = 0.9;
    const auto L = generator.expected(lightSpec);
    const auto B = generator.expected(frameSpec(FrameKind::Bias, 0, 0));
    const auto D = generator.expected(frameSpec(FrameKind::Dark, td, 0));
    const auto F = generator.expected(frameSpec(FrameKind::Flat, tf, 0));
    const auto DF = generator.expected(frameSpec(FrameKind::DarkFlat, tdf, 0));
    const auto mean = [](const std::vector<float>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    };
    const double kd = tl / td, kf = tf / tdf;
    // The mean of the corrected flat: the dark flat is scaled without its bias, the bias is put
    // back, and the result is taken off the raw flat's mean.
    const double m = mean(F) - (kf * (mean(DF) - mean(B)) + mean(B));
    const double meanResponse = generator.meanResponse();
    EXPECT_NEAR(m, scene.flatLevel * tf * meanResponse, 1e-3);
    for (std::int64_t y = 0; y < 48; ++y) {
        for (std::int64_t x = 0; x < 64; ++x) {
            const std::size_t i = std::size_t(y * 64 + x);
            // Bias comes off before scaling, since it does not grow with exposure. What is left is
            // sky times this pixel's response; the flat below is level times the same response, so
            // the quotient cancels it and the factor m brings back the mean response.
            const double light = double(L[i]) - B[i] - kd * (double(D[i]) - B[i]);
            const double flat = double(F[i]) - B[i] - kf * (double(DF[i]) - B[i]);
            const double truth = 0.9 * tl * generator.sky(double(x), double(y)) * meanResponse;
            EXPECT_NEAR(light * m / flat, truth, 2e-4 * truth) << x << ", " << y;
        }
    }
}

// The trail's cross-section is a Gaussian with a peak of rate times exposure: 100 · 10 = 1000 on
// row 32, about 607 one row away and 11 three rows away.
TEST(SkyGenerator, TrailCrossesItsFrameOnly) {
    Scene scene;
    const SkyGenerator generator(plainSensor(64, 64), scene, 2);
    FrameSpec spec;
    spec.exposure = 10;
    const auto plain = generator.expected(spec);
    spec.trail = Trail{0, 32, 63, 32, 1.0, 100};
    const auto trailed = generator.expected(spec);
    for (std::int64_t y = 0; y < 64; ++y) {
        const double expected = 100 * 10 * std::exp(-0.5 * double((y - 32) * (y - 32)));
        // Steps of 9 take in both x = 0 and x = 63, so the trail must keep its full brightness
        // right up to its end points.
        for (std::int64_t x = 0; x < 64; x += 9) {
            const std::size_t i = std::size_t(y * 64 + x);
            EXPECT_NEAR(double(trailed[i]) - plain[i], expected < 1e-6 ? 0 : expected, 1e-3)
                << x << ", " << y;
        }
    }
    // Only lights carry it.
    FrameSpec dark = frameSpec(FrameKind::Dark, 10, 0);
    dark.trail = spec.trail;
    EXPECT_TRUE(generator.expected(dark) == generator.expected(frameSpec(FrameKind::Dark, 10, 0)));
}

// Reads one FITS file with our own reader.
std::vector<float> readOwn(const QString& path) {
    // The checks here are EXPECT, because ASSERT can only be used in a function returning void.
    // After a failed read the result is empty, which then fails the caller's comparison as well.
    FITSReaderEngine engine;
    EXPECT_TRUE(engine.openURL(QUrl::fromLocalFile(path)));
    const auto image = engine.readImageAtIndex(0);
    EXPECT_TRUE(image);
    // Values are appended in the order the block is called; the callers compare them by index with
    // samples stored row by row.
    std::vector<float> values;
    if (!image)
        return values;
    (*image)->layers().front()->channels().front()->pixelBuffer()->dataUsingBlock(
        [&](std::int64_t, std::int64_t, const float* p) { values.push_back(*p); });
    return values;
}

TEST(SkyGenerator, FITSFilesHoldTheSamplesForAstropyAndOurReader) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Sensor sensor = plainSensor(37, 23); // odd sizes show a transposition
    sensor.cfa = CFAPattern::GRBG;
    sensor.hotPixels = 3;
    sensor.hotRateMin = sensor.hotRateMax = 4000; // saturates in 30 s: 65535 must survive BZERO
    Scene scene;
    scene.stars = {Star{12.2, 7.9, 20000, 2}};
    const SkyGenerator generator(sensor, scene, 8);
    FrameSpec spec;
    spec.exposure = 30;
    const Frame frame = generator.generate(spec);
    // Makes sure the frame really holds the ceiling value: 4000 · 30 = 120000 is far above it.
    // Without a saturated pixel the files would not exercise the top of the unsigned range.
    ASSERT_EQ(*std::max_element(frame.counts.begin(), frame.counts.end()), 65535);
    const QString counts = dir.filePath(QStringLiteral("light.fits"));
    ASSERT_TRUE(writeFITS(frame, counts));
    const std::vector<float> expected = generator.expected(spec);
    const QString floats = dir.filePath(QStringLiteral("expected.fits"));
    ASSERT_TRUE(writeFITS(expected, 37, 23, spec, sensor.cfa, floats));

    // Our reader: FITS row 1 in row 0, the raw counts as values.
    const std::vector<float> own = readOwn(counts);
    ASSERT_EQ(own.size(), frame.counts.size());
    for (std::size_t i = 0; i < own.size(); ++i)
        ASSERT_EQ(own[i], float(frame.counts[i])) << i;
    EXPECT_TRUE(readOwn(floats) == expected);

    QString failure;
    // Our own reader has been checked by this point, so a machine without astropy skips only the
    // second opinion.
    const auto astropy = readWithAstropy(counts, &failure);
    if (!astropy)
        GTEST_SKIP() << "astropy is not installed";
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    // Astropy turns 16-bit data with BZERO 32768 into unsigned integers, and the type may be named
    // by its short code or in full.
    EXPECT_TRUE(astropy->dtype.contains(QLatin1String("u2")) || astropy->dtype == QLatin1String("uint16"))
        << astropy->dtype.toStdString();
    // Numpy order is rows first, so height 23 comes before width 37.
    EXPECT_EQ(astropy->shape, (std::vector<long>{23, 37}));
    ASSERT_EQ(astropy->samples.size(), frame.counts.size());
    for (std::size_t i = 0; i < frame.counts.size(); ++i)
        ASSERT_EQ(astropy->samples[i], double(frame.counts[i])) << i;
    const auto astropyFloats = readWithAstropy(floats);
    ASSERT_TRUE(astropyFloats);
    ASSERT_EQ(astropyFloats->samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(astropyFloats->samples[i], double(expected[i])) << i;

    const auto python = pythonWithModules({QStringLiteral("astropy")});
    // Prints the header values on one line in a fixed order, which the expected text below
    // repeats. FITS has no unsigned 16-bit type: BITPIX 16 with BZERO 32768 stores 65535 as 32767.
    const char* script = R"(
import sys
from astropy.io import fits
h = fits.getheader(sys.argv[1])
print(h['BITPIX'], h['BZERO'], h['IMAGETYP'], h['EXPTIME'], h['BAYERPAT'], h['XBAYROFF'], h['ROWORDER'])
)";
    const PythonRun run = runPython(*python, QString::fromLatin1(script), {counts});
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
    EXPECT_EQ(run.output.trimmed(), QByteArray("16 32768 Light Frame 30.0 GRBG 0 TOP-DOWN"));
}

// The options ask for 2 + 1 + 1 + 1 + 3 = 8 frames. Bias frames come first and lights last, so the
// lights have indices 5, 6 and 7; the checks on the tables below rest on that order.
TEST(SkyGenerator, FrameSetWritesItsFramesAndTruth) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("set"));
    const SkyGenerator generator = typicalGenerator(200, 150, 21);
    // The line counts expected of stars.csv and defects.csv follow from these two numbers.
    ASSERT_EQ(generator.scene().stars.size(), 3u);
    ASSERT_EQ(generator.defects().size(), 1u);
    FrameSetOptions options;
    options.biasFrames = 2;
    options.darkFrames = 1;
    options.flatFrames = 1;
    options.darkFlatFrames = 1;
    options.lightFrames = 3;
    options.maxRotation = 2;
    // Counts lights from zero: 2 is the third light, index 7 in the whole set.
    options.trailFrame = 2;
    const auto frames = writeFrameSet(folder, generator, options);
    ASSERT_TRUE(frames) << frames.error().localizedDescription().toStdString();
    ASSERT_EQ(frames->size(), 8u);
    for (const WrittenFrame& f : *frames)
        EXPECT_TRUE(QFile::exists(QDir(folder).filePath(f.file))) << f.file.toStdString();
    EXPECT_EQ(frames->front().file, QStringLiteral("bias_0001.fits"));
    EXPECT_EQ(frames->back().file, QStringLiteral("light_0003.fits"));
    // The first light is the reference; the others are dithered, and only the third has a trail.
    EXPECT_EQ((*frames)[5].spec.transform.shiftX, 0);
    EXPECT_NE((*frames)[6].spec.transform.shiftX, 0);
    EXPECT_FALSE((*frames)[6].spec.trail);
    EXPECT_TRUE((*frames)[7].spec.trail);
    // The second bias differs from the first: the frames draw their own noise.
    const Frame bias1 = generator.generate((*frames)[0].spec), bias2 = generator.generate((*frames)[1].spec);
    EXPECT_FALSE(bias1.counts == bias2.counts);

    const auto lines = [&](const char* name) {
        QFile file(QDir(folder).filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    };
    const QStringList frameLines = lines("frames.csv");
    ASSERT_EQ(frameLines.size(), 9);
    const QStringList header = frameLines[0].split(QLatin1Char(','));
    const QStringList seventh = frameLines[7].split(QLatin1Char(','));
    ASSERT_EQ(seventh.size(), header.size());
    const Affine a = (*frames)[6].spec.transform.affine(200, 150);
    // Compared without a tolerance, so the table must write numbers with enough digits to read
    // back as the same double. Columns are found by name, which leaves their order free.
    EXPECT_EQ(seventh[header.indexOf(QStringLiteral("xa"))].toDouble(), a.xa);
    EXPECT_EQ(seventh[header.indexOf(QStringLiteral("yc"))].toDouble(), a.yc);
    EXPECT_EQ(seventh[header.indexOf(QStringLiteral("kind"))], QStringLiteral("light"));
    EXPECT_TRUE(seventh[header.indexOf(QStringLiteral("trail_rate"))].isEmpty());
    EXPECT_FALSE(
        frameLines[8].split(QLatin1Char(','))[header.indexOf(QStringLiteral("trail_rate"))].isEmpty());

    const QStringList starLines = lines("stars.csv");
    // One header line, then three stars for each of the three lights; the other kinds of frame
    // have no entries.
    ASSERT_EQ(starLines.size(), 1 + 3 * 3);
    const QStringList star = starLines[4].split(QLatin1Char(','));
    const StarTruth truth = generator.stars((*frames)[6].spec)[0];
    EXPECT_EQ(star[0], QStringLiteral("6"));
    EXPECT_EQ(star[2].toDouble(), truth.x);
    EXPECT_EQ(star[3].toDouble(), truth.y);
    EXPECT_EQ(star[4].toDouble(), truth.flux);

    // One header line and the single defect.
    EXPECT_EQ(lines("defects.csv").size(), 2);
    const QStringList sensorLines = lines("sensor.csv");
    EXPECT_TRUE(sensorLines.contains(QStringLiteral("read_noise,6")));
    EXPECT_TRUE(std::any_of(sensorLines.begin(), sensorLines.end(), [](const QString& l) {
        // Only the leading digits are compared: the mean response has to lie from 0.9 up to just
        // below 1.
        return l.startsWith(QLatin1String("mean_response,0.9"));
    }));
}

} // namespace
} // namespace nl::test::sky
