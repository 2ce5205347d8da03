#include "analysis/HalfFluxDiameter.h"

#include "image/SampleValues.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl {

namespace {

// The bilinear sample at fraction (fx, fy) past the sample at p, from those of its four neighbours
// that are valid: their weights are scaled to a sum of 1.
[[gnu::always_inline]] inline float bilinearAt(const float* p, std::uint64_t stride, double fx, double fy) {
    const float v[4] = {p[0], p[1], p[stride], p[stride + 1]};
    const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    // An invalid neighbour adds +0 to both sums, which changes neither (neither is ever −0), and
    // a sum divided by a weight of exactly 1 is itself: no branch per sample.
    double sum = 0;
    double weight = 0;
    for (int k = 0; k < 4; ++k) {
        const bool valid = isValidSample(v[k]);
        const double wk = valid ? w[k] : 0.0;
        sum += wk * (valid ? static_cast<double>(v[k]) : 0.0);
        weight += wk;
    }
    return weight > 0 ? static_cast<float>(sum / weight) : noDataSample();
}

// v when `keep`, else +0, without a branch (the compiler turns a conditional into a jump, which
// samples just above or below a cut mispredict).
inline double keptOrZero(bool keep, double v) {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(keep);
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) & mask);
}

// The signal (the bilinear sample less bg, 0 where no valid sample is near) at n positions of one
// row, n a multiple of 4, whose columns are consecutive from p on, at fractions fx past them and
// fy below: four at a time, each lane with the products and sums of bilinearAt in its order
// (no fused multiply-add), so that the values are the same.
#if defined(__x86_64__)
// Four samples as doubles (0 where invalid) and the mask of the valid ones.
__attribute__((target("avx2"), always_inline)) inline __m256d validLanes(const float* at, __m128 magnitude,
                                                                         __m128 absent, __m256d& value) {
    const __m128 v = _mm_loadu_ps(at);
    const __m128 valid = _mm_cmp_ps(_mm_and_ps(v, magnitude), absent, _CMP_LE_OQ);
    const __m256d mask = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(valid)));
    value = _mm256_and_pd(_mm256_cvtps_pd(v), mask);
    return mask;
}

__attribute__((target("avx2"))) void signalRowWide(const float* p, std::uint64_t stride, const double* fx,
                                                   int n, double fy, double bg, double* out) {
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 absent = _mm_set1_ps(kAbsentSample);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d below = _mm256_set1_pd(fy);
    const __m256d above = _mm256_set1_pd(1 - fy);
    const __m256d background = _mm256_set1_pd(bg);
    const __m256d zero = _mm256_setzero_pd();
    for (int a = 0; a + 4 <= n; a += 4) {
        const __m256d x = _mm256_loadu_pd(fx + a);
        const __m256d left = _mm256_sub_pd(one, x);
        const __m256d w[4] = {_mm256_mul_pd(left, above), _mm256_mul_pd(x, above), _mm256_mul_pd(left, below),
                              _mm256_mul_pd(x, below)};
        const float* at[4] = {p + a, p + a + 1, p + stride + a, p + stride + a + 1};
        __m256d sum = zero, weight = zero;
        for (int k = 0; k < 4; ++k) {
            __m256d v;
            const __m256d wk = _mm256_and_pd(w[k], validLanes(at[k], magnitude, absent, v));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(wk, v));
            weight = _mm256_add_pd(weight, wk);
        }
        const __m128 sample = _mm256_cvtpd_ps(_mm256_div_pd(sum, weight));
        const __m128 valid = _mm_cmp_ps(_mm_and_ps(sample, magnitude), absent, _CMP_LE_OQ);
        const __m256d keep =
            _mm256_and_pd(_mm256_cmp_pd(weight, zero, _CMP_GT_OQ),
                          _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(valid))));
        _mm256_storeu_pd(out + a, _mm256_and_pd(_mm256_sub_pd(_mm256_cvtps_pd(sample), background), keep));
    }
}

bool signalRowsWide() {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}
#else
bool signalRowsWide() {
    return false;
}
#endif

// Where a position falls for bilinear sampling along one axis of n samples: the sample before it
// and the fraction past it, or nothing (no sample to the right of or below it, or negative).
struct Axis {
    std::uint64_t index = 0;
    double fraction = 0;
    bool inside = false;
};

inline Axis axisAt(double x, std::uint64_t n) {
    // Truncation taken as unsigned: a negative position becomes huge and fails the test.
    const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
    Axis a;
    a.inside = n != 0 && i < n - 1 && !(x < 0);
    a.index = i;
    a.fraction = x - static_cast<double>(i);
    return a;
}

} // namespace

float BilinearSample(const float* data, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                     double x, double y) {
    const Axis ax = axisAt(x, width);
    const Axis ay = axisAt(y, height);
    if (!ax.inside || !ay.inside)
        return noDataSample();
    return bilinearAt(data + ay.index * stride + ax.index, stride, ax.fraction, ay.fraction);
}

