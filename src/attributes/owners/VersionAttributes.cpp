/*
 * Reads the selected versions into one dictionary and sends the edit of a single key back to each
 * of them. A write first turns key and value into one function, taken from a table of number
 * setters, a table of text setters or a branch for a key with its own rule, and then runs it over
 * the versions. The function is chosen before any version is touched, so an unknown key changes
 * nothing. Both directions use the same key names, so a new editable key needs an entry on each
 * side.
 */
#include "attributes/owners/VersionAttributes.h"

#include "attributes/MultiValue.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/values/NumberValue.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"

#include <functional>
#include <map>

#include <QDateTime>
#include <QSizeF>

namespace nl::owners {

namespace {

// The marker that numberOrNone turns into no value, so what is written as cleared here is left out
// when read back. The two must stay equal.
constexpr double unset = -999.0;

QVariant sizeValue(double width, double height) {
    return DictionaryFromSize(Size{width, height});
}

// A number row's value as a number: -999 when cleared.
double numberFrom(const QVariant& value) {
    if (!value.isValid() || MultiValue::isMultiValue(value))
        return unset;
    if (number_value::isNumber(value))
        return number_value::toDouble(value);
    // Text is accepted as well: " 12.5 " gives 12.5, while text that is no number, such as "abc",
    // ends as -999.
    bool ok = false;
    const double number = value.toString().trimmed().toDouble(&ok);
    return ok ? number : unset;
}

// Any value that is not a string, a cleared one included, becomes an empty text, which textOrNone
// treats as absent on reading.
QString textFrom(const QVariant& value) {
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

QVariantMap versionDictionary(const Versions& versions, bool alternateLaunch) {
    QVariantMap d;
    const CommonValues common{versions, d};
    // An invalid date is replaced by an empty QVariant, because a QVariant that holds an invalid
    // QDateTime still counts as valid and would put the key in.
    common.put("exposureDate", commonValueOf("exposureDate", versions, [](const MOVersion& v) {
                   return v.exposureDate().isValid() ? QVariant(v.exposureDate()) : QVariant();
               }));
    common.number("exposureDuration", &MOVersion::exposureDuration);
    common.number("isoSpeed", &MOVersion::isoSpeed);
    common.number("pedestal", &MOVersion::pedestal);
    common.number("gain", &MOVersion::gain);
    common.number("temperature", &MOVersion::temperature);
    common.number("focalLength", &MOVersion::focalLength);
    common.number("apertureDiameter", &MOVersion::apertureDiameter);
    common.number("apertureArea", &MOVersion::apertureArea);
    common.number("rotatorAngle", &MOVersion::rotatorAngle);
    common.number("siteLatitude", &MOVersion::latitude);
    common.number("siteLongitude", &MOVersion::longitude);
    common.text("filterName", &MOVersion::filterName);
    common.text("objectName", &MOVersion::objectName);
    common.text("telescope", &MOVersion::telescopeName);
    common.text("camera", &MOVersion::cameraName);
    common.text("guiding", &MOVersion::guiderName);
    common.text("observerName", &MOVersion::observerName);
    common.text("observatory", &MOVersion::observatoryName);
    common.put("binning", commonValueOf("binning", versions, [](const MOVersion& v) {
                   return sizeValue(v.binningWidth(), v.binningHeight());
               }));
    // The pair is one value: if either side is not positive, as in 3.8 by -999, the version counts
    // as having no pixel size. Beside a version that has one, the key then turns into a
    // MultiValue.
    common.put("pixelSize", commonValueOf("pixelSize", versions, [](const MOVersion& v) {
                   return v.pixelWidth() > 0 && v.pixelHeight() > 0
                              ? sizeValue(v.pixelWidth(), v.pixelHeight())
                              : QVariant();
               }));
    common.put("sourceId", commonValueOf("sourceId", versions, [](const MOVersion& v) {
                   const auto master = v.master();
                   return master ? QVariant(master->sourceId()) : QVariant();
               }));
    // A version whose identifier is held back counts as having none, so next to a version that
    // shows one the key becomes a MultiValue.
    common.put("dataId", commonValueOf("dataId", versions, [alternateLaunch](const MOVersion& v) {
                   const auto master = v.master();
                   if (!master || (!alternateLaunch && (master->sourceId() == 1 || master->sourceId() == 2)))
                       return QVariant();
                   return textOrNone(master->dataId());
               }));
    return d;
}

bool writeVersionAttribute(const QString& key, const QVariant& value, const Versions& versions) {
    using Setter = void (MOVersion::*)(double);
    using TextSetter = void (MOVersion::*)(const QString&);
    // The keys are those of versionDictionary, which differ from the setter names in places, such
    // as "siteLatitude" for setLatitude. Built once, on the first call.
    static const std::map<QString, Setter> numbers{{"exposureDuration", &MOVersion::setExposureDuration},
                                                   {"isoSpeed", &MOVersion::setIsoSpeed},
                                                   {"pedestal", &MOVersion::setPedestal},
                                                   {"gain", &MOVersion::setGain},
                                                   {"temperature", &MOVersion::setTemperature},
                                                   {"focalLength", &MOVersion::setFocalLength},
                                                   {"apertureDiameter", &MOVersion::setApertureDiameter},
                                                   {"apertureArea", &MOVersion::setApertureArea},
                                                   {"rotatorAngle", &MOVersion::setRotatorAngle},
                                                   {"siteLatitude", &MOVersion::setLatitude},
                                                   {"siteLongitude", &MOVersion::setLongitude}};
    static const std::map<QString, TextSetter> texts{
        {"filterName", &MOVersion::setFilterName},      {"objectName", &MOVersion::setObjectName},
        {"telescope", &MOVersion::setTelescopeName},    {"camera", &MOVersion::setCameraName},
        {"guiding", &MOVersion::setGuiderName},         {"observerName", &MOVersion::setObserverName},
        {"observatory", &MOVersion::setObservatoryName}};
    std::function<void(MOVersion&)> apply;
    if (auto n = numbers.find(key); n != numbers.end()) {
        // Converted once, outside the function, so that every version receives the same number.
        const double number = numberFrom(value);
        apply = [setter = n->second, number](MOVersion& v) { (v.*setter)(number); };
    } else if (auto t = texts.find(key); t != texts.end()) {
        const QString text = textFrom(value);
        apply = [setter = t->second, text](MOVersion& v) { (v.*setter)(text); };
    } else if (key == QLatin1String("exposureDate")) {
        // Anything other than a QDateTime, a cleared value included, hands each version an invalid
        // date, which is read back as no date.
        const QDateTime date = value.typeId() == QMetaType::QDateTime ? value.toDateTime() : QDateTime();
        apply = [date](MOVersion& v) { v.setExposureDate(date); };
    } else if (key == QLatin1String("binning")) {
        // A cleared binning (or a cleared dimension) is 1, not the unset marker. One side typed
        // over versions that differ keeps each version's other side.
        apply = [value](MOVersion& v) {
            // Merged per version, inside the function, because the untouched side differs between
            // them. With a width of 3 typed and the height left mixed, a 2 × 2 version becomes 3 ×
            // 2 and a 1 × 1 version 3 × 1.
            const QVariant own = sizeValue(v.binningWidth(), v.binningHeight());
            const QVariant edited = MultiValue::mergedOver(value, own);
            const Size size = edited.isValid() ? SizeFromDictionary(edited.toMap()) : Size{1, 1};
            // Raises each side to at least 1, so a typed 0 or 0.5 is stored as 1. A NaN fails the
            // comparison too and ends as 1.
            v.setBinningSize(QSizeF(size.width >= 1 ? size.width : 1, size.height >= 1 ? size.height : 1));
        };
    } else if (key == QLatin1String("pixelSize")) {
        // Merged over each version's own size as for binning, but a cleared value falls back to
        // the unset marker, since a pixel size has no neutral default like 1 × 1.
        apply = [value](MOVersion& v) {
            const QVariant own = sizeValue(v.pixelWidth(), v.pixelHeight());
            const QVariant edited = MultiValue::mergedOver(value, own);
            const Size size = edited.isValid() ? SizeFromDictionary(edited.toMap()) : Size{unset, unset};
            // Zero and negative sides become the marker, in line with the reader, which takes only
            // positive sizes.
            v.setPixelWidth(size.width > 0 ? size.width : unset);
            v.setPixelHeight(size.height > 0 ? size.height : unset);
        };
    } else {
        return false; // read-only and row-less keys write nothing
    }
    // With an empty selection nothing is written, yet the answer is still true: it says that the
    // key has a write rule, not that a version changed.
    for (const auto& version : versions)
        apply(*version);
    return true;
}

} // namespace nl::owners
