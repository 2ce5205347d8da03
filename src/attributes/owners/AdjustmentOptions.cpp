#include "attributes/owners/AdjustmentOptions.h"

#include "attributes/MultiValue.h"
#include "attributes/adjustments/AdjustmentSources.h"
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "model/VersionRenderer.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"

#include <algorithm>
#include <vector>

namespace nl::owners {

namespace {

const QString kDebayerEnable = QStringLiteral("Debayer.enable");
const QString kColorEnable = QStringLiteral("Color.enable");

bool isCalibrationFrame(const MOVersion& version) {
    static const QStringList types{"MasterBias", "MasterDark", "MasterFlat", "Bias", "Dark", "Flat"};
    return types.contains(version.imageType());
}

// Layer types: 1 one channel, 2 three channels.
constexpr std::int64_t kSingleChannel = 1;
constexpr std::int64_t kThreeChannels = 2;

// The section's kinds as far as applicability tells them apart.
enum class Kind { Calibrate, Gray, ColorOrDebayer, ColorDataOnly, ColorBalance, Other };

Kind kindOf(const BaseAdjustmentAttributesDataSource& source) {
    if (dynamic_cast<const CalibrateAdjustmentAttributesDataSource*>(&source))
        return Kind::Calibrate;
    const auto* stepSource = dynamic_cast<const StepAdjustmentAttributesDataSource*>(&source);
    if (!stepSource)
        return Kind::Other;
    using renderoptions::Step;
    switch (stepSource->step()) {
    case Step::Grayscale:
        return Kind::Gray;
    case Step::Color:
    case Step::Debayer:
        return Kind::ColorOrDebayer;
    case Step::ChromaticAlign:
    case Step::BackgroundNeutralization:
        return Kind::ColorDataOnly;
    case Step::ColorBalance:
        return Kind::ColorBalance;
    default:
        return Kind::Other;
    }
}

// A version without master is judged by its rendered image: none yet, or one channel, is no
// colour data.
bool renderedIsColour(const std::shared_ptr<MOVersion>& version, const ImageOf& imageOf) {
    const auto image = imageOf ? imageOf(version) : nullptr;
    return image && image->layerType() != kSingleChannel;
}

// Whether the section applies to one version whose options are known.
bool appliesTo(Kind kind, const std::shared_ptr<MOVersion>& version, const QVariantMap& options, bool stacks,
               const ImageOf& imageOf) {
    if (kind == Kind::Calibrate || kind == Kind::Other)
        return true;
    const auto master = version->master();
    const std::int64_t layerType = master ? master->layerType() : 0;
    const bool debayered = options.value(kDebayerEnable).toBool();
    switch (kind) {
    case Kind::Calibrate:
    case Kind::Other:
        return true;
    case Kind::Gray:
        return !stacks && !(master && layerType == kSingleChannel && !debayered);
    case Kind::ColorOrDebayer:
        return !stacks && !(master && layerType == kThreeChannels);
    case Kind::ColorDataOnly:
        if (options.value(kColorEnable).toBool())
            return false;
        if (master)
            return !(layerType == kSingleChannel && !debayered);
        return renderedIsColour(version, imageOf);
    case Kind::ColorBalance:
        if (master)
            return layerType != kSingleChannel || debayered || options.value(kColorEnable).toBool();
        return renderedIsColour(version, imageOf);
    }
    return true;
}

// The keys of the source's step in the options, its switch and its settings (never a per-layer
// value), whether the step is switched on or off.
QVariantMap stepOptions(const QVariantMap& options, const BaseAdjustmentAttributesDataSource& source) {
    QVariantMap step;
    const QString& prefix = source.renderOptionsKeyPrefix();
    if (prefix.isEmpty())
        return step;
    for (auto it = options.lowerBound(prefix); it != options.cend() && it.key().startsWith(prefix); ++it)
        if (renderoptions::isSettingsKey(it.key()))
            step.insert(it.key(), it.value());
    return step;
}

} // namespace

QVariantMap sharedOptions(const QVariantMap& options, const AdjustmentSources& sources) {
    // The prefixes of the steps these options switch on.
    QStringList on;
    for (const BaseAdjustmentAttributesDataSource* source : sources)
        if (options.value(source->enableKey()).toBool())
            on.append(source->renderOptionsKeyPrefix());
    QVariantMap shared;
    if (on.isEmpty())
        return shared;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        const QString& key = it.key();
        if (std::ranges::any_of(on, [&key](const QString& prefix) { return key.startsWith(prefix); }) &&
            renderoptions::isSettingsKey(key))
            shared.insert(key, it.value()); // per-layer values never reach a source
    }
    return shared;
}

