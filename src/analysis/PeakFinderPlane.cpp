#include "analysis/PeakFinderDetail.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl::peakfinder_detail {

namespace {

// A band of at least this many rows, so that the two rows a band reads beyond its own stay
// a small part of its work.
constexpr std::uint64_t kMinimumBandRows = 32;

std::size_t bandsFor(std::uint64_t rows) {
    const std::uint64_t most = std::max<std::uint64_t>(1, rows / kMinimumBandRows);
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, 4 * dispatch::defaultWidth()));
}

// The row kernels below are written once and compiled twice: for the processors the program is
// built for and, on x86-64, for those with AVX2 (chosen at run time). The AVX2 forms enable no
// fused multiply-add, so that every product and sum is rounded as in the plain form: both give
// the same samples bit for bit.

// The valid samples of `in` with the model's row `sky` subtracted and weighed by its `weight`
// (none: 1) (`raw`) and, with `row`, the same with every sample below `threshold` made the no-data
// pattern; invalid samples stay as they are.
[[gnu::always_inline]] inline void subtractRowScalar(const float* in, std::uint64_t from, std::uint64_t width,
                                                     const double* sky, const double* weight, float threshold,
                                                     float* raw, float* row) {
    const float pattern = noDataSample();
    for (std::uint64_t x = from; x < width; ++x) {
        const float v = in[x];
        const double left = static_cast<double>(v) - sky[x];
        const float r = isValidSample(v) ? static_cast<float>(weight ? left * weight[x] : left) : v;
        raw[x] = r;
        if (row)
            row[x] = r < threshold ? pattern : r;
    }
}

void subtractRowPlain(const float* in, std::uint64_t width, const double* sky, const double* weight,
                      float threshold, float* raw, float* row) {
    subtractRowScalar(in, 0, width, sky, weight, threshold, raw, row);
}

#if defined(__x86_64__)
// Eight samples at a time: the weighed difference taken in double and rounded to float as the cast
// rounds it.
__attribute__((target("avx2"))) void subtractRowWide(const float* in, std::uint64_t width, const double* sky,
                                                     const double* weight, float threshold, float* raw,
                                                     float* row) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 absent = _mm256_set1_ps(kAbsentSample);
    const __m256 cut = _mm256_set1_ps(threshold);
    const __m256 pattern = _mm256_set1_ps(noDataSample());
    std::uint64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 v = _mm256_loadu_ps(in + x);
        __m256d low = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_loadu_pd(sky + x));
        __m256d high =
            _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), _mm256_loadu_pd(sky + x + 4));
        if (weight) {
            low = _mm256_mul_pd(low, _mm256_loadu_pd(weight + x));
            high = _mm256_mul_pd(high, _mm256_loadu_pd(weight + x + 4));
        }
        const __m128 lo = _mm256_cvtpd_ps(low);
        const __m128 hi = _mm256_cvtpd_ps(high);
        const __m256 d = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
        const __m256 valid = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), absent, _CMP_LE_OQ);
        const __m256 r = _mm256_blendv_ps(v, d, valid);
        _mm256_storeu_ps(raw + x, r);
        if (row)
            _mm256_storeu_ps(row + x, _mm256_blendv_ps(r, pattern, _mm256_cmp_ps(r, cut, _CMP_LT_OQ)));
    }
    subtractRowScalar(in, x, width, sky, weight, threshold, raw, row);
}
#endif

using SubtractRow = void (*)(const float*, std::uint64_t, const double*, const double*, float, float*,
                             float*);

SubtractRow subtractRowKernel() {
#if defined(__x86_64__)
    static const SubtractRow chosen = __builtin_cpu_supports("avx2") ? subtractRowWide : subtractRowPlain;
    return chosen;
#else
    return subtractRowPlain;
#endif
}

// The valid samples of row y with the model subtracted and weighed (invalid samples stay as they
// are); `sky` holds 2 × width values for the model's row and its weights.
void subtractedRow(const float* in, std::uint64_t width, const SkyModel& model, std::uint64_t y, double* sky,
                   float* row) {
    double* weight = model.weighted() ? sky + width : nullptr;
    model.row(y, width, sky, weight);
    subtractRowKernel()(in, width, sky, weight, 0.0f, row, nullptr);
}

