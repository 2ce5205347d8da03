/*
 * Combines a stack of frames, laid one below another in a single input texture, into one image:
 * for each output texel and lane it gathers the n samples of that place and reduces them to a
 * weighted sum, mean, median or sigma-clipped mean. Registration binds each name to one
 * instantiation of stackKernel, which checks the arguments once, copies the weights and returns
 * the function that is run band by band. Within a band, a column goes sample by sample through
 * Column and combine, or four one-channel columns are sorted together by a network that was built
 * once for n. The vector way needs complete columns, so a group of four with an invalid sample
 * falls back to the single way.
 */
#include "compute/StackKernels.h"

#include "compute/SampleKernelSupport.h"
#include "image/StatisticsFunctions.h"
#include "platform/device/Library.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace nl {

namespace {

using device::Band;
using device::BandFunction;
using device::PixelFormat;
using device::TextureRows;
using kernels::float4;
using kernels::int4;
using kernels::valid;

enum class Combine { Sum, Mean, Median, SigmaClip };

// Read as raw bytes from buffer 0, so order and size must match what the caller writes. The factor
// is used by the sigma clip only.
struct StackArguments {
    std::int32_t n;
    float sigmafactor;
};
static_assert(sizeof(StackArguments) == 8);

// Texels of a row handled at a time. It bounds the scratch of colour input, which takes 1024 × 16
// bytes = 16 KiB per frame.
constexpr std::uint64_t kSegment = 1024;
constexpr int kMaxClipRounds = 5;

// Scratch of one band for one column's samples.
struct Column {
    // The vectors are sized once for n samples and never shrink; only the first count entries mean
    // anything, the rest are left from earlier columns.
    std::vector<float> values;
    std::vector<float> weights;
    // Working space handed to WeightedMedian, so that it is not allocated for every texel.
    std::vector<std::uint64_t> indices;
    std::size_t count = 0;

    explicit Column(std::size_t n) : values(n), weights(n), indices(n) {}
    void clear() { count = 0; }
    // Packs the samples kept at the front, so that value and weight stay paired but the index no
    // longer tells the frame. At most n calls may follow a clear, since the vectors do not grow.
    void add(float v, float w) {
        if (valid(v) && w != 0) {
            values[count] = v;
            weights[count] = w;
            ++count;
        }
    }
};

// Sums in double so that many frames do not lose low bits. Values 10 and 20 with weights 1 and 3
// give (10 + 60) / 4 = 17.5. A weight sum of 0, as for an empty range, gives the no-data value
// instead of a division by zero.
float weightedMean(const float* values, const float* weights, std::size_t count) {
    double sum = 0, weight = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += double(weights[i]) * values[i];
        weight += weights[i];
    }
    return weight != 0 ? float(sum / weight) : kernels::kInvalidSample;
}

// Sorts the samples by value, carrying their weights (insertion sort: n is small).
void sortSamples(Column& c) {
    for (std::size_t i = 1; i < c.count; ++i) {
        const float v = c.values[i], w = c.weights[i];
        std::size_t j = i;
        for (; j > 0 && c.values[j - 1] > v; --j) {
            c.values[j] = c.values[j - 1];
            c.weights[j] = c.weights[j - 1];
        }
        c.values[j] = v;
        c.weights[j] = w;
    }
}

// The median of the sorted range [lo, hi).
double sortedMedian(const float* v, std::size_t lo, std::size_t hi) {
    // The range must not be empty. For lo = 1 and hi = 5, n is 4 and mid is 3, so the result is
    // the mean of v[2] and v[3].
    const std::size_t n = hi - lo, mid = lo + n / 2;
    return n % 2 ? double(v[mid]) : (double(v[mid - 1]) + v[mid]) / 2.0;
}

// Needs at least one sample, as it reads the first weight; combine returns earlier for an empty
// column.
float weightedMedian(Column& c) {
    const float w0 = c.weights[0];
    bool equal = true;
    for (std::size_t i = 1; i < c.count; ++i)
        equal = equal && c.weights[i] == w0;
    if (!equal)
        return float(WeightedMedian(c.values.data(), c.weights.data(), c.indices.data(), c.count));
    // Equal weights: the weighted rule gives the plain median exactly (sums of equal floats are
    // exact in double for any n that fits a texture).
    sortSamples(c);
    // Equal weights that are not positive still go to the general rule, because the plain median
    // stands in for it only when the weights are positive.
    return w0 > 0 ? float(sortedMedian(c.values.data(), 0, c.count))
                  : float(WeightedMedian(c.values.data(), c.weights.data(), c.indices.data(), c.count));
}

