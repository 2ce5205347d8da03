// The canvas view's side of the WCS overlay (also run at a device pixel ratio of 2): what it keeps
// and hands to the WCS overlay layer, the trimmed and untrimmed band, the visibility rule below
// magnification 1, where the scale bar and orientation sit, and a reload through a real WCS.

#include "TanHeaders.h"
#include "astrometry/SolutionFrame.h"
#include "canvas/CanvasView.h"
#include "canvas/overlays/OverlayPainter.h"
#include "canvas/overlays/WcsOverlay.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>

#include <QApplication>
#include <QPainter>
#include <QPolygonF>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

std::unique_ptr<CanvasView> makeView(QSize size = {400, 300}) {
    auto view = std::make_unique<CanvasView>();
    view->setSettings(CanvasSettings{.animationDisabled = true});
    view->resize(size);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    return view;
}

QImage filled(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Runs a paint, and with it the drawing pass.
QImage paint(CanvasView& view) {
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool isOrangeish(QColor c) {
    return c.red() > 70 && c.red() > c.green() + 25 && c.green() > c.blue() + 10;
}

// A horizontal grid path along image row `y`, far beyond both sides of the image.
void addRow(CanvasView& view, double y) {
    QPainterPath line;
    line.moveTo(-1000, y);
    line.lineTo(2000, y);
    view.addBezierPath(line);
}

// Whether the shot is orange where the view shows the image point.
bool orangeAt(const CanvasView& view, const QImage& shot, Point image) {
    const double s = view.viewGeometry().scale;
    const Point p = view.viewGeometry().toWidget(view.convertPointFromImage(image));
    return isOrangeish(shot.pixelColor(int(p.x * s), int(p.y * s)));
}

TEST(CanvasViewWcs, TrimmedOverlayCoversTheImageAndUntrimmedABandAroundIt) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::black));
    view->setMagnification(1);
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::GridPaths);
    // A horizontal line through the image's middle row, far beyond both sides.
    addRow(*view, 50.5);
    const double s = view->viewGeometry().scale;
    auto orangeAt = [&](const QImage& shot, double imageX) {
        return canvas::orangeAt(*view, shot, {imageX, 50.5});
    };
    const Rect area = view->viewGeometry().imageArea();
    {
        const QImage shot = paint(*view);
        const PlacedOverlay& wcs = view->layer(CanvasLayer::WcsOverlay);
        EXPECT_EQ(wcs.origin(), area.origin);
        EXPECT_EQ(wcs.layer.size(), area.size);
        EXPECT_EQ(wcs.layer.clipRect(), Rect({0, 0}, area.size));
        EXPECT_FALSE(wcs.layer.clipRectColor().has_value());
        EXPECT_TRUE(orangeAt(shot, 100));
        EXPECT_FALSE(orangeAt(shot, -10 / s)); // beyond the image's edge
    }
    view->setTrimmed(false);
    {
        const QImage shot = paint(*view);
        const PlacedOverlay& wcs = view->layer(CanvasLayer::WcsOverlay);
        EXPECT_EQ(wcs.origin(), Point());
        EXPECT_EQ(wcs.layer.size(), view->viewGeometry().clip);
        const Rect twice = Rect::make(area.minX() - area.size.width / 2, area.minY() - area.size.height / 2,
                                      2 * area.size.width, 2 * area.size.height);
        EXPECT_EQ(wcs.layer.clipRect(), twice);
        ASSERT_TRUE(wcs.layer.clipRectColor().has_value());
        const QColor band = *wcs.layer.clipRectColor();
        EXPECT_EQ(band.rgb(), systemOrangeColor().rgb());
        EXPECT_NEAR(band.alphaF(), 0.5, 1e-3);
        // The line reaches half the image's width beyond its edge (points are s image pixels at
        // magnification 1), not further.
        EXPECT_TRUE(orangeAt(shot, -10 * s));
        EXPECT_FALSE(orangeAt(shot, -(area.size.width / 2 + 10) * s));
    }
}

