// The canvas view on the offscreen platform (and again at a device pixel ratio of 2): what its
// paint shows at known pixels, the markers it hands to its layers, magnification and scrolling
// as events drive them, and the observation of its scroll bars.

#include "canvas/CanvasView.h"
#include "canvas/overlays/OverlayPainter.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/PixelBufferImages.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "support/sky/SkyFiles.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include <QApplication>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

int differingPixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

// A one-pixel checkerboard: white where x + y is even.
QImage checkerboard(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = (x + y) % 2 == 0 ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    }
    return image;
}

QImage filled(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A shown view of 400 × 300 points with no animation unless asked.
std::unique_ptr<CanvasView> makeView(bool animate = false) {
    auto view = std::make_unique<CanvasView>();
    view->setSettings(CanvasSettings{.animationDisabled = !animate});
    view->resize(400, 300);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    return view;
}

// What the viewport shows, in device pixels.
struct Shot {
    QImage image;
    double scale;
    double height; // of the viewport, points

    static Shot of(CanvasView& view) {
        QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const double scale = image.devicePixelRatio();
        return {image, scale, double(view.viewport()->height())};
    }
    // The device pixel under a view point (y up).
    QColor at(Point view) const {
        return image.pixelColor(int(std::floor(view.x * scale)), int(std::floor((height - view.y) * scale)));
    }
    QColor atDevice(int x, int y) const { return image.pixelColor(x, y); }
};

bool near(QColor got, QColor want, int tolerance = 3) {
    return std::abs(got.red() - want.red()) <= tolerance &&
           std::abs(got.green() - want.green()) <= tolerance &&
           std::abs(got.blue() - want.blue()) <= tolerance;
}

std::string describe(QColor c) {
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue()).toStdString();
}