std::optional<QVariantMap> commonOptions(const Versions& versions, const AdjustmentSources& sources,
                                         const OptionsOf& optionsOf) {
    std::optional<QVariantMap> common;
    std::vector<QVariantMap> stored;
    for (const auto& version : versions) {
        stored.push_back(optionsOf(version));
        QVariantMap shared = sharedOptions(stored.back(), sources);
        if (!common)
            common = std::move(shared);
        else if (shared != *common)
            return std::nullopt;
    }
    if (!common)
        return QVariantMap{};
    // The settings of the steps switched off in every version, where every version stores the same.
    for (const BaseAdjustmentAttributesDataSource* source : sources) {
        if (common->value(source->enableKey()).toBool())
            continue;
        const QVariantMap first = stepOptions(stored.front(), *source);
        for (auto it = first.cbegin(); it != first.cend(); ++it)
            if (it.key() != source->enableKey() &&
                std::ranges::all_of(stored, [&it](const QVariantMap& options) {
                    return AttributesDataSource::valuesEqual(options.value(it.key()), it.value());
                }))
                common->insert(it.key(), it.value());
    }
    return common;
}

QVariantMap mergedDictionary(const AdjustmentSources& sources) {
    QVariantMap merged;
    for (const BaseAdjustmentAttributesDataSource* source : sources)
        merged.insert(source->dictionary());
    return merged;
}

namespace {

void writeVersion(VersionRenderer& engine, const std::shared_ptr<MOVersion>& version,
                  const QVariantMap& merged, bool setHasAdjustments) {
    QVariantMap options = engine.renderOptions(version);
    options.insert(merged);
    engine.sync(version, options);
    if (!setHasAdjustments)
        return;
    const bool adjusted = renderoptions::hasAdjustments(options);
    if (const auto context = version->managedObjectContext())
        contextops::disableUndoRegistrationUsingBlockAndWait(context,
                                                             [&] { version->setHasAdjustments(adjusted); });
}

// What two versions' values of one key have in common: the value where they agree; where two
// dictionaries (a size) disagree, their fields apart, a marker in each field that differs ("key.width"),
// so that a field the versions share still shows; else a marker for the whole key.
QVariant commonValue(const QString& key, const QVariant& mine, const QVariant& theirs) {
    if (AttributesDataSource::valuesEqual(mine, theirs))
        return mine;
    if (mine.typeId() != QMetaType::QVariantMap || theirs.typeId() != QMetaType::QVariantMap ||
        mine.toMap().keys() != theirs.toMap().keys())
        return MultiValue::variant(key);
    QVariantMap fields = mine.toMap();
    const QVariantMap other = theirs.toMap();
    for (auto it = fields.begin(); it != fields.end(); ++it)
        *it = commonValue(key + QLatin1Char('.') + it.key(), *it, other.value(it.key()));
    return fields;
}

// The source loaded with one version's own options. A switched-off step holds its stored
// settings too: switching it on again brings them back rather than the defaults.
SourceState ownState(BaseAdjustmentAttributesDataSource& source, const std::shared_ptr<MOVersion>& version,
                     const OptionsOf& optionsOf) {
    source.setDictionary(stepOptions(optionsOf(version), source));
    return source.state();
}

} // namespace