// Row `row` with every valid sample that has no valid neighbour (in `up`, `row` or `down`, rows of
// the same width; an absent row is one of no-data samples) made the no-data pattern, into `out`;
// `mask`, when given, gets 1 where the result is above 0 and 0 elsewhere.
[[gnu::always_inline]] inline void dropSolitaryBody(const float* up, const float* row, const float* down,
                                                    std::uint64_t width, float* out, std::uint8_t* mask) {
    const float pattern = noDataSample();
    const auto edge = [&](std::uint64_t x) {
        const float v = row[x];
        const std::uint64_t left = x > 0 ? x - 1 : x;
        const std::uint64_t right = x + 1 < width ? x + 1 : x;
        bool any = (left != x && isValidSample(row[left])) || (right != x && isValidSample(row[right]));
        for (std::uint64_t k = left; k <= right; ++k)
            any = any || isValidSample(up[k]) || isValidSample(down[k]);
        out[x] = isValidSample(v) && !any ? pattern : v;
    };
    edge(0);
    // Without branches, so that the loop runs on vectors.
    for (std::uint64_t x = 1; x + 1 < width; ++x) {
        const float v = row[x];
        const bool any = isValidSample(row[x - 1]) | isValidSample(row[x + 1]) | isValidSample(up[x - 1]) |
                         isValidSample(up[x]) | isValidSample(up[x + 1]) | isValidSample(down[x - 1]) |
                         isValidSample(down[x]) | isValidSample(down[x + 1]);
        out[x] = isValidSample(v) & !any ? pattern : v;
    }
    if (width > 1)
        edge(width - 1);
    if (mask)
        for (std::uint64_t x = 0; x < width; ++x)
            mask[x] = out[x] > 0.0f ? 1 : 0;
}

void dropSolitaryPlain(const float* up, const float* row, const float* down, std::uint64_t width, float* out,
                       std::uint8_t* mask) {
    dropSolitaryBody(up, row, down, width, out, mask);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void dropSolitaryWide(const float* up, const float* row, const float* down,
                                                      std::uint64_t width, float* out, std::uint8_t* mask) {
    dropSolitaryBody(up, row, down, width, out, mask);
}
#endif

using DropSolitary = void (*)(const float*, const float*, const float*, std::uint64_t, float*, std::uint8_t*);

DropSolitary dropSolitaryKernel() {
#if defined(__x86_64__)
    static const DropSolitary chosen = __builtin_cpu_supports("avx2") ? dropSolitaryWide : dropSolitaryPlain;
    return chosen;
#else
    return dropSolitaryPlain;
#endif
}

} // namespace

namespace {

// The samples of the box of side 2·Reach + 1 about (x, y) with the model subtracted and weighed,
// row after row: the values of the threshold pass; the no-data pattern off the plane and where a
// sample is invalid.
template <int Reach>
void subtractedBox(const float* data, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                   const SkyModel& model, std::int64_t x, std::int64_t y,
                   float (&box)[2 * Reach + 1][2 * Reach + 1]) {
    constexpr int kSide = 2 * Reach + 1;
    for (auto& row : box)
        std::fill(std::begin(row), std::end(row), noDataSample());
    const std::int64_t x0 = std::max<std::int64_t>(0, x - Reach);
    const std::int64_t y0 = std::max<std::int64_t>(0, y - Reach);
    const std::int64_t x1 = std::min(static_cast<std::int64_t>(width) - 1, x + Reach);
    const std::int64_t y1 = std::min(static_cast<std::int64_t>(height) - 1, y + Reach);
    if (x1 < x0 || y1 < y0)
        return;
    const auto w = static_cast<std::uint64_t>(x1 - x0 + 1), h = static_cast<std::uint64_t>(y1 - y0 + 1);
    double sky[kSide * kSide], weight[kSide * kSide];
    model.box(static_cast<std::uint64_t>(x0), static_cast<std::uint64_t>(y0), w, h, sky, weight);
    for (std::uint64_t j = 0; j < h; ++j) {
        const float* row =
            data + (static_cast<std::uint64_t>(y0) + j) * stride + static_cast<std::uint64_t>(x0);
        for (std::uint64_t i = 0; i < w; ++i)
            if (isValidSample(row[i]))
                box[y0 - y + Reach + static_cast<std::int64_t>(j)]
                   [x0 - x + Reach + static_cast<std::int64_t>(i)] =
                       static_cast<float>((static_cast<double>(row[i]) - sky[j * w + i]) * weight[j * w + i]);
    }
}

// What a band of rows keeps of the isolated faint stars: (index, value) of the samples to write,
// and the lone spikes to take out of the plane.
struct KeptStars {
    std::vector<std::pair<std::uint64_t, float>> samples;
    std::vector<std::uint64_t> spikes;
    std::uint64_t stars = 0;
};

// The rule of keepIsolatedStars over rows with the model subtracted (not thresholded).
class IsolatedStarRule {
public:
    IsolatedStarRule(const float* data, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                     const SkyModel& model, const FaintStarLevels& levels)
        : m_data(data), m_width(width), m_height(height), m_stride(stride), m_model(model),
          m_threshold(levels.threshold), m_low(levels.low), m_smoothed(levels.smoothed),
          m_least(std::min(levels.threshold, levels.smoothed)) {}

