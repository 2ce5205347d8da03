#pragma once

// The special sample values on 4-lane vectors, for kernels: which lanes hold valid samples
// (magnitude at most 2^97; NaN, infinities and the no-data pattern are not), the no-data pattern
// in every lane, lane-wise minimum and maximum, and the normalize filter's arithmetic. Plain
// inline functions for any thread.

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

// The normalize filter's arithmetic on four samples: (v − black)/(white − black) lane by lane,
// invalid samples unchanged. A lane whose white equals its black (a flat picture) has no range to
// divide by (0/0 would poison every later statistic): a level other than 0 is written ½, so that
// it shows mid-way, where the automatic stretch takes a flat lane's median to lie, and 0 stays 0
// (nothing there: a hidden channel contributes zeros and shows black). The kernel and the
// normalising kernels use it alike, so that they see exactly the samples the filter writes.
inline device::float4 normalizedSamples(device::float4 v, device::float4 black, device::float4 white) {
    const device::float4 span = white - black;
    const device::float4 half{0.5f, 0.5f, 0.5f, 0.5f}, zero{0, 0, 0, 0};
    const device::float4 flat = v != 0.0f ? half : zero;
    const device::float4 scaled = span != 0.0f ? (v - black) / span : flat;
    return validLanes(v) ? scaled : v;
}

} // namespace nl
