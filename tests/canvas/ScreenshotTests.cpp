// Windows on a virtual X display (run by the canvas_screenshots test under xvfb-run), grabbed from
// the screen and checked at known pixels: one overlay with all fourteen catalog symbols with labels
// and every marker kind, a canvas view showing an image with two crosses, and a plate-solved frame
// with its coordinate grid, scale bar and orientation.

#include "TanHeaders.h"
#include "canvas/CanvasView.h"
#include "canvas/overlays/OverlayLayer.h"
#include "support/Screenshots.h"

#include <cmath>

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

class OverlayView : public QWidget {
public:
    OverlayLayer layer;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(20, 24, 32));
        layer.paint(painter);
    }
};

constexpr int width = 560;
constexpr int height = 360;

TEST(Screenshot, OverlayOnARealDisplay) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    OverlayView view;
    view.setWindowTitle(QStringLiteral("Overlay"));
    view.setFixedSize(width, height);
    OverlayLayer& layer = view.layer;
    layer.setSize({width, height});
    layer.setSymbolMask(0x1FFF800);
    layer.setLabelMask(0x1FFF800);

    // Catalog symbols in two rows, each kind in a colour of its own, labelled with its name.
    const QColor colours[] = {QColor(255, 80, 80),   QColor(255, 160, 60),  QColor(240, 220, 60),
                              QColor(140, 230, 80),  QColor(60, 200, 120),  QColor(60, 220, 220),
                              QColor(80, 150, 255),  QColor(255, 255, 255), QColor(200, 120, 255),
                              QColor(255, 100, 200), QColor(255, 200, 150), QColor(180, 180, 120),
                              QColor(120, 255, 200), QColor(230, 230, 255)};
    const char* names[] = {"galaxy", "globular", "open",      "bright", "dark",  "planetary", "binary",
                           "star",   "variable", "exoplanet", "planet", "minor", "comet",     "quasar"};
    auto centre = [](int i) { return Point{50.0 + (i % 7) * 75, i < 7 ? 300.0 : 220.0}; };
    for (CatalogKind kind : allCatalogKinds) {
        const int i = static_cast<int>(kind);
        SymbolSize size{.r = 10, .r1 = 5, .r2 = 11, .a = 16, .b = 7, .pa = 30};
        layer.addCatalogObject(kind, centre(i), colours[i], size,
                               OverlayLabel::styled(QString::fromLatin1(names[i]), colours[i], 10));
    }

    // Markers along the bottom.
    QPainterPath grid;
    grid.moveTo(10, 150.5);
    grid.lineTo(550, 150.5);
    layer.addBezierPath({grid, 1}, QColor(120, 120, 255));
    // The clip rectangle (the picture on a canvas) holds the catalog rows too: it clips them.
    layer.setClipRect(Rect::make(10, 10, 540, 330));
    layer.setClipRectColor(QColor(255, 149, 0, 128));
    layer.addLabel({20, 160}, QColor(200, 200, 200), QStringLiteral("grid label"));
    layer.setPointSize({4, 4});
    layer.addPoint({40, 120}, Qt::magenta);
    layer.addRectangle(Rect::make(80, 100, 40, 30), Qt::cyan, QStringLiteral("rect"));
    layer.addCross({180.5, 120.5}, Qt::yellow, QStringLiteral("cross"));
    layer.addBox({250.5, 120.5}, Qt::yellow, QStringLiteral("box"));
    layer.addCentroid({320.5, 120.5}, 4, 8, 12, QStringLiteral("centroid"));
    layer.addReticle({440.5, 110.5}, Qt::green, 10, QStringLiteral("reticle"));
    layer.addMarquee(Rect::make(400, 80, 100, 60), QStringLiteral("marquee"));
    layer.addOrientation({80, 45}, Qt::white, {80, 75}, {80, 15}, {50, 45}, {110, 45});
    layer.addScale({200, 40}, Qt::white, 100, QStringLiteral("5′"));

    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(nl::test::waitUntilSettled(view));
    const QImage shot = nl::test::screenshot(view);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("canvas.png")));
    const double ratio = view.screen()->devicePixelRatio();
    ASSERT_EQ(shot.size(), view.size() * ratio);

    // The screen pixel under a layer point (y up).
    auto pixel = [&](double x, double y) {
        return shot.pixelColor(int(std::floor(x * ratio)), int(std::floor((height - y) * ratio)));
    };
    auto near = [](QColor got, QColor want) {
        return std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                   std::abs(got.blue() - want.blue()) <=
               12;
    };
    // Filled discs show their colour at their centres.
    for (CatalogKind kind : {CatalogKind::BinaryStar, CatalogKind::Star, CatalogKind::VariableStar,
                             CatalogKind::ExoplanetHostStar, CatalogKind::Planet, CatalogKind::MinorPlanet,
                             CatalogKind::Comet}) {
        const int i = static_cast<int>(kind);
        const Point p = centre(i);
        EXPECT_TRUE(near(pixel(p.x + 0.5, p.y + 0.5), colours[i])) << names[i];
    }
    // Outlines leave their centres bare and paint their edges.
    const QColor background(20, 24, 32);
    for (CatalogKind kind : {CatalogKind::OpenCluster, CatalogKind::BrightNebula, CatalogKind::DarkNebula,
                             CatalogKind::PlanetaryNebula}) {
        const int i = static_cast<int>(kind);
        const Point p = centre(i);
        EXPECT_TRUE(near(pixel(p.x + 3.5, p.y + 3.5), background)) << names[i];
        int painted = 0;
        for (int dy = -2; dy <= 2; ++dy)
            painted += near(pixel(p.x + 10, p.y + dy + 0.5), background) ? 0 : 1;
        EXPECT_GT(painted, 0) << names[i];
    }
    // The comet's tail runs to the upper right.
    const Point comet = centre(static_cast<int>(CatalogKind::Comet));
    EXPECT_TRUE(near(pixel(comet.x + 16, comet.y + 16), colours[static_cast<int>(CatalogKind::Comet)]));
    // Markers: the point's fill, the cross's black centre line, the box's orange.
    EXPECT_TRUE(near(pixel(41, 121), QColor(Qt::magenta)));
    EXPECT_TRUE(near(pixel(175, 120.5), QColor(Qt::black)));
    EXPECT_TRUE(near(pixel(175, 121.5), QColor(Qt::white)));
    EXPECT_TRUE(near(pixel(250.5 - 4, 120.5), QColor(255, 149, 0)));
}

