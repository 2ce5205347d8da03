#pragma once

// NLCBackgroundTextureConsumer: the sky background of an image on a grid of 64 × 64-pixel
// cells. The device estimates one level per cell and lane ("background_matrix"); the CPU then
// takes the global background (per lane the median of the valid cell levels) and its spread (the
// plain median absolute deviation of those levels about it, not scaled) and lets callers visit
// the cells.
//
// The cell estimator: per lane the median of the cell's valid samples; with a local rejection
// factor f > 0, the median once more of the samples within f × 1.4826 × MAD of that median
// (stars and defects drop out); f ≤ 0 keeps the plain median (the star finder passes 0). A lane
// without a valid sample is written as the no-data pattern.
//
// Grid: nx = ⌈W/64⌉ columns, ny = ⌈H/64⌉ rows; cell (j, i) at i·nx + j covers x from 64j to
// 64j + 63 and y from 64i to 64i + 63, cut to the image; its reported centre is
// (64j + 32, 64i + 32) even when cut. A lane value is valid when its magnitude is at most 2^97.
// Each lane enters the global medians on its own; the visits report only cells whose lanes 0, 1
// and 2 are all valid, row by row from the top, left to right. A lane without any valid cell
// gets background 0 and mad 0.
//
// Before the first pass background holds the no-data pattern in lanes 0–2 (0 in lane 3). A
// failed pass sets error(); the grid then holds the no-data pattern and no cell is visited.
// Not thread-safe: one thread per consumer (error() excepted).

#include "compute/NLCReductionTextureConsumer.h"

#include <functional>

namespace nl {

class NLCBackgroundTextureConsumer : public NLCReductionTextureConsumer {
public:
    static constexpr std::uint64_t kCellSize = 64;
    using CellBlock = std::function<void(std::uint64_t x, std::uint64_t y, device::float4 value)>;

    NLCBackgroundTextureConsumer(std::shared_ptr<NLCContext> context, float localRejectionFactor);
    // Null when the kernel's pipeline cannot be built.
    static std::shared_ptr<NLCBackgroundTextureConsumer> initWithContext(std::shared_ptr<NLCContext> context,
                                                                         float localRejectionFactor);

    // Runs apply() when stale (dirty, or the provider moved).
    device::float4 background();
    // nx × ny; runs apply() when stale (dirty, or the provider moved).
    std::uint64_t count();
    // Every cell with valid lanes 0–2, with its nominal centre; runs apply() when stale (dirty, or the provider moved).
    void matrixUsingBlock(const CellBlock& block);
    // The same, keeping only cells whose lanes 0–2 all lie within mad × factor of background.
    void matrixUsingGlobalRejectionFactor(float factor, const CellBlock& block);

    void apply();
    void configureArgumentTableWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

    // Valid after a pass.
    device::float4 mad() const { return m_mad; }
    float localRejectionFactor() const { return m_localRejectionFactor; }
    std::uint64_t nx() const { return m_nx; }
    std::uint64_t ny() const { return m_ny; }

private:
    void visit(const std::function<bool(device::float4)>& accept, const CellBlock& block);

    float m_localRejectionFactor;
    std::uint64_t m_nx = 0, m_ny = 0;
    device::float4 m_background;
    device::float4 m_mad = device::float4{0, 0, 0, 0};
};

} // namespace nl
