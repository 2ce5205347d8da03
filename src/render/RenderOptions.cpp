/*
 * Keeps render options as a flat map from dotted keys such as “Crop.enable” to values, and
 * compares, merges, converts and stores that map. An edit goes through synchronize, which first
 * drops the computed values that the changed settings make stale and then copies the new settings
 * in. Options come from a property list, from the adjustments of an image document, or from the
 * defaults, and are written back as a property list. The functions share no mutable state; the
 * prefix scans rely on QVariantMap keeping its keys sorted.
 */
#include "render/RenderOptions.h"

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
#include "render/RenderOptionKeys.h"

#include <cmath>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nl::renderoptions {

namespace {

// Bool is on the list, so true and the integer 1 later compare equal by value.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

// Both arguments must have passed isNumber, because every type other than Double and Float is
// handled as an integer here.
bool numbersEqual(const QVariant& a, const QVariant& b) {
    const bool aInt = a.typeId() != QMetaType::Double && a.typeId() != QMetaType::Float;
    const bool bInt = b.typeId() != QMetaType::Double && b.typeId() != QMetaType::Float;
    if (aInt && bInt) {
        // Exact for every integer, signed or not.
        const bool aNeg = a.typeId() != QMetaType::ULongLong && a.typeId() != QMetaType::ULong && a.toLongLong() < 0;
        // The unsigned types are kept out of the sign test because toLongLong can turn values
        // above 9223372036854775807 negative.
        const bool bNeg = b.typeId() != QMetaType::ULongLong && b.typeId() != QMetaType::ULong && b.toLongLong() < 0;
        // Without this test -1 and 18446744073709551615 would match, as both have the same 64 bits
        // once read as unsigned.
        if (aNeg != bNeg)
            return false;
        return aNeg ? a.toLongLong() == b.toLongLong() : a.toULongLong() == b.toULongLong();
    }
    // One floating side is enough to come here, so the integer 2 equals 2.0.
    const double x = a.toDouble(), y = b.toDouble();
    // NaN is unequal to itself under ==, so an unchanged NaN would otherwise be reported as a
    // change.
    return x == y || (std::isnan(x) && std::isnan(y));
}

// The first row of the invalidation table whose settings prefixes changed.
struct InvalidationRow {
    QStringList changed;
    QStringList removes;
};

// Row order carries meaning, because only the first match is used. Each row's removes list holds
// the whole list of the row below it, so a change that matches several rows still drops enough; a
// new row has to keep that nesting. The closing dot in each prefix keeps “Color.” from matching
// “ColorBalance.” keys.
const std::vector<InvalidationRow>& invalidationTable() {
    static const std::vector<InvalidationRow> table{
        {{"Calibrate.", "CosmeticCorrection.", "Binning.", "Debayer.", "Crop."},
         {"BackgroundNeutralization.", "ColorBalance.", "FlattenBackground.", "ChromaticAlign.", "Align.", "Normalize."}},
        {{"BackgroundNeutralization."},
         {"ColorBalance.", "FlattenBackground.", "ChromaticAlign.", "Align.", "Normalize."}},
        {{"FlattenBackground."}, {"FlattenBackground.", "ChromaticAlign.", "Align.", "Normalize."}},
        {{"PixelAspectRatio.", "ChromaticAlign."}, {"ChromaticAlign.", "Align.", "Normalize."}},
        {{"Grayscale.", "Color.", "ColorBalance.", "Align."}, {"Align.", "Normalize."}},
    };
    return table;
}

// Keeps the type id at UChar; passing the bare byte to QVariant would promote it to Int.
QVariant u8(std::uint8_t v) {
    return QVariant::fromValue<uchar>(v);
}

} // namespace

