// The pointer on the canvas in a shown library window over a frame with two Gaussian stars: clicks
// that drop, replace and remove crosses, double clicks, the marquee drawn, flipped, moved and
// grabbed by its edges, cross drags, cursors, marker visibility by inspector mask, the posts and
// the marker exchange with the measuring tools.

#include "CanvasViewControllerTestSupport.h"
#include "canvas/CanvasCursors.h"
#include "canvas/CanvasPointer.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBufferImages.h"
#include "support/Screenshots.h"

#include <cmath>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

// The inspector column as far as the canvas asks it: its mask, and the inspectors it was asked
// to show.
class InspectorsDouble : public app::InspectorsPane {
    Q_OBJECT
public:
    InspectorsDouble() : InspectorsPane(new QWidget) {}
    void setPersona(Persona) override {}
    quint64 inspectorType() const override { return mask; }
    Q_INVOKABLE void showInspector(QVariant sender) { shown.push_back(sender.toInt()); }
    quint64 mask = 0x21; // overview and measure
    std::vector<int> shown;
};

class RecordingProvider : public document::MarkerProvider {
public:
    struct Marker {
        Point point;
        QString label;
    };
    std::vector<Marker> markers;
    void enumerateMarkers(const MarkerBlock& block) const override {
        for (std::size_t i = 0; i < markers.size(); ++i)
            block(qsizetype(i), QPointF(markers[i].point.x, markers[i].point.y), markers[i].label);
    }
};

class RecordingConsumer : public document::MarkerConsumer {
public:
    std::vector<std::pair<qsizetype, QPointF>> taken;
    std::vector<QString> labels;
    void updateMarkers(const document::MarkerProvider& provider, const std::shared_ptr<MOImage>&) override {
        provider.enumerateMarkers([this](qsizetype index, const QPointF& point, const QString& label) {
            taken.emplace_back(index, point);
            labels.push_back(label);
        });
    }
};

// Star centres in image pixels: the stars are drawn on sample centres (60, 40) and (140, 100).
constexpr Point kStar{60.5, 40.5};
constexpr Point kOtherStar{140.5, 100.5};
constexpr Point kSky{30.25, 120.75};

class CanvasPointerFixture : public CanvasFixture {
public:
    void installMorePanes() override {
        app::PaneRegistry::shared().install(app::Pane::Inspectors, [this](const auto&) {
            inspectors = new InspectorsDouble;
            return inspectors;
        });
    }
    void SetUp() override {
        CanvasFixture::SetUp();
        ASSERT_TRUE(inspectors);
        focused = version(QStringLiteral("Two stars"));
        auto image = grayImage(200, 150, [](int, int) { return 100.0f; });
        const auto buffer = image->activeLayer()->channels().front()->pixelBuffer();
        pixel_buffer_images::generateStar(*buffer, {60, 40}, 2000, 1.5f, 0);
        pixel_buffer_images::generateStar(*buffer, {140, 100}, 2000, 1.5f, 0);
        giveImage(focused, image);
        select({focused});
        focus(focused);
        main = window->mainWindow();
        main->resize(900, 640);
        main->show();
        ASSERT_TRUE(nl::test::waitUntilSettled(*main));
        view()->setMagnification(2);
        setMask(0x21);
    }

    CanvasView* view() const { return controller->canvasView(); }
    CanvasPointer& pointer() const { return controller->pointer(); }
    QWidget* viewport() const { return view()->viewport(); }

    void setMask(quint64 mask) {
        inspectors->mask = mask;
        document->post(document::events::DidChangeInspector{}, nullptr);
        drain();
    }

    // An image point, or that point moved by view points (y up), as a viewport position.
    QPointF at(Point image, Point viewOffset = {}) const {
        const ViewGeometry& g = view()->viewGeometry();
        const Point v = g.pointFromImage(image);
        const Point w = g.toWidget(Point{v.x + viewOffset.x, v.y + viewOffset.y});
        return {w.x, w.y};
    }
    void send(QEvent::Type type, QPointF position, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers keys = Qt::NoModifier) {
        QMouseEvent event(type, position, viewport()->mapToGlobal(position), button, buttons, keys);
        QApplication::sendEvent(viewport(), &event);
    }
    void press(QPointF p, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton, keys);
    }
    void release(QPointF p, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton, keys);
    }
    void move(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::NoButton); }
    void dragTo(QPointF p, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton, keys);
    }
    void click(QPointF p, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        press(p, keys);
        release(p, keys);
    }
    // As the platform delivers one: press, release, double-click press, release.
    void doubleClick(QPointF p) {
        click(p);
        send(QEvent::MouseButtonDblClick, p, Qt::LeftButton, Qt::LeftButton);
        release(p);
    }
    void drag(QPointF from, const std::vector<QPointF>& steps, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        press(from, keys);
        for (const QPointF& step : steps)
            dragTo(step, keys);
        release(steps.empty() ? from : steps.back(), keys);
    }
    std::vector<Point> crosses() const {
        std::vector<Point> points;
        for (const auto& cross : view()->crosses())
            points.push_back(cross.point);
        return points;
    }

    InspectorsDouble* inspectors = nullptr;
    std::shared_ptr<MOVersion> focused;
    QMainWindow* main = nullptr;
};

