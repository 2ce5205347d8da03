#include "measure/AstrometryAttributesDataSource.h"

#include "astrometry/WCS.h"
#include "foundation/math/Geometry.h"
#include "foundation/math/MathFunctions.h"
#include "measure/MeasureRows.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"

#include <cmath>

namespace nl {

namespace {

namespace k {
const QString point1 = QStringLiteral("point1");
const QString point2 = QStringLiteral("point2");
const QString rightAscension1 = QStringLiteral("rightAscension1");
const QString declination1 = QStringLiteral("declination1");
const QString rightAscension2 = QStringLiteral("rightAscension2");
const QString declination2 = QStringLiteral("declination2");
const QString pixelDistance = QStringLiteral("pixelDistance");
const QString planarAngle = QStringLiteral("planarAngle");
const QString angularDistance = QStringLiteral("angularDistance");
const QString positionAngle = QStringLiteral("positionAngle");
} // namespace k

const QString kPrefix = QStringLiteral("AstrometryAttributesDataSource");

QVariant optionalValue(const std::optional<double>& v) {
    return v ? QVariant(*v) : QVariant();
}

} // namespace

TwoPointAstrometry twoPointAstrometry(std::optional<Point> a, std::optional<Point> b, const WCS* wcs) {
    TwoPointAstrometry result;
    if (a && b) {
        const double dx = b->x - a->x, dy = b->y - a->y;
        result.pixelDistance = std::sqrt(dx * dx + dy * dy);
        result.planarAngle = RadiansToDegrees(std::atan2(dy, dx));
    }
    if (!wcs)
        return result;
    if (a)
        result.sky1 = wcs->pixelToWorld(centredFromImage(*a));
    if (b)
        result.sky2 = wcs->pixelToWorld(centredFromImage(*b));
    if (result.sky1 && result.sky2) {
        result.angularDistance = WCS::distanceFromWorld(*result.sky1, *result.sky2);
        result.positionAngle = WCS::positionAngleFromWorld(*result.sky1, *result.sky2);
    }
    return result;
}

const QStringList& AstrometryAttributesDataSource::observedKeys() {
    static const QStringList keys{k::point1,       k::point2,       k::rightAscension1, k::rightAscension2,
                                  k::declination1, k::declination2, k::pixelDistance,   k::angularDistance,
                                  k::planarAngle,  k::positionAngle};
    return keys;
}

AstrometryAttributesDataSource::AstrometryAttributesDataSource(QObject* parent)
    : MarkerAttributesDataSource(parent) {
    // Each declination row comes and goes with its right ascension's value.
    rebuildRowsWhenValuesComeOrGo(*this, {k::rightAscension1, k::rightAscension2});
}

QList<RowDescriptor> AstrometryAttributesDataSource::attributes() const {
    const auto row = [this](const QString& key, RowKind kind, const QString& label,
                            bool hiddenWhenNone = false, const QString& hiddenWithKey = QString()) {
        return measureRow(*this, key, kind, label, hiddenWhenNone, hiddenWithKey);
    };
    RowDescriptor distance = row(k::pixelDistance, RowKind::Number, tr("Separation"));
    distance.maxFractionDigits = 1;
    distance.suffix = QStringLiteral(" px");
    return {
        row(k::point1, RowKind::Point, tr("A")),
        row(k::rightAscension1, RowKind::Text, tr("RA"), true),
        row(k::declination1, RowKind::Text, tr("Dec"), true, k::rightAscension1),
        row(k::point2, RowKind::Point, tr("B")),
        row(k::rightAscension2, RowKind::Text, tr("RA"), true),
        row(k::declination2, RowKind::Text, tr("Dec"), true, k::rightAscension2),
        distance,
        row(k::planarAngle, RowKind::Text, tr("Planar angle")),
        row(k::angularDistance, RowKind::Text, tr("Angular sep.")),
        row(k::positionAngle, RowKind::Text, tr("Position angle")),
    };
}

QList<QVariantMap> AstrometryAttributesDataSource::editorAttributes() const {
    return {{{"editorType", 0}, {"point", k::point1}, {"editorAttributeDisplayName", QStringLiteral("A")}},
            {{"editorType", 0}, {"point", k::point2}, {"editorAttributeDisplayName", QStringLiteral("B")}}};
}

QVariantMap AstrometryAttributesDataSource::dictionary() const {
    return prefixedDictionary(kPrefix, observedKeys());
}

void AstrometryAttributesDataSource::setDictionary(const QVariantMap& dictionary) {
    setPrefixedDictionary(kPrefix, observedKeys(), dictionary);
}

QStringList AstrometryAttributesDataSource::markerLabels() const {
    return {QStringLiteral("A"), QStringLiteral("B")};
}

QStringList AstrometryAttributesDataSource::markerKeys() const {
    return {k::point1, k::point2};
}

void AstrometryAttributesDataSource::clearComputed() {
    for (const QString* key : {&k::rightAscension1, &k::rightAscension2, &k::declination1, &k::declination2,
                               &k::pixelDistance, &k::angularDistance, &k::planarAngle, &k::positionAngle})
        setValue(*key, QVariant());
}

bool AstrometryAttributesDataSource::apply(const std::shared_ptr<MOVersion>& version) {
    // The points are canvas pixels: the stored solution is carried there.
    const auto wcs = version && version->isMatch() ? versionCanvasWCS(version) : nullptr;
    return apply(wcs.get());
}

bool AstrometryAttributesDataSource::apply(const WCS* wcs) {
    // Every computed key is written once, without clearing first: a sky row that keeps its value
    // keeps its row, and the rows are rebuilt only when one comes or goes.
    const TwoPointAstrometry r = twoPointAstrometry(pointValue(k::point1), pointValue(k::point2), wcs);
    setValue(k::pixelDistance, optionalValue(r.pixelDistance));
    setValue(k::planarAngle, optionalValue(r.planarAngle));
    setValue(k::rightAscension1, r.sky1 ? QVariant(r.sky1->x) : QVariant());
    setValue(k::declination1, r.sky1 ? QVariant(r.sky1->y) : QVariant());
    setValue(k::rightAscension2, r.sky2 ? QVariant(r.sky2->x) : QVariant());
    setValue(k::declination2, r.sky2 ? QVariant(r.sky2->y) : QVariant());
    setValue(k::angularDistance, optionalValue(r.angularDistance));
    setValue(k::positionAngle, optionalValue(r.positionAngle));
    return r.pixelDistance || r.sky1 || r.sky2;
}

} // namespace nl
