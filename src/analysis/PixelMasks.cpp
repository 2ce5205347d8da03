#include "analysis/PixelMasks.h"

#include "image/SampleValues.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace nl::PixelMasks {

namespace {

// The number of points i = 0 … 99 of the row dx0 + 0.01·i with dx² < h2 (h2 = r² − dy², the
// squared half chord of the circle at that row): the points strictly between the chord's end
// points.
int chordCount(double dx0, double h2) {
    if (h2 <= 0)
        return 0;
    const double h = std::sqrt(h2);
    const double lo = std::floor((-h - dx0) * 100.0) + 1.0;
    const double hi = std::ceil((h - dx0) * 100.0) - 1.0;
    const double first = std::max(lo, 0.0);
    const double last = std::min(hi, 99.0);
    return last >= first ? static_cast<int>(last - first) + 1 : 0;
}

} // namespace

// The points of the pixel's 100 × 100 grid with r0 ≤ r < r1, counted row by row from the chords
// of the two circles instead of point by point. The grid fills the pixel's own square,
// [x − ½, x + ½] × [y − ½, y + ½] (sample centres on integers), so that the weights of a disc
// are symmetric about its centre; (dx, dy) is the pixel centre minus the disc centre.
int edgeGridCount(double dx, double dy, double r0, double r1) {
    if (!(r0 < r1))
        return 0;
    const double dx0 = dx - 0.495;
    int inside = 0;
    for (int j = 0; j < 100; ++j) {
        const double y = dy - 0.495 + j * 0.01;
        const double y2 = y * y;
        inside += chordCount(dx0, r1 * r1 - y2);
        if (r0 > 0)
            inside -= chordCount(dx0, r0 * r0 - y2);
    }
    return inside;
}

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
                *m = static_cast<float>(edgeGridCount(px - center.x, py - center.y, r0, r1) / 10000.0);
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
