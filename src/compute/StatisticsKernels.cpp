#include "compute/StatisticsKernels.h"

#include "compute/SampleVectors.h"
#include "image/StatisticsFunctions.h"
#include "platform/device/Library.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nl {

namespace {

using device::Band;
using device::BandFunction;
using device::float4;
using device::int4;
using device::PixelFormat;
using device::TextureRows;

// --- basic_statistics

struct Rectangle32 {
    std::int32_t x, y, width, height;
};

struct GroupRecord {
    float4 minimum, maximum, mean, integer, count;
};
static_assert(sizeof(GroupRecord) == 80);

// Running values of one group, per lane.
struct LaneAccumulator {
    float4 minimum = float4{1, 1, 1, 1} * std::numeric_limits<float>::infinity();
    float4 maximum = -float4{1, 1, 1, 1} * std::numeric_limits<float>::infinity();
    double sum[4] = {0, 0, 0, 0};
    std::int64_t count[4] = {0, 0, 0, 0};
    int4 notInteger = int4{0, 0, 0, 0};
};

// Whole numbers among valid samples: every float of magnitude 2^23 or more is whole; below it
// adding and taking away 2^23 rounds the magnitude to a whole number, which leaves it unchanged
// exactly when it was whole.
inline int4 wholeNumbers(float4, int4 magnitudeBits) {
    const float4 magnitude = std::bit_cast<float4>(magnitudeBits);
    const float4 shift = float4{1, 1, 1, 1} * 0x1p23f;
    return ((magnitude + shift) - shift == magnitude) | (magnitudeBits >= kTwoTo23Bits);
}

// One texel from four floats that need not sit on a vector boundary: a gray row viewed four
// samples at a time starts wherever its row or rectangle starts.
inline float4 loadTexel(const float* p) {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Texels of one row (or any run of four-float texels), lane by lane, into the accumulator. The sum is
// kept in float over blocks of 256 texels and then added in double. Invalid lanes are masked to
// 0 for the sum and to ±inf for the extremes; the whole-number test stops once every lane has
// shown a fraction.
template <bool TestWhole>
inline void accumulateBlock(const float* p, std::uint64_t start, std::uint64_t end, float4& minimum,
                            float4& maximum, float4& sum, int4& count, int4& notInteger) {
    const int4 inf = std::bit_cast<int4>(float4{1, 1, 1, 1} * std::numeric_limits<float>::infinity());
    const int4 negativeInf = inf | std::numeric_limits<std::int32_t>::min();
    // Two texels per step into two sets of extremes and sums, so that the dependency chains of
    // neighbouring texels overlap.
    float4 minimum2 = minimum, maximum2 = maximum, sum2 = float4{0, 0, 0, 0};
    auto one = [&](const float4 v, float4& lo, float4& hi, float4& total) {
        const int4 bits = std::bit_cast<int4>(v);
        const int4 magnitude = bits & kMagnitudeMask;
        const int4 valid = magnitude <= kValidLimitBits;
        const int4 kept = bits & valid;
        lo = laneMin(std::bit_cast<float4>(kept | (inf & ~valid)), lo);
        hi = laneMax(std::bit_cast<float4>(kept | (negativeInf & ~valid)), hi);
        total += std::bit_cast<float4>(kept);
        count -= valid;
        if constexpr (TestWhole)
            notInteger |= valid & ~wholeNumbers(v, magnitude);
    };
    std::uint64_t x = start;
    for (; x + 2 <= end; x += 2) {
        __builtin_prefetch(p + 4 * (x + 64));
        one(loadTexel(p + 4 * x), minimum, maximum, sum);
        one(loadTexel(p + 4 * (x + 1)), minimum2, maximum2, sum2);
    }
    if (x < end)
        one(loadTexel(p + 4 * x), minimum, maximum, sum);
    minimum = laneMin(minimum, minimum2);
    maximum = laneMax(maximum, maximum2);
    sum += sum2;
}

inline void accumulateTexels(const float* p, std::uint64_t n, LaneAccumulator& acc) {
    float4 minimum = acc.minimum, maximum = acc.maximum;
    int4 notInteger = acc.notInteger;
    for (std::uint64_t start = 0; start < n; start += 256) {
        const std::uint64_t end = std::min(n, start + 256);
        float4 sum = float4{0, 0, 0, 0};
        int4 count = int4{0, 0, 0, 0};
        if ((notInteger[0] & notInteger[1] & notInteger[2] & notInteger[3]) != 0)
            accumulateBlock<false>(p, start, end, minimum, maximum, sum, count, notInteger);
        else
            accumulateBlock<true>(p, start, end, minimum, maximum, sum, count, notInteger);
        for (int c = 0; c < 4; ++c) {
            acc.sum[c] += sum[c];
            acc.count[c] += count[c];
        }
    }
    acc.minimum = minimum;
    acc.maximum = maximum;
    acc.notInteger = notInteger;
}

// One gray row: four neighbouring samples per vector, all of them lane 0; the tail is padded
// with NaN, which is not counted. Lanes 1 to 3 of the accumulator hold the partial results of
// positions 1 to 3 until grayFinish() folds them into lane 0.
inline void accumulateGray(const float* p, std::uint64_t n, LaneAccumulator& acc) {
    const std::uint64_t whole = n / 4 * 4;
    accumulateTexels(p, whole / 4, acc);
    if (whole < n) {
        float4 tail = float4{1, 1, 1, 1} * std::numeric_limits<float>::quiet_NaN();
        for (std::uint64_t i = whole; i < n; ++i)
            tail[i - whole] = p[i];
        accumulateTexels(reinterpret_cast<const float*>(&tail), 1, acc);
    }
}

// Folds the four positions of a gray accumulator into lane 0 and sets lanes 1 to 3 to what a
// one-channel texture reads there: 0, 0 and 1 for every texel.
inline void grayFinish(LaneAccumulator& acc, std::int64_t texels) {
    LaneAccumulator out;
    std::int64_t count = 0;
    double sum = 0;
    bool notInteger = false;
    float minimum = std::numeric_limits<float>::infinity(), maximum = -minimum;
    for (int i = 0; i < 4; ++i) {
        count += acc.count[i];
        sum += acc.sum[i];
        notInteger = notInteger || acc.notInteger[i] != 0;
        minimum = std::min(minimum, acc.minimum[i]);
        maximum = std::max(maximum, acc.maximum[i]);
    }
    out.minimum = float4{minimum, 0, 0, 1};
    out.maximum = float4{maximum, 0, 0, 1};
    out.sum[0] = sum;
    out.sum[3] = double(texels);
    out.count[0] = count;
    out.count[1] = out.count[2] = out.count[3] = texels;
    out.notInteger = int4{notInteger ? -1 : 0, 0, 0, 0};
    acc = out;
}

GroupRecord recordOf(const LaneAccumulator& acc) {
    GroupRecord r;
    const float pattern = noDataValue();
    for (int c = 0; c < 4; ++c) {
        const bool counted = acc.count[c] > 0;
        r.minimum[c] = counted ? acc.minimum[c] : pattern;
        r.maximum[c] = counted ? acc.maximum[c] : pattern;
        r.mean[c] = counted ? float(acc.sum[c] / double(acc.count[c])) : pattern;
        r.integer[c] = acc.notInteger[c] != 0 ? 0.0f : -1.0f;
        r.count[c] = float(acc.count[c]);
    }
    return r;
}

Expected<BandFunction> basicStatistics(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0);
    const Rectangle32* rect = a.argument<Rectangle32>(0);
    const std::span<std::byte> out = a.mutableBytes(1);
    if (!in || !rect)
        return fail(
            device::kernelError("basic_statistics", QStringLiteral("needs an input and a rectangle")));
    if (out.size() < a.threadgroups.width * sizeof(GroupRecord))
        return fail(device::kernelError("basic_statistics", QStringLiteral("result buffer too short")));
    // The zero rectangle is the whole texture; any other is cut to it.
    std::int64_t x0 = 0, y0 = 0, x1 = std::int64_t(in.width), y1 = std::int64_t(in.height);
    if (rect->x != 0 || rect->y != 0 || rect->width != 0 || rect->height != 0) {
        x0 = std::clamp<std::int64_t>(rect->x, 0, x1);
        y0 = std::clamp<std::int64_t>(rect->y, 0, y1);
        x1 = std::clamp<std::int64_t>(std::int64_t(rect->x) + std::max(rect->width, 0), x0, x1);
        y1 = std::clamp<std::int64_t>(std::int64_t(rect->y) + std::max(rect->height, 0), y0, y1);
    }
    auto* records = reinterpret_cast<GroupRecord*>(out.data());
    return BandFunction([=](const Band& band) {
        std::vector<float4> scratch;
        for (std::uint64_t g = band.groupX0; g < band.groupX1; ++g) {
            LaneAccumulator acc;
            // Threads are rows: the group's rows inside the rectangle.
            const std::int64_t r0 = std::max<std::int64_t>(std::int64_t(band.groupXBegin(g)), y0);
            const std::int64_t r1 = std::min<std::int64_t>(std::int64_t(band.groupXEnd(g)), y1);
            const std::uint64_t n = std::uint64_t(x1 - x0);
            for (std::int64_t y = r0; y < r1 && n > 0; ++y) {
                switch (in.format) {
                case PixelFormat::R32Float:
                    accumulateGray(in.row<float>(std::uint64_t(y)) + x0, n, acc);
                    break;
                case PixelFormat::RGBA32Float:
                    accumulateTexels(reinterpret_cast<const float*>(in.row<float4>(std::uint64_t(y)) + x0), n, acc);
                    break;
                default:
                    scratch.resize(n);
                    device::loadRow(in, std::uint64_t(y), std::uint64_t(x0), n, scratch.data());
                    accumulateTexels(reinterpret_cast<const float*>(scratch.data()), n, acc);
                    break;
                }
            }
            if (in.format == PixelFormat::R32Float)
                grayFinish(acc, std::max<std::int64_t>(r1 - r0, 0) * std::int64_t(n));
            records[g] = recordOf(acc);
        }
    });
}

// --- histogram

Expected<BandFunction> histogram(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0);
    const HistogramArguments* args = a.argument<HistogramArguments>(0);
    const std::span<std::byte> out = a.mutableBytes(1);
    if (!in || !args || args->bins == 0)
        return fail(device::kernelError("histogram", QStringLiteral("needs an input and a range")));
    const std::uint32_t channels = in.format == PixelFormat::R32Float ? 1 : 3;
    const std::uint32_t bins = args->bins;
    if (out.size() < std::size_t(channels) * bins * sizeof(std::uint32_t))
        return fail(device::kernelError("histogram", QStringLiteral("result buffer too short")));
    std::memset(out.data(), 0, std::size_t(channels) * bins * sizeof(std::uint32_t));
    auto* result = reinterpret_cast<std::uint32_t*>(out.data());
    const float minimum = args->minimum, threshold = args->threshold;
    const float range = args->maximum - args->minimum;
    const float scale = range > 0 ? float(bins) / range : 0.0f;
    const float last = float(bins - 1);
    auto merge = std::make_shared<std::mutex>();

