#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"

#include "compute/SampleVectors.h"
#include "compute/StatisticsKernels.h"
#include "image/StatisticsFunctions.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace nl {

namespace {

device::float4 notComputed() {
    const float p = noDataValue();
    return device::float4{p, p, p, 0};
}

} // namespace

NLCStatisticsHistogramMedianTextureConsumer::NLCStatisticsHistogramMedianTextureConsumer(
    std::shared_ptr<NLCContext> context, device::float4 min, device::float4 max, bool isint)
    : NLCReductionTextureConsumer("NLCStatisticsHistogramMedianTextureConsumer", QStringLiteral("histogram"),
                                  std::move(context)),
      m_isint(isint), m_min(std::min({min[0], min[1], min[2]})), m_max(std::max({max[0], max[1], max[2]})),
      m_hmedian(notComputed()), m_hmad(notComputed()) {
    setEmptyBufferOnRelease(true);
    double span = isint ? double(m_max) - double(m_min) : 32768.0;
    span = std::clamp(span, 256.0, 32768.0);
    m_bins = std::bit_ceil(std::uint32_t(span));
    if (isint && double(m_bins) > double(m_max) - double(m_min))
        m_max = m_min + float(m_bins);
}

std::shared_ptr<NLCStatisticsHistogramMedianTextureConsumer>
NLCStatisticsHistogramMedianTextureConsumer::initWithContext(std::shared_ptr<NLCContext> context,
                                                             device::float4 min, device::float4 max,
                                                             bool isint) {
    auto consumer =
        std::make_shared<NLCStatisticsHistogramMedianTextureConsumer>(std::move(context), min, max, isint);
    return consumer->pipeline() ? consumer : nullptr;
}

void NLCStatisticsHistogramMedianTextureConsumer::configureArgumentTableWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    const HistogramArguments arguments{m_min, m_max, -kAbsentSample, m_bins};
    encoder.setBytes(&arguments, sizeof arguments, 0);
}

std::uint32_t NLCStatisticsHistogramMedianTextureConsumer::channels() const {
    const auto& buffer = internalBuffer();
    return buffer ? std::uint32_t(buffer->length() / m_bins / sizeof(std::uint32_t)) : 0;
}

std::span<const std::uint32_t> NLCStatisticsHistogramMedianTextureConsumer::histogram() const {
    const auto& buffer = internalBuffer();
    if (!buffer)
        return {};
    return {static_cast<const std::uint32_t*>(buffer->contents()), std::size_t(channels()) * m_bins};
}

void NLCStatisticsHistogramMedianTextureConsumer::apply() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "apply");
    setError(std::nullopt);
    const device::TexturePtr input = provider() ? provider()->texture() : nullptr;
    const std::uint64_t width = input ? input->width() : 0, height = input ? input->height() : 0;
    const std::uint64_t channelCount =
        input && input->pixelFormat() == device::PixelFormat::R32Float ? 1 : 3;
    const std::size_t length = input ? channelCount * m_bins * sizeof(std::uint32_t) : 0;
    m_madComputed = false;
    if (runReduction(input, {{width, height, 1}, {32, 32, 1}, length, {}})) {
        const std::uint32_t* bins = static_cast<const std::uint32_t*>(internalBuffer()->contents());
        const std::uint32_t c = channels();
        const float b = (m_max - m_min) / float(m_bins);
        std::uint64_t totals[3] = {0, 0, 0};
        for (std::uint32_t ch = 0; ch < c && ch < 3; ++ch) {
            const std::uint32_t* h = bins + std::size_t(ch) * m_bins;
            for (std::uint32_t j = 1; j < m_bins; ++j)
                totals[ch] += h[j];
            // The first bin after which half the total is passed.
            std::int64_t half = std::int64_t(totals[ch] / 2);
            std::int64_t k = -1;
            for (std::uint32_t j = 1; j < m_bins; ++j) {
                half -= h[j];
                if (half < 0) {
                    k = j;
                    break;
                }
            }
            m_hmedian[ch] = k >= 0 ? m_min + float(k) * b : m_max;
        }
        for (std::uint32_t ch = c; ch < 3; ++ch)
            m_hmedian[ch] = m_max;
        m_hmedian[3] = 0;
        m_count = {std::uint32_t(totals[0]), std::uint32_t(totals[1]), std::uint32_t(totals[2]),
                   std::uint32_t(totals[2])};
        m_hmad = notComputed();
    }
    setDirty(false);
}

device::float4 NLCStatisticsHistogramMedianTextureConsumer::hmedian() {
    if (stale())
        apply();
    return m_hmedian;
}

double NLCStatisticsHistogramMedianTextureConsumer::weightedMedianOfDeviations(const float* values,
                                                                               const float* weights,
                                                                               std::uint64_t* order,
                                                                               std::uint64_t n) {
    if (n == 0)
        return WeightedMedian(values, weights, order, n);
    // The smallest value, and the two runs on either side of it.
    std::uint64_t low = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (std::isnan(values[i]))
            return WeightedMedian(values, weights, order, n);
        if (values[i] < values[low])
            low = i;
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
    if (total == 0)
        return 0.0;
    // Ascending: leftwards from the smallest and rightwards after it, merged.
    std::uint64_t left = low + 1, right = low + 1, k = 0; // left: one past the next on the left
    while (left > 0 || right < n) {
        if (right >= n || (left > 0 && values[left - 1] <= values[right]))
            order[k++] = --left;
        else
            order[k++] = right++;
    }
    // From here on as WeightedMedian walks its sorted indices.
    const double half = total / 2.0;
    double remaining = total;
    for (std::uint64_t s = 0; s < n; ++s) {
        const std::uint64_t i = order[s];
        remaining -= weights[i];
        if (remaining > half)
            continue;
        if (remaining < half)
            return values[i];
        for (std::uint64_t t = s + 1; t < n; ++t) {
            const std::uint64_t next = order[t];
            if (weights[next] != 0)
                return (static_cast<double>(values[i]) + values[next]) / 2.0;
        }
        return values[i];
    }
    return values[order[n - 1]];
}

device::float4 NLCStatisticsHistogramMedianTextureConsumer::hmad() {
    if (stale())
        apply();
    if (m_madComputed || error())
        return m_hmad;
    const std::uint32_t c = channels();
    const float range = m_max - m_min;
    const float b = range / float(m_bins);
    device::float4 mad = device::float4{0, 0, 0, 0};
    if (range > 0) {
        std::vector<float> deviations(m_bins), weights(m_bins);
        std::vector<std::uint64_t> indices(m_bins);
        const std::uint32_t* bins = static_cast<const std::uint32_t*>(internalBuffer()->contents());
        for (std::uint32_t ch = 0; ch < c && ch < 3; ++ch) {
            const std::uint32_t* h = bins + std::size_t(ch) * m_bins;
            for (std::uint32_t j = 0; j < m_bins; ++j) {
                deviations[j] = std::fabs(m_min + float(j) * b - m_hmedian[ch]);
                weights[j] = float(h[j]);
            }
            const double median =
                weightedMedianOfDeviations(deviations.data(), weights.data(), indices.data(), m_bins);
            mad[ch] = float(1.4826 * median / double(range));
        }
    }
    m_hmad = mad;
    m_madComputed = true;
    return m_hmad;
}

} // namespace nl