// `sorted`: the samples are in ascending order already. `unitWeights`: every weight is 1, so
// the weighted mean of the samples kept is the plain mean the last round took of them (the same
// sums in the same order).
float sigmaClippedMean(Column& c, double kappa, bool sorted = false, bool unitWeights = false) {
    // Needs at least one sample. As the samples are sorted, outliers lie at the ends and rejecting
    // them only narrows [lo, hi). Centre and spread ignore the weights, which enter only the final
    // mean. Nine samples of 1 and one of 11 with kappa 2: median 1, mean 2, spread 3, limits −5
    // and 7, so 11 goes; the next round has spread 0, rejects nothing and the result is 1.
    if (!sorted)
        sortSamples(c);
    const float* v = c.values.data();
    std::size_t lo = 0, hi = c.count;
    for (int round = 0; round < kMaxClipRounds; ++round) {
        const std::size_t n = hi - lo;
        const double centre = sortedMedian(v, lo, hi);
        double mean = 0;
        for (std::size_t i = lo; i < hi; ++i)
            mean += v[i];
        mean /= double(n);
        double squares = 0;
        for (std::size_t i = lo; i < hi; ++i)
            squares += (v[i] - mean) * (v[i] - mean);
        const double spread = std::sqrt(squares / double(n));
        const double low = centre - kappa * spread, high = centre + kappa * spread;
        std::size_t newLo = lo, newHi = hi;
        // Strict comparisons keep a sample that lies exactly on a limit, so a range of equal
        // samples with spread 0 survives whole.
        while (newLo < newHi && double(v[newLo]) < low)
            ++newLo;
        while (newHi > newLo && double(v[newHi - 1]) > high)
            --newHi;
        if ((newLo == lo && newHi == hi) || newLo == newHi) {
            // Nothing more to reject, or every sample would go.
            if (unitWeights)
                return float(mean);
            break;
        }
        // Taken over only after the test above, so the range is never empty and the next round can
        // divide by n.
        lo = newLo;
        hi = newHi;
    }
    // Also reached when the last allowed round still rejected samples. The mean of that round then
    // covers the wider range, so it must be taken anew even for unit weights.
    return weightedMean(v + lo, c.weights.data() + lo, hi - lo);
}

// A sorting network for n inputs (Batcher's odd-even merge sort, any n): comparators (i, j),
// i < j, after which input i holds the smaller value.
std::vector<std::pair<std::uint16_t, std::uint16_t>> sortingNetwork(std::size_t n) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> comparators;
    // p is the length of the runs already sorted, k the distance compared while merging them in
    // pairs. For n = 3 this yields (0,1), (0,2), (1,2), which turns 3, 1, 2 into 1, 3, 2 and then
    // 1, 2, 3.
    for (std::size_t p = 1; p < n; p <<= 1) {
        for (std::size_t k = p; k >= 1; k >>= 1) {
            for (std::size_t j = k % p; j + k < n; j += 2 * k) {
                for (std::size_t i = 0; i < std::min(k, n - j - k); ++i) {
                    // Both wires must lie in the same block of 2p, else the comparator would mix
                    // runs that are not being merged yet.
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        comparators.emplace_back(std::uint16_t(i + j), std::uint16_t(i + j + k));
                }
            }
        }
    }
    return comparators;
}

// Sorts four columns at once, lane by lane, carrying the weights when asked.
template <bool WithWeights>
void sortLanes(float4* v, float4* w, const std::vector<std::pair<std::uint16_t, std::uint16_t>>& network) {
    // The order of the comparators matters: each relies on what the earlier ones have put in
    // place.
    for (const auto& [i, j] : network) {
        const float4 a = v[i], b = v[j];
        if constexpr (WithWeights) {
            // One mask moves values and weights alike, so each weight stays with its sample in
            // every lane.
            const auto swap = a > b;
            v[i] = swap ? b : a;
            v[j] = swap ? a : b;
            const float4 wa = w[i], wb = w[j];
            w[i] = swap ? wb : wa;
            w[j] = swap ? wa : wb;
        } else {
            // The forms of a lane minimum and maximum, one instruction each.
            v[i] = b < a ? b : a;
            // With a NaN both comparisons would be false and both places would get a, losing b;
            // hence only columns found valid may come here.
            v[j] = a < b ? b : a;
        }
    }
}