TEST(CanvasView, MagnifiedPixelsAreBlocksOfTwentyDevicePixels) {
    auto view = makeView();
    view->setImage(checkerboard(64, 64));
    view->setMagnification(20);
    view->setScrollOrigin({3.3, 2.7}); // a sub-pixel origin must not move the blocks off the grid
    const Shot shot = Shot::of(*view);
    EXPECT_EQ(shot.scale, view->viewGeometry().scale);
    EXPECT_EQ(shot.scale, qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")).toDouble());
    // Image pixel (i, j) covers 20 × 20 device pixels starting where the view puts its corner.
    int checked = 0;
    for (int j = 0; j < 64; ++j) {
        for (int i = 0; i < 64; ++i) {
            const Rect r = view->viewGeometry().rectFromImage(Rect::make(i, j, 1, 1));
            const double left = r.minX() * shot.scale;
            const double top = (shot.height - r.maxY()) * shot.scale;
            EXPECT_NEAR(r.size.width * shot.scale, 20.0, 1e-9);
            if (left < 1 || top < 1 || left + 21 > shot.image.width() || top + 21 > shot.image.height())
                continue;
            const int x0 = int(std::lround(left));
            const int y0 = int(std::lround(top));
            const QColor want = (i + j) % 2 == 0 ? QColor(Qt::white) : QColor(Qt::black);
            for (auto [dx, dy] : {std::pair{0, 0}, {19, 0}, {0, 19}, {19, 19}, {10, 10}})
                ASSERT_TRUE(near(shot.atDevice(x0 + dx, y0 + dy), want))
                    << "pixel " << i << "," << j << " at device " << x0 + dx << "," << y0 + dy;
            // The next block over has the other colour.
            ASSERT_FALSE(near(shot.atDevice(x0 + 20, y0 + 10), want)) << i << "," << j;
            ++checked;
        }
    }
    EXPECT_GT(checked, 10);
}

TEST(CanvasView, ReducedViewsAverageThroughTheMipPyramid) {
    auto view = makeView();
    view->setImage(checkerboard(1024, 1024));
    view->setMagnification(0.25f);
    const Shot shot = Shot::of(*view);
    const Rect area = view->viewGeometry().imageArea();
    ASSERT_GT(area.size.width, 10);
    for (Point p : {Point{area.minX() + 5, area.minY() + 5},
                    Point{area.minX() + area.size.width / 2, area.minY() + area.size.height / 2}}) {
        const QColor got = shot.at(p);
        EXPECT_TRUE(near(got, QColor(128, 128, 128), 2)) << describe(got);
    }
}

TEST(MipPyramid, HalvesByBoxMeansAndStopsAtOnePixel) {
    QImage image(3, 2, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(0, 0, 0));
    image.setPixel(1, 0, qRgb(255, 10, 1));
    image.setPixel(0, 1, qRgb(255, 20, 2));
    image.setPixel(1, 1, qRgb(255, 30, 3));
    image.setPixel(2, 0, qRgb(9, 9, 9)); // the odd column is left out
    image.setPixel(2, 1, qRgb(9, 9, 9));
    MipPyramid pyramid(image);
    const QImage& half = pyramid.level(1);
    ASSERT_EQ(half.size(), QSize(1, 1));
    EXPECT_EQ(half.pixel(0, 0), qRgb(191, 15, 2));   // rounded means of the 2 × 2 block
    EXPECT_EQ(&pyramid.level(5), &pyramid.level(1)); // no level below one pixel
    EXPECT_EQ(MipPyramid::levelFor(1), 0);
    EXPECT_EQ(MipPyramid::levelFor(0.5f), 1);
    EXPECT_EQ(MipPyramid::levelFor(0.3f), 1);
    EXPECT_EQ(MipPyramid::levelFor(0.25f), 2);
    EXPECT_EQ(MipPyramid::levelFor(0.01f), 6);
    EXPECT_EQ(MipPyramid::levelFor(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(CanvasView, OpacityAndInversionPaintTheImageAndItsSurround) {
    struct Case {
        double opacity;
        bool inverted;
        QColor image; // of an image of colour (200, 100, 50)
        bool blackSurround;
    };
    const Case cases[] = {
        {1, false, QColor(200, 100, 50), false},
        {0.5, false, QColor(100, 50, 25), true},
        {1, true, QColor(55, 155, 205), false},
        {0.5, true, QColor(28, 78, 103), true},
    };
    for (const Case& c : cases) {
        auto view = makeView();
        view->setImage(filled(40, 30, QColor(200, 100, 50)));
        view->setMagnificationType(0);
        view->setMagnification(1);
        view->setOpacity(c.opacity);
        view->setInverted(c.inverted);
        const Shot shot = Shot::of(*view);
        const Rect area = view->viewGeometry().imageArea();
        const Point inside{area.minX() + area.size.width / 2, area.minY() + area.size.height / 2};
        EXPECT_TRUE(near(shot.at(inside), c.image, 2))
            << c.opacity << " " << c.inverted << ": " << describe(shot.at(inside));
        const QColor surround = c.blackSurround ? QColor(Qt::black) : view->ultraDarkBackgroundColor();
        EXPECT_TRUE(near(shot.at({2, 2}), surround, 0)) << describe(shot.at({2, 2}));
        EXPECT_EQ(view->surroundColor(), surround);
    }
}

TEST(CanvasView, WithoutAnImageOnlyTheSurroundShows) {
    auto view = makeView();
    view->setImage(filled(40, 30, Qt::white));
    const Rect area = view->viewGeometry().imageArea();
    const Point inside{area.minX() + area.size.width / 2, area.minY() + area.size.height / 2};
    EXPECT_TRUE(near(Shot::of(*view).at(inside), Qt::white));
    view->setImage(QImage());
    EXPECT_TRUE(near(Shot::of(*view).at(inside), view->ultraDarkBackgroundColor(), 0));
    // The document keeps its size: the next image of that size shows in the same place.
    EXPECT_EQ(view->viewGeometry().imageArea(), area);
}

TEST(CanvasView, DefectAndMaskImagesShowAboveTheImage) {
    auto view = makeView();
    view->setImage(filled(40, 30, Qt::white));
    view->setMagnification(4);
    QImage defect(40, 30, QImage::Format_ARGB32);
    defect.fill(Qt::transparent);
    defect.setPixelColor(10, 10, Qt::red);
    view->setDefectImage(defect);
    QImage mask(40, 30, QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    mask.setPixelColor(20, 10, QColor(0, 0, 255));
    view->setMaskImage(mask);
    view->setDebugImage(filled(40, 30, Qt::green)); // held, never drawn
    const Shot shot = Shot::of(*view);
    auto centreOf = [&](int i, int j) { return view->convertPointFromImage({i + 0.5, j + 0.5}); };
    EXPECT_TRUE(near(shot.at(centreOf(10, 10)), Qt::red));
    EXPECT_TRUE(near(shot.at(centreOf(20, 10)), QColor(0, 0, 255)));
    EXPECT_TRUE(near(shot.at(centreOf(30, 20)), Qt::white));
}

// The label texts the marker layer holds for its crosses.
QStringList crossLabels(const CanvasView& view) {
    QStringList labels;
    for (const PositionMarker& cross : view.layer(CanvasLayer::Markers).layer.crosses())
        labels << (cross.label ? cross.label->text() : QString());
    return labels;
}

TEST(CanvasView, CrossesAreNumberedAfreshAfterARewrite) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::gray));
    view->addCross({10, 10});
    view->addCross({20, 20});
    view->addCross({30, 30});
    EXPECT_TRUE(crossLabels(*view).isEmpty()); // adding does not draw
    view->drawMarkers();
    EXPECT_EQ(crossLabels(*view),
              (QStringList{QStringLiteral("❨1❩"), QStringLiteral("❨2❩"), QStringLiteral("❨3❩")}));

    // Remove the first, move the last.
    view->enumerateCrosses([](std::size_t i, Point p, bool& remove) {
        remove = i == 0;
        return i == 2 ? Point{35, 36} : p;
    });
    view->drawMarkers();
    EXPECT_EQ(crossLabels(*view), (QStringList{QStringLiteral("❨1❩"), QStringLiteral("❨2❩")}));
    const PlacedOverlay& markers = view->layer(CanvasLayer::Markers);
    const auto& crosses = markers.layer.crosses();
    const Point o = markers.origin();
    for (auto [index, image] : {std::pair<std::size_t, Point>{0, {20, 20}}, {1, {35, 36}}}) {
        const Point view_ = view->convertPointFromImage(image);
        EXPECT_NEAR(crosses[index].point.x, view_.x - o.x, 1e-9);
        EXPECT_NEAR(crosses[index].point.y, view_.y - o.y, 1e-9);
    }
    EXPECT_EQ(crosses[0].color, systemOrangeColor());

    // Boxes keep their labels through a rewrite.
    view->addBox({5, 5}, QStringLiteral("HD 1"));
    view->addBox({6, 6});
    view->enumerateBoxes([](std::size_t, Point p, bool&) { return Point{p.x + 1, p.y}; });
    ASSERT_EQ(view->boxes().size(), 2u);
    EXPECT_EQ(view->boxes()[0].label, QStringLiteral("HD 1"));
    EXPECT_EQ(view->boxes()[0].point, (Point{6, 5}));
    EXPECT_FALSE(view->boxes()[1].label.has_value());
}

TEST(CanvasView, HiddenKindsAreNotHandedToTheLayers) {
    struct Kind {
        const char* name;
        std::uint64_t bit;
        void (CanvasView::*hide)(bool);
        std::size_t (*count)(const CanvasView&);
    };
    auto markers = [](const CanvasView& v) -> const OverlayLayer& {
        return v.layer(CanvasLayer::Markers).layer;
    };
    static auto markersOf = markers;
    const Kind kinds[] = {
        {"crosses", OverlayObjectType::Crosses, &CanvasView::setHideCrosses,
         [](const CanvasView& v) { return markersOf(v).crosses().size(); }},
        {"boxes", OverlayObjectType::Boxes, &CanvasView::setHideBoxes,
         [](const CanvasView& v) { return markersOf(v).boxes().size(); }},
        {"rectangles", OverlayObjectType::Rectangles, &CanvasView::setHideRectangles,
         [](const CanvasView& v) { return markersOf(v).rectangles().size(); }},
        {"marquee", OverlayObjectType::Marquee, &CanvasView::setHideMarquee,
         [](const CanvasView& v) { return markersOf(v).marquees().size(); }},
        {"reticle", OverlayObjectType::Reticle, &CanvasView::setHideReticles,
         [](const CanvasView& v) { return v.layer(CanvasLayer::Reticle).layer.reticles().size(); }},
    };
    for (const Kind& kind : kinds) {
        for (bool byFlag : {false, true}) {
            auto view = makeView();
            view->setImage(filled(200, 100, Qt::gray));
            view->addCross({10, 10});
            view->addBox({20, 20}, QStringLiteral("box"));
            view->addRectangle(Rect::make(30, 30, 10, 5), QStringLiteral("rect"));
            view->setMarquee(Rect::make(40, 40, 20, 10));
            view->addReticle({50, 50}, 8, QStringLiteral("M 31"));
            if (byFlag)
                (view.get()->*kind.hide)(true);
            else
                view->setOverlayObjectType(0xFBFFF0 & ~kind.bit);
            view->drawMarkers();
            view->drawObjectMarkers();
            for (const Kind& other : kinds)
                EXPECT_EQ(other.count(*view), &other == &kind ? 0u : 1u)
                    << kind.name << (byFlag ? " hidden by its flag" : " hidden by its bit") << ": "
                    << other.name;
            EXPECT_TRUE(view->hasCrosses());
        }
    }
}

TEST(CanvasView, AMarqueeWithoutWidthAloneHidesTheMarkerLayer) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::gray));
    view->setMarquee(Rect::make(40, 40, 0, 10));
    view->drawMarkers();
    EXPECT_TRUE(view->layer(CanvasLayer::Markers).hidden);
    EXPECT_TRUE(view->layer(CanvasLayer::Markers).layer.marquees().empty());
    view->setMarquee(Rect::make(40, 40, 5, 10));
    view->drawMarkers();
    EXPECT_FALSE(view->layer(CanvasLayer::Markers).hidden);
}

TEST(CanvasView, TheReticleAndItsLabelSitOnTheObject) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::gray));
    view->setMagnification(2);
    view->addReticle({50, 40}, 9, QStringLiteral("NGC 7000"));
    view->drawObjectMarkers();
    const PlacedOverlay& reticle = view->layer(CanvasLayer::Reticle);
    const PlacedOverlay& label = view->layer(CanvasLayer::ReticleLabel);
    const Point at = view->convertPointFromImage({50, 40});
    EXPECT_EQ(reticle.position, at);
    EXPECT_EQ(label.position, at);
    ASSERT_EQ(reticle.layer.reticles().size(), 1u);
    EXPECT_EQ(reticle.layer.reticles()[0].point, (Point{32, 32})); // the layer's centre
    EXPECT_EQ(reticle.layer.reticles()[0].r, 9);
    ASSERT_EQ(label.layer.labels().size(), 1u);
    EXPECT_EQ(label.layer.labels()[0].point, (Point{12, 12}));
    EXPECT_EQ(label.layer.labels()[0].label.text(), QStringLiteral("NGC 7000"));
    EXPECT_TRUE(label.layer.labels()[0].label.font().bold());
    view->removeReticle();
    view->drawObjectMarkers();
    EXPECT_TRUE(view->layer(CanvasLayer::Reticle).hidden);
    EXPECT_TRUE(view->layer(CanvasLayer::ReticleLabel).hidden);
}

