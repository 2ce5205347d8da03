// The tiles of a catalog sheet and of a grid sheet: side by side they are the layer drawn straight,
// at device pixel ratios 1 and 2, whole and fractional phases and windows across tile edges and
// beyond the layer;
// kept tiles are copied, not painted again, until the key, scale or phase changes; tiles far from
// the ones in use are let go; the ring around the last window is painted ahead; tiles painted by a
// worker off this thread are the same, a stale tile shows until its new picture arrives, a tile
// finished for what the tiles no longer show is dropped, and tiles a step of the window brings into
// view are left to the worker.

#include "canvas/overlays/OverlayLayer.h"
#include "canvas/overlays/OverlayTiles.h"
#include "platform/Dispatch.h"

#include <cmath>
#include <random>
#include <utility>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

constexpr double width = 700;
constexpr double height = 500;

// Labelled symbols of every kind, many of them across the edges of 256-pixel tiles and some past
// the layer's edges.
OverlayLayer crowdedSheet() {
    OverlayLayer layer;
    layer.setSize({width, height});
    layer.setSymbolMask(0x1FFF800);
    layer.setLabelMask(0x1FFF800);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> x(-10, width + 10);
    std::uniform_real_distribution<double> y(-10, height + 10);
    std::uniform_real_distribution<double> r(2.5, 14);
    int i = 0;
    for (int round = 0; round < 12; ++round) {
        for (CatalogKind kind : allCatalogKinds) {
            const double radius = r(random);
            const QColor color = QColor::fromHsv((i * 37) % 360, 220, 250, 190);
            layer.addCatalogObject(kind, {x(random), y(random)}, color,
                                   SymbolSize{.r = radius,
                                              .r1 = radius * 0.6,
                                              .r2 = radius,
                                              .a = radius * 1.5,
                                              .b = radius * 0.7,
                                              .pa = 15.0 * i},
                                   OverlayLabel::styled(QStringLiteral("NGC %1").arg(i), color, 10));
            ++i;
        }
    }
    // On the tile edges at ratio 1 (256 units in) and at ratio 2 (128 units in).
    for (double edge : {128.0, 256.0})
        layer.addCatalogObject(CatalogKind::Galaxy, {edge, height - edge}, Qt::green,
                               SymbolSize{.a = 20, .b = 9, .pa = 30},
                               OverlayLabel::styled(QStringLiteral("edge"), Qt::green, 10));
    return layer;
}

// Grid lines as the canvas hands them over: long polylines and curves across the whole layer and
// past its edges, crossing each other and many tile edges, some bending sharply (long miters).
OverlayLayer gridSheet() {
    OverlayLayer layer;
    layer.setSize({width, height});
    layer.setClipRect(Rect{{0, 0}, {width, height}});
    QColor color(255, 149, 0);
    color.setAlphaF(0.5f);
    for (int i = 0; i < 7; ++i) {
        QPainterPath line;
        const double x0 = 40 + i * 103.5;
        line.moveTo(x0, -30);
        for (int j = 1; j <= 24; ++j)
            line.lineTo(x0 + 25 * std::sin(j * 0.4), -30 + j * 24.3);
        layer.addBezierPath(OverlayPath{line}, color);
    }
    for (int i = 0; i < 5; ++i) {
        QPainterPath curve;
        const double y0 = 30 + i * 101.25;
        curve.moveTo(-40, y0);
        for (int j = 0; j < 6; ++j) {
            const double x = -40 + j * 135;
            curve.cubicTo(x + 45, y0 + 40, x + 90, y0 - 40, x + 135, y0);
        }
        layer.addBezierPath(OverlayPath{curve}, color);
    }
    QPainterPath zigzag;
    zigzag.moveTo(250, 120);
    for (int j = 1; j <= 8; ++j)
        zigzag.lineTo(250 + j * 7, j % 2 ? 260 : 120);
    layer.addBezierPath(OverlayPath{zigzag, 2.5}, Qt::cyan);
    return layer;
}

