#pragma once

// A deterministic sky plane for the benchmarks of image files: a sloped background with noise
// from a small generator in every bit of the floats, and a few thousand bright stars.

#include "image/PixelBuffer.h"

#include <cmath>
#include <cstdint>

namespace nl::bench {

// Every sample: level + 0.01·x + 0.02·y + sigma·(n − 2), n the sum of four uniform draws of the
// generator started from `seed`, row after row.
inline void fillSky(PixelBuffer& buffer, std::uint64_t seed, double level, double sigma) {
    std::uint64_t state = seed;
    buffer.mutableRowsInRect(
        buffer.frame(), false, [&](std::int64_t, std::int64_t y, float* row, std::uint64_t n) {
            for (std::uint64_t x = 0; x < n; ++x) {
                double noise = 0;
                for (int k = 0; k < 4; ++k) {
                    state = state * 6364136223846793005ull + 1442695040888963407ull;
                    noise += double(state >> 40) / double(1ull << 24);
                }
                row[x] = float(level + 0.01 * double(x) + 0.02 * double(y) + sigma * (noise - 2.0));
            }
        });
}

// Adds `count` Gaussian stars (13 × 13 pixels, peaks below 60000) at places drawn from `seed`,
// at least 10 pixels inside the plane.
inline void addStars(PixelBuffer& buffer, std::uint64_t seed, int count) {
    const auto width = std::uint64_t(buffer.frame().size.width);
    const auto height = std::uint64_t(buffer.frame().size.height);
    std::uint64_t stars = seed;
    const PixelBuffer::WriteLock lock(buffer);
    for (int s = 0; s < count; ++s) {
        stars = stars * 6364136223846793005ull + 1442695040888963407ull;
        const std::int64_t cx = std::int64_t((stars >> 16) % (width - 20)) + 10;
        const std::int64_t cy = std::int64_t((stars >> 40) % (height - 20)) + 10;
        const double peak = double((stars >> 8) % 60000);
        for (std::int64_t dy = -6; dy <= 6; ++dy)
            for (std::int64_t dx = -6; dx <= 6; ++dx)
                buffer.mutableData(cx + dx, cy + dy)[0] +=
                    float(peak * std::exp(-double(dx * dx + dy * dy) / 4.5));
    }
}

} // namespace nl::bench
