#include "analysis/PixelMasks.h"

#include "image/SampleValues.h"
#include "platform/UserDefaults.h"

#include <atomic>
#include <cmath>

namespace nl::PixelMasks {

std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, const Rect& bounds, float low,
                                                     float high) {
    auto mask = std::make_shared<PixelBuffer>(bounds);
    PixelBuffer::enumerateSourceRows(
        &source, mask.get(),
        [low, high](std::int64_t, std::int64_t, const float* s, float* m, std::uint64_t n) {
            for (std::uint64_t i = 0; i < n; ++i)
                m[i] = low <= s[i] && s[i] <= high ? 1.0f : 0.0f;
        },
        true);
    return mask;
}

std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, Point center, double r0,
                                                     double r1, bool subpixels) {
    // The square around the centre, widened to whole pixels, cut to the source.
    const double half = r1 + 1.0;
    const double x1 = std::floor(center.x - half);
    const double y1 = std::floor(center.y - half);
    const double x2 = std::ceil(center.x + half);
    const double y2 = std::ceil(center.y + half);
    const Rect frame = RectIntersection(Rect::make(x1, y1, x2 - x1, y2 - y1), source.frame());
    auto mask = std::make_shared<PixelBuffer>(frame);
    constexpr double edge = 1.4142135623730951;
    PixelBuffer::enumerateSourcePixelBuffer(
        &source, mask.get(), [&](std::int64_t x, std::int64_t y, const float* s, float* m) {
            if (!std::isfinite(*s) || !isValidSample(*s)) {
                *m = 0.0f;
                return;
            }
            const double px = static_cast<double>(x);
            const double py = static_cast<double>(y);
            const double g = std::hypot(px - center.x, py - center.y);
            if (subpixels && (std::fabs(g - r1) < edge || (r0 > 0 && std::fabs(g - r0) < edge))) {
                int inside = 0;
                // The grid fills the pixel's own square, [x − ½, x + ½] × [y − ½, y + ½] (sample
                // centres on integers), so that the weights of a disc are symmetric about it.
                for (int j = 0; j < 100; ++j) {
                    const double dy = py - 0.495 + j * 0.01 - center.y;
                    for (int i = 0; i < 100; ++i) {
                        const double dx = px - 0.495 + i * 0.01 - center.x;
                        const double r = std::sqrt(dx * dx + dy * dy);
                        inside += (r0 <= r && r < r1) ? 1 : 0;
                    }
                }
                *m = static_cast<float>(inside / 10000.0);
                return;
            }
            *m = (r0 <= g && g < r1) ? 1.0f : 0.0f;
        });
    return mask;
}

std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, Point center, double r0,
                                                     double r1) {
    static const bool subpixels =
        !UserDefaults::standard()->boolForKey(QStringLiteral("disablePhotometrySubpixels"));
    return initMaskWithPixelBuffer(source, center, r0, r1, subpixels);
}

bool mergeWithPixelBuffer(PixelBuffer& mask, const PixelBuffer& other) {
    std::atomic<bool> lowered{false};
    PixelBuffer::enumerateSourceRows(
        &other, &mask,
        [&lowered](std::int64_t, std::int64_t, const float* o, float* m, std::uint64_t n) {
            bool any = false;
            for (std::uint64_t i = 0; i < n; ++i) {
                if (o[i] < m[i]) {
                    m[i] = o[i];
                    any = true;
                }
            }
            if (any)
                lowered.store(true, std::memory_order_relaxed);
        },
        true);
    return lowered.load();
}

} // namespace nl::PixelMasks