bool near(Point a, Point b, double tolerance) {
    return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance;
}

// ---- Clicks ----

TEST_F(CanvasPointerFixture, ClicksDropReplaceAddAndRemoveCrosses) {
    struct Case {
        const char* name;
        std::vector<Point> before;
        Point click;
        Point viewOffset; // points, y up
        Qt::KeyboardModifiers keys;
        std::vector<Point> after;
        double tolerance;
    };
    const Case cases[] = {
        {"a click beside a star drops a cross on its centre",
         {},
         {61.25, 41},
         {},
         Qt::NoModifier,
         {kStar},
         0.05},
        {"old crosses vanish", {kOtherStar}, {60.75, 40}, {}, Qt::NoModifier, {kStar}, 0.05},
        {"Ctrl keeps them", {kOtherStar}, {60.75, 40}, {}, Qt::ControlModifier, {kOtherStar, kStar}, 0.05},
        {"Shift drops it under the pointer",
         {},
         {62.25, 42.75},
         {},
         Qt::ShiftModifier,
         {{62.25, 42.75}},
         1e-9},
        {"empty sky keeps the pointer", {}, kSky, {}, Qt::NoModifier, {kSky}, 1e-9},
        {"4.9 points from a cross removes it",
         {kSky, kOtherStar},
         kOtherStar,
         {4.9, 0},
         Qt::NoModifier,
         {kSky},
         0},
        {"two crosses under the pointer: the later goes",
         {{100.5, 75.5}, {101.5, 75.5}},
         {101, 75.5},
         {},
         Qt::NoModifier,
         {{100.5, 75.5}},
         0},
        {"5 points away is a click beside it",
         {{100.5, 75.5}},
         {100.5, 75.5},
         {0, 5},
         Qt::NoModifier,
         {{100.5, 73}},
         1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view()->removeAllCrosses();
        for (const Point p : c.before)
            view()->addCross(p);
        BusRecorder bus;
        click(at(c.click, c.viewOffset), c.keys);
        const auto after = crosses();
        ASSERT_EQ(after.size(), c.after.size());
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_TRUE(near(after[i], c.after[i], c.tolerance)) << after[i].x << ", " << after[i].y;
        const auto posts = bus.named(n::DidCanvasViewMarkerNotification);
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].object, controller);
        EXPECT_EQ(posts[0].userInfo.value(document::keys::versionUUID).toString(), focused->uuid());
        EXPECT_TRUE(bus.named(n::DidCanvasViewMarqueeNotification).empty());
    }
    // The cross sits on the star's centre pixel.
    view()->removeAllCrosses();
    click(at({63, 38}));
    ASSERT_EQ(crosses().size(), 1u);
    EXPECT_EQ(std::floor(crosses()[0].x), 60);
    EXPECT_EQ(std::floor(crosses()[0].y), 40);
}

TEST_F(CanvasPointerFixture, ADoubleClickRemovesItsOwnCrossOrShowsTheWCSInspectorWhenCrossesAreHidden) {
    doubleClick(at(kSky));
    EXPECT_TRUE(crosses().empty()) << "the second press grabbed the first click's cross";
    EXPECT_TRUE(inspectors->shown.empty());

    setMask(0x40); // no inspector that shows crosses
    doubleClick(at(kStar));
    EXPECT_TRUE(crosses().empty());
    EXPECT_EQ(inspectors->shown, std::vector<int>{5});
}

// ---- The marquee ----

