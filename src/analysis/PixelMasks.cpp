#include "analysis/PixelMasks.h"

#include "image/SampleValues.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace nl::pixel_masks {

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

#if defined(__SSE2__)
// ⌊v⌋ for |v| < 2^51: adding and taking away 1.5 · 2^52 rounds v to a whole number, which is
// one too many where it lies above v.
inline __m128d floorOf(__m128d v, __m128d one) {
    const __m128d magic = _mm_set1_pd(6755399441055744.0);
    const __m128d t = _mm_sub_pd(_mm_add_pd(v, magic), magic);
    return _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, v), one));
}
#endif

// The grid points inside the shape for every pixel of one row of pixels x0 … x0 + n − 1.
//
// Each of the pixel row's 100 grid rows meets a circle in a chord: the global grid columns
// K = 100·x + i with |0.01·K − 0.495 − cx| < h, h the half chord. Counted from the row's first
// grid column, the chord is [F, U): its points in pixel p are below(U, p) − below(F, p), where
// below(u, p) = clamp(u − 100·p, 0, 100) counts the columns under u in pixel p. Summed over the
// grid rows, below(·, p) is 100 per chord for the pixels left of every end and 0 right of them,
// so only the few pixels that hold some end are summed chord by chord, and a running sum
// carries the 100s. The counts are those of testing each pixel's own grid rows.
struct RowCounts {
    std::vector<std::int32_t> count, step;
    // Per grid row: the chord's ends F and U in grid columns from the row's first one, 0 for
    // grid rows the circle misses (so that they add nothing), and four zeros to round the
    // count up to whole vectors.
    alignas(32) float from[104] = {}, to[104] = {};

    // The ends of one circle's chords: the least and greatest F and U of the chords there are.
    struct Ends {
        float lowest[2], highest[2];
        std::int32_t chords;
    };

    void make(std::int64_t x0, std::uint64_t n, double dy, double cx, double r0, double r1) {
        count.assign(n + 1, 0);
        step.assign(n + 1, 0);
        const double lo = 100.0 * static_cast<double>(x0), width = 100.0 * static_cast<double>(n);
        add(lo, width, dy, cx, r1, 1);
        if (r0 > 0)
            add(lo, width, dy, cx, r0, -1);
        std::int32_t running = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            running += step[i];
            count[i] += running;
        }
    }

    void add(double lo, double width, double dy, double cx, double r, std::int32_t sign) {
        // Rows the circle does not reach have no chords.
        if (std::fabs(dy) - 0.5 >= r)
            return;
        const Ends ends = chords(lo, width, dy - 0.495, cx, r * r);
        if (ends.chords == 0)
            return;
        columnsBelow(to, ends.lowest[1], ends.highest[1], ends.chords, sign);
        columnsBelow(from, ends.lowest[0], ends.highest[0], ends.chords, -sign);
    }

    // Σ below(u, p) over the u of one end of the chords, times sign: 100 per chord for the
    // pixels before the first that holds an end, summed for those from there to the last.
    void columnsBelow(const float* us, float lowest, float highest, std::int32_t chords, std::int32_t sign) {
        const auto pixels = static_cast<std::int32_t>(count.size()) - 1;
        const std::int32_t first = std::clamp(static_cast<std::int32_t>(std::floor(lowest / 100)), 0, pixels);
        const std::int32_t last = std::min(static_cast<std::int32_t>(std::floor(highest / 100)), pixels - 1);
        step[0] += sign * 100 * chords;
        step[first] -= sign * 100 * chords;
        for (std::int32_t p = first; p <= last; ++p)
            count[p] += sign * columnsBelow(us, static_cast<float>(100 * p));
    }

    // Σ clamp(u − base, 0, 100) over the 100 u: whole numbers below 2^24, so float sums are exact.
    static std::int32_t columnsBelow(const float* us, float base) {
#if defined(__x86_64__)
        static const bool wide = __builtin_cpu_supports("avx2");
        if (wide)
            return columnsBelowWide(us, base);
#endif
#if defined(__SSE2__)
        const __m128 b = _mm_set1_ps(base), zero = _mm_setzero_ps(), full = _mm_set1_ps(100.0f);
        __m128 sum = _mm_setzero_ps();
        for (int j = 0; j < 100; j += 4)
            sum = _mm_add_ps(sum, _mm_min_ps(_mm_max_ps(_mm_sub_ps(_mm_load_ps(us + j), b), zero), full));
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, sum);
        return static_cast<std::int32_t>((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
#else
        float sum = 0;
        for (int j = 0; j < 100; ++j)
            sum += std::min(std::max(us[j] - base, 0.0f), 100.0f);
        return static_cast<std::int32_t>(sum);
#endif
    }

#if defined(__x86_64__)
    __attribute__((target("avx2"))) static std::int32_t columnsBelowWide(const float* us, float base) {
        const __m256 b = _mm256_set1_ps(base), zero = _mm256_setzero_ps(), full = _mm256_set1_ps(100.0f);
        __m256 sum = _mm256_setzero_ps();
        for (int j = 0; j < 104; j += 8)
            sum = _mm256_add_ps(
                sum, _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_load_ps(us + j), b), zero), full));
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, sum);
        float total = 0;
        for (const float lane : lanes)
            total += lane;
        return static_cast<std::int32_t>(total);
    }