// A picture smaller than its canvas (a binned one centred on it, a cropped aligned member): the
// trimmed overlay covers the picture alone, not the black margin around it, and its labels stay
// whole within it.
TEST(CanvasViewWcs, TrimmedOverlayCoversThePictureNotTheCanvasMargin) {
    const auto wcs = test::tanWCS(56.75, 24.12, false, 200.5, 150.5);
    ASSERT_TRUE(wcs);
    auto view = makeView({500, 400});
    view->setImage(filled(400, 300, Qt::black));
    view->setMagnification(1);
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::GridPaths |
                               OverlayObjectType::GridLabels);
    view->setPictureRect(QRect(100, 75, 200, 150));
    view->reloadWCSData(wcs.get(), {400, 300});
    addRow(*view, 150.5);
    auto orangeAt = [&](const QImage& shot, double imageX) {
        return canvas::orangeAt(*view, shot, {imageX, 150.5});
    };
    const QImage shot = paint(*view);
    const PlacedOverlay& layer = view->layer(CanvasLayer::WcsOverlay);
    const Rect picture = view->viewGeometry().rectFromImage(Rect::make(100, 75, 200, 150));
    EXPECT_NEAR(layer.origin().x, picture.minX(), 1);
    EXPECT_NEAR(layer.origin().y, picture.minY(), 1);
    EXPECT_NEAR(layer.layer.size().width, picture.size.width, 1);
    EXPECT_NEAR(layer.layer.size().height, picture.size.height, 1);
    EXPECT_TRUE(orangeAt(shot, 200));
    EXPECT_FALSE(orangeAt(shot, 60)) << "the margin left of the picture";
    EXPECT_FALSE(orangeAt(shot, 340)) << "the margin right of the picture";
    const Size size = layer.layer.size();
    ASSERT_FALSE(layer.layer.labels().empty());
    for (const auto& label : layer.layer.labels()) {
        const Rect box = label.bounds;
        EXPECT_TRUE(box.minX() >= 0 && box.minY() >= 0 && box.maxX() <= size.width &&
                    box.maxY() <= size.height)
            << label.label.text().toStdString() << " beyond the picture";
    }

    // Without a picture rectangle the overlay covers the canvas again.
    view->setPictureRect({});
    (void)paint(*view);
    EXPECT_EQ(view->layer(CanvasLayer::WcsOverlay).layer.size(), view->viewGeometry().imageArea().size);
}

// A picture turned by 30° (its grid runs aslant): shown whole with room around it, every grid
// label lies whole on the trimmed canvas, none in the view's margin beside it where the trim
// would cut it ("+4", "00h").
TEST(CanvasViewWcs, TheLabelsOfATurnedGridStayWholeOnTheTrimmedCanvas) {
    const double scale = 5.0 / 3600, turn = 30 * std::numbers::pi / 180;
    const auto number = [](double v) { return QString::number(v, 'e', 12); };
    const auto wcs = WCS::initWithString(
        test::card("SIMPLE", "T") + test::card("BITPIX", "16") + test::card("NAXIS", "2") +
        test::card("NAXIS1", "1024") + test::card("NAXIS2", "768") + test::card("CTYPE1", "'RA---TAN'") +
        test::card("CTYPE2", "'DEC--TAN'") + test::card("CRPIX1", "512.5") + test::card("CRPIX2", "384.5") +
        test::card("CRVAL1", "10.68") + test::card("CRVAL2", "41.27") +
        test::card("CD1_1", number(-scale * std::cos(turn))) +
        test::card("CD1_2", number(scale * std::sin(turn))) +
        test::card("CD2_1", number(scale * std::sin(turn))) +
        test::card("CD2_2", number(scale * std::cos(turn))) + QStringLiteral("END").leftJustified(80));
    ASSERT_TRUE(wcs);
    auto view = makeView({1100, 900});
    view->setImage(filled(1024, 768, Qt::black));
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::GridPaths |
                               OverlayObjectType::GridLabels);
    std::size_t placed = 0;
    for (const float magnification : {0.8f, 1.0f}) {
        SCOPED_TRACE(magnification);
        view->setMagnification(magnification);
        view->reloadWCSData(wcs.get(), {1024, 768});
        (void)paint(*view);
        const PlacedOverlay& layer = view->layer(CanvasLayer::WcsOverlay);
        const Size size = layer.layer.size();
        for (const auto& label : layer.layer.labels()) {
            const Rect box = label.bounds;
            EXPECT_TRUE(box.minX() >= 0 && box.minY() >= 0 && box.maxX() <= size.width &&
                        box.maxY() <= size.height)
                << label.label.text().toStdString() << " beyond the canvas";
            ++placed;
        }
    }
    EXPECT_GE(placed, 6u) << "labels are still shown";
}

