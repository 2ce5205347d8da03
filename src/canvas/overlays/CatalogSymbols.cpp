/*
 * Measures and paints the symbols of catalog objects around a centre p. drawCatalogSymbol picks
 * the function for a kind and hands it the size values it needs. Paths are built only when there
 * is a painter and go through the shared stroke and fill helpers, while the rectangle is worked
 * out either way, so a symbol can be measured before it is painted. Nothing is kept between calls.
 * A change to a figure's geometry has to be made in both its path and its rectangle.
 */
#include "canvas/overlays/CatalogSymbols.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace nl::canvas {

namespace {

constexpr double symbolLineWidth = 1.5;

// A third of the radius, but not below 3 units, so small symbols keep visible spokes: r = 6 gives
// 3, r = 15 gives 5. The floor applies up to r = 9.
double spokeLength(double r) {
    return std::max(r / 3, 3.0);
}

// Serves both as the box a circle is inscribed in and as the rectangle returned to callers; it
// follows the path's geometry and adds nothing for the pen's width.
QRectF square(QPointF p, double r) {
    return QRectF(p.x() - r, p.y() - r, 2 * r, 2 * r);
}

// Flat caps end a line exactly at its last point, so spokes and diameters keep their computed
// length.
QPen symbolPen(const QColor& color, double width = symbolLineWidth, bool dashed = false) {
    QPen pen(color, width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    // At width 1.5 the entries are 0.667, which times 1.5 give 1 unit. A dashed pen needs a width
    // above 0, since the width is a divisor here.
    if (dashed) {
        // A pen's dashes are counted in line widths: 1 unit on, 1 off.
        pen.setDashPattern({1 / width, 1 / width});
        pen.setDashOffset(0);
    }
    return pen;
}

void stroke(QPainter& painter, const QPainterPath& path, const QColor& color, double width = symbolLineWidth,
            bool dashed = false) {
    painter.strokePath(path, symbolPen(color, width, dashed));
}

void fill(QPainter& painter, const QPainterPath& path, const QColor& color) {
    painter.fillPath(path, color);
}

QPainterPath circle(QPointF p, double r) {
    QPainterPath path;
    path.addEllipse(square(p, r));
    return path;
}

} // namespace

QRectF drawGalaxy(QPainter* painter, QPointF p, const QColor& color, double a, double b, double pa) {
    const double radians = pa * std::numbers::pi / 180;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    // Half extents of an ellipse turned by pa: each axis adds its squared projection. With a = 10,
    // b = 5 and pa = 30 the half width is √(75 + 6.25) ≈ 9.01 and the half height √(25 + 18.75) ≈
    // 6.61; at pa = 90 they are 5 and 10.
    const double halfWidth = std::sqrt(a * a * c * c + b * b * s * s);
    const double halfHeight = std::sqrt(a * a * s * s + b * b * c * c);
    if (painter) {
        QPainterPath ellipse;
        ellipse.addEllipse(QRectF(-a, -b, 2 * a, 2 * b));
        // The path is mapped instead of the painter, whose own transform stays as the caller set
        // it. A positive pa turns the end of the a axis from +x towards +y.
        QTransform place;
        place.translate(p.x(), p.y());
        place.rotate(pa); // applied to the ellipse first, then the translation
        stroke(*painter, place.map(ellipse), color);
    }
    return QRectF(p.x() - halfWidth, p.y() - halfHeight, 2 * halfWidth, 2 * halfHeight);
}

QRectF drawGlobularCluster(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter) {
        stroke(*painter, circle(p, r), color);
        QPainterPath diameters;
        diameters.moveTo(p.x() - r, p.y());
        diameters.lineTo(p.x() + r, p.y());
        // A second moveTo starts a new subpath; a lineTo here would join the two diameters with a
        // stray stroke.
        diameters.moveTo(p.x(), p.y() - r);
        diameters.lineTo(p.x(), p.y() + r);
        stroke(*painter, diameters, color);
    }
    return square(p, r);
}

