#pragma once

// PhotometryAttributesDataSource: the "Photometry" tool, aperture photometry of a variable star V
// against a comparison star C of known magnitude. The first two canvas crosses copied into the
// tool become V ("point") and C ("cpoint"), in image pixels; "cmag" ({"x": magnitude, "y":
// error}) comes from the measure inspector's catalog look-up or the user. A measurement runs in
// every visible channel of the active layer (the last channel that measures V wins) and shows V's
// centroid and Gaussian shape, both stars' pixel counts, backgrounds and fluxes, and V's
// magnitude with its error when that can be formed.
//
// The check-star keys ("kpoint", "kflux", "kmag") are kept, stored and cleared like the others;
// nothing fills them.
//
// Owned by the measure inspector; main thread only.

#include "analysis/PhotometryProbe.h"
#include "analysis/PhotometrySettings.h"
#include "measure/MarkerAttributesDataSource.h"

namespace nl {

class MOImage;
class MOVersion;

class PhotometryAttributesDataSource final : public MarkerAttributesDataSource {
    Q_OBJECT
public:
    using MarkerAttributesDataSource::MarkerAttributesDataSource;

    // Every key the source keeps (and its owner may observe).
    static const QStringList& observedKeys();

    QString displayName() const override { return QStringLiteral("Photometry"); }
    int tool() const override { return PhotometryTool; }
    QList<RowDescriptor> attributes() const override;
    QList<QVariantMap> editorAttributes() const override;
    // Every key that holds a value, under "PhotometryAttributesDataSource.<key>".
    QVariantMap dictionary() const override;
    void setDictionary(const QVariantMap& dictionary) override;

    void setSettings(const PhotometrySettings& settings) { m_settings = settings; }

    // The measurement on the image with the probe's radii; true when V was measured in at least
    // one channel. The version is not used.
    bool applyVersion(const std::shared_ptr<MOVersion>& version, const std::shared_ptr<MOImage>& image,
                      const PhotometryProbe& probe);
    bool apply(const MOImage& image, const PhotometryProbe& probe);
    // Clears every measured value but the pixel counts (what a measurement starts with).
    void clearMeasurement();

protected:
    QStringList markerLabels() const override;
    QStringList markerKeys() const override;

private:
    PhotometrySettings m_settings;
};

} // namespace nl
