// The histogram pane of an RGB frame on a virtual X display (run by the canvas_screenshots test
// under xvfb-run): each channel's samples lie in a third of the range of its own, so the screen
// must show a red curve on the left, a green one in the middle and a blue one on the right, over
// the white tint of three shown channels.

#include "ReadingPaneTestSupport.h"
#include "canvas/panes/HistogramView.h"
#include "canvas/panes/HistogramViewController.h"
#include "support/Screenshots.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

using ScreenshotHistogramPane = ReadingPaneFixture;

TEST_F(ScreenshotHistogramPane, AnRGBFrameShowsRedGreenAndBlueCurvesOverTheTint) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    // Channel c holds values spread over [85c, 85c + 80]: a hump in its own third of 0..255.
    auto v = version(QStringLiteral("RGB frame"));
    giveImage(v, rgbImage(200, 150, [](int x, int y, int c) {
                  const int spread = ((x * 13 + y * 7) % 41) + ((x * 5 + y * 11) % 40);
                  return float(85 * c + spread);
              }));
    focus(v);
    auto* pane = makePane<HistogramViewController>(app::Pane::Histogram, 420, 200);
    ASSERT_TRUE(pane);
    QWidget& top = *pane->view();
    ASSERT_TRUE(nl::test::waitUntilSettled(top));
    HistogramView* view = pane->histogramView();
    ASSERT_EQ(view->channelHistograms().size(), 3u);
    const QImage shot = nl::test::screenshot(top);
    nl::test::keepScreenshot(shot, QStringLiteral("histogram-pane-rgb.png"));

    const double s = double(shot.width()) / double(top.width());
    const auto screen = [&](int x, int y) {
        const QPoint p = view->mapTo(&top, QPoint(x, y));
        return QPoint(int(p.x() * s), int(p.y() * s));
    };
    // The strongest pixel of one colour in a band of the view's columns.
    const auto strongest = [&](int from, int to, int channel) {
        int best = 0;
        for (int x = from; x < to; ++x)
            for (int y = 2; y < view->height() - 2; ++y) {
                const QRgb p = shot.pixel(screen(x, y));
                const int c[3] = {qRed(p), qGreen(p), qBlue(p)};
                best = std::max(best, c[channel] - std::max(c[(channel + 1) % 3], c[(channel + 2) % 3]));
            }
        return best;
    };
    const int w = view->width();
    const int third = w / 3;
    for (int channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_GT(strongest(channel * third + 4, (channel + 1) * third - 4, channel), 80)
            << "no curve in its own third";
        EXPECT_LT(strongest(((channel + 1) % 3) * third + 8, ((channel + 1) % 3 + 1) * third - 8, channel),
                  40)
            << "a curve outside its third";
    }
    // Between the red and the green humps (no samples from 80 to 84) the base shows through the
    // white tint: a neutral gray, lighter than the base by the tint's alpha.
    const QRgb above = shot.pixel(screen(int(double(w) * 82.5 / double(view->high())), 6));
    const QColor base = view->palette().color(QPalette::Base);
    EXPECT_NEAR(qRed(above), qGreen(above), 2);
    EXPECT_NEAR(qGreen(above), qBlue(above), 2);
    EXPECT_NEAR(qGray(above), 0.9 * qGray(base.rgb()) + 0.1 * 255, 3);
}

} // namespace
} // namespace nl::canvas::test