    // The stars whose peaks lie on row y (0 < y < height − 1) of the rows above, at and below it,
    // and the lone spikes of row y that the threshold left standing.
    void visitRow(const float* up, const float* row, const float* down, std::uint64_t y,
                  KeptStars& out) const {
        for (std::uint64_t x = 1; x + 1 < m_width; ++x) {
            // Most of a row is sky: runs of eight samples below both levels are passed over
            // without a branch per sample.
            if (x + 8 <= m_width) {
                bool any = false;
                for (int k = 0; k < 8; ++k)
                    any |= row[x + k] >= m_least;
                if (!any) {
                    x += 7;
                    continue;
                }
            }
            const float v = row[x];
            if (!isValidSample(v) || v < m_least)
                continue;
            const float ring[8] = {up[x - 1],   up[x],   up[x + 1],   row[x + 1],
                                   down[x + 1], down[x], down[x - 1], row[x - 1]};
            if (v < m_threshold) {
                visitBelowThreshold(x, y, v, ring, out);
                continue;
            }
            unsigned bits = 0;
            bool maximum = true;
            for (int k = 0; k < 8; ++k) {
                if (!isValidSample(ring[k]) || ring[k] < m_threshold)
                    continue;
                bits |= 1u << k;
                maximum = maximum && !(v < ring[k]);
            }
            // A hot pixel or a cosmic-ray hit on a star's wing, or beside its peak, is part of the
            // star's object and would pull its centre over: it is taken out (one that stands alone
            // is gone already, and it is no star either). Only a peak is looked at: a spike beside
            // a brighter sample is a small part of that star's light.
            if (maximum && loneSpike(v, ring[1], ring[5], ring[7], ring[3], m_low)) {
                if (bits != 0)
                    out.spikes.push_back(y * m_width + x);
                continue;
            }
            // A peak among the samples above the threshold around it, too poorly connected
            // to them for the search to take it for a body.
            if (!maximum || wellConnected(bits))
                continue;
            // A star's light lifts the samples beside its peak; a hot pixel's or a noise
            // spike's neighbours are sky.
            if (liftedSides(ring) < 3)
                continue;
            // The star's core: the peak and the samples around it that its light lifts.
            coreOf(x, y, out.samples);
            ++out.stars;
        }
    }

private:
    int liftedSides(const float (&ring)[8]) const {
        int lifted = 0;
        for (int k = 1; k < 8; k += 2)
            lifted += isValidSample(ring[k]) && ring[k] >= m_low ? 1 : 0;
        return lifted;
    }

    // A wider faint star whose peak lies near the threshold often has no sample at it: its light
    // is spread over several samples that noise scatters about the peak's height. Smoothed with
    // the 3 × 3 binomial kernel (1 2 1 / 2 4 2 / 1 2 1, over 16), such a star keeps most of its
    // height (0.8 of it at a width of 3.5 samples) while the noise falls to 3/8 of the pixel noise,
    // so its smoothed peak stands well clear of the noise. A sample below the threshold that no
    // neighbour exceeds, whose smoothed value reaches `smoothed`, and three of whose four side
    // neighbours are lifted as a star's are, is the peak of a star: its core is kept as an
    // isolated star's is. A star with a sample above the threshold is left to the rules for those.
    void visitBelowThreshold(std::uint64_t x, std::uint64_t y, float v, const float (&ring)[8],
                             KeptStars& out) const {
        bool maximum = true;
        for (int k = 0; k < 8; ++k)
            maximum = maximum && isValidSample(ring[k]) && !(v < ring[k]);
        if (!maximum)
            return;
        const float sides = ring[1] + ring[3] + ring[5] + ring[7];
        const float corners = ring[0] + ring[2] + ring[4] + ring[6];
        if ((4 * v + 2 * sides + corners) * (1.0f / 16) < m_smoothed || liftedSides(ring) < 3)
            return;
        coreOf(x, y, out.samples);
        ++out.stars;
    }