// A picture turned by 30° on its canvas leaves black corners there: trimmed, the grid, its labels
// and whatever else the WCS overlay draws stop at the picture's own turned edges, on screen and
// on paper, and reach them.
TEST(CanvasViewWcs, TheTrimmedOverlayStopsAtTheEdgesOfATurnedPicture) {
    const double scale = 20.0 / 3600, turn = 30 * std::numbers::pi / 180;
    const auto number = [](double v) { return QString::number(v, 'e', 12); };
    const auto wcs = WCS::initWithString(
        test::card("SIMPLE", "T") + test::card("BITPIX", "16") + test::card("NAXIS", "2") +
        test::card("NAXIS1", "400") + test::card("NAXIS2", "300") + test::card("CTYPE1", "'RA---TAN'") +
        test::card("CTYPE2", "'DEC--TAN'") + test::card("CRPIX1", "200.5") + test::card("CRPIX2", "150.5") +
        test::card("CRVAL1", "56.75") + test::card("CRVAL2", "24.12") +
        test::card("CD1_1", number(-scale * std::cos(turn))) +
        test::card("CD1_2", number(scale * std::sin(turn))) +
        test::card("CD2_1", number(scale * std::sin(turn))) +
        test::card("CD2_2", number(scale * std::cos(turn))) + QStringLiteral("END").leftJustified(80));
    ASSERT_TRUE(wcs);
    const QSize canvas(400, 300);
    const auto frame =
        renderedFrame({{"Rotate.enable", true}, {"Rotate.angle", 30.0}}, canvas, canvas, Alignment::Skipped);
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->outline.size(), 5u) << "the turned picture cut by its canvas";
    QPolygonF outline;
    for (const Point& corner : frame->outline)
        outline << QPointF(corner.x, corner.y);
    // Image points well inside or well outside the turned picture (3 pixels from its edges).
    const auto distanceToEdge = [&](QPointF p) {
        double nearest = std::numeric_limits<double>::infinity();
        for (qsizetype i = 0; i < outline.size(); ++i) {
            const QPointF a = outline[i], b = outline[(i + 1) % outline.size()];
            const QPointF ab = b - a;
            const double t =
                std::clamp(QPointF::dotProduct(p - a, ab) / QPointF::dotProduct(ab, ab), 0.0, 1.0);
            const QPointF d = p - (a + t * ab);
            nearest = std::min(nearest, std::hypot(d.x(), d.y()));
        }
        return nearest;
    };
    enum class Side { Inside, Outside, Edge };
    const auto side = [&](QPointF p) {
        if (distanceToEdge(p) < 3)
            return Side::Edge;
        return outline.containsPoint(p, Qt::OddEvenFill) ? Side::Inside : Side::Outside;
    };
    // Counts orange pixels of `shot` inside and outside the picture, `toShot` placing an image
    // point on it.
    struct Count {
        int inside = 0, outside = 0, outsideChecked = 0;
    };
    const auto count = [&](const QImage& shot, const std::function<QPointF(Point)>& toShot) {
        Count c;
        for (double y = 0.5; y < canvas.height(); y += 1)
            for (double x = 0.5; x < canvas.width(); x += 1) {
                const Side where = side({x, y});
                if (where == Side::Edge)
                    continue;
                const QPoint at = toShot({x, y}).toPoint();
                if (!shot.rect().contains(at))
                    continue;
                const bool orange = isOrangeish(shot.pixelColor(at));
                if (where == Side::Inside)
                    c.inside += orange;
                else {
                    ++c.outsideChecked;
                    c.outside += orange;
                }
            }
        return c;
    };

    auto view = makeView({600, 500});
    view->setImage(filled(canvas.width(), canvas.height(), Qt::black));
    view->setMagnification(1);
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::GridPaths |
                               OverlayObjectType::GridLabels);
    view->setPictureRect(frame->picture, frame->outline);
    view->reloadWCSData(wcs.get(), {double(canvas.width()), double(canvas.height())});
    {
        SCOPED_TRACE("on screen");
        const QImage shot = paint(*view);
        const double s = view->viewGeometry().scale;
        const Count c = count(shot, [&](Point p) {
            const Point w = view->viewGeometry().toWidget(view->convertPointFromImage(p));
            return QPointF(w.x * s, w.y * s);
        });
        EXPECT_GT(c.outsideChecked, 5000) << "the black corners were looked at";
        EXPECT_EQ(c.outside, 0) << "overlay pixels in the black corners";
        EXPECT_GT(c.inside, 100) << "the grid within the picture";
        // Every label lies wholly on the picture.
        const PlacedOverlay& layer = view->layer(CanvasLayer::WcsOverlay);
        const Point o = layer.origin();
        for (const auto& label : layer.layer.labels()) {
            const Rect box = label.bounds;
            for (const Point corner : {Point{box.minX(), box.minY()}, Point{box.maxX(), box.minY()},
                                       Point{box.minX(), box.maxY()}, Point{box.maxX(), box.maxY()}}) {
                const Point image = view->viewGeometry().pointToImage({o.x + corner.x, o.y + corner.y});
                EXPECT_TRUE(outline.containsPoint(QPointF(image.x, image.y), Qt::OddEvenFill) ||
                            distanceToEdge(QPointF(image.x, image.y)) < 1)
                    << label.label.text().toStdString() << " beyond the turned picture";
            }
        }
    }
    {
        SCOPED_TRACE("on paper");
        QImage page(canvas * 2, QImage::Format_RGB32);
        page.fill(Qt::black);
        {
            QPainter painter(&page);
            view->printWcsOverlays(painter, QRectF(QPointF(0, 0), QSizeF(canvas * 2)), wcs.get(),
                                   {double(canvas.width()), double(canvas.height())});
        }
        const Count c = count(page, [](Point p) { return QPointF(2 * p.x, 2 * p.y); });
        EXPECT_GT(c.outsideChecked, 5000) << "the black corners were looked at";
        EXPECT_EQ(c.outside, 0) << "overlay pixels in the black corners";
        EXPECT_GT(c.inside, 100) << "the grid within the picture";
    }
}

