#pragma once

// NLCStatisticsHistogramMedianTextureConsumer: the median and median absolute deviation of each
// colour channel of a texture, estimated from a histogram counted on the device ("histogram")
// instead of sorting the samples. Made after the basic statistics of the same provider, whose
// minimum, maximum and integer flag fix the range and the number of bins.
//
// Set-up: the range is [smallest of lanes 0–2 of the minimum, largest of lanes 0–2 of the
// maximum] (alpha is ignored). Bins N: the range for integer data, 32768 otherwise, held to
// [256, 32768] and rounded up to a power of two; for integer data narrower than N the maximum
// becomes minimum + N, so that every bin is one unit wide and starts at a whole number.
//
// Histogram: channel-major uint32 counts, N per channel, one channel for R32Float and three for
// the colour formats (alpha is not counted); samples below −2^97 (the no-data pattern) and NaN
// are not counted; samples outside the range go to the first or last bin. Bin j starts at
// min + j·b, b = (max − min)/N.
//
// hmedian(): per channel, the lower edge min + k·b of the bin k at which half the count of bins
// 1 to N − 1 (bin 0 left out) is passed; max where no bin is reached (no channel, or nothing
// above bin 0). count(): (T0, T1, T2, T2), the totals of bins 1 to N − 1.
// hmad(): per channel, 1.4826 × the weighted median of |min + j·b − hmedian| over every bin
// (bin 0 included) weighted by its count, divided by (max − min); computed once per pass, on
// first request. A flat non-integer input (max = min) has nothing to divide by and gives 0.
// Lanes without a channel give 0; lane 3 of both vectors is 0.
//
// Before the first pass hmedian and hmad hold the no-data pattern in lanes 0–2; a failed pass
// sets error() and keeps them so. Not thread-safe: one thread per consumer (error() excepted).
//
// A normalising consumer (initNormalizingWithContext, kernel "histogram_normalized") counts a
// gray (R32Float) input as the normalize filter of the range [black, white] would give it
// (normalizedSamples, SampleVectors.h: (v − black)/(white − black), ½ (0 for 0) for an empty
// range, invalid samples unchanged), without that texture being written; min and max are then
// those of the normalised samples. Its pass also tells whether any valid normalised sample is not
// a whole number (holdsFractions), which the integer set-up above needs to know.

#include "compute/NLCReductionTextureConsumer.h"
#include "compute/SampleVectors.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

namespace nl {

// normalizedSamples over a run of `count` gray samples, from `from` into `to`.
inline void normalizeSampleRun(const float* from, std::uint64_t count, float* to, device::float4 black,
                               device::float4 white) {
    std::uint64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        device::float4 v;
        std::memcpy(&v, from + i, sizeof v);
        v = normalizedSamples(v, black, white);
        std::memcpy(to + i, &v, sizeof v);
    }
    for (; i < count; ++i)
        to[i] = normalizedSamples(device::float4{1, 1, 1, 1} * from[i], black, white)[0];
}

// The bin of a counted sample t (t ≥ −2^97, NaN is not counted) in a histogram of `bins` bins from
// `minimum` on, `scale` = bins ÷ range (0 for an empty range): outside the range to the first or
// the last bin.
inline std::uint32_t histogramBin(float t, float minimum, float scale, std::uint32_t bins) {
    const float f = (t - minimum) * scale;
    return f > 0 ? (f < float(bins - 1) ? std::uint32_t(f) : bins - 1) : 0;
}

// True for a valid sample that is not a whole number.
inline bool isFraction(float t) {
    const float magnitude = std::fabs(t);
    return isValidSample(t) && magnitude < 0x1p23f && (magnitude + 0x1p23f) - 0x1p23f != magnitude;
}

class NLCStatisticsHistogramMedianTextureConsumer : public NLCReductionTextureConsumer {
public:
    // The histogram's range and bins for the minimum, maximum and integer flag (see above).
    struct Setup {
        float min = 0;
        float max = 0;
        std::uint32_t bins = 256;
    };
    static Setup setupFor(device::float4 min, device::float4 max, bool isint);
    // The histogram median of one channel's counts (`bins` of them) and the total of bins 1 to
    // N − 1; the MAD of those counts about that median (see above).
    static float medianOfCounts(const std::uint32_t* counts, const Setup& setup, std::uint64_t& total);
    static float madOfCounts(const std::uint32_t* counts, const Setup& setup, float median);

    NLCStatisticsHistogramMedianTextureConsumer(std::shared_ptr<NLCContext> context, device::float4 min,
                                                device::float4 max, bool isint);
    // Null when the kernel's pipeline cannot be built.
    static std::shared_ptr<NLCStatisticsHistogramMedianTextureConsumer>
    initWithContext(std::shared_ptr<NLCContext> context, device::float4 min, device::float4 max,
                    bool isint);
    // The normalising consumer (see above) of the range [black, white]; min, max and isint are
    // those of the normalised samples.
    struct Normalization {
        float black = 0;
        float white = 0;
    };
    NLCStatisticsHistogramMedianTextureConsumer(std::shared_ptr<NLCContext> context, device::float4 min,
                                                device::float4 max, bool isint, Normalization normalization);
    static std::shared_ptr<NLCStatisticsHistogramMedianTextureConsumer>
    initNormalizingWithContext(std::shared_ptr<NLCContext> context, Normalization normalization,
                               device::float4 min, device::float4 max, bool isint);
    // Whether the last pass of a normalising consumer met a valid normalised sample that is not a
    // whole number (false before it, and always for the plain consumer).
    bool holdsFractions() const { return m_fractions; }

    // Runs apply() when stale (dirty, or the provider moved).
    device::float4 hmedian();
    // Runs apply() when stale (dirty, or the provider moved); the weighted medians once per pass.
    device::float4 hmad();

    // WeightedMedian (image/StatisticsFunctions.h) of deviations that fall to their smallest value
    // and rise again along the array, as |level − median| over ascending levels does: the order is
    // found by merging the falling and the rising run as far as the median, in time linear in n
    // instead of a sort.
    // Equal deviations may then come in another order than the sort's, which changes nothing as
    // long as the weights are whole numbers (bin counts). Values of another shape, or NaN, go to
    // WeightedMedian itself, for which `order` holds n indices of scratch.
    static double weightedMedianOfDeviations(const float* deviations, const float* weights,
                                             std::uint64_t* order, std::uint64_t n);

    void apply();
    void configureArgumentTableWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

    float min() const { return m_min; }
    float max() const { return m_max; }
    bool isint() const { return m_isint; }
    std::uint32_t bins() const { return m_bins; }
    std::array<std::uint32_t, 4> count() const { return m_count; }
    // The counts of the last pass, channel-major (empty before it).
    std::span<const std::uint32_t> histogram() const;

private:
    NLCStatisticsHistogramMedianTextureConsumer(std::shared_ptr<NLCContext> context, device::float4 min,
                                                device::float4 max, bool isint,
                                                std::optional<Normalization> normalization);
    std::uint32_t channels() const;

    std::optional<Normalization> m_normalization;
    bool m_fractions = false;
    bool m_isint;
    float m_min;
    float m_max;
    std::uint32_t m_bins = 256;
    device::float4 m_hmedian;
    device::float4 m_hmad;
    std::array<std::uint32_t, 4> m_count{};
    bool m_madComputed = false;
};

} // namespace nl
