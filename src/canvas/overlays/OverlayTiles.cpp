#include "canvas/overlays/OverlayTiles.h"

#include "canvas/overlays/OverlayLayer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QHashFunctions>
#include <QPainter>
#include <QPainterPath>

namespace nl::canvas {

namespace {

int floorDiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The pixels of a premultiplied picture that are not transparent.
QRect opaqueBounds(const QImage& picture) {
    // The sizes read once: QImage's accessors are calls into the library, which would keep the
    // loops below from vectorising.
    const int width = picture.width();
    const int height = picture.height();
    int left = width;
    int right = -1;
    int top = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        // Most rows of a sparse tile are empty: an OR over the row tells (and vectorises).
        QRgb any = 0;
        for (int x = 0; x < width; ++x)
            any |= row[x];
        if (any == 0)
            continue;
        int first = 0;
        while (first < width && row[first] == 0)
            ++first;
        if (first == width)
            continue;
        int last = width - 1;
        while (row[last] == 0)
            --last;
        left = std::min(left, first);
        right = std::max(right, last);
        if (top < 0)
            top = y;
        bottom = y;
    }
    if (top < 0)
        return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

} // namespace

// The pieces of the layer's paths whose strokes may reach the sheet's device rectangle: each
// segment (a line, or a curve with its control points) whose bounds come within the stroke's
// reach, with the path's pen, colour and place among the reaching paths. A stroke's pixels there
// depend on these alone: a join or cap lies at a point the segments on either side of it share,
// so a point within reach brings in both. A dashed path counts whole (its dashes run from its
// start).
std::size_t OverlayTiles::pathsReaching(const std::vector<PathMarker>& paths, double h,
                                        const QRect& sheetRect) const {
    const double x0 = (sheetRect.left() - m_phase.x()) / m_scale;
    const double x1 = (sheetRect.right() + 1 - m_phase.x()) / m_scale;
    const double y0 = h - (sheetRect.bottom() + 1 - m_phase.y()) / m_scale;
    const double y1 = h - (sheetRect.top() - m_phase.y()) / m_scale;
    // Closed intervals: a level or upright line has bounds without area and still meets.
    auto meets = [&](const QRectF& r, double reach) {
        return !(r.right() + reach < x0 || r.left() - reach > x1 || r.bottom() + reach < y0 ||
                 r.top() - reach > y1);
    };
    std::size_t seed = 0;
    int ordinal = 0;
    for (const PathMarker& marker : paths) {
        const QPainterPath& path = marker.path.path;
        const double reach = OverlayLayer::strokeReach(marker.path);
        if (!meets(path.controlPointRect(), reach))
            continue;
        const bool whole = !marker.path.dashes.isEmpty();
        std::size_t pieces = 0;
        bool any = false;
        bool gap = false; // pieces that do not reach lie between this one and the last that did
        QPointF last;
        for (int i = 0; i < path.elementCount(); ++i) {
            const QPainterPath::Element e = path.elementAt(i);
            if (e.isMoveTo()) {
                last = e;
                gap = true;
                continue;
            }
            QRectF bounds = QRectF(last, QPointF(e)).normalized();
            std::size_t piece = qHashMulti(0, int(e.type), last.x(), last.y(), e.x, e.y);
            QPointF end = e;
            if (e.isCurveTo() && i + 2 < path.elementCount()) {
                const QPainterPath::Element c2 = path.elementAt(i + 1);
                const QPainterPath::Element to = path.elementAt(i + 2);
                bounds |= QRectF(QPointF(c2), QPointF(to)).normalized();
                piece = qHashMulti(piece, c2.x, c2.y, to.x, to.y);
                end = to;
                i += 2;
            }
            if (whole || meets(bounds, reach)) {
                if (gap && any)
                    pieces = qHashMulti(pieces, -1);
                pieces = qHashMulti(pieces, piece);
                any = true;
                gap = false;
            } else {
                gap = true;
            }
            last = end;
        }
        if (!any)
            continue;
        seed = qHashMulti(seed, ordinal++, pieces, quint64(marker.color.rgba64()), marker.path.lineWidth,
                          int(marker.path.cap), int(marker.path.join), marker.path.dashPhase);
    }
    return qHashMulti(seed, ordinal);
}

std::size_t OverlayTiles::TileHash::operator()(const QPoint& p) const {
    return qHashMulti(0, p.x(), p.y());
}

void OverlayTiles::reset(std::size_t key, double scale, QPointF phase, std::size_t revision) {
    if (key == m_key && scale == m_scale && phase == m_phase) {
        m_revision = revision;
        return;
    }
    reset(key, scale, phase);
    m_revision = revision;
}

void OverlayTiles::reset(std::size_t key, double scale, QPointF phase) {
    if (key == m_key && scale == m_scale && phase == m_phase)
        return;
    for (auto& [index, tile] : m_tiles)
        keepPicture(std::move(tile.image));
    m_tiles.clear();
    m_paths.reset();
    m_range = QRect();
    m_heading = QPoint();
    m_key = key;
    m_scale = scale;
    m_phase = phase;
}

void OverlayTiles::paintSheet(QImage& picture, const OverlayLayer& layer, double scale, QPointF phase,
                              const QRect& sheetRect, QPoint at, unsigned planes) {
    if (sheetRect.isEmpty() || !(scale > 0))
        return;
    QPainter painter(&picture);
    const QRect target(at, sheetRect.size());
    if (target != picture.rect())
        painter.setClipRect(target);
    painter.translate(QPointF(at - sheetRect.topLeft()) + phase);
    painter.scale(scale, scale);
    // The rectangle in the layer's frame (y up).
    const double h = layer.size().height;
    const double x0 = (sheetRect.left() - phase.x()) / scale;
    const double x1 = (sheetRect.right() + 1 - phase.x()) / scale;
    const double y0 = h - (sheetRect.bottom() + 1 - phase.y()) / scale;
    const double y1 = h - (sheetRect.top() - phase.y()) / scale;
    const Rect exposed = Rect::make(x0, y0, x1 - x0, y1 - y0);
    layer.paintPlanes(painter, planes, &exposed);
}

const OverlayTiles::Tile& OverlayTiles::tile(const OverlayLayer& layer, QPoint index, const QRect* shown) {
    const QRect sheetRect(index * tileSize, QSize(tileSize, tileSize));
    const auto found = m_tiles.find(index);
    if (found != m_tiles.end() && found->second.revision == m_revision)
        return found->second;
    // Paths changed since the tile was painted: kept if the pieces that reach it are the same.
    const bool paths = m_planes == OverlayPlane::Paths;
    const double h = layer.size().height;
    const std::size_t reaching = paths ? pathsReaching(layer.bezierPaths(), h, sheetRect) : 0;
    if (found != m_tiles.end()) {
        Tile& kept = found->second;
        if (paths && kept.reaching == reaching) {
            kept.revision = m_revision;
            return kept;
        }
        // Only the part in view is copied now: when the pieces reaching that part are those the
        // tile was painted with, its pixels there are those a new tile would have, and the tile is
        // painted again in an idle turn (prefetch()), not in this frame.
        if (paths && shown && kept.paths) {
            const QRect part = *shown & sheetRect;
            if (!part.isEmpty() &&
                pathsReaching(*kept.paths, h, part) == pathsReaching(layer.bezierPaths(), h, part)) {
                ++m_deferred;
                return kept;
            }
        }
        keepPicture(std::move(kept.image));
        m_tiles.erase(found);
    }
    QImage image = takePicture();
    paintSheet(image, layer, m_scale, m_phase, sheetRect, {0, 0}, m_planes);
    ++m_painted;
    Tile made;
    made.revision = m_revision;
    made.reaching = reaching;
    if (paths) {
        // The paths the tile shows, shared by the tiles painted from the same ones.
        if (!m_paths || m_pathsRevision != m_revision) {
            m_paths = std::make_shared<const std::vector<PathMarker>>(layer.bezierPaths());
            m_pathsRevision = m_revision;
        }
        made.paths = m_paths;
    }
    made.painted = opaqueBounds(image);
    if (made.painted.isEmpty()) {
        keepPicture(std::move(image));
    } else if (2 * made.painted.width() * made.painted.height() < tileSize * tileSize) {
        made.image = image.copy(made.painted);
        made.offset = made.painted.topLeft();
        keepPicture(std::move(image));
    } else {
        made.image = std::move(image);
    }
    return m_tiles.emplace(index, std::move(made)).first->second;
}

QImage OverlayTiles::takePicture() {
    QImage picture;
    if (!m_pictures.empty()) {
        picture = std::move(m_pictures.back());
        m_pictures.pop_back();
    } else {
        picture = QImage(tileSize, tileSize, QImage::Format_ARGB32_Premultiplied);
    }
    picture.fill(Qt::transparent);
    return picture;
}

void OverlayTiles::keepPicture(QImage&& picture) {
    // Only a picture nobody else holds is of use (painting on a shared one copies it).
    if (picture.width() == tileSize && picture.height() == tileSize && m_pictures.size() < sparePictures &&
        picture.isDetached())
        m_pictures.push_back(std::move(picture));
    picture = QImage();
}

QRect OverlayTiles::draw(QPainter& painter, const OverlayLayer& layer, const QRect& sheetRect, QPoint at) {
    if (sheetRect.isEmpty() || !(m_scale > 0))
        return {};
    const QRect range(QPoint(floorDiv(sheetRect.left(), tileSize), floorDiv(sheetRect.top(), tileSize)),
                      QPoint(floorDiv(sheetRect.right(), tileSize), floorDiv(sheetRect.bottom(), tileSize)));
    QRect copied;
    for (int j = range.top(); j <= range.bottom(); ++j) {
        for (int i = range.left(); i <= range.right(); ++i) {
            const Tile& t = tile(layer, {i, j}, &sheetRect);
            if (t.image.isNull())
                continue;
            const QPoint origin(i * tileSize, j * tileSize);
            const QRect part = t.painted.translated(origin) & sheetRect;
            if (part.isEmpty())
                continue;
            painter.drawImage(part.topLeft() + at, t.image, part.translated(-origin - t.offset));
            copied |= part.translated(at);
        }
    }
    if (m_range.isValid() && range != m_range) {
        auto sign = [](int d) { return (d > 0) - (d < 0); };
        m_heading = QPoint(sign(range.left() + range.right() - m_range.left() - m_range.right()),
                           sign(range.top() + range.bottom() - m_range.top() - m_range.bottom()));
    }
    m_range = range;
    dropFarTiles(range);
    return copied;
}

bool OverlayTiles::current(QPoint index) const {
    const auto found = m_tiles.find(index);
    return found != m_tiles.end() && found->second.revision == m_revision;
}

bool OverlayTiles::prefetch(const OverlayLayer& layer, const QDeadlineTimer& deadline) {
    if (!m_range.isValid() || !(m_scale > 0))
        return false;
    const QRect ring = m_range.adjusted(-1, -1, 1, 1);
    std::vector<std::pair<int, QPoint>> wanted;
    for (int j = ring.top(); j <= ring.bottom(); ++j)
        for (int i = ring.left(); i <= ring.right(); ++i)
            if (!current({i, j})) {
                // Stale tiles in view first (their part in view was current), then those ahead of
                // the last move: the side it faces, then its corners.
                const int ahead = (i < m_range.left()    ? -m_heading.x()
                                   : i > m_range.right() ? m_heading.x()
                                                         : 0) +
                                  (j < m_range.top()      ? -m_heading.y()
                                   : j > m_range.bottom() ? m_heading.y()
                                                          : 0);
                wanted.emplace_back(m_range.contains(i, j) ? -3 : -ahead, QPoint(i, j));
            }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, index] : wanted) {
        if (deadline.hasExpired())
            return true;
        const std::uint64_t before = m_painted;
        tile(layer, index);
        m_prefetched += m_painted - before;
    }
    return false;
}

void OverlayTiles::dropFarTiles(const QRect& inUse) {
    const std::size_t used = std::size_t(inUse.width()) * std::size_t(inUse.height());
    if (m_tiles.size() <= used + spareTiles)
        return;
    // Distance from the range in tiles; the farthest go first.
    auto distance = [&](const QPoint& p) {
        const int dx = std::max({inUse.left() - p.x(), p.x() - inUse.right(), 0});
        const int dy = std::max({inUse.top() - p.y(), p.y() - inUse.bottom(), 0});
        return std::max(dx, dy);
    };
    std::vector<std::pair<int, QPoint>> far;
    for (const auto& [index, tile] : m_tiles)
        if (const int d = distance(index); d > 0)
            far.emplace_back(d, index);
    const std::size_t excess = m_tiles.size() - (used + spareTiles);
    const std::size_t n = std::min(excess, far.size());
    std::partial_sort(far.begin(), far.begin() + std::ptrdiff_t(n), far.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t k = 0; k < n; ++k) {
        const auto found = m_tiles.find(far[k].second);
        keepPicture(std::move(found->second.image));
        m_tiles.erase(found);
    }
}

} // namespace nl::canvas
