#include "canvas/CanvasPointer.h"

#include "analysis/PixelBufferPSFStatistics.h"
#include "canvas/CanvasCursors.h"
#include "canvas/CanvasView.h"
#include "canvas/panes/DocumentPane.h"
#include "document/LibraryDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"

#include <cmath>

#include <QCursor>
#include <QEvent>
#include <QMouseEvent>

namespace nl::canvas {

namespace events = document::events;
using document::canvasUUID;

namespace {

// A cross is under the pointer closer than this, in view points.
constexpr double kGrabRadius = 5;
// The marquee's hit rectangle grows by this on every side; each edge's band reaches this far in.
constexpr double kGrowth = 4;
constexpr double kBand = 8;

// The centroid measurement of a click.
constexpr double kApertureRadius = 6;
constexpr double kAnnulusInner = 9;
constexpr double kAnnulusOuter = 13;
constexpr double kBackgroundFactor = 5;
constexpr double kGain = 1;

QPointF toQt(Point p) {
    return {p.x, p.y};
}

QRectF toQt(Rect r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

bool isEmpty(Rect r) {
    return !(r.size.width > 0) || !(r.size.height > 0);
}

// The smallest rectangle with whole-pixel edges that holds `r`; the zero rectangle for an empty one.
Rect integral(Rect r) {
    if (isEmpty(r))
        return {};
    const double x0 = std::floor(r.minX());
    const double y0 = std::floor(r.minY());
    return Rect::make(x0, y0, std::ceil(r.maxX()) - x0, std::ceil(r.maxY()) - y0);
}

} // namespace

// ---- Geometry of the marquee ----

MarkerVisibility markerVisibility(quint64 mask) {
    return {
        .crosses = (mask & inspector_bits::CrossInspectors) != 0,
        .boxesRectanglesAndMarquee = (mask & inspector_bits::Measure) != 0,
        .reticles = (mask & inspector_bits::ReticleInspectors) != 0,
    };
}

unsigned directionInRect(Rect rect, Point p) {
    const Rect g = Rect::make(rect.origin.x - kGrowth, rect.origin.y - kGrowth, rect.size.width + 2 * kGrowth,
                              rect.size.height + 2 * kGrowth);
    // The point-in-rectangle test of an unflipped view: left and top edges belong to it.
    const bool inside = p.x >= g.minX() && p.x < g.maxX() && p.y > g.minY() && p.y <= g.maxY();
    if (!inside)
        return marquee_direction::None;
    unsigned horizontal = 0;
    if (p.x <= g.minX() + kBand)
        horizontal = marquee_direction::Left;
    else if (p.x >= g.maxX() - kBand)
        horizontal = marquee_direction::Right;
    unsigned vertical = 0;
    if (p.y <= g.minY() + kBand)
        vertical = marquee_direction::Bottom;
    else if (p.y >= g.maxY() - kBand)
        vertical = marquee_direction::Top;
    const unsigned both = horizontal | vertical;
    return both ? both : marquee_direction::Inside;
}

const QCursor* cursorForDirection(unsigned direction) {
    using namespace marquee_direction;
    switch (direction) {
    case Top:
    case Bottom:
        return &resizeNSCursor();
    case Right:
    case Left:
        return &resizeEWCursor();
    case TopRight:
    case BottomLeft:
        return &resizeNESWCursor();
    case BottomRight:
    case TopLeft:
        return &resizeNWSECursor();
    case Inside:
        return &moveObjectCursor();
    default:
        return nullptr;
    }
}

Point marqueeAnchor(Rect m, unsigned direction) {
    using namespace marquee_direction;
    const double x = m.origin.x, y = m.origin.y, w = m.size.width, h = m.size.height;
    switch (direction) {
    case Top:
        return {0, y};
    case Right:
        return {x + w, 0};
    case TopRight:
        return {x + w, y};
    case Bottom:
        return {0, y + h};
    case BottomRight:
        return {x + w, y + h};
    case Left:
        return {x, 0};
    case TopLeft:
        return {x, y};
    case BottomLeft:
        return {x, y + h};
    case Inside:
        return {x, y};
    default:
        return {};
    }
}

Rect dragMarquee(Rect m, unsigned direction, Point q) {
    using namespace marquee_direction;
    // std::round rounds halves away from zero.
    double x = m.origin.x, y = m.origin.y, w = m.size.width, h = m.size.height;
    switch (direction) {
    case Top:
        h = std::round(y + h - q.y);
        y = std::round(q.y);
        break;
    case Right:
        w = std::round(q.x - x);
        break;
    case TopRight:
        h = std::round(y + h - q.y);
        y = std::round(q.y);
        w = std::round(q.x - x);
        break;
    case Bottom:
        h = std::round(q.y - y);
        break;
    case BottomRight:
        w = std::round(q.x - x);
        h = std::round(q.y - y);
        break;
    case Left:
        w = std::round(x + w - q.x);
        x = std::round(q.x);
        break;
    case TopLeft:
        w = std::round(x + w - q.x);
        h = std::round(y + h - q.y);
        x = std::round(q.x);
        y = std::round(q.y);
        break;
    case BottomLeft:
        w = std::round(x + w - q.x);
        h = std::round(q.y - y);
        x = std::round(q.x);
        break;
    case Inside:
        x = std::round(q.x);
        y = std::round(q.y);
        break;
    default:
        break;
    }
    return Rect::make(std::min(x, x + w), std::min(y, y + h), std::abs(w), std::abs(h));
}

// ---- The pointer ----

CanvasPointer::CanvasPointer(PointerHost& host) : m_host(host) {
    QWidget* viewport = view().viewport();
    viewport->setMouseTracking(true);
    viewport->installEventFilter(this);
    observe();
}

CanvasPointer::~CanvasPointer() = default;

CanvasView& CanvasPointer::view() const {
    return m_host.pointerView();
}

std::shared_ptr<MOVersion> CanvasPointer::focusedVersion() const {
    return m_host.pointerFocusedVersion();
}

quint64 CanvasPointer::inspectorMask() const {
    return m_host.pointerInspectorMask();
}

void CanvasPointer::observe() {
    m_host.followInspectorChanges([this] { applyInspectorMask(inspectorMask()); });
    m_host.followMarkerRequests(
        [this](const document::events::ShowMarker& event) {
            if (event.provider)
                updateMarkers(*event.provider, m_host.pointerImage());
        },
        [this](const document::events::HideMarker&) {
            view().removeAllBoxes();
            view().drawMarkers();
        },
        [this](const document::events::CopyMarker& event) {
            if (event.consumer)
                event.consumer->updateMarkers(*this, m_host.pointerImage());
        });
}

void CanvasPointer::applyInspectorMask(quint64 mask) {
    const MarkerVisibility visible = markerVisibility(mask);
    CanvasView& canvas = view();
    canvas.setHideCrosses(!visible.crosses);
    canvas.setHideBoxes(!visible.boxesRectanglesAndMarquee);
    canvas.setHideRectangles(!visible.boxesRectanglesAndMarquee);
    canvas.setHideMarquee(!visible.boxesRectanglesAndMarquee);
    canvas.setHideReticles(!visible.reticles);
    canvas.drawMarkers();
    canvas.drawObjectMarkers();
}

void CanvasPointer::enumerateMarkers(const MarkerBlock& block) const {
    const auto& crosses = view().crosses();
    for (std::size_t i = 0; i < crosses.size(); ++i)
        block(qsizetype(i), toQt(crosses[i].point), QString());
}

void CanvasPointer::updateMarkers(const MarkerProvider& provider, const std::shared_ptr<MOImage>&) {
    CanvasView& canvas = view();
    canvas.removeAllBoxes();
    provider.enumerateMarkers([&canvas](qsizetype, const QPointF& point, const QString& label) {
        canvas.addBox({point.x(), point.y()}, label.isEmpty() ? std::nullopt : std::optional<QString>(label));
    });
    canvas.drawMarkers();
}

Point CanvasPointer::centroid(Point point) const {
    const auto image = m_host.pointerImage();
    if (!image)
        return point;
    const auto layer = image->activeLayer();
    if (!layer)
        return point;
    const PhotometrySettings& settings = m_host.pointerPhotometry();
    Point sum;
    int found = 0;
    for (const auto& channel : layer->visibleChannels()) {
        auto buffer = channel ? channel->pixelBuffer() : nullptr;
        if (!buffer)
            continue;
        const PixelBufferPSFStatistics statistics(std::move(buffer), centredFromImage(point), kApertureRadius,
                                                  kAnnulusInner, kAnnulusOuter, kBackgroundFactor, kGain,
                                                  settings);
        Point c;
        if (!statistics.centroid(&c))
            continue;
        const Point image = imageFromCentred(c);
        sum.x += image.x;
        sum.y += image.y;
        ++found;
    }
    if (found == 0)
        return point;
    return {sum.x / found, sum.y / found};
}

// ---- Events ----

Point CanvasPointer::viewPoint(const QMouseEvent& event) const {
    const QPointF p = event.position();
    return view().viewGeometry().fromWidget({p.x(), p.y()});
}

bool CanvasPointer::isOverCanvas(const QMouseEvent& event) const {
    return QRectF(view().viewport()->rect()).contains(event.position());
}

bool CanvasPointer::isUnderPointer(Point cross, Point p) const {
    const Point c = view().convertPointFromImage(cross);
    return std::hypot(c.x - p.x, c.y - p.y) < kGrabRadius;
}

void CanvasPointer::setDefaultCursor() {
    showCursor((inspectorMask() & inspector_bits::CrossInspectors) ? Qt::CrossCursor : Qt::ArrowCursor);
}

void CanvasPointer::showCursor(const QCursor& cursor) {
    QWidget* viewport = view().viewport();
    if (viewport->testAttribute(Qt::WA_SetCursor) && viewport->cursor() == cursor)
        return;
    viewport->setCursor(cursor);
}

bool CanvasPointer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view().viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Enter:
        mouseEntered();
        return false;
    case QEvent::Leave:
        mouseExited();
        return false;
    case QEvent::MouseMove: {
        const auto& mouse = static_cast<const QMouseEvent&>(*event);
        if (mouse.buttons() & Qt::LeftButton)
            return m_pressed && mouseDragged(mouse);
        mouseMoved(mouse);
        return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        const auto& mouse = static_cast<const QMouseEvent&>(*event);
        if (mouse.button() != Qt::LeftButton)
            return false;
        return mouseDown(mouse, event->type() == QEvent::MouseButtonDblClick ? 2 : 1);
    }
    case QEvent::MouseButtonRelease: {
        const auto& mouse = static_cast<const QMouseEvent&>(*event);
        if (mouse.button() != Qt::LeftButton)
            return false;
        mouseUp(mouse);
        return true;
    }
    default:
        return false;
    }
}