QImage transparent(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The sheet's device rectangle of the layer painted whole, straight, with one painter.
QImage drawnStraight(const OverlayLayer& layer, double scale, QPointF phase, const QRect& sheetRect) {
    QImage image = transparent(sheetRect.size());
    QPainter painter(&image);
    painter.translate(phase - QPointF(sheetRect.topLeft()));
    painter.scale(scale, scale);
    layer.paint(painter);
    return image;
}

QImage fromTiles(OverlayTiles& tiles, const OverlayLayer& layer, const QRect& sheetRect) {
    QImage image = transparent(sheetRect.size());
    QPainter painter(&image);
    tiles.draw(painter, layer, sheetRect, -sheetRect.topLeft());
    return image;
}

int differingPixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

TEST(OverlayTiles, TilesSideBySideAreTheLayerDrawnStraight) {
    const OverlayLayer catalog = crowdedSheet();
    const OverlayLayer grid = gridSheet();
    struct Case {
        double scale;
        QPointF phase;
        QRect window; // sheet device pixels
    };
    const Case cases[] = {
        {1, {0, 0}, QRect(0, 0, 700, 500)},           {1, {0.25, 0.75}, QRect(100, 37, 400, 300)},
        {1, {0.5, 0}, QRect(-40, -30, 300, 200)},     {2, {0, 0}, QRect(0, 0, 1400, 1000)},
        {2, {0.125, 0.5}, QRect(200, 250, 640, 480)}, {2, {0, 0.3125}, QRect(1100, 800, 400, 300)},
    };
    for (const auto& [layer, planes] :
         {std::pair{&catalog, OverlayPlane::Catalog}, std::pair{&grid, OverlayPlane::Paths}})
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "planes " << planes << ", scale " << c.scale << ", phase " << c.phase.x() << ", "
                         << c.phase.y() << ", window " << c.window.x() << ", " << c.window.y());
            OverlayTiles tiles(planes);
            tiles.reset(1, c.scale, c.phase);
            const QImage straight = drawnStraight(*layer, c.scale, c.phase, c.window);
            const QImage tiled = fromTiles(tiles, *layer, c.window);
            EXPECT_GT(differingPixels(straight, transparent(c.window.size())), 1000) << "nothing drawn";
            EXPECT_EQ(differingPixels(straight, tiled), 0);
        }
}

TEST(OverlayTiles, KeptTilesAreCopiedUntilTheKeyScaleOrPhaseChanges) {
    const OverlayLayer layer = crowdedSheet();
    OverlayTiles tiles;
    tiles.reset(7, 1, {0, 0});
    const QRect window(10, 10, 400, 300); // tiles 0 and 1 across and down
    const QImage first = fromTiles(tiles, layer, window);
    EXPECT_EQ(tiles.paintedCount(), 4u);
    // The same window and a window within the same tiles paint nothing more.
    EXPECT_EQ(differingPixels(fromTiles(tiles, layer, window), first), 0);
    (void)fromTiles(tiles, layer, window.translated(40, 30));
    EXPECT_EQ(tiles.paintedCount(), 4u);
    // A scroll of a tile to the right paints the new column only.
    (void)fromTiles(tiles, layer, window.translated(256, 0));
    EXPECT_EQ(tiles.paintedCount(), 6u);
    tiles.reset(7, 1, {0, 0});
    (void)fromTiles(tiles, layer, window);
    EXPECT_EQ(tiles.paintedCount(), 6u);

    struct Change {
        const char* what;
        std::size_t key;
        double scale;
        QPointF phase;
    };
    for (const Change& change :
         {Change{"key", 8, 1, {0, 0}}, Change{"scale", 8, 2, {0, 0}}, Change{"phase", 8, 2, {0.5, 0}}}) {
        SCOPED_TRACE(change.what);
        tiles.reset(change.key, change.scale, change.phase);
        EXPECT_EQ(tiles.count(), 0u);
        const std::uint64_t before = tiles.paintedCount();
        (void)fromTiles(tiles, layer, window);
        EXPECT_EQ(tiles.paintedCount(), before + 4);
    }
}