    // The samples of the 5 × 5 box about a kept peak (x, y) that stand at or above `low` and
    // reach the peak through such samples, falling from it: the 3 × 3 ring (all below the peak),
    // then the samples of the outer ring next to one of those and not above it (so a hot pixel
    // or a brighter star two samples away is not taken in). The centroid then has the star's
    // core to weigh, not the peak alone.
    void coreOf(std::uint64_t x, std::uint64_t y, std::vector<std::pair<std::uint64_t, float>>& to) const {
        float box[5][5];
        bool in[5][5] = {};
        subtractedBox<2>(m_data, m_width, m_height, m_stride, m_model, static_cast<std::int64_t>(x),
                         static_cast<std::int64_t>(y), box);
        const auto lifted = [&](int j, int i) { return isValidSample(box[j][i]) && box[j][i] >= m_low; };
        in[2][2] = true;
        for (int j = 1; j <= 3; ++j)
            for (int i = 1; i <= 3; ++i)
                in[j][i] = in[j][i] || lifted(j, i);
        for (int j = 0; j < 5; ++j) {
            for (int i = 0; i < 5; ++i) {
                if (j >= 1 && j <= 3 && i >= 1 && i <= 3)
                    continue;
                bool below = false;
                for (int b = std::max(1, j - 1); b <= std::min(3, j + 1); ++b)
                    for (int a = std::max(1, i - 1); a <= std::min(3, i + 1); ++a)
                        below = below || (in[b][a] && lifted(j, i) && box[j][i] <= box[b][a]);
                in[j][i] = below;
            }
        }
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i)
                if (in[j][i])
                    to.emplace_back((y + static_cast<std::uint64_t>(j) - 2) * m_width + x +
                                        static_cast<std::uint64_t>(i) - 2,
                                    box[j][i]);
    }

    const float* m_data;
    std::uint64_t m_width, m_height, m_stride;
    const SkyModel& m_model;
    float m_threshold, m_low, m_smoothed;
    float m_least; // the lower of the threshold and the smoothed level
};

// Writes what the bands kept into the processed plane (after every band is done: a core may reach
// into another band's rows); the number of stars.
std::uint64_t writeKept(const std::vector<KeptStars>& kept, PixelBuffer& processed, std::uint64_t width,
                        std::uint8_t* mask = nullptr) {
    std::uint64_t stars = 0;
    PixelBuffer::WriteLock lock(processed);
    float* out = lock.ok() ? processed.mutableData() : nullptr;
    if (!out)
        return 0;
    const std::uint64_t outStride = processed.rowStride();
    for (const KeptStars& k : kept) {
        stars += k.stars;
        for (const auto& [index, value] : k.samples) {
            out[(index / width) * outStride + index % width] = value;
            if (mask)
                mask[index] = value > 0.0f ? 1 : 0;
        }
    }
    // The spikes last: no core takes one in (a spike rises above the samples around it).
    const float pattern = noDataSample();
    for (const KeptStars& k : kept) {
        for (const std::uint64_t index : k.spikes) {
            out[(index / width) * outStride + index % width] = pattern;
            if (mask)
                mask[index] = 0;
        }
    }
    return stars;
}