#endif

    // The chords' F and U (an empty chord has F = U) and the extremes of those of the grid rows
    // the circle meets, which it takes no further than [0, width]. The chord's first column is
    // ⌊100·(cx − h) + 49.5⌋ + 1 and its last ⌈100·(cx + h) + 49.5⌉ − 1, h² = r² − y²,
    // y = top + 0.01·j: whole numbers held by doubles, so all but the root is exact.
    Ends chords(double lo, double width, double top, double cx, double rr) {
#if defined(__x86_64__)
        static const bool wide = __builtin_cpu_supports("avx2");
        if (wide)
            return chordsWide(lo, width, top, cx, rr);
#endif
#if defined(__SSE2__)
        const __m128d vtop = _mm_set1_pd(top), vrr = _mm_set1_pd(rr), vcx = _mm_set1_pd(cx);
        const __m128d hundred = _mm_set1_pd(100.0), shift = _mm_set1_pd(49.5), one = _mm_set1_pd(1.0);
        const __m128d zero = _mm_setzero_pd(), vlo = _mm_set1_pd(lo), firstShift = _mm_set1_pd(1.0 - lo);
        const __m128 fwidth = _mm_set1_ps(static_cast<float>(width));
        __m128 low = fwidth, high = _mm_setzero_ps();
        int chords = 0;
        for (int j = 0; j < 100; j += 4) {
            __m128d ends[4], inside[2];
            for (int k = 0; k < 2; ++k) {
                const __m128d y = _mm_add_pd(vtop, _mm_load_pd(kGridStep.data() + j + 2 * k));
                const __m128d h2 = _mm_sub_pd(vrr, _mm_mul_pd(y, y));
                inside[k] = _mm_cmpgt_pd(h2, zero);
                const __m128d h = _mm_sqrt_pd(_mm_max_pd(h2, zero));
                const __m128d left = _mm_add_pd(_mm_mul_pd(hundred, _mm_sub_pd(vcx, h)), shift);
                const __m128d right = _mm_add_pd(_mm_mul_pd(hundred, _mm_add_pd(vcx, h)), shift);
                // ⌈v⌉ = −⌊−v⌋.
                const __m128d f = _mm_add_pd(floorOf(left, one), firstShift);
                const __m128d end = _mm_sub_pd(zero, floorOf(_mm_sub_pd(zero, right), one));
                const __m128d u = _mm_max_pd(_mm_sub_pd(end, vlo), f);
                ends[k] = _mm_and_pd(f, inside[k]);
                ends[2 + k] = _mm_and_pd(u, inside[k]);
            }
            const __m128 in = _mm_movelh_ps(_mm_cvtpd_ps(inside[0]), _mm_cvtpd_ps(inside[1]));
            const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(ends[0]), _mm_cvtpd_ps(ends[1]));
            const __m128 u = _mm_movelh_ps(_mm_cvtpd_ps(ends[2]), _mm_cvtpd_ps(ends[3]));
            const int mask = _mm_movemask_pd(inside[0]) | (_mm_movemask_pd(inside[1]) << 2);
            chords += __builtin_popcount(static_cast<unsigned>(mask));
            _mm_store_ps(from + j, f);
            _mm_store_ps(to + j, u);
            // Grid rows the circle misses take no part in the extremes.
            const __m128 away = _mm_andnot_ps(in, fwidth);
            low = _mm_min_ps(low, _mm_or_ps(_mm_movelh_ps(f, u), _mm_movelh_ps(away, away)));
            low = _mm_min_ps(low, _mm_or_ps(_mm_movehl_ps(u, f), _mm_movehl_ps(away, away)));
            high = _mm_max_ps(high, _mm_movelh_ps(f, u));
            high = _mm_max_ps(high, _mm_movehl_ps(u, f));
        }
        // Lanes 0 and 1 hold F's extremes, lanes 2 and 3 U's.
        alignas(16) float l[4], h[4];
        _mm_store_ps(l, low);
        _mm_store_ps(h, high);
        return {{std::min(l[0], l[1]), std::min(l[2], l[3])},
                {std::max(h[0], h[1]), std::max(h[2], h[3])},
                chords};
