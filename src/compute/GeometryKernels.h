#pragma once

// The kernels that change the geometry or layout of an image, registered by
// registerGeometryKernels() (called by registerComputeKernels()). Every kernel takes its input
// at texture index 0 and writes its output at index 1; the argument layouts below are shared
// with the filters that bind them (NLCGeometryFilters.h).
//
// "transform_<model>_<interpolation>" and "transform4_<model>_<interpolation>", model one of
// translation, linear, quadratic, cubic and interpolation nearest or bilinear (16 names):
//   buffer 0  float4: the value of output texels whose position falls outside the input;
//   buffer 1  ax, buffer 2  ay: the coefficients, one float4 per term (1, 3, 6 or 10 terms in
//             the order of resampling::Polynomial, the order of SurfaceFit's polynomials).
//   Output texel (x, y) samples the input at the mapping of its centre (x + ½, y + ½), input
//   texel i covering [i, i + 1), through the row loop of image/ResamplingRow.h (a bilinear
//   sample that touches an invalid input sample is the no-data pattern). "transform" uses
//   lane 0 of the coefficients for the whole texel; "transform4" maps lane k of every texel with
//   lane k of the coefficients (R32Float textures use lane 0). Input and output have one format.
// "canvas_init": CanvasArguments; output (i, j) takes input (i − offsetX, j − offsetY) when that
//   lies inside inputWidth × inputHeight (and the input texture), else the no-data pattern
//   0xF0F0F0F0 in every byte. Any format, copied byte for byte.
// "binning": BinningArguments; output (i, j) is the mean of the valid samples (magnitude at most
//   2^97) of the input block [i·x, i·x + x) × [j·y, j·y + y), lane by lane; a lane without a
//   valid sample gets the no-data pattern.
// "binning_cfa": the same for colour-filter-array mosaics: the 2x × 2y block of output 2 × 2
//   texels (I, J) averages its x × y samples of each colour, so output (2I + p, 2J + q) is the
//   mean of input (2x·I + p + 2k, 2y·J + q + 2l), k < x, l < y, and the mosaic keeps its pattern.
//   Samples past the input's edge are left out.
// "debayer": DebayerArguments; the input's first lane is a mosaic, the output RGBA32Float with
//   alpha 1. With the phases (px, py), texel (x, y) is green when x + y + px is odd, otherwise
//   red when y + py is even and blue when it is odd (RGGB 0, 0; GRBG 1, 0; BGGR 0, 1;
//   GBRG 1, 1). Each colour a texel lacks is the mean of its nearest neighbours of that colour
//   (bilinear demosaicing): at red and blue texels green from the four edge neighbours and the
//   opposite colour from the four corner neighbours; at green texels the colour of its row from
//   the left and right neighbours and the other from those above and below. Only valid
//   neighbours inside the image count; none gives the no-data pattern, as does an invalid own
//   sample. Valid colours are multiplied by the three multipliers.
// "copy": each texel converted into the output's format unchanged in value (R32Float keeps the
//   first lane; BGRA8Unorm clamps to [0, 1] and rounds to the nearest of 255 steps; RGBA16Float
//   rounds to half precision).

#include <cstdint>

namespace nl {

void registerGeometryKernels();

struct CanvasArguments {
    std::int32_t offsetX = 0; // −frame.x
    std::int32_t offsetY = 0; // −frame.y
    std::int32_t inputWidth = 0;
    std::int32_t inputHeight = 0;
};

struct BinningArguments {
    std::int32_t x = 1;
    std::int32_t y = 1;
};

struct DebayerArguments {
    std::int32_t phaseX = 0;
    std::int32_t phaseY = 0;
    float multipliers[3] = {1, 1, 1};
};

static_assert(sizeof(CanvasArguments) == 16 && sizeof(BinningArguments) == 8 &&
              sizeof(DebayerArguments) == 20);

} // namespace nl
