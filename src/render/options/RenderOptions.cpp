#include "render/options/RenderOptions.h"

#include "foundation/console/NLFConsole.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/kxif/KXIFAdjustments.h"
#include "model/LibraryOwner.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "render/options/RenderOptionKeys.h"
#include "renderoptions/OptionValues.h"

#include <cmath>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nl::renderoptions {

namespace {

// The first row of the invalidation table whose settings prefixes changed.
struct InvalidationRow {
    QStringList changed;
    QStringList removes;
};

QStringList prefixesOf(std::initializer_list<Step> list) {
    QStringList prefixes;
    for (Step step : list)
        prefixes << QString::fromLatin1(stepInfo(step).prefix);
    return prefixes;
}

const std::vector<InvalidationRow>& invalidationTable() {
    static const std::vector<InvalidationRow> table{
        {prefixesOf({Step::Calibrate, Step::CosmeticCorrection, Step::Binning, Step::Debayer, Step::Crop}),
         prefixesOf({Step::BackgroundNeutralization, Step::ColorBalance, Step::FlattenBackground,
                     Step::ChromaticAlign, Step::Align, Step::Normalize})},
        {prefixesOf({Step::BackgroundNeutralization}),
         prefixesOf({Step::ColorBalance, Step::FlattenBackground, Step::ChromaticAlign, Step::Align,
                     Step::Normalize})},
        {prefixesOf({Step::FlattenBackground}),
         prefixesOf({Step::FlattenBackground, Step::ChromaticAlign, Step::Align, Step::Normalize})},
        {prefixesOf({Step::PixelAspectRatio, Step::ChromaticAlign}),
         prefixesOf({Step::ChromaticAlign, Step::Align, Step::Normalize})},
        {prefixesOf({Step::Grayscale, Step::Color, Step::ColorBalance, Step::Align}),
         prefixesOf({Step::Align, Step::Normalize})},
    };
    return table;
}

QVariant u8(std::uint8_t v) {
    return QVariant::fromValue<uchar>(v);
}

// A list setting's default as the old adjustments store it, one byte.
std::uint8_t u8Default(const Option<qint64>& option) {
    return std::uint8_t(*option.defaultValue);
}

} // namespace

bool didChangeOptions(const QVariantMap& current, const QVariantMap& incoming, const QString& prefix) {
    for (auto it = incoming.lowerBound(prefix); it != incoming.cend() && it.key().startsWith(prefix); ++it) {
        if (!isSettingsKey(it.key()))
            continue;
        const auto found = current.constFind(it.key());
        if (found == current.cend() || !valuesEqual(*found, it.value()))
            return true;
    }
    return false;
}