TEST_F(CanvasPointerFixture, DraggingOutsideTheMarqueeDrawsOneOnWholePixelsAndPostsOnlyChanges) {
    view()->addCross(kStar);
    BusRecorder bus;
    drag(at({20.4, 30.6}), {at({35.3, 45.2}), at({35.4, 45.3}), at({50.2, 60.7})});
    EXPECT_EQ(view()->marquee(), Rect::make(20, 30, 31, 31));
    EXPECT_TRUE(crosses().empty());
    const auto marquees = bus.named(n::DidCanvasViewMarqueeNotification);
    ASSERT_EQ(marquees.size(), 2u) << "the second step leaves the marquee as it was";
    EXPECT_EQ(marquees[0].userInfo.value(document::keys::rect).toRectF(), QRectF(20, 30, 16, 16));
    EXPECT_EQ(marquees[1].userInfo.value(document::keys::rect).toRectF(), QRectF(20, 30, 31, 31));
    EXPECT_EQ(bus.named(n::DidCanvasViewMouseMovedNotification).size(), 3u);
    EXPECT_TRUE(bus.named(n::DidCanvasViewMarkerNotification).empty()) << "ending a drag posts no marker";
    EXPECT_FALSE(pointer().isDragging());
}

TEST_F(CanvasPointerFixture, TheMarqueeFlipsMovesByWholePixelsAndIsGrabbedWithinFourPointsOfAnEdge) {
    const Rect start = Rect::make(20, 30, 31, 31);
    struct Case {
        const char* name;
        Point grab;
        Point grabOffset; // view points, y up
        unsigned direction;
        Point to;
        Rect after;
    };
    const Case cases[] = {
        {"the top edge dragged below the bottom flips",
         {35, 30},
         {},
         marquee_direction::Top,
         {35, 70.3},
         Rect::make(20, 61, 31, 9)},
        {"inside moves by whole pixels",
         {35, 45},
         {},
         marquee_direction::Inside,
         {40.4, 47.6},
         Rect::make(25, 33, 31, 31)},
        {"3 points right of the right edge grabs it",
         {51, 45},
         {3, 0},
         marquee_direction::Right,
         {60.2, 45},
         Rect::make(20, 30, 40, 31)},
        {"the bottom-left corner",
         {20, 61},
         {-2, -2},
         marquee_direction::BottomLeft,
         {10.6, 70.4},
         Rect::make(11, 30, 40, 40)},
        {"5 points outside grabs nothing and draws anew",
         {51, 45},
         {5, 0},
         marquee_direction::None,
         {60.2, 50.1},
         Rect::make(53, 45, 10, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view()->setMarquee(start);
        press(at(c.grab, c.grabOffset));
        EXPECT_EQ(pointer().marqueeDirection(), c.direction);
        const Point offset = {c.grabOffset.x / 2, -c.grabOffset.y / 2}; // image pixels at magnification 2
        dragTo(at({c.to.x + offset.x, c.to.y + offset.y}));
        release(at(c.to));
        EXPECT_EQ(view()->marquee(), c.after);
    }
}

TEST_F(CanvasPointerFixture, AClickInsideTheMarqueeClearsItAndTheNextClickDropsACross) {
    view()->setMarquee(Rect::make(20, 30, 31, 31));
    BusRecorder bus;
    click(at({35, 45}));
    EXPECT_EQ(view()->marquee(), Rect());
    EXPECT_TRUE(crosses().empty());
    ASSERT_EQ(bus.named(n::DidCanvasViewMarqueeNotification).size(), 1u);
    EXPECT_EQ(
        bus.named(n::DidCanvasViewMarqueeNotification)[0].userInfo.value(document::keys::rect).toRectF(),
        QRectF());
    EXPECT_TRUE(bus.named(n::DidCanvasViewMarkerNotification).empty());
    click(at(kSky));
    EXPECT_EQ(crosses().size(), 1u);
}

// ---- Cross drags ----

TEST_F(CanvasPointerFixture, AGrabbedCrossFollowsTheCentroidOrThePointerWithShiftAndEndsWithoutAMarkerPost) {
    view()->addCross(kSky);
    view()->addCross({kStar.x + 1, kStar.y});
    BusRecorder bus;
    // Grabbed 1 pixel right of its centre; dragged near the other star, it keeps that offset from
    // the centroid there.
    drag(at(kStar), {at({138, 99}), at({140.75, 100.25})});
    ASSERT_EQ(crosses().size(), 2u);
    EXPECT_EQ(crosses()[0], kSky);
    EXPECT_TRUE(near(crosses()[1], {kOtherStar.x + 1, kOtherStar.y}, 0.05));
    drag(at(crosses()[1]), {at({100.25, 60.75})}, Qt::ShiftModifier);
    EXPECT_TRUE(near(crosses()[1], {100.25, 60.75}, 1e-6));
    EXPECT_TRUE(bus.named(n::DidCanvasViewMarkerNotification).empty());
    EXPECT_TRUE(bus.named(n::DidCanvasViewMarqueeNotification).empty());
}

// ---- Moves, cursors and posts ----

TEST_F(CanvasPointerFixture, MovesPostTheFlooredPixelAndLeavingPostsOnceAndNothingWithoutAFocusedVersion) {
    BusRecorder bus;
    move(at({12.75, 99.5}));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport(), &leave);
    const auto moves = bus.named(n::DidCanvasViewMouseMovedNotification);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(document::PointFromNotification(moves[0]), QPointF(12, 99));
    EXPECT_EQ(moves[0].object, controller);
    EXPECT_EQ(moves[0].userInfo.value(document::keys::versionUUID).toString(), focused->uuid());
    EXPECT_EQ(bus.named(n::DidCanvasViewMouseExitedNotification).size(), 1u);
    EXPECT_EQ(viewport()->cursor().shape(), Qt::ArrowCursor);

    document->setFocusedVersion(nullptr);
    BusRecorder none;
    move(at(kStar));
    click(at(kStar));
    drag(at({20, 20}), {at({40, 40})});
    QApplication::sendEvent(viewport(), &leave);
    EXPECT_TRUE(none.received.empty());
    EXPECT_TRUE(crosses().empty());
    EXPECT_EQ(view()->marquee(), Rect());
}

TEST(CanvasPointerGeometry, DirectionsAndTheirCursors) {
    // A marquee of 200 × 100 view points at (100, 100), y up; grown by 4, bands of 8.
    const Rect r = Rect::make(100, 100, 200, 100);
    struct Case {
        Point p;
        unsigned direction;
        const QCursor* cursor;
    };
    const Case cases[] = {
        {{200, 150}, marquee_direction::Inside, &moveObjectCursor()},
        {{200, 203.9}, marquee_direction::Top, &resizeNSCursor()},
        {{200, 96.1}, marquee_direction::Bottom, &resizeNSCursor()},
        {{96.5, 150}, marquee_direction::Left, &resizeEWCursor()},
        {{303.5, 150}, marquee_direction::Right, &resizeEWCursor()},
        {{98, 202}, marquee_direction::TopLeft, &resizeNWSECursor()},
        {{302, 98}, marquee_direction::BottomRight, &resizeNWSECursor()},
        {{302, 202}, marquee_direction::TopRight, &resizeNESWCursor()},
        {{98, 98}, marquee_direction::BottomLeft, &resizeNESWCursor()},
        {{104, 150}, marquee_direction::Left, &resizeEWCursor()}, // the band's inner end
        {{104.1, 150}, marquee_direction::Inside, &moveObjectCursor()},
        {{304, 150}, marquee_direction::None, nullptr},          // the grown right edge is outside
        {{96, 150}, marquee_direction::Left, &resizeEWCursor()}, // the grown left edge is inside
        {{200, 96}, marquee_direction::None, nullptr},           // the grown bottom edge is outside
        {{200, 204}, marquee_direction::Top, &resizeNSCursor()}, // the grown top edge is inside
        {{95, 150}, marquee_direction::None, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << ", " << c.p.y);
        EXPECT_EQ(directionInRect(r, c.p), c.direction);
        EXPECT_EQ(cursorForDirection(c.direction), c.cursor);
    }
    EXPECT_EQ(cursorForDirection(5), nullptr);
}

TEST_F(CanvasPointerFixture, TheCursorShowsWhatAPressWouldGrab) {
    view()->addCross(kOtherStar);
    view()->setMarquee(Rect::make(20, 30, 31, 31));
    move(at(kOtherStar, {3, 0}));
    EXPECT_EQ(viewport()->cursor().pixmap().cacheKey(), movePointCursor().pixmap().cacheKey());
    move(at({51, 45}, {2, 0}));
    EXPECT_EQ(viewport()->cursor().pixmap().cacheKey(), resizeEWCursor().pixmap().cacheKey());
    move(at(kSky));
    EXPECT_EQ(viewport()->cursor().shape(), Qt::CrossCursor);
    setMask(0x40);
    move(at(kSky));
    EXPECT_EQ(viewport()->cursor().shape(), Qt::ArrowCursor);
}

// ---- Marker visibility and exchange ----

TEST_F(CanvasPointerFixture, TheInspectorMaskDecidesWhichMarkersShowAndRemovesNone) {
    struct Case {
        quint64 mask;
        bool crosses, measured, reticles;
    };
    const Case cases[] = {
        {0x0, false, false, false},     {0x1, true, false, true}, {0x10, true, false, true},
        {0x20, true, true, false},      {0x31, true, true, true}, {0x4e, false, false, false},
        {0x10000, false, false, false},
    };
    view()->addCross(kStar);
    view()->addBox(kSky);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        setMask(c.mask);
        EXPECT_EQ(!view()->hideCrosses(), c.crosses);
        EXPECT_EQ(!view()->hideBoxes(), c.measured);
        EXPECT_EQ(!view()->hideRectangles(), c.measured);
        EXPECT_EQ(!view()->hideMarquee(), c.measured);
        EXPECT_EQ(!view()->hideReticles(), c.reticles);
        EXPECT_TRUE(view()->hasCrosses());
        EXPECT_TRUE(view()->hasBoxes());
    }
    // With only the WCS inspector, a drag leaves the (hidden) marquee as it is.
    setMask(0x10);
    BusRecorder bus;
    drag(at({20, 20}), {at({40, 40})});
    EXPECT_EQ(view()->marquee(), Rect());
    EXPECT_TRUE(bus.named(n::DidCanvasViewMarqueeNotification).empty());
    EXPECT_TRUE(view()->hasCrosses());
}

