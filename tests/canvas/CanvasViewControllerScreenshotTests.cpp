// A library window on a virtual X display (run by the canvas_screenshots test under xvfb-run)
// showing a synthetic star field through the canvas view controller: the render engine double
// hands out the frame, the display chain stretches it, and the screen shows the star brighter
// than the sky around it.

#include "CanvasViewControllerTestSupport.h"
#include "support/Screenshots.h"
#include "support/sky/SkyGenerator.h"

#include <cmath>

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

using ScreenshotCanvasController = CanvasFixture;

TEST_F(ScreenshotCanvasController, TheFocusedStarFieldIsShownWithTheStarAboveTheSky) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    namespace sky = nl::test::sky;
    sky::Sensor sensor;
    sensor.width = 240;
    sensor.height = 160;
    sky::Scene scene;
    scene.stars = sky::Scene::randomStars(7, 25, sensor.width, sensor.height, 200, 3000, 2.5, 12, 8);
    scene.stars.push_back({.x = 120, .y = 80, .flux = 40000, .fwhm = 3});
    scene.skyLevel = 20;
    const sky::SkyGenerator generator(sensor, scene, 11);
    const sky::Frame frame = generator.generate(sky::frameSpec(sky::FrameKind::Light, 30));
    auto image =
        grayImage(int(frame.width), int(frame.height), [&](int x, int y) { return float(frame.at(x, y)); });

    auto v = version(QStringLiteral("Star field"));
    giveImage(v, image);
    select({v});
    // The library is no longer empty: the window shows the gallery, which holds the canvas.
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    focus(v);
    QMainWindow* main = window->mainWindow();
    ASSERT_TRUE(main);
    main->resize(900, 640);
    main->show();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("canvas-controller-star-field.png"));

    // Where an image pixel's centre lands in the screenshot.
    CanvasView* view = controller->canvasView();
    const auto onScreen = [&](double x, double y) {
        const ViewGeometry& g = view->viewGeometry();
        const Point p = g.toWidget(g.pointFromImage({x + 0.5, y + 0.5}));
        const QPoint widget = view->viewport()->mapTo(main, QPoint(int(p.x), int(p.y)));
        const double s = shot.devicePixelRatio() > 0 ? double(shot.width()) / double(main->width()) : 1.0;
        return QPoint(int(widget.x() * s), int(widget.y() * s));
    };
    const QPoint star = onScreen(120, 80);
    // The darkest of a few sky points away from every star.
    int skyGray = 255;
    for (const auto& [x, y] : {std::pair{20.0, 20.0}, std::pair{220.0, 140.0}, std::pair{20.0, 140.0}}) {
        bool clear = true;
        for (const auto& s : scene.stars)
            clear = clear && std::hypot(s.x - x, s.y - y) > 10;
        if (clear)
            skyGray = std::min(skyGray, qGray(shot.pixel(onScreen(x, y))));
    }
    ASSERT_TRUE(shot.rect().contains(star));
    EXPECT_GT(qGray(shot.pixel(star)), skyGray + 60);
    EXPECT_FALSE(controller->nameTextField()->text().isEmpty());
}

} // namespace
} // namespace nl::canvas::test