bool removeComputedOptions(QVariantMap& options, const QString& prefix) {
    bool removed = false;
    for (auto it = options.lowerBound(prefix); it != options.end() && it.key().startsWith(prefix);) {
        if (isComputedKey(it.key())) {
            it = options.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

bool copyOptions(QVariantMap& options, const QVariantMap& incoming, const QString& prefix) {
    bool copied = false;
    for (auto it = incoming.lowerBound(prefix); it != incoming.cend() && it.key().startsWith(prefix); ++it) {
        if (isSettingsKey(it.key())) {
            options.insert(it.key(), it.value());
            copied = true;
        }
    }
    return copied;
}

QStringList invalidatedPrefixes(const QVariantMap& current, const QVariantMap& incoming) {
    for (const InvalidationRow& row : invalidationTable())
        for (const QString& prefix : row.changed)
            if (didChangeOptions(current, incoming, prefix))
                return row.removes;
    return {};
}

SyncOutcome synchronize(QVariantMap& options, const QVariantMap& incoming) {
    SyncOutcome outcome;
    for (const QString& prefix : invalidatedPrefixes(options, incoming))
        removeComputedOptions(options, prefix);
    const QString calibrate = QString::fromLatin1(stepInfo(Step::Calibrate).prefix);
    if (didChangeOptions(options, incoming, calibrate)) {
        // The statistics of the masters chosen before ("Calibrate.flat.means.L0" …).
        removeComputedOptions(options, calibrate);
        outcome.calibrationChanged = true;
    }
    for (const QString& prefix : stepPrefixes()) {
        if (didChangeOptions(options, incoming, prefix)) {
            copyOptions(options, incoming, prefix);
            outcome.changed = true;
        }
    }
    return outcome;
}

QStringList calibrationDependencies(const QVariantMap& options) {
    QStringList uuids;
    for (const Option<QString>* key : {&key::calibrateBiasUUID, &key::calibrateDarkUUID,
                                       &key::calibrateFlatUUID, &key::calibrateDarkflatUUID}) {
        const QString uuid = key->read(options);
        if (!uuid.isEmpty() && !uuids.contains(uuid))
            uuids << uuid;
    }
    return uuids;
}

QVariantMap convertAdjustments(const QVariantMap& adjustments, double pedestal, double exposureDuration) {
    QVariantMap options = defaultOptions();
    for (auto entry = adjustments.cbegin(); entry != adjustments.cend(); ++entry) {
        QHash<QString, std::shared_ptr<Variant>> named;
        if (const auto properties = adjustmentPropertiesFromVariant(entry.value())) {
            for (const auto& property : *properties)
                if (property)
                    named.insert(property->name(), property->variant());
        }
        auto has = [&](const char* name) { return named.value(QLatin1String(name)) != nullptr; };
        auto boolOf = [&](const char* name, bool fallback) {
            const auto v = named.value(QLatin1String(name));
            return v ? v->boolValue() : fallback;
        };
        auto doubleOf = [&](const char* name, double fallback) {
            const auto v = named.value(QLatin1String(name));
            return v ? v->doubleValue() : fallback;
        };
        auto u8Of = [&](const char* name, std::uint8_t fallback) {
            const auto v = named.value(QLatin1String(name));
            return v ? v->uint8Value() : fallback;
        };
        auto stringOf = [&](const char* name) {
            const auto v = named.value(QLatin1String(name));
            return v ? v->stringValue() : QString();
        };
        const bool enabled = boolOf("enabled", false);
        const QString& name = entry.key();
        auto set = [&](const auto& option, const QVariant& value) { options.insert(option.name, value); };
        if (name == QLatin1String("DoubleSize")) {
            set(key::resizeEnable, enabled);
            set(key::resizeInterpolation, qint64(0));
            set(key::resizeValue, qint64(2));
        } else if (name == QLatin1String("HalfSize")) {
            set(key::resizeEnable, enabled);
            set(key::resizeInterpolation, qint64(1));
            set(key::resizeValue, 0.5);
        } else if (name == QLatin1String("Resize")) {
            set(key::resizeEnable, enabled);
            set(key::resizeInterpolation, qint64(1));
            set(key::resizeValue, doubleOf("scale", *key::resizeValue.defaultValue));
        } else if (name == QLatin1String("Binning")) {
            set(key::binningEnable, enabled);
            // An old binning without a size did not bin: 1 each way, not the sections' default.
            const auto v = named.value(QStringLiteral("binning"));
            set(key::binningX, v ? v->sizeValue().width : 1.0);
            set(key::binningY, v ? v->sizeValue().height : 1.0);
            set(key::binningIsCFA, false);
        } else if (name == QLatin1String("PixelAspectRatio")) {
            set(key::pixelAspectRatioEnable, enabled);
            set(key::pixelAspectRatioValue,
                doubleOf("pixelAspectRatio", *key::pixelAspectRatioValue.defaultValue));
            set(key::pixelAspectRatioInterpolation,
                u8(u8Of("interpolation", u8Default(key::pixelAspectRatioInterpolation))));
        } else if (name == QLatin1String("Crop")) {
            set(key::cropEnable, enabled);
            if (has("cropRectangle")) {
                const auto size = named.value(QStringLiteral("cropRectangle"))->rectValue().size;
                set(key::cropSize, QStringLiteral("{%1, %2}").arg(size.width).arg(size.height));
            } else {
                options.remove(key::cropSize.name);
            }
        } else if (name == QLatin1String("Mirror")) {
            set(key::mirrorEnable, enabled);
        } else if (name == QLatin1String("Flip")) {
            set(key::flipEnable, enabled);
        } else if (name == QLatin1String("RotateLeft") || name == QLatin1String("RotateRight")) {
            set(key::rotateEnable, enabled);
            set(key::rotateInterpolation, qint64(0));
            set(key::rotateAngle, qint64(name == QLatin1String("RotateLeft") ? -90 : 90));
        } else if (name == QLatin1String("Rotate")) {
            set(key::rotateEnable, enabled);
            set(key::rotateInterpolation, qint64(1));
            set(key::rotateAngle, -doubleOf("angle", *key::rotateAngle.defaultValue));
        } else if (name == QLatin1String("Calibrate")) {
            set(key::calibrateEnable, enabled);
            set(key::calibrateBiasUUID, stringOf("biasUUID"));
            set(key::calibrateDarkUUID, stringOf("darkUUID"));
            set(key::calibrateFlatUUID, stringOf("flatUUID"));
            set(key::calibrateDarkflatUUID, stringOf("darkFlatUUID"));
            set(key::calibrateRelaxRules, boolOf("relaxRules", *key::calibrateRelaxRules.defaultValue));
            set(key::calibratePedestal, pedestal);
            set(key::calibrateExposureDuration, exposureDuration);
        } else if (name == QLatin1String("Normalize")) {
            set(key::normalizeEnable, enabled);
            set(key::normalizeMode, u8(u8Of("normalizeMode", u8Default(key::normalizeMode))));
        } else if (name == QLatin1String("Align")) {
            set(key::alignEnable, enabled);
            set(key::alignInterpolation, qint64(1));
            set(key::alignFitType, qint64(3));
        } else if (name == QLatin1String("Grayscale")) {
            set(key::grayscaleEnable, enabled);
        } else if (name == QLatin1String("RGB")) {
            set(key::colorEnable, enabled);
        } else if (name == QLatin1String("Debayer")) {
            set(key::debayerEnable, enabled);
            set(key::debayerPattern, u8(u8Of("pattern", u8Default(key::debayerPattern))));
        } else if (name == QLatin1String("ChromaticAlign")) {
            set(key::chromaticAlignEnable, enabled);
        } else if (name == QLatin1String("FlattenBackground")) {
            set(key::flattenEnable, enabled);
            set(key::flattenType, u8(u8Of("correctionType", u8Default(key::flattenType))));
            set(key::flattenFitType, u8(u8Of("surfaceType", u8Default(key::flattenFitType))));
            set(key::flattenGlobalRejectionFactor,
                doubleOf("rejectionSigmaFactor", *key::flattenGlobalRejectionFactor.defaultValue));
            set(key::flattenLocalRejectionFactor, *key::flattenLocalRejectionFactor.defaultValue);
        } else if (name == QLatin1String("CosmeticCorrection")) {
            set(key::cosmeticEnable, enabled);
            set(key::cosmeticType, u8(u8Of("cosmeticCorrectionType", u8Default(key::cosmeticType))));
            set(key::cosmeticHotSigmaFactor,
                doubleOf("hotSigmaFactor", *key::cosmeticHotSigmaFactor.defaultValue));
            set(key::cosmeticColdSigmaFactor,
                doubleOf("coldSigmaFactor", *key::cosmeticColdSigmaFactor.defaultValue));
            set(key::cosmeticIsCFA, false);
        } else if (name == QLatin1String("BackgroundNeutralization")) {
            set(key::neutralizationEnable, enabled);
        } else if (name == QLatin1String("ColorBalance")) {
            set(key::colorBalanceEnable, enabled);
            const QVariantList unit = *key::colorBalanceFactors.defaultValue;
            set(key::colorBalanceFactors, QVariantList{doubleOf("rFactor", unit.value(0).toDouble()),
                                                       doubleOf("gFactor", unit.value(1).toDouble()),
                                                       doubleOf("bFactor", unit.value(2).toDouble())});
        } else if (name == QLatin1String("Stack")) {
            set(key::stackEnable, enabled);
            std::uint8_t type = u8Of("stackType", u8Default(key::stackType));
            set(key::stackType, u8(type == 4 ? 2 : type));
            set(key::stackThreshold, doubleOf("threshold", *key::stackThreshold.defaultValue));
        }
        // "Offset", "Arithmetic" and unknown adjustments set nothing.
    }
    if (key::debayerEnable.read(options) && key::debayerPattern.isIn(options)) {
        key::binningIsCFA.write(options, true);
        key::cosmeticIsCFA.write(options, true);
    }
    return options;
}

bool copyLayerOptionsFromImage(QVariantMap& options, const MOImage& image) {
    QVariantMap copy = options;
    for (auto it = copy.begin(); it != copy.end();) {
        bool family = false;
        for (std::string_view prefix : layerFamilies)
            family = family || it.key().startsWith(toQString(prefix));
        it = family ? copy.erase(it) : std::next(it);
    }
    const auto layers = image.layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        if (!layer)
            continue;
        const unsigned index = unsigned(i);
        if (const QString name = layer->name(); !name.isEmpty())
            copy.insert(keyForLayer(toQString(layerName), index), name);
        copy.insert(keyForLayer(toQString(layerVisible), index), layer->visible());
        copy.insert(keyForLayer(toQString(layerLocked), index), layer->locked());
        copy.insert(keyForLayer(toQString(layerActive), index), layer->active());
        copy.insert(keyForLayer(toQString(layerBlendMode), index), qint64(layer->blendMode()));
        copy.insert(keyForLayer(toQString(layerOpacity), index), layer->opacity());
    }
    bool same = copy.size() == options.size();
    for (auto a = copy.cbegin(), b = options.cbegin(); same && a != copy.cend(); ++a, ++b)
        same = a.key() == b.key() && valuesEqual(a.value(), b.value()) &&
               a.value().typeId() == b.value().typeId();
    if (same)
        return false;
    options = copy;
    return true;
}

void copyLayerOptionsToImage(const QVariantMap& options, MOImage& image) {
    const auto layers = image.layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        if (!layer)
            continue;
        layer->setName(layers.size() == 1 ? QStringLiteral("New Layer")
                                          : QStringLiteral("New Layer %1").arg(i));
        layer->setVisible(true);
        layer->setLocked(false);
        layer->setActive(i == 0);
        layer->setBlendMode(0);
        layer->setOpacity(1.0);
    }
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        std::string_view family;
        for (std::string_view prefix : layerFamilies)
            if (it.key().startsWith(toQString(prefix)))
                family = prefix;
        if (family.empty())
            continue;
        const auto index = layerIndexFromKey(it.key());
        // Only whole "<family>L<digits>" keys, and only for layers the image has.
        if (!index || it.key().size() != qsizetype(family.size()) + 1 + QString::number(*index).size() ||
            std::size_t(*index) >= layers.size() || !layers[std::size_t(*index)])
            continue;
        const auto& layer = layers[std::size_t(*index)];
        if (family == layerName)
            layer->setName(it.value().toString());
        else if (family == layerVisible)
            layer->setVisible(it.value().toBool());
        else if (family == layerLocked)
            layer->setLocked(it.value().toBool());
        else if (family == layerActive)
            layer->setActive(it.value().toBool());
        else if (family == layerBlendMode)
            layer->setBlendMode(std::int16_t(it.value().toLongLong()));
        else if (family == layerOpacity)
            layer->setOpacity(it.value().toDouble());
    }
}