QRectF drawOpenCluster(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter)
        stroke(*painter, circle(p, r), color, symbolLineWidth, true);
    return square(p, r);
}

QRectF drawBrightNebula(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter) {
        QPainterPath path;
        path.addRect(square(p, r));
        stroke(*painter, path, color);
    }
    return square(p, r);
}

QRectF drawDarkNebula(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter) {
        QPainterPath path;
        path.addRect(square(p, r));
        stroke(*painter, path, color, symbolLineWidth, true);
    }
    return square(p, r);
}

QRectF drawPlanetaryNebula(QPainter* painter, QPointF p, const QColor& color, double r) {
    // Needed outside the painter branch too, because the spokes widen the rectangle: r = 12 gives
    // t = 4 and a half-side of 16.
    const double t = spokeLength(r);
    if (painter) {
        stroke(*painter, circle(p, r), color);
        QPainterPath spokes;
        spokes.moveTo(p.x() - r, p.y());
        spokes.lineTo(p.x() - r - t, p.y());
        spokes.moveTo(p.x() + r, p.y());
        spokes.lineTo(p.x() + r + t, p.y());
        spokes.moveTo(p.x(), p.y() - r);
        spokes.lineTo(p.x(), p.y() - r - t);
        spokes.moveTo(p.x(), p.y() + r);
        spokes.lineTo(p.x(), p.y() + r + t);
        stroke(*painter, spokes, color);
    }
    return square(p, r + t);
}

QRectF drawBinaryStar(QPainter* painter, QPointF p, const QColor& color, double r) {
    const double t = spokeLength(r);
    if (painter) {
        fill(*painter, circle(p, r), color);
        QPainterPath spokes;
        spokes.moveTo(p.x() - r - t, p.y());
        spokes.lineTo(p.x() - r, p.y());
        spokes.moveTo(p.x() + r, p.y());
        spokes.lineTo(p.x() + r + t, p.y());
        stroke(*painter, spokes, color);
    }
    // Only the width grows by the spokes: r = 6 gives t = 3 and a rectangle of 18 × 12.
    return QRectF(p.x() - r - t, p.y() - r, 2 * r + 2 * t, 2 * r);
}

QRectF drawStar(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter)
        fill(*painter, circle(p, r), color);
    return square(p, r);
}

// The ring alone sets the rectangle. For the disc, r1 = 3 and r2 = 6 keep 3; r1 = 5 and r2 = 6 are
// too close, so it shrinks to 4; r2 = 1.5 with r1 = 1 gives −0.5, raised to 0, and no disc is
// filled.
QRectF drawVariableStar(QPainter* painter, QPointF p, const QColor& color, double r1, double r2) {
    if (painter) {
        // The disc stays 2 units inside the ring; a ring too small for that has no disc.
        const double inner = std::max(r2 - r1 < 2 ? r2 - 2 : r1, 0.0);
        if (inner > 0)
            fill(*painter, circle(p, inner), color);
        stroke(*painter, circle(p, r2), color, 1.0);
    }
    return square(p, r2);
}

QRectF drawExoplanetHostStar(QPainter* painter, QPointF p, const QColor& color, double r) {
    const double t = spokeLength(r);
    if (painter) {
        fill(*painter, circle(p, r), color);
        const double x = p.x();
        const double y = p.y();
        QPainterPath spokes;
        // The spokes start at the corners of the disc's bounding square, not on its edge, and t is
        // counted along each axis. For r = 9 and t = 3 one runs from 12 to 9 on both axes, while
        // the disc's edge on the diagonal lies at about 6.4.
        spokes.moveTo(x - r - t, y - r - t);
        spokes.lineTo(x - r, y - r);
        spokes.moveTo(x + r + t, y + r + t);
        spokes.lineTo(x + r, y + r);
        spokes.moveTo(x - r - t, y + r + t);
        spokes.lineTo(x - r, y + r);
        spokes.moveTo(x + r + t, y - r - t);
        spokes.lineTo(x + r, y - r);
        stroke(*painter, spokes, color);
    }
    return square(p, r + t);
}

