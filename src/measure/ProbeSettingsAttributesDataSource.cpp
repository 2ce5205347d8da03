#include "measure/ProbeSettingsAttributesDataSource.h"

#include "analysis/CentroidFinder.h"
#include "analysis/PixelBufferPSFStatistics.h"
#include "foundation/math/Geometry.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"

#include <algorithm>
#include <cmath>

namespace nl {

namespace {

const QString kEnabled = QStringLiteral("enabled");
const QString kApertureRadius = QStringLiteral("apertureRadius");
const QString kAnnulusGap = QStringLiteral("annulusGap");
const QString kAnnulusWidth = QStringLiteral("annulusWidth");

// The star fit of the probe from stars: no recentring, background factor 5, electron gain 1.
constexpr double kBackgroundFactor = 5;
constexpr double kGain = 1;

} // namespace

std::optional<double> meanStarFWHM(const MOImage& image, const QList<Point>& points,
                                   const PhotometryProbe& probe, const PhotometrySettings& settings) {
    const auto layer = image.activeLayer();
    if (!layer)
        return std::nullopt;
    const double r = probe.apertureRadius();
    double sum = 0;
    int count = 0;
    for (const auto& channel : layer->visibleChannels()) {
        const auto buffer = channel ? channel->pixelBuffer() : nullptr;
        if (!buffer)
            continue;
        // The finder takes plane indices: the crosses' centred positions in the plane.
        const Point b0 = buffer->frame().origin;
        std::vector<Point> peaks;
        for (const Point& p : points) {
            const Point c = centredFromImage(p);
            peaks.push_back({std::round(c.x - b0.x), std::round(c.y - b0.y)});
        }
        const CentroidFinder finder(buffer);
        const Points centroids = finder.findCentroidsFromPeaks(Points(std::move(peaks)), r);
        for (const Point& c : centroids.allObjects()) {
            PixelBufferPSFStatistics star(buffer, c, probe.r1(), probe.r2(), probe.r3(), false,
                                          kBackgroundFactor, kGain, settings);
            const auto gaussian = star.gaussianPSF();
            if (!gaussian)
                continue;
            const Size fwhm = gaussian->fwhm();
            if (fwhm.width >= 1 && fwhm.height >= 1) {
                sum += std::max(fwhm.width, fwhm.height);
                ++count;
            }
        }
    }
    if (count == 0 || sum == 0)
        return std::nullopt;
    return sum / count;
}

ProbeSettingsAttributesDataSource::ProbeSettingsAttributesDataSource(QObject* parent)
    : MarkerAttributesDataSource(parent) {
    loadProbe(PhotometryProbe());
}

QList<RowDescriptor> ProbeSettingsAttributesDataSource::attributes() const {
    const auto row = [](const QString& key, const QString& label, double minimum) {
        RowDescriptor d;
        d.key = key;
        d.kind = RowKind::Number;
        d.label = label;
        d.minimum = minimum;
        d.maximum = 25;
        return d;
    };
    return {row(kApertureRadius, tr("Aperture radius"), 1), row(kAnnulusGap, tr("Annulus gap"), 0),
            row(kAnnulusWidth, tr("Annulus width"), 1)};
}

QVariantMap ProbeSettingsAttributesDataSource::dictionary() const {
    QVariantMap dictionary = probe().toMap();
    dictionary.insert(kEnabled, enabled());
    return dictionary;
}

void ProbeSettingsAttributesDataSource::setDictionary(const QVariantMap& dictionary) {
    clearPoints();
    loadProbe(PhotometryProbe::fromMap(dictionary));
}

void ProbeSettingsAttributesDataSource::resetAttributes() {
    setProbe(PhotometryProbe());
}

PhotometryProbe ProbeSettingsAttributesDataSource::probe() const {
    const PhotometryProbe defaults;
    PhotometryProbe probe;
    probe.setApertureRadius(doubleValue(kApertureRadius, defaults.apertureRadius()));
    probe.setAnnulusGap(doubleValue(kAnnulusGap, defaults.annulusGap()));
    probe.setAnnulusWidth(doubleValue(kAnnulusWidth, defaults.annulusWidth()));
    return probe;
}

void ProbeSettingsAttributesDataSource::setProbe(const PhotometryProbe& probe) {
    setValue(kApertureRadius, probe.apertureRadius());
    setValue(kAnnulusGap, probe.annulusGap());
    setValue(kAnnulusWidth, probe.annulusWidth());
}

void ProbeSettingsAttributesDataSource::loadProbe(const PhotometryProbe& probe) {
    QVariantMap values = this->values();
    values.insert(probe.toMap());
    adoptValues(std::move(values));
}

void ProbeSettingsAttributesDataSource::pointsUpdated(const std::shared_ptr<MOImage>& image) {
    const auto layer = image ? image->activeLayer() : nullptr;
    if (!layer || layer->visibleChannels().empty())
        return;
    const auto m = meanStarFWHM(*image, points(), probe(), m_settings);
    if (!m) {
        resetAttributes();
        return;
    }
    PhotometryProbe sized;
    sized.setApertureRadius(*m);
    sized.setAnnulusGap(*m);
    sized.setAnnulusWidth(2 * *m);
    setProbe(sized);
}

} // namespace nl
