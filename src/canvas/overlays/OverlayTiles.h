#pragma once

// A layer's drawing kept in square tiles of device pixels, on a sheet that scrolling does not move:
// the canvas draws its catalog symbols and labels, and its grid lines, once per magnification into
// the tiles that come into view and afterwards only copies them, so that a scroll costs a few
// blends instead of a pass over every catalog object, label and grid line. The tiles hold the
// planes of the layer they are made for (OverlayLayer.h): the catalog plane unless told otherwise.
//
// The sheet is the layer drawn at `scale` device pixels per unit, y down: the layer point (x, y)
// lies at the sheet's device position (x · scale + phase.x, (height − y) · scale + phase.y), the
// phase being where the layer's top-left corner falls within its first device pixel. Tile (i, j)
// covers the sheet's device pixels [i·T, (i + 1)·T) × [j·T, (j + 1)·T), T = `tileSize`; tiles
// beyond the layer's bounds are kept as well, for what is drawn past its edges.
//
// A tile is the layer drawn straight into a transparent picture through a clip that is the tile
// itself, so the tiles side by side are the pixels of the layer drawn straight onto a transparent
// sheet; a tile where nothing was drawn keeps no picture. The owner says what the tiles show with
// a key (everything they depend on, the layer's content included): another key, scale or phase
// drops every tile.
//
// Given a worker (a serial dispatch queue), the tiles are painted there: each draw() asks, before
// it copies anything, for the tiles it finds stale and for those of rings around its range (ahead
// of the last move first), replacing what it asked before, and the worker paints them from a copy
// of the layer made for what the tiles show now (OverlayLayer::unsharedCopy), one at a time, while
// the draw goes on. A draw copies the tiles it finds finished; a stale tile is copied as it is while
// the worker paints it anew (the owner is told when finished tiles arrive and draws again). A tile
// with no picture at all is painted in the first draw after a reset (a sheet shown all at once) and
// where the range jumped (or waited for, up to longestWait, when the worker is painting it); next to
// the last range (coming into view as the view moves) it is left out of the draw and painted by the
// worker first, to be drawn once it arrives. A tile finished for another key, scale, phase or paths
// that reach it otherwise is dropped.
//
// The object itself is for the GUI thread (the layer it is given is read there only); the worker
// reads only its own copies.

#include "canvas/overlays/OverlayLayer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <QDeadlineTimer>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>

class QPainter;

namespace nl::dispatch {
class Queue;
}

namespace nl::canvas {

class OverlayTiles {
public:
    static constexpr int tileSize = 256;
    // Tiles kept beyond those in use: the farthest from the last drawn range go first.
    static constexpr std::size_t spareTiles = 64;
    // Whole pictures of let-go tiles kept for new ones: a new tile is painted on one of them and
    // costs no allocation (a fresh 256 KiB picture is mapped anew by the C library, page by page).
    // A tile painted on less than half of its pixels keeps a copy of that part and gives the
    // picture back.
    static constexpr std::size_t sparePictures = 64;

    // The worker paints the tiles of this many rings around a draw's range.
    static constexpr int workerRings = 2;
    // A draw that needs a tile the worker is painting waits at most this long, then paints it.
    static constexpr std::chrono::milliseconds longestWait{20};

    // Tiles of the layer's `planes` (OverlayPlane bits).
    explicit OverlayTiles(unsigned planes = OverlayPlane::Catalog);
    ~OverlayTiles();
    OverlayTiles(const OverlayTiles&) = delete;
    OverlayTiles& operator=(const OverlayTiles&) = delete;
    unsigned planes() const { return m_planes; }

    // Tiles are painted on `worker` (a serial queue) from now on; `arrived` runs on the main queue
    // when finished tiles wait to be taken (once until the next collect()). Without a worker
    // (null) every tile is painted where it is needed, on this thread.
    void setWorker(std::shared_ptr<dispatch::Queue> worker, std::function<void()> arrived);
    bool hasWorker() const { return m_work != nullptr; }
    // Takes the tiles the worker finished that show what `layer` shows now (the others are
    // dropped). Returns whether one of them, or one prefetch() took since the last draw(), lies in
    // the range the last draw() covered (the owner draws again to show it).
    bool collect(const OverlayLayer& layer);
    // Waits until the worker has painted everything asked of it, then collects (for tests).
    void finish(const OverlayLayer& layer);
    // Waits until the worker has painted everything asked of it, taking nothing.
    void wait();

    // Drops every tile unless the key, scale and phase are those of the last call.
    void reset(std::size_t key, double scale, QPointF phase);
    // The same, for tiles of the paths plane whose layer's paths changed to `revision` while the
    // key stayed: a kept tile is painted again only if the pieces of paths that reach it changed
    // (a line that grew by a step elsewhere keeps the tiles it does not reach anew).
    void reset(std::size_t key, double scale, QPointF phase, std::size_t revision);
    std::size_t key() const { return m_key; }
    double scale() const { return m_scale; }
    QPointF phase() const { return m_phase; }

    // Draws the tiles covering `sheetRect` (the sheet's device pixels) with the painter, the
    // sheet's device pixel (0, 0) at `at` of the painter's device (whose world transform must be
    // the identity of device pixels), first painting the missing ones from `layer` (its catalog
    // plane; with a worker, those next to the last range are left to it, see above). Returns the
    // painter's device pixels where something was copied.
    QRect draw(QPainter& painter, const OverlayLayer& layer, const QRect& sheetRect, QPoint at);