TEST(CanvasView, AdjustColorDimsInvertedOverlays) {
    struct Case {
        QColor color;
        double alpha;
        bool inverted;
        QColor want;
    };
    const QColor orange = systemOrangeColor();
    QColor orangeDim =
        QColor::fromHsvF(orange.hsvHueF(), orange.hsvSaturationF(), orange.valueF() * 0.65f, 0.5f);
    QColor halfOrange = orange;
    halfOrange.setAlphaF(0.5f);
    const Case cases[] = {
        {orange, 0.5, false, halfOrange},
        {orange, 0.5, true, orangeDim},
        {QColor(255, 255, 255), 1, true, QColor::fromHsvF(-1, 0, 0.65f, 1)}, // grey keeps no hue
        {QColor(0, 0, 255, 128), 0.5, true, QColor::fromHsvF(240 / 360.0f, 1, 0.65f, (128 / 255.0f) * 0.5f)},
    };
    auto view = makeView();
    for (const Case& c : cases) {
        view->setInverted(c.inverted);
        const QColor got = view->adjustColor(c.color, c.alpha);
        EXPECT_NEAR(got.redF(), c.want.redF(), 1e-3) << describe(c.color);
        EXPECT_NEAR(got.greenF(), c.want.greenF(), 1e-3);
        EXPECT_NEAR(got.blueF(), c.want.blueF(), 1e-3);
        EXPECT_NEAR(got.alphaF(), c.want.alphaF(), 1e-3);
    }
    view->setInverted(true);
    EXPECT_NEAR(view->adjustColor(orange, 0.5).valueF(), orange.valueF() * 0.65, 2e-3);
    EXPECT_NEAR(view->adjustColor(orange, 0.5).hsvHueF(), orange.hsvHueF(), 2e-3);
}

TEST(CanvasView, MarkersCastAShadowCloseBy) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::white));
    view->setMagnification(2);
    view->addRectangle(Rect::make(20, 20, 40, 30));
    const Shot shot = Shot::of(*view);
    const Rect r = view->convertRectFromImage(Rect::make(20, 20, 40, 30));
    const double y = r.minY() + r.size.height / 2;
    // The orange line keeps red at 255; only the black shadow lowers it, and only near the line.
    EXPECT_LT(shot.at({r.minX() - 1.0, y}).red(), 250) << describe(shot.at({r.minX() - 1.0, y}));
    EXPECT_EQ(shot.at({r.minX() - 6, y}).red(), 255);
    EXPECT_EQ(shot.at({r.minX() + 6, y}).red(), 255);
}

TEST(CanvasView, KeptLayerPicturesFollowEveryChange) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::white));
    view->setMagnification(2);
    (void)Shot::of(*view);
    // A change of the WCS layer's content, of the markers, and of the image under them.
    const Rect area = view->viewGeometry().imageArea();
    OverlayLayer& wcs = view->overlay(CanvasLayer::WcsOverlay);
    wcs.addPoint({20, 20}, Qt::magenta); // filled, one image pixel or one point across
    const Point point{area.minX() + 20.5, area.minY() + 20.5};
    Shot shot = Shot::of(*view);
    EXPECT_TRUE(near(shot.at(point), Qt::magenta)) << describe(shot.at(point));
    view->addRectangle(Rect::make(50, 30, 20, 10));
    shot = Shot::of(*view);
    const Rect r = view->convertRectFromImage(Rect::make(50, 30, 20, 10));
    EXPECT_LT(shot.at({r.minX() - 1.0, r.minY() + r.size.height / 2}).red(), 250);
    EXPECT_TRUE(near(shot.at(point), Qt::magenta));
    view->setImage(filled(200, 100, Qt::black));
    shot = Shot::of(*view);
    EXPECT_TRUE(near(shot.at(point), Qt::magenta));
    EXPECT_TRUE(near(shot.at({area.minX() + 100, area.minY() + 60}), Qt::black));
    // A change made through a reference kept from before.
    wcs.removeAllPoints();
    view->overlay(CanvasLayer::WcsOverlay);
    shot = Shot::of(*view);
    EXPECT_TRUE(near(shot.at(point), Qt::black)) << describe(shot.at(point));
}

TEST(CanvasView, TheReticleBlinksAndMarkersGlowUnlessAnimationIsOff) {
    for (bool animate : {true, false}) {
        auto view = makeView(animate);
        view->setImage(filled(200, 100, Qt::gray));
        view->addCross({10, 10});
        view->addReticle({50, 50}, 8);
        (void)Shot::of(*view); // one paint
        EXPECT_EQ(view->isBlinking(), animate);
        EXPECT_EQ(view->isGlowing(), animate);
        if (!animate) {
            EXPECT_EQ(view->layer(CanvasLayer::Reticle).opacity, 1);
            EXPECT_EQ(view->layer(CanvasLayer::Markers).opacity, 1);
        }
    }
}

TEST(CanvasView, AnimationFramesRepaintOnlyTheAnimatedLayers) {
    auto view = makeView(true);
    view->setImage(filled(200, 100, QColor(10, 20, 30)));
    view->setMagnification(2);
    view->addCross({100, 50});
    (void)Shot::of(*view);
    ASSERT_TRUE(view->isGlowing());
    // Frames come at most 30 times a second and keep the picture under the markers.
    QTest::qWait(200);
    const Shot later = Shot::of(*view);
    const Point image = view->convertPointFromImage({20, 20});
    EXPECT_TRUE(near(later.at(image), QColor(10, 20, 30)));
}

TEST(CanvasView, NonFiniteMagnificationsAreIgnored) {
    auto view = makeView();
    view->setImage(filled(400, 300, Qt::gray));
    view->setMagnification(1.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float m : {nan, inf, -inf}) {
        view->setMagnification(m);
        view->magnifyAbout(m, QPointF(10, 10));
        QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2,
                                  QPointF(20, 20), QPointF(20, 20), QPointF(20, 20), double(m), QPointF());
        QApplication::sendEvent(view->viewport(), &pinch);
        EXPECT_EQ(view->magnification(), 1.5f) << m;
    }
    for (auto [asked, got] : {std::pair{1e9f, 20.0f}, {0.0f, 0.01f}, {-3.0f, 0.01f}}) {
        view->setMagnification(asked);
        EXPECT_EQ(view->magnification(), got) << asked;
        EXPECT_TRUE(std::isfinite(view->scrollOrigin().x));
    }
}

TEST(CanvasView, FitFollowsTheViewUntilMagnifiedByHand) {
    auto view = makeView();
    EXPECT_EQ(view->magnificationType(), 1);
    view->setImage(filled(800, 600, Qt::gray));
    const double s = view->viewGeometry().scale;
    EXPECT_FLOAT_EQ(view->magnification(), float(std::min(view->viewport()->width() / (800 / s),
                                                          view->viewport()->height() / (600 / s))));
    view->resize(200, 300);
    QApplication::processEvents();
    const float fitted = view->magnification();
    EXPECT_FLOAT_EQ(fitted, float(view->viewGeometry().frame.width / (800 / s)));
    view->setMagnification(0.7f);
    EXPECT_EQ(view->magnificationType(), 0);
    view->resize(400, 300);
    QApplication::processEvents();
    EXPECT_EQ(view->magnification(), 0.7f);
}