TEST(CanvasViewWcs, BelowMagnificationOneTheOverlayHidesWhenTheViewShowsMoreThanTwiceTheImage) {
    auto view = makeView();
    struct Case {
        QSize image;
        float m;
        bool hidden;
    };
    // The view shows 1600 × 1200 points at 0.25 (1600 s × 1200 s image pixels).
    const Case cases[] = {
        {{200, 100}, 0.25f, true},
        {{1600, 1200}, 0.25f, false},
        {{100, 50}, 1, false}, // never at 1 and above
        {{100, 50}, 2, false},
    };
    for (const Case& c : cases) {
        view->setImage(filled(c.image.width(), c.image.height(), Qt::gray));
        view->setMagnification(c.m);
        (void)paint(*view);
        EXPECT_EQ(view->layer(CanvasLayer::WcsOverlay).hidden, c.hidden) << c.image.width() << " at " << c.m;
    }
    view->setHideWCSOverlay(true);
    (void)paint(*view);
    EXPECT_TRUE(view->layer(CanvasLayer::WcsOverlay).hidden);
}

// With a horizontal scroll bar 15 points high, the scale bar's line and the orientation cross sit
// 8 points above the viewport: the bar's line (at 2 in its layer) 25 points above the view's bottom.
TEST(CanvasViewWcs, ScaleAndOrientationSitAboveTheScrollBars) {
    auto view = makeView();
    view->horizontalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:horizontal { height: 15px; }"));
    view->verticalScrollBar()->setStyleSheet(QStringLiteral("QScrollBar:vertical { width: 15px; }"));
    view->setImage(filled(4000, 3000, Qt::black));
    view->setMagnification(1);
    QApplication::processEvents();
    ASSERT_TRUE(view->horizontalScrollBar()->isVisible());
    ASSERT_EQ(view->height() - view->viewport()->geometry().bottom() - 1, 15);
    view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::ScaleBar |
                               OverlayObjectType::Orientation);
    view->addScale(60, QStringLiteral("1′"));
    view->addOrientation({0, -5}, {0, 5}, {-5, 0}, {5, 0});
    const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double s = shot.devicePixelRatio();
    // The lowest orange row in the lower-left corner: the bar's line, 1.5 thick about y = 25.
    int lowest = -1;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < int(150 * s); ++x)
            if (isOrangeish(shot.pixelColor(x, y)))
                lowest = y;
    ASSERT_GE(lowest, 0);
    EXPECT_NEAR(view->height() - (lowest + 1) / s, 25 - 0.75, 1.0);
    // The orientation's centre: 8 + 32 above the viewport, 8 + 32 in from its right edge.
    const Point origin = view->orientationOrigin();
    EXPECT_EQ(origin, Point(view->viewport()->width() - 40.0, 40));
    // North (0, −5) in the image (up) ends 16 above the centre of the 64 × 64 layer: (32, 48).
    const auto& orientation = view->layer(CanvasLayer::WcsOrientation).layer.orientation();
    ASSERT_TRUE(orientation);
    EXPECT_EQ(orientation->point, Point(32, 32));
    EXPECT_EQ(orientation->northPoint, Point(32, 48));
    EXPECT_EQ(orientation->southPoint, Point(32, 16));
    EXPECT_EQ(orientation->eastPoint, Point(16, 32));
    EXPECT_EQ(orientation->westPoint, Point(48, 32));
}