void writeOptions(VersionRenderer& engine, const Versions& versions, const QVariantMap& merged,
                  bool setHasAdjustments) {
    for (const auto& version : versions)
        writeVersion(engine, version, merged, setHasAdjustments);
}

SourceState loadCommonState(BaseAdjustmentAttributesDataSource& source, const Versions& versions,
                            const OptionsOf& optionsOf) {
    if (versions.empty()) {
        source.setDictionary({});
        return source.state();
    }
    std::optional<SourceState> common;
    for (const auto& version : versions) {
        SourceState own = ownState(source, version, optionsOf);
        if (!common) {
            common = std::move(own);
            continue;
        }
        common->enabled = common->enabled && own.enabled;
        // A key held by one version and not by another differs too.
        QStringList keys = common->values.keys();
        for (auto it = own.values.cbegin(); it != own.values.cend(); ++it)
            if (!common->values.contains(it.key()))
                keys << it.key();
        for (const QString& key : keys) {
            const QVariant mine = common->values.value(key);
            if (!MultiValue::isMultiValue(mine))
                common->values.insert(key, commonValue(key, mine, own.values.value(key)));
        }
    }
    source.adoptState(*common);
    return *common;
}

bool writeChanges(VersionRenderer& engine, BaseAdjustmentAttributesDataSource& source,
                  const SourceState& loaded, const Versions& versions, const OptionsOf& optionsOf,
                  bool setHasAdjustments) {
    const SourceState current = source.state();
    // The values set since, and those taken away (a cleared field).
    QVariantMap changed;
    QStringList removed;
    for (auto it = current.values.cbegin(); it != current.values.cend(); ++it)
        if (!MultiValue::isMultiValue(*it) &&
            !AttributesDataSource::valuesEqual(*it, loaded.values.value(it.key())))
            changed.insert(it.key(), *it);
    for (auto it = loaded.values.cbegin(); it != loaded.values.cend(); ++it)
        if (!current.values.contains(it.key()))
            removed << it.key();
    const bool switched = current.enabled != loaded.enabled;
    if (changed.isEmpty() && removed.isEmpty() && !switched)
        return false;
    for (const auto& version : versions) {
        SourceState own = ownState(source, version, optionsOf);
        // One field of a size typed over versions that differ keeps each version's other field.
        for (auto it = changed.cbegin(); it != changed.cend(); ++it)
            own.values.insert(it.key(), MultiValue::mergedOver(*it, own.values.value(it.key())));
        for (const QString& key : removed)
            own.values.remove(key);
        if (switched)
            own.enabled = current.enabled;
        source.adoptState(std::move(own));
        writeVersion(engine, version, source.dictionary(), setHasAdjustments);
    }
    source.adoptState(current);
    return true;
}

SectionApplies sectionApplies(const BaseAdjustmentAttributesDataSource& source, const Versions& versions,
                              const OptionsOf& optionsOf, const ImageOf& imageOf) {
    const Kind kind = kindOf(source);
    // Stacks matter to the grayscale, RGB and debayer sections only.
    const bool stacks = (kind == Kind::Gray || kind == Kind::ColorOrDebayer) &&
                        MOVersion::triStackVersions(VersionSet(versions.begin(), versions.end())) != 0;
    const bool calibrationFrames =
        kind == Kind::Calibrate &&
        std::ranges::any_of(versions, [](const auto& version) { return isCalibrationFrame(*version); });
    for (const auto& version : versions) {
        const QVariantMap options = optionsOf(version);
        if (options.isEmpty())
            return SectionApplies::NotYet;
        if (calibrationFrames)
            return SectionApplies::No;
        if (!appliesTo(kind, version, options, stacks, imageOf))
            return SectionApplies::No;
    }
    return SectionApplies::Yes;
}

} // namespace nl::owners
