#pragma once

// Planes for the star-measurement tests: a flat sky with Gaussian stars integrated over each
// pixel's area (pixel centres on integers).

#include "image/PixelBuffer.h"

#include <cmath>
#include <memory>
#include <numbers>

namespace nl::test {

inline std::shared_ptr<PixelBuffer> flatPlane(std::uint64_t width, std::uint64_t height, float level,
                                              double x0 = 0, double y0 = 0) {
    auto plane = std::make_shared<PixelBuffer>(
        Rect::make(x0, y0, static_cast<double>(width), static_cast<double>(height)));
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = level; });
    return plane;
}

// Adds a Gaussian star of total `flux` and standard deviation `sigma` centred at the plane index
// (x, y), each pixel holding the integral over its area.
inline void addGaussian(PixelBuffer& plane, double x, double y, double flux, double sigma) {
    const double s = sigma * std::numbers::sqrt2;
    const auto band = [&](double c, double i) {
        return 0.5 * (std::erf((i + 0.5 - c) / s) - std::erf((i - 0.5 - c) / s));
    };
    const std::int64_t reach = static_cast<std::int64_t>(std::ceil(8 * sigma)) + 1;
    PixelBuffer::WriteLock lock(plane);
    float* data = plane.mutableData();
    const auto w = static_cast<std::int64_t>(plane.width());
    const auto h = static_cast<std::int64_t>(plane.height());
    for (std::int64_t j = std::max<std::int64_t>(0, std::int64_t(y) - reach);
         j <= std::min(h - 1, std::int64_t(y) + reach); ++j)
        for (std::int64_t i = std::max<std::int64_t>(0, std::int64_t(x) - reach);
             i <= std::min(w - 1, std::int64_t(x) + reach); ++i)
            data[j * static_cast<std::int64_t>(plane.rowStride()) + i] +=
                static_cast<float>(flux * band(x, static_cast<double>(i)) * band(y, static_cast<double>(j)));
}

inline void setSample(PixelBuffer& plane, std::int64_t x, std::int64_t y, float v) {
    PixelBuffer::WriteLock lock(plane);
    plane.mutableData()[y * static_cast<std::int64_t>(plane.rowStride()) + x] = v;
}

} // namespace nl::test
