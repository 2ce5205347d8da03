#pragma once

// NLCStatisticsBasicTextureConsumer: per lane of a texture, the minimum, maximum, mean, integer
// flag and number of counted samples, in one device pass ("basic_statistics": one record per
// group of 32 rows) and a short fold of the group records on the CPU. It gives the display
// chain its normalisation range and integer test, and the automatic stretch its input.
//
// Counted samples: the valid ones (magnitude at most 2^97); the no-data pattern, infinities and
// NaN are left out, lane by lane. A one-channel texture reads (r, 0, 0, 1), so lanes 1 and 2 see
// zeros and lane 3 ones.
//
// The fold, lane by lane over the group records in order: groups without counted samples are
// skipped; the first counted group gives the values as they are; each further group takes the
// smaller minimum, the larger maximum, the larger integer flag (so −1 survives only when every
// group says −1); the mean is the count-weighted mean of the group means, so it is the plain
// mean of the counted samples whatever the height (a short last group of rows weighs only as
// much as its samples).
//
// Before the first pass (and in lanes no pass has counted) min, max and mean hold the no-data
// pattern, isint −1 and count 0. A failed pass sets error() and keeps the previous results.
// The zero rectangle measures the whole texture; any other is cut to the texture.
//
// Not thread-safe: one thread per consumer (error() excepted).

#include "compute/NLCReductionTextureConsumer.h"
#include "foundation/Geometry.h"

namespace nl {

class NLCStatisticsBasicTextureConsumer : public NLCReductionTextureConsumer {
public:
    static constexpr std::size_t kRecordBytes = 80;

    NLCStatisticsBasicTextureConsumer(std::shared_ptr<NLCContext> context, Rect rect);
    // Null when the kernel's pipeline cannot be built.
    static std::shared_ptr<NLCStatisticsBasicTextureConsumer>
    initWithContext(std::shared_ptr<NLCContext> context, Rect rect = {});

    // Each runs apply() when dirty.
    compute::float4 min();
    compute::float4 max();
    compute::float4 mean();
    compute::int4 isint();
    compute::float4 count();

    void apply();
    void configureArgumentTableWithCommandEncoder(compute::ComputeCommandEncoder& encoder) override;

    Rect rect() const { return m_rect; }
    void setRect(Rect rect) { m_rect = rect; }

private:
    void fold(const std::byte* records, std::uint64_t groups);

    Rect m_rect;
    compute::float4 m_min, m_max, m_mean, m_count;
    compute::int4 m_isint;
};

} // namespace nl