// Paths are handed over while bit 0x4 is set and labels while 0x8 is, either without the other;
// a path keeps its curves, each point moved from image coordinates into the layer's.
TEST(CanvasViewWcs, GridPathsAndLabelsFollowTheirBits) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::black));
    view->setMagnification(1);
    QPainterPath path;
    path.moveTo(10, 10);
    path.cubicTo(50, 0, 60, 90, 100, 80);
    path.lineTo(190, 50);
    view->addBezierPath(path);
    view->addLabel({20, 30}, QStringLiteral("00h 00m"));
    const std::uint64_t base = view->overlayObjectType() & ~std::uint64_t(0xF);
    struct Case {
        std::uint64_t bits;
        std::size_t paths;
        std::size_t labels;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{0x4, 1, 0}, Case{0x8, 0, 1}, Case{0xC, 1, 1}}) {
        view->setOverlayObjectType(base | c.bits);
        view->markForDisplay();
        (void)paint(*view);
        const OverlayLayer& layer = view->layer(CanvasLayer::WcsOverlay).layer;
        EXPECT_EQ(layer.bezierPaths().size(), c.paths) << c.bits;
        EXPECT_EQ(layer.labels().size(), c.labels) << c.bits;
    }
    const PlacedOverlay& placed = view->layer(CanvasLayer::WcsOverlay);
    const QPainterPath& handed = placed.layer.bezierPaths().front().path.path;
    ASSERT_EQ(handed.elementCount(), path.elementCount());
    for (int i = 0; i < path.elementCount(); ++i) {
        EXPECT_EQ(handed.elementAt(i).type, path.elementAt(i).type) << i;
        const Point view_ = view->convertPointFromImage({path.elementAt(i).x, path.elementAt(i).y});
        EXPECT_NEAR(handed.elementAt(i).x, view_.x - placed.origin().x, 1e-9) << i;
        EXPECT_NEAR(handed.elementAt(i).y, view_.y - placed.origin().y, 1e-9) << i;
    }
    const QColor pathColour = placed.layer.bezierPaths().front().color;
    EXPECT_EQ(pathColour, view->adjustColor(systemOrangeColor(), 0.5));
    const LabelMarker& label = placed.layer.labels().front();
    EXPECT_EQ(label.label.color(), view->adjustColor(systemOrangeColor(), 0.75));
    EXPECT_EQ(label.label.text(), QStringLiteral("00h 00m"));
}

