#include "image/StatisticsFunctions.h"

#include "platform/DeveloperLog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl {

namespace {

// Small counts: an insertion sort of at most 25 values leaves the median in place.
void sortSmall(float* a, std::uint64_t n) {
    for (std::uint64_t i = 1; i < n; ++i) {
        const float v = a[i];
        std::uint64_t j = i;
        while (j > 0 && v < a[j - 1]) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

// The order of floats as unsigned integers: negative values with all bits flipped, the others
// with the sign bit set.
inline std::uint32_t orderKey(float v) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return bits ^ (static_cast<std::uint32_t>(std::bit_cast<std::int32_t>(bits) >> 31) | 0x80000000u);
}

inline float fromOrderKey(std::uint32_t key) {
    return std::bit_cast<float>(key ^ ((key >> 31) != 0 ? 0x80000000u : 0xFFFFFFFFu));
}

// Up to this many values are selected by their keys in a buffer on the stack.
constexpr std::uint64_t kRadixLimit = 4096;

// Moves the keys of `from` whose digit ((key >> shift) & digits) is `bucket` to the front of
// `work`, in their order, and gives their number. `work` may be `from` itself: no key is written
// before it is read.
std::uint64_t keepBucketPlain(const std::uint32_t* from, std::uint64_t m, int shift, std::uint32_t digits,
                              std::uint32_t bucket, std::uint32_t* work) {
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < m; ++i) {
        const std::uint32_t key = from[i];
        work[kept] = key;
        kept += ((key >> shift) & digits) == bucket ? 1 : 0;
    }
    return kept;
}

#if defined(__x86_64__)
// Sixteen keys at a time, packed in a register and stored whole (a store of only the kept keys is
// slow on some processors): the slots past the kept ones that this writes lie no further on than
// the sixteen keys just read, and are written again or left unused.
__attribute__((target("avx512f"))) std::uint64_t keepBucketWide(const std::uint32_t* from, std::uint64_t m,
                                                                int shift, std::uint32_t digits,
                                                                std::uint32_t bucket, std::uint32_t* work) {
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(digits));
    const __m512i wanted = _mm512_set1_epi32(static_cast<int>(bucket));
    const __m128i count = _mm_cvtsi32_si128(shift);
    // The zero-masked shift: the unmasked one starts from an undefined register, which GCC 12
    // reports as maybe used uninitialised.
    const __mmask16 all = 0xFFFF;
    std::uint64_t kept = 0, i = 0;
    for (; i + 16 <= m; i += 16) {
        const __m512i keys = _mm512_loadu_si512(from + i);
        const __mmask16 hit =
            _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_maskz_srl_epi32(all, keys, count), mask), wanted);
        _mm512_storeu_si512(work + kept, _mm512_maskz_compress_epi32(hit, keys));
        kept += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(hit)));
    }
    for (; i < m; ++i) {
        const std::uint32_t key = from[i];
        work[kept] = key;
        kept += ((key >> shift) & digits) == bucket ? 1 : 0;
    }
    return kept;
}
#endif

std::uint64_t keepBucket(const std::uint32_t* from, std::uint64_t m, int shift, std::uint32_t digits,
                         std::uint32_t bucket, std::uint32_t* work) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx512f");
    if (wide)
        return keepBucketWide(from, m, shift, digits, bucket, work);
#endif
    return keepBucketPlain(from, m, shift, digits, bucket, work);
}

