#pragma once

// The kernels that repair raw sensor data, registered by name in the KernelRegistry by
// registerCalibrationKernels() (called from registerComputeKernels(); calling it again is
// harmless). Every kernel reads its input at texture index 0 and writes texture index 1 in the
// input's format; one-channel textures use lane 0, four-lane textures lanes 0 to 2 with alpha
// copied from the input. "Invalid" is the rule of image/SampleValues.h (magnitude above 2^97,
// NaN, the no-data pattern); an invalid output sample is written as the no-data pattern
// 0xF0F0F0F0.
//
// Calibration. Masters are raw frames (bias included): L light (index 0), B bias (2), D dark
// (3), F flat (4), DF dark flat (5). Inline block at buffer 0 (32 bytes): P pedestal, k_d dark
// scaling, k_f dark-flat scaling (floats), 4 padding bytes, m (4 floats, lane c for channel c).
// k_d is the light's exposure over the dark's, k_f the flat's over the dark flat's; m is the
// level of the corrected flat, formed from the masters' means exactly as the flat term below
// (mean(F) − P, mean(F) − mean(B), mean(F) − mean(DF), or
// mean(F) − (k_f·(mean(DF) − mean(B)) + mean(B))), so that out has the light's level:
//
//   "calibrateWithBias"                  out = (L − B) + P
//   "calibrateWithDark"                  out = (L − D) + P
//   "calibrateWithBiasDark"              out = (L − B − k_d·(D − B)) + P
//   "calibrateWithFlat"                  out = (L − P) · m / (F − P) + P
//   "calibrateWithBiasFlat"              out = (L − B) · m / (F − B) + P
//   "calibrateWithDarkFlat"              out = (L − D) · m / (F − P) + P
//   "calibrateWithBiasDarkFlat"          out = (L − B − k_d·(D − B)) · m / (F − B) + P
//   "calibrateWithFlatDarkflat"          out = (L − P) · m / (F − DF) + P
//   "calibrateWithBiasFlatDarkflat"      out = (L − B) · m / (F − B − k_f·(DF − B)) + P
//   "calibrateWithDarkFlatDarkflat"      out = (L − D) · m / (F − DF) + P
//   "calibrateWithBiasDarkFlatDarkflat"  out = (L − B − k_d·(D − B)) · m / (F − B − k_f·(DF − B)) + P
//
// The output is invalid where any input sample is invalid or the corrected flat (the
// denominator) is not above 0. Masters smaller than the light fail the pass.
//
// "cosmetic_correction" (block: step x, step y, type (int32), hot factor, cold factor): the
// neighbourhood of a sample is the valid samples among its 8 neighbours at the steps (2 for
// colour-filter-array data: the same colour), inside the image. With at least 3 of them, their
// mean μ and standard deviation σ (population), a valid sample v is hot when v − μ > hot·σ and
// cold when μ − v > cold·σ; a factor ≤ 0 switches its test off. Type 0 writes μ in place of a
// hot or cold sample, any other type the no-data pattern (so that "pixel_mask" paints it).
// Other samples pass unchanged.
//
// "solitary_pixel_correction" (block: fill, 4 floats): a valid sample none of whose 8 direct
// neighbours inside the image is valid becomes fill (its lane); others pass unchanged.
//
// "invalid_pixel_correction" (block: step x, step y (int32), 8 padding bytes, fill at byte 16):
// an invalid sample becomes the mean of the valid ones among its 8 neighbours at the steps, or
// fill (its lane) when there is none; valid samples pass unchanged.
//
// "pixel_mask" (block: valid colour, invalid colour (4 floats each), usevalid byte, padding to
// 48): the invalid colour where the sample (any of lanes 0 to 2 of a four-lane texture) is
// invalid; elsewhere the valid colour when usevalid is set, else the input unchanged.

namespace nl {

void registerCalibrationKernels();

} // namespace nl