ReadOutcome readOptionsFile(const QString& optionsPath, const QString& legacyPath, double pedestal,
                            double exposureDuration, const std::shared_ptr<NLFConsole>& console) {
    ReadOutcome outcome;
    if (QFileInfo::exists(optionsPath)) {
        auto value = property_list::readFile(optionsPath);
        if (value && value->typeId() == QMetaType::QVariantMap) {
            outcome.options = value->toMap();
            return outcome;
        }
        // Damaged: keep it for the user under a name no save overwrites.
        const QFileInfo info(optionsPath);
        QString aside;
        for (int n = 1; n < 10000; ++n) {
            aside = info.dir().filePath(
                QStringLiteral("%1.unreadable-%2.plist").arg(info.completeBaseName()).arg(n));
            if (!QFileInfo::exists(aside))
                break;
        }
        if (QFile::rename(optionsPath, aside)) {
            outcome.setAside = aside;
            if (console)
                console->warning(
                    QStringLiteral("system"),
                    QStringLiteral("The render options “%@” could not be read and were set aside as “%@”."),
                    info.fileName(), QFileInfo(aside).fileName());
        } else if (console) {
            console->warning(QStringLiteral("system"),
                             QStringLiteral("The render options “%@” could not be read."), info.fileName());
        }
        devlog::error(QStringLiteral("Render options file unreadable"));
    }
    if (QFileInfo::exists(legacyPath)) {
        auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(legacyPath),
                                                             QStringLiteral("com.quillfern.nightloom.image"));
        if (!document) {
            outcome.error = document.error();
            return outcome;
        }
        const auto image = (*document)->image();
        outcome.options =
            convertAdjustments(image ? image->adjustments() : QVariantMap(), pedestal, exposureDuration);
        return outcome;
    }
    outcome.options = defaultOptions();
    return outcome;
}

