/*
 * Works out once per version what its sky rows show, then merges these records field by field into
 * one dictionary. An unmatched version gives its stored values, a matched one the view computed
 * for it, and a matched one without a view only its canvas and the reason. The field of view is
 * not read from a version but derived from the merged canvas and pixel scale, so those two come
 * first.
 */
#include "attributes/owners/WCSAttributes.h"

#include "attributes/AttributesDataSource.h"
#include "attributes/MultiValue.h"
#include "catalogs/Constellation.h"
#include "foundation/math/MathFunctions.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"

#include <algorithm>

namespace nl::owners {

namespace {

// What one version shows: for a solved version the sky of its canvas as rendered now (its stored
// solution carried from the master's pixels), nothing but the reason where the solution cannot be
// carried; the stored values for a version without a solution (a header's target position).
struct Shown {
    // Each field stays invalid until a value is found, and commonValue takes that as a version
    // without one.
    QVariant rightAscension, declination, positionAngle, scaleWidth, scaleHeight, constellation;
    QVariant canvasWidth, canvasHeight;
    QVariant solution; // why the solution shows no sky position
};

Shown shownOf(const std::shared_ptr<MOVersion>& version) {
    Shown shown;
    // The stored canvas is the fallback; a computed view replaces it further down, so that canvas
    // and pixel scale belong to the same picture.
    shown.canvasWidth = version->canvasWidth();
    shown.canvasHeight = version->canvasHeight();
    if (!version->isMatch()) {
        shown.rightAscension = numberOrNone(version->rightAscension());
        shown.declination = numberOrNone(version->declination());
        shown.positionAngle = numberOrNone(version->positionAngle());
        shown.scaleWidth = numberOrNone(version->pixelScaleWidth());
        shown.scaleHeight = numberOrNone(version->pixelScaleHeight());
        // Code 0 stands for no constellation and must not take part in the comparison as a value.
        if (version->constellation() != 0)
            shown.constellation = version->constellation();
        return shown;
    }
    QString why;
    const std::optional<SkyView> view = versionSkyView(version, &why);
    // The sky fields stay empty here instead of falling back to the stored ones. Beside a version
    // with a position, the position rows therefore turn mixed.
    if (!view) {
        shown.solution = why;
        return shown;
    }
    shown.canvasWidth = view->size.width();
    shown.canvasHeight = view->size.height();
    shown.rightAscension = view->centre.x;
    shown.declination = view->centre.y;
    // The view may come without an angle; the row is then left empty while the position still
    // shows.
    if (view->positionAngle)
        shown.positionAngle = *view->positionAngle;
    shown.scaleWidth = numberOrNone(view->pixelScale.width);
    shown.scaleHeight = numberOrNone(view->pixelScale.height);
    // Derived from the centre of the view, not from the stored code, so that it fits the position
    // shown. It is turned back into a code because unmatched versions carry one, and the two kinds
    // are compared below.
    const QString abbreviation = Constellation::abbreviationForRA(view->centre.x, view->centre.y, 2000.0);
    if (const int code = abbreviation.isEmpty() ? 0 : Constellation::codeForAbbreviation(abbreviation))
        shown.constellation = code;
    return shown;
}

} // namespace

QVariantMap wcsDictionary(const Versions& versions) {
    QVariantMap d;
    std::vector<Shown> shown;
    shown.reserve(versions.size());
    for (const auto& version : versions)
        shown.push_back(shownOf(version));
    const auto common = [&](const QString& key, QVariant Shown::*member) {
        std::vector<QVariant> values;
        values.reserve(shown.size());
        for (const Shown& s : shown)
            values.push_back(s.*member);
        return commonValue(key, values);
    };
    const CommonValues values{versions, d};
    values.put("rightAscension", common("rightAscension", &Shown::rightAscension));
    values.put("declination", common("declination", &Shown::declination));
    values.put("positionAngle", common("positionAngle", &Shown::positionAngle));
    // These three are read from the versions directly, whether matched or not, so they bypass the
    // Shown records.
    values.number("airmass", &MOVersion::airmass);
    values.number("azimuth", &MOVersion::azimuth);
    values.number("altitude", &MOVersion::altitude);
    // The reason only where every version gives the same one.
    if (const QVariant why = common("solution", &Shown::solution); !MultiValue::isMultiValue(why))
        values.put("solution", why);
    // Compared as codes and turned into text only once they agree; a code with an empty
    // abbreviation leaves the key out.
    const QVariant code = common("constellation", &Shown::constellation);
    if (MultiValue::isMultiValue(code))
        values.put("constellation", code);
    else if (code.isValid())
        values.put("constellation", textOrNone(Constellation::abbreviationWithCode(code.toInt())));

    // Merges width and height separately; the key only labels the MultiValue of a side that
    // differs.
    const auto parts = [&](const QString& key, std::initializer_list<QVariant Shown::*> members) {
        QVariantList list;
        for (const auto member : members)
            list << common(key, member);
        return list;
    };
    const QVariantList scale = parts("pixelScaleSize", {&Shown::scaleWidth, &Shown::scaleHeight});
    const QVariantList canvas = parts("fov", {&Shown::canvasWidth, &Shown::canvasHeight});
    const auto positive = [](const QVariantList& list) {
        // Written as a negated "greater than" so that NaN is refused along with zero and negative
        // sides.
        for (const QVariant& value : list)
            if (!value.isValid() || MultiValue::isMultiValue(value) || !(value.toDouble() > 0))
                return false;
        return true;
    };
    const auto multiple = [](const QVariantList& list) {
        return std::any_of(list.begin(), list.end(),
                           [](const QVariant& v) { return MultiValue::isMultiValue(v); });
    };
    // One differing side makes the whole size mixed. If nothing differs but a side is missing or
    // not positive, the key stays out.
    if (multiple(scale))
        values.put("pixelScaleSize", MultiValue::variant("pixelScaleSize"));
    else if (positive(scale))
        values.put("pixelScaleSize", DictionaryFromSize(Size{scale[0].toDouble(), scale[1].toDouble()}));
    // Mixed as soon as either factor is, even where the products would agree: 2000 pixels at a
    // scale of 2 and 4000 at 1 still count as different. Otherwise each side is canvas × scale ×
    // 60, so 3000 by 2000 pixels at 0.0005 give 90 by 60.
    if (multiple(scale) || multiple(canvas))
        values.put("fov", MultiValue::variant("fov"));
    else if (positive(scale) && positive(canvas))
        values.put("fov", DictionaryFromSize(Size{canvas[0].toDouble() * scale[0].toDouble() * 60,
                                                  canvas[1].toDouble() * scale[1].toDouble() * 60}));
    return d;
}

} // namespace nl::owners
