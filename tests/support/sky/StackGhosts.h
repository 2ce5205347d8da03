#pragma once

// Whether a stack of the synthetic sky holds each star once: a field bright enough to align on,
// lights of it shifted (or turned) in their data, where a member's picture puts its stars when it
// is stacked wrongly, and the share of a star's light found there. A member stacked as it lies
// adds a second image of every star where its own render shows them unaligned; a member aligned
// first and given its own turn, mirror or binning after adds a turned, mirrored or scaled copy of
// the field about the frame's centre. Aligned on the member as it is rendered, nothing is at
// either place but sky.
//
// Header only, for test programs that link the image and astrometry libraries (the sky
// generator's own library does not).

#include "astrometry/SolutionFrame.h"
#include "foundation/math/Geometry.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include <QSize>
#include <QVariantMap>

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

// One plane of a rendered image, row order, placed on the canvas at (x0, y0).
struct Plane {
    std::vector<float> samples;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t x0 = 0;
    std::int64_t y0 = 0;

    // The sample at a canvas position; no data outside the plane.
    float at(std::int64_t x, std::int64_t y) const {
        if (x < x0 || y < y0 || x >= x0 + width || y >= y0 + height)
            return noDataSample();
        return samples[std::size_t((y - y0) * width + (x - x0))];
    }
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
    plane.x0 = buffer->x0();
    plane.y0 = buffer->y0();
    plane.samples.reserve(std::size_t(plane.width * plane.height));
    PixelBuffer::ReadLock lock(*buffer);
    for (std::int64_t y = 0; y < plane.height; ++y)
        for (std::int64_t x = 0; x < plane.width; ++x)
            plane.samples.push_back(
                buffer->data()[std::uint64_t(y) * buffer->rowStride() + std::uint64_t(x)]);
    return plane;
}

// Where a member's own geometry (its render options: crop, turn, mirror, binning …) shows its
// stars on a canvas of its master's size (or of `canvas`), the member shown alone without
// alignment: from where they lie in its data (`fromPicksFrame` false: the member stacked as it
// lies), or from where the pick's frame has them (true: the member aligned first and its geometry
// applied after). The stars keep their ids; positions are the truth's frame ones and, for the
// pick's frame, its reference ones (the pick lies unmoved). Empty when the chain's steps cannot be
// retraced.
inline std::vector<StarTruth> shownStars(const QVariantMap& geometry, std::vector<StarTruth> stars,
                                         QSize size, bool fromPicksFrame, QSize canvas = {}) {
    const auto shown =
        renderedPixelTransform(geometry, size, canvas.isValid() ? canvas : size, Alignment::Skipped);
    if (!shown)
        return {};
    for (StarTruth& star : stars) {
        const Point p = shown->map(fromPicksFrame ? Point{star.refX, star.refY} : Point{star.x, star.y});
        star.x = p.x;
        star.y = p.y;
    }
    return stars;
}

// Every place a member stacked wrongly puts its stars: both of shownStars.
inline std::vector<StarTruth> misplacedStars(const QVariantMap& geometry, const std::vector<StarTruth>& stars,
                                             QSize size) {
    auto places = shownStars(geometry, stars, size, false);
    auto after = shownStars(geometry, stars, size, true);
    places.insert(places.end(), after.begin(), after.end());
    return places;
}

// The plane's median over its valid samples: the sky's level in a field of few stars. NaN when
// it has none.
inline double backgroundOf(const Plane& plane) {
    std::vector<float> valid;
    std::ranges::copy_if(plane.samples, std::back_inserter(valid), isValidSample);
    if (valid.empty())
        return NAN;
    std::nth_element(valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() / 2), valid.end());
    return valid[valid.size() / 2];
}

// The light about a canvas position above `background`: the 3 × 3 sum about its pixel, so that a
// star's light counts wherever in its pixel it lies.
inline double lightAbout(const Plane& plane, double background, Point at) {
    double sum = 0;
    for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            if (const float v = plane.at(std::lround(at.x) + dx, std::lround(at.y) + dy); isValidSample(v))
                sum += double(v) - background;
    return sum;
}

// The light at the places `ghosts` (a member's stars where it would put them stacked wrongly;
// an id may come more than once) over that at `stars` (the same stars where the stack's frame
// has them). Only ghosts inside the plane and away from every star of the field count; NaN when
// fewer than `least` do.
inline double ghostShare(const Plane& plane, const std::vector<StarTruth>& stars,
                         const std::vector<StarTruth>& ghosts, int least = 10) {
    if (plane.width <= 0 || plane.height <= 0 ||
        plane.samples.size() != std::size_t(plane.width * plane.height))
        return NAN;
    const double background = backgroundOf(plane);
    const auto inside = [&](double x, double y) {
        return x >= double(plane.x0) + 6 && y >= double(plane.y0) + 6 &&
               x <= double(plane.x0 + plane.width) - 7 && y <= double(plane.y0 + plane.height) - 7;
    };
    double starSum = 0, ghostSum = 0;
    int counted = 0;
    for (const StarTruth& ghost : ghosts) {
        const auto star = std::ranges::find(stars, ghost.id, &StarTruth::id);
        if (star == stars.end() || !inside(star->x, star->y) || !inside(ghost.x, ghost.y))
            continue;
        if (std::ranges::any_of(stars, [&](const StarTruth& other) {
                return std::hypot(other.x - ghost.x, other.y - ghost.y) < 8;
            }))
            continue;
        starSum += lightAbout(plane, background, {star->x, star->y});
        ghostSum += lightAbout(plane, background, {ghost.x, ghost.y});
        ++counted;
    }
    if (counted < least || starSum <= 0)
        return NAN;
    return ghostSum / starSum;
}

} // namespace nl::test::sky