TEST_F(CanvasPointerFixture, ToolsShowTheirPointsAsBoxesAndTakeTheCrossesInOrder) {
    auto provider = std::make_shared<RecordingProvider>();
    provider->markers = {{{10, 20}, QStringLiteral("A")}, {{30, 40}, QString()}};
    document->post(document::events::ShowMarker{provider}, nullptr);
    drain();
    ASSERT_EQ(view()->boxes().size(), 2u);
    EXPECT_EQ(view()->boxes()[0].point, Point(10, 20));
    EXPECT_EQ(view()->boxes()[0].label, QStringLiteral("A"));
    EXPECT_FALSE(view()->boxes()[1].label.has_value());
    provider->markers = {{{50, 60}, QStringLiteral("B")}};
    document->post(document::events::ShowMarker{provider}, nullptr);
    drain();
    ASSERT_EQ(view()->boxes().size(), 1u);
    document->post(document::events::HideMarker{provider}, nullptr);
    drain();
    EXPECT_FALSE(view()->hasBoxes());

    view()->addCross(kStar);
    view()->addCross(kSky);
    auto consumer = std::make_shared<RecordingConsumer>();
    document->post(document::events::CopyMarker{consumer}, nullptr);
    drain();
    ASSERT_EQ(consumer->taken.size(), 2u);
    EXPECT_EQ(consumer->taken[0], std::make_pair(qsizetype(0), QPointF(kStar.x, kStar.y)));
    EXPECT_EQ(consumer->taken[1], std::make_pair(qsizetype(1), QPointF(kSky.x, kSky.y)));
    EXPECT_EQ(consumer->labels, std::vector<QString>(2));
    EXPECT_EQ(crosses().size(), 2u);
}

