#include "analysis/PixelBufferStatistics.h"

#include "analysis/HalfFluxDiameter.h"
#include "analysis/PeakFinder.h"
#include "analysis/PixelMasks.h"
#include "image/PixelBufferImages.h"
#include "image/StatisticsFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl {

namespace {

constexpr float kLargest = std::numeric_limits<float>::max();

devlog::Signpost signpost(const char* name) {
    return devlog::Signpost(devlog::Subsystem::ImageCompute, "PixelBufferStatistics", name);
}

// Partial basic values of some rows.
struct Basic {
    std::uint64_t count = 0;
    double sum = 0;
    float min = kLargest;
    float max = -kLargest;
    bool isint = true;

    void merge(const Basic& other) {
        count += other.count;
        sum += other.sum;
        min = std::min(min, other.min);
        max = std::max(max, other.max);
        isint = isint && other.isint;
    }
};

// Whether a valid sample is a whole number: every float of magnitude 2^23 or more is.
inline bool notWhole(float v) {
    const float a = std::fabs(v);
    const float c = a < 8388608.0f ? a : 8388608.0f;
    return static_cast<float>(static_cast<std::int32_t>(c)) != c;
}

// Four lanes of the basic pass, written with the compiler's vector extensions so that the loop
// runs on SIMD registers whatever the optimiser decides.
using Floats = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));
using Doubles = double __attribute__((vector_size(16)));

inline Floats load(const float* p) {
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline Floats splat(float v) {
    return Floats{v, v, v, v};
}

// Adds the valid samples of one row: groups of 16 samples are summed in float and added to
// double lanes, so no single float sum holds more than four samples. Once a fraction has been
// seen, later rows skip the whole-number test.
template <bool checkWhole>
void accumulateRow(const float* p, std::uint64_t n, Basic& acc) {
    const Floats limit = splat(kAbsentSample);
    const Floats whole = splat(8388608.0f);
    const Ints magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    Doubles sumLow = {0, 0};
    Doubles sumHigh = {0, 0};
    Ints count = {0, 0, 0, 0};
    Ints fraction = {0, 0, 0, 0};
    // Two sets of extremes and a sum tree keep the dependency chains short.
    Floats lo[2] = {splat(kLargest), splat(kLargest)};
    Floats hi[2] = {splat(-kLargest), splat(-kLargest)};
    std::uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Floats w[4];
        for (int k = 0; k < 4; ++k) {
            const Floats v = load(p + i + 4 * k);
            const Floats a = reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & magnitude);
            const Ints valid = a <= limit; // NaN compares false
            w[k] = reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) & valid);
            count -= valid; // a true lane is -1
            // Invalid lanes become NaN, which the comparisons below never take (min and max
            // instructions of this form keep the second operand for NaN).
            const Floats candidate = reinterpret_cast<Floats>(reinterpret_cast<Ints>(v) | ~valid);
            lo[k & 1] = candidate < lo[k & 1] ? candidate : lo[k & 1];
            hi[k & 1] = candidate > hi[k & 1] ? candidate : hi[k & 1];
            if constexpr (checkWhole) {
                const Floats aw = reinterpret_cast<Floats>(reinterpret_cast<Ints>(a) & valid);
                const Floats c = aw < whole ? aw : whole;
                fraction |= __builtin_convertvector(__builtin_convertvector(c, Ints), Floats) != c;
            }
        }
        const Floats group = (w[0] + w[1]) + (w[2] + w[3]);
        sumLow += __builtin_convertvector(__builtin_shufflevector(group, group, 0, 1), Doubles);
        sumHigh += __builtin_convertvector(__builtin_shufflevector(group, group, 2, 3), Doubles);
    }
    double sum = sumLow[0] + sumLow[1] + sumHigh[0] + sumHigh[1];
    std::uint64_t valid = 0;
    float low = kLargest;
    float high = -kLargest;
    bool fractional = false;
    for (int l = 0; l < 4; ++l) {
        valid += static_cast<std::uint32_t>(count[l]);
        low = std::min({low, lo[0][l], lo[1][l]});
        high = std::max({high, hi[0][l], hi[1][l]});
        fractional = fractional || fraction[l] != 0;
    }
    for (; i < n; ++i) {
        const float v = p[i];
        if (!isValidSample(v))
            continue;
        sum += v;
        ++valid;
        low = std::min(low, v);
        high = std::max(high, v);
        if constexpr (checkWhole)
            fractional = fractional || notWhole(v);
    }
    acc.sum += sum;
    acc.count += valid;
    acc.min = std::min(acc.min, low);
    acc.max = std::max(acc.max, high);
    acc.isint = acc.isint && !fractional;
}

