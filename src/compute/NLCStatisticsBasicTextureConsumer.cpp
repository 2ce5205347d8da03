/*
 * Reduces a texture to one record per group of rows on the device and folds the records into
 * per-lane results on the CPU. The getters call apply() when dirty; it sizes the dispatch, lets
 * runReduction fill the internal buffer and hands that to fold(), which updates the members. The
 * members outlive a pass: a lane that counts nothing gets count 0 but keeps its former minimum,
 * maximum, mean and flag.
 */
#include "compute/NLCStatisticsBasicTextureConsumer.h"

#include "compute/SampleVectors.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <cstring>

namespace nl {

namespace {

struct Record {
    compute::float4 minimum, maximum, mean, integer, count;
};
// Five vectors of 16 bytes make 80. The buffer is sized and walked in steps of kRecordBytes, so a
// field added to the record has to change both.
static_assert(sizeof(Record) == NLCStatisticsBasicTextureConsumer::kRecordBytes);

} // namespace

NLCStatisticsBasicTextureConsumer::NLCStatisticsBasicTextureConsumer(std::shared_ptr<NLCContext> context,
                                                                     Rect rect)
    : NLCReductionTextureConsumer("NLCStatisticsBasicTextureConsumer", QStringLiteral("basic_statistics"),
                                  std::move(context)),
      m_rect(rect), m_min(noDataVector()), m_max(noDataVector()), m_mean(noDataVector()),
      m_count(compute::float4{0, 0, 0, 0}), m_isint(compute::int4{-1, -1, -1, -1}) {
    setEmptyBufferOnRelease(true);
}

std::shared_ptr<NLCStatisticsBasicTextureConsumer>
NLCStatisticsBasicTextureConsumer::initWithContext(std::shared_ptr<NLCContext> context, Rect rect) {
    auto consumer = std::make_shared<NLCStatisticsBasicTextureConsumer>(std::move(context), rect);
    return consumer->pipeline() ? consumer : nullptr;
}

compute::float4 NLCStatisticsBasicTextureConsumer::min() {
    if (dirty())
        apply();
    return m_min;
}

compute::float4 NLCStatisticsBasicTextureConsumer::max() {
    if (dirty())
        apply();
    return m_max;
}

compute::float4 NLCStatisticsBasicTextureConsumer::mean() {
    if (dirty())
        apply();
    return m_mean;
}

compute::int4 NLCStatisticsBasicTextureConsumer::isint() {
    if (dirty())
        apply();
    return m_isint;
}

compute::float4 NLCStatisticsBasicTextureConsumer::count() {
    if (dirty())
        apply();
    return m_count;
}

void NLCStatisticsBasicTextureConsumer::configureArgumentTableWithCommandEncoder(
    compute::ComputeCommandEncoder& encoder) {
    const std::int32_t block[4] = {std::int32_t(m_rect.origin.x), std::int32_t(m_rect.origin.y),
                                   std::int32_t(m_rect.size.width), std::int32_t(m_rect.size.height)};
    encoder.setBytes(block, sizeof block, 0);
}

void NLCStatisticsBasicTextureConsumer::apply() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "apply");
    setError(std::nullopt);
    const compute::TexturePtr input = provider() ? provider()->texture() : nullptr;
    const std::uint64_t height = input ? input->height() : 0;
    const std::uint64_t width = pipeline() ? pipeline()->threadExecutionWidth() : 32;
    // Rounded up so that a short last group has a record too: 100 rows in groups of 32 give (100 +
    // 31) / 32 = 4 groups, the last with 4 rows. The fallback width of 32 keeps the division
    // defined without a pipeline.
    const std::uint64_t groups = (height + width - 1) / width;
    // One thread per texel row.
    if (runReduction(input, {{height, 1, 1}, {width, 1, 1}, groups * kRecordBytes, {}}))
        fold(static_cast<const std::byte*>(internalBuffer()->contents()), groups);
    // Cleared after a failed pass as well, so the getters return the kept results instead of
    // trying again on every call.
    setDirty(false);
}

void NLCStatisticsBasicTextureConsumer::fold(const std::byte* bytes, std::uint64_t groups) {
    // Starting from the former flags lets a lane without counted samples convert back unchanged.
    compute::float4 flag = __builtin_convertvector(m_isint, compute::float4);
    for (int c = 0; c < 4; ++c) {
        // Counts and means are folded in double: a count above 2^24 is no longer exact in a float,
        // and each group's mean weighs by its count, so a short last group weighs only its rows.
        double count = 0;
        double mean = 0;
        for (std::uint64_t g = 0; g < groups; ++g) {
            Record r;
            std::memcpy(&r, bytes + g * kRecordBytes, sizeof r);
            // Written as a negation so that a NaN count is skipped along with 0.
            if (!(r.count[c] > 0))
                continue;
            if (count == 0) {
                m_min[c] = r.minimum[c];
                m_max[c] = r.maximum[c];
                flag[c] = r.integer[c];
            } else {
                if (!std::isnan(r.minimum[c]))
                    m_min[c] = std::fmin(m_min[c], r.minimum[c]);
                if (!std::isnan(r.maximum[c]))
                    m_max[c] = std::fmax(m_max[c], r.maximum[c]);
                if (!std::isnan(r.integer[c]))
                    flag[c] = std::fmax(flag[c], r.integer[c]);
            }
            count += double(r.count[c]);
            // The count already includes this group. For example, 96 samples of mean 2 followed by
            // 32 of mean 4 give 2 + (4 − 2) × 32 / 128 = 2.5.
            mean += (double(r.mean[c]) - mean) * double(r.count[c]) / count;
        }
        m_count[c] = float(count);
        if (count > 0)
            m_mean[c] = float(mean);
    }
    m_isint = __builtin_convertvector(flag, compute::int4);
}

} // namespace nl