// The keys at index k and, with `next`, at index k + 1 of the sorted keys, by their bits eight
// at a time from the highest bit in which they differ: each round counts the next eight bits,
// keeps the keys of the bucket that holds index k and moves on. When index k + 1 falls in a later
// bucket than index k, the two are the largest key of the one bucket and the smallest of the
// next non-empty one, found in one more pass. No comparison branches on the data, which makes it
// several times faster than partitioning for the few hundred values of a star's annulus.
// `keys` holds the n keys, `anyBits` and `allBits` the bitwise or and and of them (a bit set in
// the one and not the other is a bit in which keys differ); `work` is scratch for as many.
std::uint32_t radixSelect(const std::uint32_t* keys, std::uint32_t* work, std::uint64_t n, std::uint64_t k,
                          std::uint32_t anyBits, std::uint32_t allBits, std::uint32_t* next) {
    if (anyBits == allBits) {
        if (next)
            *next = keys[0];
        return keys[0];
    }
    // Bits above `top` are the same in every key.
    int top = 31 - std::countl_zero(anyBits ^ allBits);
    std::uint64_t m = n;
    const std::uint32_t* from = keys;
    for (;;) {
        const int shift = std::max(top - 7, 0);
        const std::uint32_t digits = (2u << (top - shift)) - 1;
        // Counted in four tables, one for every fourth key: most keys of a sky cell fall into
        // one or two buckets, and one table would make each count wait for the one before.
        std::uint32_t tables[4][256] = {};
        std::uint64_t i = 0;
        for (; i + 4 <= m; i += 4) {
            ++tables[0][(from[i] >> shift) & digits];
            ++tables[1][(from[i + 1] >> shift) & digits];
            ++tables[2][(from[i + 2] >> shift) & digits];
            ++tables[3][(from[i + 3] >> shift) & digits];
        }
        for (; i < m; ++i)
            ++tables[0][(from[i] >> shift) & digits];
        std::uint32_t* counts = tables[0];
        for (std::uint32_t b = 0; b <= digits; ++b)
            counts[b] += tables[1][b] + tables[2][b] + tables[3][b];
        std::uint32_t bucket = 0;
        while (k >= counts[bucket])
            k -= counts[bucket++];
        if (next && k + 1 == counts[bucket]) {
            // Index k + 1 opens the next non-empty bucket.
            std::uint32_t following = bucket + 1;
            while (counts[following] == 0)
                ++following;
            std::uint32_t largest = 0, smallest = 0xFFFFFFFFu;
            for (std::uint64_t i = 0; i < m; ++i) {
                const std::uint32_t key = from[i];
                const std::uint32_t digit = (key >> shift) & digits;
                largest = digit == bucket ? std::max(largest, key) : largest;
                smallest = digit == following ? std::min(smallest, key) : smallest;
            }
            *next = smallest;
            return largest;
        }
        m = keepBucket(from, m, shift, digits, bucket, work);
        from = work;
        if (shift == 0 || m == 1) {
            // Every key left is the same (m == 1 and index k + 1 here cannot both hold).
            if (next)
                *next = work[0];
            return work[0];
        }
        top = shift - 1;
    }
}

} // namespace

float QuickSelectFloat(float* a, std::uint64_t n, std::uint64_t k) {
    if (n == 0 || k >= n)
        return 0.0f;
    std::uint64_t l = 0;
    std::uint64_t ir = n - 1;
    for (;;) {
        if (ir <= l + 1) {
            if (ir == l + 1 && a[ir] < a[l])
                std::swap(a[l], a[ir]);
            return a[k];
        }
        // Median of three: a[l] <= a[l + 1] <= a[ir], the middle one is the pivot and the
        // outer two are sentinels for the scans below.
        const std::uint64_t mid = (l + ir) >> 1;
        std::swap(a[mid], a[l + 1]);
        if (a[l] > a[ir])
            std::swap(a[l], a[ir]);
        if (a[l + 1] > a[ir])
            std::swap(a[l + 1], a[ir]);
        if (a[l] > a[l + 1])
            std::swap(a[l], a[l + 1]);
        std::uint64_t i = l + 1;
        std::uint64_t j = ir;
        const float pivot = a[l + 1];
        for (;;) {
            do
                ++i;
            while (a[i] < pivot);
            do
                --j;
            while (a[j] > pivot);
            if (j < i)
                break;
            std::swap(a[i], a[j]);
        }
        a[l + 1] = a[j];
        a[j] = pivot;
        if (j >= k)
            ir = j - 1;
        if (j <= k)
            l = i;
    }
}