// The grid's lines with one of them changed by `change`: 0 none, 1 the third line cut short by six
// steps, 2 a point of the fourth line moved, 3 the sixth line left out.
OverlayLayer gridSheetChanged(int change) {
    const OverlayLayer grid = gridSheet();
    OverlayLayer changed;
    changed.setSize(grid.size());
    changed.setClipRect(grid.clipRect());
    for (std::size_t k = 0; k < grid.bezierPaths().size(); ++k) {
        const PathMarker& marker = grid.bezierPaths()[k];
        const QPainterPath& line = marker.path.path;
        if (change == 3 && k == 5)
            continue;
        OverlayPath path = marker.path;
        if ((change == 1 && k == 2) || (change == 2 && k == 3)) {
            path.path = QPainterPath(line.elementAt(0));
            const int end = change == 1 ? line.elementCount() - 6 : line.elementCount();
            for (int i = 1; i < end; ++i)
                path.path.lineTo(QPointF(line.elementAt(i)) +
                                 (change == 2 && i == 12 ? QPointF(6, 0) : QPointF()));
        }
        changed.addBezierPath(path, marker.color);
    }
    return changed;
}

// The grid handed over anew with a line grown by six steps, a point of a line moved, a line gone:
// under the same key only the tiles where pieces of lines changed are painted again, and the tiles
// show the new lines as drawn straight.
TEST(OverlayTiles, OtherPathsRepaintOnlyTheTilesTheirChangedPiecesReach) {
    const QRect window(0, 0, 1400, 1000); // ratio 2: 6 × 4 tiles
    for (const auto& [from, to] : {std::pair{1, 0}, std::pair{0, 2}, std::pair{0, 3}}) {
        SCOPED_TRACE(testing::Message() << from << " to " << to);
        const OverlayLayer before = gridSheetChanged(from);
        const OverlayLayer after = gridSheetChanged(to);
        OverlayTiles tiles(OverlayPlane::Paths);
        tiles.reset(1, 2, {0.25, 0.5}, 1);
        (void)fromTiles(tiles, before, window);
        const std::uint64_t first = tiles.paintedCount();
        tiles.reset(1, 2, {0.25, 0.5}, 2);
        const QImage tiled = fromTiles(tiles, after, window);
        const std::uint64_t again = tiles.paintedCount() - first;
        EXPECT_GT(again, 0u);
        EXPECT_LT(again, first / 2);
        EXPECT_EQ(differingPixels(tiled, drawnStraight(after, 2, {0.25, 0.5}, window)), 0);
    }
}

// The ring of tiles around the last window painted ahead: windows moved by less than a tile either
// way then paint nothing and show the layer drawn straight; an expired deadline paints nothing.
TEST(OverlayTiles, PrefetchedRingIsWhatAScrollFindsPainted) {
    const OverlayLayer catalog = crowdedSheet();
    const OverlayLayer grid = gridSheet();
    for (const auto& [layer, planes] :
         {std::pair{&catalog, OverlayPlane::Catalog}, std::pair{&grid, OverlayPlane::Paths}})
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE(testing::Message() << "planes " << planes << ", scale " << scale);
            const QPointF phase(0.25, 0.5);
            const QRect window(200, 200, 400, 400); // 3 × 3 tiles: a ring of 16
            OverlayTiles tiles(planes);
            tiles.reset(1, scale, phase, 1);
            (void)fromTiles(tiles, *layer, window);
            const std::uint64_t painted = tiles.paintedCount();
            EXPECT_TRUE(tiles.prefetch(*layer, QDeadlineTimer(0)));
            EXPECT_EQ(tiles.paintedCount(), painted);
            EXPECT_FALSE(tiles.prefetch(*layer, QDeadlineTimer(QDeadlineTimer::Forever)));
            EXPECT_EQ(tiles.prefetchedCount(), 16u);
            EXPECT_EQ(tiles.paintedCount(), painted + 16);
            for (const QPoint move : {QPoint(250, 0), QPoint(-250, 0), QPoint(0, 250), QPoint(-200, -250)}) {
                SCOPED_TRACE(testing::Message() << "moved " << move.x() << ", " << move.y());
                const QRect moved = window.translated(move);
                const QImage tiled = fromTiles(tiles, *layer, moved);
                EXPECT_EQ(tiles.paintedCount(), painted + 16);
                EXPECT_EQ(differingPixels(tiled, drawnStraight(*layer, scale, phase, moved)), 0);
                (void)fromTiles(tiles, *layer, window);
            }
        }
}

