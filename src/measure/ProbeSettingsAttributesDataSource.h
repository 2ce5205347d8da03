#pragma once

// ProbeSettingsAttributesDataSource: the "Probe Settings" tool, the three radii of the photometry
// probe (aperture radius, gap to the annulus, annulus width) that the cursor probe, aperture
// photometry and the magnifier use. Its probe button sizes the probe from the stars under the
// canvas crosses: aperture and gap the stars' mean larger Gaussian FWHM, the width twice that.
// The measure inspector copies every change into the window's probe.
//
// Owned by the measure inspector; main thread only.

#include "analysis/PhotometryProbe.h"
#include "analysis/PhotometrySettings.h"
#include "measure/MarkerAttributesDataSource.h"

#include <optional>

namespace nl {

class MOImage;

// The mean over the visible channels of the active layer and the stars found within the aperture
// radius of `points` (image pixels) of each star's larger Gaussian FWHM; stars whose FWHM is below
// 1 pixel on either axis are left out. None when no star counts (or no channel is visible).
std::optional<double> meanStarFWHM(const MOImage& image, const QList<Point>& points,
                                   const PhotometryProbe& probe, const PhotometrySettings& settings = {});

class ProbeSettingsAttributesDataSource final : public MarkerAttributesDataSource {
    Q_OBJECT
public:
    explicit ProbeSettingsAttributesDataSource(QObject* parent = nullptr);

    QString displayName() const override { return QStringLiteral("Probe Settings"); }
    int tool() const override { return ProbeSettingsTool; }
    QList<RowDescriptor> attributes() const override;
    // {"enabled", "apertureRadius", "annulusGap", "annulusWidth"}; reading takes the radii only.
    QVariantMap dictionary() const override;
    void setDictionary(const QVariantMap& dictionary) override;
    bool canResetAttributes() const override { return true; }
    // 6, 3 and 4, the radii of a new PhotometryProbe.
    void resetAttributes() override;

    // A new probe of the three values; setting one writes its values (notifying each key).
    PhotometryProbe probe() const;
    void setProbe(const PhotometryProbe& probe);
    // Shows a probe without notifying (the window's probe, when the section is first shown).
    void loadProbe(const PhotometryProbe& probe);

    void setSettings(const PhotometrySettings& settings) { m_settings = settings; }

protected:
    // Probe from stars.
    void pointsUpdated(const std::shared_ptr<MOImage>& image) override;

private:
    PhotometrySettings m_settings;
};

} // namespace nl
