#pragma once

// The measuring kernels of the statistics and background consumers, registered by name:
//
//   "basic_statistics"  input texture 0; argument block at buffer 0: rectangle x, y, width,
//                       height as int32 (all zero: the whole texture); result buffer at 1. Grid:
//                       one thread per texel row (H × 1), groups of 32 rows. Each group writes one
//                       80-byte record at group × 80: per lane minimum, maximum, mean, integer flag
//                       (−1.0 when every counted sample of the lane is whole, else 0.0) and count,
//                       as five float4. Only valid samples count (|v| ≤ 2^97: the no-data pattern,
//                       infinities and NaN are left out); a lane without one gets count 0. Means
//                       are summed in double per group. No thread-group memory is needed.
//   "histogram"         input texture 0; argument block at buffer 0 (HistogramArguments); result
//                       buffer at 1: channels × bins uint32 counts, channel-major (one channel for
//                       R32Float, three for the colour formats: alpha is not counted). Samples
//                       below the threshold and NaN are ignored; samples outside [min, max] go to
//                       the first or last bin. Any grid covering the texture (W × H); each band
//                       counts into a private histogram and adds it to the result once, under a
//                       lock: no atomic operation per sample. The kernel clears the result when
//                       it binds.
//   "background_matrix" input texture 0; local rejection factor (float) at buffer 0; grid buffer at
//                       1. One thread per 64 × 64 cell (grid nx × ny); writes one float4 per cell
//                       at row × nx + column. Per lane: the median of the cell's valid samples;
//                       when the factor is above 0, the median once more of the samples within
//                       factor × 1.4826 × MAD of it (MAD: median absolute deviation about the first
//                       median). A lane without a valid sample gets the no-data pattern.

#include <cstdint>

namespace nl {

struct HistogramArguments {
    float minimum = 0;
    float maximum = 0;
    float threshold = 0; // samples below are not counted
    std::uint32_t bins = 0;
};

// Adds the three kernels above; harmless to call again.
void registerStatisticsKernels();

} // namespace nl
