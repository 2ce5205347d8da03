#include "canvas/overlays/OverlayPainter.h"

#include "foundation/math/MathFunctions.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace nl::canvas {

namespace {

QPointF qt(Point p) {
    return {p.x, p.y};
}

QRectF qt(Rect r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

QPen pen(const QColor& color, double width, Qt::PenCapStyle cap = Qt::FlatCap) {
    QPen pen(color, width, Qt::SolidLine, cap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    return pen;
}

QPainterPath ring(Point centre, double r) {
    QPainterPath path;
    path.addEllipse(qt(RectAroundCenter(centre, r)));
    return path;
}

void drawOptionalLabel(OverlayPainter& out, const std::optional<OverlayLabel>& label, double x, double y,
                       bool centredVertically) {
    if (!label)
        return;
    out.drawLabel(*label, {x, centredVertically ? y - label->height() / 2 : y});
}

} // namespace

QColor systemOrangeColor() {
    return QColor(255, 149, 0);
}

OverlayPainter::OverlayPainter(QPainter& painter, double height) : m_painter(painter), m_height(height) {
    m_painter.save();
    m_upright = m_painter.transform();
    m_painter.translate(0, height);
    m_painter.scale(1, -1);
    m_flipped = m_painter.transform();
    m_painter.setRenderHint(QPainter::Antialiasing, true);
    m_painter.setRenderHint(QPainter::TextAntialiasing, true);
}

OverlayPainter::~OverlayPainter() {
    m_painter.restore();
}

void OverlayPainter::drawLabel(const OverlayLabel& label, Point origin, bool halo) {
    if (label.isEmpty())
        return;
    m_painter.setTransform(m_upright);
    label.draw(m_painter, QPointF(origin.x, m_height - origin.y - label.height()), halo);
    m_painter.setTransform(m_flipped);
}

void drawOrientation(OverlayPainter& out, Point centre, const QColor& color, Point north, Point south,
                     Point east, Point west, const OverlayLabel& northLabel, const OverlayLabel& southLabel,
                     const OverlayLabel& eastLabel, const OverlayLabel& westLabel) {
    QPainter& painter = out.painter();
    QPainterPath arms;
    for (Point end : {north, south, east, west}) {
        arms.moveTo(qt(centre));
        arms.lineTo(qt(end));
    }
    painter.strokePath(arms, pen(color, 1.5, Qt::SquareCap));
    // Every label is offset by the north label's half size, so each sits centred a north-label
    // half-diagonal beyond its arm's end when the labels are alike.
    const Point h{-northLabel.width() / 2, -northLabel.height() / 2};
    const double d = VectorLength(h);
    const std::pair<Point, const OverlayLabel*> ends[] = {
        {north, &northLabel}, {south, &southLabel}, {east, &eastLabel}, {west, &westLabel}};
    for (const auto& [end, label] : ends) {
        const Point v = PointSubtract(end, centre);
        const Point u = VectorWithLength(v, VectorLength(v) + d);
        out.drawLabel(*label, PointAdd(PointAdd(centre, u), h));
    }
}

void drawScale(OverlayPainter& out, Point point, const QColor& color, double r, const OverlayLabel& label) {
    out.drawLabel(label, {point.x, point.y - 4});
    const double x0 = point.x + label.width() + 4;
    const double y = point.y;
    QPainterPath bar;
    bar.moveTo(x0, y);
    bar.lineTo(x0 + r, y);
    bar.moveTo(x0, y);
    bar.lineTo(x0, y + 5);
    bar.moveTo(x0 + r, y);
    bar.lineTo(x0 + r, y + 5);
    out.painter().strokePath(bar, pen(color, 1.5, Qt::SquareCap));
}

void drawPoint(OverlayPainter& out, Point point, const QColor& color, Size size) {
    out.painter().fillRect(QRectF(point.x, point.y, size.width, size.height), color);
}

void drawRectangle(OverlayPainter& out, Rect rect, const QColor& color,
                   const std::optional<OverlayLabel>& label) {
    QPainterPath path;
    path.addRect(qt(rect));
    out.painter().strokePath(path, pen(color, 1));
    drawOptionalLabel(out, label, rect.maxX() + 1, rect.maxY(), true);
}

void drawCross(OverlayPainter& out, Point point, const std::optional<OverlayLabel>& label) {
    QPainterPath arms;
    arms.moveTo(point.x - 8, point.y);
    arms.lineTo(point.x + 8, point.y);
    arms.moveTo(point.x, point.y - 8);
    arms.lineTo(point.x, point.y + 8);
    out.painter().strokePath(arms, pen(Qt::white, 3, Qt::RoundCap));
    out.painter().strokePath(arms, pen(Qt::black, 1));
    drawOptionalLabel(out, label, point.x + 9, point.y + 8, true);
}

void drawBox(OverlayPainter& out, Point point, const std::optional<OverlayLabel>& label) {
    QPainterPath square;
    square.addRect(QRectF(point.x - 4, point.y - 4, 8, 8));
    out.painter().strokePath(square, pen(Qt::black, 2));
    out.painter().strokePath(square, pen(systemOrangeColor(), 1));
    drawOptionalLabel(out, label, point.x + 5, point.y + 4, true);
}

void drawCentroid(OverlayPainter& out, Point point, double r1, double r2, double r3,
                  const std::optional<OverlayLabel>& label) {
    for (double r : {r1, r2, r3}) {
        if (!(r > 0))
            continue;
        const QPainterPath circle = ring(point, r);
        out.painter().strokePath(circle, pen(Qt::black, 2));
        out.painter().strokePath(circle, pen(Qt::white, 1));
    }
    drawOptionalLabel(out, label, point.x + std::max({r1, r2, r3}) + 1, point.y, false);
}

void drawReticle(OverlayPainter& out, Point point, const QColor& color, double r,
                 const std::optional<OverlayLabel>& label) {
    const double x = point.x;
    const double y = point.y;
    QPainterPath arms;
    arms.moveTo(x - r - 12, y);
    arms.lineTo(x - r, y);
    arms.moveTo(x + r, y);
    arms.lineTo(x + r + 12, y);
    arms.moveTo(x, y - r - 12);
    arms.lineTo(x, y - r);
    arms.moveTo(x, y + r);
    arms.lineTo(x, y + r + 12);
    out.painter().strokePath(arms, pen(QColor::fromRgbF(0, 0, 0, 0.5), 5, Qt::RoundCap));
    out.painter().strokePath(arms, pen(color, 2));
    drawOptionalLabel(out, label, x + r, y + r + 6, true);
}

void drawMarquee(OverlayPainter& out, Rect rect, const std::optional<OverlayLabel>& label) {
    QPainterPath path;
    path.addRect(qt(rect));
    for (auto [color, phase] : {std::pair{QColor(Qt::white), 0.0}, std::pair{QColor(Qt::black), 2.0}}) {
        QPen dashed = pen(color, 1);
        dashed.setDashPattern({2, 2}); // in line widths, which are 1 here
        dashed.setDashOffset(phase);
        out.painter().strokePath(path, dashed);
    }
    drawOptionalLabel(out, label, rect.maxX() + 1, rect.maxY(), true);
}

} // namespace nl::canvas
