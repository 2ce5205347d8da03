#pragma once

// The symbols of the fourteen catalog-object kinds. Each function both measures and draws: it
// returns the rectangle its symbol covers and, when `painter` is not null, paints the symbol in
// `color`; a null painter only measures. The rectangle does not depend on the painter.
//
// Coordinates are those of the painter's frame with y up (the overlay layer's frame): "upper"
// means larger y, and angles run from +x towards +y. Every path is stroked with a pen of width 1.5
// and butt ends (dashed: 1 unit on, 1 off) except the outer ring of a variable star (width 1).
// Figures with spokes use the spoke length t = max(r / 3, 3). The painter's pen and brush are
// left changed.

#include "canvas/overlays/OverlayObject.h"

#include <QColor>
#include <QPointF>
#include <QRectF>

class QPainter;

namespace nl::canvas {

// The values a symbol is sized by: `r` for most kinds, `r1` and `r2` for a variable star, `a`, `b`
// and `pa` (degrees) for a galaxy.
struct SymbolSize {
    double r = 0;
    double r1 = 0;
    double r2 = 0;
    double a = 0;
    double b = 0;
    double pa = 0;
};

// Ellipse of semi-axes a (along x) and b, rotated by pa about its centre; stroked.
QRectF drawGalaxy(QPainter* painter, QPointF p, const QColor& color, double a, double b, double pa);
// Circle of radius r with its two diameters; stroked.
QRectF drawGlobularCluster(QPainter* painter, QPointF p, const QColor& color, double r);
// Dashed circle.
QRectF drawOpenCluster(QPainter* painter, QPointF p, const QColor& color, double r);
// Square of half-side r.
QRectF drawBrightNebula(QPainter* painter, QPointF p, const QColor& color, double r);
// Dashed square of half-side r.
QRectF drawDarkNebula(QPainter* painter, QPointF p, const QColor& color, double r);
// Circle with four outward spokes of length t.
QRectF drawPlanetaryNebula(QPainter* painter, QPointF p, const QColor& color, double r);
// Disc with a horizontal spoke of length t on either side.
QRectF drawBinaryStar(QPainter* painter, QPointF p, const QColor& color, double r);
// Disc.
QRectF drawStar(QPainter* painter, QPointF p, const QColor& color, double r);
// Disc of radius r1 (at most r2 − 2, never below 0) inside a ring of radius r2 of width 1.
QRectF drawVariableStar(QPainter* painter, QPointF p, const QColor& color, double r1, double r2);
// Disc with four diagonal spokes of length t.
QRectF drawExoplanetHostStar(QPainter* painter, QPointF p, const QColor& color, double r);
// The star's disc.
QRectF drawPlanet(QPainter* painter, QPointF p, const QColor& color, double r);
// Disc flattened to 2.5r × 2r.
QRectF drawMinorPlanet(QPainter* painter, QPointF p, const QColor& color, double r);
// Disc with a filled tail towards the upper right reaching (x + 2r, y + 2r).
QRectF drawComet(QPainter* painter, QPointF p, const QColor& color, double r);
// Circle with its lower-left to upper-right diagonal.
QRectF drawQuasar(QPainter* painter, QPointF p, const QColor& color, double r);

// The symbol of `kind` with the size values that kind reads.
QRectF drawCatalogSymbol(CatalogKind kind, QPainter* painter, QPointF p, const QColor& color,
                         const SymbolSize& size);

} // namespace nl::canvas
