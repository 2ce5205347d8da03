#pragma once

// The render options' keys, each declared once with its value type and what it reads as when
// absent. The key strings are the options file's format and never change.
//
// Settings keys are a step prefix, a dot and a field ("Debayer.pattern") and never carry a layer
// suffix. Computed results end with a dot ("Align.solutionX.") while the chain renders one layer,
// and are stored with the layer's suffix "L<index>" appended ("Align.solutionX.L0"). The layer
// options ("Layer.name.L2") have the stored form too.
//
// Writers store values of the kind given here (an integer as an integer, a real as a real); readers
// convert whatever number kind a file holds. Plain constants and functions; any thread.

#include "renderoptions/RenderSteps.h"

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace nl::renderoptions {

// One option: its key, its value type T (bool, qint64, double, QString or QVariantList), what it
// reads as when absent, and how an editor offers it: the value a new setting starts from, the range
// a number is kept in and the label of its row. `absent` is what the engine reads for a missing key
// (zero, false, empty); `defaultValue` is what the settings sections load for one and what an old
// adjustment without the value converts to.
template <typename T>
struct Option {
    QString name;
    T absent{};
    std::optional<T> defaultValue; // none: no default, the value is the user's or the image's
    std::optional<double> minimum; // a number's range, where it has one (for an array, each entry's)
    std::optional<double> maximum;
    const char* label = nullptr; // the row's label (untranslated), for a key shown as a row of its own

    // The value converted to T; `absent` when the key is missing.
    T read(const QVariantMap& options) const {
        const auto it = options.constFind(name);
        if (it == options.constEnd())
            return absent;
        if constexpr (std::is_same_v<T, bool>)
            return it->toBool();
        else if constexpr (std::is_same_v<T, qint64>)
            return it->toLongLong();
        else if constexpr (std::is_same_v<T, double>)
            return it->toDouble();
        else if constexpr (std::is_same_v<T, QString>)
            return it->toString();
        else if constexpr (std::is_same_v<T, QVariantList>)
            return it->toList();
        else
            return *it;
    }
    void write(QVariantMap& options, const T& value) const {
        if constexpr (std::is_same_v<T, QVariant>)
            options.insert(name, value);
        else
            options.insert(name, QVariant::fromValue(value));
    }
    bool isIn(const QVariantMap& options) const { return options.contains(name); }
    // The default, or `absent` for a key without one.
    T defaultOrAbsent() const { return defaultValue.value_or(absent); }
};

// A computed result: the key ends with a dot and is stored with a layer suffix; its value is
// whatever the step that measures it writes.
using Result = Option<QVariant>;
struct Prefix;

template <typename T>
struct KeyType {
    using type = Option<T>;
};
template <>
struct KeyType<Result> {
    using type = Result;
};
template <>
struct KeyType<Prefix> {
    using type = QString;
};

// What a key's default column holds: its value type; a result's or a prefix's is always none.
template <typename T>
struct DefaultType {
    using type = T;
};
template <>
struct DefaultType<Result> {
    using type = QVariant;
};
template <>
struct DefaultType<Prefix> {
    using type = QString;
};

template <typename T>
typename KeyType<T>::type makeKey(const char* text, std::optional<typename DefaultType<T>::type> defaultValue,
                                  std::optional<double> minimum, std::optional<double> maximum,
                                  const char* label) {
    if constexpr (std::is_same_v<T, Prefix>)
        return QString::fromLatin1(text);
    else
        return {QString::fromLatin1(text), {}, std::move(defaultValue), minimum, maximum, label};
}

// The user's default stacking method: a user-defaults key (not an options key) that the
// preferences, the engine and the import read, and what it is when the user never set it. A stack
// version whose options have no "Stack.type" stacks this way.
inline constexpr const char* stackTypePreferenceKey = "StackType";
inline constexpr qint64 defaultStackType = 2;

// Every key: X(constant, value type, key, default, minimum, maximum, label); "{}" where a key has
// none. "Result" is a computed result (its key ends with a dot), "Prefix" the prefix of a group of
// results; neither has a default, range or label. A label is that of the key's own row in the
// step's settings section (list titles and a row shared by several keys stay with the section).
// clang-format off
#define NL_RENDER_OPTION_KEYS(X) \
    /* Calibrate. */ \
    X(calibrateEnable, bool, "Calibrate.enable", {}, {}, {}, {}) \
    X(calibrateBiasUUID, QString, "Calibrate.biasUUID", {}, {}, {}, {}) \
    X(calibrateDarkUUID, QString, "Calibrate.darkUUID", {}, {}, {}, {}) \
    X(calibrateFlatUUID, QString, "Calibrate.flatUUID", {}, {}, {}, {}) \
    X(calibrateDarkflatUUID, QString, "Calibrate.darkflatUUID", {}, {}, {}, {}) \
    X(calibrateRelaxRules, bool, "Calibrate.relaxRules", true, {}, {}, {}) \
    X(calibratePedestal, double, "Calibrate.pedestal", {}, {}, {}, {}) \
    X(calibrateExposureDuration, double, "Calibrate.exposureDuration", {}, {}, {}, {}) \
    X(calibrateExposureDurationDark, double, "Calibrate.exposureDurationDark", {}, {}, {}, {}) \
    X(calibrateExposureDurationFlat, double, "Calibrate.exposureDurationFlat", {}, {}, {}, {}) \
    X(calibrateExposureDurationDarkflat, double, "Calibrate.exposureDurationDarkflat", {}, {}, {}, {}) \
    /* The masters' statistics groups (StepStatistics.h), under these prefixes. */ \
    X(calibrateBiasStatistics, Prefix, "Calibrate.bias.", {}, {}, {}, {}) \
    X(calibrateFlatStatistics, Prefix, "Calibrate.flat.", {}, {}, {}, {}) \
    X(calibrateDarkflatStatistics, Prefix, "Calibrate.darkflat.", {}, {}, {}, {}) \
    /* CosmeticCorrection. */ \
    X(cosmeticEnable, bool, "CosmeticCorrection.enable", {}, {}, {}, {}) \
    X(cosmeticType, qint64, "CosmeticCorrection.type", 0, {}, {}, "Action") \
    X(cosmeticHotSigmaFactor, double, "CosmeticCorrection.hotSigmaFactor", 10.0, 1, 50, "Hot sigma") \
    X(cosmeticColdSigmaFactor, double, "CosmeticCorrection.coldSigmaFactor", 10.0, 1, 50, "Cold sigma") \
    X(cosmeticIsCFA, bool, "CosmeticCorrection.isCFA", {}, {}, {}, {}) \
    /* Binning. */ \
    X(binningEnable, bool, "Binning.enable", {}, {}, {}, {}) \
    X(binningX, double, "Binning.x", 2.0, {}, {}, {}) \
    X(binningY, double, "Binning.y", 2.0, {}, {}, {}) \
    X(binningIsCFA, bool, "Binning.isCFA", {}, {}, {}, {}) \
    /* Debayer. */ \
    X(debayerEnable, bool, "Debayer.enable", {}, {}, {}, {}) \
    X(debayerPattern, qint64, "Debayer.pattern", 0, {}, {}, "Pattern") \
    /* Crop: the size as text, "{width, height}". */ \
    X(cropEnable, bool, "Crop.enable", {}, {}, {}, {}) \
    X(cropSize, QString, "Crop.size", {}, {}, {}, "Size") \
    /* BackgroundNeutralization (its statistics group under the step's prefix). */ \
    X(neutralizationEnable, bool, "BackgroundNeutralization.enable", {}, {}, {}, {}) \
    /* FlattenBackground. */ \
    X(flattenEnable, bool, "FlattenBackground.enable", {}, {}, {}, {}) \
    X(flattenType, qint64, "FlattenBackground.type", 0, {}, {}, "Correction") \
    X(flattenFitType, qint64, "FlattenBackground.fitType", 0, {}, {}, "Type") \
    X(flattenGlobalRejectionFactor, double, "FlattenBackground.globalRejectionFactor", 0.8, 0, 10, "Global rejection") \
    X(flattenLocalRejectionFactor, double, "FlattenBackground.localRejectionFactor", 3.0, 0, 10, "Local rejection") \
    X(flattenMedians, Result, "FlattenBackground.medians.", {}, {}, {}, {}) \
    X(flattenSolutionR, Result, "FlattenBackground.solutionR.", {}, {}, {}, {}) \
    X(flattenSolutionG, Result, "FlattenBackground.solutionG.", {}, {}, {}, {}) \
    X(flattenSolutionB, Result, "FlattenBackground.solutionB.", {}, {}, {}, {}) \
    /* PixelAspectRatio. */ \
    X(pixelAspectRatioEnable, bool, "PixelAspectRatio.enable", {}, {}, {}, {}) \
    X(pixelAspectRatioValue, double, "PixelAspectRatio.value", 1.0, 0.2, 5, "Aspect ratio") \
    X(pixelAspectRatioInterpolation, qint64, "PixelAspectRatio.interpolation", 1, {}, {}, "Interpolation") \
    /* ChromaticAlign. */ \
    X(chromaticAlignEnable, bool, "ChromaticAlign.enable", {}, {}, {}, {}) \
    X(chromaticAlignSolutionX, Result, "ChromaticAlign.solutionX.", {}, {}, {}, {}) \
    X(chromaticAlignSolutionY, Result, "ChromaticAlign.solutionY.", {}, {}, {}, {}) \
    /* Grayscale, Color. */ \
    X(grayscaleEnable, bool, "Grayscale.enable", {}, {}, {}, {}) \
    X(colorEnable, bool, "Color.enable", {}, {}, {}, {}) \
    /* ColorBalance: three factors, red, green and blue. */ \
    X(colorBalanceEnable, bool, "ColorBalance.enable", {}, {}, {}, {}) \
    X(colorBalanceFactors, QVariantList, "ColorBalance.factors", (QVariantList{1.0, 1.0, 1.0}), 0, 2, {}) \
    /* Align. */ \
    X(alignEnable, bool, "Align.enable", {}, {}, {}, {}) \
    X(alignInterpolation, qint64, "Align.interpolation", 1, {}, {}, {}) \
    X(alignFitType, qint64, "Align.fitType", 2, {}, {}, "Type") \
    X(alignSolutionX, Result, "Align.solutionX.", {}, {}, {}, {}) \
    X(alignSolutionY, Result, "Align.solutionY.", {}, {}, {}, {}) \
    /* Normalize. */ \
    X(normalizeEnable, bool, "Normalize.enable", {}, {}, {}, {}) \
    X(normalizeMode, qint64, "Normalize.mode", 0, {}, {}, "Normalize") \
    /* Resize. */ \
    X(resizeEnable, bool, "Resize.enable", {}, {}, {}, {}) \
    X(resizeValue, double, "Resize.value", 1.0, 0.2, 5, "Scale") \
    X(resizeInterpolation, qint64, "Resize.interpolation", 1, {}, {}, "Interpolation") \
    /* Mirror, Flip. */ \
    X(mirrorEnable, bool, "Mirror.enable", {}, {}, {}, {}) \
    X(flipEnable, bool, "Flip.enable", {}, {}, {}, {}) \
    /* Rotate: degrees. */ \
    X(rotateEnable, bool, "Rotate.enable", {}, {}, {}, {}) \
    X(rotateAngle, double, "Rotate.angle", 0.0, -180, 180, "Angle") \
    X(rotateInterpolation, qint64, "Rotate.interpolation", 1, {}, {}, "Interpolation") \
    /* Weight. */ \
    X(weightEnable, bool, "Weight.enable", {}, {}, {}, {}) \
    X(weightType, qint64, "Weight.type", 0, {}, {}, "Weight") \
    /* Pick: the stack's pick and the star centroids measured on it. */ \
    X(pickUUID, QString, "Pick.pickUUID", {}, {}, {}, {}) \
    X(pickCentroids, Result, "Pick.centroids.", {}, {}, {}, {}) \
    X(pickCentroidsStamp, Result, "Pick.centroidsStamp.", {}, {}, {}, {}) \
    /* Stack. */ \
    X(stackEnable, bool, "Stack.enable", {}, {}, {}, {}) \
    X(stackType, qint64, "Stack.type", defaultStackType, {}, {}, "Type") \
    X(stackThreshold, double, "Stack.threshold", 3.0, 1, 10, "Threshold") \
    /* The size the chain made, before the canvas. */ \
    X(optimalWidth, Result, "Preprocessor.optimalWidth.", {}, {}, {}, {}) \
    X(optimalHeight, Result, "Preprocessor.optimalHeight.", {}, {}, {}, {})
// clang-format on

namespace key {
// Settings are Option<T>; results are Result (any value, whatever the measuring step writes);
// prefixes are the text itself.
#define NL_DECLARE_RENDER_OPTION_KEY(name, T, text, defaultValue, minimum, maximum, label)                   \
    inline const KeyType<T>::type name = makeKey<T>(text, defaultValue, minimum, maximum, label);
NL_RENDER_OPTION_KEYS(NL_DECLARE_RENDER_OPTION_KEY)
#undef NL_DECLARE_RENDER_OPTION_KEY
} // namespace key

// One row per key, for whatever lists or checks them all.
struct KeyDescription {
    const char* key;
    int valueType;           // QMetaType id: Bool, LongLong, Double, QString or QVariantList; UnknownType for
                             // results and prefixes
    bool isResult;           // a computed result; neither a setting nor a result: a prefix of results
    QVariant defaultValue{}; // invalid: none
    std::optional<double> minimum{};
    std::optional<double> maximum{};
    const char* label = nullptr;
};
const std::vector<KeyDescription>& allKeys();

// The fields of a group of statistics measured under a prefix: "Pick." stores "Pick.mins." and so
// on, and the stamp of the group, "Pick.stamp." (render/chain/StepStatistics.h). "mads." is a
// fraction of the measured range; "dataMedians." and "dataMads." are levels in the data's units.
inline constexpr std::array<std::string_view, 10> statisticsFields{
    "mins.",    "maxs.", "means.",       "isints.",   "counts.",
    "medians.", "mads.", "dataMedians.", "dataMads.", "stamp."};

// The six families of layer options and the layer property each carries.
inline constexpr std::string_view layerName = "Layer.name.";
inline constexpr std::string_view layerVisible = "Layer.visible.";
inline constexpr std::string_view layerLocked = "Layer.locked.";
inline constexpr std::string_view layerActive = "Layer.active.";
inline constexpr std::string_view layerBlendMode = "Layer.blendMode.";
inline constexpr std::string_view layerOpacity = "Layer.opacity.";
inline constexpr std::array<std::string_view, 6> layerFamilies{layerName,   layerVisible,   layerLocked,
                                                               layerActive, layerBlendMode, layerOpacity};
// What every layer option starts with.
inline constexpr std::string_view layerPrefix = "Layer.";

inline QString toQString(std::string_view s) {
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

// The step switches every version's options hold (RenderSteps.h), and the prefixes of every step.
inline QStringList enableKeyList() {
    return switchKeys();
}
inline QStringList stepPrefixList() {
    return stepPrefixes();
}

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

// The options of a version without a file: the listed switches, each off.
QVariantMap defaultOptions();

} // namespace nl::renderoptions
