/*
 * Reduces an image to one level per 64 × 64 cell on the device, then condenses those levels on the
 * CPU into a background and a deviation for each of three lanes. apply() does both steps and
 * leaves the cell levels in the internal buffer, where visit() reads them again. The accessors and
 * visits call apply() first when the result is stale. The two public visits share visit() and
 * differ only in the test they hand it.
 */
#include "compute/NLCBackgroundTextureConsumer.h"

#include "compute/SampleVectors.h"
#include "image/StatisticsFunctions.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <vector>

namespace nl {

NLCBackgroundTextureConsumer::NLCBackgroundTextureConsumer(std::shared_ptr<NLCContext> context,
                                                           float localRejectionFactor)
    : NLCReductionTextureConsumer("NLCBackgroundTextureConsumer", QStringLiteral("background_matrix"),
                                  std::move(context)),
      m_localRejectionFactor(localRejectionFactor) {
    const float p = noDataValue();
    m_background = device::float4{p, p, p, 0};
}

std::shared_ptr<NLCBackgroundTextureConsumer>
NLCBackgroundTextureConsumer::initWithContext(std::shared_ptr<NLCContext> context,
                                              float localRejectionFactor) {
    auto consumer = std::make_shared<NLCBackgroundTextureConsumer>(std::move(context), localRejectionFactor);
    // A constructor cannot return null, so a missing pipeline is turned into a null pointer here.
    return consumer->pipeline() ? consumer : nullptr;
}

void NLCBackgroundTextureConsumer::configureArgumentTableWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    encoder.setBytes(&m_localRejectionFactor, sizeof m_localRejectionFactor, 0);
}

void NLCBackgroundTextureConsumer::apply() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, className(), "apply");
    setError(std::nullopt);
    const device::TexturePtr input = provider() ? provider()->texture() : nullptr;
    // Rounded up so that a cut cell at the edge still counts: a width of 100 gives (100 + 63) / 64
    // = 2 columns. Without an input the grid is 0 × 0.
    m_nx = input ? (input->width() + kCellSize - 1) / kCellSize : 0;
    m_ny = input ? (input->height() + kCellSize - 1) / kCellSize : 0;
    // One cell per group: a cell is thousands of samples of work on its own, and groups of 32 × 32
    // cells would leave a whole plane to a handful of workers.
    const device::Size3 group{1, 1, 1};
    if (runReduction(input, {{m_nx, m_ny, 1}, group, m_nx * m_ny * sizeof(device::float4), {}})) {
        const auto* cells = static_cast<const device::float4*>(internalBuffer()->contents());
        std::vector<float> lanes[3];
        for (std::uint64_t i = 0; i < m_nx * m_ny; ++i)
            for (int c = 0; c < 3; ++c)
                if (isValidSample(cells[i][c]))
                    lanes[c].push_back(cells[i][c]);
        for (int c = 0; c < 3; ++c) {
            // The median reorders its array; the deviation is taken about it from the same values.
            m_background[c] = FloatMedian(lanes[c].data(), lanes[c].size());
            // For levels 10, 12 and 20 the median is 12, the distances from it are 2, 0 and 8, and
            // the deviation is 2.
            m_mad[c] = MedianAbsoluteDeviation(lanes[c].data(), lanes[c].size(), m_background[c]);
        }
        m_background[3] = 0;
        m_mad[3] = 0;
    }
    // Cleared after a failed pass too, so the failure alone does not leave the consumer dirty.
    setDirty(false);
}

device::float4 NLCBackgroundTextureConsumer::background() {
    if (stale())
        apply();
    return m_background;
}

std::uint64_t NLCBackgroundTextureConsumer::count() {
    if (stale())
        apply();
    return m_nx * m_ny;
}

void NLCBackgroundTextureConsumer::visit(const std::function<bool(device::float4)>& accept,
                                         const CellBlock& block) {
    if (stale())
        apply();
    const auto& buffer = internalBuffer();
    // Without this check a missing buffer, or one shorter than the grid, would be read out of
    // bounds.
    if (!buffer || buffer->length() < m_nx * m_ny * sizeof(device::float4))
        return;
    const auto* cells = static_cast<const device::float4*>(buffer->contents());
    for (std::uint64_t i = 0; i < m_ny; ++i) {
        for (std::uint64_t j = 0; j < m_nx; ++j) {
            const device::float4 v = cells[i * m_nx + j];
            if (isValidSample(v[0]) && isValidSample(v[1]) && isValidSample(v[2]) && accept(v))
                block(kCellSize * j + kCellSize / 2, kCellSize * i + kCellSize / 2, v);
        }
    }
}

void NLCBackgroundTextureConsumer::matrixUsingBlock(const CellBlock& block) {
    visit([](device::float4) { return true; }, block);
}

void NLCBackgroundTextureConsumer::matrixUsingGlobalRejectionFactor(float factor, const CellBlock& block) {
    // The test reads background and deviation through this, after visit() has refreshed a stale
    // result; copies captured here could be old.
    visit(
        [this, factor](device::float4 v) {
            // With background 100, deviation 2 and factor 3 a lane passes from 94 to 106. The
            // negated comparison also turns away NaN, and a deviation of 0 leaves only cells equal
            // to the background.
            for (int c = 0; c < 3; ++c)
                if (!(std::fabs(v[c] - m_background[c]) <= m_mad[c] * factor))
                    return false;
            return true;
        },
        block);
}

} // namespace nl