// Shares the star's code, so a change to drawStar changes planets as well.
QRectF drawPlanet(QPainter* painter, QPointF p, const QColor& color, double r) {
    return drawStar(painter, p, color, r);
}

QRectF drawMinorPlanet(QPainter* painter, QPointF p, const QColor& color, double r) {
    // One rectangle is both the ellipse's box and the result, so the two cannot drift apart: r = 4
    // gives 10 × 8.
    const QRectF rect(p.x() - 1.25 * r, p.y() - r, 2.5 * r, 2 * r);
    if (painter) {
        QPainterPath path;
        path.addEllipse(rect);
        fill(*painter, path, color);
    }
    return rect;
}

QRectF drawComet(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter) {
        fill(*painter, circle(p, r), color);
        // Qt counts arc angles as a y-down frame sees them: in this y-up frame the quarter from
        // (x + r, y) to (x, y + r) is a sweep of −90°.
        QPainterPath tail;
        // Starts where the arc starts; from another point arcTo would first add a connecting line.
        // The arc then follows the disc's own edge, so the tail borders the disc instead of
        // covering it, which matters for a translucent colour.
        tail.moveTo(p.x() + r, p.y());
        tail.arcTo(square(p, r), 0, -90);
        tail.lineTo(p.x() + 2 * r, p.y() + 2 * r);
        tail.closeSubpath();
        fill(*painter, tail, color);
    }
    // Kept symmetric about p although only the tail reaches 2r: with r = 5 the figure spans −5 to
    // 10 on each axis and the rectangle −10 to 10.
    return square(p, 2 * r);
}

QRectF drawQuasar(QPainter* painter, QPointF p, const QColor& color, double r) {
    if (painter) {
        stroke(*painter, circle(p, r), color);
        // The cosine of 45°, which puts both ends of the diagonal on the circle: for r = 10 they
        // lie 7.07 away on each axis.
        constexpr double k = 0.7071067811865476;
        QPainterPath diagonal;
        diagonal.moveTo(p.x() - k * r, p.y() - k * r);
        diagonal.lineTo(p.x() + k * r, p.y() + k * r);
        stroke(*painter, diagonal, color);
    }
    return square(p, r);
}

// Size values a kind does not read are ignored. A value matching no case draws nothing and returns
// a null rectangle, so a new kind needs a case here.
QRectF drawCatalogSymbol(CatalogKind kind, QPainter* painter, QPointF p, const QColor& color,
                         const SymbolSize& size) {
    switch (kind) {
    case CatalogKind::Galaxy:
        return drawGalaxy(painter, p, color, size.a, size.b, size.pa);
    case CatalogKind::GlobularCluster:
        return drawGlobularCluster(painter, p, color, size.r);
    case CatalogKind::OpenCluster:
        return drawOpenCluster(painter, p, color, size.r);
    case CatalogKind::BrightNebula:
        return drawBrightNebula(painter, p, color, size.r);
    case CatalogKind::DarkNebula:
        return drawDarkNebula(painter, p, color, size.r);
    case CatalogKind::PlanetaryNebula:
        return drawPlanetaryNebula(painter, p, color, size.r);
    case CatalogKind::BinaryStar:
        return drawBinaryStar(painter, p, color, size.r);
    case CatalogKind::Star:
        return drawStar(painter, p, color, size.r);
    case CatalogKind::VariableStar:
        return drawVariableStar(painter, p, color, size.r1, size.r2);
    case CatalogKind::ExoplanetHostStar:
        return drawExoplanetHostStar(painter, p, color, size.r);
    case CatalogKind::Planet:
        return drawPlanet(painter, p, color, size.r);
    case CatalogKind::MinorPlanet:
        return drawMinorPlanet(painter, p, color, size.r);
    case CatalogKind::Comet:
        return drawComet(painter, p, color, size.r);
    case CatalogKind::Quasar:
        return drawQuasar(painter, p, color, size.r);
    }
    return {};
}

} // namespace nl::canvas