// One row into the counters of a histogram of whole-number data with one bin per level (see
// planeHistogramMedian): the offset from lo is the bin less one, exact in float as in double for
// whole numbers of this range. Invalid samples go to the counter past the last bin (`skip`),
// which is never read. The plain and the AVX2 forms count the same.
[[gnu::always_inline]] inline void countUnitBinsScalar(const float* row, std::uint64_t from, std::uint64_t n,
                                                       float lo, float bins, std::uint32_t last,
                                                       std::uint32_t* c) {
    for (std::uint64_t i = from; i < n; ++i) {
        const float v = row[i];
        const float x = v - lo;
        const std::uint32_t k = !isValidSample(v) ? last + 1
                                : !(x >= 0)       ? 0
                                : x >= bins       ? last
                                                  : static_cast<std::uint32_t>(x) + 1;
        ++c[k];
    }
}

void countUnitBinsPlain(const float* row, std::uint64_t n, float lo, float bins, std::uint32_t last,
                        std::uint32_t* c) {
    countUnitBinsScalar(row, 0, n, lo, bins, last, c);
}

#if defined(__x86_64__)
// The bins of eight samples at a time, then their counts one by one.
__attribute__((target("avx2"))) void countUnitBinsWide(const float* row, std::uint64_t n, float lo,
                                                       float bins, std::uint32_t last, std::uint32_t* c) {
    const __m256 low = _mm256_set1_ps(lo);
    const __m256 top = _mm256_set1_ps(bins);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 absent = _mm256_set1_ps(kAbsentSample);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lastBin = _mm256_set1_epi32(static_cast<int>(last));
    const __m256i skip = _mm256_set1_epi32(static_cast<int>(last + 1));
    alignas(32) std::uint32_t k[8];
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(row + i);
        const __m256 x = _mm256_sub_ps(v, low);
        const __m256 valid = _mm256_cmp_ps(_mm256_and_ps(v, magnitude), absent, _CMP_LE_OQ);
        // Lanes below lo or from the top on are replaced below, whatever the conversion made.
        __m256i bin = _mm256_add_epi32(_mm256_cvttps_epi32(x), one);
        bin = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(bin), _mm256_castsi256_ps(lastBin),
                                                   _mm256_cmp_ps(x, top, _CMP_GE_OQ)));
        bin = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(bin), zero, _mm256_cmp_ps(x, zero, _CMP_NGE_UQ)));
        bin =
            _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(skip), _mm256_castsi256_ps(bin), valid));
        _mm256_store_si256(reinterpret_cast<__m256i*>(k), bin);
        for (int j = 0; j < 8; ++j)
            ++c[k[j]];
    }
    countUnitBinsScalar(row, i, n, lo, bins, last, c);
}
#endif

using CountUnitBins = void (*)(const float*, std::uint64_t, float, float, std::uint32_t, std::uint32_t*);

CountUnitBins countUnitBinsKernel() {
#if defined(__x86_64__)
    static const CountUnitBins chosen =
        __builtin_cpu_supports("avx2") ? countUnitBinsWide : countUnitBinsPlain;
    return chosen;
#else
    return countUnitBinsPlain;
#endif
}