Expected<void> writeOptionsFile(LibraryOwner* document, const QVariantMap& options,
                                const QString& optionsPath, const QString& legacyPath, bool* written) {
    if (written)
        *written = false;
    if (document && document->isLocked())
        return {};
    const QByteArray bytes = property_list::writeBinary(QVariant(options));
    if (bytes.isEmpty())
        return fail(Error::cocoa(Error::featureUnsupported,
                                 QStringLiteral("The render options of “%1” cannot be stored.")
                                     .arg(QFileInfo(optionsPath).completeBaseName())));
    std::optional<Error> writeError;
    auto accessor = [&](const QUrl& url) {
        const QString path = url.toLocalFile();
        // The version's folder may not exist yet (its preview comes later).
        if (!QDir().mkpath(QFileInfo(path).path())) {
            writeError = Error::cocoa(
                Error::fileWriteUnknown,
                QStringLiteral("The folder of “%1” couldn’t be made.").arg(QFileInfo(path).fileName()));
            return;
        }
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            writeError = Error::cocoa(Error::fileWriteUnknown,
                                      QStringLiteral("The file “%1” couldn’t be saved: %2.")
                                          .arg(QFileInfo(path).fileName(), file.errorString()));
        }
    };
    const QUrl url = QUrl::fromLocalFile(optionsPath);
    if (document) {
        if (auto coordinated = document->coordinateWritingItemAtURL(url, 0, accessor); !coordinated)
            return coordinated;
    } else {
        accessor(url);
    }
    if (writeError)
        return fail(*writeError);
    if (written)
        *written = true;
    if (QFileInfo::exists(legacyPath))
        QFile::remove(legacyPath);
    return {};
}

} // namespace nl::renderoptions
