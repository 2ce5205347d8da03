#pragma once

// The vocabulary of render options: the keys the adjustment chain, the render task and the
// settings sources share. The key strings are the options file's format.
//
// Settings keys are a step prefix, a dot and a field ("Debayer.pattern") and never carry a layer
// suffix. Computed results end with a dot ("Align.solutionX.") while the chain renders one layer,
// and are stored with the layer's suffix "L<index>" appended ("Align.solutionX.L0"). The layer
// options ("Layer.name.L2") have the stored form too.
//
// Plain functions and constants; any thread.

#include <array>
#include <optional>
#include <string_view>

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace nl::renderoptions {

// The switches of the steps, in the order the task lists them (the chain's 18 and "Weight.enable").
inline constexpr std::array<std::string_view, 19> enableKeys{"Calibrate.enable",
                                                             "CosmeticCorrection.enable",
                                                             "Binning.enable",
                                                             "Debayer.enable",
                                                             "Crop.enable",
                                                             "BackgroundNeutralization.enable",
                                                             "ColorBalance.enable",
                                                             "FlattenBackground.enable",
                                                             "PixelAspectRatio.enable",
                                                             "ChromaticAlign.enable",
                                                             "Grayscale.enable",
                                                             "Color.enable",
                                                             "Align.enable",
                                                             "Normalize.enable",
                                                             "Resize.enable",
                                                             "Mirror.enable",
                                                             "Flip.enable",
                                                             "Rotate.enable",
                                                             "Weight.enable"};

// The step prefixes in their fixed order (synchronisation takes settings over in this order).
inline constexpr std::array<std::string_view, 21> stepPrefixes{"Calibrate.",
                                                               "CosmeticCorrection.",
                                                               "Binning.",
                                                               "Debayer.",
                                                               "Crop.",
                                                               "BackgroundNeutralization.",
                                                               "ColorBalance.",
                                                               "FlattenBackground.",
                                                               "PixelAspectRatio.",
                                                               "ChromaticAlign.",
                                                               "Grayscale.",
                                                               "Color.",
                                                               "Align.",
                                                               "Normalize.",
                                                               "Resize.",
                                                               "Mirror.",
                                                               "Flip.",
                                                               "Rotate.",
                                                               "Weight.",
                                                               "Pick.",
                                                               "Stack."};

// The six families of layer options and the layer property each carries.
inline constexpr std::string_view layerName = "Layer.name.";
inline constexpr std::string_view layerVisible = "Layer.visible.";
inline constexpr std::string_view layerLocked = "Layer.locked.";
inline constexpr std::string_view layerActive = "Layer.active.";
inline constexpr std::string_view layerBlendMode = "Layer.blendMode.";
inline constexpr std::string_view layerOpacity = "Layer.opacity.";
inline constexpr std::array<std::string_view, 6> layerFamilies{layerName,   layerVisible,   layerLocked,
                                                               layerActive, layerBlendMode, layerOpacity};

// Keys the task and the chain name directly.
namespace key {
inline const QString calibrateEnable = QStringLiteral("Calibrate.enable");
inline const QString calibrateBiasUUID = QStringLiteral("Calibrate.biasUUID");
inline const QString calibrateDarkUUID = QStringLiteral("Calibrate.darkUUID");
inline const QString calibrateFlatUUID = QStringLiteral("Calibrate.flatUUID");
inline const QString calibrateDarkflatUUID = QStringLiteral("Calibrate.darkflatUUID");
inline const QString calibratePedestal = QStringLiteral("Calibrate.pedestal");
inline const QString calibrateExposureDuration = QStringLiteral("Calibrate.exposureDuration");
inline const QString debayerEnable = QStringLiteral("Debayer.enable");
inline const QString debayerPattern = QStringLiteral("Debayer.pattern");
inline const QString binningIsCFA = QStringLiteral("Binning.isCFA");
inline const QString cosmeticIsCFA = QStringLiteral("CosmeticCorrection.isCFA");
inline const QString cropSize = QStringLiteral("Crop.size");
inline const QString pickUUID = QStringLiteral("Pick.pickUUID");
inline const QString pickCentroids = QStringLiteral("Pick.centroids.");
inline const QString stackEnable = QStringLiteral("Stack.enable");
inline const QString stackType = QStringLiteral("Stack.type");
inline const QString weightEnable = QStringLiteral("Weight.enable");
inline const QString optimalWidth = QStringLiteral("Preprocessor.optimalWidth.");
inline const QString optimalHeight = QStringLiteral("Preprocessor.optimalHeight.");
} // namespace key

inline QString toQString(std::string_view s) {
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}
QStringList enableKeyList();
QStringList stepPrefixList();

// A stored computed result or layer option: the key ends with ".L" and decimal digits.
bool isComputedKey(const QString& key);
// A settings key: not a computed result.
inline bool isSettingsKey(const QString& key) {
    return !isComputedKey(key);
}
// "L<index>" appended to a key ending with a dot.
QString keyForLayer(const QString& keyWithDot, unsigned layer);
// The layer index of a per-layer key: the text after the last dot must be "L" and decimal digits
// up to the end; anything else is none.
std::optional<unsigned> layerIndexFromKey(const QString& key);

// The options one layer's chain sees: every key with that layer's suffix is stored without it
// (the suffixed key dropped); everything else as it is.
QVariantMap optionsForLayer(const QVariantMap& options, unsigned layer);
// The way back: every key of what the chain returned that ends with a dot is stored with the
// layer's suffix appended (the unsuffixed key dropped).
QVariantMap storeLayerResults(const QVariantMap& returned, unsigned layer);

// The options of a version without a file: the 19 switches, each off.
QVariantMap defaultOptions();

} // namespace nl::renderoptions