// The histogram median of the valid samples of a whole plane, read in place: one parallel pass
// fills a histogram per band of rows. The bins are those of HistogramMedian: bin 0 below lo,
// bins 1 ... bins over [lo, hi) of width (hi - lo) / bins, bin bins + 1 from hi up; the median is
// the lower edge of the bin holding sample n / 2 (counted from 0) of the n valid samples, or hi.
// Nothing when the counters cannot be had (the caller then goes through the sample list).
//
// With `centre`, the histogram is that of |v - centre| (the difference taken in float) of the
// valid samples v, the deviations whose histogram median HistogramMedian gives from a list of them.
std::optional<float> planeHistogramMedian(const PixelBuffer& buffer, std::uint64_t bins, float lo, float hi,
                                          bool whole, std::optional<float> centre = std::nullopt) {
    const double width = (static_cast<double>(hi) - lo) / static_cast<double>(bins);
    if (bins == 0 || !(width > 0) || !std::isfinite(width) || bins > (std::uint64_t{1} << 30))
        return std::nullopt;
    const PixelBuffer::Region r = buffer.regionInRect(buffer.frame());
    PixelBuffer::ReadLock lock(buffer);
    const float* p = r.isEmpty() ? nullptr : buffer.data(r.x, r.y);
    if (!p)
        return std::nullopt;
    const std::uint64_t stride = buffer.rowStride();

    // One band per 256 Ki samples up to the parallel width, each with its own 32-bit counters
    // (and one more, for the samples the whole-number pass skips).
    const std::size_t bands = static_cast<std::size_t>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({dispatch::defaultWidth(), r.height, (r.width * r.height) >> 18})));
    const std::uint64_t perBand = (r.height + bands - 1) / bands;
    if (perBand * r.width >= (std::uint64_t{1} << 32))
        return std::nullopt;
    std::vector<std::vector<std::uint32_t>> counts;
    try {
        counts.assign(bands, std::vector<std::uint32_t>(bins + 3, 0));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const double last = static_cast<double>(bins + 1);
    const double binsAsDouble = static_cast<double>(bins);
    // Whole-number data with one bin per level: the offset from lo is the bin less one (the
    // division by 1 and the floor change nothing), in float as in double.
    const bool unitBins = !centre && width == 1.0 && whole && bins < (std::uint64_t{1} << 24);
    const float c0 = centre.value_or(0.0f);
    const CountUnitBins countUnit = countUnitBinsKernel();
    pixelbuffer_detail::runBands(r.height, bands, [&](std::uint64_t first, std::uint64_t end) {
        std::uint32_t* c = counts[first / perBand].data();
        for (std::uint64_t j = first; j < end; ++j) {
            const float* row = p + j * stride;
            if (unitBins) {
                countUnit(row, r.width, lo, static_cast<float>(bins), static_cast<std::uint32_t>(bins + 1),
                          c);
                continue;
            }
            const auto countRow = [&](auto sample) {
                for (std::uint64_t i = 0; i < r.width; ++i) {
                    if (!isValidSample(row[i]))
                        continue;
                    // floor(x) + 1 clamped to [0, bins + 1]: below lo is bin 0, x >= bins the last.
                    const double x = (static_cast<double>(sample(row[i])) - lo) / width;
                    std::uint64_t k;
                    if (!(x >= 0))
                        k = 0;
                    else if (x >= binsAsDouble)
                        k = static_cast<std::uint64_t>(last);
                    else
                        k = static_cast<std::uint64_t>(x) + 1;
                    ++c[k];
                }
            };
            if (centre)
                countRow([c0](float v) { return std::fabs(v - c0); });
            else
                countRow([](float v) { return v; });
        }
    });
    std::vector<std::uint64_t> total(bins + 2, 0);
    for (const auto& band : counts)
        for (std::uint64_t k = 0; k < bins + 2; ++k)
            total[k] += band[k];
    std::uint64_t n = 0;
    for (const std::uint64_t c : total)
        n += c;
    if (n == 0)
        return std::nullopt;

    auto half = static_cast<std::int64_t>(n / 2);
    for (std::uint64_t k = 0; k < bins; ++k) {
        half -= static_cast<std::int64_t>(total[k + 1]);
        if (half < 0)
            return static_cast<float>(lo + static_cast<double>(k) * width);
    }
    return hi;
}

// The sum of the squared distances from `centre` of the valid samples of a whole plane, their
// count, and the least and the greatest distance |v - centre| taken in float, read in place: the
// rows are summed in parallel and added in order, so the result does not depend on the number of
// threads.
struct PlaneDeviations {
    double squares = 0;
    std::uint64_t count = 0;
    float least = kLargest;
    float greatest = 0;
};

