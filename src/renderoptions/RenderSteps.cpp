/*
 * Holds the table of render steps and answers questions about it. A row's position equals its Step
 * value, which is checked at compile time; stepInfo indexes by it and chainSteps cuts the chain
 * off the front. The key and prefix lists and the adjustment test are filtered from the same rows,
 * so a changed flag reaches them without further edits. The table is constant and lives as long as
 * the program, so references and spans to it stay valid. rotationRadians stands apart and uses
 * only its argument.
 */
#include "renderoptions/RenderSteps.h"

#include <cmath>
#include <numbers>

namespace nl::renderoptions {

namespace {

// These fill the table's last two columns. Debayer takes gray and leaves color, Grayscale does the
// reverse, and ColorBalance needs color and leaves the form unchanged.
constexpr Form kAny = Form::Any;
constexpr Form kGray = Form::Gray;
constexpr Form kColor = Form::Color;

// clang-format off
constexpr std::array<StepInfo, kStepCount> kSteps{{
    // step                            prefix                        switch                              title                        listed adjusts pick  needs  after
    {Step::Calibrate,                "Calibrate.",                "Calibrate.enable",                "Calibration",               true,  true,  false, kAny,   kAny},
    {Step::CosmeticCorrection,       "CosmeticCorrection.",       "CosmeticCorrection.enable",       "Cosmetic Correction",       true,  true,  false, kAny,   kAny},
    {Step::Binning,                  "Binning.",                  "Binning.enable",                  "Binning",                   true,  true,  false, kAny,   kAny},
    {Step::Debayer,                  "Debayer.",                  "Debayer.enable",                  "Debayer",                   true,  true,  false, kGray,  kColor},
    {Step::Crop,                     "Crop.",                     "Crop.enable",                     "Crop",                      true,  true,  false, kAny,   kAny},
    {Step::BackgroundNeutralization, "BackgroundNeutralization.", "BackgroundNeutralization.enable", "Background Neutralization", true,  true,  false, kColor, kAny},
    {Step::FlattenBackground,        "FlattenBackground.",        "FlattenBackground.enable",        "Flatten Background",        true,  true,  false, kAny,   kAny},
    {Step::PixelAspectRatio,         "PixelAspectRatio.",         "PixelAspectRatio.enable",         "Pixel Aspect Ratio",        true,  true,  false, kAny,   kAny},
    {Step::ChromaticAlign,           "ChromaticAlign.",           "ChromaticAlign.enable",           "Chromatic Align",           true,  true,  false, kColor, kAny},
    {Step::Grayscale,                "Grayscale.",                "Grayscale.enable",                "Grayscale",                 true,  false, false, kColor, kGray},
    {Step::Color,                    "Color.",                    "Color.enable",                    "Color",                     true,  true,  false, kGray,  kColor},
    {Step::ColorBalance,             "ColorBalance.",             "ColorBalance.enable",             "Color Balance",             true,  true,  false, kColor, kAny},
    {Step::Align,                    "Align.",                    "Align.enable",                    "Align",                     true,  false, true,  kAny,   kAny},
    {Step::Normalize,                "Normalize.",                "Normalize.enable",                "Normalize",                 true,  false, true,  kAny,   kAny},
    {Step::Resize,                   "Resize.",                   "Resize.enable",                   "Resize",                    true,  true,  false, kAny,   kAny},
    {Step::Mirror,                   "Mirror.",                   "Mirror.enable",                   "Mirror",                    true,  true,  false, kAny,   kAny},
    {Step::Flip,                     "Flip.",                     "Flip.enable",                     "Flip",                      true,  true,  false, kAny,   kAny},
    {Step::Rotate,                   "Rotate.",                   "Rotate.enable",                   "Rotate",                    true,  true,  false, kAny,   kAny},
    {Step::Weight,                   "Weight.",                   "Weight.enable",                   "Weight",                    true,  false, false, kAny,   kAny},
    {Step::Pick,                     "Pick.",                     nullptr,                           "Pick",                      false, false, false, kAny,   kAny},
    {Step::Stack,                    "Stack.",                    "Stack.enable",                    "Stack",                     false, false, false, kAny,   kAny},
}};
// clang-format on

constexpr bool rowsInOrder() {
    // Also catches a row missing at the end: the array would fill it with zeros, and step value 0
    // is Calibrate, which does not match index 20.
    for (std::size_t i = 0; i < kStepCount; ++i)
        if (std::size_t(kSteps[i].step) != i)
            return false;
    return true;
}
// The counts in the header are separate constants that this does not compare with the enum. A new
// step needs kStepCount raised, and a new chain step kChainStepCount too.
static_assert(rowsInOrder(), "the rows are in the order of Step");

} // namespace

const std::array<StepInfo, kStepCount>& steps() {
    return kSteps;
}

std::span<const StepInfo, kChainStepCount> chainSteps() {
    // The first 18 rows run from Calibrate to Rotate, so Weight, Pick and Stack stay out. Both
    // sizes are part of the types, so a chain count larger than the table would not compile.
    return std::span<const StepInfo, kStepCount>(kSteps).first<kChainStepCount>();
}

const StepInfo& stepInfo(Step step) {
    // The index is not range-checked: step must be one of the enumerators.
    return kSteps[std::size_t(step)];
}

QStringList switchKeys() {
    QStringList keys;
    for (const StepInfo& info : kSteps)
        if (info.listedSwitch)
            keys << QString::fromLatin1(info.switchKey);
    return keys;
}

QStringList stepPrefixes() {
    QStringList prefixes;
    // Unlike the switches, no row is filtered out: Pick and Stack have prefixes too.
    for (const StepInfo& info : kSteps)
        prefixes << QString::fromLatin1(info.prefix);
    return prefixes;
}

bool hasAdjustments(const QVariantMap& options) {
    // Built once, on the first call, and only read afterwards. Initialization of a local static is
    // thread-safe, so concurrent first calls are fine.
    static const QStringList keys = [] {
        QStringList made;
        for (const StepInfo& info : kSteps)
            if (info.countsAsAdjustment)
                made << QString::fromLatin1(info.switchKey);
        return made;
    }();
    for (const QString& key : keys) {
        const auto it = options.constFind(key);
        // A missing switch counts as off. Only the switch matters, not the step's settings:
        // "Rotate.angle" at 30 with "Rotate.enable" false is no adjustment, while an enabled
        // rotation by 0 is one.
        if (it != options.constEnd() && it.value().toBool())
            return true;
    }
    return false;
}

float rotationRadians(float degrees) {
    // fmod keeps the sign and gives a result strictly between -360 and 360, so one correction by a
    // full turn is enough: 270 becomes -90, -270 becomes 90 and 540 leaves 180, then -180. An
    // angle of -180 passes both tests unchanged.
    float a = std::fmod(degrees, 360.0f);
    if (a >= 180.0f)
        a -= 360.0f;
    else if (a < -180.0f)
        a += 360.0f;
    // The product is computed in double and rounded to float once at the end. Doing it in float
    // could change the last bits, and then code that retraces the chain would no longer match it
    // exactly.
    return float(double(a) * std::numbers::pi / 180.0);
}

} // namespace nl::renderoptions