// A light of a real camera's size (4656 × 3520, a common astronomy sensor): made by the synthetic
// sky, written by the program's FITS writer, read back as an import reads it, and stretched
// linearly onto gray between its darkest sample and a little above the sky.
const QImage& realFrame() {
    static const QImage frame = [] {
        const auto generator = test::sky::typicalGenerator(4656, 3520, 29);
        const test::sky::Frame light =
            generator.generate(test::sky::frameSpec(test::sky::FrameKind::Light, 120));
        auto image = MOImage::initWithLayerType(1, std::uint64_t(light.width), std::uint64_t(light.height),
                                                [&](std::int64_t x, std::int64_t y, float* sample) {
                                                    *sample = float(light.at(x, y)) / 65535.0f;
                                                });
        QTemporaryDir dir;
        const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("light.fits")));
        const auto written = ImageDocument::initWithImage(image)->writeToURL(url, NLITypeIdentifierFITS);
        EXPECT_TRUE(written) << (written ? "" : written.error().localizedDescription().toStdString());
        const auto read = ImageDocument::initWithContentsOfURL(url, NLITypeIdentifierFITS);
        EXPECT_TRUE(read) << (read ? "" : read.error().localizedDescription().toStdString());
        if (!read)
            return QImage();
        const auto buffer = (*read)->image()->layers().front()->channels().front()->pixelBuffer();
        std::vector<float> samples;
        {
            const PixelBuffer::ReadLock lock(*buffer);
            const float* data = buffer->data();
            samples.assign(data, data + buffer->count());
        }
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        const float sky = samples[samples.size() / 2];
        const float darkest = *std::min_element(samples.begin(), samples.end());
        const auto gray = pixel_buffer_images::newGrayscaleImage(*buffer, darkest, sky + 4 * (sky - darkest));
        EXPECT_TRUE(gray);
        return gray ? gray->convertToFormat(QImage::Format_RGB32) : QImage();
    }();
    return frame;
}

// What the view shows at a grid of device pixels, each against the frame's pixel under it, where
// one frame pixel covers several device pixels (magnification above 1: nearest, so exact). Device
// pixels within 0.05 of a frame pixel's edge are left out. The number of pixels compared.
int expectShowsFramePixels(CanvasView& view, const QImage& frame, const char* step) {
    const Shot shot = Shot::of(view);
    const ViewGeometry& g = view.viewGeometry();
    int compared = 0;
    for (int i = 1; i < 12; ++i)
        for (int j = 1; j < 9; ++j) {
            const int dx = int(shot.image.width() * i / 12);
            const int dy = int(shot.image.height() * j / 9);
            const Point widget{(dx + 0.5) / shot.scale, (dy + 0.5) / shot.scale};
            const Point image = view.convertPointToImage(g.fromWidget(widget));
            const double fx = image.x - std::floor(image.x);
            const double fy = image.y - std::floor(image.y);
            if (image.x < 0 || image.y < 0 || image.x >= frame.width() || image.y >= frame.height() ||
                fx < 0.05 || fx > 0.95 || fy < 0.05 || fy > 0.95)
                continue;
            const QColor want = frame.pixelColor(int(image.x), int(image.y));
            const QColor got = shot.atDevice(dx, dy);
            EXPECT_EQ(got, want) << step << ": device (" << dx << ", " << dy << ") image (" << image.x << ", "
                                 << image.y << ")";
            ++compared;
        }
    return compared;
}

