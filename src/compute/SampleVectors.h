#pragma once

// The special sample values on 4-lane vectors, for kernels: which lanes hold valid samples
// (magnitude at most 2^97; NaN, infinities and the no-data pattern are not), the no-data pattern
// in every lane, and lane-wise minimum and maximum. Plain inline functions for any thread.

#include "image/SampleValues.h"
#include "platform/device/ComputeTypes.h"

#include <bit>

namespace nl {

// Bits of |v| for a float: the sign cleared.
inline constexpr std::int32_t kMagnitudeMask = 0x7FFFFFFF;
// The bits of 2^97; a magnitude's bits at most this are a valid sample (NaN bits are above).
inline constexpr std::int32_t kValidLimitBits = std::bit_cast<std::int32_t>(kAbsentSample);
// The bits of 2^23: every float of at least this magnitude is a whole number.
inline constexpr std::int32_t kTwoTo23Bits = std::bit_cast<std::int32_t>(0x1p23f);

// -1 in the lanes that hold a valid sample, 0 elsewhere.
inline device::int4 validLanes(device::float4 v) {
    const device::int4 bits = std::bit_cast<device::int4>(v) & kMagnitudeMask;
    return bits <= kValidLimitBits;
}

inline device::float4 noDataVector() {
    const float p = noDataSample();
    return device::float4{p, p, p, p};
}

inline float noDataValue() {
    return noDataSample();
}

inline device::float4 laneMin(device::float4 a, device::float4 b) {
    return a < b ? a : b;
}

inline device::float4 laneMax(device::float4 a, device::float4 b) {
    return a > b ? a : b;
}

} // namespace nl
