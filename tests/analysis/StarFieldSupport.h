#pragma once

// Generated star fields with known truth for the star-measurement tests: a light frame of the
// synthetic sky as a float plane, its noise-free counterpart and the stars' truth.

#include "image/PixelBuffer.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace nl::test {

struct StarField {
    std::shared_ptr<PixelBuffer> noisy;
    std::shared_ptr<PixelBuffer> noiseFree;
    std::shared_ptr<PixelBuffer> starsOnly; // noise-free stars without sky, bias or dark
    std::vector<sky::StarTruth> truth;
    std::vector<sky::Defect> hot; // the sensor's hot pixels
    double noise = 0;             // standard deviation of the noise, ADU
};

inline std::shared_ptr<PixelBuffer> planeOf(const std::vector<float>& values, std::int64_t width,
                                            std::int64_t height) {
    auto plane =
        std::make_shared<PixelBuffer>(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
    std::size_t i = 0;
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = values[i++]; });
    return plane;
}

inline sky::Sensor fieldSensor(std::int64_t width, std::int64_t height, int hotPixels = 0) {
    sky::Sensor sensor;
    sensor.width = width;
    sensor.height = height;
    sensor.readNoise = 5;
    sensor.hotPixels = hotPixels;
    return sensor;
}

// A light of the scene's stars (its sky level set to 10 ADU per second) on a sensor with
// `hotPixels` hot pixels (listed in `hot`).
inline StarField makeStarField(std::uint64_t seed, std::int64_t width, std::int64_t height, sky::Scene scene,
                               const sky::FrameSpec& exposure = sky::frameSpec(sky::FrameKind::Light, 60),
                               int hotPixels = 0) {
    scene.skyLevel = 10;
    const sky::SkyGenerator generator(fieldSensor(width, height, hotPixels), scene, seed);
    sky::Scene empty = scene;
    empty.stars.clear();
    const sky::SkyGenerator background(fieldSensor(width, height, hotPixels), empty, seed);

    StarField field;
    const sky::Frame frame = generator.generate(exposure);
    std::vector<float> values(frame.counts.begin(), frame.counts.end());
    field.noisy = planeOf(values, width, height);
    const std::vector<float> expected = generator.expected(exposure);
    field.noiseFree = planeOf(expected, width, height);
    std::vector<float> sky = background.expected(exposure);
    std::vector<float> residual(values.size());
    for (std::size_t i = 0; i < sky.size(); ++i) {
        residual[i] = values[i] - expected[i];
        sky[i] = expected[i] - sky[i];
    }
    field.starsOnly = planeOf(sky, width, height);
    std::nth_element(residual.begin(), residual.begin() + residual.size() / 2, residual.end());
    const float median = residual[residual.size() / 2];
    for (float& r : residual)
        r = std::fabs(r - median);
    std::nth_element(residual.begin(), residual.begin() + residual.size() / 2, residual.end());
    field.noise = 1.4826 * residual[residual.size() / 2];
    field.truth = generator.stars(exposure);
    for (const sky::Defect& defect : generator.defects())
        if (defect.hot)
            field.hot.push_back(defect);
    return field;
}

// A light of `count` stars of one FWHM and profile, at least `separation` pixels apart, on a
// sensor with `hotPixels` hot pixels (listed in `hot`).
inline StarField makeStarField(std::uint64_t seed, std::int64_t width, std::int64_t height, int count,
                               double fwhm, sky::Profile profile, double fluxMin, double fluxMax,
                               double separation,
                               const sky::FrameSpec& exposure = sky::frameSpec(sky::FrameKind::Light, 60),
                               int hotPixels = 0) {
    sky::Scene scene;
    scene.profile = profile;
    scene.stars = sky::Scene::randomStars(seed, count, width, height, fluxMin, fluxMax, fwhm, 12, separation);
    return makeStarField(seed, width, height, std::move(scene), exposure, hotPixels);
}

// The brightest star-only sample within a pixel of the star's position.
inline double peakOf(const PixelBuffer& starsOnly, const sky::StarTruth& star) {
    const auto cx = static_cast<std::int64_t>(std::lround(star.x));
    const auto cy = static_cast<std::int64_t>(std::lround(star.y));
    double peak = 0;
    PixelBuffer::ReadLock lock(starsOnly);
    for (std::int64_t y = cy - 1; y <= cy + 1; ++y)
        for (std::int64_t x = cx - 1; x <= cx + 1; ++x)
            if (x >= 0 && y >= 0 && x < static_cast<std::int64_t>(starsOnly.width()) &&
                y < static_cast<std::int64_t>(starsOnly.height()))
                peak = std::max(peak, static_cast<double>(*starsOnly.data(x, y)));
    return peak;
}

// Whether no other star lies within `distance` of the star.
inline bool isolated(const std::vector<sky::StarTruth>& truth, std::size_t k, double distance) {
    for (std::size_t j = 0; j < truth.size(); ++j)
        if (j != k && std::hypot(truth[j].x - truth[k].x, truth[j].y - truth[k].y) < distance)
            return false;
    return true;
}

// Isolated stars (no other within 4 FWHM) clear of the edges by 20 pixels whose noise-free peak
// stands at least `minimum` and below `maximum` noise units above the sky.
inline std::vector<std::size_t> isolatedStars(const StarField& field, double fwhm, double minimum,
                                              double maximum) {
    std::vector<std::size_t> stars;
    const auto w = static_cast<double>(field.noisy->width());
    const auto h = static_cast<double>(field.noisy->height());
    for (std::size_t k = 0; k < field.truth.size(); ++k) {
        const auto& star = field.truth[k];
        if (star.x < 20 || star.y < 20 || star.x > w - 21 || star.y > h - 21 ||
            !isolated(field.truth, k, 4 * fwhm))
            continue;
        const double snr = peakOf(*field.starsOnly, star) / field.noise;
        if (snr >= minimum && snr < maximum)
            stars.push_back(k);
    }
    return stars;
}

// The index of the point nearest to (x, y) within `radius`, or −1.
inline std::int64_t nearest(const std::vector<Point>& points, double x, double y, double radius) {
    std::int64_t best = -1;
    double bestDistance = radius;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double d = std::hypot(points[i].x - x, points[i].y - y);
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<std::int64_t>(i);
        }
    }
    return best;
}

} // namespace nl::test
