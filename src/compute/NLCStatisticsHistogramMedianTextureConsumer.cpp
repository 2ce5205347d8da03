/*
 * Counts the samples of a texture into bins on the device and derives a median and a scaled median
 * absolute deviation from the counts on the CPU. The constructors fix range and bin count through
 * setupFor(). apply() runs the counting pass and takes the medians at once; hmad() works out the
 * deviations on first demand from the same bins, still lying in the internal buffer. With a
 * normalisation, a kernel registered here bins the normalised samples and appends a slot for
 * fractions. The kernels, the medians and channels() all rely on the same bin count and buffer
 * layout.
 */
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"

#include "compute/SampleVectors.h"
#include "compute/StatisticsKernels.h"
#include "image/StatisticsFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/device/Library.h"
#include "platform/device/StoragePool.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

namespace nl {

namespace {

using device::float4;

// The fourth lane is 0 here as in computed results, because no histogram is kept for it.
device::float4 notComputed() {
    const float p = noDataValue();
    return device::float4{p, p, p, 0};
}

// --- histogram_normalized

struct NormalizedHistogramArguments {
    HistogramArguments histogram;
    float black = 0;
    float white = 0;
};

// The "histogram" kernel's counting of a gray input (HistogramArguments, one channel), applied to
// the normalised samples, with one more count after the bins: 1 when a valid normalised sample
// is not a whole number (the whole-number test of "basic_statistics"), else 0.
Expected<device::BandFunction> normalizedHistogram(const device::Arguments& a) {
    const device::TextureRows in = a.textureRows(0);
    const auto* args = a.argument<NormalizedHistogramArguments>(0);
    const std::span<std::byte> out = a.mutableBytes(1);
    if (!in || !args || args->histogram.bins == 0 || in.format != device::PixelFormat::R32Float)
        return fail(device::kernelError("histogram_normalized",
                                        QStringLiteral("needs a one-channel input, a range and a normalisation")));
    const std::uint32_t bins = args->histogram.bins;
    if (out.size() < (std::size_t(bins) + 1) * sizeof(std::uint32_t))
        return fail(device::kernelError("histogram_normalized", QStringLiteral("result buffer too short")));
    // The bands only add to the result, so it has to start at zero, the extra slot included.
    std::memset(out.data(), 0, (std::size_t(bins) + 1) * sizeof(std::uint32_t));
    auto* result = reinterpret_cast<std::uint32_t*>(out.data());
    const float minimum = args->histogram.minimum, threshold = args->histogram.threshold;
    const float range = args->histogram.maximum - args->histogram.minimum;
    // Bins per unit of the sample: a range of 0 to 1 with 32768 bins gives 32768. An empty range
    // gives 0 instead of a division by zero.
    const float scale = range > 0 ? float(bins) / range : 0.0f;
    const float4 black = float4{1, 1, 1, 1} * args->black, white = float4{1, 1, 1, 1} * args->white;
    // The band function is returned and runs after this call has ended, so it shares ownership of
    // the mutex. It holds the result only as a pointer, and the output buffer must therefore
    // outlast the bands.
    auto merge = std::make_shared<std::mutex>();
    return device::BandFunction([=](const device::Band& band) {
        // Each band counts into its own bins and takes the lock once at its end, which keeps the
        // sample loop free of synchronisation. The price is up to 128 KiB per band (32768 bins of
        // 4 bytes).
        std::vector<std::uint32_t> local(bins, 0);
        bool fractions = false;
        constexpr std::uint64_t kChunk = 256;
        float u[kChunk];
        // Cutting the band to the texture keeps the row pointer in bounds; a band wholly outside
        // has x0 equal to x1 and reads nothing.
        const std::uint64_t x0 = std::min(band.xBegin(), in.width), x1 = std::min(band.xEnd(), in.width);
        const std::uint64_t y1 = std::min(band.yEnd(), in.height);
        for (std::uint64_t y = band.yBegin(); y < y1 && x0 < x1; ++y) {
            const float* p = in.row<float>(y) + x0;
            // Short runs let the normalised samples live in a small stack array: a row of 600 goes
            // as 256, 256 and 88.
            for (std::uint64_t start = 0, n = x1 - x0; start < n; start += kChunk) {
                const std::uint64_t m = std::min(kChunk, n - start);
                normalizeSampleRun(p + start, m, u, black, white);
                for (std::uint64_t i = 0; i < m; ++i) {
                    const float t = u[i];
                    // As the "histogram" kernel bins a sample.
                    if (t >= threshold)
                        ++local[histogramBin(t, minimum, scale, bins)];
                    // Gathered outside the threshold test, so it is left to isFraction() to tell
                    // which values count as fractions.
                    fractions |= isFraction(t);
                }
            }
        }
        std::lock_guard lock(*merge);
        for (std::uint32_t j = 0; j < bins; ++j)
            result[j] += local[j];
        // Bands only ever set this slot to 1, so the order in which they finish does not matter.
        if (fractions)
            result[bins] = 1;
    });
}

const QString& kernelName(bool normalizing) {
    static const QString plain = QStringLiteral("histogram");
    static const QString normalizing_ = QStringLiteral("histogram_normalized");
    if (!normalizing)
        return plain;
    static std::once_flag once;
    // Registered before the name is first returned, so that the kernel is known by the time a
    // pipeline is looked up under it. A concurrent first caller waits here until the registration
    // is done.
    std::call_once(once, [] { device::KernelRegistry::add(normalizing_, normalizedHistogram); });
    return normalizing_;
}

} // namespace

NLCStatisticsHistogramMedianTextureConsumer::NLCStatisticsHistogramMedianTextureConsumer(
    std::shared_ptr<NLCContext> context, device::float4 min, device::float4 max, bool isint)
    : NLCStatisticsHistogramMedianTextureConsumer(std::move(context), min, max, isint, std::nullopt) {}

NLCStatisticsHistogramMedianTextureConsumer::NLCStatisticsHistogramMedianTextureConsumer(
    std::shared_ptr<NLCContext> context, device::float4 min, device::float4 max, bool isint,
    Normalization normalization)
    : NLCStatisticsHistogramMedianTextureConsumer(std::move(context), min, max, isint,
                                                  std::optional<Normalization>(normalization)) {}

NLCStatisticsHistogramMedianTextureConsumer::NLCStatisticsHistogramMedianTextureConsumer(
    std::shared_ptr<NLCContext> context, device::float4 min, device::float4 max, bool isint,
    std::optional<Normalization> normalization)
    : NLCReductionTextureConsumer("NLCStatisticsHistogramMedianTextureConsumer",
                                  kernelName(normalization.has_value()), std::move(context)),
      m_normalization(normalization), m_isint(isint), m_hmedian(notComputed()), m_hmad(notComputed()) {
    setEmptyBufferOnRelease(true);
    // The members take the adjusted range, not the arguments: one range for all three colour
    // lanes, whose maximum may lie above the largest sample.
    const Setup setup = setupFor(min, max, isint);
    m_min = setup.min;
    m_max = setup.max;
    m_bins = setup.bins;
}

NLCStatisticsHistogramMedianTextureConsumer::Setup
NLCStatisticsHistogramMedianTextureConsumer::setupFor(device::float4 min, device::float4 max, bool isint) {
    Setup setup{std::min({min[0], min[1], min[2]}), std::max({max[0], max[1], max[2]}), 256};
    // Whole-number data aims at one bin per value; other data gets the most bins allowed.
    double span = isint ? double(setup.max) - double(setup.min) : 32768.0;
    span = std::clamp(span, 256.0, 32768.0);
    // A whole-number range of 0 to 1000 gives 1024 bins. One of 0 to 65535 was clamped to 32768,
    // so each bin then spans about two values.
    setup.bins = std::bit_ceil(std::uint32_t(span));
    // Widening the range makes each bin exactly one unit wide, so that bin edges fall on whole
    // steps from the minimum: 0 to 1000 with 1024 bins becomes 0 to 1024, and bin 300 starts at
    // 300.
    if (isint && double(setup.bins) > double(setup.max) - double(setup.min))
        setup.max = setup.min + float(setup.bins);
    return setup;
}

// Walks the counts until more than half are passed and returns the lower edge of that bin. Bin 0
// is left out of both the total and the walk. With 256 bins over 0 to 256, 3 samples in bin 10 and
// 4 in bin 20, the total is 7 and half is 3; bin 10 brings it to 0, bin 20 to −4, so the median is
// 20. Without counts above bin 0 the result is the maximum.
float NLCStatisticsHistogramMedianTextureConsumer::medianOfCounts(const std::uint32_t* h, const Setup& setup,
                                                                  std::uint64_t& total) {
    const float b = (setup.max - setup.min) / float(setup.bins);
    total = 0;
    for (std::uint32_t j = 1; j < setup.bins; ++j)
        total += h[j];
    // The first bin after which half the total is passed.
    std::int64_t half = std::int64_t(total / 2);
    for (std::uint32_t j = 1; j < setup.bins; ++j) {
        half -= h[j];
        if (half < 0)
            return setup.min + float(j) * b;
    }
    return setup.max;
}

// Each bin stands at its lower edge and weighs by its count; unlike in the median, bin 0 takes
// part. The factor 1.4826 turns the deviation into an estimate of the standard deviation of
// normally distributed data, and dividing by the range makes it a fraction: a deviation of 10 in a
// range of 256 gives 14.826 / 256, about 0.058.
float NLCStatisticsHistogramMedianTextureConsumer::madOfCounts(const std::uint32_t* h, const Setup& setup,
                                                               float median) {
    const float range = setup.max - setup.min;
    if (!(range > 0))
        return 0;
    const float b = range / float(setup.bins);
    // Scratch of the storage pool, which has it at hand for the next image.
    const std::size_t n = setup.bins;
    // One block holds n 8-byte indices followed by two arrays of n floats, 16 bytes per bin. The
    // indices come first because they need the stricter alignment. The size is a multiple of 8, so
    // the fallback vector covers it exactly.
    const std::size_t bytes = n * (2 * sizeof(float) + sizeof(std::uint64_t));
    device::StorageBlock scratch = device::StoragePool::shared().take(bytes);
    std::vector<std::uint64_t> own; // when the pool has none
    if (!scratch)
        own.resize(bytes / sizeof(std::uint64_t));
    auto* indices = scratch ? reinterpret_cast<std::uint64_t*>(scratch.data()) : own.data();
    auto* deviations = reinterpret_cast<float*>(indices + n);
    float* weights = deviations + n;
    for (std::uint32_t j = 0; j < setup.bins; ++j) {
        // These distances fall towards the median and rise after it, the shape that
        // weightedMedianOfDeviations() can merge without sorting.
        deviations[j] = std::fabs(setup.min + float(j) * b - median);
        weights[j] = float(h[j]);
    }
    const double mad = weightedMedianOfDeviations(deviations, weights, indices, setup.bins);
    return float(1.4826 * mad / double(range));
}

std::shared_ptr<NLCStatisticsHistogramMedianTextureConsumer>
NLCStatisticsHistogramMedianTextureConsumer::initWithContext(std::shared_ptr<NLCContext> context,
                                                             device::float4 min, device::float4 max,
                                                             bool isint) {
    auto consumer =
        std::make_shared<NLCStatisticsHistogramMedianTextureConsumer>(std::move(context), min, max, isint);
    return consumer->pipeline() ? consumer : nullptr;
}

// The kernel bins after normalising, so `min` and `max` must describe the normalised samples, not
// the raw input.
std::shared_ptr<NLCStatisticsHistogramMedianTextureConsumer>
NLCStatisticsHistogramMedianTextureConsumer::initNormalizingWithContext(std::shared_ptr<NLCContext> context,
                                                                        Normalization normalization,
                                                                        device::float4 min, device::float4 max,
                                                                        bool isint) {
    auto consumer = std::make_shared<NLCStatisticsHistogramMedianTextureConsumer>(std::move(context), min, max,
                                                                                   isint, normalization);
    return consumer->pipeline() ? consumer : nullptr;
}

void NLCStatisticsHistogramMedianTextureConsumer::configureArgumentTableWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // The third value is the counting threshold: samples below it stay out of the bins.
    const HistogramArguments arguments{m_min, m_max, -kAbsentSample, m_bins};
    if (m_normalization) {
        const NormalizedHistogramArguments normalizing{arguments, m_normalization->black, m_normalization->white};
        encoder.setBytes(&normalizing, sizeof normalizing, 0);
        return;
    }
    encoder.setBytes(&arguments, sizeof arguments, 0);
}

