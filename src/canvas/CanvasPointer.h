#pragma once

// The pointer on the canvas and the marker exchange of the canvas view controller. With the
// pointer the user marks stars on the focused image: a click drops a cross on the star's centroid
// (Shift: exactly under the pointer; Ctrl: added to the crosses already there), a drag moves a
// cross or draws, moves and reshapes the marquee, and the cursor shows what a press would grab.
// Every change is posted at once through the document, with the canvas view controller as
// object and the document's focused version: the pointer position (floored to whole pixels), the
// pointer leaving, crosses added or removed by a click, and the marquee.
//
// The controller is also a marker provider (its crosses, for a measuring tool that asks with
// CopyMarkerNotification) and a marker consumer (a tool's points shown as labelled boxes after
// ShowMarkerNotification). Which markers are visible follows the window's inspector mask on each
// DidChangeInspectorNotification.
//
// Geometry: events arrive on the canvas view's viewport in the widget's y-down points and are
// turned into view space (y up) by ViewGeometry::fromWidget; every hit test (the 5-point grab of
// a cross, the 4-point growth and 8-point bands of the marquee's edges) is made there. Markers are
// kept in image pixels; the centroid measurement converts through ViewGeometry's ±½.
//
// Main thread only.

#include "app/Panes.h"
#include "canvas/PointerHost.h"
#include "document/DocumentNotifications.h"
#include "foundation/math/Geometry.h"

#include <cstddef>
#include <memory>

#include <QObject>

class QCursor;
class QMouseEvent;

namespace nl {
class MOVersion;
} // namespace nl

namespace nl::canvas {

class CanvasView;

// The part of a rectangle a point grabs (view space, y up, so the top edge has the greatest y).
namespace marquee_direction {
inline constexpr unsigned None = 0;
inline constexpr unsigned Top = 1;
inline constexpr unsigned Right = 2;
inline constexpr unsigned TopRight = 3;
inline constexpr unsigned Bottom = 4;
inline constexpr unsigned BottomRight = 6;
inline constexpr unsigned Left = 8;
inline constexpr unsigned TopLeft = 9;
inline constexpr unsigned BottomLeft = 12;
inline constexpr unsigned Inside = 16;
} // namespace marquee_direction

// The bits of the window's inspector mask that decide marker visibility.
namespace inspector_bits = app::inspector_bits;

struct MarkerVisibility {
    bool crosses = false;
    bool boxesRectanglesAndMarquee = false;
    bool reticles = false;
};
MarkerVisibility markerVisibility(quint64 inspectorMask);

// The part of `rect` under `point` (both in view space): 0 outside the rectangle grown by 4 points
// on every side; else an 8-point band on each edge (left 8, right 2, bottom 4, top 1, corners
// where two meet), or 16 inside.
unsigned directionInRect(Rect rect, Point point);
// The cursor of a non-zero direction; null for 0 and values that name no part.
const QCursor* cursorForDirection(unsigned direction);
// The point of the marquee (image pixels, y down) a grab of that direction holds on to.
Point marqueeAnchor(Rect marquee, unsigned direction);
// The marquee (image pixels) after the grabbed part moved to `q`, rounded half away from zero to
// whole pixels and normalised to a positive width and height.
Rect dragMarquee(Rect marquee, unsigned direction, Point q);

class CanvasPointer : public QObject, public document::MarkerProvider, public document::MarkerConsumer {
    Q_OBJECT
public:
    // Watches the host's canvas view's viewport (mouse tracking on) and follows the host's
    // document's marker notifications. The host outlives the pointer.
    explicit CanvasPointer(PointerHost& host);
    ~CanvasPointer() override;

    // The centroid (image pixels) of the star nearest `point`: the mean of the centroids that the
    // visible channels of the shown image's active layer give (aperture 6, annulus 9 to 13,
    // background factor 5, gain 1), or `point` itself when none does or no image is shown.
    Point centroid(Point point) const;

    // The canvas's crosses in order, each with its index and no label.
    void enumerateMarkers(const MarkerBlock& block) const override;
    // Replaces the canvas's boxes with the provider's markers (labels kept) and redraws.
    void updateMarkers(const MarkerProvider& provider, const std::shared_ptr<MOImage>& image) override;
    // Shows or hides the canvas's markers for the inspector mask and redraws.
    void applyInspectorMask(quint64 mask);

    // The gesture's state (image pixels).
    Point downPoint() const { return m_downPoint; }
    Point lastPoint() const { return m_lastPoint; }
    // The cross the last press grabbed; npos when none.
    std::size_t crossIndex() const { return m_crossIndex; }
    unsigned marqueeDirection() const { return m_marqueeDirection; }
    Point dragOffset() const { return m_dragOffset; }
    bool isDragging() const { return m_dragging; }
    static constexpr std::size_t npos = std::size_t(-1);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CanvasView& view() const;
    std::shared_ptr<MOVersion> focusedVersion() const;
    quint64 inspectorMask() const;
    // Event position in view space, and whether it lies over the canvas.
    Point viewPoint(const QMouseEvent& event) const;
    bool isOverCanvas(const QMouseEvent& event) const;
    bool isUnderPointer(Point cross, Point p) const;
    void setDefaultCursor();
    // Sets the viewport's cursor when it differs from the one shown (each set is a call to the
    // window system, and pointer moves come by the hundred).
    void showCursor(const QCursor& cursor);

    void mouseEntered();
    void mouseExited();
    void mouseMoved(const QMouseEvent& event);
    // True when the event is not passed on.
    bool mouseDown(const QMouseEvent& event, int clickCount);
    bool mouseDragged(const QMouseEvent& event);
    void mouseUp(const QMouseEvent& event);
    void observe();

    PointerHost& m_host;
    Point m_downPoint;
    Point m_lastPoint;
    std::size_t m_crossIndex = npos;
    unsigned m_marqueeDirection = 0;
    Point m_dragOffset;
    bool m_dragging = false;
    int m_clickCount = 0;   // of the last press: 1, or 2 for the press of a double click
    bool m_pressed = false; // a press over the canvas started a gesture
};

} // namespace nl::canvas