#else
        Ends e{{static_cast<float>(width), static_cast<float>(width)}, {0, 0}, 0};
        for (int j = 0; j < 100; ++j) {
            const double y = top + kGridStep[j];
            const double h2 = rr - y * y;
            from[j] = to[j] = 0;
            if (!(h2 > 0))
                continue;
            const double h = std::sqrt(h2);
            const double f = std::floor(100.0 * (cx - h) + 49.5) + (1.0 - lo);
            from[j] = static_cast<float>(f);
            to[j] = static_cast<float>(std::max(std::ceil(100.0 * (cx + h) + 49.5) - lo, f));
            for (int k = 0; k < 2; ++k) {
                const float v = k == 0 ? from[j] : to[j];
                e.lowest[k] = std::min(e.lowest[k], v);
                e.highest[k] = std::max(e.highest[k], v);
            }
            ++e.chords;
        }
        return e;
#endif
    }

#if defined(__x86_64__)
    // The same four grid rows at a time, for processors with AVX2.
    __attribute__((target("avx2"))) Ends chordsWide(double lo, double width, double top, double cx,
                                                    double rr) {
        const __m256d vtop = _mm256_set1_pd(top), vrr = _mm256_set1_pd(rr), vcx = _mm256_set1_pd(cx);
        const __m256d hundred = _mm256_set1_pd(100.0), shift = _mm256_set1_pd(49.5);
        const __m256d zero = _mm256_setzero_pd(), vlo = _mm256_set1_pd(lo),
                      firstShift = _mm256_set1_pd(1.0 - lo);
        const __m128 fwidth = _mm_set1_ps(static_cast<float>(width));
        __m128 lowF = fwidth, lowU = fwidth, highF = _mm_setzero_ps(), highU = highF;
        int chords = 0;
        for (int j = 0; j < 100; j += 4) {
            const __m256d y = _mm256_add_pd(vtop, _mm256_load_pd(kGridStep.data() + j));
            const __m256d h2 = _mm256_sub_pd(vrr, _mm256_mul_pd(y, y));
            const __m256d inside = _mm256_cmp_pd(h2, zero, _CMP_GT_OQ);
            const __m256d h = _mm256_sqrt_pd(_mm256_max_pd(h2, zero));
            const __m256d left = _mm256_add_pd(_mm256_mul_pd(hundred, _mm256_sub_pd(vcx, h)), shift);
            const __m256d right = _mm256_add_pd(_mm256_mul_pd(hundred, _mm256_add_pd(vcx, h)), shift);
            const __m256d f = _mm256_add_pd(_mm256_floor_pd(left), firstShift);
            const __m256d u = _mm256_max_pd(_mm256_sub_pd(_mm256_ceil_pd(right), vlo), f);
            const __m128 in = _mm256_cvtpd_ps(inside);
            const __m128 ff = _mm256_cvtpd_ps(_mm256_and_pd(f, inside));
            const __m128 uu = _mm256_cvtpd_ps(_mm256_and_pd(u, inside));
            chords += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(inside)));
            _mm_store_ps(from + j, ff);
            _mm_store_ps(to + j, uu);
            const __m128 away = _mm_andnot_ps(in, fwidth);
            lowF = _mm_min_ps(lowF, _mm_or_ps(ff, away));
            lowU = _mm_min_ps(lowU, _mm_or_ps(uu, away));
            highF = _mm_max_ps(highF, ff);
            highU = _mm_max_ps(highU, uu);
        }
        alignas(16) float l[2][4], h[2][4];
        _mm_store_ps(l[0], lowF);
        _mm_store_ps(l[1], lowU);
        _mm_store_ps(h[0], highF);
        _mm_store_ps(h[1], highU);
        Ends e{};
        for (int k = 0; k < 2; ++k) {
            e.lowest[k] = std::min({l[k][0], l[k][1], l[k][2], l[k][3]});
            e.highest[k] = std::max({h[k][0], h[k][1], h[k][2], h[k][3]});
        }
        e.chords = chords;
        return e;
    }
#endif

    alignas(32) static constexpr auto kGridStep = [] {
        std::array<double, 100> steps{};
        for (int j = 0; j < 100; ++j)
            steps[j] = j * 0.01;
        return steps;
    }();
};

// The weight of a count of grid points, count / 10000 rounded to float, looked up.
constexpr auto kWeights = [] {
    std::array<float, 10001> weights{};
    for (int c = 0; c <= 10000; ++c)
        weights[static_cast<std::size_t>(c)] = static_cast<float>(c / 10000.0);
    return weights;
}();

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

