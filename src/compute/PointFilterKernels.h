#pragma once

// The kernels of the point filters and of the screen transfer function, registered by name.
// Each takes its input at texture 0 and writes texture 1 (one thread per output texel), with its
// parameters inline at buffer 0:
//
//   "arithmetic_linear"  a, b, f (float4 each): out = (in − a)·f + b per lane; invalid samples
//                        pass unchanged.
//   "normalize"          black, white (float4 each): out = (in − black)/(white − black) per lane;
//                        a lane whose white equals its black is written ½ where the sample is
//                        not 0, else 0 (a flat picture shows its one level mid-way, a hidden
//                        channel black, and 0/0 would poison every later statistic);
//                        invalid samples pass unchanged, so that later statistics still leave
//                        them out (normalizedSamples, SampleVectors.h).
//   "threshold"          threshold (float4): a sample below its lane's threshold becomes the
//                        no-data pattern; a sample equal to it or above stays.
//   "median3x3",         no arguments: per lane the median of the 3 × 3 or 5 × 5 neighbourhood,
//   "median5x5"          edges clamped (the border texel repeats). Invalid samples are left out
//                        of the window: the median of the valid ones (the mean of the two middle
//                        values for an even count); the no-data pattern where none is valid.
//                        Windows without invalid samples go through a selection network on sorted
//                        columns, four gray texels or one colour texel per vector.
//   "grayscale"          no arguments; R32Float output: the mean of red, green and blue, so that
//                        every photon counts (not a perceived luminance); the no-data pattern when
//                        one of the three is invalid.
//   "color"              no arguments; RGBA32Float output: (v, v, v, 1) from the first lane.
//   "stf"                s, h, m, l, r (float4 each, 80 bytes); output any format (the filter
//                        asks for RGBA16Float): per lane 0 to 2, clip to [s, h], rescale to
//                        [0, 1], the midtones transfer function with balance m, then expand
//                        [l, r] to [0, 1], the result clamped to [0, 1] (NaN gives 0). The fourth
//                        lane (alpha) is passed through, clamped to [0, 1], not stretched.
//   "stf_gray"           the same for a gray image in a one-channel (R32Float) input: each
//                        sample v is read as (v, v, v, 1), as the combined colour texture of the
//                        gray image holds it; other inputs as "stf" reads them.
//
//   "point_run"          a run of point operations fused into one pass: PointOperation records
//                        (64 bytes each) one after another at buffer 0, at least one. Input and
//                        output have the same format, R32Float or RGBA32Float. Each row is taken
//                        in chunks that stay in the first-level cache; the first operation reads
//                        the input and writes the chunk of the output, the later ones work on
//                        that chunk in place, each as its own kernel would on the same format. So
//                        the result is bit for bit what the kernels give one after another, and
//                        the textures between them are never made.
//
// Outputs of "arithmetic_linear", "normalize", "threshold" and the medians take any format the
// filter chose (normally the input's).

#include "platform/device/ComputeTypes.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace nl {

// The per-texel operation of a point filter, as a fused run passes it to "point_run".
enum class PointOperationKind : std::uint32_t {
    Arithmetic = 1, // parameters a, b, f as "arithmetic_linear"
    Normalize = 2,  // parameters black, white as "normalize"
    Threshold = 3,  // parameter threshold as "threshold"
};

struct PointOperation {
    PointOperationKind kind = PointOperationKind::Arithmetic;
    std::uint32_t reserved[3] = {};
    device::float4 parameters[3] = {};
};
static_assert(sizeof(PointOperation) == 64);

// The midtones transfer function: (a − 1)·z / ((2a − 1)·z − a), with MTF(a, 0) = 0,
// MTF(a, a) = 0.5 and MTF(a, 1) = 1 exactly (tested in that order: the last that applies wins).
float midtonesTransfer(float a, float z);
device::float4 midtonesTransfer(device::float4 a, device::float4 z);

// The compare-exchange pairs (lower index gets the smaller value) that put the median of d × d
// values at index d·d / 2, for inputs laid out column after column (value of rank k of column c
// at c·d + k) whose columns are already sorted ascending: 17 exchanges for d = 3, 85 for d = 5
// (the kernels' unrolled tables). Empty for other d.
const std::vector<std::pair<std::uint8_t, std::uint8_t>>& medianNetwork(int d);
// The generator of those tables: a Batcher sorting network of d·d wires without the exchanges
// that never swap on sorted columns and those that do not lead to the median.
std::vector<std::pair<std::uint8_t, std::uint8_t>> generatedMedianNetwork(int d);

// Adds the kernels above; harmless to call again.
void registerPointFilterKernels();

} // namespace nl