namespace {

// The largest box the measurement looks at: half-size 14.
constexpr int kLargestBox = 29 * 29;

// Whether the box of half-size v around the peak holds a second star: a group of samples more
// than `threshold` above the background that is not the brightest one and stands clear of the rest.
// The samples over it are taken from the highest down and joined to their
// eight neighbours already taken; where two groups meet, the one with the lower top ends, and it
// was a star of its own when it holds at least three samples, its top is at least `lowestTop`
// high and stands above the sample where they met by at least `depth` and a quarter of its own
// height. A group that meets
// no other ends at the threshold. The flat top of a saturated star, a ring, the ripple of noise on a
// bright star and a single hot pixel make no such group; a companion star does however symmetric
// the pair is about its centre of gravity.
template <typename At>
bool holdsSecondPeak(const At& at, int v, double bg, double threshold, double depth, double lowestTop) {
    struct Sample {
        float height;
        std::int16_t index;
    };
    std::array<Sample, kLargestBox> samples;
    std::array<std::int16_t, kLargestBox> parent;
    std::array<std::int16_t, kLargestBox> size;
    std::array<float, kLargestBox> top;
    const int side = 2 * v + 1;
    int count = 0;
    for (int dy = -v; dy <= v; ++dy) {
        for (int dx = -v; dx <= v; ++dx) {
            const float value = at(dx, dy);
            const auto index = static_cast<std::int16_t>((dy + v) * side + dx + v);
            parent[static_cast<std::size_t>(index)] = -1;
            if (!isValidSample(value))
                continue;
            const double s = static_cast<double>(value) - bg;
            if (s > threshold)
                samples[static_cast<std::size_t>(count++)] = {static_cast<float>(s), index};
        }
    }
    std::sort(samples.begin(), samples.begin() + count,
              [](const Sample& a, const Sample& b) { return a.height > b.height; });
    const auto root = [&](std::int16_t i) {
        while (parent[static_cast<std::size_t>(i)] != i)
            i = parent[static_cast<std::size_t>(i)] =
                parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
        return i;
    };
    const auto standsClear = [&](std::int16_t group, double saddle) {
        const double height = top[static_cast<std::size_t>(group)];
        return size[static_cast<std::size_t>(group)] >= 3 && height >= lowestTop &&
               height - saddle >= depth && height - saddle >= 0.25 * height;
    };
    for (int k = 0; k < count; ++k) {
        const std::int16_t i = samples[static_cast<std::size_t>(k)].index;
        const auto u = static_cast<std::size_t>(i);
        parent[u] = i;
        size[u] = 1;
        top[u] = samples[static_cast<std::size_t>(k)].height;
        const int row = i / side;
        const int column = i % side;
        for (int ny = std::max(0, row - 1); ny <= std::min(side - 1, row + 1); ++ny) {
            for (int nx = std::max(0, column - 1); nx <= std::min(side - 1, column + 1); ++nx) {
                const auto n = static_cast<std::int16_t>(ny * side + nx);
                if (parent[static_cast<std::size_t>(n)] < 0)
                    continue;
                std::int16_t a = root(n);
                std::int16_t b = root(i);
                if (a == b)
                    continue;
                if (top[static_cast<std::size_t>(a)] > top[static_cast<std::size_t>(b)])
                    std::swap(a, b); // a ends here, b goes on
                if (standsClear(a, samples[static_cast<std::size_t>(k)].height))
                    return true;
                parent[static_cast<std::size_t>(a)] = b;
                size[static_cast<std::size_t>(b)] = static_cast<std::int16_t>(
                    size[static_cast<std::size_t>(b)] + size[static_cast<std::size_t>(a)]);
            }
        }
    }
    // Groups that met no other: every one but the brightest ends at the threshold.
    const std::int16_t brightest = count > 0 ? root(samples[0].index) : -1;
    for (int k = 1; k < count; ++k) {
        const std::int16_t i = samples[static_cast<std::size_t>(k)].index;
        if (parent[static_cast<std::size_t>(i)] == i && i != brightest && standsClear(i, threshold))
            return true;
    }
    return false;
}

// √(a² + b²) for offsets a and b of the largest box, and that rounded to the nearest ring.
class Distances {
public:
    Distances() {
        for (int b = -kReach; b <= kReach; ++b) {
            for (int a = -kReach; a <= kReach; ++a) {
                const double d = std::sqrt(static_cast<double>(a * a + b * b));
                m_exact[index(a, b)] = d;
                m_ring[index(a, b)] = static_cast<std::uint8_t>(std::round(d));
            }
        }
    }
    double exact(int a, int b) const { return m_exact[index(a, b)]; }
    int ring(int a, int b) const { return m_ring[index(a, b)]; }

private:
    static constexpr int kReach = 14;
    static std::size_t index(int a, int b) {
        return static_cast<std::size_t>((b + kReach) * (2 * kReach + 1) + a + kReach);
    }
    std::array<double, kLargestBox> m_exact{};
    std::array<std::uint8_t, kLargestBox> m_ring{};
};

const Distances& distances() {
    static const Distances table;
    return table;
}

} // namespace

