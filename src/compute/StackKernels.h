#pragma once

// The stack kernels, registered by registerStackKernels() (called from registerComputeKernels()).
// The input (texture 0) holds n frames of height H one above the other (frame k in rows k·H to
// k·H + H − 1); the output (texture 1) is one frame, W × H. Buffer 0: n (int32) and the
// clipping factor κ (float); buffer 1: n float weights w_k.
//
// For each output sample (lane 0 of one-channel textures, lanes 0 to 2 of four-lane ones, alpha
// 1), over the samples v_k of the n frames at that place that are valid and have a weight other
// than 0 (an invalid sample weighs 0); with no such sample the output is invalid (the no-data
// pattern):
//
//   "stackwsum"        Σ w_k·v_k
//   "stackwmean"       Σ w_k·v_k / Σ w_k   (invalid when Σ w_k is 0)
//   "stackwmedian"     the weighted median of WeightedMedian (image/StatisticsFunctions.h), so
//                      that stacks and statistics agree: on an exact half of the weight, the
//                      mean of that value and the next; equal weights give the plain median
//   "stackwsigmaclip"  rounds of: centre c = the (unweighted) median and spread σ = the
//                      standard deviation (population) of the samples kept; reject those with
//                      v < c − κσ or v > c + κσ; until a round rejects nothing, at most 5
//                      rounds (a round that would reject every sample is not applied); then the
//                      weighted mean of the samples kept
//
// Work goes by row segments of 1024 samples across all n frames, so that n segments of 4 KB
// stay in cache while their columns are combined.

namespace nl {

void registerStackKernels();

} // namespace nl
