#pragma once

// The CPU resampling of one float plane into another through a linear mapping: for every output
// sample (x, y) the input is sampled at X = ax[0] + ax[1]·x' + ax[2]·y', Y = ay[0] + ay[1]·x' +
// ay[2]·y', where (x', y') = (x + 0.5, y + 0.5) is the output sample's centre and input sample i
// covers [i, i + 1). Positions outside the input give the no-data pattern. Nearest takes the
// sample that holds (X, Y); bilinear weighs the four samples around it by their centres
// (repeating the edge samples at the border). Coordinates count from each buffer's first
// sample, not from the canvas. The samples come from the row loop the compute library's
// transform kernels share (ResamplingRow.h).
//
// A plain function for any thread; it locks the input for reading and the output for writing,
// and fills the output in parallel row bands.

#include "image/PixelBuffer.h"
#include "image/ResamplingRow.h"
#include "platform/Error.h"

#include <array>
#include <cstdint>

namespace nl {

using MappingCoefficients = std::array<float, 3>;

// A linear mapping (c, a, b) meaning X = c + a·x + b·y, fitted in the coordinates of peaks,
// centroids and masks, where sample centres sit on integers, rewritten for the resampling above,
// where sample i covers [i, i + 1): c' = c + ½(1 − a − b), a and b unchanged. Apply it to each
// axis of a point fit's solution before resampling with it; without it the mapping samples
// ½(a + b − 1) samples off on each axis (a whole sample for a half turn). Pure translations
// (a = 1, b = 0) come out unchanged.
[[nodiscard]] std::array<double, 3> resamplingMappingFromCentredMapping(const std::array<double, 3>& mapping);

// Fills every sample of the output (its width × height). Fails for an interpolation other than
// 0 or 1, or when either buffer's storage cannot be made.
[[nodiscard]] Expected<void> resampleLinear(const PixelBuffer& input, PixelBuffer& output,
                                            const MappingCoefficients& ax, const MappingCoefficients& ay,
                                            std::int64_t interpolation);

} // namespace nl