TEST(CanvasView, AScriptedViewScrollsAndZoomsARealFrame) {
    const QImage& frame = realFrame();
    ASSERT_FALSE(frame.isNull());
    auto view = makeView();
    QSignalSpy bounds(view.get(), &CanvasView::visibleImageBoundsChange);
    QSignalSpy magnification(view.get(), &CanvasView::magnificationChanged);
    view->setImage(frame);
    // Fitted: the whole frame, centred.
    const Rect all = view->visibleImageBounds();
    EXPECT_LE(all.minX(), 0);
    EXPECT_LE(all.minY(), 0);
    EXPECT_GE(all.maxX(), 4656);
    EXPECT_GE(all.maxY(), 3520);
    EXPECT_LT(view->magnification(), 0.2f);

    // Ctrl+wheel magnifies about the pointer: the frame point under it stays (once the frame
    // fills the view, so that no centring moves it).
    view->setMagnification(0.5f);
    view->setScrollOrigin({1500, 1100});
    const QPointF pointer(120, 90);
    const ViewGeometry& g = view->viewGeometry();
    const Point before = view->convertPointToImage(g.fromWidget({pointer.x(), pointer.y()}));
    for (int i = 0; i < 12; ++i) {
        QWheelEvent wheel(pointer, view->viewport()->mapToGlobal(pointer), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
    }
    EXPECT_EQ(view->magnificationType(), 0);
    EXPECT_GT(view->magnification(), 3.0f);
    const Point after = view->convertPointToImage(g.fromWidget({pointer.x(), pointer.y()}));
    EXPECT_NEAR(after.x, before.x, 0.5);
    EXPECT_NEAR(after.y, before.y, 0.5);
    EXPECT_GE(magnification.count(), 12);
    EXPECT_GT(expectShowsFramePixels(*view, frame, "zoomed"), 40);

    // The wheel scrolls down; the scroll bars show where.
    const Rect zoomed = view->visibleImageBounds();
    bounds.clear();
    for (int i = 0; i < 3; ++i) {
        QWheelEvent wheel(pointer, view->viewport()->mapToGlobal(pointer), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
    }
    ASSERT_GE(bounds.count(), 3);
    const Rect scrolled = bounds.last().first().value<Rect>();
    EXPECT_GT(scrolled.minY(), zoomed.minY());
    EXPECT_EQ(scrolled.minX(), zoomed.minX());
    EXPECT_GT(expectShowsFramePixels(*view, frame, "scrolled"), 40);

    // A pinch magnifies further about its centre.
    const QPointF centre(200, 150);
    const float m = view->magnification();
    for (Qt::NativeGestureType type : {Qt::BeginNativeGesture, Qt::ZoomNativeGesture, Qt::EndNativeGesture}) {
        QNativeGestureEvent pinch(
            type, QPointingDevice::primaryPointingDevice(), 2, centre, view->viewport()->mapToGlobal(centre),
            view->viewport()->mapToGlobal(centre), type == Qt::ZoomNativeGesture ? 1.0 : 0.0, QPointF(), 0);
        QApplication::sendEvent(view->viewport(), &pinch);
    }
    EXPECT_FLOAT_EQ(view->magnification(), 2 * m);
    EXPECT_GT(expectShowsFramePixels(*view, frame, "pinched"), 40);

    // Dragging both bars to their ends shows the frame's lower-right corner at the viewport's.
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->maximum());
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    const Rect corner = view->visibleImageBounds();
    EXPECT_NEAR(corner.maxX(), 4656, 1.5);
    EXPECT_NEAR(corner.maxY(), 3520, 1.5);
    EXPECT_GT(expectShowsFramePixels(*view, frame, "corner"), 40);
    const Shot shot = Shot::of(*view);
    EXPECT_EQ(shot.atDevice(shot.image.width() - 1, shot.image.height() - 1), frame.pixelColor(4655, 3519));
}

// Labelled catalog objects of every kind over a 1200 × 900 image, all of them shown.
void addCatalogField(CanvasView& view) {
    std::mt19937 random(9);
    std::uniform_real_distribution<double> x(0, 1200);
    std::uniform_real_distribution<double> y(0, 900);
    std::uniform_real_distribution<double> r(1, 6);
    view.setOverlayObjectType(view.overlayObjectType() | 0x1FFF800);
    view.setSymbolMask(0x1FFF800);
    view.setLabelMask(0x1FFF800);
    int i = 0;
    for (int round = 0; round < 8; ++round) {
        for (CatalogKind kind : allCatalogKinds) {
            OverlayObject object;
            object.type = overlayObjectType(kind);
            object.point = {x(random), y(random)};
            object.r = object.r2 = r(random);
            object.r1 = object.r * 0.6;
            object.a = object.r * 1.5;
            object.b = object.r * 0.8;
            object.pa = 10.0 * i;
            object.mag = 5 + (i % 10);
            object.label = OverlayLabel::styled(QStringLiteral("NGC %1").arg(i), Qt::yellow, 10);
            view.addOverlayObject(std::move(object));
            ++i;
        }
    }
}

// The viewport as painted, against the same view painted without catalog kinds with the catalog
// sheet drawn straight over it (the whole sheet in one pass, no tiles) where the view puts it.
// Switching the kinds off and on again fills the sheet anew.
void expectCatalogSheetDrawnAsStraight(CanvasView& view, const char* what) {
    SCOPED_TRACE(what);
    const QImage shown =
        view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_TRUE(view.usesCatalogSheet());
    const OverlayLayer sheet = view.catalogOverlay();
    const QPoint origin = view.catalogSheetOrigin();
    const QPointF phase = view.catalogSheetPhase();
    const double s = shown.devicePixelRatio();
    const std::uint64_t kinds = view.overlayObjectType();
    view.setOverlayObjectType(kinds & ~std::uint64_t(0x1FFF800));
    QImage expected = view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    view.setOverlayObjectType(kinds);
    view.markForDisplay();
    {
        QImage straight(expected.size(), QImage::Format_ARGB32_Premultiplied);
        straight.fill(Qt::transparent);
        {
            QPainter painter(&straight);
            painter.translate(QPointF(origin) + phase);
            painter.scale(s, s);
            sheet.paint(painter);
        }
        // The catalog objects end at the edge of the picture.
        const Rect area = view.viewGeometry().toWidget(view.viewGeometry().imageArea());
        const QRectF picture(area.origin.x, area.origin.y, area.size.width, area.size.height);
        const QRect device = QRectF(picture.topLeft() * s, picture.size() * s).toAlignedRect();
        expected.setDevicePixelRatio(1);
        QPainter painter(&expected);
        painter.setClipRect(device);
        painter.drawImage(0, 0, straight);
    }
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(differingPixels(shown, expected), 0);
    int symbols = 0;
    for (CatalogKind kind : allCatalogKinds)
        symbols += int(sheet.catalogObjects(kind).size());
    EXPECT_GT(symbols, 10);
}

// Scrolls through places at fit and at magnifications 1, 4 and 20, the first place of each
// visited again last. Back there the tiles are kept: no tile of `tiles` is painted in the paint
// (the view's worker paints the rings around the places meanwhile). `scrolled`
// runs after each scroll, before the view draws; `check` after each magnification's places.
void scrollThroughPlaces(CanvasView& view, const OverlayTiles& tiles, const std::function<void()>& scrolled,
                         const std::function<void()>& check) {
    struct Case {
        float magnification;         // 0 fits
        std::vector<QPoint> scrolls; // scroll bar values, the first visited again last
    };
    const Case cases[] = {
        {0, {{0, 0}}},
        {1, {{100, 80}, {120, 80}, {140, 130}, {700, 500}, {100, 80}}},
        {4, {{2000, 1500}, {2013, 1500}, {2013, 1561}, {2300, 1700}, {2000, 1500}}},
        {20, {{10000, 7000}, {10040, 7000}, {10040, 7020}, {10000, 7000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magnification);
        if (c.magnification > 0)
            view.setMagnification(c.magnification);
        else
            view.setMagnificationType(1);
        for (std::size_t i = 0; i < c.scrolls.size(); ++i) {
            const std::uint64_t before = tiles.paintedInDrawCount();
            view.horizontalScrollBar()->setValue(c.scrolls[i].x());
            view.verticalScrollBar()->setValue(c.scrolls[i].y());
            scrolled();
            (void)view.viewport()->grab();
            if (i > 0 && c.scrolls[i] == c.scrolls[0]) {
                EXPECT_EQ(tiles.paintedInDrawCount(), before);
            }
        }
        check();
    }
}

TEST(CanvasView, CatalogTilesKeptWhileScrollingShowTheSheetDrawnStraight) {
    auto view = makeView();
    view->setImage(filled(1200, 900, QColor(40, 40, 40)));
    addCatalogField(*view);
    scrollThroughPlaces(
        *view, view->catalogTiles(), [] {},
        [&] { expectCatalogSheetDrawnAsStraight(*view, "after scrolling"); });
}

// Grid lines over the 1200 × 900 image as the controller hands them over (again after every
// scroll): meridians from above the image to below it and parallels across it, with a label each;
// `shift` moves the meridians. Cut to the view's grid reach, as the view cuts the grid it works
// out: meridians to their steps that cross it, lines beyond it left out, labels only for lines
// that reach the visible part.
enum class Cut { None, ToReach };
void handGrid(CanvasView& view, double shift = 0, Cut cut = Cut::None) {
    view.removeAllBezierPaths();
    view.removeAllLabels();
    const Rect visible = view.visibleImageBounds();
    const Rect reach = cut == Cut::ToReach ? view.gridReach() : Rect::make(-1e9, -1e9, 2e9, 2e9);
    auto meets = [](Rect r, double x0, double x1, double y0, double y1) {
        return x1 >= r.minX() && x0 <= r.maxX() && y1 >= r.minY() && y0 <= r.maxY();
    };
    for (int i = 0; i < 6; ++i) {
        const double x0 = 90 + i * 210 + shift;
        auto point = [&](int j) { return QPointF(x0 + 30 * std::sin(j * 0.3), -100 + j * 50); };
        QPainterPath meridian;
        for (int j = 1; j <= 22; ++j) {
            if (!meets(reach, x0 - 30, x0 + 30, point(j - 1).y(), point(j).y()))
                continue;
            if (meridian.isEmpty())
                meridian.moveTo(point(j - 1));
            meridian.lineTo(point(j));
        }
        if (meridian.isEmpty())
            continue;
        view.addBezierPath(meridian);
        if (cut == Cut::None || meets(visible, x0 - 30, x0 + 30, -100, 1000))
            view.addLabel({x0, 40}, QStringLiteral("%1h").arg(i));
    }
    for (int i = 0; i < 4; ++i) {
        const double y0 = 110 + i * 230;
        if (!meets(reach, -100, 1300, y0 - 30, y0 + 30))
            continue;
        QPainterPath parallel;
        parallel.moveTo(-100, y0);
        parallel.cubicTo(300, y0 + 60, 900, y0 - 60, 1300, y0);
        view.addBezierPath(parallel);
        if (cut == Cut::None || meets(visible, -100, 1300, y0 - 30, y0 + 30))
            view.addLabel({1100, y0}, QStringLiteral("+%1°").arg(i * 10));
    }
}

// The view shows the grid sheet and the catalog sheet drawn straight over the view without them: the
// grid within the WCS overlay layer (the visible image), the catalog objects within 64 points of it.
void expectSheetsDrawnAsStraight(CanvasView& view, const char* what) {
    SCOPED_TRACE(what);
    const QImage shown =
        view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_TRUE(view.usesCatalogSheet());
    const OverlayLayer grid = view.gridOverlay();
    const OverlayLayer sheet = view.catalogOverlay();
    const QPoint origin = view.catalogSheetOrigin();
    const QPointF phase = view.catalogSheetPhase();
    const double s = shown.devicePixelRatio();
    const std::uint64_t kinds = view.overlayObjectType();
    view.setOverlayObjectType(kinds & ~std::uint64_t(0x1FFF800 | OverlayObjectType::GridPaths));
    QImage expected = view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    view.setOverlayObjectType(kinds);
    view.markForDisplay();
    const Rect area = view.viewGeometry().toWidget(view.viewGeometry().imageArea());
    const QRectF inside(area.origin.x, area.origin.y, area.size.width, area.size.height);
    auto device = [s](const QRectF& r) { return QRectF(r.topLeft() * s, r.size() * s).toAlignedRect(); };
    expected.setDevicePixelRatio(1);
    for (const auto& [layer, clip] :
         {std::pair{&grid, device(inside)}, std::pair{&sheet, device(inside.adjusted(-64, -64, 64, 64))}}) {
        QImage straight(expected.size(), QImage::Format_ARGB32_Premultiplied);
        straight.fill(Qt::transparent);
        {
            QPainter painter(&straight);
            painter.translate(QPointF(origin) + phase);
            painter.scale(s, s);
            layer->paint(painter);
        }
        QPainter painter(&expected);
        painter.setClipRect(clip);
        painter.drawImage(0, 0, straight);
    }
    ASSERT_EQ(shown.size(), expected.size());
    EXPECT_EQ(differingPixels(shown, expected), 0);
    EXPECT_GT(grid.bezierPaths().size(), 5u);
}

TEST(CanvasView, GridTilesKeptWhileScrollingShowTheGridSheetDrawnStraight) {
    auto view = makeView();
    view->setImage(filled(1200, 900, QColor(40, 40, 40)));
    addCatalogField(*view);
    view->setOverlayObjectType((view->overlayObjectType() | OverlayObjectType::GridPaths) &
                               ~OverlayObjectType::GridLabels);
    handGrid(*view);
    scrollThroughPlaces(
        *view, view->gridTiles(), [&] { handGrid(*view); }, // the same lines again
        [&] { expectSheetsDrawnAsStraight(*view, "after scrolling"); });
    // Other lines: the tiles they reach anew are painted again, the sheet shows them.
    const std::uint64_t before = view->gridTiles().paintedCount();
    handGrid(*view, 17);
    (void)view->viewport()->grab();
    view->finishTiles(); // the worker paints the stale ones
    EXPECT_GT(view->gridTiles().paintedCount(), before);
    expectSheetsDrawnAsStraight(*view, "other lines");
    // Lines switched off leave the sheet empty.
    view->setOverlayObjectType(view->overlayObjectType() & ~OverlayObjectType::GridPaths);
    (void)view->viewport()->grab();
    EXPECT_TRUE(view->gridOverlay().bezierPaths().empty());
}

// With the grid labels and markers over the tiles: a view scrolled to a place shows what a new view
// put there at once shows. The scrolled view's worker (or, without one, its idle turns) paints the
// tiles around it after each paint, so that scrolls by less than a tile paint none in the paint:
// with the same whole lines handed over after every scroll, and with lines cut to the view's grid
// reach, which stays while the view moves within it (lines cut to the visible part alone would grow
// and shrink at the view's edges with every scroll, making the tiles there stale).
TEST(CanvasView, ScrolledViewWithOverlaysEqualsOneDrawnThereAtOnce) {
    for (const bool aside : {true, false})
        for (const Cut cut : {Cut::None, Cut::ToReach}) {
            SCOPED_TRACE(testing::Message()
                         << (aside ? "tiles painted aside" : "tiles painted on the GUI thread") << ", cut "
                         << int(cut));
            auto setUp = [cut](CanvasView& view) {
                view.setImage(filled(1200, 900, QColor(40, 40, 40)));
                addCatalogField(view);
                view.setOverlayObjectType(view.overlayObjectType() | OverlayObjectType::GridPaths |
                                          OverlayObjectType::GridLabels);
                handGrid(view, 0, cut);
                view.addCross({600, 450});
                view.addRectangle(Rect::make(500, 400, 60, 40), QStringLiteral("target"));
            };
            auto scrolled = makeView();
            scrolled->setTilesPaintedAside(aside);
            setUp(*scrolled);
            scrolled->setMagnification(2);
            const QPoint scrolls[] = {QPoint(300, 200), QPoint(340, 200), QPoint(340, 260), QPoint(900, 700),
                                      QPoint(500, 400), QPoint(530, 420), QPoint(560, 440)};
            Rect reach;
            for (std::size_t i = 0; i < std::size(scrolls); ++i) {
                SCOPED_TRACE(i);
                const std::uint64_t catalogBefore = scrolled->catalogTiles().paintedInDrawCount();
                const std::uint64_t gridBefore = scrolled->gridTiles().paintedInDrawCount();
                scrolled->horizontalScrollBar()->setValue(scrolls[i].x());
                scrolled->verticalScrollBar()->setValue(scrolls[i].y());
                handGrid(*scrolled, 0, cut);
                (void)scrolled->viewport()->grab();
                if (i == 1 || i == 2 || i == 5 || i == 6) {
                    // Within a tile of the place before: its ring was painted ahead.
                    EXPECT_EQ(scrolled->catalogTiles().paintedInDrawCount(), catalogBefore);
                    EXPECT_EQ(scrolled->gridTiles().paintedInDrawCount(), gridBefore);
                }
                if (cut == Cut::ToReach) {
                    // The reach holds the view with a margin of tiles; it stays while the view moves
                    // within that margin.
                    const Rect visible = scrolled->visibleImageBounds();
                    const Rect now = scrolled->gridReach();
                    const double hold = CanvasView::gridHoldTiles * OverlayTiles::tileSize /
                                        double(scrolled->magnification());
                    EXPECT_LE(now.minX(), visible.minX() - hold);
                    EXPECT_LE(now.minY(), visible.minY() - hold);
                    EXPECT_GE(now.maxX(), visible.maxX() + hold);
                    EXPECT_GE(now.maxY(), visible.maxY() + hold);
                    if (i == 1 || i == 2 || i == 5 || i == 6) {
                        EXPECT_EQ(now, reach);
                    }
                    reach = now;
                }
                // The idle turns until no tile around the view is left to paint (an expired budget
                // paints none and tells whether some are left); the worker until it has painted them.
                for (int turn = 0; turn < 10000 && scrolled->prefetchTiles(std::chrono::microseconds(0));
                     ++turn)
                    QApplication::processEvents();
                EXPECT_FALSE(scrolled->prefetchTiles(std::chrono::microseconds(0)));
                scrolled->finishTiles();
                QApplication::processEvents();
            }
            EXPECT_GT(scrolled->catalogTiles().prefetchedCount(), 0u);
            EXPECT_GT(scrolled->gridTiles().prefetchedCount(), 0u);
            auto atOnce = makeView();
            setUp(*atOnce);
            atOnce->setMagnification(2);
            (void)atOnce->viewport()->grab();
            QApplication::processEvents(); // lays out the scroll bars
            atOnce->setScrollOrigin(scrolled->scrollOrigin());
            ASSERT_EQ(atOnce->scrollOrigin().x, scrolled->scrollOrigin().x);
            ASSERT_EQ(atOnce->scrollOrigin().y, scrolled->scrollOrigin().y);
            handGrid(*atOnce, 0, cut); // its own reach: other lines' ends, beyond both views' margins
            // Put there by a step of at most a tile from where it was first shown (its scroll bars
            // laid out), it leaves the tiles the step brings into view to its worker and shows them
            // once they have arrived.
            (void)atOnce->viewport()->grab();
            atOnce->finishTiles();
            QApplication::processEvents();
            const QImage a = scrolled->viewport()->grab().toImage();
            const QImage b = atOnce->viewport()->grab().toImage();
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(differingPixels(a, b), 0);
            EXPECT_GT(scrolled->gridTiles().count(), 0u);
        }
}

// Counts the paints a widget gets.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// A step of a tile right after the view was shown, its worker held: the paint leaves the catalog
// tiles the step brings into view out, and the view is not painted again while the worker is held.
// Let go, the worker paints them and the view paints itself again when they arrive (nobody asks it
// to; also when an idle turn took them first), then showing what a view put there at once shows.
TEST(CanvasView, TilesAScrollStepLeavesOutArePaintedWhenTheyArrive) {
    auto view = makeView();
    PaintCounter counter;
    view->viewport()->installEventFilter(&counter);
    view->holdTiles(true);
    auto setUp = [](CanvasView& v) {
        v.setImage(filled(1200, 900, QColor(40, 40, 40)));
        addCatalogField(v);
        v.setMagnification(2);
    };
    setUp(*view);
    QApplication::processEvents(); // shown with its overlays, the scroll bars laid out
    (void)view->viewport()->grab();
    const std::uint64_t leftOut = view->catalogTiles().leftOutCount();
    const std::uint64_t inPaint = view->catalogTiles().paintedInDrawCount();
    // One tile of device pixels to the right: a column of tiles comes into view.
    const double step = OverlayTiles::tileSize / view->viewGeometry().scale / view->magnification();
    view->setScrollOrigin({view->scrollOrigin().x + step, view->scrollOrigin().y});
    QApplication::processEvents();
    EXPECT_GT(view->catalogTiles().leftOutCount(), leftOut);
    EXPECT_EQ(view->catalogTiles().paintedInDrawCount(), inPaint);
    const int paints = counter.paints;
    QTest::qWait(50);
    EXPECT_EQ(counter.paints, paints);

    view->holdTiles(false);
    // An idle turn that comes before the worker's word takes what it finished; the word still has
    // the view paint again.
    QThread::msleep(100);
    (void)view->prefetchTiles(std::chrono::milliseconds(3));
    // Painted again by itself until a paint leaves nothing out.
    bool whole = false;
    for (int turn = 0; turn < 500 && !whole; ++turn) {
        const int before = counter.paints;
        const std::uint64_t left = view->catalogTiles().leftOutCount();
        QTest::qWait(10);
        whole = counter.paints > before && view->catalogTiles().leftOutCount() == left;
    }
    EXPECT_TRUE(whole);
    EXPECT_EQ(view->catalogTiles().paintedInDrawCount(), inPaint);

    auto atOnce = makeView();
    setUp(*atOnce);
    (void)atOnce->viewport()->grab();
    QApplication::processEvents(); // lays out the scroll bars
    atOnce->setScrollOrigin(view->scrollOrigin());
    atOnce->finishTiles();
    const QImage a = view->viewport()->grab().toImage();
    const QImage b = atOnce->viewport()->grab().toImage();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(differingPixels(a, b), 0);
}

TEST(CanvasView, ChangedOverlaySettingsFillTheCatalogSheetAnew) {
    auto view = makeView();
    view->setImage(filled(1200, 900, QColor(40, 40, 40)));
    addCatalogField(*view);
    view->setMagnification(2);
    view->setScrollOrigin({100, 100});
    (void)view->viewport()->grab();
    auto count = [&](CatalogKind kind) { return view->catalogOverlay().catalogObjects(kind).size(); };
    ASSERT_GT(count(CatalogKind::Galaxy), 0u);
    ASSERT_GT(count(CatalogKind::Planet), 0u);
    const std::size_t stars = count(CatalogKind::Star);
    struct Change {
        const char* what;
        std::function<void()> apply;
        std::function<bool()> shows;
    };
    const Change changes[] = {
        {"galaxies switched off",
         [&] { view->setOverlayObjectType(view->overlayObjectType() & ~OverlayObjectType::Galaxy); },
         [&] { return count(CatalogKind::Galaxy) == 0; }},
        {"a star limit of 8", [&] { view->starMagnitudeLimit = 8; },
         [&] { return count(CatalogKind::Star) < stars; }},
        {"no labels", [&] { view->setLabelMask(0); },
         [&] { return view->catalogOverlay().labelMask() == 0; }},
        {"inverted", [&] { view->setInverted(true); },
         [&] {
             return view->catalogOverlay().catalogObjects(CatalogKind::Planet).front().color.value() < 200;
         }},
        {"magnified", [&] { view->setMagnification(3); },
         [&] { return view->catalogOverlay().size().width == 1200 / view->viewGeometry().scale * 3; }},
        {"objects removed", [&] { view->removeOverlayObjectsWithType(OverlayObjectType::Comet); },
         [&] { return count(CatalogKind::Comet) == 0; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const std::size_t key = view->catalogTiles().key();
        const std::uint64_t painted = view->catalogTiles().paintedCount();
        change.apply();
        view->markForDisplay();
        (void)view->viewport()->grab();
        EXPECT_NE(view->catalogTiles().key(), key);
        EXPECT_GT(view->catalogTiles().paintedCount(), painted);
        EXPECT_TRUE(change.shows());
        expectCatalogSheetDrawnAsStraight(*view, change.what);
    }
    // Untrimmed, the WCS overlay layer holds the catalog objects itself (fitted: all in view).
    view->setMagnificationType(1);
    view->setTrimmed(false);
    (void)view->viewport()->grab();
    EXPECT_FALSE(view->usesCatalogSheet());
    EXPECT_TRUE(view->catalogOverlay().catalogObjects(CatalogKind::Planet).empty());
    EXPECT_FALSE(view->layer(CanvasLayer::WcsOverlay).layer.catalogObjects(CatalogKind::Planet).empty());
    view->setTrimmed(true);
    (void)view->viewport()->grab();
    EXPECT_TRUE(view->layer(CanvasLayer::WcsOverlay).layer.catalogObjects(CatalogKind::Planet).empty());
    expectCatalogSheetDrawnAsStraight(*view, "trimmed again");
}

// Catalog symbols and labels stop at the edge of the picture (a cropped and turned picture is
// smaller than its field): a galaxy's outline larger than the picture is drawn inside it only, and
// the view's margin around the picture stays the surround.
TEST(CanvasView, CatalogOutlinesStopAtTheEdgeOfThePicture) {
    for (const double magnification : {1.0, 1.37}) {
        SCOPED_TRACE(magnification);
        auto view = makeView();
        view->setImage(filled(200, 100, QColor(40, 40, 40)));
        view->setMagnification(float(magnification));
        view->setOverlayObjectType(view->overlayObjectType() | OverlayObjectType::Galaxy);
        view->setSymbolMask(OverlayObjectType::Galaxy);
        view->setLabelMask(OverlayObjectType::Galaxy);
        OverlayObject galaxy;
        galaxy.type = OverlayObjectType::Galaxy;
        galaxy.point = {100, 50};
        galaxy.a = 150;
        galaxy.b = 70;
        galaxy.pa = 20;
        galaxy.mag = 3;
        galaxy.label = OverlayLabel::styled(QStringLiteral("M 31"), Qt::yellow, 10);
        view->addOverlayObject(std::move(galaxy));
        const QImage shot = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const double s = shot.devicePixelRatio();
        const Rect area = view->viewGeometry().toWidget(view->viewGeometry().imageArea());
        const QRect picture =
            QRectF(area.origin.x * s, area.origin.y * s, area.size.width * s, area.size.height * s)
                .toAlignedRect();
        int inside = 0, outside = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.green() > c.red() + 30 && c.green() > c.blue() + 30)
                    ++(picture.contains(x, y) ? inside : outside);
            }
        EXPECT_GT(inside, 20) << "the outline crosses the picture";
        EXPECT_EQ(outside, 0) << "nothing of it in the margin";
    }
}

TEST(CanvasView, ObservingTwiceReportsEachScrollOnce) {
    auto view = makeView();
    view->setImage(filled(3000, 2000, Qt::gray));
    view->setMagnification(1);
    // Enter a window again: hide and show, and move into another window and back.
    view->hide();
    view->show();
    QWidget other;
    view->setParent(&other);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    view->setParent(nullptr);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QSignalSpy bounds(view.get(), &CanvasView::visibleImageBoundsChange);
    view->horizontalScrollBar()->setValue(view->horizontalScrollBar()->value() + 40);
    EXPECT_EQ(bounds.count(), 1);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 40);
    EXPECT_EQ(bounds.count(), 2);
}

// The marks belong to the image shown: with none (nothing selected, a version that failed) the
// canvas is the bare surround, and the kept marks come back with the next image.
TEST(CanvasView, MarkersAndTheReticleAreDrawnOnlyOverAnImage) {
    auto view = makeView();
    const auto orangePixels = [&] {
        const Shot shot = Shot::of(*view);
        int n = 0;
        for (int y = 0; y < shot.image.height(); ++y)
            for (int x = 0; x < shot.image.width(); ++x)
                n += near(shot.atDevice(x, y), systemOrangeColor(), 40);
        return n;
    };
    view->setImage(filled(200, 100, Qt::black));
    view->addCross({50, 50});
    view->addCross({120, 40});
    view->addBox({80, 20});
    view->addReticle({150, 60}, 8, QStringLiteral("M 45"));
    view->drawMarkers();
    view->drawObjectMarkers();
    EXPECT_GT(orangePixels(), 20);

    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "no image");
        if (reset)
            view->reset();
        else
            view->setImage(QImage());
        view->drawMarkers();
        view->drawObjectMarkers();
        EXPECT_EQ(orangePixels(), 0);
        EXPECT_TRUE(view->hasCrosses());
        view->setImage(filled(200, 100, Qt::black));
        view->drawMarkers();
        view->drawObjectMarkers();
        EXPECT_GT(orangePixels(), 20);
    }
}