TEST(CanvasViewWcs, AReloadThroughAWCSShowsGridScaleAndOrientationAndWithoutOneNone) {
    const auto wcs = test::tanWCS(30, 20);
    ASSERT_TRUE(wcs);
    auto view = makeView();
    view->setImage(filled(4000, 3000, Qt::black));
    view->setMagnification(1);
    view->setOverlayObjectType(view->overlayObjectType() | 0xF);
    view->reloadWCSData(wcs.get(), {4000, 3000});
    EXPECT_GE(view->bezierPaths().size(), 4u);
    EXPECT_TRUE(view->layer(CanvasLayer::WcsScale).layer.scale().has_value());
    EXPECT_TRUE(view->layer(CanvasLayer::WcsOrientation).layer.orientation().has_value());
    (void)paint(*view);
    EXPECT_FALSE(view->layer(CanvasLayer::WcsOverlay).layer.labels().empty());
    view->reloadWCSData(nullptr, {4000, 3000});
    EXPECT_TRUE(view->bezierPaths().empty());
    EXPECT_FALSE(view->layer(CanvasLayer::WcsScale).layer.scale().has_value());
    EXPECT_FALSE(view->layer(CanvasLayer::WcsOrientation).layer.orientation().has_value());
    (void)paint(*view);
    EXPECT_TRUE(view->layer(CanvasLayer::WcsOverlay).layer.labels().empty());
    EXPECT_TRUE(view->layer(CanvasLayer::WcsOverlay).layer.bezierPaths().empty());
}

// A solved frame keeps its grid over what is visible while it scrolls: each report of the visible
// bounds (as the canvas controller takes it) works the grid out anew, over the view's grid reach.
TEST(CanvasViewWcs, ASolvedFrameShowsItsGridWhileScrolling) {
    const auto wcs = test::tanWCS(30, 20);
    ASSERT_TRUE(wcs);
    auto view = makeView();
    view->setImage(filled(4000, 3000, Qt::black));
    view->setOverlayObjectType(view->overlayObjectType() | 0xF);
    QObject::connect(view.get(), &CanvasView::visibleImageBoundsChange, view.get(), [&](Rect) {
        view->reloadWCSData(wcs.get(), {4000, 3000});
    });
    view->setMagnification(1);
    for (int step = 0; step < 6; ++step) {
        view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->value() + 300);
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 200);
        const Rect visible = view->visibleImageBounds();
        const Rect reach = view->gridReach();
        ASSERT_FALSE(view->bezierPaths().empty()) << step;
        // Every path reaches into the grid's reach; there are lines both ways across the view.
        int vertical = 0;
        int horizontal = 0;
        for (const QPainterPath& path : view->bezierPaths()) {
            const QRectF box = path.boundingRect();
            EXPECT_TRUE(box.left() <= reach.maxX() && box.right() >= reach.minX() &&
                        box.top() <= reach.maxY() && box.bottom() >= reach.minY())
                << step;
            vertical += box.height() > visible.size.height;
            horizontal += box.width() > visible.size.width;
        }
        EXPECT_GE(vertical, 2) << step;
        EXPECT_GE(horizontal, 2) << step;
        const QImage shot = paint(*view);
        int orange = 0;
        for (int y = 0; y < shot.height(); y += 3)
            for (int x = 0; x < shot.width(); x += 3)
                orange += isOrangeish(shot.pixelColor(x, y));
        EXPECT_GT(orange, 20) << step;
    }
}

