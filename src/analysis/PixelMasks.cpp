#include "analysis/PixelMasks.h"

#include "image/SampleValues.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace nl::PixelMasks {

namespace {

int floorToInt(double v) {
    const int i = static_cast<int>(v);
    return i - (v < i ? 1 : 0);
}

// The number of points i = 0 … 99 of the grid row dx0 + 0.01·i with dx² < h2, h2 = r² − dy²
// being the squared half chord of the circle at that row and h its root: the points strictly
// between the chord's end points.
int chordCount(double dx0, double h2, double h) {
    if (h2 <= 0)
        return 0;
    // Rows the circle covers whole or misses are settled without the end points.
    const double a = dx0 * dx0, b = (dx0 + 0.99) * (dx0 + 0.99);
    if (std::max(a, b) < h2)
        return 100;
    if ((dx0 > 0 && a >= h2) || (dx0 + 0.99 < 0 && b >= h2))
        return 0;
    // i strictly between (−h − dx0)·100 and (h − dx0)·100.
    const int lo = floorToInt((-h - dx0) * 100.0) + 1;
    const int hi = -floorToInt(-(h - dx0) * 100.0) - 1;
    const int first = std::max(lo, 0);
    const int last = std::min(hi, 99);
    return last >= first ? last - first + 1 : 0;
}

// The grid points inside each circle at the 100 grid rows of one pixel row, as spans of the
// row's global grid index K = 100·x + i (x the pixel column, i its grid column): the same
// spans serve every pixel of the row, which then only clips them to its own 100 columns.
struct RowSpans {
    std::int32_t first[2][100];
    std::int32_t last[2][100];

    void make(double dy, double cx, double r0, double r1) {
        const double radii[2] = {r0, r1};
        for (int c = 0; c < 2; ++c) {
            for (int j = 0; j < 100; ++j) {
                const double y = dy - 0.495 + j * 0.01;
                const double h2 = radii[c] * radii[c] - y * y;
                if (h2 <= 0) {
                    first[c][j] = 1;
                    last[c][j] = 0;
                    continue;
                }
                // |0.01·K − 0.495 − cx| < h.
                const double h = std::sqrt(h2);
                first[c][j] = static_cast<std::int32_t>(std::floor(100.0 * (cx - h) + 49.5)) + 1;
                last[c][j] = static_cast<std::int32_t>(std::ceil(100.0 * (cx + h) + 49.5)) - 1;
            }
        }
    }

    int count(std::int64_t x, bool inner) const {
        const auto lo = static_cast<std::int32_t>(100 * x), hi = lo + 99;
        std::int32_t inside = 0;
        for (int j = 0; j < 100; ++j)
            inside += std::max(0, std::min(last[1][j], hi) - std::max(first[1][j], lo) + 1);
        if (inner)
            for (int j = 0; j < 100; ++j)
                inside -= std::max(0, std::min(last[0][j], hi) - std::max(first[0][j], lo) + 1);
        return inside;
    }
};

// 0 or 10000 when the pixel's grid lies wholly outside or inside the shape, else −1.
int wholeGridCount(double dx, double dy, double r0, double r1) {
    if (!(r0 < r1))
        return 0;
    const double ax = std::fabs(dx), ay = std::fabs(dy);
    const double nx = std::max(ax - 0.495, 0.0), ny = std::max(ay - 0.495, 0.0);
    const double near = nx * nx + ny * ny;
    const double far = (ax + 0.495) * (ax + 0.495) + (ay + 0.495) * (ay + 0.495);
    if (near >= r1 * r1 || far < r0 * r0)
        return 0;
    if (far < r1 * r1 && near >= r0 * r0)
        return 10000;
    return -1;
}

} // namespace

// The points of the pixel's 100 × 100 grid with r0 ≤ r < r1, counted row by row from the chords
// of the two circles instead of point by point. The grid fills the pixel's own square,
// [x − ½, x + ½] × [y − ½, y + ½] (sample centres on integers), so that the weights of a disc
// are symmetric about its centre; (dx, dy) is the pixel centre minus the disc centre.
int edgeGridCount(double dx, double dy, double r0, double r1) {
    if (const int whole = wholeGridCount(dx, dy, r0, r1); whole >= 0)
        return whole;
    const double dx0 = dx - 0.495;
    int inside = 0;
    for (int j = 0; j < 100; ++j) {
        const double y = dy - 0.495 + j * 0.01;
        const double h2 = r1 * r1 - y * y;
        inside += chordCount(dx0, h2, h2 > 0 ? std::sqrt(h2) : 0);
        if (r0 > 0) {
            const double g2 = r0 * r0 - y * y;
            inside -= chordCount(dx0, g2, g2 > 0 ? std::sqrt(g2) : 0);
        }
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
    auto spans = std::make_unique<RowSpans>();
    std::int64_t spanRow = std::numeric_limits<std::int64_t>::min();
    PixelBuffer::enumerateSourcePixelBuffer(
        &source, mask.get(), [&](std::int64_t x, std::int64_t y, const float* s, float* m) {
            if (!std::isfinite(*s) || !isValidSample(*s)) {
                *m = 0.0f;
                return;
            }
            const double px = static_cast<double>(x);
            const double py = static_cast<double>(y);
            const double g = std::sqrt((px - center.x) * (px - center.x) + (py - center.y) * (py - center.y));
            if (subpixels && (std::fabs(g - r1) < edge || (r0 > 0 && std::fabs(g - r0) < edge))) {
                // The walk goes row by row: the spans are made once per row.
                const int whole = wholeGridCount(px - center.x, py - center.y, r0, r1);
                if (whole < 0 && y != spanRow) {
                    spans->make(py - center.y, center.x, r0, r1);
                    spanRow = y;
                }
                *m = static_cast<float>((whole >= 0 ? whole : spans->count(x, r0 > 0)) / 10000.0);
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
