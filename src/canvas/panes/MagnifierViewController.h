#pragma once

// The magnifier pane of the inspector column: while the pointer moves over the canvas it shows
// the canvas's display around the pointer at four points per pixel (MagnifierView.h); once the
// pointer has rested 0.25 s it measures a star there, with recentring and the window's
// photometry radii, on the active layer's gray channel or, in colour, its green channel, and
// shows the centroid with the aperture and annulus used.
//
// Nobody calls into the pane: it follows the document's notifications while its view is visible
// (the view and its ancestors shown) and reloads whenever its view is shown. A reload shows the
// neighbourhood of pixel (0, 0) until the pointer moves over the canvas again. The rest is
// measured by a delay on the DocumentClock handed in (the document's when null) that every
// pointer move starts again. The probe is the window's (a map of "apertureRadius", "annulusGap"
// and "annulusWidth"; an absent or unusable value takes its default, 6, 3 and 4).
//
// Main thread only.

#include "analysis/PhotometryProbe.h"
#include "analysis/PhotometrySettings.h"
#include "app/Panes.h"
#include "document/DocumentClock.h"
#include "foundation/math/Geometry.h"

#include <chrono>
#include <memory>

#include <QImage>
#include <QVariantMap>

namespace nl {
class MOImage;
class MOVersion;
class PixelBuffer;
class VersionRenderer;
namespace document {
class LibraryDocument;
} // namespace document
} // namespace nl

namespace nl::canvas {

class MagnifierView;

class MagnifierViewController : public app::DocumentPane {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRestDelay{250};

    MagnifierViewController(const app::PaneContext& context, const PhotometrySettings& settings,
                            std::shared_ptr<document::DocumentClock> clock = {}, QObject* parent = nullptr);
    ~MagnifierViewController() override;

    std::shared_ptr<MOVersion> focusedVersion() const;
    std::shared_ptr<VersionRenderer> renderEngine() const;
    MagnifierView* magnifierView() const { return m_view; }
    // The photometry settings of the measurements; changed ones apply from the next measurement.
    const PhotometrySettings& settings() const { return m_settings; }
    void setSettings(const PhotometrySettings& settings) { m_settings = settings; }

    // Takes the canvas's display and the focused image's measurement channel, and shows and
    // measures around the view's centre (pixel (0, 0) after the new buffer).
    Q_INVOKABLE void reloadData();
    // Shows the canvas's display around `point` (image coordinates) and measures there once the
    // pointer has rested.
    void centerMagnifierView(const std::shared_ptr<MOImage>& image, Point point);
    // Measures a star at `point` of the buffer and hands the centroid and masks to the view.
    void showCentroid(const std::shared_ptr<PixelBuffer>& buffer, const PhotometryProbe& probe, Point point);

    // The gray channel of a gray active layer, else the green one; null without it.
    static std::shared_ptr<PixelBuffer> measurementPixelBuffer(const MOImage& image);

    void removeObservers() override;
    bool isPaneVisible() const;

signals:
    // A measurement ran (whether or not it found a star).
    void measured();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observe();
    bool isFocused(const QString& versionUUID) const;
    // The display image of the window's canvas; null when there is none.
    QImage canvasImage();
    PhotometryProbe windowProbe();
    void cancelMeasurement();

    std::weak_ptr<document::LibraryDocument> m_document;
    PhotometrySettings m_settings;
    std::shared_ptr<document::DocumentClock> m_clock;
    std::shared_ptr<document::ScheduledBlock> m_pending;
    MagnifierView* m_view = nullptr;
};

} // namespace nl::canvas