// What other libraries reach through the window's canvas pane: the posts' object is that pane,
// its marker provider lists the crosses in order, its consumer shows a tool's markers as boxes,
// and the boxes and the crosses are dropped through it.
TEST_F(CanvasPointerFixture, ThroughTheWindowsCanvasPaneMarkersAreExchangedAndDropped) {
    app::CanvasPane* pane = window->canvasViewController();
    ASSERT_TRUE(pane);
    BusRecorder bus;
    click(at(kStar));
    const auto posts = bus.named(n::DidCanvasViewMarkerNotification);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].object, static_cast<const void*>(pane));

    view()->addCross(kSky);
    const document::MarkerProvider* crossesOut = pane->markerProvider();
    ASSERT_TRUE(crossesOut);
    RecordingConsumer taken;
    taken.updateMarkers(*crossesOut, nullptr);
    ASSERT_EQ(taken.taken.size(), 2u);
    EXPECT_TRUE(near({taken.taken[0].second.x(), taken.taken[0].second.y()}, kStar, 0.05));
    EXPECT_EQ(taken.taken[1].second, QPointF(kSky.x, kSky.y));

    RecordingProvider tool;
    tool.markers = {{{10, 20}, QStringLiteral("A")}, {{30, 40}, QString()}};
    ASSERT_TRUE(pane->markerConsumer());
    pane->markerConsumer()->updateMarkers(tool, nullptr);
    ASSERT_EQ(view()->boxes().size(), 2u);
    EXPECT_EQ(view()->boxes()[0].label, QStringLiteral("A"));
    pane->removeAllBoxes();
    EXPECT_FALSE(view()->hasBoxes());
    EXPECT_EQ(crosses().size(), 2u) << "boxes go alone";
    pane->removeAllCrosses();
    EXPECT_FALSE(pane->hasCrosses());
    // At magnification 2 an image pixel is 2 / s points wide (s device pixels per point).
    EXPECT_DOUBLE_EQ(pane->imagePixelWidth(), 2 / view()->viewGeometry().scale);
}

