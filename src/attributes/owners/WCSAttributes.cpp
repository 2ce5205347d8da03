#include "attributes/owners/WCSAttributes.h"

#include "attributes/AttributesDataSource.h"
#include "attributes/MultiValue.h"
#include "catalogs/Constellation.h"
#include "foundation/math/MathFunctions.h"
#include "model/MOVersion.h"

namespace nl::owners {

namespace {

// None when any of the parts differs across the versions; else the parts of the first.
template <typename Read>
std::optional<std::vector<QVariant>> commonParts(const Versions& versions, Read read) {
    if (versions.empty())
        return std::vector<QVariant>{};
    const std::vector<QVariant> first = read(*versions.front());
    for (const auto& version : versions) {
        const std::vector<QVariant> parts = read(*version);
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (!AttributesDataSource::valuesEqual(parts[i], first[i]))
                return std::nullopt;
    }
    return first;
}

bool allPositive(const std::vector<QVariant>& parts, std::initializer_list<std::size_t> which) {
    for (std::size_t i : which)
        if (!parts[i].isValid() || parts[i].toDouble() <= 0)
            return false;
    return true;
}

} // namespace

QVariantMap wcsDictionary(const Versions& versions) {
    QVariantMap d;
    const CommonValues values{versions, d};
    values.number("rightAscension", &MOVersion::rightAscension);
    values.number("declination", &MOVersion::declination);
    values.number("positionAngle", &MOVersion::positionAngle);
    values.number("airmass", &MOVersion::airmass);
    values.number("azimuth", &MOVersion::azimuth);
    values.number("altitude", &MOVersion::altitude);
    const QVariant code = commonValueOf("constellation", versions, [](const MOVersion& v) {
        return v.constellation() != 0 ? QVariant(v.constellation()) : QVariant();
    });
    if (MultiValue::isMultiValue(code))
        values.put("constellation", code);
    else if (code.isValid())
        values.put("constellation", textOrNone(Constellation::abbreviationWithCode(code.toInt())));

    const auto scale = commonParts(versions, [](const MOVersion& v) {
        return std::vector<QVariant>{numberOrNone(v.pixelScaleWidth()), numberOrNone(v.pixelScaleHeight())};
    });
    if (!scale)
        values.put("pixelScaleSize", MultiValue::variant("pixelScaleSize"));
    else if (!scale->empty() && allPositive(*scale, {0, 1}))
        values.put("pixelScaleSize",
                   DictionaryFromSize(Size{(*scale)[0].toDouble(), (*scale)[1].toDouble()}));

    const auto field = commonParts(versions, [](const MOVersion& v) {
        return std::vector<QVariant>{QVariant(v.canvasWidth()), QVariant(v.canvasHeight()),
                                     numberOrNone(v.pixelScaleWidth()), numberOrNone(v.pixelScaleHeight())};
    });
    if (!field)
        values.put("fov", MultiValue::variant("fov"));
    else if (!field->empty() && allPositive(*field, {2, 3}))
        values.put("fov", DictionaryFromSize(Size{(*field)[0].toDouble() * (*field)[2].toDouble() * 60,
                                                  (*field)[1].toDouble() * (*field)[3].toDouble() * 60}));
    return d;
}

} // namespace nl::owners