PlaneDeviations planeDeviations(const PixelBuffer& buffer, float centre) {
    const PixelBuffer::Region r = buffer.regionInRect(buffer.frame());
    PixelBuffer::ReadLock lock(buffer);
    const float* p = r.isEmpty() ? nullptr : buffer.data(r.x, r.y);
    if (!p)
        return {};
    const std::uint64_t stride = buffer.rowStride();
    const std::size_t bands = static_cast<std::size_t>(std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({dispatch::defaultWidth(), r.height, (r.width * r.height) >> 18})));
    std::vector<double> rowSums(r.height, 0.0);
    std::vector<std::uint64_t> rowCounts(r.height, 0);
    std::vector<float> leastOfBand(bands, kLargest);
    std::vector<float> greatestOfBand(bands, 0.0f);
    const std::uint64_t perBand = (r.height + bands - 1) / bands;
    const double c = centre;
    pixelbuffer_detail::runBands(r.height, bands, [&](std::uint64_t first, std::uint64_t end) {
        float least = kLargest;
        float greatest = 0;
        for (std::uint64_t j = first; j < end; ++j) {
            const float* row = p + j * stride;
            double s = 0;
            std::uint64_t valid = 0;
            for (std::uint64_t i = 0; i < r.width; ++i) {
                if (!isValidSample(row[i]))
                    continue;
                const double d = static_cast<double>(row[i]) - c;
                s += d * d;
                ++valid;
                const float a = std::fabs(row[i] - centre);
                least = std::min(least, a);
                greatest = std::max(greatest, a);
            }
            rowSums[j] = s;
            rowCounts[j] = valid;
        }
        leastOfBand[first / perBand] = least;
        greatestOfBand[first / perBand] = greatest;
    });
    PlaneDeviations total;
    for (std::uint64_t j = 0; j < r.height; ++j) {
        total.squares += rowSums[j];
        total.count += rowCounts[j];
    }
    for (std::size_t b = 0; b < bands; ++b) {
        total.least = std::min(total.least, leastOfBand[b]);
        total.greatest = std::max(total.greatest, greatestOfBand[b]);
    }
    return total;
}

// The RMS spread about `centre` of the valid samples of a whole plane (above).
float planeSpreadAbout(const PixelBuffer& buffer, float centre) {
    const PlaneDeviations d = planeDeviations(buffer, centre);
    return d.count > 0 ? static_cast<float>(std::sqrt(d.squares / static_cast<double>(d.count))) : 0.0f;
}

} // namespace

PixelBufferStatistics::PixelBufferStatistics() = default;

PixelBufferStatistics::PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer)
    : PixelBufferStatistics(buffer, buffer ? buffer->frame() : Rect{}) {}

PixelBufferStatistics::PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer, const Rect& bounds,
                                             float saturation)
    : m_pixelBuffer(buffer), m_bounds(bounds), m_saturation(saturation) {
    if (!buffer)
        return;
    // Bounds are canvas coordinates: the whole buffer is its frame, wherever the plane stands.
    const Rect whole = buffer->frame();
    const bool limited = saturation < kAbsentSample;
    if (!limited && bounds == whole)
        return;
    if (bounds == whole) {
        // A level over the whole buffer needs a mask only when some sample exceeds it.
        std::atomic<bool> above{false};
        buffer->rowsInRect(buffer->frame(), true,
                           [&](std::int64_t, std::int64_t, const float* row, std::uint64_t n) {
                               bool any = false;
                               for (std::uint64_t i = 0; i < n; ++i)
                                   any |= row[i] > saturation;
                               if (any)
                                   above.store(true, std::memory_order_relaxed);
                           });
        if (!above.load())
            return;
    }
    m_mask = pixel_masks::initMaskWithPixelBuffer(*buffer, bounds, -kAbsentSample, saturation);
}

PixelBufferStatistics::PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer,
                                             const PixelBufferStatisticsOptions& options)
    : PixelBufferStatistics(buffer, options.bounds.value_or(buffer ? buffer->frame() : Rect{}),
                            static_cast<float>(options.saturation.value_or(kAbsentSample))) {}

PixelBufferStatistics::PixelBufferStatistics(const std::shared_ptr<PixelBuffer>& buffer,
                                             std::shared_ptr<PixelBuffer> mask, float saturation)
    : m_pixelBuffer(buffer), m_bounds(mask ? mask->frame() : Rect{}), m_saturation(saturation),
      m_mask(std::move(mask)) {}

PixelBufferStatisticsClass PixelBufferStatistics::statisticsClass() {
    return [](const std::shared_ptr<PixelBuffer>& buffer, const PixelBufferStatisticsOptions& options) {
        return std::static_pointer_cast<PixelBufferStatisticsProtocol>(
            std::make_shared<PixelBufferStatistics>(buffer, options));
    };
}

std::uint32_t PixelBufferStatistics::bitmask() const {
    std::lock_guard guard(m_mutex);
    return m_bitmask;
}

bool PixelBufferStatistics::initStatistics(std::uint32_t sets) {
    std::lock_guard guard(m_mutex);
    return initStatisticsLocked(sets);
}