// Grid labels never run into each other, the scale bar or the orientation cross, nor off the
// screen: at every zoom and scroll each label's whole box lies in the viewport and keeps the gap
// to the other labels and to those two corners (a label without such a place is left out).
TEST(CanvasViewWcs, GridLabelsKeepClearOfEachOtherTheCornersAndTheScreenEdge) {
    const auto wcs = test::tanWCS(56.75, 24.12);
    ASSERT_TRUE(wcs);
    auto view = makeView({700, 500});
    view->setImage(filled(4000, 3000, Qt::black));
    view->setOverlayObjectType(view->overlayObjectType() | 0xF);
    QObject::connect(view.get(), &CanvasView::visibleImageBoundsChange, view.get(), [&](Rect) {
        view->reloadWCSData(wcs.get(), {4000, 3000});
    });
    const struct {
        float magnification;
        int right, down; // scroll bar values
    } cases[] = {{0.125f, 0, 0},   {0.18f, 0, 0}, {0.25f, 0, 0},   {0.25f, 200, 150}, {0.5f, 0, 0},
                 {0.5f, 900, 700}, {1, 0, 0},     {1, 1700, 1300}, {1, 3300, 2500},   {2, 4000, 3000}};
    const double gap = CanvasView::gridLabelGap - 1e-6;
    std::size_t placed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.magnification << " at " << c.right << ", " << c.down);
        view->setMagnification(c.magnification);
        view->horizontalScrollBar()->setValue(c.right);
        view->verticalScrollBar()->setValue(c.down);
        (void)paint(*view);
        const PlacedOverlay& wcsLayer = view->layer(CanvasLayer::WcsOverlay);
        const Point o = wcsLayer.origin();
        const Rect screen = Rect::make(-o.x, -o.y, view->viewport()->width(), view->viewport()->height());
        std::vector<Rect> corners;
        for (CanvasLayer which : {CanvasLayer::WcsScale, CanvasLayer::WcsOrientation}) {
            const PlacedOverlay& corner = view->layer(which);
            ASSERT_FALSE(corner.hidden);
            corners.push_back(Rect{{corner.origin().x - o.x, corner.origin().y - o.y}, corner.layer.size()});
        }
        auto near = [](Rect a, Rect b, double d) {
            return a.minX() < b.maxX() + d && b.minX() < a.maxX() + d && a.minY() < b.maxY() + d &&
                   b.minY() < a.maxY() + d;
        };
        const auto& labels = wcsLayer.layer.labels();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const Rect box = labels[i].bounds;
            const std::string text = labels[i].label.text().toStdString();
            EXPECT_TRUE(box.minX() >= screen.minX() && box.minY() >= screen.minY() &&
                        box.maxX() <= screen.maxX() && box.maxY() <= screen.maxY())
                << text << " off the screen";
            for (std::size_t k = i + 1; k < labels.size(); ++k)
                EXPECT_FALSE(near(box, labels[k].bounds, gap))
                    << text << " runs into " << labels[k].label.text().toStdString();
            for (const Rect& corner : corners)
                EXPECT_FALSE(near(box, corner, gap)) << text << " on a corner's scale bar or cross";
        }
        placed += labels.size();
    }
    EXPECT_GE(placed, 3 * std::size(cases)) << "labels are still shown";
}