    return BandFunction([=](const Band& band) {
        // One spare slot after each channel's bins takes the samples that are not counted, so
        // that the colour loop has no branch per sample.
        const std::size_t perChannel = std::size_t(bins) + 1;
        std::vector<std::uint32_t> local(std::size_t(channels) * perChannel, 0);
        // NaN fails the threshold test; NaN positions (from inf × 0) land in bin 0.
        auto binOf = [&](float v) -> std::uint32_t {
            const float f = (v - minimum) * scale;
            return f > 0 ? (f < last ? std::uint32_t(f) : bins - 1) : 0;
        };
        const float4 lo = float4{1, 1, 1, 1} * minimum, factor = float4{1, 1, 1, 1} * scale;
        const float4 top = float4{1, 1, 1, 1} * last, floor = float4{1, 1, 1, 1} * threshold;
        const int4 spare = int4{1, 1, 1, 1} * std::int32_t(bins);
        const std::uint64_t x0 = std::min(band.xBegin(), in.width), x1 = std::min(band.xEnd(), in.width);
        const std::uint64_t y1 = std::min(band.yEnd(), in.height);
        std::vector<float4> scratch;
        for (std::uint64_t y = band.yBegin(); y < y1 && x0 < x1; ++y) {
            if (in.format == PixelFormat::R32Float) {
                const float* p = in.row<float>(y);
                for (std::uint64_t x = x0; x < x1; ++x) {
                    __builtin_prefetch(p + x + 256);
                    if (p[x] >= threshold)
                        ++local[binOf(p[x])];
                }
                continue;
            }
            const float4* p;
            if (in.format == PixelFormat::RGBA32Float) {
                p = in.row<float4>(y) + x0;
            } else {
                scratch.resize(x1 - x0);
                device::loadRow(in, y, x0, x1 - x0, scratch.data());
                p = scratch.data();
            }
            std::uint32_t* r = local.data();
            std::uint32_t* g = r + perChannel;
            std::uint32_t* b = g + perChannel;
            for (std::uint64_t i = 0, n = x1 - x0; i < n; ++i) {
                __builtin_prefetch(p + i + 64);
                const float4 v = p[i];
                // The same arithmetic as binOf, four lanes at once.
                float4 f = (v - lo) * factor;
                f = f > 0.0f ? f : float4{0, 0, 0, 0};
                f = f < top ? f : top;
                const int4 bin = v >= floor ? __builtin_convertvector(f, int4) : spare;
                ++r[bin[0]];
                ++g[bin[1]];
                ++b[bin[2]];
            }
        }
        std::lock_guard lock(*merge);
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t j = 0; j < bins; ++j)
                result[std::size_t(c) * bins + j] += local[c * perChannel + j];
    });
}