void CanvasPointer::mouseEntered() {
    if (inspectorMask() & inspector_bits::CrossInspectors)
        showCursor(Qt::CrossCursor);
}

void CanvasPointer::mouseExited() {
    if (const auto focused = focusedVersion()) {
        if (const auto document = m_host.pointerDocument())
            document->post(events::DidCanvasViewMouseExited{canvasUUID(focused)}, m_host.pointerPostObject());
    }
    showCursor(Qt::ArrowCursor);
}

void CanvasPointer::mouseMoved(const QMouseEvent& event) {
    const QCursor* cursor = nullptr;
    const auto focused = focusedVersion();
    if (focused && isOverCanvas(event)) {
        CanvasView& canvas = view();
        const Point p = viewPoint(event);
        const Point image = canvas.convertPointToImage(p);
        if (!canvas.hideCrosses()) {
            for (const auto& cross : canvas.crosses())
                if (isUnderPointer(cross.point, p)) {
                    cursor = &movePointCursor();
                    break;
                }
        }
        if (!canvas.hideMarquee() && !isEmpty(canvas.marquee())) {
            if (const QCursor* marqueeCursor =
                    cursorForDirection(directionInRect(canvas.convertRectFromImage(canvas.marquee()), p)))
                cursor = marqueeCursor;
        }
        if (const auto document = m_host.pointerDocument())
            document->post(events::DidCanvasViewMouseMoved{canvasUUID(focused),
                                                           QPointF(std::floor(image.x), std::floor(image.y))},
                           m_host.pointerPostObject());
    }
    if (cursor)
        showCursor(*cursor);
    else
        setDefaultCursor();
}