// A line cut short where the window does not show, in tiles the window shows in part: the window
// is copied from those tiles as they are (the pieces reaching its part are the same) and shows the
// new lines as drawn straight; the next idle turn paints them again, and the whole tiles then show
// the new lines too.
TEST(OverlayTiles, StaleTilesWhosePartInViewIsTheSameWaitForAnIdleTurn) {
    const OverlayLayer before = gridSheetChanged(0);
    const OverlayLayer after = gridSheetChanged(1); // the third line ends at sheet row 186
    const QPointF phase(0.25, 0.5);
    const QRect window(0, 200, 1400, 800); // ratio 2: tile rows 0 to 3, row 0 in part
    OverlayTiles tiles(OverlayPlane::Paths);
    tiles.reset(1, 2, phase, 1);
    (void)fromTiles(tiles, before, window);
    const std::uint64_t painted = tiles.paintedCount();
    tiles.reset(1, 2, phase, 2);
    const QImage tiled = fromTiles(tiles, after, window);
    EXPECT_EQ(tiles.paintedCount(), painted);
    EXPECT_GT(tiles.deferredCount(), 0u);
    EXPECT_EQ(differingPixels(tiled, drawnStraight(after, 2, phase, window)), 0);
    EXPECT_FALSE(tiles.prefetch(after, QDeadlineTimer(QDeadlineTimer::Forever)));
    EXPECT_GT(tiles.paintedCount(), painted);
    const std::uint64_t deferred = tiles.deferredCount();
    const QRect whole(0, 0, 1400, 1000);
    EXPECT_EQ(differingPixels(fromTiles(tiles, after, whole), drawnStraight(after, 2, phase, whole)), 0);
    EXPECT_EQ(tiles.deferredCount(), deferred);
}

TEST(OverlayTiles, TilesFarFromTheWindowAreLetGo) {
    OverlayLayer layer = crowdedSheet();
    OverlayTiles tiles;
    tiles.reset(1, 1, {0, 0});
    const QRect window(0, 0, 512, 512); // 2 × 2 tiles at a time
    for (int step = 0; step < 60; ++step)
        (void)fromTiles(tiles, layer, window.translated(step * 256, 0));
    EXPECT_LE(tiles.count(), 4 + OverlayTiles::spareTiles);
    // The last window's tiles are kept.
    const std::uint64_t painted = tiles.paintedCount();
    (void)fromTiles(tiles, layer, window.translated(59 * 256, 0));
    EXPECT_EQ(tiles.paintedCount(), painted);
    // Tiles painted again on the pictures of let-go ones show what is drawn there, nothing left over.
    tiles.reset(2, 1, {0, 0});
    for (const QRect& back : {window, window.translated(200, 0)})
        EXPECT_EQ(differingPixels(fromTiles(tiles, layer, back), drawnStraight(layer, 1, {0, 0}, back)), 0);
}

// Tiles painted on a worker off this thread (its own copy of the layer: labels laid out there)
// are the pixels of the layer drawn straight: a window shown at first paints its tiles in the
// draw, the worker paints the rings around it, and windows moved within them paint nothing more.
TEST(OverlayTiles, TilesPaintedByTheWorkerAreTheLayerDrawnStraight) {
    const OverlayLayer catalog = crowdedSheet();
    const OverlayLayer grid = gridSheet();
    for (const auto& [layer, planes] :
         {std::pair{&catalog, OverlayPlane::Catalog}, std::pair{&grid, OverlayPlane::Paths}})
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE(testing::Message() << "planes " << planes << ", scale " << scale);
            const QPointF phase(0.125, 0.5);
            const QRect window(300, 200, 400, 300);
            int arrived = 0;
            OverlayTiles tiles(planes);
            tiles.setWorker(dispatch::Queue::serial(QStringLiteral("tiles")), [&] { ++arrived; });
            tiles.reset(1, scale, phase, 1);
            EXPECT_EQ(differingPixels(fromTiles(tiles, *layer, window),
                                      drawnStraight(*layer, scale, phase, window)),
                      0);
            const std::uint64_t inDraw = tiles.paintedInDrawCount();
            tiles.finish(*layer);
            EXPECT_GT(tiles.prefetchedCount(), 0u);
            for (const QPoint move : {QPoint(256, 0), QPoint(-500, 0), QPoint(0, 500), QPoint(-300, -400)}) {
                SCOPED_TRACE(testing::Message() << "moved " << move.x() << ", " << move.y());
                const QRect moved = window.translated(move);
                EXPECT_EQ(differingPixels(fromTiles(tiles, *layer, moved),
                                          drawnStraight(*layer, scale, phase, moved)),
                          0);
                EXPECT_EQ(tiles.paintedInDrawCount(), inDraw);
                tiles.finish(*layer);
                (void)fromTiles(tiles, *layer, window);
                tiles.finish(*layer);
            }
            EXPECT_EQ(tiles.droppedCount(), 0u);
            QCoreApplication::processEvents();
            EXPECT_GT(arrived, 0);
        }
}