template <typename T>
T PixelBufferStatistics::read(std::uint32_t set, const T& value) {
    std::lock_guard guard(m_mutex);
    initStatisticsLocked(set);
    return value;
}

float PixelBufferStatistics::npix() {
    return read(BASIC, m_npix);
}
float PixelBufferStatistics::min() {
    return read(BASIC, m_min);
}
float PixelBufferStatistics::max() {
    return read(BASIC, m_max);
}
float PixelBufferStatistics::sum() {
    return read(BASIC, m_sum);
}
float PixelBufferStatistics::mean() {
    return read(BASIC, m_mean);
}
float PixelBufferStatistics::stdev() {
    return read(STDEV, m_stdev);
}
float PixelBufferStatistics::median() {
    return read(MEDIAN, m_median);
}
float PixelBufferStatistics::mediansigma() {
    return read(MEDIAN, m_mediansigma);
}
float PixelBufferStatistics::mad() {
    return read(MAD, m_mad);
}
float PixelBufferStatistics::hmedian() {
    return read(HMEDIAN, m_hmedian);
}
float PixelBufferStatistics::hmediansigma() {
    std::lock_guard guard(m_mutex);
    initStatisticsLocked(HMEDIAN);
    // Made when first asked for (most callers want the median alone).
    if ((m_bitmask & HMEDIAN) && !m_hmediansigmaMade) {
        const auto buffer = m_pixelBuffer.lock();
        m_hmediansigma = 0;
        if (buffer && m_npix != 0 && m_max != m_min) {
            if (m_hmedianFromPlane)
                m_hmediansigma = planeSpreadAbout(*buffer, m_hmedian);
            else if (makeSampleList(*buffer))
                m_hmediansigma =
                    static_cast<float>(RootMeanSquareAbout(m_pixels.data(), m_pixels.size(), m_hmedian).rms);
        }
        m_hmediansigmaMade = true;
    }
    return m_hmediansigma;
}
float PixelBufferStatistics::hmad() {
    return read(HMAD, m_hmad);
}
float PixelBufferStatistics::hfd() {
    return read(HFD, m_hfd);
}
std::int32_t PixelBufferStatistics::nhfd() {
    return read(HFD, m_nhfd);
}

bool PixelBufferStatistics::isint() {
    std::lock_guard guard(m_mutex);
    return m_isint;
}

bool PixelBufferStatistics::makeSampleList(const PixelBuffer& buffer) {
    if (m_pixelsMade)
        return true;
    const auto interval = signpost("pixels");
    const PixelBuffer& extent = m_mask ? *m_mask : buffer;
    try {
        m_pixels.resize(extent.count());
    } catch (const std::bad_alloc&) {
        devlog::error(QStringLiteral("Statistics sample list not made because memory ran out"));
        m_pixels.clear();
        return false;
    }
    const std::uint64_t n = pixel_buffer_images::compress(buffer, m_pixels, m_mask.get());
    m_pixels.resize(n);
    m_pixelsMade = true;
    return true;
}

void PixelBufferStatistics::computeBasicWithMask(const PixelBuffer& buffer) {
    double npix = 0;
    double sum = 0;
    float lo = kLargest;
    float hi = -kLargest;
    bool whole = true;
    PixelBuffer::enumerateRowPairs(
        m_mask.get(), &buffer,
        [&](std::int64_t, std::int64_t, const float* m, const float* v, std::uint64_t n) {
            // Without branches: the samples at a mask's edge would keep them mispredicted. A
            // sample left out adds 0 and leaves the extremes alone.
            bool fraction = false;
            for (std::uint64_t i = 0; i < n; ++i) {
                const bool counted = m[i] != 0.0f && isValidSample(v[i]);
                const float weight = counted ? m[i] : 0.0f;
                const float value = counted ? v[i] : 0.0f;
                npix += weight;
                sum += static_cast<double>(value) * weight;
                lo = std::min(lo, counted ? value : kLargest);
                hi = std::max(hi, counted ? value : -kLargest);
                fraction = fraction || notWhole(value);
            }
            whole = whole && !fraction;
        });
    m_npix = static_cast<float>(npix);
    m_sum = static_cast<float>(sum);
    m_min = lo;
    m_max = hi;
    m_isint = whole;
    if (npix != 0)
        m_mean = static_cast<float>(sum / npix);
}

