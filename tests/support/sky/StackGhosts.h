#pragma once

// Whether a stack of the synthetic sky holds each star once: a field bright enough to align on,
// lights of it shifted (or turned) in their data, and the share of a star's light found where a
// member's stars lay before alignment. A member stacked as it lies adds a second image of every
// star there (its weight's share of the light); aligned, nothing is there but sky.
//
// Header only, for test programs that link the image library (the sky generator's own library
// does not).

#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nl::test::sky {

// A star field of 240 × 180 pixels with about 40 stars bright enough to align on.
inline const SkyGenerator& alignableSky() {
    static const SkyGenerator sky = [] {
        Sensor sensor;
        sensor.width = 240;
        sensor.height = 180;
        sensor.readNoise = 3;
        Scene scene;
        scene.skyLevel = 5;
        scene.stars = Scene::randomStars(7, 40, 240, 180, 300, 3000, 3.0, 14, 12);
        return SkyGenerator(sensor, scene, 11);
    }();
    return sky;
}

// A light of the field shifted by (dx, dy) pixels; `index` picks its noise.
inline FrameSpec shiftedLight(std::uint64_t index, double dx, double dy) {
    auto light = frameSpec(FrameKind::Light, 60, index);
    light.transform.shiftX = dx;
    light.transform.shiftY = dy;
    return light;
}

// One plane of a rendered image, row order.
struct Plane {
    std::vector<float> samples;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The first channel of the image's first layer; empty when it has none.
inline Plane planeOf(const MOImage& image) {
    Plane plane;
    const auto layers = image.layers();
    if (layers.empty() || layers.front()->channels().empty())
        return plane;
    const auto buffer = layers.front()->channels().front()->pixelBuffer();
    if (!buffer)
        return plane;
    plane.width = std::int64_t(buffer->width());
    plane.height = std::int64_t(buffer->height());
    plane.samples.reserve(std::size_t(plane.width * plane.height));
    PixelBuffer::ReadLock lock(*buffer);
    for (std::int64_t y = 0; y < plane.height; ++y)
        for (std::int64_t x = 0; x < plane.width; ++x)
            plane.samples.push_back(
                buffer->data()[std::uint64_t(y) * buffer->rowStride() + std::uint64_t(x)]);
    return plane;
}

// The light at the places `ghosts` (a member's stars where it lay) over that at `stars` (the same
// stars where the stack's frame has them), above the plane's median. Only stars whose ghost lies
// inside the plane and away from every star of the field count; NaN when fewer than `least` do.
inline double ghostShare(const Plane& plane, const std::vector<StarTruth>& stars,
                         const std::vector<StarTruth>& ghosts, int least = 10) {
    if (plane.width <= 0 || plane.height <= 0 ||
        plane.samples.size() != std::size_t(plane.width * plane.height))
        return NAN;
    std::vector<float> sorted = plane.samples;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double background = sorted[sorted.size() / 2];
    const auto at = [&](double x, double y) {
        const auto column = std::int64_t(std::lround(x)), row = std::int64_t(std::lround(y));
        return double(plane.samples[std::size_t(row * plane.width + column)]) - background;
    };
    const auto inside = [&](double x, double y) {
        return x >= 3 && y >= 3 && x <= double(plane.width) - 4 && y <= double(plane.height) - 4;
    };
    double starSum = 0, ghostSum = 0;
    int counted = 0;
    for (const StarTruth& star : stars) {
        const auto ghost = std::ranges::find(ghosts, star.id, &StarTruth::id);
        if (ghost == ghosts.end() || !inside(star.x, star.y) || !inside(ghost->x, ghost->y))
            continue;
        if (std::ranges::any_of(stars, [&](const StarTruth& other) {
                return std::hypot(other.x - ghost->x, other.y - ghost->y) < 8;
            }))
            continue;
        starSum += at(star.x, star.y);
        ghostSum += at(ghost->x, ghost->y);
        ++counted;
    }
    if (counted < least || starSum <= 0)
        return NAN;
    return ghostSum / starSum;
}

} // namespace nl::test::sky