// The grid's lines all moved by (dx, dy).
OverlayLayer gridSheetMoved(double dx, double dy) {
    const OverlayLayer grid = gridSheet();
    OverlayLayer moved;
    moved.setSize(grid.size());
    moved.setClipRect(grid.clipRect());
    for (const PathMarker& marker : grid.bezierPaths()) {
        OverlayPath path = marker.path;
        path.path.translate(dx, dy);
        moved.addBezierPath(path, marker.color);
    }
    return moved;
}

// Other lines under the same key while the worker is held: the window shows the tiles as they were,
// painting none; once the worker has painted them anew the window shows the new lines. Tiles the
// worker finished for lines that are no longer those handed over are dropped, as are tiles
// finished for another key.
TEST(OverlayTiles, StaleTilesShowUntilTheWorkerPaintsThemAndOldOnesAreDropped) {
    const OverlayLayer lines = gridSheet();
    const OverlayLayer moved = gridSheetMoved(3, 2);
    const QPointF phase(0.25, 0.5);
    const QRect window(0, 0, 1400, 1000); // ratio 2: 6 × 4 tiles
    const dispatch::QueuePtr worker = dispatch::Queue::serial(QStringLiteral("tiles"));
    int arrived = 0;
    OverlayTiles tiles(OverlayPlane::Paths);
    tiles.setWorker(worker, [&] { ++arrived; });
    tiles.reset(1, 2, phase, 1);
    (void)fromTiles(tiles, lines, window);
    tiles.finish(lines);
    const std::uint64_t inDraw = tiles.paintedInDrawCount();

    tiles.reset(1, 2, phase, 2);
    worker->suspend();
    EXPECT_EQ(differingPixels(fromTiles(tiles, moved, window), drawnStraight(lines, 2, phase, window)), 0);
    EXPECT_GT(tiles.staleDrawnCount(), 0u);
    EXPECT_EQ(tiles.paintedInDrawCount(), inDraw);
    worker->resume();
    tiles.finish(moved);
    QCoreApplication::processEvents();
    EXPECT_GT(arrived, 0);
    EXPECT_EQ(differingPixels(fromTiles(tiles, moved, window), drawnStraight(moved, 2, phase, window)), 0);
    EXPECT_EQ(tiles.paintedInDrawCount(), inDraw);
    EXPECT_EQ(tiles.droppedCount(), 0u);

    // The first lines again, painted by the worker; handed over are the moved ones before they are
    // taken: those tiles are dropped, the kept ones of the moved lines show.
    tiles.reset(1, 2, phase, 3);
    (void)fromTiles(tiles, lines, window);
    tiles.wait();
    tiles.reset(1, 2, phase, 4);
    tiles.collect(moved);
    EXPECT_GT(tiles.droppedCount(), 0u);
    EXPECT_EQ(differingPixels(fromTiles(tiles, moved, window), drawnStraight(moved, 2, phase, window)), 0);
    EXPECT_EQ(tiles.paintedInDrawCount(), inDraw);

    // Another key drops what was painted for the last one.
    const std::uint64_t dropped = tiles.droppedCount();
    (void)fromTiles(tiles, moved, window.translated(700, 0));
    tiles.wait();
    tiles.reset(2, 2, phase, 4);
    tiles.collect(moved);
    EXPECT_GT(tiles.droppedCount(), dropped);
    EXPECT_EQ(tiles.count(), 0u);
    tiles.finish(moved);
}