// While the view moves within the grid's reach (a margin of tiles around it), the lines worked out
// after every scroll are the same lines, point by point, so the grid tiles around the view painted
// in idle turns stay current and scrolls by less than a tile paint none; the labels follow the
// view. A scroll past the margin makes a new reach around the view.
TEST(CanvasViewWcs, GridLinesStayTheSameWhileTheViewMovesWithinTheirReach) {
    const auto wcs = test::tanWCS(30, 20);
    ASSERT_TRUE(wcs);
    auto view = makeView({800, 600});
    view->setImage(filled(4000, 3000, Qt::black));
    view->setOverlayObjectType(view->overlayObjectType() | 0xF);
    QObject::connect(view.get(), &CanvasView::visibleImageBoundsChange, view.get(), [&](Rect) {
        view->reloadWCSData(wcs.get(), {4000, 3000});
    });
    view->setMagnification(1);
    ASSERT_TRUE(view->usesCatalogSheet());
    view->horizontalScrollBar()->setValue(1000);
    view->verticalScrollBar()->setValue(800);
    (void)paint(*view);
    auto idle = [&] {
        for (int turn = 0; turn < 10000 && view->prefetchTiles(std::chrono::microseconds(0)); ++turn)
            QApplication::processEvents();
        view->finishTiles();
    };
    idle();
    Rect reach = view->gridReach();
    std::vector<QPainterPath> lines = view->bezierPaths();
    ASSERT_GE(lines.size(), 6u);
    const double hold = CanvasView::gridHoldTiles * OverlayTiles::tileSize / double(view->magnification());
    auto within = [](Rect outer, Rect inner, double margin) {
        return outer.minX() <= inner.minX() - margin && outer.minY() <= inner.minY() - margin &&
               outer.maxX() >= inner.maxX() + margin && outer.maxY() >= inner.maxY() + margin;
    };
    // The labels the layer shows (it leaves out those that would cover others) are labels of the
    // lines cut to the visible part: none of a line in the margin.
    auto expectLabelsOfTheView = [&] {
        QStringList expected;
        const auto grid = wcsGrid(*wcs, {4000, 3000}, view->wcsOverlayView());
        ASSERT_TRUE(grid);
        for (const GridLabel& label : grid->labels)
            expected << label.text;
        int shown = 0;
        for (const LabelMarker& marker : view->layer(CanvasLayer::WcsOverlay).layer.labels()) {
            EXPECT_TRUE(expected.contains(marker.label.text())) << marker.label.text().toStdString();
            ++shown;
        }
        EXPECT_GE(shown, 3);
    };
    expectLabelsOfTheView();
    int kept = 0;
    for (int step = 1; step <= 8; ++step) {
        SCOPED_TRACE(step);
        const std::uint64_t painted = view->gridTiles().paintedInDrawCount();
        view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->value() + 30);
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 20);
        (void)paint(*view);
        const Rect visible = view->visibleImageBounds();
        ASSERT_TRUE(within(view->gridReach(), visible, hold));
        if (within(reach, visible, hold)) {
            ++kept;
            EXPECT_EQ(view->gridReach(), reach);
            ASSERT_EQ(view->bezierPaths().size(), lines.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const QPainterPath& a = view->bezierPaths()[i];
                const QPainterPath& b = lines[i];
                ASSERT_EQ(a.elementCount(), b.elementCount()) << i;
                for (int k = 0; k < a.elementCount(); ++k) {
                    EXPECT_EQ(a.elementAt(k).x, b.elementAt(k).x) << i << " " << k;
                    EXPECT_EQ(a.elementAt(k).y, b.elementAt(k).y) << i << " " << k;
                }
            }
            EXPECT_EQ(view->gridTiles().paintedInDrawCount(), painted);
        } else {
            reach = view->gridReach();
            lines = view->bezierPaths();
        }
        expectLabelsOfTheView();
        idle();
    }
    EXPECT_GE(kept, 4);
    // Far beyond the margin: a new reach around the view.
    view->horizontalScrollBar()->setValue(0);
    (void)paint(*view);
    const Rect visible = view->visibleImageBounds();
    const Rect now = view->gridReach();
    EXPECT_FALSE(now == reach);
    EXPECT_TRUE(within(now, visible, hold));
    EXPECT_GE(view->bezierPaths().size(), 6u);
    expectLabelsOfTheView();
}

} // namespace
} // namespace nl::canvas