bool MeasureHalfFluxDiameter(std::int64_t x, std::int64_t y, const float* data, std::uint64_t width,
                             std::uint64_t height, std::uint64_t stride, HalfFluxMeasurement& out) {
    out.hfd = 999;
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    if (x < 19 || y < 19 || x + 18 >= w - 1 || y + 18 >= h - 1) {
        out.snr = 0;
        return false;
    }
    const auto at = [&](std::int64_t dx, std::int64_t dy) {
        return data[static_cast<std::uint64_t>(y + dy) * stride + static_cast<std::uint64_t>(x + dx)];
    };

    // Background: the mean of the valid samples of the four 4 × 4 corner blocks of the 37 × 37 box.
    double bgSum = 0;
    int bgCount = 0;
    // The corner blocks' samples row by row (dy, then dx ascending).
    constexpr std::int64_t kCornerOffsets[8] = {-18, -17, -16, -15, 15, 16, 17, 18};
    const auto corners = [&](auto&& visit) {
        for (const std::int64_t dy : kCornerOffsets) {
            for (const std::int64_t dx : kCornerOffsets) {
                const float v = at(dx, dy);
                if (isValidSample(v))
                    visit(static_cast<double>(v));
            }
        }
    };
    corners([&](double v) {
        bgSum += v;
        ++bgCount;
    });
    const double bg = bgCount > 0 ? bgSum / bgCount : std::numeric_limits<double>::quiet_NaN();

    // Noise: the RMS about the background of the corner samples within 3 plain RMS of it, so a
    // star in a corner does not count, whatever the background level (also 0 or below on
    // calibrated or background-subtracted data).
    double sd0Sum = 0;
    corners([&](double v) { sd0Sum += (v - bg) * (v - bg); });
    const double sd0 = bgCount > 0 ? std::sqrt(sd0Sum / bgCount) : 0;
    double sdSum = 0;
    int sdCount = 0;
    corners([&](double v) {
        if (v <= bg + 3 * sd0) {
            sdSum += (bg - v) * (bg - v);
            ++sdCount;
        }
    });
    const double sd = std::sqrt(sdSum / (sdCount + 0.0001));

    // A neighbour below a tenth of the star's peak moves its centre and diameter too little to
    // matter, and the faint wings of more distant stars are left in the box.
    const float peakSample = at(0, 0);
    const double companionTop =
        isValidSample(peakSample) ? 0.1 * (static_cast<double>(peakSample) - bg) : 0.0;

    int v = 14;
    double total = 0;
    double xc = 0, yc = 0;
    // signal(xc + a, yc + b) for a and b in [−v, v], made once for the centre of each try: the
    // symmetry test, the radial histogram and the diameter all read these values (each reads it
    // with the same arguments it would pass, so the sums are those of calling it each time).
    std::array<double, kLargestBox> grid;
    int side = 0;
    const auto signalAt = [&](int a, int b) {
        return grid[static_cast<std::size_t>((b + v) * side + a + v)];
    };
    for (;;) {
        // Centre of gravity of the samples more than 3 sd above the background. (Without a branch
        // per sample: a sample left out adds +0, which changes no sum.)
        total = 0;
        double mx = 0, my = 0;
        const double cut = 3 * sd;
        std::array<double, 29> taken;
        for (std::int64_t dy = -v; dy <= v; ++dy) {
            const float* row =
                data + static_cast<std::uint64_t>(y + dy) * stride + static_cast<std::uint64_t>(x - v);
            for (std::int64_t i = 0; i <= 2 * v; ++i) {
                const float value = row[i];
                const auto s = static_cast<float>(value - bg);
                taken[static_cast<std::size_t>(i)] = keptOrZero(isValidSample(value) & (s > cut), s);
            }
            for (std::int64_t dx = -v; dx <= v; ++dx) {
                const double t = taken[static_cast<std::size_t>(dx + v)];
                total += t;
                mx += t * static_cast<double>(dx);
                my += t * static_cast<double>(dy);
            }
        }
        if (!(total > 12 * sd))
            return false;
        xc = static_cast<double>(x) + mx / total;
        yc = static_cast<double>(y) + my / total;
        if (xc < v || xc + v > static_cast<double>(w - 1) || yc < v || yc + v > static_cast<double>(h - 1))
            return false;

        // The signal at (xc + a, yc + b): a bilinear sample less the background, 0 (it adds
        // nothing) where no valid sample is near. Each column's and each row's place and fraction
        // are worked out once, as BilinearSample works them out for every sample.
        side = 2 * v + 1;
        std::array<Axis, 29> columns, rows;
        for (int a = -v; a <= v; ++a)
            columns[static_cast<std::size_t>(a + v)] = axisAt(xc + a, width);
        for (int b = -v; b <= v; ++b)
            rows[static_cast<std::size_t>(b + v)] = axisAt(yc + b, height);
        // Columns that fall on consecutive samples (all of them, but for a rounding of xc + a)
        // are sampled four at a time.
        std::array<double, 29> fractions;
        bool consecutive = true;
        for (int a = 0; a < side; ++a) {
            const Axis& rx = columns[static_cast<std::size_t>(a)];
            fractions[static_cast<std::size_t>(a)] = rx.fraction;
            consecutive =
                consecutive && rx.inside && rx.index == columns[0].index + static_cast<std::uint64_t>(a);
        }
        const int wide = consecutive && signalRowsWide() ? side / 4 * 4 : 0;
        for (int b = 0; b < side; ++b) {
            const Axis& ry = rows[static_cast<std::size_t>(b)];
            double* out = grid.data() + static_cast<std::size_t>(b * side);
            const float* line = ry.inside ? data + ry.index * stride : data;
            int a = 0;
#if defined(__x86_64__)
            if (ry.inside && wide > 0) {
                signalRowWide(line + columns[0].index, stride, fractions.data(), wide, ry.fraction, bg, out);
                a = wide;
            }
#endif
            for (; a < side; ++a) {
                const Axis& rx = columns[static_cast<std::size_t>(a)];
                const float sample = ry.inside && rx.inside
                                         ? bilinearAt(line + rx.index, stride, rx.fraction, ry.fraction)
                                         : noDataSample();
                out[a] = isValidSample(sample) ? static_cast<double>(sample) - bg : 0.0;
            }
        }

        // Symmetry of the four quadrants about the centre.
        double q[4] = {0, 0, 0, 0};
        for (int a = -v; a <= 0; ++a) {
            for (int b = -v; b <= 0; ++b) {
                q[0] += signalAt(a, b);
                q[1] += signalAt(a, -b);
                q[2] += signalAt(-a, -b);
                q[3] += signalAt(-a, b);
            }
        }
        const double t = std::min(total < 100000 ? 0.9 : 0.7, static_cast<double>(v) / 10);
        bool symmetric = true;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                if (i != j && !(q[i] * t <= q[j]))
                    symmetric = false;
        // A second star in the box is left out as an asymmetric one is, however symmetric the
        // pair: an equal companion puts the centre of gravity midway and passes the test above.
        if (symmetric && !holdsSecondPeak(at, v, bg, 3 * sd, 5 * sd, companionTop))
            break;
        if (v <= 5)
            return false;
        v -= 2;
    }

    // Radial histogram of the samples more than 3 sd above the background (every ring of the
    // largest box is below 50).
    const Distances& distance = distances();
    int bins[50] = {};
    double peak = 0;
    const double cut = 3 * sd;
    for (int b = -v; b <= v; ++b) {
        for (int a = -v; a <= v; ++a) {
            const double s = signalAt(a, b);
            const bool taken = s > cut;
            bins[distance.ring(a, b)] += taken ? 1 : 0;
            peak = taken && peak < s ? s : peak;
        }
    }

    // The star's radius: where the rings fall to a tenth of the densest one.
    int r = 0;
    int running = 0;
    int largest = 0;
    bool seen = false;
    for (r = 0; r < 50; ++r) {
        if (r >= v)
            break;
        if (seen && bins[r] <= 0.1 * largest)
            break;
        running += bins[r];
        largest = std::max(largest, bins[r]);
        seen = seen || bins[r] > 0;
    }
    if (r > 2 && 0.35 * (2.0 * r - 2) * (2.0 * r - 2) > running)
        return false;

    // Half-flux diameter over the box of half-size max(3, r): within the grid, as r < v and v >= 4.
    const int R = std::max(3, r);
    double flux = 0;
    double moment = 0;
    int above = 0;
    for (int b = -R; b <= R; ++b) {
        for (int a = -R; a <= R; ++a) {
            const double s = signalAt(a, b);
            flux += s;
            moment += distance.exact(a, b) * s;
            if (s >= 0.5 * peak)
                ++above;
        }
    }
    if (flux < 0 || above == 0)
        return false;
    flux = std::max(0.00001, flux);
    out.hfd = std::max(0.7, 2 * moment / flux);
    out.fwhm = 2 * std::sqrt(above / std::numbers::pi);
    out.snr = peak / (sd + 1);
    out.flux = flux;
    out.xc = xc;
    out.yc = yc;
    return true;
}

} // namespace nl
