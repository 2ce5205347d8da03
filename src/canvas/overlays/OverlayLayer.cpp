/*
 * Keeps lists of overlay markers, decides which labels find room, and draws the lists in a fixed
 * order. The add methods append a record and, for free labels and blocking catalog kinds, also the
 * label's box to m_blockingBounds, which each later placement is tested against; so the order of
 * adding decides who gets a place. Removing must clear a list together with its boxes. Painting
 * changes neither records nor boxes: the paint variants go through paintWithin, which takes the
 * planes and an optional exposed rectangle. unsharedCopy builds a layer for another thread, with
 * labels and paths detached from this one.
 */
#include "canvas/overlays/OverlayLayer.h"

#include "canvas/overlays/OverlayPainter.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPathStroker>
#include <QPen>

namespace nl::canvas {

namespace {

QPointF qt(Point p) {
    return {p.x, p.y};
}

// The numbers are carried over unflipped. The layer's y grows upwards, so the edge Qt calls the
// top of the result is the lower edge here.
QRectF qt(Rect r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

Rect fromQt(const QRectF& r) {
    return Rect::make(r.x(), r.y(), r.width(), r.height());
}

// Written as a negated "greater than" so that a NaN width or height counts as empty as well as a
// zero or negative one.
bool isEmpty(Rect r) {
    return !(r.size.width > 0) || !(r.size.height > 0);
}

// The smallest rectangle of whole units holding `r`; an empty one becomes the zero rectangle.
Rect integral(Rect r) {
    // Edges are rounded outwards one by one, so the result can be wider than the size rounded up:
    // x from 2.5 to 5.5 becomes 2 to 6, 4 units for a width of 3.
    if (isEmpty(r))
        return {};
    const double x = std::floor(r.minX());
    const double y = std::floor(r.minY());
    return Rect::make(x, y, std::ceil(r.maxX()) - x, std::ceil(r.maxY()) - y);
}

// Both non-empty and sharing area: touching along an edge or at a corner is no overlap.
bool overlaps(Rect a, Rect b) {
    // The strict comparisons alone would not do for empty rectangles: one of zero width at x = 5
    // lies "within" 0 to 10 by both x tests, hence the emptiness checks first.
    return !isEmpty(a) && !isEmpty(b) && a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() &&
           b.minY() < a.maxY();
}

// A text that is given but empty still yields a label, one of size 0 × 0; only a missing text
// yields none.
std::optional<OverlayLabel> styled(const std::optional<QString>& text, const QColor& color, double fontSize) {
    if (!text)
        return std::nullopt;
    return OverlayLabel::styled(*text, color, fontSize);
}

// Miters longer than this many half line widths are cut.
constexpr double pathMiterLimit = 10;

// Dash lengths come in layer units and are divided by the line width: dashes 6, 3 with phase 4 at
// width 2 become 3, 1.5 with offset 2.
QPen pathPen(const PathMarker& marker) {
    const OverlayPath& path = marker.path;
    QPen pen(marker.color, path.lineWidth, Qt::SolidLine, path.cap, path.join);
    pen.setMiterLimit(pathMiterLimit);
    if (!path.dashes.isEmpty()) {
        // The pen counts dashes in line widths; a hairline's width counts as 1.
        const double unit = path.lineWidth > 0 ? path.lineWidth : 1;
        QList<qreal> pattern;
        for (qreal length : path.dashes)
            pattern.append(length / unit);
        // Qt expects an even number of entries. 4, 2, 1 becomes 4, 2, 1, 4, 2, 1: on 4, off 2, on
        // 1, then off 4, on 2, off 1.
        if (pattern.size() % 2 != 0)
            pattern.append(pattern); // an odd pattern repeats with on and off swapped
        pen.setDashPattern(pattern);
        pen.setDashOffset(path.dashPhase / unit);
    }
    return pen;
}

} // namespace

void OverlayLayer::addBezierPath(OverlayPath path, const QColor& color) {
    m_bezierPaths.push_back({std::move(path), color});
}

bool OverlayLayer::addLabel(Point point, const OverlayLabel& label) {
    // Only the size is rounded up, the corner stays where it was given: a label of 41.3 × 12.5
    // takes a box of 42 × 13 at `point`.
    const Rect bounds = Rect::make(point.x, point.y, std::ceil(label.width()), std::ceil(label.height()));
    if (isOverlappingLabel(bounds))
        return false;
    m_labels.push_back({point, label, bounds});
    // An empty label overlaps nothing, so it is added and reported as added, but it takes no room
    // from later ones.
    if (!isEmpty(bounds))
        m_blockingBounds[0].push_back(bounds);
    return true;
}

bool OverlayLayer::addLabel(Point point, const QColor& color, const QString& text) {
    return addLabel(point, OverlayLabel::styled(text, color, 10));
}

void OverlayLayer::addPoint(Point point, const QColor& color) {
    m_points.push_back({point, color});
}

void OverlayLayer::addRectangle(Rect rect, const QColor& color, const std::optional<QString>& label) {
    m_rectangles.push_back({rect, color, styled(label, color, 12)});
}

void OverlayLayer::addCross(Point point, const QColor& color, const std::optional<QString>& label) {
    m_crosses.push_back({point, color, styled(label, color, 12)});
}

void OverlayLayer::addBox(Point point, const QColor& color, const std::optional<QString>& label) {
    m_boxes.push_back({point, color, styled(label, color, 12)});
}

void OverlayLayer::addReticle(Point point, const QColor& color, double r,
                              const std::optional<QString>& label) {
    m_reticles.push_back({point, color, r, styled(label, color, 12)});
}

void OverlayLayer::addMarquee(Rect rect, const std::optional<QString>& label) {
    m_marquees.push_back({rect, styled(label, Qt::white, 10)});
}

void OverlayLayer::addCentroid(Point point, double r1, double r2, double r3,
                               const std::optional<QString>& label) {
    m_centroids.push_back({point, r1, r2, r3, styled(label, Qt::white, 12)});
}

bool OverlayLayer::addGalaxy(Point point, const QColor& color, double a, double b, double pa,
                             const std::optional<OverlayLabel>& label) {
    return addCatalogObject(CatalogKind::Galaxy, point, color, SymbolSize{.a = a, .b = b, .pa = pa}, label);
}

bool OverlayLayer::addVariableStar(Point point, const QColor& color, double r1, double r2,
                                   const std::optional<OverlayLabel>& label) {
    return addCatalogObject(CatalogKind::VariableStar, point, color, SymbolSize{.r1 = r1, .r2 = r2}, label);
}

bool OverlayLayer::addCatalogObject(CatalogKind kind, Point point, const QColor& color, double r,
                                    const std::optional<OverlayLabel>& label) {
    return addCatalogObject(kind, point, color, SymbolSize{.r = r}, label);
}

bool OverlayLayer::addCatalogObject(CatalogKind kind, Point point, const QColor& color,
                                    const SymbolSize& size, const std::optional<OverlayLabel>& label) {
    auto& list = m_catalog[static_cast<std::size_t>(kind)];
    // Passed no painter: only the rectangle the call returns is wanted here, as the symbol's
    // extent for placing the label and for skipping it when painting.
    const Rect symbol = fromQt(drawCatalogSymbol(kind, nullptr, qt(point), color, size));
    Rect bounds;
    if (label)
        bounds = optimalLabelBounds(*label, symbol);
    // Three cases meet here: no label given, an empty label, and both places taken. In each the
    // object is stored without a label, so `label` and `bounds` are always set or left out
    // together.
    if (isEmpty(bounds)) {
        list.push_back({point, color, size, std::nullopt, Rect{}, symbol});
        return false;
    }
    list.push_back({point, color, size, label, bounds, symbol});
    // m_blockingBounds has entries only for the free labels and the kinds numbered below Planet,
    // so the kind must be tested before blockingList() is used as an index. Labels of the other
    // kinds still had to avoid the boxes placed so far, but leave none of their own.
    if (labelBlocksLaterLabels(kind))
        m_blockingBounds[blockingList(kind)].push_back(bounds);
    return true;
}

void OverlayLayer::addOrientation(Point centre, const QColor& color, Point northPoint, Point southPoint,
                                  Point eastPoint, Point westPoint) {
    auto label = [&](const char* text) {
        return OverlayLabel::styled(QCoreApplication::translate("OverlayLayer", text), color, 12);
    };
    // These labels are neither tested against placed ones nor entered in m_blockingBounds, so
    // other labels may be placed over them.
    m_orientation = OrientationMarker{centre,    color,      northPoint, southPoint, eastPoint,
                                      westPoint, label("N"), label("S"), label("E"), label("W")};
}

void OverlayLayer::addScale(Point point, const QColor& color, double r, const QString& label) {
    m_scale = ScaleMarker{point, color, r, OverlayLabel::styled(label, color, 12)};
}

// The boxes go with the labels; left behind, they would keep blocking places where nothing is
// drawn. Catalog labels dropped earlier for lack of room do not come back: their objects must be
// added again.
void OverlayLayer::removeAllLabels() {
    m_labels.clear();
    m_blockingBounds[0].clear();
}

void OverlayLayer::removeAllCatalogObjects(CatalogKind kind) {
    m_catalog[static_cast<std::size_t>(kind)].clear();
    if (labelBlocksLaterLabels(kind))
        m_blockingBounds[blockingList(kind)].clear();
}

Rect OverlayLayer::optimalLabelBounds(Size labelSize, Rect objectRect) const {
    const double lw = labelSize.width;
    const double lh = labelSize.height;
    const double x = objectRect.maxX() + 1;
    // For a symbol covering x 10 to 20 and y 10 to 30 and a label of 30.4 × 12, x is 21 and the
    // tries are y = 24 and y = 16; the first gives the box 21, 24 of 31 × 12 after widening.
    for (double y : {objectRect.maxY() - lh / 2, objectRect.minY() + lh / 2}) {
        const Rect place = integral(Rect::make(x, y, lw, lh));
        // The label's size is the same at both heights, so an empty first place means there is
        // nothing to place at all.
        if (isEmpty(place))
            return {};
        if (!isOverlappingLabel(place))
            return place;
    }
    return {};
}

std::optional<Point> OverlayLayer::freeLabelPlace(Size labelSize, Point point, Rect room,
                                                  std::span<const Rect> blocked, double gap) const {
    const double w = std::ceil(labelSize.width);
    const double h = std::ceil(labelSize.height);
    if (!(w > 0) || !(h > 0))
        return point;
    // The order is the preference. For a box of 30 × 10 at (100, 50) the corners tried are (100,
    // 50), (70, 50), (100, 40) and (70, 40).
    for (const Point corner :
         {point, Point{point.x - w, point.y}, Point{point.x, point.y - h}, Point{point.x - w, point.y - h}}) {
        const Rect box = Rect::make(corner.x, corner.y, w, h);
        // The box may touch the edges of `room`; `gap` is not asked for there, only towards other
        // labels.
        if (box.minX() < room.minX() || box.minY() < room.minY() || box.maxX() > room.maxX() ||
            box.maxY() > room.maxY())
            continue;
        // Growing the box by `gap` on all sides turns the distance test into an overlap test.
        // Since touching is no overlap, a label exactly `gap` units away is accepted.
        const Rect kept = Rect::make(box.minX() - gap, box.minY() - gap, w + 2 * gap, h + 2 * gap);
        if (!isOverlappingLabel(kept) && !isOverlappingLabel(kept, blocked))
            return corner;
    }
    return std::nullopt;
}

bool OverlayLayer::isOverlappingLabel(Rect rect) const {
    if (isEmpty(rect))
        return false;
    for (const std::vector<Rect>& list : m_blockingBounds)
        if (isOverlappingLabel(rect, list))
            return true;
    return false;
}

bool OverlayLayer::isOverlappingLabel(Rect rect, std::span<const Rect> bounds) {
    for (const Rect& placed : bounds)
        if (overlaps(rect, placed))
            return true;
    return false;
}

void OverlayLayer::paint(QPainter& painter) const {
    paintWithin(painter, nullptr, OverlayPlane::All);
}

void OverlayLayer::paint(QPainter& painter, const Rect& exposed) const {
    paintWithin(painter, &exposed, OverlayPlane::All);
}

// With the miter limit of 10, a spike reaches at most 10 half widths: a width of 2 gives 2 · 10 /
// 2 + 1 = 11. Hairlines and widths below 1 count as 1, giving 6. The last unit is a margin.
double OverlayLayer::strokeReach(const OverlayPath& path) {
    return std::max(path.lineWidth, 1.0) * pathMiterLimit / 2 + 1;
}

// Reads the lists without any lock, so it must run on the thread that changes this layer, before
// the copy is handed over. m_sprites is not copied; the copy starts with a fresh one.
OverlayLayer OverlayLayer::unsharedCopy(unsigned planes) const {
    OverlayLayer copy;
    copy.m_size = m_size;
    copy.m_pointSize = m_pointSize;
    copy.m_clipRect = m_clipRect;
    copy.m_clipRectColor = m_clipRectColor;
    copy.m_symbolMask = m_symbolMask;
    copy.m_labelMask = m_labelMask;
    // Copied whole whatever `planes` says, so the copy can hold boxes of labels whose lists were
    // left empty.
    copy.m_blockingBounds = m_blockingBounds;
    auto unshare = [](std::optional<OverlayLabel>& label) {
        if (label)
            label = label->unshared();
    };
    if (planes & OverlayPlane::Paths) {
        copy.m_bezierPaths.reserve(m_bezierPaths.size());
        for (const PathMarker& marker : m_bezierPaths) {
            PathMarker own = marker;
            // Elements of its own: appended to an empty path, not shared with it.
            own.path.path = QPainterPath();
            // addPath() brings over the elements only, so the fill rule has to be set separately.
            own.path.path.setFillRule(marker.path.path.fillRule());
            own.path.path.addPath(marker.path.path);
            copy.m_bezierPaths.push_back(std::move(own));
        }
    }
    if (planes & OverlayPlane::Catalog) {
        // The lists are copied with shared labels first and each label is then replaced; the
        // sharing has ended by the time the copy is returned. A new marker type with a label needs
        // the same step.
        copy.m_catalog = m_catalog;
        for (auto& list : copy.m_catalog)
            for (CatalogMarker& marker : list)
                unshare(marker.label);
    }
    if (planes & OverlayPlane::Markers) {
        copy.m_orientation = m_orientation;
        if (copy.m_orientation) {
            OrientationMarker& o = *copy.m_orientation;
            for (OverlayLabel* label : {&o.northLabel, &o.southLabel, &o.eastLabel, &o.westLabel})
                *label = label->unshared();
        }
        copy.m_scale = m_scale;
        if (copy.m_scale)
            copy.m_scale->label = copy.m_scale->label.unshared();
        copy.m_labels = m_labels;
        for (LabelMarker& marker : copy.m_labels)
            marker.label = marker.label.unshared();
        copy.m_points = m_points;
        const auto copyWithOwnLabels = [&](auto& to, const auto& from) {
            to = from;
            for (auto& marker : to)
                unshare(marker.label);
        };
        copyWithOwnLabels(copy.m_rectangles, m_rectangles);
        copyWithOwnLabels(copy.m_crosses, m_crosses);
        copyWithOwnLabels(copy.m_boxes, m_boxes);
        copyWithOwnLabels(copy.m_reticles, m_reticles);
        copyWithOwnLabels(copy.m_marquees, m_marquees);
        copyWithOwnLabels(copy.m_centroids, m_centroids);
    }
    return copy;
}

void OverlayLayer::paintPlanes(QPainter& painter, unsigned planes, const Rect* exposed) const {
    paintWithin(painter, exposed, planes);
}

void OverlayLayer::paintWithin(QPainter& painter, const Rect* exposed, unsigned planes) const {
    // Whether anything within `reach` units of `r` may show.
    const auto shows = [&](const Rect& r, double reach) {
        // Phrased as "not wholly outside", so touching counts as showing: a right edge at 10 with
        // a reach of 2 still shows in a part starting at 12, but not at 12.5.
        return !exposed || !(r.maxX() + reach < exposed->minX() || r.minX() - reach > exposed->maxX() ||
                             r.maxY() + reach < exposed->minY() || r.minY() - reach > exposed->maxY());
    };
    OverlayPainter out(painter, m_size.height);

    // Paths under the clip, and the clip's hairline outline.
    if (planes & OverlayPlane::Paths) {
        painter.save();
        // Intersecting keeps a clip the caller has set, such as that of a tile, instead of
        // replacing it.
        painter.setClipRect(qt(m_clipRect), Qt::IntersectClip);
        for (const PathMarker& marker : m_bezierPaths) {
            // A path that does not reach the exposed part draws nothing there: its stroke reaches
            // at most the miter limit times half the line width past its control points.
            const QRectF r = marker.path.path.controlPointRect();
            if (!shows(Rect::make(r.x(), r.y(), r.width(), r.height()), strokeReach(marker.path)))
                continue;
            // A stroke of a line width is filled as its outline: a pen one device pixel wide would
            // take the painter's hairline stroker, whose pixels depend on where the painting is
            // clipped, and the canvas puts paths together from tiles painted apart.
            const QPen pen = pathPen(marker);
            // The stroker takes width, cap, join, miter limit and dashes from the pen, so dashes
            // are part of the filled outline. A width of 0 has no outline to fill and is stroked.
            if (marker.path.lineWidth > 0)
                painter.fillPath(QPainterPathStroker(pen).createStroke(marker.path.path), pen.brush());
            else
                painter.strokePath(marker.path.path, pen);
        }
        if (m_clipRectColor) {
            QPen hairline(*m_clipRectColor, 0);
            hairline.setCosmetic(true);
            painter.setPen(hairline);
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(qt(m_clipRect));
        }
        painter.restore();
    }

    if (planes & OverlayPlane::Catalog) {
        // Unlike for the paths, an empty clip rectangle must not be applied here, as it would hide
        // every symbol and label.
        const bool clipped = m_clipRect.size.width > 0 && m_clipRect.size.height > 0;
        if (clipped) {
            painter.save();
            painter.setClipRect(qt(m_clipRect), Qt::IntersectClip);
        }
        {
            // The inner block ends the symbol pass before the first label is drawn and while the
            // clip is still in force.
            SymbolSprites::Pass symbols(m_sprites, painter);
            for (CatalogKind kind : allCatalogKinds) {
                if (!(m_symbolMask & overlayObjectType(kind)))
                    continue;
                // The symbol's stroke reaches 1 unit past symbolBounds; a reach of 2 leaves one to
                // spare.
                for (const CatalogMarker& marker : catalogObjects(kind))
                    if (shows(marker.symbolBounds, 2))
                        symbols.draw(kind, qt(marker.point), marker.color, marker.size,
                                     qt(marker.symbolBounds));
            }
        }
        // A loop of its own, after the symbols of all kinds, so that no symbol covers a label of
        // another kind. The two masks are independent: a label can show without its symbol.
        for (CatalogKind kind : allCatalogKinds) {
            if (!(m_labelMask & overlayObjectType(kind)))
                continue;
            // The reach of 1 is the width of the halo's rim, which is drawn outside the label's
            // box.
            for (const CatalogMarker& marker : catalogObjects(kind))
                if (marker.label && shows(marker.bounds, 1))
                    out.drawLabel(*marker.label, marker.bounds.origin, true); // on a bright sky too
        }
        if (clipped)
            painter.restore();
    }

    // The markers from here on are neither clipped to m_clipRect nor tested against `exposed`:
    // they are all handed to the painter on each pass that includes this plane.
    if (!(planes & OverlayPlane::Markers))
        return;
    if (m_orientation) {
        const OrientationMarker& o = *m_orientation;
        drawOrientation(out, o.point, o.color, o.northPoint, o.southPoint, o.eastPoint, o.westPoint,
                        o.northLabel, o.southLabel, o.eastLabel, o.westLabel);
    }
    if (m_scale)
        drawScale(out, m_scale->point, m_scale->color, m_scale->r, m_scale->label);
    for (const PointMarker& marker : m_points)
        drawPoint(out, marker.point, marker.color, m_pointSize);
    for (const RectangleMarker& marker : m_rectangles)
        drawRectangle(out, marker.rect, marker.color, marker.label);
    for (const LabelMarker& marker : m_labels)
        out.drawLabel(marker.label, marker.bounds.origin);
    for (const PositionMarker& marker : m_crosses)
        drawCross(out, marker.point, marker.label);
    for (const PositionMarker& marker : m_boxes)
        drawBox(out, marker.point, marker.label);
    for (const CentroidMarker& marker : m_centroids)
        drawCentroid(out, marker.point, marker.r1, marker.r2, marker.r3, marker.label);
    for (const ReticleMarker& marker : m_reticles)
        drawReticle(out, marker.point, marker.color, marker.r, marker.label);
    for (const MarqueeMarker& marker : m_marquees)
        drawMarquee(out, marker.rect, marker.label);
}

} // namespace nl::canvas
