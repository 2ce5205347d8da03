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
// GUI thread only (QPainter on QImage, fonts).

#include "canvas/overlays/OverlayLayer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QDeadlineTimer>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>

class QPainter;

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

    // Tiles of the layer's `planes` (OverlayPlane bits).
    explicit OverlayTiles(unsigned planes = OverlayPlane::Catalog) : m_planes(planes) {}
    unsigned planes() const { return m_planes; }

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
    // plane). Returns the painter's device pixels where something was copied.
    QRect draw(QPainter& painter, const OverlayLayer& layer, const QRect& sheetRect, QPoint at);

    // Paints the sheet's device rectangle `sheetRect` of the layer's `planes` straight into
    // `picture` (premultiplied ARGB32, device pixels) at `at`, as the tiles show it.
    static void paintSheet(QImage& picture, const OverlayLayer& layer, double scale, QPointF phase,
                           const QRect& sheetRect, QPoint at, unsigned planes = OverlayPlane::Catalog);

    // Paints the tiles of the range the last draw() covered and of the ring around it that are
    // missing or stale (stale ones in the range first, then those ahead of the range's last move),
    // until `deadline`; a drag then finds the tiles it brings into view painted. Returns whether
    // some are left.
    bool prefetch(const OverlayLayer& layer, const QDeadlineTimer& deadline);

    std::size_t count() const { return m_tiles.size(); }
    // Tiles painted since this object was made (a kept tile is not painted again), of which
    // painted ahead by prefetch().
    std::uint64_t paintedCount() const { return m_painted; }
    std::uint64_t prefetchedCount() const { return m_prefetched; }
    // Stale tiles of paths copied in a draw() because their part in view had not changed.
    std::uint64_t deferredCount() const { return m_deferred; }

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

    // The tile, painted first when missing or stale; a stale tile of paths whose part `shown` (the
    // sheet's device pixels in view) would not change is left stale, to be painted by prefetch().
    const Tile& tile(const OverlayLayer& layer, QPoint index, const QRect* shown = nullptr);
    bool current(QPoint index) const;
    std::size_t pathsReaching(const std::vector<PathMarker>& paths, double height,
                              const QRect& sheetRect) const;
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
    std::shared_ptr<const std::vector<PathMarker>> m_paths; // of the tiles painted last
    std::size_t m_pathsRevision = 0;
    QRect m_range;    // of the last draw(), in tiles
    QPoint m_heading; // the sign of its last move along each axis
};

} // namespace nl::canvas