// --- background_matrix

constexpr std::uint64_t kCell = 64;

// The cell's level from its valid samples (reordered here): the median, then with a factor above
// 0 the median of the samples within factor × 1.4826 × MAD of it.
float cellLevel(std::span<float> samples, float factor, std::vector<float>& deviations) {
    const std::uint64_t n = samples.size();
    if (n == 0)
        return noDataValue();
    const float median = FloatMedian(samples.data(), n);
    if (!(factor > 0))
        return median;
    deviations.resize(n);
    for (std::uint64_t i = 0; i < n; ++i)
        deviations[i] = std::fabs(samples[i] - median);
    const float limit = factor * 1.4826f * FloatMedian(deviations.data(), n);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        if (std::fabs(samples[i] - median) <= limit)
            samples[kept++] = samples[i];
    return kept > 0 ? FloatMedian(samples.data(), kept) : median;
}

// Whether every lane of a comparison's result is set.
inline bool allLanes(device::int4 lanes) {
#if defined(__x86_64__)
    return _mm_movemask_ps(std::bit_cast<__m128>(lanes)) == 0xF;
#else
    return (lanes[0] & lanes[1] & lanes[2] & lanes[3]) != 0;
#endif
}

// The valid samples of a gray cell, row by row, into `out` (room for the whole cell); answers
// how many. Four samples at a time: when all four are valid (nearly everywhere on a sky) they are
// stored together, else one by one, each stored and the end moved on only for a valid one. While
// a row of the cell is read, the same row of the next cell, up to column `ahead`, is asked for:
// the cell's 64 rows lie a row's length apart, too many streams for the processor to foresee.
std::uint64_t gatherGrayCell(const TextureRows& in, std::uint64_t x0, std::uint64_t x1, std::uint64_t y0,
                             std::uint64_t y1, std::uint64_t ahead, float* out) {
    std::uint64_t kept = 0;
    for (std::uint64_t y = y0; y < y1; ++y) {
        const float* p = in.row<float>(y);
        for (std::uint64_t x = x1; x < ahead; x += 16)
            __builtin_prefetch(p + x);
        std::uint64_t x = x0;
        for (; x + 4 <= x1; x += 4) {
            const float4 v = loadTexel(p + x);
            const device::int4 valid = validLanes(v);
            if (allLanes(valid)) {
                std::memcpy(out + kept, &v, sizeof v);
                kept += 4;
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                out[kept] = v[i];
                kept += valid[i] != 0 ? 1 : 0;
            }
        }
        for (; x < x1; ++x) {
            out[kept] = p[x];
            kept += isValidSample(p[x]) ? 1 : 0;
        }
    }
    return kept;
}