TEST(Screenshot, CanvasViewOnARealDisplay) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    // A 400 × 300 image fitted into a view of 600 points' height, with a band of surround on
    // either side.
    CanvasView view;
    view.setSettings(CanvasSettings{.animationDisabled = true});
    view.setWindowTitle(QStringLiteral("Canvas"));
    view.setFixedSize(860, 600);
    const QColor imageColour(20, 40, 90);
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(imageColour);
    view.setImage(image);
    view.addCross({100.5, 100.5});
    view.addCross({300.5, 200.5});

    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(nl::test::waitUntilSettled(view));
    const QImage shot = nl::test::screenshot(view);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("canvas-view.png")));
    const double ratio = view.screen()->devicePixelRatio();
    ASSERT_EQ(shot.size(), view.size() * ratio);
    EXPECT_FLOAT_EQ(view.magnification(), float(2 * ratio)); // 600 points over 300 / s
    const double viewHeight = view.viewport()->height();

    auto pixel = [&](Point p) {
        return shot.pixelColor(int(std::floor(p.x * ratio)), int(std::floor((viewHeight - p.y) * ratio)));
    };
    auto near = [](QColor got, QColor want) {
        return std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                   std::abs(got.blue() - want.blue()) <=
               12;
    };
    // The image, away from the crosses.
    EXPECT_TRUE(near(pixel(view.convertPointFromImage({350, 50})), imageColour));
    // The surround beside it.
    EXPECT_TRUE(near(pixel({5, 300}), view.ultraDarkBackgroundColor()));
    // Each cross's number is written in orange to its right.
    for (Point cross : {Point{100.5, 100.5}, Point{300.5, 200.5}}) {
        const Point at = view.convertPointFromImage(cross);
        int orange = 0;
        for (double dx = 9; dx < 40; dx += 0.5)
            for (double dy = -6; dy < 14; dy += 0.5) {
                const QColor c = pixel({at.x + dx, at.y + dy});
                orange += c.red() > 200 && c.green() > 100 && c.green() < 190 && c.blue() < 70 ? 1 : 0;
            }
        EXPECT_GT(orange, 0) << cross.x;
        // The cross's white arm, left of its centre.
        int light = 0;
        for (double dy = -1.5; dy <= 1.5; dy += 0.5)
            light = std::max(light, pixel({at.x - 5, at.y + dy}).lightness());
        EXPECT_GT(light, 110) << cross.x; // the image is at 55
    }
}