std::uint32_t NLCStatisticsHistogramMedianTextureConsumer::channels() const {
    const auto& buffer = internalBuffer();
    // Integer division drops the extra slot of a normalising pass: with 256 bins, 257 × 4 = 1028
    // bytes give 1028 / 256 = 4, then 4 / 4 = 1 channel.
    return buffer ? std::uint32_t(buffer->length() / m_bins / sizeof(std::uint32_t)) : 0;
}

std::span<const std::uint32_t> NLCStatisticsHistogramMedianTextureConsumer::histogram() const {
    const auto& buffer = internalBuffer();
    if (!buffer)
        return {};
    // A view into the internal buffer, not a copy, so it must not be used once that buffer is
    // released or replaced. The fraction slot lies beyond its end.
    return {static_cast<const std::uint32_t*>(buffer->contents()), std::size_t(channels()) * m_bins};
}

void NLCStatisticsHistogramMedianTextureConsumer::apply() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "apply");
    setError(std::nullopt);
    const device::TexturePtr input = provider() ? provider()->texture() : nullptr;
    const std::uint64_t width = input ? input->width() : 0, height = input ? input->height() : 0;
    const std::uint64_t channelCount =
        input && input->pixelFormat() == device::PixelFormat::R32Float ? 1 : 3;
    // A normalising pass counts one more slot after the bins: whether it met a fraction.
    const std::size_t length =
        input ? (channelCount * m_bins + (m_normalization ? 1 : 0)) * sizeof(std::uint32_t) : 0;
    // Reset before the pass, so that neither value can be taken for one belonging to the new
    // counts.
    m_madComputed = false;
    m_fractions = false;
    if (runReduction(input, {{width, height, 1}, {32, 32, 1}, length, {}})) {
        // The slot at m_bins directly follows the bins because the normalising kernel accepts one
        // channel only.
        if (m_normalization)
            m_fractions = static_cast<const std::uint32_t*>(internalBuffer()->contents())[m_bins] != 0;
        const std::uint32_t* bins = static_cast<const std::uint32_t*>(internalBuffer()->contents());
        const std::uint32_t c = channels();
        std::uint64_t totals[3] = {0, 0, 0};
        for (std::uint32_t ch = 0; ch < c && ch < 3; ++ch)
            m_hmedian[ch] = medianOfCounts(bins + std::size_t(ch) * m_bins, {m_min, m_max, m_bins}, totals[ch]);
        // Lanes without a histogram get the maximum, the same answer medianOfCounts() gives for
        // empty counts.
        for (std::uint32_t ch = c; ch < 3; ++ch)
            m_hmedian[ch] = m_max;
        m_hmedian[3] = 0;
        m_count = {std::uint32_t(totals[0]), std::uint32_t(totals[1]), std::uint32_t(totals[2]),
                   std::uint32_t(totals[2])};
        // The former deviations belong to the previous counts; hmad() replaces them when asked.
        m_hmad = notComputed();
    }
    setDirty(false);
}

