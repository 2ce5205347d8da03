#include "canvas/MipPyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nl::canvas {

MipPyramid::MipPyramid(QImage image) {
    if (!image.isNull())
        m_levels.push_back(std::move(image));
}

const QImage& MipPyramid::image() const {
    static const QImage none;
    return m_levels.empty() ? none : m_levels.front();
}

const QImage& MipPyramid::level(int k) {
    if (m_levels.empty() || k <= 0)
        return image();
    while (int(m_levels.size()) <= k) {
        const QImage& last = m_levels.back();
        if (last.width() <= 1 && last.height() <= 1)
            return last;
        m_levels.push_back(halve(last));
    }
    return m_levels[std::size_t(k)];
}

int MipPyramid::levelFor(float m) {
    if (!(m < 1.0f) || !(m > 0.0f))
        return 0;
    int k = 0;
    while (k < 30 && std::ldexp(1.0, k + 1) * double(m) <= 1.0)
        ++k;
    return k;
}

QImage MipPyramid::halve(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    const int hw = std::max(1, w / 2);
    const int hh = std::max(1, h / 2);
    QImage out(hw, hh, image.format());
    if (out.isNull())
        return out;
    for (int y = 0; y < hh; ++y) {
        const auto* row0 =
            reinterpret_cast<const std::uint32_t*>(image.constScanLine(std::min(2 * y, h - 1)));
        const auto* row1 =
            reinterpret_cast<const std::uint32_t*>(image.constScanLine(std::min(2 * y + 1, h - 1)));
        auto* dst = reinterpret_cast<std::uint32_t*>(out.scanLine(y));
        for (int x = 0; x < hw; ++x) {
            const int x0 = std::min(2 * x, w - 1);
            const int x1 = std::min(2 * x + 1, w - 1);
            const std::uint32_t p[4] = {row0[x0], row0[x1], row1[x0], row1[x1]};
            // Two channels at a time: blue and red in the low halves, green and alpha shifted down.
            std::uint32_t br = 0x00020002;
            std::uint32_t ga = 0x00020002;
            for (std::uint32_t q : p) {
                br += q & 0x00FF00FF;
                ga += (q >> 8) & 0x00FF00FF;
            }
            dst[x] = ((br >> 2) & 0x00FF00FF) | (((ga >> 2) & 0x00FF00FF) << 8);
        }
    }
    return out;
}

} // namespace nl::canvas