float FloatMedian(float* a, std::uint64_t n) {
    if (n == 0)
        return 0.0f;
    if (n == 1)
        return a[0];
    if (n == 2)
        return (a[0] + a[1]) / 2.0f;
    const std::uint64_t half = n / 2;
    if (n <= 9 || n == 25) {
        sortSmall(a, n);
        return n % 2 ? a[half] : (a[half - 1] + a[half]) / 2.0f;
    }
    if (n <= kRadixLimit) {
        std::uint32_t keys[kRadixLimit], work[kRadixLimit];
        std::uint32_t anyBits = 0, allBits = 0xFFFFFFFFu;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint32_t key = orderKey(a[i]);
            keys[i] = key;
            anyBits |= key;
            allBits &= key;
        }
        if (n % 2)
            return fromOrderKey(radixSelect(keys, work, n, half, anyBits, allBits, nullptr));
        // The two middle values in one selection.
        std::uint32_t upperKey = 0;
        const std::uint32_t lowerKey = radixSelect(keys, work, n, half - 1, anyBits, allBits, &upperKey);
        return (fromOrderKey(lowerKey) + fromOrderKey(upperKey)) / 2.0f;
    }
    const float upper = QuickSelectFloat(a, n, half);
    if (n % 2)
        return upper;
    // After the selection the first n/2 values are the smaller ones: the lower middle value is
    // their largest.
    const float lower = *std::max_element(a, a + half);
    return (lower + upper) / 2.0f;
}

namespace {

// The median of n > kRadixLimit values given by their order keys (keyAt(i) for i < n), as
// FloatMedian gives it of the values. The keys counted by their upper 16 bits; then the keys of
// the one or two buckets that hold the middle indices (consecutive indices: any bucket between
// them is empty) gathered and selected among. Scratch in proportion to those buckets only: fresh
// memory of the array's size would cost more to touch than the counting.
template <typename KeyAt>
float medianOfKeysByCounting(std::uint64_t n, const KeyAt& keyAt) {
    std::vector<std::uint32_t> counts(std::size_t{1} << 16, 0);
    for (std::uint64_t i = 0; i < n; ++i)
        ++counts[keyAt(i) >> 16];
    const std::uint64_t half = n / 2;
    const std::uint64_t first = n % 2 ? half : half - 1; // the lower middle index
    std::uint64_t below = 0;
    std::uint32_t low = 0;
    while (below + counts[low] <= first)
        below += counts[low++];
    std::uint32_t high = low;
    std::uint64_t through = below + counts[low];
    while (through <= half)
        through += counts[++high];
    std::vector<std::uint32_t> keys;
    try {
        keys.reserve(through - below);
    } catch (const std::bad_alloc&) {
        devlog::error(QStringLiteral("Median not computed because memory ran out"));
        return 0.0f;
    }
    std::uint32_t anyBits = 0, allBits = 0xFFFFFFFFu;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t key = keyAt(i);
        if ((key >> 16) - low <= high - low) {
            keys.push_back(key);
            anyBits |= key;
            allBits &= key;
        }
    }
    std::vector<std::uint32_t> work(keys.size());
    const std::uint64_t k = first - below;
    if (n % 2)
        return fromOrderKey(radixSelect(keys.data(), work.data(), keys.size(), k, anyBits, allBits, nullptr));
    std::uint32_t upperKey = 0;
    const std::uint32_t lowerKey =
        radixSelect(keys.data(), work.data(), keys.size(), k, anyBits, allBits, &upperKey);
    return (fromOrderKey(lowerKey) + fromOrderKey(upperKey)) / 2.0f;
}

// The order keys of an array's values (`deviation` false) or of their distances from `centre`,
// |value − centre| taken in float.
struct ArrayKeys {
    const float* a;
    bool deviation = false;
    float centre = 0;

