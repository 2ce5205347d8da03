#pragma once

// The render steps, declared once: one row per step with its identifier, the prefix of its option
// keys, its switch, where it runs in the adjustment chain, whether switching it on counts as an
// adjustment of the version, whether it needs the stack's pick, and the image form it takes and
// gives. The chain's order, the switches a version always lists, the prefixes settings are taken
// over by and the adjustment test are all read from this table.
//
// QtCore only, so that whatever shows or edits render options reads the same table as the engine.
// Plain data and functions; any thread.

#include <array>
#include <cstddef>
#include <span>

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nl::renderoptions {

// Every step; the first kChainStepCount in the adjustment chain's order.
enum class Step : int {
    Calibrate,
    CosmeticCorrection,
    Binning,
    Debayer,
    Crop,
    BackgroundNeutralization,
    FlattenBackground,
    PixelAspectRatio,
    ChromaticAlign,
    Grayscale,
    Color,
    ColorBalance,
    Align,
    Normalize,
    Resize,
    Mirror,
    Flip,
    Rotate,
    // Not chain steps: the stack's member weighting, its pick and the stacking itself.
    Weight,
    Pick,
    Stack,
};
inline constexpr std::size_t kStepCount = 21;
inline constexpr std::size_t kChainStepCount = 18;

// The form of the image a step takes or gives.
enum class Form { Any, Gray, Color };

struct StepInfo {
    Step step;
    const char* prefix;      // "Calibrate."
    const char* switchKey;   // "Calibrate.enable"; null for a step without a switch (Pick)
    const char* title;       // "Background Neutralization", as messages name it
    bool listedSwitch;       // among the switches every version's options hold (off by default)
    bool countsAsAdjustment; // switched on, the version counts as adjusted
    bool needsPick;          // skipped silently without a pick
    Form needs;              // Any: either form
    Form formAfter;          // Any: unchanged

    bool inChain() const { return std::size_t(step) < kChainStepCount; }
};

// The rows, the chain's steps first in chain order.
const std::array<StepInfo, kStepCount>& steps();
std::span<const StepInfo, kChainStepCount> chainSteps();
const StepInfo& stepInfo(Step step);

// The switches every version's options hold: the chain's and the weighting's.
QStringList switchKeys();
// The prefixes of every step's options, the order the settings are taken over in.
QStringList stepPrefixes();
// Whether the options switch on a step that counts as an adjustment.
bool hasAdjustments(const QVariantMap& options);

// The turn of the Rotate step in radians for its angle setting in degrees, brought into
// [−180, 180) first (270 turns as −90, 180 as −180, ±360 not at all), in float as the chain turns:
// whatever retraces the chain's geometry turns by exactly the same amount.
float rotationRadians(float degrees);

} // namespace nl::renderoptions
