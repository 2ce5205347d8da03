#pragma once

// MeasureInspectorViewController: the measure inspector (tag 6). It shows the four measuring
// tools of src/measure as sections in tool order (probe, probe settings, photometry,
// astrometry), keeps one tool selected (its section open, the others collapsed), routes the
// canvas's pointer, marquee and marker notifications to the tools (measure/MeasureRouting.h),
// and runs every tool computation 0.2 s after its inputs last changed. The selected marker
// tool's points are the canvas's boxes; the probe settings are the window's photometry probe;
// the comparison star's magnitude comes from the star catalogs; every photometry result is a
// line of the photometry log.
//
// When the focused version changes, the photometry and astrometry values are cleared: they were
// measured on another image and must not be shown or logged against this one. The probe's
// selection statistics are emptied too (and a request still running for the other image never
// shows), and measured again once the new version's image is there.
//
// The canvas is reached through MeasureCanvas (the window's app::CanvasPane unless one
// is handed in). Delays run on the DocumentClock handed in (the document's when null).
//
// Main thread only.

#include "analysis/PhotometrySettings.h"
#include "inspectors/BaseInspectorViewController.h"
#include "measure/ComparisonStarLookup.h"
#include "measure/DelayedCalls.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace nl {
class AstrometryAttributesDataSource;
class MOImage;
class PhotometryAttributesDataSource;
class ProbeAttributesDataSource;
class ProbeSettingsAttributesDataSource;
namespace app {
class LibraryWindow;
}
} // namespace nl

class QProgressBar;
class QWidget;

namespace nl::inspectors {

// What the measure inspector needs of the canvas.
class MeasureCanvas {
public:
    virtual ~MeasureCanvas() = default;
    // Removes every box and redraws the markers.
    virtual void removeAllBoxes() = 0;
    // Replaces the boxes by the provider's markers with their labels, and redraws.
    virtual void showMarkers(const document::MarkerProvider& provider,
                             const std::shared_ptr<MOImage>& image) = 0;
    // Drops every cross; nothing is redrawn.
    virtual void removeAllCrosses() = 0;
    // The faintest star magnitude the canvas draws.
    virtual double starMagnitudeLimit() const = 0;
};

class MeasureInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kUpdateDelay{200};
    static constexpr std::chrono::milliseconds kProgressDelay{500};

    explicit MeasureInspectorViewController(const app::PaneContext& context,
                                            std::shared_ptr<document::DocumentClock> clock = {},
                                            QObject* parent = nullptr);
    ~MeasureInspectorViewController() override;

    ProbeAttributesDataSource* probeAttributesDataSource() const { return m_probe; }
    ProbeSettingsAttributesDataSource* probeSettingsAttributesDataSource() const { return m_probeSettings; }
    PhotometryAttributesDataSource* photometryAttributesDataSource() const { return m_photometry; }
    AstrometryAttributesDataSource* astrometryAttributesDataSource() const { return m_astrometry; }
    AttributesViewController* attributesControllerWithDataSource(const AttributesDataSource* source) const;

    // The selected tool: that of the first enabled source, else 0.
    int tool() const;

    void setCanvas(std::shared_ptr<MeasureCanvas> canvas) { m_canvas = std::move(canvas); }
    void setComparisonStarLookup(ComparisonStarLookup lookup) { m_lookup = std::move(lookup); }
    void setPhotometrySettings(const PhotometrySettings& settings);

    // The scheduled computations, run now.
    void updateImageStatistics();
    void updatePhotometry();
    void updateAstrometry();

    const DelayedCalls& delayedCalls() const { return m_delayed; }
    bool isProgressIndicatorShown() const;

    void attributesReset(AttributesViewController* section) override;
    void removeObservers() override;

protected:
    void reload() override;
    void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                          const QVariant& newValue) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A notification the inspector follows: its name, sender and the payload fields it reads.
    struct Post {
        QString name;
        const void* sender = nullptr;
        QString versionUUID;
        QPointF point;
        QRectF rect;
        std::uint64_t tool = 0;
    };
    void observeDocument();
    void handle(const Post& post);
    void selectTool(int tool);
    void cleanUpMarkers();
    void focusChanged();
    void clearImageStatistics();
    void schedule(const QString& operation, const AttributesDataSource* source,
                  void (MeasureInspectorViewController::*run)());
    void showProgressIndicator(bool shown);
    void lookUpComparisonMagnitude(const QVariant& point);
    void writeLog();

    bool isShown() const;
    MeasureCanvas* canvas();
    std::shared_ptr<MOImage> imageIfReady(const std::shared_ptr<MOVersion>& version) const;

    ProbeAttributesDataSource* m_probe = nullptr;
    ProbeSettingsAttributesDataSource* m_probeSettings = nullptr;
    PhotometryAttributesDataSource* m_photometry = nullptr;
    AstrometryAttributesDataSource* m_astrometry = nullptr;
    DelayedCalls m_delayed;
    ComparisonStarLookup m_lookup;
    std::shared_ptr<MeasureCanvas> m_canvas;
    std::shared_ptr<MeasureCanvas> m_windowCanvas;
    QWidget* m_progressIndicatorContainer = nullptr;
    QProgressBar* m_progressIndicator = nullptr;
    QString m_focusedUuid;
    // The version whose numbers the probe's selection rows show or are being measured for.
    QString m_statisticsUuid;
    std::uint64_t m_statisticsRequest = 0;
    bool m_probeLoaded = false;
    bool m_measuring = false;
};

} // namespace nl::inspectors