    std::uint32_t operator()(std::uint64_t i) const {
        return orderKey(deviation ? std::fabs(a[i] - centre) : a[i]);
    }

    // The number of keys below lowKey; the keys k with k − lowKey ≤ span appended to `kept`.
    std::uint64_t countBelowAndGather(std::uint64_t n, std::uint32_t lowKey, std::uint32_t span,
                                      std::vector<std::uint32_t>& kept) const;
};

std::uint64_t gatherPlain(const ArrayKeys& keys, std::uint64_t from, std::uint64_t n, std::uint32_t lowKey,
                          std::uint32_t span, std::vector<std::uint32_t>& kept) {
    std::uint64_t below = 0;
    for (std::uint64_t i = from; i < n; ++i) {
        const std::uint32_t key = keys(i);
        below += key < lowKey ? 1 : 0;
        if (key - lowKey <= span)
            kept.push_back(key);
    }
    return below;
}

#if defined(__x86_64__)
// Eight keys at a time: the keys, the distances and both tests on vectors (the float difference
// and magnitude as the plain form takes them); most groups keep no key.
__attribute__((target("avx2"))) std::uint64_t gatherWide(const ArrayKeys& keys, std::uint64_t n,
                                                         std::uint32_t lowKey, std::uint32_t span,
                                                         std::vector<std::uint32_t>& kept) {
    const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 centre = _mm256_set1_ps(keys.centre);
    // Unsigned comparisons as signed ones of the keys with the top bit flipped.
    const __m256i low = _mm256_set1_epi32(static_cast<int>(lowKey ^ 0x80000000u));
    const __m256i wide = _mm256_set1_epi32(static_cast<int>(span ^ 0x80000000u));
    const __m256i lowPlain = _mm256_set1_epi32(static_cast<int>(lowKey));
    std::uint64_t below = 0;
    std::uint64_t i = 0;
    alignas(32) std::uint32_t group[8];
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(keys.a + i);
        if (keys.deviation)
            v = _mm256_and_ps(_mm256_sub_ps(v, centre), magnitude);
        const __m256i bits = _mm256_castps_si256(v);
        const __m256i key = _mm256_xor_si256(bits, _mm256_or_si256(_mm256_srai_epi32(bits, 31), top));
        const __m256i under = _mm256_cmpgt_epi32(low, _mm256_xor_si256(key, top));
        const __m256i outside =
            _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_sub_epi32(key, lowPlain), top), wide);
        below += static_cast<std::uint64_t>(
            std::popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(under)))));
        auto inside = static_cast<unsigned>(~_mm256_movemask_ps(_mm256_castsi256_ps(outside)) & 0xFF);
        if (inside == 0)
            continue;
        _mm256_store_si256(reinterpret_cast<__m256i*>(group), key);
        for (; inside != 0; inside &= inside - 1)
            kept.push_back(group[std::countr_zero(inside)]);
    }
    return below + gatherPlain(keys, i, n, lowKey, span, kept);
}
#endif

std::uint64_t ArrayKeys::countBelowAndGather(std::uint64_t n, std::uint32_t lowKey, std::uint32_t span,
                                             std::vector<std::uint32_t>& kept) const {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide)
        return gatherWide(*this, n, lowKey, span, kept);
#endif
    return gatherPlain(*this, 0, n, lowKey, span, kept);
}

// Scratch that each thread keeps for medianOfKeysFromSample: fresh memory for every median
// would cost more to fault in than the selection. Up to kKeptScratch keys stay held.
struct SampledMedianScratch {
    static constexpr std::size_t kKeptScratch = std::size_t{1} << 16;
    std::vector<std::uint32_t> sample, scratch, kept, work;

    void release() {
        if (kept.capacity() > kKeptScratch)
            kept = {};
        if (work.capacity() > kKeptScratch)
            work = {};
    }
};