TEST(CanvasView, ResetDropsImagesAndWCSContentButKeepsMarkers) {
    auto view = makeView();
    view->setImage(filled(200, 100, Qt::gray));
    view->addCross({1, 2});
    view->overlay(CanvasLayer::WcsScale).addScale({0, 2}, systemOrangeColor(), 50, QStringLiteral("1′"));
    view->reset();
    EXPECT_TRUE(view->image().isNull());
    EXPECT_FALSE(view->layer(CanvasLayer::WcsScale).layer.scale().has_value());
    EXPECT_TRUE(view->hasCrosses());
}

// The canvas goes into a window of its own, is magnified there and comes back into a smaller
// holder: its scroll bars say what the view shows (where, and how much of the image the viewport
// holds), as they do at every magnification and size.
// Fitting from a magnification that showed both scroll bars: the image fits the view without them,
// so neither stays, although each would leave the other too little room.
TEST(CanvasView, FittingFromScrolledViewDropsBothScrollBars) {
    auto view = makeView();
    view->setImage(filled(400, 292, Qt::gray));
    view->setMagnification(3);
    QApplication::processEvents();
    ASSERT_TRUE(view->horizontalScrollBar()->isVisible());
    ASSERT_TRUE(view->verticalScrollBar()->isVisible());
    view->setMagnificationType(1);
    QApplication::processEvents();
    EXPECT_FLOAT_EQ(view->viewGeometry().magnification,
                    float(view->viewGeometry().scale)); // one pixel a point
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view->verticalScrollBar()->isVisible());
}