// A drag begun at once after the window is shown, the worker held: the first draw paints every tile
// (a sheet shown shows whole), a step of less than a tile leaves the tiles it brings into view out
// of the draw for the worker, with the rest exactly as drawn straight, and the owner is told to draw
// again when they arrive, then showing the layer whole; a jump paints what it brings in, and so
// does the first draw after a reset.
TEST(OverlayTiles, TilesAStepBringsIntoViewAreLeftToTheWorker) {
    const OverlayLayer catalog = crowdedSheet();
    const OverlayLayer grid = gridSheet();
    for (const auto& [layer, planes] :
         {std::pair{&catalog, OverlayPlane::Catalog}, std::pair{&grid, OverlayPlane::Paths}})
        for (const double scale : {1.0, 2.0}) {
            SCOPED_TRACE(testing::Message() << "planes " << planes << ", scale " << scale);
            const QPointF phase(0.25, 0.125);
            const QRect shown(300, 200, 400, 300); // tiles (1, 0) to (2, 1)
            const dispatch::QueuePtr worker = dispatch::Queue::serial(QStringLiteral("tiles"));
            OverlayTiles tiles(planes);
            tiles.setWorker(worker, [] {});
            worker->suspend();
            tiles.reset(1, scale, phase, 1);
            EXPECT_EQ(
                differingPixels(fromTiles(tiles, *layer, shown), drawnStraight(*layer, scale, phase, shown)),
                0);
            EXPECT_EQ(tiles.paintedInDrawCount(), 4u);
            EXPECT_EQ(tiles.leftOutCount(), 0u);

            // Tiles (0, 0), (0, 1), (0, 2), (1, 2) and (2, 2) come into view.
            const QRect stepped = shown.translated(-100, 50);
            QImage expected = drawnStraight(*layer, scale, phase, stepped);
            {
                QPainter clear(&expected);
                clear.setCompositionMode(QPainter::CompositionMode_Source);
                for (const QPoint index :
                     {QPoint(0, 0), QPoint(0, 1), QPoint(0, 2), QPoint(1, 2), QPoint(2, 2)})
                    clear.fillRect(QRect(index * OverlayTiles::tileSize,
                                         QSize(OverlayTiles::tileSize, OverlayTiles::tileSize))
                                       .translated(-stepped.topLeft()),
                                   Qt::transparent);
            }
            const QImage left = fromTiles(tiles, *layer, stepped);
            EXPECT_EQ(differingPixels(left, expected), 0);
            EXPECT_NE(differingPixels(left, drawnStraight(*layer, scale, phase, stepped)), 0);
            EXPECT_EQ(tiles.paintedInDrawCount(), 4u);
            EXPECT_EQ(tiles.leftOutCount(), 5u);
            // Drawn again before they arrive: still left out, not painted here.
            (void)fromTiles(tiles, *layer, stepped);
            EXPECT_EQ(tiles.paintedInDrawCount(), 4u);
            EXPECT_EQ(tiles.leftOutCount(), 10u);
            worker->resume();
            tiles.wait();
            EXPECT_TRUE(tiles.collect(*layer)); // some lie in view: the owner draws again
            EXPECT_EQ(differingPixels(fromTiles(tiles, *layer, stepped),
                                      drawnStraight(*layer, scale, phase, stepped)),
                      0);
            EXPECT_EQ(tiles.paintedInDrawCount(), 4u);

            // A jump of more than a tile, and the first draw after a reset, paint what they show.
            for (const bool again : {false, true}) {
                SCOPED_TRACE(again ? "reset" : "jump");
                tiles.wait();
                worker->suspend();
                const std::uint64_t inDraw = tiles.paintedInDrawCount();
                if (again)
                    tiles.reset(2, scale, phase, 1);
                const QRect far = again ? stepped : stepped.translated(1100, 0);
                EXPECT_EQ(
                    differingPixels(fromTiles(tiles, *layer, far), drawnStraight(*layer, scale, phase, far)),
                    0);
                EXPECT_GT(tiles.paintedInDrawCount(), inDraw);
                EXPECT_EQ(tiles.leftOutCount(), 10u);
                worker->resume();
            }
            tiles.wait();
        }
}

} // namespace
} // namespace nl::canvas