// The thresholded plane, and with `levels` the isolated stars kept in the same pass over the plane;
// `mask` (width × height bytes, row after row), when given, gets 1 where the result is above 0.
std::shared_ptr<PixelBuffer> thresholdPass(const PixelBuffer& plane, const SkyModel& model, float threshold,
                                           const FaintStarLevels* levels, std::uint64_t* keptStars,
                                           std::uint8_t* mask) {
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const float* data = plane.data();
    if (!data || width == 0 || height == 0)
        return nullptr;

    // Every sample of the new plane is written, so its storage is taken as it is (no fill). A
    // frame of fractional size keeps the usual buffer, whose storage is rounded up.
    const Rect& frame = plane.frame();
    const bool whole =
        frame.size.width == static_cast<double>(width) && frame.size.height == static_cast<double>(height);
    std::shared_ptr<PixelBuffer> processed;
    if (whole) {
        auto storage = PixelBuffer::makeStorage(width, height);
        if (!storage)
            return nullptr;
        processed = PixelBuffer::initWithStorage(std::move(*storage));
        processed->setFrame(frame);
    } else {
        processed = std::make_shared<PixelBuffer>(frame);
    }
    std::optional<PixelBuffer::WriteLock> lock(std::in_place, *processed);
    float* out = lock->ok() ? processed->mutableData() : nullptr;
    if (!out)
        return nullptr;
    const std::uint64_t outStride = processed->rowStride();
    const std::uint64_t stride = plane.rowStride();
    const float pattern = noDataSample();
    std::optional<IsolatedStarRule> isolated;
    if (levels && width >= 3 && height >= 3)
        isolated.emplace(data, width, height, stride, model, *levels);

    // Row y with the model subtracted (`raw`), and with the threshold applied too (invalid
    // samples stay as they are; a sample below the threshold becomes the no-data pattern).
    const SubtractRow subtract = subtractRowKernel();
    const DropSolitary dropSolitary = dropSolitaryKernel();
    const auto thresholdRow = [&](std::uint64_t y, double* sky, float* raw, float* row) {
        double* weight = model.weighted() ? sky + width : nullptr;
        model.row(y, width, sky, weight);
        subtract(data + y * stride, width, sky, weight, threshold, raw, row);
    };

    const std::size_t bands = bandsFor(height);
    std::vector<KeptStars> kept(bands);
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        const std::uint64_t first = height * band / bands;
        const std::uint64_t end = height * (band + 1) / bands;
        // Three rows around the one written, thresholded and not: above, this, below; and a row
        // of no-data samples for the rows off the plane.
        std::vector<float> buffers(7 * width);
        std::vector<double> sky(2 * width); // the model's row and its weights
        float* rows[3] = {buffers.data(), buffers.data() + width, buffers.data() + 2 * width};
        float* raws[3] = {buffers.data() + 3 * width, buffers.data() + 4 * width, buffers.data() + 5 * width};
        float* const none = buffers.data() + 6 * width;
        std::fill(none, none + width, pattern);
        bool present[3] = {first > 0, true, first + 1 < height};
        if (present[0])
            thresholdRow(first - 1, sky.data(), raws[0], rows[0]);
        thresholdRow(first, sky.data(), raws[1], rows[1]);
        if (present[2])
            thresholdRow(first + 1, sky.data(), raws[2], rows[2]);
        for (std::uint64_t y = first; y < end; ++y) {
            // A valid sample without a valid neighbour (a hot pixel, a noise spike) is dropped.
            dropSolitary(present[0] ? rows[0] : none, rows[1], present[2] ? rows[2] : none, width,
                         out + y * outStride, mask ? mask + y * width : nullptr);
            if (isolated && present[0] && present[2])
                isolated->visitRow(raws[0], raws[1], raws[2], y, kept[band]);
            // Move the window down one row.
            std::rotate(rows, rows + 1, rows + 3);
            std::rotate(raws, raws + 1, raws + 3);
            present[0] = true;
            present[1] = present[2];
            present[2] = y + 2 < height;
            if (present[2])
                thresholdRow(y + 2, sky.data(), raws[2], rows[2]);
        }
    });
    lock.reset();
    const std::uint64_t stars = isolated ? writeKept(kept, *processed, width, mask) : 0;
    if (keptStars)
        *keptStars = stars;
    return processed;
}

} // namespace

std::shared_ptr<PixelBuffer> thresholdedPlane(const PixelBuffer& plane, const SkyModel& model,
                                              float threshold) {
    return thresholdPass(plane, model, threshold, nullptr, nullptr, nullptr);
}

std::shared_ptr<PixelBuffer> thresholdedPlaneKeepingIsolatedStars(const PixelBuffer& plane,
                                                                  const SkyModel& model,
                                                                  const FaintStarLevels& levels,
                                                                  std::uint64_t* keptStars,
                                                                  std::uint8_t* mask) {
    return thresholdPass(plane, model, levels.threshold, &levels, keptStars, mask);
}