// The same median in one pass over the values, guided by a spread-out sample of them: the
// sample's keys a few of its standard errors below and above the middle bound the keys that
// are gathered (a few per cent of them, selected among) and the keys below are counted. When
// the middle indices are not among the gathered keys (the sample misled), nothing: the caller
// counts.
template <typename KeyAt>
std::optional<float> medianOfKeysFromSample(std::uint64_t n, const KeyAt& keyAt) {
    constexpr std::uint64_t kSample = 1 << 15;
    thread_local SampledMedianScratch buffers;
    struct Release {
        SampledMedianScratch& b;
        ~Release() { b.release(); }
    } release{buffers};
    const std::uint64_t step = std::max<std::uint64_t>(1, n / kSample);
    const std::uint64_t m = (n + step - 1) / step;
    std::vector<std::uint32_t>& sample = buffers.sample;
    std::vector<std::uint32_t>& scratch = buffers.scratch;
    sample.resize(m);
    scratch.resize(m);
    std::uint32_t anyBits = 0, allBits = 0xFFFFFFFFu;
    for (std::uint64_t j = 0; j < m; ++j) {
        const std::uint32_t key = keyAt(j * step);
        sample[j] = key;
        anyBits |= key;
        allBits &= key;
    }
    const std::uint64_t half = n / 2;
    const std::uint64_t first = n % 2 ? half : half - 1; // the lower middle index
    // The rank in the sample of the middle has a standard error of √m / 2: six of them either way.
    const auto margin = static_cast<std::uint64_t>(3 * std::sqrt(static_cast<double>(m))) + 1;
    const std::uint64_t rankLow = first * m / n;
    const std::uint64_t rankHigh = half * m / n + 1;
    const bool openBelow = rankLow < margin;
    const bool openAbove = rankHigh + margin >= m;
    const std::uint32_t lowKey = openBelow ? 0
                                           : radixSelect(sample.data(), scratch.data(), m, rankLow - margin,
                                                         anyBits, allBits, nullptr);
    const std::uint32_t highKey = openAbove ? 0xFFFFFFFFu
                                            : radixSelect(sample.data(), scratch.data(), m, rankHigh + margin,
                                                          anyBits, allBits, nullptr);
    // The keys below lowKey counted and those in [lowKey, highKey] kept.
    std::vector<std::uint32_t>& kept = buffers.kept;
    kept.clear();
    const std::uint64_t below = keyAt.countBelowAndGather(n, lowKey, highKey - lowKey, kept);
    anyBits = 0;
    allBits = 0xFFFFFFFFu;
    if (below > first || below + kept.size() <= half)
        return std::nullopt;
    for (const std::uint32_t key : kept) {
        anyBits |= key;
        allBits &= key;
    }
    std::vector<std::uint32_t>& work = buffers.work;
    work.resize(kept.size());
    const std::uint64_t k = first - below;
    if (n % 2)
        return fromOrderKey(radixSelect(kept.data(), work.data(), kept.size(), k, anyBits, allBits, nullptr));
    std::uint32_t upperKey = 0;
    const std::uint32_t lowerKey =
        radixSelect(kept.data(), work.data(), kept.size(), k, anyBits, allBits, &upperKey);
    return (fromOrderKey(lowerKey) + fromOrderKey(upperKey)) / 2.0f;
}

template <typename KeyAt>
float medianOfKeys(std::uint64_t n, const KeyAt& keyAt) {
    try {
        if (const std::optional<float> median = medianOfKeysFromSample(n, keyAt))
            return *median;
    } catch (const std::bad_alloc&) {
        // The kept keys could not grow: counting needs less.
    }
    return medianOfKeysByCounting(n, keyAt);
}

} // namespace

float MedianByCounting(const float* a, std::uint64_t n) {
    if (n <= kRadixLimit) {
        float copy[kRadixLimit];
        std::copy(a, a + n, copy);
        return FloatMedian(copy, n);
    }
    return medianOfKeys(n, ArrayKeys{a});
}

