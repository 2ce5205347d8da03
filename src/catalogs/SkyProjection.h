#pragma once

// SkyProjection: the mapping between the pixels of an image and the sky that catalog queries
// need. The world coordinate system of an image (astrometry's `WCS`) implements it, as analysis
// implements the image layer's statistics protocol; catalogs never depend on astrometry.
//
// Pixel positions are in the image's pixel frame (whatever frame the implementation's pixel
// rectangles use); sky positions are (right ascension, declination) in degrees, the right
// ascension in [0, 360). A position without a counterpart (a pixel off the sky, a sky position
// behind the projection plane) is reported per point and never given a made-up value.
//
// Queries call the projection on their own thread, one call at a time; an implementation whose
// conversions mutate internal state must make them safe for that use (one query per projection
// object at a time is all catalogs ask for).

#include "foundation/math/Geometry.h"

#include <cstdint>
#include <optional>
#include <span>

namespace nl {

class SkyProjection {
public:
    virtual ~SkyProjection() = default;

    // Converts each of `pixels` to `world` (same length); `valid[i]` is 1 when point i has a sky
    // position, 0 otherwise (its `world` entry is then unspecified). False when the conversion as
    // a whole failed (every point counts as invalid).
    virtual bool pixelsToWorld(std::span<const Point> pixels, std::span<Point> world,
                               std::span<std::uint8_t> valid) const = 0;
    // The same from sky positions to pixels.
    virtual bool worldToPixels(std::span<const Point> world, std::span<Point> pixels,
                               std::span<std::uint8_t> valid) const = 0;

    // One point; none when it has no counterpart.
    std::optional<Point> pixelToWorld(Point pixel) const {
        Point world;
        std::uint8_t valid = 0;
        if (!pixelsToWorld({&pixel, 1}, {&world, 1}, {&valid, 1}) || !valid)
            return std::nullopt;
        return world;
    }
    std::optional<Point> worldToPixel(Point world) const {
        Point pixel;
        std::uint8_t valid = 0;
        if (!worldToPixels({&world, 1}, {&pixel, 1}, {&valid, 1}) || !valid)
            return std::nullopt;
        return pixel;
    }
};

} // namespace nl