bool CanvasPointer::mouseDown(const QMouseEvent& event, int clickCount) {
    if (!focusedVersion())
        return true;
    m_clickCount = clickCount;
    m_pressed = false;
    if (!isOverCanvas(event))
        return false;
    CanvasView& canvas = view();
    const Point p = viewPoint(event);
    const Point image = canvas.convertPointToImage(p);
    m_pressed = true;
    m_lastPoint = image;
    m_downPoint = image;
    m_crossIndex = npos;
    m_marqueeDirection = marquee_direction::None;
    if (!canvas.hideCrosses()) {
        const auto& crosses = canvas.crosses();
        for (std::size_t i = 0; i < crosses.size(); ++i)
            if (isUnderPointer(crosses[i].point, p)) {
                m_crossIndex = i;
                m_dragOffset = {crosses[i].point.x - image.x, crosses[i].point.y - image.y};
            }
    }
    if (!canvas.hideMarquee() && m_crossIndex == npos && !isEmpty(canvas.marquee())) {
        m_marqueeDirection = directionInRect(canvas.convertRectFromImage(canvas.marquee()), p);
        const Point anchor = marqueeAnchor(canvas.marquee(), m_marqueeDirection);
        m_dragOffset = {anchor.x - image.x, anchor.y - image.y};
    }
    return false;
}