float MedianDeviationByCounting(const float* a, std::uint64_t n, float centre) {
    if (n <= kRadixLimit) {
        float deviations[kRadixLimit];
        for (std::uint64_t i = 0; i < n; ++i)
            deviations[i] = std::fabs(a[i] - centre);
        return FloatMedian(deviations, n);
    }
    return medianOfKeys(n, ArrayKeys{a, true, centre});
}

float FloatMean(const float* a, std::uint64_t n) {
    if (n == 0)
        return 0.0f;
    double sum = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        sum += a[i];
    return static_cast<float>(sum / static_cast<double>(n));
}

RootMeanSquare RootMeanSquareAbout(const float* a, std::uint64_t n, float centre) {
    double s = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - centre;
        s += d * d;
    }
    const double meanSquare = s / static_cast<double>(n); // NaN for n = 0
    return {std::sqrt(meanSquare), meanSquare};
}

float MedianAbsoluteDeviation(const float* a, std::uint64_t n, float centre) {
    if (n == 0)
        return 0.0f;
    std::unique_ptr<float[]> deviations(new (std::nothrow) float[n]);
    if (!deviations) {
        devlog::error(QStringLiteral("Median absolute deviation not computed because memory ran out"));
        return 0.0f;
    }
    for (std::uint64_t i = 0; i < n; ++i)
        deviations[i] = std::fabs(a[i] - centre);
    return FloatMedian(deviations.get(), n);
}

float HistogramMedian(const float* a, std::uint64_t n, std::uint64_t bins, float lo, float hi) {
    const double width = (static_cast<double>(hi) - lo) / static_cast<double>(bins);
    if (bins == 0 || !(width > 0) || !std::isfinite(width) ||
        bins > std::numeric_limits<std::uint64_t>::max() - 2)
        return 0.0f;
    std::unique_ptr<std::uint64_t[]> counts(new (std::nothrow) std::uint64_t[bins + 2]());
    if (!counts) {
        devlog::error(QStringLiteral("Histogram median not computed because memory ran out"));
        return 0.0f;
    }
    // Bin 0 lies below lo, bins 1 … bins over [lo, hi), bin bins + 1 from hi up; values outside
    // fall into the end bins.
    const double last = static_cast<double>(bins + 1);
    for (std::uint64_t i = 0; i < n; ++i) {
        const double position = std::floor((static_cast<double>(a[i]) - lo) / width) + 1.0;
        const double clamped = position > 0 ? (position < last ? position : last) : 0.0; // NaN: bin 0
        ++counts[static_cast<std::uint64_t>(clamped)];
    }
    auto half = static_cast<std::int64_t>(n / 2);
    for (std::uint64_t k = 0; k < bins; ++k) {
        half -= static_cast<std::int64_t>(counts[k + 1]);
        if (half < 0)
            return static_cast<float>(lo + static_cast<double>(k) * width);
    }
    return hi;
}

double WeightedMedian(const float* values, const float* weights, std::uint64_t* indices, std::uint64_t n) {
    double total = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        total += weights[i];
    if (total == 0 || n == 0)
        return 0.0;
    std::iota(indices, indices + n, std::uint64_t{0});
    // NaN values sort last, so that the order stays a strict weak ordering.
    std::sort(indices, indices + n, [values](std::uint64_t a, std::uint64_t b) {
        const float va = values[a];
        const float vb = values[b];
        if (std::isnan(va))
            return false;
        return std::isnan(vb) || va < vb;
    });
    const double half = total / 2.0;
    double remaining = total;
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::uint64_t i = indices[s];
        remaining -= weights[i];
        if (remaining > half)
            continue;
        if (remaining < half)
            return values[i];
        // Exactly half the weight lies above: the mean with the next value that has weight.
        for (std::uint64_t t = s + 1; t < n; ++t) {
            const std::uint64_t next = indices[t];
            if (weights[next] != 0)
                return (static_cast<double>(values[i]) + values[next]) / 2.0;
        }
        return values[i];
    }
    return values[indices[n - 1]];
}

} // namespace nl
