#include "canvas/overlays/OverlayTiles.h"

#include "canvas/overlays/OverlayLayer.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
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
std::size_t OverlayTiles::pathsReaching(const std::vector<PathMarker>& paths, double h, double scale,
                                        QPointF phase, const QRect& sheetRect) {
    const double x0 = (sheetRect.left() - phase.x()) / scale;
    const double x1 = (sheetRect.right() + 1 - phase.x()) / scale;
    const double y0 = h - (sheetRect.bottom() + 1 - phase.y()) / scale;
    const double y1 = h - (sheetRect.top() - phase.y()) / scale;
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

// A tile the worker painted, for the generation of what the tiles showed when it was asked.
struct OverlayTiles::Finished {
    QPoint index;
    std::uint64_t generation = 0;
    std::uint64_t keyGeneration = 0;
    Tile tile;
};

// What the GUI thread and the worker's blocks share; the members below the mutex are guarded by it.
struct OverlayTiles::Work {
    std::shared_ptr<dispatch::Queue> queue;
    std::function<void()> arrived; // read and changed on the GUI thread only

    std::mutex mutex;
    std::condition_variable changed;           // a tile finished, or the worker has nothing left
    std::shared_ptr<const OverlayLayer> layer; // the copy the tiles are painted from
    std::uint64_t generation = 0;
    std::uint64_t keyGeneration = 0;
    std::size_t revision = 0;
    double scale = 0;
    QPointF phase;
    unsigned planes = 0;
    std::vector<QPoint> wanted; // in order, from `next` on
    std::size_t next = 0;
    bool queued = false; // a block of the worker is queued or running
    std::optional<QPoint> painting;
    std::uint64_t paintingGeneration = 0;
    std::vector<Finished> finished;
    std::vector<QImage> pictures; // spare
    bool told = false;            // `arrived` is on its way
};

OverlayTiles::OverlayTiles(unsigned planes) : m_planes(planes) {}

OverlayTiles::~OverlayTiles() {
    if (!m_work)
        return;
    // A block still queued finds nothing to do; a tile being painted is left to finish.
    m_work->arrived = nullptr;
    const std::lock_guard lock(m_work->mutex);
    m_work->wanted.clear();
    m_work->next = 0;
}

void OverlayTiles::setWorker(std::shared_ptr<dispatch::Queue> worker, std::function<void()> arrived) {
    if (m_work) {
        m_work->arrived = nullptr;
        const std::lock_guard lock(m_work->mutex);
        m_work->wanted.clear();
        m_work->next = 0;
    }
    m_work.reset();
    if (!worker)
        return;
    m_work = std::make_shared<Work>();
    m_work->queue = std::move(worker);
    m_work->arrived = std::move(arrived);
    m_work->pictures = std::move(m_pictures);
    m_pictures.clear();
}

void OverlayTiles::reset(std::size_t key, double scale, QPointF phase, std::size_t revision) {
    if (key == m_key && scale == m_scale && phase == m_phase) {
        if (revision != m_revision) {
            ++m_generation;
            if (m_work) {
                const std::lock_guard lock(m_work->mutex);
                m_work->wanted.clear();
                m_work->next = 0;
            }
        }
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
    m_leaveOutNear = QRect();
    m_heading = QPoint();
    m_key = key;
    m_scale = scale;
    m_phase = phase;
    ++m_generation;
    ++m_keyGeneration;
    if (m_work) {
        const std::lock_guard lock(m_work->mutex);
        m_work->wanted.clear();
        m_work->next = 0;
    }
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

OverlayTiles::Tile OverlayTiles::paint(const OverlayLayer& layer, double scale, QPointF phase,
                                       unsigned planes, QPoint index, QImage& picture) {
    const QRect sheetRect(index * tileSize, QSize(tileSize, tileSize));
    paintSheet(picture, layer, scale, phase, sheetRect, {0, 0}, planes);
    Tile made;
    made.painted = opaqueBounds(picture);
    if (made.painted.isEmpty())
        return made;
    if (2 * made.painted.width() * made.painted.height() < tileSize * tileSize) {
        made.image = picture.copy(made.painted);
        made.offset = made.painted.topLeft();
    } else {
        made.image = std::move(picture);
        picture = QImage();
    }
    return made;
}

std::shared_ptr<const std::vector<PathMarker>> OverlayTiles::pathsShown(const OverlayLayer& layer) {
    // The paths the tiles show, shared by the tiles painted from the same ones.
    if (!m_paths || m_pathsRevision != m_revision) {
        m_paths = std::make_shared<const std::vector<PathMarker>>(layer.bezierPaths());
        m_pathsRevision = m_revision;
    }
    return m_paths;
}

void OverlayTiles::keep(const OverlayLayer& layer, QPoint index, Tile&& made, bool ahead) {
    made.revision = m_revision;
    if (m_planes == OverlayPlane::Paths)
        made.paths = pathsShown(layer);
    ++m_painted;
    if (ahead)
        ++m_prefetched;
    const auto found = m_tiles.find(index);
    if (found != m_tiles.end()) {
        keepPicture(std::move(found->second.image));
        found->second = std::move(made);
    } else {
        m_tiles.emplace(index, std::move(made));
    }
}

const OverlayTiles::Tile* OverlayTiles::kept(const OverlayLayer& layer, QPoint index, const QRect* shown) {
    const auto found = m_tiles.find(index);
    if (found == m_tiles.end())
        return nullptr;
    Tile& kept = found->second;
    if (kept.revision == m_revision)
        return &kept;
    if (m_planes != OverlayPlane::Paths)
        return nullptr;
    // Paths changed since the tile was painted: kept if the pieces that reach it are the same.
    const QRect sheetRect(index * tileSize, QSize(tileSize, tileSize));
    const double h = layer.size().height;
    if (kept.reaching == pathsReaching(layer.bezierPaths(), h, m_scale, m_phase, sheetRect)) {
        kept.revision = m_revision;
        return &kept;
    }
    // Only the part in view is copied now: when the pieces reaching that part are those the tile
    // was painted with, its pixels there are those a new tile would have, and the tile is painted
    // again later (by the worker or in an idle turn), not in this frame.
    if (shown && kept.paths) {
        const QRect part = *shown & sheetRect;
        if (!part.isEmpty() && pathsReaching(*kept.paths, h, m_scale, m_phase, part) ==
                                   pathsReaching(layer.bezierPaths(), h, m_scale, m_phase, part)) {
            ++m_deferred;
            return &kept;
        }
    }
    return nullptr;
}

const OverlayTiles::Tile& OverlayTiles::tile(const OverlayLayer& layer, QPoint index, const QRect* shown) {
    if (const Tile* found = kept(layer, index, shown))
        return *found;
    QImage picture = takePicture();
    Tile made = paint(layer, m_scale, m_phase, m_planes, index, picture);
    keepPicture(std::move(picture));
    if (m_planes == OverlayPlane::Paths)
        made.reaching = pathsReaching(layer.bezierPaths(), layer.size().height, m_scale, m_phase,
                                      QRect(index * tileSize, QSize(tileSize, tileSize)));
    keep(layer, index, std::move(made), false);
    return m_tiles.find(index)->second;
}

QImage OverlayTiles::takePicture() {
    QImage picture;
    std::vector<QImage>& spare = m_work ? m_work->pictures : m_pictures;
    {
        std::unique_lock<std::mutex> lock;
        if (m_work)
            lock = std::unique_lock(m_work->mutex);
        if (!spare.empty()) {
            picture = std::move(spare.back());
            spare.pop_back();
        }
    }
    if (picture.isNull())
        picture = QImage(tileSize, tileSize, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    return picture;
}

void OverlayTiles::keepPicture(QImage&& picture) {
    // Only a picture nobody else holds is of use (painting on a shared one copies it).
    if (picture.width() == tileSize && picture.height() == tileSize && picture.isDetached()) {
        std::vector<QImage>& spare = m_work ? m_work->pictures : m_pictures;
        std::unique_lock<std::mutex> lock;
        if (m_work)
            lock = std::unique_lock(m_work->mutex);
        if (spare.size() < sparePictures)
            spare.push_back(std::move(picture));
    }
    picture = QImage();
}

void OverlayTiles::runWorker(const std::shared_ptr<Work>& work) {
    std::unique_lock lock(work->mutex);
    if (work->next >= work->wanted.size()) {
        work->queued = false;
        work->changed.notify_all();
        return;
    }
    const QPoint index = work->wanted[work->next++];
    const std::shared_ptr<const OverlayLayer> layer = work->layer;
    Finished done;
    done.index = index;
    done.generation = work->generation;
    done.keyGeneration = work->keyGeneration;
    const double scale = work->scale;
    const QPointF phase = work->phase;
    const unsigned planes = work->planes;
    const std::size_t revision = work->revision;
    work->painting = index;
    work->paintingGeneration = done.generation;
    QImage picture;
    if (!work->pictures.empty()) {
        picture = std::move(work->pictures.back());
        work->pictures.pop_back();
    }
    lock.unlock();

    if (picture.isNull())
        picture = QImage(tileSize, tileSize, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    done.tile = paint(*layer, scale, phase, planes, index, picture);
    done.tile.revision = revision;
    if (planes == OverlayPlane::Paths)
        done.tile.reaching = pathsReaching(layer->bezierPaths(), layer->size().height, scale, phase,
                                           QRect(index * tileSize, QSize(tileSize, tileSize)));

    lock.lock();
    if (!picture.isNull() && work->pictures.size() < sparePictures)
        work->pictures.push_back(std::move(picture));
    work->painting.reset();
    work->finished.push_back(std::move(done));
    const bool tell = !std::exchange(work->told, true);
    const bool more = work->next < work->wanted.size();
    if (!more)
        work->queued = false;
    work->changed.notify_all();
    lock.unlock();

    if (tell)
        dispatch::Queue::main()->async([weak = std::weak_ptr<Work>(work)] {
            if (const std::shared_ptr<Work> w = weak.lock(); w && w->arrived)
                w->arrived();
        });
    // One tile a block: the blocks of other sheets on the same queue take turns.
    if (more)
        work->queue->async([work] { runWorker(work); });
}

bool OverlayTiles::collect(const OverlayLayer& layer) {
    const bool inRange = take(layer);
    return std::exchange(m_arrivedInRange, false) || inRange;
}

bool OverlayTiles::take(const OverlayLayer& layer) {
    if (!m_work)
        return false;
    std::vector<Finished> finished;
    {
        const std::lock_guard lock(m_work->mutex);
        finished.swap(m_work->finished);
        m_work->told = false;
    }
    bool inRange = false;
    for (Finished& done : finished) {
        bool take = done.generation == m_generation;
        // Painted for other paths: still what the tile shows if the pieces reaching it are the same.
        if (!take && m_planes == OverlayPlane::Paths && done.keyGeneration == m_keyGeneration)
            take = done.tile.reaching ==
                   pathsReaching(layer.bezierPaths(), layer.size().height, m_scale, m_phase,
                                 QRect(done.index * tileSize, QSize(tileSize, tileSize)));
        if (!take) {
            ++m_dropped;
            keepPicture(std::move(done.tile.image));
            continue;
        }
        // Painted in a draw meanwhile.
        if (current(done.index)) {
            keepPicture(std::move(done.tile.image));
            continue;
        }
        keep(layer, done.index, std::move(done.tile), true);
        if (m_range.contains(done.index))
            inRange = true;
    }
    return inRange;
}

void OverlayTiles::wait() {
    if (!m_work)
        return;
    std::unique_lock lock(m_work->mutex);
    m_work->changed.wait(lock, [&] { return !m_work->queued; });
}

void OverlayTiles::finish(const OverlayLayer& layer) {
    wait();
    collect(layer);
}

void OverlayTiles::ask(const OverlayLayer& layer) {
    const QRect rings = m_range.adjusted(-workerRings, -workerRings, workerRings, workerRings);
    std::vector<std::pair<int, QPoint>> wanted;
    for (int j = rings.top(); j <= rings.bottom(); ++j)
        for (int i = rings.left(); i <= rings.right(); ++i) {
            const QPoint index(i, j);
            if (current(index))
                continue;
            if (m_range.contains(index)) {
                // Stale ones (shown as they were) first, after those left out of the draw; those
                // with no picture otherwise are painted in the draw.
                if (m_tiles.contains(index)) {
                    if (!kept(layer, index))
                        wanted.emplace_back(-1000, index);
                } else if (m_leaveOutNear.contains(index)) {
                    wanted.emplace_back(-2000, index);
                }
                continue;
            }
            if (kept(layer, index))
                continue;
            // Nearer rings first; in each, the side the last move faces, then its corners.
            const int ring =
                std::max({m_range.left() - i, i - m_range.right(), m_range.top() - j, j - m_range.bottom()});
            wanted.emplace_back(10 * ring - ahead(index), index);
        }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::shared_ptr<const OverlayLayer> copy;
    bool post = false;
    {
        std::unique_lock lock(m_work->mutex);
        const bool fresh = m_work->generation == m_generation;
        lock.unlock();
        if (!fresh && !wanted.empty())
            copy = std::make_shared<const OverlayLayer>(layer.unsharedCopy(m_planes));
        lock.lock();
        if (copy) {
            m_work->layer = std::move(copy);
            m_work->generation = m_generation;
            m_work->keyGeneration = m_keyGeneration;
            m_work->revision = m_revision;
            m_work->scale = m_scale;
            m_work->phase = m_phase;
            m_work->planes = m_planes;
        }
        m_work->wanted.clear();
        m_work->next = 0;
        if (m_work->generation == m_generation)
            for (const auto& [order, index] : wanted) {
                // Neither the tile being painted nor one finished and not yet taken.
                const bool painting = m_work->painting == index && m_work->paintingGeneration == m_generation;
                const bool finished = std::ranges::any_of(m_work->finished, [&](const Finished& f) {
                    return f.index == index && f.generation == m_generation;
                });
                if (!painting && !finished)
                    m_work->wanted.push_back(index);
            }
        if (!m_work->queued && !m_work->wanted.empty()) {
            m_work->queued = true;
            post = true;
        }
    }
    if (post)
        m_work->queue->async([work = m_work] { runWorker(work); });
}

QRect OverlayTiles::draw(QPainter& painter, const OverlayLayer& layer, const QRect& sheetRect, QPoint at) {
    if (sheetRect.isEmpty() || !(m_scale > 0))
        return {};
    // What arrived is drawn now.
    take(layer);
    m_arrivedInRange = false;
    const QRect range(QPoint(floorDiv(sheetRect.left(), tileSize), floorDiv(sheetRect.top(), tileSize)),
                      QPoint(floorDiv(sheetRect.right(), tileSize), floorDiv(sheetRect.bottom(), tileSize)));
    const QRect last = m_range;
    if (last.isValid() && range != last) {
        auto sign = [](int d) { return (d > 0) - (d < 0); };
        m_heading = QPoint(sign(range.left() + range.right() - last.left() - last.right()),
                           sign(range.top() + range.bottom() - last.top() - last.bottom()));
    }
    m_range = range;
    // Once the sheet has been drawn, a tile with no picture that the range's last step of at most a
    // tile brings in comes into view at an edge the view moves past: the worker paints it (before
    // anything else) and the owner draws again when it arrives. The first draw, and a range that
    // jumped or grew by more than a tile, paint every tile here: the whole view shows at once.
    const bool step = last.isValid() && std::abs(range.left() - last.left()) <= 1 &&
                      std::abs(range.right() - last.right()) <= 1 &&
                      std::abs(range.top() - last.top()) <= 1 &&
                      std::abs(range.bottom() - last.bottom()) <= 1;
    m_leaveOutNear = m_work && step ? last.adjusted(-1, -1, 1, 1) : QRect();
    // On a step the worker starts on what this draw leaves and on the rings while the tiles are
    // drawn. A draw that paints the whole view asks after it, so that the worker's painting does
    // not compete with it for the cores.
    if (m_work && step)
        ask(layer);
    QRect copied;
    for (int j = range.top(); j <= range.bottom(); ++j) {
        for (int i = range.left(); i <= range.right(); ++i) {
            const QPoint index(i, j);
            const Tile* t = kept(layer, index, &sheetRect);
            if (!t && m_work) {
                if (const auto found = m_tiles.find(index); found != m_tiles.end()) {
                    // Stale: shown as it was until the worker's tile arrives.
                    t = &found->second;
                    ++m_staleDrawn;
                } else if (m_leaveOutNear.contains(index)) {
                    t = awaited(layer, index, false);
                    if (!t) {
                        ++m_leftOut;
                        continue;
                    }
                } else {
                    t = awaited(layer, index, true);
                }
            }
            if (!t)
                t = &tile(layer, index, &sheetRect);
            if (t->image.isNull())
                continue;
            const QPoint origin(i * tileSize, j * tileSize);
            const QRect part = t->painted.translated(origin) & sheetRect;
            if (part.isEmpty())
                continue;
            painter.drawImage(part.topLeft() + at, t->image, part.translated(-origin - t->offset));
            copied |= part.translated(at);
        }
    }
    dropFarTiles(m_work ? range.adjusted(-workerRings, -workerRings, workerRings, workerRings) : range);
    if (m_work && !step)
        ask(layer);
    return copied;
}

const OverlayTiles::Tile* OverlayTiles::awaited(const OverlayLayer& layer, QPoint index, bool wait) {
    std::unique_lock lock(m_work->mutex);
    auto painting = [&] { return m_work->painting == index && m_work->paintingGeneration == m_generation; };
    if (wait && painting()) {
        // Further along than a paint here would be; a worker held up longer is not waited for.
        m_work->changed.wait_for(lock, longestWait, [&] { return !painting(); });
    }
    const auto done = std::find_if(m_work->finished.begin(), m_work->finished.end(), [&](const Finished& f) {
        return f.index == index && f.generation == m_generation;
    });
    if (done == m_work->finished.end())
        return nullptr;
    Tile made = std::move(done->tile);
    m_work->finished.erase(done);
    lock.unlock();
    keep(layer, index, std::move(made), true);
    return &m_tiles.find(index)->second;
}

int OverlayTiles::ahead(QPoint index) const {
    const auto along = [](int at, int low, int high, int heading) {
        return at < low ? -heading : at > high ? heading : 0;
    };
    return along(index.x(), m_range.left(), m_range.right(), m_heading.x()) +
           along(index.y(), m_range.top(), m_range.bottom(), m_heading.y());
}

bool OverlayTiles::current(QPoint index) const {
    const auto found = m_tiles.find(index);
    return found != m_tiles.end() && found->second.revision == m_revision;
}

bool OverlayTiles::prefetch(const OverlayLayer& layer, const QDeadlineTimer& deadline) {
    if (m_work) {
        // Taken here, a tile in range still has the next collect() tell the owner to draw again.
        m_arrivedInRange = take(layer) || m_arrivedInRange;
        return false;
    }
    if (!m_range.isValid() || !(m_scale > 0))
        return false;
    const QRect ring = m_range.adjusted(-1, -1, 1, 1);
    std::vector<std::pair<int, QPoint>> wanted;
    for (int j = ring.top(); j <= ring.bottom(); ++j)
        for (int i = ring.left(); i <= ring.right(); ++i)
            if (!current({i, j})) {
                // Stale tiles in view first (their part in view was current), then those ahead of
                // the last move: the side it faces, then its corners.
                wanted.emplace_back(m_range.contains(i, j) ? -3 : -ahead({i, j}), QPoint(i, j));
            }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, index] : wanted) {
        if (deadline.hasExpired())
            return true;
        const std::uint64_t before = m_prefetched;
        const std::uint64_t painted = m_painted;
        tile(layer, index);
        m_prefetched = before + (m_painted - painted);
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