TEST(CanvasView, ScrollBarsShowWhatTheViewShowsAfterARoundTripThroughAnotherWindow) {
    const auto holder = [](QSize size) {
        auto widget = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(widget.get());
        layout->setContentsMargins(0, 0, 0, 0);
        widget->resize(size);
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
        return widget;
    };
    const auto moveInto = [](QWidget* view, QWidget* into) {
        into->layout()->addWidget(view);
        view->setGeometry(QRect(QPoint(0, 0), into->size()));
        view->show();
        QApplication::processEvents();
    };
    const auto expectBarsShowTheView = [](const CanvasView& view, const char* where) {
        SCOPED_TRACE(where);
        const ViewGeometry& g = view.viewGeometry();
        EXPECT_EQ(g.clip.width, view.viewport()->width());
        EXPECT_EQ(g.clip.height, view.viewport()->height());
        const double m = g.magnification;
        const QScrollBar* h = view.horizontalScrollBar();
        const QScrollBar* v = view.verticalScrollBar();
        EXPECT_EQ(h->pageStep(), view.viewport()->width());
        EXPECT_EQ(v->pageStep(), view.viewport()->height());
        // An axis the image does not fill has nothing to scroll (the image is centred on it).
        EXPECT_NEAR(h->value(), std::max(0.0, g.origin.x * m), 1.0);
        EXPECT_NEAR(v->value(), std::max(0.0, (g.document.height - g.origin.y) * m - g.clip.height), 1.0);
        EXPECT_NEAR(h->maximum() + h->pageStep(), std::max(g.document.width * m, g.clip.width), 1.5);
        EXPECT_NEAR(v->maximum() + v->pageStep(), std::max(g.document.height * m, g.clip.height), 1.5);
    };
    auto home = holder({640, 420});
    auto away = holder({1100, 800});
    auto* view = new CanvasView;
    view->setSettings(CanvasSettings{.animationDisabled = true});
    moveInto(view, home.get());
    view->setImage(filled(4656, 3520, Qt::gray));
    view->setMagnificationType(1);
    QApplication::processEvents();
    expectBarsShowTheView(*view, "fitted at home");
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible()) << "a fitted image needs no scroll bar";
    EXPECT_FALSE(view->verticalScrollBar()->isVisible());

    moveInto(view, away.get());
    view->setMagnification(4.17f);
    QApplication::processEvents();
    expectBarsShowTheView(*view, "magnified away");

    moveInto(view, home.get());
    expectBarsShowTheView(*view, "back home");
    delete view;
}

} // namespace
} // namespace nl::canvas