bool CanvasPointer::mouseDragged(const QMouseEvent& event) {
    const auto focused = focusedVersion();
    if (!focused)
        return true;
    if (!isOverCanvas(event))
        return false;
    CanvasView& canvas = view();
    const Point image = canvas.convertPointToImage(viewPoint(event));
    const Rect shown = canvas.marquee();
    Rect m = shown;
    if (m_crossIndex != npos) {
        const bool exact = event.modifiers() & Qt::ShiftModifier;
        const Point target = exact ? image : centroid(image);
        const Point moved{target.x + m_dragOffset.x, target.y + m_dragOffset.y};
        canvas.enumerateCrosses([this, moved](std::size_t index, Point point, bool&) {
            return index == m_crossIndex ? moved : point;
        });
    } else if (m_marqueeDirection != marquee_direction::None) {
        m = dragMarquee(m, m_marqueeDirection, {image.x + m_dragOffset.x, image.y + m_dragOffset.y});
    } else if (!canvas.hideMarquee()) {
        canvas.removeAllCrosses();
        m = integral(Rect::make(std::min(m_downPoint.x, image.x), std::min(m_downPoint.y, image.y),
                                std::abs(image.x - m_downPoint.x), std::abs(image.y - m_downPoint.y)));
    }
    m_lastPoint = image;
    m_dragging = true;
    const auto document = m_host.pointerDocument();
    if (m != shown) {
        canvas.setMarquee(m);
        if (document)
            document->post(events::DidCanvasViewMarquee{canvasUUID(focused), toQt(m)},
                           m_host.pointerPostObject());
    }
    canvas.drawMarkers();
    if (document)
        document->post(events::DidCanvasViewMouseMoved{canvasUUID(focused),
                                                       QPointF(std::floor(image.x), std::floor(image.y))},
                       m_host.pointerPostObject());
    return false;
}

void CanvasPointer::mouseUp(const QMouseEvent& event) {
    const bool gesture = m_pressed;
    m_pressed = false;
    const auto focused = focusedVersion();
    if (!focused || !gesture)
        return;
    CanvasView& canvas = view();
    const auto document = m_host.pointerDocument();
    if (m_dragging) {
        m_dragging = false;
        m_marqueeDirection = marquee_direction::None;
        return;
    }
    const bool crossesShown = !canvas.hideCrosses();
    if (crossesShown && m_crossIndex != npos && m_crossIndex < canvas.crosses().size()) {
        canvas.enumerateCrosses([this](std::size_t index, Point point, bool& remove) {
            remove = index == m_crossIndex;
            return point;
        });
        if (document)
            document->post(events::DidCanvasViewMarker{canvasUUID(focused)}, m_host.pointerPostObject());
        canvas.drawMarkers();
        return;
    }
    bool removed = false;
    if (crossesShown && !(event.modifiers() & Qt::ControlModifier)) {
        removed = canvas.hasCrosses();
        canvas.removeAllCrosses();
    }
    if (crossesShown && isEmpty(canvas.marquee())) {
        const bool exact = event.modifiers() & Qt::ShiftModifier;
        canvas.addCross(exact ? m_downPoint : centroid(m_downPoint));
        if (document)
            document->post(events::DidCanvasViewMarker{canvasUUID(focused)}, m_host.pointerPostObject());
    } else {
        if (!canvas.hideMarquee()) {
            canvas.setMarquee({});
            if (document)
                document->post(events::DidCanvasViewMarquee{canvasUUID(focused), QRectF()},
                               m_host.pointerPostObject());
        }
        if (removed && document)
            document->post(events::DidCanvasViewMarker{canvasUUID(focused)}, m_host.pointerPostObject());
    }
    canvas.drawMarkers();
    if (m_clickCount == 2) {
        m_host.showInspector(5);
    }
}

} // namespace nl::canvas
