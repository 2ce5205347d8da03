// The transfer-function popover on a virtual X display (run by the canvas_screenshots test under
// xvfb-run), opened from the library window over a colour frame: it shows three drawn sliders,
// and one after the channels are linked.

#include "CanvasViewControllerTestSupport.h"
#include "canvas/popovers/STFViewController.h"
#include "support/Screenshots.h"
#include "widgets/NLAPopover.h"
#include "widgets/NLATriSlider.h"

#include <set>

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

using ScreenshotSTFPopover = CanvasFixture;

// How many different colours the screenshot shows where the widget lies.
int coloursUnder(const QImage& shot, const QWidget& frame, const QWidget& widget) {
    const double scale = frame.width() > 0 ? double(shot.width()) / double(frame.width()) : 1.0;
    const QRect area(widget.mapTo(&frame, QPoint(0, 0)) * scale, widget.size() * scale);
    std::set<QRgb> colours;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (shot.rect().contains(x, y))
                colours.insert(shot.pixel(x, y));
    return int(colours.size());
}

TEST_F(ScreenshotSTFPopover, ThreeSlidersOverAColourFrameAndOneWhenLinked) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    auto v = version(QStringLiteral("Colour frame"));
    giveImage(v, rgbImage(240, 160, [](int x, int y, int c) {
                  return float(800 + 150 * c + (x * 3 + y * 5) % 90) +
                         (x == 120 && y == 80 ? 30000.0f : 0.5f);
              }));
    select({v});
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    focus(v);
    QMainWindow* main = window->mainWindow();
    ASSERT_TRUE(main);
    main->resize(900, 640);
    main->show();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    window->showSTFPopover(QVariant());
    DetachablePopover* popover = window->popover(app::Pane::TransferFunction);
    ASSERT_TRUE(popover && popover->isShown());
    auto* stf = qobject_cast<STFViewController*>(popover->contentViewController());
    ASSERT_TRUE(stf);
    QFrame* frame = popover->frame();
    ASSERT_TRUE(nl::test::waitUntilSettled(*frame));
    const QImage three = nl::test::screenshot(*frame);
    nl::test::keepScreenshot(three, QStringLiteral("stf-popover-colour.png"));
    EXPECT_EQ(stf->rLabel()->text(), QStringLiteral("R"));
    for (NLATriSlider* slider : {stf->rTriSlider(), stf->gTriSlider(), stf->bTriSlider()}) {
        ASSERT_TRUE(slider->isVisible());
        // A track and three knobs: more than a flat background.
        EXPECT_GT(coloursUnder(three, *frame, *slider), 3);
    }

    stf->linkChannelsButton()->click();
    ASSERT_TRUE(nl::test::waitUntilSettled(*frame));
    const QImage one = nl::test::screenshot(*frame);
    nl::test::keepScreenshot(one, QStringLiteral("stf-popover-linked.png"));
    EXPECT_EQ(stf->rLabel()->text(), QStringLiteral("L"));
    EXPECT_TRUE(stf->rTriSlider()->isVisible());
    EXPECT_FALSE(stf->gTriSlider()->isVisible());
    EXPECT_FALSE(stf->bTriSlider()->isVisible());
    EXPECT_GT(coloursUnder(one, *frame, *stf->rTriSlider()), 3);
    popover->close();
}

} // namespace
} // namespace nl::canvas::test