void PixelBufferStatistics::computeBasic() {
    const auto buffer = m_pixelBuffer.lock();
    if (!buffer)
        return;
    if (m_mask) {
        computeBasicWithMask(*buffer);
        return;
    }
    // Without a mask the basic values are those of the valid samples of the whole buffer: one
    // parallel pass over the plane, in row bands with their own partial values.
    const PixelBuffer::Region r = buffer->regionInRect(buffer->frame());
    Basic total;
    PixelBuffer::ReadLock lock(*buffer);
    const float* p = r.isEmpty() ? nullptr : buffer->data(r.x, r.y);
    if (p) {
        const std::uint64_t stride = buffer->rowStride();
        const std::size_t bands = pixelbuffer_detail::bandCount(r.width * r.height, r.height);
        std::vector<Basic> partial(std::max<std::size_t>(bands, 1));
        const std::uint64_t perBand = bands > 1 ? (r.height + bands - 1) / bands : r.height;
        pixelbuffer_detail::runBands(r.height, bands, [&](std::uint64_t first, std::uint64_t end) {
            Basic& acc = partial[first / perBand];
            for (std::uint64_t j = first; j < end; ++j) {
                if (acc.isint)
                    accumulateRow<true>(p + j * stride, r.width, acc);
                else
                    accumulateRow<false>(p + j * stride, r.width, acc);
            }
        });
        for (const Basic& b : partial)
            total.merge(b);
    }
    m_npix = static_cast<float>(total.count);
    m_sum = static_cast<float>(total.sum);
    m_min = total.min;
    m_max = total.max;
    m_isint = total.isint;
    if (total.count != 0)
        m_mean = static_cast<float>(total.sum / static_cast<double>(total.count));
}

bool PixelBufferStatistics::initStatisticsLocked(std::uint32_t sets) {
    const auto buffer = m_pixelBuffer.lock();
    if (!buffer)
        return false;
    if ((m_bitmask & sets) == sets)
        return true;

    if (!(m_bitmask & BASIC)) {
        const auto interval = signpost("BASIC");
        m_npix = 0;
        m_sum = 0;
        m_min = kLargest;
        m_max = -kLargest;
        m_isint = true;
        computeBasic();
        if (m_npix == 0) {
            m_isint = false;
            return false;
        }
        m_bitmask |= BASIC;
    }

    const bool spread = m_npix != 0 && m_max != m_min;
    auto wants = [&](Set set) { return (sets & set) && !(m_bitmask & set); };

    if (wants(MEDIAN)) {
        const auto interval = signpost("MEDIAN");
        if (makeSampleList(*buffer)) {
            m_median = FloatMedian(m_pixels.data(), m_pixels.size());
            m_mediansigma =
                static_cast<float>(RootMeanSquareAbout(m_pixels.data(), m_pixels.size(), m_median).rms);
        }
        m_bitmask |= MEDIAN;
    }
    if (wants(MAD)) {
        initStatisticsLocked(MEDIAN);
        const auto interval = signpost("MAD");
        m_mad = spread && makeSampleList(*buffer)
                    ? MedianAbsoluteDeviation(m_pixels.data(), m_pixels.size(), m_median)
                    : 0.0f;
        m_bitmask |= MAD;
    }
    if (wants(HMEDIAN)) {
        const auto interval = signpost("HMEDIAN");
        m_hmedian = 0;
        // Whole-number data gets one bin per level, up to the 65535 bins of other data; a wider
        // integer range (32-bit integer images) would need gigabytes of counters.
        const double range = static_cast<double>(m_max) - m_min;
        const std::uint64_t bins = m_isint && range <= 65535.0 ? static_cast<std::uint64_t>(range) : 65535;
        std::optional<float> direct;
        if (spread && !m_mask)
            direct = planeHistogramMedian(*buffer, bins, m_min, m_max, m_isint);
        m_hmedianFromPlane = direct.has_value();
        m_hmediansigmaMade = false;
        if (direct)
            m_hmedian = *direct;
        else if (spread && makeSampleList(*buffer))
            m_hmedian = HistogramMedian(m_pixels.data(), m_pixels.size(), bins, m_min, m_max);
        else if (!spread && m_npix != 0)
            m_hmedian = m_min; // a flat plane has no histogram to walk: its one level is its median
        m_bitmask |= HMEDIAN;
    }
    if (wants(HMAD)) {
        initStatisticsLocked(HMEDIAN);
        const auto interval = signpost("HMAD");
        m_hmad = 0;
        // A plane without a mask is read in place, in parallel: the extreme deviations, then
        // their histogram (the values of the sample list's way, without the list).
        std::optional<float> direct;
        if (spread && !m_mask) {
            const PlaneDeviations d = planeDeviations(*buffer, m_hmedian);
            if (d.count == 0 || !(d.greatest > d.least))
                direct = 0.0f; // HistogramMedian of no spread
            else
                direct = planeHistogramMedian(*buffer, 65536, d.least, d.greatest, false, m_hmedian);
        }
        if (direct)
            m_hmad = *direct;
        else if (spread && makeSampleList(*buffer)) {
            std::vector<float> deviations;
            try {
                deviations.resize(m_pixels.size());
            } catch (const std::bad_alloc&) {
                devlog::error(QStringLiteral("Histogram MAD not computed because memory ran out"));
            }
            if (!deviations.empty()) {
                float lo = kLargest;
                float hi = -kLargest;
                for (std::size_t i = 0; i < m_pixels.size(); ++i) {
                    const float d = std::fabs(m_pixels[i] - m_hmedian);
                    deviations[i] = d;
                    lo = std::min(lo, d);
                    hi = std::max(hi, d);
                }
                m_hmad = HistogramMedian(deviations.data(), deviations.size(), 65536, lo, hi);
            }
        }
        m_bitmask |= HMAD;
    }
    if (wants(STDEV)) {
        const auto interval = signpost("STDEV");
        m_stdev = 0;
        if (!m_mask) {
            const PlaneDeviations d = planeDeviations(*buffer, m_mean);
            if (d.count >= 2 && d.squares > 0)
                m_stdev = static_cast<float>(std::sqrt(d.squares / static_cast<double>(d.count - 1)));
        } else if (makeSampleList(*buffer)) {
            const std::uint64_t n = m_pixels.size();
            double s = 0;
            for (const float x : m_pixels) {
                const double d = static_cast<double>(x) - m_mean;
                s += d * d;
            }
            if (n >= 2 && s > 0)
                m_stdev = static_cast<float>(std::sqrt(s / static_cast<double>(n - 1)));
        }
        m_bitmask |= STDEV;
    }
    if (wants(HFD)) {
        const auto interval = signpost("HFD");
        // A failed star search measures nothing: 0.
        m_hfd = computeHFD(&m_nhfd).value_or(0.0f);
        m_bitmask |= HFD;
    }
    return true;
}