    // Paints the sheet's device rectangle `sheetRect` of the layer's `planes` straight into
    // `picture` (premultiplied ARGB32, device pixels) at `at`, as the tiles show it.
    static void paintSheet(QImage& picture, const OverlayLayer& layer, double scale, QPointF phase,
                           const QRect& sheetRect, QPoint at, unsigned planes = OverlayPlane::Catalog);

    // Paints the tiles of the range the last draw() covered and of the ring around it that are
    // missing or stale (stale ones in the range first, then those ahead of the range's last move),
    // until `deadline`; a drag then finds the tiles it brings into view painted. Returns whether
    // some are left. With a worker it only takes the tiles the worker finished (the worker paints
    // the rings; one in range among them is still told by the next collect()) and returns false.
    bool prefetch(const OverlayLayer& layer, const QDeadlineTimer& deadline);

    std::size_t count() const { return m_tiles.size(); }
    // Tiles painted since this object was made (a kept tile is not painted again) and taken into
    // use, of which painted ahead by prefetch() or by the worker; the rest were painted in a draw().
    std::uint64_t paintedCount() const { return m_painted; }
    std::uint64_t prefetchedCount() const { return m_prefetched; }
    std::uint64_t paintedInDrawCount() const { return m_painted - m_prefetched; }
    // Stale tiles of paths copied in a draw() because their part in view had not changed.
    std::uint64_t deferredCount() const { return m_deferred; }
    // Stale tiles copied in a draw() while the worker painted them anew, and tiles the worker
    // finished for what the tiles no longer show (dropped).
    std::uint64_t staleDrawnCount() const { return m_staleDrawn; }
    std::uint64_t droppedCount() const { return m_dropped; }
    // Tiles with no picture left out of a draw for the worker to paint (counted at each draw).
    std::uint64_t leftOutCount() const { return m_leftOut; }

private:
    struct Tile {
        QImage image;  // null where nothing was drawn
        QRect painted; // the tile's pixels that are not transparent
        QPoint offset; // the tile's pixel at the image's (0, 0): a sparse tile keeps only its painted part
        std::size_t revision = 0;                             // of the paths it was last found to show
        std::size_t reaching = 0;                             // a hash of the pieces of paths that reach it
        std::shared_ptr<const std::vector<PathMarker>> paths; // those it was painted from
    };
    struct TileHash {
        std::size_t operator()(const QPoint& p) const;
    };
    struct Work;
    struct Finished;

    // The tile when it is current (or, for paths, shows what it would show now, or is stale only
    // outside its part `shown`, the sheet's device pixels in view: left stale); null otherwise.
    const Tile* kept(const OverlayLayer& layer, QPoint index, const QRect* shown = nullptr);
    // The tile the worker finished for what the tiles show now, taken; when `wait`, waited for while
    // the worker paints it (up to longestWait). Null when there is none.
    const Tile* awaited(const OverlayLayer& layer, QPoint index, bool wait);
    // The tile, painted first when missing or stale (as kept() says).
    const Tile& tile(const OverlayLayer& layer, QPoint index, const QRect* shown = nullptr);
    bool current(QPoint index) const;
    // How far a tile outside the last range lies ahead of its last move: +1 per axis it lies on
    // the side the move faces, -1 behind, 0 inside the range along that axis.
    int ahead(QPoint index) const;
    // Asks the worker for the stale tiles of the last range and the missing or stale ones of the
    // rings around it, in that order, ahead of the last move first.
    void ask(const OverlayLayer& layer);
    void keep(const OverlayLayer& layer, QPoint index, Tile&& tile, bool ahead);
    std::shared_ptr<const std::vector<PathMarker>> pathsShown(const OverlayLayer& layer);
    // Paints the tile on `picture` (transparent); the picture is left null when the tile keeps it.
    static Tile paint(const OverlayLayer& layer, double scale, QPointF phase, unsigned planes, QPoint index,
                      QImage& picture);
    static void runWorker(const std::shared_ptr<Work>& work);
    // Takes the finished tiles (as collect()); returns whether one lies in the last draw's range.
    bool take(const OverlayLayer& layer);
    static std::size_t pathsReaching(const std::vector<PathMarker>& paths, double height, double scale,
                                     QPointF phase, const QRect& sheetRect);
    void dropFarTiles(const QRect& inUse);
    // A transparent tile picture: a kept one when there is one.
    QImage takePicture();
    void keepPicture(QImage&& picture);

    unsigned m_planes;
    std::unordered_map<QPoint, Tile, TileHash> m_tiles;
    std::vector<QImage> m_pictures; // spare
    std::size_t m_key = 0;
    std::size_t m_revision = 0;
    double m_scale = 0;
    QPointF m_phase;
    std::uint64_t m_painted = 0;
    std::uint64_t m_prefetched = 0;
    std::uint64_t m_deferred = 0;
    std::uint64_t m_staleDrawn = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_leftOut = 0;
    // Bumped whenever the key, scale, phase (m_keyGeneration too) or paths revision change.
    std::uint64_t m_generation = 1;
    std::uint64_t m_keyGeneration = 1;
    std::shared_ptr<Work> m_work;                           // shared with the worker's blocks
    std::shared_ptr<const std::vector<PathMarker>> m_paths; // of the tiles painted last
    std::size_t m_pathsRevision = 0;
    QRect m_range;                 // of the last draw(), in tiles
    QPoint m_heading;              // the sign of its last move along each axis
    QRect m_leaveOutNear;          // tiles with no picture in it are left out of the draw (for the worker)
    bool m_arrivedInRange = false; // prefetch() took a tile in range that no draw has shown yet
};

} // namespace nl::canvas