TEST(Screenshot, PlateSolvedFrameWithGridScaleAndOrientation) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    // The 4000 × 3000 frame of 1″ per pixel on (30°, 20°), shown at magnification 1 around its
    // centre, dark gray, with grid paths and labels, scale bar and orientation on.
    const auto wcs = test::tanWCS(30, 20);
    ASSERT_TRUE(wcs);
    CanvasView view;
    view.setSettings(CanvasSettings{.animationDisabled = true});
    view.setWindowTitle(QStringLiteral("Plate-solved"));
    view.setFixedSize(700, 500);
    QImage image(4000, 3000, QImage::Format_RGB32);
    image.fill(QColor(30, 30, 30));
    view.setImage(image);
    view.setOverlayObjectType(view.overlayObjectType() | 0xF);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.setMagnification(1);
    const ViewGeometry& g = view.viewGeometry();
    view.setScrollOrigin({(g.document.width - g.clip.width) / 2, (g.document.height - g.clip.height) / 2});
    view.reloadWCSData(wcs.get(), {4000, 3000});
    ASSERT_TRUE(nl::test::waitUntilSettled(view));
    const QImage shot = nl::test::screenshot(view);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("canvas-wcs.png")));
    const double ratio = view.screen()->devicePixelRatio();
    const double viewHeight = view.viewport()->height();
    auto orange = [](QColor c) {
        return c.red() > 60 && c.red() > c.green() + 15 && c.green() > c.blue() + 10;
    };
    auto deviceOf = [&](Point viewPoint) {
        return QPoint(int(std::floor(viewPoint.x * ratio)),
                      int(std::floor((viewHeight - viewPoint.y) * ratio)));
    };
    // A meridian of the grid: its right ascension at the top of the visible part, worked out
    // through the WCS, runs down the image; orange lies within a device pixel of it in several
    // rows.
    const WcsOverlayView overlay = view.wcsOverlayView();
    const Point centre =
        *wcs->pixelToWorld(centredFromImage(view.convertPointToImage({g.clip.width / 2, g.clip.height / 2})));
    const Point step = wcsOptimalInterval(centre, *wcs, overlay);
    ASSERT_GT(step.x, 0);
    const double meridian = wcsAlignPoint(centre, step).x;
    int rowsOnMeridian = 0;
    for (double dec = centre.y - 0.05; dec <= centre.y + 0.05; dec += 0.01) {
        const auto centred = wcs->worldToPixel({meridian, dec});
        ASSERT_TRUE(centred);
        const Point at = view.convertPointFromImage(imageFromCentred(*centred));
        if (at.x < 5 || at.y < 40 || at.x > g.clip.width - 5 || at.y > g.clip.height - 40)
            continue;
        const QPoint d = deviceOf(at);
        bool found = false;
        for (int dx = -1; dx <= 1 && !found; ++dx)
            found = orange(shot.pixelColor(d.x() + dx, d.y()));
        rowsOnMeridian += found;
    }
    EXPECT_GE(rowsOnMeridian, 4);
    // The scale bar's two end ticks rise 5 points from its line at 8 + 2 above the viewport's
    // bottom; the line runs between them.
    const ScaleMarker& bar = *view.layer(CanvasLayer::WcsScale).layer.scale();
    const double x0 = 8 + bar.point.x + bar.label.width() + 4;
    for (double x : {x0, x0 + bar.r}) {
        int tick = 0;
        for (double y = 12; y <= 14.5; y += 0.5)
            for (int dx = -1; dx <= 1; ++dx)
                tick += orange(shot.pixelColor(deviceOf({x, y}).x() + dx, deviceOf({x, y}).y()));
        EXPECT_GT(tick, 0) << x;
    }
    EXPECT_TRUE(orange(shot.pixelColor(deviceOf({x0 + bar.r / 2, 10}))) ||
                orange(shot.pixelColor(deviceOf({x0 + bar.r / 2, 10.5}))));
    // Nothing orange well above the bar in the surround of its layer.
    EXPECT_FALSE(orange(shot.pixelColor(deviceOf({x0 + bar.r / 2, 20}))));
}

} // namespace
} // namespace nl::canvas
