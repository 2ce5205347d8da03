// One real window on a virtual X display (run by the widgets_screenshots test under xvfb-run):
// a slider, the colour-label row and a zoomed image, grabbed from the screen and checked.

#include "support/Screenshots.h"
#include "widgets/CGImageView.h"
#include "widgets/LabelIndicator.h"
#include "widgets/NLAScrollView.h"
#include "widgets/NLATriSlider.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(Screenshot, SharedControlsOnARealDisplay) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the widgets_screenshots test)";
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Shared controls"));
    QPalette light = window.palette();
    light.setColor(QPalette::Window, QColor(236, 236, 236));
    light.setColor(QPalette::Highlight, QColor(0, 90, 200));
    window.setPalette(light);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(10, 10, 10, 10);
    auto* slider = new NLATriSlider;
    slider->setFixedSize(220, 30);
    slider->setLowValue(0.2);
    slider->setMiddleValue(0.45);
    slider->setHighValue(0.8);
    auto* labels = new LabelIndicator;
    labels->setFixedSize(7 * 18, 18);
    auto* scroll = new NLAScrollView;
    scroll->setFixedSize(301, 201);
    auto* image = new CGImageView;
    scroll->setImageView(image);
    QImage stripes(1200, 800, QImage::Format_RGB32);
    for (int y = 0; y < 800; ++y) {
        for (int x = 0; x < 1200; ++x) {
            stripes.setPixel(x, y, x < 600 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
        }
    }
    image->setImage(stripes);
    layout->addWidget(slider);
    layout->addWidget(labels);
    layout->addWidget(scroll);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(nl::test::waitUntilSettled(window));

    QScreen* screen = window.screen();
    const QImage shot = nl::test::screenshot(window);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("widgets.png")));
    ASSERT_EQ(shot.size(), window.size() * screen->devicePixelRatio());

    // The knobs' white fill below (low, high) and above (middle) the track.
    const QPoint sliderOrigin = slider->mapTo(&window, QPoint(0, 0));
    for (auto [knob, dy] : {std::pair{NLATriSliderCell::Low, 8}, std::pair{NLATriSliderCell::Middle, -8},
                            std::pair{NLATriSliderCell::High, 8}}) {
        const QPoint p = sliderOrigin + QPoint(int(std::lround(slider->knobTipX(knob))), 15 + dy);
        EXPECT_EQ(shot.pixelColor(p), QColor(Qt::white)) << "knob " << knob << " at " << p.x();
    }
    // The seven dots carry the seven label colours, left to right.
    const QPoint labelOrigin = labels->mapTo(&window, QPoint(0, 0));
    for (int i = 0; i < 7; ++i) {
        const QColor want = *LabelIndicator::colorForLabel(i + 1);
        const QColor got = shot.pixelColor(labelOrigin + QPoint(18 * i + 8, 8));
        EXPECT_LE(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                      std::abs(got.blue() - want.blue()),
                  12)
            << "dot " << i;
    }
    // The image is fitted (zoom 0.25) and shows both halves.
    const QPoint imageOrigin = image->mapTo(&window, QPoint(0, 0));
    EXPECT_EQ(image->size(), QSize(300, 200));
    EXPECT_EQ(shot.pixelColor(imageOrigin + QPoint(50, 100)), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(imageOrigin + QPoint(250, 100)), QColor(0, 0, 255));
}

} // namespace
} // namespace nl