device::float4 NLCStatisticsHistogramMedianTextureConsumer::hmedian() {
    if (stale())
        apply();
    return m_hmedian;
}

// Finds the weighted median of values that fall to a smallest one and then rise, by merging the
// two runs in linear time instead of sorting. Input of another shape, with a NaN or without
// elements goes to WeightedMedian, the only user of `order`.
double NLCStatisticsHistogramMedianTextureConsumer::weightedMedianOfDeviations(const float* values,
                                                                               const float* weights,
                                                                               std::uint64_t* order,
                                                                               std::uint64_t n) {
    if (n == 0)
        return WeightedMedian(values, weights, order, n);
    // The smallest value, and the two runs on either side of it.
    std::uint64_t low = 0;
    float smallest = values[0]; // held, not read again at `low` for every value
    for (std::uint64_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]))
            return WeightedMedian(values, weights, order, n);
        // The strict comparison keeps the first of several equal smallest values; the others then
        // belong to the right run, which may stay level.
        if (values[i] < smallest) {
            smallest = values[i];
            low = i;
        }
    }
    for (std::uint64_t i = 1; i <= low; ++i)
        if (values[i] > values[i - 1])
            return WeightedMedian(values, weights, order, n);
    for (std::uint64_t i = low + 1; i < n; ++i)
        if (values[i] < values[i - 1])
            return WeightedMedian(values, weights, order, n);
    double total = 0;
    for (std::uint64_t i = 0; i < n; ++i)
        total += weights[i];
    // Without any weight no value can be the median, and the walk below would compare zero with
    // zero.
    if (total == 0)
        return 0.0;
    // Ascending: leftwards from the smallest and rightwards after it, merged as the walk below
    // goes (it stops at the weighted median, often long before the end). Without a branch (the two
    // runs of deviations about a median take turns): a run that is used up offers +infinity, which
    // the other run's values (not NaN) are at most.
    std::uint64_t left = low + 1, right = low + 1; // left: one past the next on the left
    constexpr float kUsedUp = std::numeric_limits<float>::infinity();
    const auto next = [&]() {
        const float fromLeft = left > 0 ? values[left - 1] : kUsedUp;
        const float fromRight = right < n ? values[right] : kUsedUp;
        // Ties go left, which also takes an infinite value on the left once the right run is used
        // up. Testing `left` itself stops a used-up left run from winning against an infinite
        // value on the right and stepping below index 0.
        const bool takeLeft = left > 0 && fromLeft <= fromRight;
        const std::uint64_t i = takeLeft ? left - 1 : right;
        left -= takeLeft ? 1 : 0;
        right += takeLeft ? 0 : 1;
        return i;
    };
    // From here on as WeightedMedian walks its sorted indices.
    const double half = total / 2.0;
    double remaining = total;
    std::uint64_t i = low;
    for (std::uint64_t s = 0; s < n; ++s) {
        i = next();
        remaining -= weights[i];
        if (remaining > half)
            continue;
        if (remaining < half)
            return values[i];
        // Exactly half is left, so the median lies midway to the next value that has weight.
        // Values 3, 1, 0, 2 of weight 1 are visited as 0, 1 (2 of 4 left), then 2, giving 1.5.
        for (std::uint64_t t = s + 1; t < n; ++t) {
            const std::uint64_t following = next();
            if (weights[following] != 0)
                return (static_cast<double>(values[i]) + values[following]) / 2.0;
        }
        return values[i];
    }
    return values[i];
}

device::float4 NLCStatisticsHistogramMedianTextureConsumer::hmad() {
    if (stale())
        apply();
    // After a failed pass the buffer need not hold counts that match the medians, so the stored
    // value is returned and the bins are not read.
    if (m_madComputed || error())
        return m_hmad;
    const std::uint32_t c = channels();
    device::float4 mad = device::float4{0, 0, 0, 0};
    const std::uint32_t* bins = static_cast<const std::uint32_t*>(internalBuffer()->contents());
    // The range and medians must be those of the pass that filled these bins. Lanes without a
    // histogram stay 0.
    for (std::uint32_t ch = 0; ch < c && ch < 3; ++ch)
        mad[ch] = madOfCounts(bins + std::size_t(ch) * m_bins, {m_min, m_max, m_bins}, m_hmedian[ch]);
    m_hmad = mad;
    m_madComputed = true;
    return m_hmad;
}

} // namespace nl
