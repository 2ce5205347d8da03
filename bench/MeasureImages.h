#pragma once

// The 24 Mpx RGB image of the measuring tools' benchmarks: 6000 × 4000, sky noise about 1000 and
// 300 Gaussian stars on each of three planes of their own seeds. Made once, main thread.

#include "image/MOImage.h"
#include "image/PixelBuffer.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

namespace nl::bench {

inline constexpr std::uint64_t kWidth = 6000;
inline constexpr std::uint64_t kHeight = 4000;

inline std::shared_ptr<PixelBuffer> skyPlane(unsigned seed) {
    auto buffer = std::make_shared<PixelBuffer>(kWidth, kHeight);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(1000.0f, 30.0f);
    PixelBuffer::WriteLock lock(*buffer);
    float* data = buffer->mutableData();
    for (std::uint64_t i = 0; i < kHeight * buffer->rowStride(); ++i)
        data[i] = noise(random);
    std::mt19937 place(7);
    std::uniform_real_distribution<double> x(30, kWidth - 30), y(30, kHeight - 30);
    for (int s = 0; s < 300; ++s) {
        const double cx = x(place), cy = y(place);
        for (int j = -8; j <= 8; ++j)
            for (int i = -8; i <= 8; ++i) {
                const auto px = static_cast<std::int64_t>(cx) + i, py = static_cast<std::int64_t>(cy) + j;
                const double dx = double(px) - cx, dy = double(py) - cy;
                data[py * std::int64_t(buffer->rowStride()) + px] +=
                    float(5000 * std::exp(-(dx * dx + dy * dy) / (2 * 1.8 * 1.8)));
            }
    }
    return buffer;
}

inline const std::shared_ptr<MOImage>& rgbImage() {
    static const auto image = MOImage::initRGBImage({skyPlane(1), skyPlane(2), skyPlane(3)});
    return image;
}

} // namespace nl::bench