Expected<BandFunction> backgroundMatrix(const device::Arguments& a) {
    const TextureRows in = a.textureRows(0);
    const float* factorArgument = a.argument<float>(0);
    const std::span<std::byte> out = a.mutableBytes(1);
    if (!in || !factorArgument)
        return fail(device::kernelError("background_matrix", QStringLiteral("needs an input and a factor")));
    const std::uint64_t nx = a.grid.width;
    if (out.size() < nx * a.grid.height * sizeof(float4))
        return fail(device::kernelError("background_matrix", QStringLiteral("grid buffer too short")));
    const float factor = *factorArgument;
    auto* cells = reinterpret_cast<float4*>(out.data());

    return BandFunction([=](const Band& band) {
        std::vector<float> lanes[4], deviations;
        for (auto& lane : lanes)
            lane.reserve(kCell * kCell);
        std::vector<float> gray(kCell * kCell);
        std::vector<float4> row(kCell);
        const float pattern = noDataValue();
        for (std::uint64_t cy = band.yBegin(); cy < band.yEnd(); ++cy) {
            for (std::uint64_t cx = band.xBegin(); cx < band.xEnd(); ++cx) {
                const std::uint64_t x0 = cx * kCell, y0 = cy * kCell;
                const std::uint64_t x1 = std::min(in.width, x0 + kCell), y1 = std::min(in.height, y0 + kCell);
                float4 level = float4{pattern, pattern, pattern, pattern};
                if (x0 < x1 && y0 < y1) {
                    for (auto& lane : lanes)
                        lane.clear();
                    if (in.format == PixelFormat::R32Float) {
                        // The next cell of the band lies in the same rows.
                        const std::uint64_t ahead =
                            cx + 1 < band.xEnd() ? std::min(in.width, x1 + kCell) : x1;
                        const std::uint64_t kept = gatherGrayCell(in, x0, x1, y0, y1, ahead, gray.data());
                        // The other lanes of a one-channel texture read 0, 0, 1 everywhere.
                        level = float4{cellLevel({gray.data(), kept}, factor, deviations), 0, 0, 1};
                    } else {
                        for (std::uint64_t y = y0; y < y1; ++y) {
                            device::loadRow(in, y, x0, x1 - x0, row.data());
                            for (std::uint64_t i = 0; i < x1 - x0; ++i)
                                for (int c = 0; c < 4; ++c)
                                    if (isValidSample(row[i][c]))
                                        lanes[c].push_back(row[i][c]);
                        }
                        for (int c = 0; c < 4; ++c)
                            level[c] = cellLevel(lanes[c], factor, deviations);
                    }
                }
                cells[cy * nx + cx] = level;
            }
        }
    });
}

} // namespace

void registerStatisticsKernels() {
    device::KernelRegistry::add(QStringLiteral("basic_statistics"), basicStatistics);
    device::KernelRegistry::add(QStringLiteral("histogram"), histogram);
    device::KernelRegistry::add(QStringLiteral("background_matrix"), backgroundMatrix);
}

} // namespace nl
