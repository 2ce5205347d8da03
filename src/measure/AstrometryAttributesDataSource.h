#pragma once

// AstrometryAttributesDataSource: the "Astrometry" tool, two points A ("point1") and B ("point2")
// in image pixels, from the first two canvas crosses copied into the tool. It shows their pixel
// distance and the planar angle of the line from A to B, and through the version's WCS their sky
// positions and, when both lie on the sky, their angular separation and the position angle of B
// seen from A.
//
// Owned by the measure inspector; main thread only.

#include "measure/MarkerAttributesDataSource.h"

#include <optional>

namespace nl {

class MOVersion;
class WCS;

// What the tool computes from its points; each value is absent when it cannot be had.
struct TwoPointAstrometry {
    std::optional<double> pixelDistance;
    std::optional<double> planarAngle;                    // degrees, atan2(yB − yA, xB − xA)
    std::optional<Point> sky1, sky2;                      // right ascension, declination in degrees
    std::optional<double> angularDistance, positionAngle; // degrees
};
TwoPointAstrometry twoPointAstrometry(std::optional<Point> a, std::optional<Point> b, const WCS* wcs);

class AstrometryAttributesDataSource final : public MarkerAttributesDataSource {
    Q_OBJECT
public:
    // The sky rows show while their point lies on the sky.
    explicit AstrometryAttributesDataSource(QObject* parent = nullptr);

    static const QStringList& observedKeys();

    QString displayName() const override { return QStringLiteral("Astrometry"); }
    int tool() const override { return AstrometryTool; }
    QList<RowDescriptor> attributes() const override;
    QList<QVariantMap> editorAttributes() const override;
    // Every key that holds a value, under "AstrometryAttributesDataSource.<key>".
    QVariantMap dictionary() const override;
    void setDictionary(const QVariantMap& dictionary) override;

    // The computation with the version's WCS (none when it is not plate-solved); the WCS form for
    // callers that hold one. True when anything was computed.
    bool apply(const std::shared_ptr<MOVersion>& version);
    bool apply(const WCS* wcs);
    // Clears every computed value; the points stay.
    void clearComputed();

protected:
    QStringList markerLabels() const override;
    QStringList markerKeys() const override;
};

} // namespace nl