Expected<float> PixelBufferStatistics::computeHFD(std::int32_t* count) {
    std::lock_guard guard(m_mutex);
    const auto buffer = m_pixelBuffer.lock();
    if (!buffer)
        return 0;
    // The finder reads this object's basic values; it must not own it.
    PeakFinder finder(buffer, std::shared_ptr<PixelBufferStatistics>(std::shared_ptr<void>(), this));
    auto peaks = finder.peaks();
    if (!peaks)
        return fail(peaks.error());
    if (peaks->count() == 0)
        return 0;

    // Peaks are plane indices; the bounds are canvas coordinates.
    const double x0 = static_cast<double>(buffer->x0());
    const double y0 = static_cast<double>(buffer->y0());
    std::vector<Point> inside;
    for (std::uint64_t i = 0; i < peaks->count(); ++i) {
        const Point p = peaks->points()[i];
        const double x = p.x + x0;
        const double y = p.y + y0;
        if (x >= m_bounds.minX() && x < m_bounds.maxX() && y >= m_bounds.minY() && y < m_bounds.maxY())
            inside.push_back(p);
    }
    PixelBuffer::ReadLock lock(*buffer);
    const float* data = buffer->data();
    std::vector<float> diameters;
    if (data && !inside.empty()) {
        std::vector<double> measured(inside.size(), -1);
        dispatch::concurrentPerform(inside.size(), [&](std::size_t i) {
            HalfFluxMeasurement m;
            if (MeasureHalfFluxDiameter(static_cast<std::int64_t>(inside[i].x),
                                        static_cast<std::int64_t>(inside[i].y), data, buffer->width(),
                                        buffer->height(), buffer->rowStride(), m))
                measured[i] = m.hfd;
        });
        for (const double d : measured)
            if (d >= 0)
                diameters.push_back(static_cast<float>(d));
    }
    if (count)
        *count = static_cast<std::int32_t>(diameters.size());
    return diameters.empty() ? 0.0f : FloatMedian(diameters.data(), diameters.size());
}

} // namespace nl