std::uint64_t addLiftedCores(const PixelBuffer& plane, const SkyModel& model, float low, const Points& peaks,
                             PixelBuffer& processed, StructureDetector& detector) {
    constexpr int kReach = 5;
    constexpr int kSide = 2 * kReach + 1;
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const float* data = plane.data();
    if (!data || peaks.count() == 0 || processed.width() != width || processed.height() != height)
        return 0;
    PixelBuffer::WriteLock lock(processed);
    float* out = lock.ok() ? processed.mutableData() : nullptr;
    if (!out)
        return 0;
    const std::uint64_t stride = plane.rowStride();
    const std::uint64_t outStride = processed.rowStride();
    const std::size_t n = peaks.count();
    // Each star's core (the samples to write) apart, written once every core is known.
    std::vector<std::vector<std::pair<std::uint64_t, float>>> cores(n);
    std::vector<std::uint8_t> cored(n, 0);
    dispatch::concurrentPerform(n, [&](std::size_t k) {
        const Point peak = peaks.points()[k];
        const auto px = static_cast<std::int64_t>(peak.x);
        const auto py = static_cast<std::int64_t>(peak.y);
        if (px < 0 || py < 0 || px >= static_cast<std::int64_t>(width) ||
            py >= static_cast<std::int64_t>(height))
            return;
        const std::int64_t own = detector.objectAtXY(px, py);
        if (own < 0)
            return;
        // The box about the peak with the model subtracted (invalid off the plane).
        float box[kSide][kSide];
        subtractedBox<kReach>(data, width, height, stride, model, px, py, box);
        // Grow the core from the peak, falling.
        bool in[kSide][kSide] = {};
        int stack[kSide * kSide][2];
        int depth = 0;
        in[kReach][kReach] = true;
        stack[depth][0] = kReach;
        stack[depth][1] = kReach;
        ++depth;
        while (depth > 0) {
            --depth;
            const int j = stack[depth][0], i = stack[depth][1];
            if (j == 0 || i == 0 || j == kSide - 1 || i == kSide - 1)
                return; // the core reaches the limit
            for (int b = j - 1; b <= j + 1; ++b) {
                for (int a = i - 1; a <= i + 1; ++a) {
                    if (in[b][a] || !isValidSample(box[b][a]) || box[b][a] < low || box[b][a] > box[j][i])
                        continue;
                    const std::int64_t label = detector.objectAtXY(px + a - kReach, py + b - kReach);
                    if (label >= 0 && label != own)
                        continue;
                    in[b][a] = true;
                    stack[depth][0] = b;
                    stack[depth][1] = a;
                    ++depth;
                }
            }
        }
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                if (!in[j][i])
                    continue;
                const auto x = static_cast<std::uint64_t>(px + i - kReach);
                const auto y = static_cast<std::uint64_t>(py + j - kReach);
                if (!isValidSample(out[y * outStride + x]))
                    cores[k].emplace_back(y * width + x, box[j][i]);
            }
        }
        cored[k] = 1;
    });
    std::uint64_t stars = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!cored[k])
            continue;
        ++stars;
        const Point peak = peaks.points()[k];
        const std::int64_t own =
            detector.objectAtXY(static_cast<std::int64_t>(peak.x), static_cast<std::int64_t>(peak.y));
        // Two close stars may both reach a sample (of the same value): the first keeps it.
        for (const auto& [index, value] : cores[k]) {
            if (detector.objectAtIndex(index) >= 0)
                continue;
            out[(index / width) * outStride + index % width] = value;
            detector.adoptPixel(index, own);
        }
    }
    return stars;
}

std::uint64_t keepIsolatedStars(const PixelBuffer& plane, const SkyModel& model,
                                const FaintStarLevels& levels, PixelBuffer& processed) {
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const float* data = plane.data();
    if (!data || width < 3 || height < 3 || processed.width() != width || processed.height() != height)
        return 0;
    const std::uint64_t stride = plane.rowStride();
    const IsolatedStarRule rule(data, width, height, stride, model, levels);

    const std::uint64_t rows = height - 2;
    const std::size_t bands = bandsFor(rows);
    std::vector<KeptStars> kept(bands);
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        const std::uint64_t first = 1 + rows * band / bands;
        const std::uint64_t end = 1 + rows * (band + 1) / bands;
        // Three rows with the model subtracted: above, this, below.
        std::vector<float> buffers(3 * width);
        std::vector<double> sky(2 * width);
        float* window[3];
        for (std::uint64_t k = 0; k < 3; ++k) {
            window[k] = buffers.data() + k * width;
            subtractedRow(data + (first - 1 + k) * stride, width, model, first - 1 + k, sky.data(),
                          window[k]);
        }
        for (std::uint64_t y = first; y < end; ++y) {
            rule.visitRow(window[0], window[1], window[2], y, kept[band]);
            // Move the window down one row.
            std::rotate(window, window + 1, window + 3);
            if (y + 2 < height)
                subtractedRow(data + (y + 2) * stride, width, model, y + 2, sky.data(), window[2]);
        }
    });
    return writeKept(kept, processed, width);
}

} // namespace nl::peakfinder_detail
