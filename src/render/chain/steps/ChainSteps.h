#pragma once

// The adjustment chain's steps, grouped by what they do. Each group adds its functions to a
// chain; AdjustmentChain::standard() adds every group. A group's file holds the steps and the
// helpers only it uses; the steps read their settings from ChainStepCall::options and write their
// measured results there (see AdjustmentChain.h).

namespace nl::render {

class AdjustmentChain;

// Calibrate, CosmeticCorrection.
void addCalibrationSteps(AdjustmentChain& chain);
// Binning, Debayer, Crop, PixelAspectRatio, Resize, Mirror, Flip, Rotate.
void addGeometricSteps(AdjustmentChain& chain);
// BackgroundNeutralization, FlattenBackground, Grayscale, Color, ColorBalance.
void addBackgroundColorSteps(AdjustmentChain& chain);
// ChromaticAlign, Align, Normalize.
void addAlignmentSteps(AdjustmentChain& chain);
// The most star searches of these steps that ran at once (they take turns: 1) since the last
// call with `reset`, which starts counting again from those running now.
int peakStarSearches(bool reset = false);

} // namespace nl::render