// Each pixel of a row by its square (near²/far² = its nearest and farthest point's squared
// distance from the centre, column term + row term): 0 outside the shape or for an invalid
// sample, 1 inside, −1 where the square meets a circle. Without branches, which the pixels at
// the circles would keep mispredicting. True when some pixel is −1.
bool classify(const double* nearColumns, const double* farColumns, double nearRow, double farRow, double rr0,
              double rr1, const float* s, float* m, std::uint64_t n) {
    std::uint64_t i = 0;
    float least = 0;
#if defined(__SSE2__)
    const __m128d vNear = _mm_set1_pd(nearRow), vFar = _mm_set1_pd(farRow);
    const __m128d vrr0 = _mm_set1_pd(rr0), vrr1 = _mm_set1_pd(rr1);
    const __m128d one = _mm_set1_pd(1.0), minusOne = _mm_set1_pd(-1.0);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), limit = _mm_set1_ps(kAbsentSample);
    __m128 lowest = _mm_setzero_ps();
    for (; i + 2 <= n; i += 2) {
        const __m128d near = _mm_add_pd(_mm_loadu_pd(nearColumns + i), vNear);
        const __m128d far = _mm_add_pd(_mm_loadu_pd(farColumns + i), vFar);
        const __m128d out = _mm_or_pd(_mm_cmpge_pd(near, vrr1), _mm_cmplt_pd(far, vrr0));
        const __m128d in = _mm_and_pd(_mm_cmplt_pd(far, vrr1), _mm_cmpge_pd(near, vrr0));
        const __m128d w = _mm_andnot_pd(out, _mm_or_pd(_mm_and_pd(in, one), _mm_andnot_pd(in, minusOne)));
        const __m128 samples = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)));
        const __m128 valid = _mm_cmple_ps(_mm_and_ps(samples, magnitude), limit);
        const __m128 weights = _mm_and_ps(_mm_cvtpd_ps(w), valid);
        _mm_storel_pi(reinterpret_cast<__m64*>(m + i), weights);
        lowest = _mm_min_ps(lowest, weights);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, lowest);
    least = std::min(lanes[0], lanes[1]);
#endif
    for (; i < n; ++i) {
        const double near = nearColumns[i] + nearRow, far = farColumns[i] + farRow;
        const float inside = far < rr1 && near >= rr0 ? 1.0f : -1.0f;
        const float w = near >= rr1 || far < rr0 ? 0.0f : inside;
        m[i] = isValidSample(s[i]) ? w : 0.0f;
        least = std::min(least, m[i]);
    }
    return least < 0;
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
    RowCounts counts;
    std::vector<double> columns;
    PixelBuffer::enumerateSourceRows(
        &source, mask.get(), [&](std::int64_t x0, std::int64_t y, const float* s, float* m, std::uint64_t n) {
            const double dy = static_cast<double>(y) - center.y;
            const double left = static_cast<double>(x0) - center.x;
            if (!subpixels) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    const double dx = left + static_cast<double>(i);
                    const double g = std::sqrt(dx * dx + dy * dy);
                    m[i] = isValidSample(s[i]) && r0 <= g && g < r1 ? 1.0f : 0.0f;
                }
                return;
            }
            // A pixel whose square lies wholly inside or outside the shape (by its nearest and
            // farthest points, as wholeGridCount decides) weighs 1 or 0; that settles every pixel
            // farther than √2 from both circles the same way as its centre's distance would. The
            // others (−1) have their grid points counted. The columns' terms serve every row.
            if (columns.empty()) {
                columns.resize(2 * n);
                for (std::uint64_t i = 0; i < n; ++i) {
                    const double ax = std::fabs(left + static_cast<double>(i));
                    const double nx = std::max(ax - 0.495, 0.0);
                    columns[i] = nx * nx;
                    columns[n + i] = (ax + 0.495) * (ax + 0.495);
                }
            }
            const double ay = std::fabs(dy), ny = std::max(ay - 0.495, 0.0);
            const double ny2 = ny * ny, fy2 = (ay + 0.495) * (ay + 0.495);
            const double rr0 = r0 * r0, rr1 = r1 * r1;
            if (!(r0 < r1)) {
                std::fill_n(m, n, 0.0f);
                return;
            }
            const bool partial = classify(columns.data(), columns.data() + n, ny2, fy2, rr0, rr1, s, m, n);
            if (!partial)
                return;
            counts.make(x0, n, dy, center.x, r0, r1);
            for (std::uint64_t i = 0; i < n; ++i)
                if (m[i] < 0)
                    m[i] = kWeights[static_cast<std::size_t>(counts.count[i])];
        });
    return mask;
}

std::shared_ptr<PixelBuffer> initMaskWithPixelBuffer(const PixelBuffer& source, Point center, double r0,
                                                     double r1) {
    return initMaskWithPixelBuffer(source, center, r0, r1, true);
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

} // namespace nl::pixel_masks