// Compares by value rather than by stored type: numbers match across numeric types, and lists and
// maps recurse, so a list of 1 and 2 equals one of 1.0 and 2.0. Everything else needs the same
// type id, which makes the string “1” differ from the number 1.
bool valuesEqual(const QVariant& a, const QVariant& b) {
    if (isNumber(a) && isNumber(b))
        return numbersEqual(a, b);
    if (a.typeId() == QMetaType::QVariantList && b.typeId() == QMetaType::QVariantList) {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size())
            return false;
        for (qsizetype i = 0; i < la.size(); ++i)
            if (!valuesEqual(la[i], lb[i]))
                return false;
        return true;
    }
    if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
        const QVariantMap ma = a.toMap(), mb = b.toMap();
        if (ma.size() != mb.size())
            return false;
        // Both maps iterate in key order and have equal sizes, so walking them in step pairs equal
        // keys, and ib cannot run past its end.
        for (auto ia = ma.cbegin(), ib = mb.cbegin(); ia != ma.cend(); ++ia, ++ib)
            if (ia.key() != ib.key() || !valuesEqual(ia.value(), ib.value()))
                return false;
        return true;
    }
    if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString)
        return a.toString() == b.toString();
    return a.typeId() == b.typeId() && a == b;
}

// Tells whether incoming holds a settings key under the prefix that current lacks or stores with a
// different value. The test runs one way: a key that only current has is no change, so incoming
// may be a partial map.
bool didChangeOptions(const QVariantMap& current, const QVariantMap& incoming, const QString& prefix) {
    // Keys with a common prefix are neighbours in a sorted map, so the scan starts at the first
    // candidate and stops at the first key without the prefix.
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
            // erase returns the following entry, which is why the loop header does not advance the
            // iterator.
            it = options.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

// Merges rather than replaces: settings keys under the prefix are overwritten, and those missing
// from incoming keep their old value. The result is true once a key was copied, even if its value
// was already the same.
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

// If only “Grayscale.enable” differs, the first four rows find nothing and the fifth gives
// “Align.” and “Normalize.”. With no change under the table's prefixes the list is empty.
QStringList invalidatedPrefixes(const QVariantMap& current, const QVariantMap& incoming) {
    for (const InvalidationRow& row : invalidationTable())
        for (const QString& prefix : row.changed)
            if (didChangeOptions(current, incoming, prefix))
                return row.removes;
    return {};
}

// The order is fixed: stale computed values go first, then the settings are copied. Both removal
// steps find changes by comparing the two maps, and after the copy there would be no difference
// left to find.
SyncOutcome synchronize(QVariantMap& options, const QVariantMap& incoming) {
    SyncOutcome outcome;
    for (const QString& prefix : invalidatedPrefixes(options, incoming))
        removeComputedOptions(options, prefix);
    const QString calibrate = QStringLiteral("Calibrate.");
    if (didChangeOptions(options, incoming, calibrate)) {
        // The statistics of the masters chosen before ("Calibrate.flat.means.L0" …).
        removeComputedOptions(options, calibrate);
        outcome.calibrationChanged = true;
    }
    // Only groups with a real difference are copied, so changed stays false when incoming matches
    // what is stored. Keys outside stepPrefixes are not taken over.
    for (std::string_view p : stepPrefixes) {
        const QString prefix = toQString(p);
        if (didChangeOptions(options, incoming, prefix)) {
            copyOptions(options, incoming, prefix);
            outcome.changed = true;
        }
    }
    return outcome;
}

// Collects the masters named by the calibration settings in the order bias, dark, flat, darkflat.
// Empty entries are left out, and a UUID used in two slots appears once, at its first position.
QStringList calibrationDependencies(const QVariantMap& options) {
    QStringList uuids;
    for (const QString* key : {&key::calibrateBiasUUID, &key::calibrateDarkUUID, &key::calibrateFlatUUID,
                               &key::calibrateDarkflatUUID}) {
        const QString uuid = options.value(*key).toString();
        if (!uuid.isEmpty() && !uuids.contains(uuid))
            uuids << uuid;
    }
    return uuids;
}

// Lays each known adjustment over defaultOptions, so keys that no adjustment sets keep their
// default. Some names share a target: DoubleSize, HalfSize and Resize all write the “Resize.”
// keys. The pedestal and exposure duration passed in are stored only with a Calibrate adjustment.
// A Rotate angle changes sign, so 30 is stored as -30.
QVariantMap convertAdjustments(const QVariantMap& adjustments, double pedestal, double exposureDuration) {
    QVariantMap options = defaultOptions();
    for (auto entry = adjustments.cbegin(); entry != adjustments.cend(); ++entry) {
        // Stays empty if the entry cannot be read as properties; the helpers below then give their
        // fallbacks and the adjustment counts as disabled.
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
        auto set = [&](const char* key, const QVariant& value) { options.insert(QLatin1String(key), value); };
        if (name == QLatin1String("DoubleSize")) {
            set("Resize.enable", enabled);
            set("Resize.interpolation", qint64(0));
            set("Resize.value", qint64(2));
        } else if (name == QLatin1String("HalfSize")) {
            set("Resize.enable", enabled);
            set("Resize.interpolation", qint64(1));
            set("Resize.value", 0.5);
        } else if (name == QLatin1String("Resize")) {
            set("Resize.enable", enabled);
            set("Resize.interpolation", qint64(1));
            set("Resize.value", doubleOf("scale", 1.0));
        } else if (name == QLatin1String("Binning")) {
            set("Binning.enable", enabled);
            const auto v = named.value(QStringLiteral("binning"));
            set("Binning.x", v ? v->sizeValue().width : 1.0);
            set("Binning.y", v ? v->sizeValue().height : 1.0);
            set("Binning.isCFA", false);
        } else if (name == QLatin1String("PixelAspectRatio")) {
            set("PixelAspectRatio.enable", enabled);
            set("PixelAspectRatio.value", doubleOf("pixelAspectRatio", 1.0));
            set("PixelAspectRatio.interpolation", u8(u8Of("interpolation", 1)));
        } else if (name == QLatin1String("Crop")) {
            set("Crop.enable", enabled);
            // Only the size of the rectangle is kept, as text: a width of 1024 and a height of 768
            // give “{1024, 768}”.
            if (has("cropRectangle")) {
                const auto size = named.value(QStringLiteral("cropRectangle"))->rectValue().size;
                set("Crop.size", QStringLiteral("{%1, %2}").arg(size.width).arg(size.height));
            } else {
                // Removes a size that may have come from the defaults, so that none stands beside
                // a crop without a rectangle.
                options.remove(key::cropSize);
            }
        } else if (name == QLatin1String("Mirror")) {
            set("Mirror.enable", enabled);
        } else if (name == QLatin1String("Flip")) {
            set("Flip.enable", enabled);
        } else if (name == QLatin1String("RotateLeft") || name == QLatin1String("RotateRight")) {
            set("Rotate.enable", enabled);
            set("Rotate.interpolation", qint64(0));
            set("Rotate.angle", qint64(name == QLatin1String("RotateLeft") ? -90 : 90));
        } else if (name == QLatin1String("Rotate")) {
            set("Rotate.enable", enabled);
            set("Rotate.interpolation", qint64(1));
            set("Rotate.angle", -doubleOf("angle", 0.0));
        } else if (name == QLatin1String("Calibrate")) {
            set("Calibrate.enable", enabled);
            set("Calibrate.biasUUID", stringOf("biasUUID"));
            set("Calibrate.darkUUID", stringOf("darkUUID"));
            set("Calibrate.flatUUID", stringOf("flatUUID"));
            set("Calibrate.darkflatUUID", stringOf("darkFlatUUID"));
            set("Calibrate.relaxRules", boolOf("relaxRules", true));
            set("Calibrate.pedestal", pedestal);
            set("Calibrate.exposureDuration", exposureDuration);
        } else if (name == QLatin1String("Normalize")) {
            set("Normalize.enable", enabled);
            set("Normalize.mode", u8(u8Of("normalizeMode", 0)));
        } else if (name == QLatin1String("Align")) {
            set("Align.enable", enabled);
            set("Align.interpolation", qint64(1));
            set("Align.fitType", qint64(3));
        } else if (name == QLatin1String("Grayscale")) {
            set("Grayscale.enable", enabled);
        } else if (name == QLatin1String("RGB")) {
            set("Color.enable", enabled);
        } else if (name == QLatin1String("Debayer")) {
            set("Debayer.enable", enabled);
            set("Debayer.pattern", u8(u8Of("pattern", 0)));
        } else if (name == QLatin1String("ChromaticAlign")) {
            set("ChromaticAlign.enable", enabled);
        } else if (name == QLatin1String("FlattenBackground")) {
            set("FlattenBackground.enable", enabled);
            set("FlattenBackground.type", u8(u8Of("correctionType", 0)));
            set("FlattenBackground.fitType", u8(u8Of("surfaceType", 0)));
            set("FlattenBackground.globalRejectionFactor", doubleOf("rejectionSigmaFactor", 0.8));
            set("FlattenBackground.localRejectionFactor", 3.0);
        } else if (name == QLatin1String("CosmeticCorrection")) {
            set("CosmeticCorrection.enable", enabled);
            set("CosmeticCorrection.type", u8(u8Of("cosmeticCorrectionType", 0)));
            set("CosmeticCorrection.hotSigmaFactor", doubleOf("hotSigmaFactor", 10.0));
            set("CosmeticCorrection.coldSigmaFactor", doubleOf("coldSigmaFactor", 10.0));
            set("CosmeticCorrection.isCFA", false);
        } else if (name == QLatin1String("BackgroundNeutralization")) {
            set("BackgroundNeutralization.enable", enabled);
        } else if (name == QLatin1String("ColorBalance")) {
            set("ColorBalance.enable", enabled);
            set("ColorBalance.factors",
                QVariantList{doubleOf("rFactor", 1.0), doubleOf("gFactor", 1.0), doubleOf("bFactor", 1.0)});
        } else if (name == QLatin1String("Stack")) {
            set("Stack.enable", enabled);
            // A missing type becomes 2 and a stored 4 is turned into 2 as well; other values pass
            // unchanged.
            std::uint8_t type = u8Of("stackType", 2);
            set("Stack.type", u8(type == 4 ? 2 : type));
            set("Stack.threshold", doubleOf("threshold", 3.0));
        }
        // "Offset", "Arithmetic" and unknown adjustments set nothing.
    }
    // Runs after the loop because the Binning and CosmeticCorrection branches store false for
    // isCFA, and because it must see the merged Debayer values, defaults included. Both an enabled
    // Debayer and a pattern key are needed.
    if (options.value(key::debayerEnable).toBool() && options.contains(key::debayerPattern)) {
        options.insert(key::binningIsCFA, true);
        options.insert(key::cosmeticIsCFA, true);
    }
    return options;
}

// Replaces the layer keys in options with the image's present values and returns whether that
// changed the map. Work is done on a copy, so options stays untouched when nothing differs.
bool copyLayerOptionsFromImage(QVariantMap& options, const MOImage& image) {
    QVariantMap copy = options;
    for (auto it = copy.begin(); it != copy.end();) {
        // Old layer keys go first; otherwise an image that shrank from three layers to two would
        // leave the entries for index 2 behind.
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
        // The position in the image is the index, and skipped null layers still use up a number,
        // so the keys line up with copyLayerOptionsToImage.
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
    // valuesEqual treats true and 1 as equal, so the type ids are compared too, and an entry with
    // the right value but another type still gets replaced.
    for (auto a = copy.cbegin(), b = options.cbegin(); same && a != copy.cend(); ++a, ++b)
        same = a.key() == b.key() && valuesEqual(a.value(), b.value()) && a.value().typeId() == b.value().typeId();
    if (same)
        return false;
    options = copy;
    return true;
}

// Resets each layer to defaults and then applies the stored keys on top, so a layer without stored
// values does not keep what it had before.
void copyLayerOptionsToImage(const QVariantMap& options, MOImage& image) {
    const auto layers = image.layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        if (!layer)
            continue;
        // The number is the zero-based index: two layers become “New Layer 0” and “New Layer 1”.
        layer->setName(layers.size() == 1 ? QStringLiteral("New Layer") : QStringLiteral("New Layer %1").arg(i));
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
        // The length test below rebuilds the expected key size from the index: one for the “L”
        // plus its digits, so index 12 adds three characters. A key ending in “L01” is longer than
        // index 1 allows and is skipped.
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

// Tries the options file, then the legacy image document, then the defaults. An options file that
// cannot be used is no error for the caller: it is reported with a warning and the next source is
// tried. Only a legacy document that fails to load sets error.
ReadOutcome readOptionsFile(const QString& optionsPath, const QString& legacyPath, double pedestal,
                            double exposureDuration) {
    ReadOutcome outcome;
    if (QFileInfo::exists(optionsPath)) {
        auto value = property_list::readFile(optionsPath);
        // A readable property list whose root is not a map counts as damaged too.
        if (value && value->typeId() == QMetaType::QVariantMap) {
            outcome.options = value->toMap();
            return outcome;
        }
        // Damaged: keep it for the user under a name no save overwrites.
        const QFileInfo info(optionsPath);
        QString aside;
        // Looks for the first free number: “A.plist” becomes “A.unreadable-1.plist”, or “-2” if
        // that exists. Should all 9999 be taken, aside holds an existing name and the rename
        // fails, since QFile::rename does not overwrite.
        for (int n = 1; n < 10000; ++n) {
            aside = info.dir().filePath(QStringLiteral("%1.unreadable-%2.plist").arg(info.completeBaseName()).arg(n));
            if (!QFileInfo::exists(aside))
                break;
        }
        if (QFile::rename(optionsPath, aside)) {
            outcome.setAside = aside;
            NLFConsole::sharedConsole()->warning(
                QStringLiteral("system"), QStringLiteral("The render options “%@” could not be read and were set aside as “%@”."),
                info.fileName(), QFileInfo(aside).fileName());
        } else {
            NLFConsole::sharedConsole()->warning(QStringLiteral("system"),
                                                 QStringLiteral("The render options “%@” could not be read."),
                                                 info.fileName());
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
        // A document without an image is converted like one without adjustments, which yields the
        // defaults.
        const auto image = (*document)->image();
        outcome.options = convertAdjustments(image ? image->adjustments() : QVariantMap(), pedestal, exposureDuration);
        return outcome;
    }
    outcome.options = defaultOptions();
    return outcome;
}

// Success alone does not mean that a file was written: a locked document returns without error and
// leaves *written false, so a caller who needs to know has to pass written.
Expected<void> writeOptionsFile(LibraryOwner* document, const QVariantMap& options,
                                const QString& optionsPath, const QString& legacyPath, bool* written) {
    if (written)
        *written = false;
    if (document && document->isLocked())
        return {};
    // Serialised before any file is touched, so options that cannot be stored leave the disk as it
    // was.
    const QByteArray bytes = property_list::writeBinary(QVariant(options));
    if (bytes.isEmpty())
        return fail(Error::cocoa(Error::featureUnsupported,
                                 QStringLiteral("The render options of “%1” cannot be stored.")
                                     .arg(QFileInfo(optionsPath).completeBaseName())));
    // The accessor returns nothing, so its failure travels out through this variable.
    std::optional<Error> writeError;
    auto accessor = [&](const QUrl& url) {
        const QString path = url.toLocalFile();
        // The version's folder may not exist yet (its preview comes later).
        if (!QDir().mkpath(QFileInfo(path).path())) {
            writeError = Error::cocoa(Error::fileWriteUnknown,
                                      QStringLiteral("The folder of “%1” couldn’t be made.").arg(QFileInfo(path).fileName()));
            return;
        }
        // QSaveFile writes to a temporary file and replaces the target at commit, so a failed or
        // short write leaves the previous options in place.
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
    // Comes after the error checks, because until then the legacy file may hold the only copy of
    // the settings. A failed removal is ignored: readOptionsFile prefers the options file.
    if (QFileInfo::exists(legacyPath))
        QFile::remove(legacyPath);
    return {};
}

} // namespace nl::renderoptions
