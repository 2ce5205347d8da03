#pragma once

// The special sample values on 4-lane vectors, for kernels: which lanes hold valid samples
// (magnitude at most 2^97; NaN, infinities and the no-data pattern are not), the no-data pattern
// in every lane, and lane-wise minimum and maximum. Plain inline functions for any thread.

#include "image/SampleValues.h"
#include "platform/compute/ComputeTypes.h"

#include <bit>

namespace nl {

// Bits of |v| for a float: the sign cleared.
inline constexpr std::int32_t kMagnitudeMask = 0x7FFFFFFF;
// The bits of 2^97; a magnitude's bits at most this are a valid sample (NaN bits are above).
inline constexpr std::int32_t kValidLimitBits = std::bit_cast<std::int32_t>(kAbsentSample);
// The bits of 2^23: every float of at least this magnitude is a whole number.
inline constexpr std::int32_t kTwoTo23Bits = std::bit_cast<std::int32_t>(0x1p23f);

// -1 in the lanes that hold a valid sample, 0 elsewhere.
inline compute::int4 validLanes(compute::float4 v) {
    const compute::int4 bits = std::bit_cast<compute::int4>(v) & kMagnitudeMask;
    return bits <= kValidLimitBits;
}

inline compute::float4 noDataVector() {
    const float p = noDataSample();
    return compute::float4{p, p, p, p};
}

inline float noDataValue() {
    return noDataSample();
}

inline compute::float4 laneMin(compute::float4 a, compute::float4 b) {
    return a < b ? a : b;
}

inline compute::float4 laneMax(compute::float4 a, compute::float4 b) {
    return a > b ? a : b;
}

} // namespace nl
