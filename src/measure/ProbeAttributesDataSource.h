#pragma once

// ProbeAttributesDataSource: the "Probe" tool of the measure inspector. The cursor half shows the
// samples under the pointer at once and, once the pointer has rested a quarter of a second, the
// sky position there and the mean star measurement of the visible channels around it; the
// selection half shows the statistics of `bounds` (the canvas marquee; none: the whole image),
// computed on the source's own serial queue.
//
// The compute functions below are plain and may be called from any thread; the source calls the
// cursor ones on the main thread and the selection one on its queue. Every image position passes
// centredFromImage before it reaches the measuring code or the WCS, and results come
// back through imageFromCentred.
//
// Requests: one delayed star measurement per source (each move shown cancels the previous one);
// the cursor rows follow the pointer at most once a screen frame; one
// current statistics request (a new one, or clearImageStatistics, cancels the progress of the
// previous: its queued work then does nothing, and work already running finishes without showing
// its numbers, so the rows never show an earlier request's answer). A request takes its bounds
// with it when it is made. Its handler runs on the main queue exactly once, unless the request
// was cancelled before its work started.
//
// Owned by the measure inspector; main thread only (but the queue).

#include "analysis/PhotometryProbe.h"
#include "analysis/PhotometrySettings.h"
#include "app/Panes.h"
#include "astrometry/WcsCache.h"
#include "attributes/AttributesDataSource.h"
#include "foundation/math/Geometry.h"
#include "measure/DelayedCalls.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>

namespace nl {

class MOImage;
class MOLayer;
class MOVersion;
class PixelBuffer;
class Progress;
namespace dispatch {
class Queue;
}
class WCS;

// The samples under an image position: the position in the active layer's pixels and the text
// of each visible channel's sample there, joined by ", " ("-" for never-written storage, "!"
// for a marked sample). No point (and no text) outside the active layer or without one.
struct CursorValues {
    std::optional<Point> point;
    QString value;
};
CursorValues cursorValues(const MOImage& image, Point point);

// The star measurement around an image position over the visible channels of a layer (means over
// the channels that measured each value; "-" where none did), and the sky position there when a
// WCS is given and converts it.
struct StarMeasurement {
    std::optional<Point> sky; // right ascension, declination in degrees
    QString centroid;         // "%.1f, %.1f" in layer pixels
    QString hfd;              // "%.1f px"
    QString fwhm;             // "%.1f px x %.1f px"
    QString median;           // the annulus median
};
StarMeasurement starMeasurement(const MOLayer* layer, Point point, const PhotometryProbe& probe,
                                const WCS* wcs, const PhotometrySettings& settings = {});

// The plane the selection statistics read: a gray layer's first channel; for an RGB layer the
// mean of its red, green and blue planes (hidden channels count 0; the no-data pattern where a
// channel that counts has no valid sample), made for `region` only (image pixels, made integral
// outward and cut to the image; none: the whole image) and framed there. Null when there is none.
// The reduction runs in parallel bands straight from the channels' planes.
std::shared_ptr<PixelBuffer> statisticsPlane(const MOLayer& layer, std::optional<Rect> region = std::nullopt);

// The selection rows' texts; all empty when the bounds miss the plane or no pixel is usable.
struct SelectionStatistics {
    QString npix; // "<n> (<share of the rectangle> %)"
    QString min;
    QString max;
    QString mean;      // "<mean> (<standard deviation>)"
    QString imgmedian; // "<histogram median> (<histogram MAD>)"
    QString imghfd;    // "<hfd> px (using <k> star[s])"; empty without a measured star
    bool isEmpty() const { return npix.isEmpty(); }
};
// The statistics of the layer's statistics plane inside `bounds` (image pixels, made integral
// outward and cut to the image; none: the whole plane), not counting samples above `saturation`
// when bounds are given. `basicReady`, when given, receives everything but the half-flux
// diameter before the star search starts; `cancelled`, when given and true then, skips the star
// search (the half-flux diameter stays empty).
SelectionStatistics
selectionStatistics(const MOLayer& layer, std::optional<Rect> bounds, float saturation,
                    const std::function<void(const SelectionStatistics&)>& basicReady = {},
                    const std::function<bool()>& cancelled = {});

class ProbeAttributesDataSource final : public MeasureAttributesDataSource {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRestDelay{250};
    // The cursor rows change at most once in this time (a screen frame).
    static constexpr std::chrono::milliseconds kFrameInterval{16};

    // The rests are timed on `clock` (the system clock when null).
    explicit ProbeAttributesDataSource(std::shared_ptr<document::DocumentClock> clock = {},
                                       QObject* parent = nullptr);
    ~ProbeAttributesDataSource() override;

    QString displayName() const override { return QStringLiteral("Probe"); }
    int tool() const override { return ProbeTool; }
    QList<RowDescriptor> attributes() const override;
    QVariantMap dictionary() const override;
    void setDictionary(const QVariantMap& dictionary) override;
    bool canResetAttributes() const override { return true; }
    // Clears the cursor half (and drops what of it was still to show); the selection half stays.
    void resetAttributes() override;

    // The window whose probe gives the star measurement's radii (the default probe without one).
    void setWc(app::LibraryWindow* wc) { m_wc = wc; }
    app::LibraryWindow* wc() const { return m_wc; }
    void setSettings(const PhotometrySettings& settings) { m_settings = settings; }

    // The cursor values at `point` (image pixels), and the star measurement there once the
    // pointer has rested. The first move of a frame (kFrameInterval) shows at once; of the moves
    // that follow within it only the last is kept and shown when the frame ends (the rest counts
    // from then). The version gives the sky position (its plate solution carried to the image's
    // canvas), or `wcs` (in the image's canvas pixels) does.
    void computeCursorStatistics(const std::shared_ptr<MOVersion>& version,
                                 const std::shared_ptr<MOImage>& image, Point point);
    void computeCursorStatistics(std::shared_ptr<const WCS> wcs, const std::shared_ptr<MOImage>& image,
                                 Point point);
    bool hasPendingMeasurement() const;
    void cancelPendingMeasurement();

    // The selection in image pixels; none: the whole image. Setting it notifies "bounds".
    std::optional<Rect> bounds() const;
    void setBounds(std::optional<Rect> bounds);

    // The selection statistics of the image's active layer (above); the rows are empty until they
    // come.
    void computeImageStatistics(const std::shared_ptr<MOImage>& image, std::function<void()> handler);
    // Empties the selection rows and cancels the current request (another image is shown).
    void clearImageStatistics();
    const std::shared_ptr<dispatch::Queue>& queue() const { return m_queue; }

private:
    void showCursor(std::shared_ptr<const WCS> wcs, const std::shared_ptr<MOImage>& image, Point point);
    void endFrame();
    void showMeasurements(const std::shared_ptr<const WCS>& wcs, const std::shared_ptr<MOLayer>& layer,
                          Point point);
    void showStatistics(const SelectionStatistics& statistics, bool withHFD);
    PhotometryProbe probe() const;

    QPointer<app::LibraryWindow> m_wc;
    PhotometrySettings m_settings;
    DelayedCalls m_delayed;
    // The last move of the current frame, not shown yet.
    struct CursorMove {
        std::shared_ptr<const WCS> wcs;
        std::shared_ptr<MOImage> image;
        Point point;
    };
    std::optional<CursorMove> m_waitingMove;
    WcsCache m_wcs; // the shown version's solution on the image's canvas
    std::shared_ptr<dispatch::Queue> m_queue;
    std::shared_ptr<Progress> m_progress;
};

} // namespace nl