// Frames of up to this many go the vector way; larger stacks take the column path.
constexpr std::size_t kMaxNetworkFrames = 1024;

template <Combine Kind>
float combine(Column& c, double kappa) {
    if (c.count == 0)
        return kernels::kInvalidSample;
    if constexpr (Kind == Combine::Sum) {
        // Not divided by the weights: a frame left out adds nothing, so the sum is lower where
        // samples are missing.
        double sum = 0;
        for (std::size_t i = 0; i < c.count; ++i)
            sum += double(c.weights[i]) * c.values[i];
        return float(sum);
    } else if constexpr (Kind == Combine::Mean) {
        return weightedMean(c.values.data(), c.weights.data(), c.count);
    } else if constexpr (Kind == Combine::Median) {
        return weightedMedian(c);
    } else {
        return sigmaClippedMean(c, kappa);
    }
}

template <Combine Kind>
Expected<BandFunction> stackKernel(const device::Arguments& a, const QString& name) {
    const TextureRows in = a.textureRows(0), out = a.textureRows(1);
    const auto* arguments = a.argument<StackArguments>(0);
    if (!in || !out || !arguments)
        return fail(
            device::kernelError(name, QStringLiteral("needs an input, an output and its arguments")));
    // Tested before the conversion to an unsigned size; it also ensures that weights[0] exists and
    // that the height can be divided by n.
    if (arguments->n <= 0)
        return fail(device::kernelError(name, QStringLiteral("needs at least one frame")));
    const std::size_t n = std::size_t(arguments->n);
    const auto weightBytes = a.bytes(1);
    if (weightBytes.size() < n * sizeof(float))
        return fail(device::kernelError(name, QStringLiteral("needs %1 weights").arg(n)));
    if (in.width < out.width || in.height / n < out.height)
        return fail(device::kernelError(name, QStringLiteral("the input does not hold %1 frames of %2 × %3")
                                                   .arg(n)
                                                   .arg(out.width)
                                                   .arg(out.height)));
    std::vector<float> weights(n);
    std::memcpy(weights.data(), weightBytes.data(), n * sizeof(float));
    const double kappa = arguments->sigmafactor;
    // Frames follow each other at the output's height, not at in.height / n. With 3002 input rows,
    // 3 frames and 1000 output rows, frame 2 starts at row 2000 and the last two rows are not
    // read.
    const std::uint64_t frameHeight = out.height;
    const bool gray = in.format == PixelFormat::R32Float;
    // Median and sigma clip of one-channel frames sort four columns at a time with a network
    // when all their samples are valid (the median only under equal positive weights, where it is
    // the plain median); other columns take the one-by-one path.
    bool equalWeights = weights[0] > 0;
    for (float w : weights)
        equalWeights = equalWeights && w == weights[0];
    const bool vectorPath = gray && out.format == PixelFormat::R32Float && n <= kMaxNetworkFrames &&
                            (Kind == Combine::SigmaClip || (Kind == Combine::Median && equalWeights));
    const auto network =
        vectorPath ? sortingNetwork(n) : std::vector<std::pair<std::uint16_t, std::uint16_t>>{};
    // The network always sorts n samples, while a frame of weight 0 has to be left out of the
    // column, so one such weight rules out the vector way.
    bool anyZeroWeight = false, unitWeights = true;
    for (float w : weights) {
        anyZeroWeight = anyZeroWeight || w == 0;
        unitWeights = unitWeights && w == 1;
    }
    // Captures by value, so the function keeps its own weights and network; the scratch is made
    // inside, so each call has its own.
    return BandFunction([=](const Band& band) {
        Column column(n);
        std::vector<const float*> rows(n);
        std::vector<float4> segments(gray ? 0 : n * kSegment);
        std::vector<float4> result(out.format == PixelFormat::R32Float ? 0 : kSegment);
        std::vector<float4> laneValues(vectorPath ? n : 0), laneWeights(vectorPath ? n : 0);
        for (std::uint64_t y = band.yBegin(); y < band.yEnd(); ++y) {
            for (std::uint64_t x0 = band.xBegin(); x0 < band.xEnd(); x0 += kSegment) {
                const std::uint64_t count = std::min(kSegment, band.xEnd() - x0);
                if (gray) {
                    // Gray rows are read in place and indexed by x0 + i, whereas the colour
                    // segments are copies that start at x0 and are indexed by i alone.
                    for (std::size_t k = 0; k < n; ++k)
                        rows[k] = in.row<float>(k * frameHeight + y);
                } else {
                    for (std::size_t k = 0; k < n; ++k)
                        device::loadRow(in, k * frameHeight + y, x0, count, segments.data() + k * kSegment);
                }
                const int lanes = gray ? 1 : 3;
                // One column, sample by sample, invalid ones and those of weight 0 left out.
                auto oneColumn = [&](std::uint64_t i) {
                    // The fourth lane is not combined but written as 1. Gray input fills the first
                    // lane only, so a colour output gets (v, 0, 0, 1).
                    float4 combined{0, 0, 0, 1};
                    for (int lane = 0; lane < lanes; ++lane) {
                        column.clear();
                        if (gray) {
                            for (std::size_t k = 0; k < n; ++k)
                                column.add(rows[k][x0 + i], weights[k]);
                        } else {
                            for (std::size_t k = 0; k < n; ++k)
                                column.add(segments[k * kSegment + i][lane], weights[k]);
                        }
                        combined[lane] = combine<Kind>(column, kappa);
                    }
                    if (out.format == PixelFormat::R32Float)
                        out.row<float>(y)[x0 + i] = combined[0];
                    else
                        result[i] = combined;
                };
                std::uint64_t i = 0;
                if (vectorPath && !anyZeroWeight) {
                    for (; i + 4 <= count; i += 4) {
                        int4 ok = {-1, -1, -1, -1};
                        for (std::size_t k = 0; k < n; ++k) {
                            laneValues[k] = kernels::load4(rows[k] + x0 + i);
                            ok &= kernels::valid(laneValues[k]);
                        }
                        // One invalid sample in any of the four columns sends all four the single
                        // way, which can leave samples out.
                        if (!(ok[0] & ok[1] & ok[2] & ok[3])) {
                            for (std::uint64_t j = i; j < i + 4; ++j)
                                oneColumn(j);
                            continue;
                        }
                        float* o = out.row<float>(y) + x0 + i;
                        if constexpr (Kind == Combine::Median) {
                            sortLanes<false>(laneValues.data(), nullptr, network);
                            const float4 median = n % 2 ? laneValues[n / 2]
                                                        : (laneValues[n / 2 - 1] + laneValues[n / 2]) * 0.5f;
                            kernels::store4(o, median);
                        } else {
                            // With equal weights the sort cannot change which weight belongs to a
                            // sample, so they need not be carried along.
                            if (equalWeights) {
                                sortLanes<false>(laneValues.data(), nullptr, network);
                            } else {
                                for (std::size_t k = 0; k < n; ++k)
                                    laneWeights[k] = kernels::splat(weights[k]);
                                sortLanes<true>(laneValues.data(), laneWeights.data(), network);
                            }
                            // Fills the column directly instead of through add: every sample is
                            // known to be valid and no weight is 0, so all n count and the sorted
                            // order is kept.
                            for (int lane = 0; lane < 4; ++lane) {
                                for (std::size_t k = 0; k < n; ++k) {
                                    column.values[k] = laneValues[k][lane];
                                    column.weights[k] = equalWeights ? weights[k] : laneWeights[k][lane];
                                }
                                column.count = n;
                                o[lane] = sigmaClippedMean(column, kappa, true, unitWeights);
                            }
                        }
                    }
                }
                // Takes what is left after the groups of four, or the whole segment when the
                // vector way is off. For 1022 texels the groups cover 0 to 1019 and this loop the
                // last two.
                for (; i < count; ++i)
                    oneColumn(i);
                if (out.format != PixelFormat::R32Float)
                    device::storeRow(out, y, x0, count, result.data());
            }
        }
    });
}

template <Combine Kind>
void addStackKernel(const char* name) {
    const QString kernelName = QString::fromLatin1(name);
    device::KernelRegistry::add(
        kernelName, [kernelName](const device::Arguments& a) { return stackKernel<Kind>(a, kernelName); });
}

} // namespace

void registerStackKernels() {
    addStackKernel<Combine::Sum>("stackwsum");
    addStackKernel<Combine::Mean>("stackwmean");
    addStackKernel<Combine::Median>("stackwmedian");
    addStackKernel<Combine::SigmaClip>("stackwsigmaclip");
}

} // namespace nl