// ---- On a real display (run by the canvas_screenshots test under xvfb-run) ----

using ScreenshotCanvasPointer = CanvasPointerFixture;

TEST_F(ScreenshotCanvasPointer, ADraggedMarqueeIsDrawnWithAlternatingWhiteAndBlackDashes) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    // The library is no longer empty: the window shows the gallery, which holds the canvas.
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    // The markers glow between half and full strength; held still, the dashes show at full.
    CanvasSettings still = view()->settings();
    still.animationDisabled = true;
    view()->setSettings(still);
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));
    drag(at({40.3, 30.6}), {at({70, 50}), at({110.2, 90.4})});
    ASSERT_EQ(view()->marquee(), Rect::make(40, 30, 71, 61));
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("canvas-marquee.png"));

    // Screen pixels of a viewport position.
    const double scale = double(shot.width()) / double(main->width());
    const auto onScreen = [&](QPointF p) {
        const QPointF widget = QPointF(viewport()->mapTo(main, QPoint(0, 0))) + p;
        return QPoint(int(std::floor(widget.x() * scale)), int(std::floor(widget.y() * scale)));
    };
    // Along each edge, in the screen row (or column) within two pixels of it that shows the most
    // white, the dashes alternate: runs of white and runs of black, one after the other.
    const QPoint topLeft = onScreen(at({40, 30}));
    const QPoint bottomRight = onScreen(at({111, 91}));
    struct Edge {
        const char* name;
        bool horizontal;
        int at;
    };
    const Edge edges[] = {{"top", true, topLeft.y()},
                          {"bottom", true, bottomRight.y()},
                          {"left", false, topLeft.x()},
                          {"right", false, bottomRight.x()}};
    for (const Edge& edge : edges) {
        SCOPED_TRACE(edge.name);
        int bestWhite = 0, bestBlack = 0, bestRuns = 0;
        for (int offset = -2; offset <= 2; ++offset) {
            const int from = (edge.horizontal ? topLeft.x() : topLeft.y()) + 6;
            const int to = (edge.horizontal ? bottomRight.x() : bottomRight.y()) - 6;
            int white = 0, black = 0, runs = 0;
            char last = 0;
            for (int i = from; i < to; ++i) {
                const QPoint p = edge.horizontal ? QPoint(i, edge.at + offset) : QPoint(edge.at + offset, i);
                const int gray = qGray(shot.pixel(p));
                const char kind = gray > 90 ? 'w' : gray < 40 ? 'b' : 0; // light and dark dashes
                white += kind == 'w';
                black += kind == 'b';
                if (kind && kind != last) {
                    ++runs;
                    last = kind;
                }
            }
            if (white > bestWhite) { // the row of the line: the dark frame shows no white
                bestWhite = white;
                bestBlack = black;
                bestRuns = runs;
            }
        }
        const int length = edge.horizontal ? bottomRight.x() - topLeft.x() : bottomRight.y() - topLeft.y();
        EXPECT_GT(bestWhite, length / 5);
        EXPECT_GT(bestBlack, length / 5);
        EXPECT_GT(bestRuns, length / 8) << "white " << bestWhite << " black " << bestBlack << " at "
                                        << edge.at << " from " << topLeft.x() << "," << topLeft.y();
    }
    // Inside, away from the edges and the stars, the dark frame shows through.
    EXPECT_LT(qGray(shot.pixel(onScreen(at({90, 45})))), 35);
}

} // namespace
} // namespace nl::canvas::test

#include "CanvasPointerTests.moc"
