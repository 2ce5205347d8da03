// The histogram and magnifier panes beside a live canvas: the library window shows the focused
// frame on its canvas, both panes are made through the registry, and the pointer moves over the
// canvas's viewport as the platform delivers it; the canvas's own notifications drive the panes.

#include "ReadingPaneTestSupport.h"
#include "canvas/ViewGeometry.h"
#include "canvas/panes/HistogramView.h"
#include "canvas/panes/HistogramViewController.h"
#include "canvas/panes/MagnifierView.h"
#include "canvas/panes/MagnifierViewController.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBufferImages.h"
#include "support/Screenshots.h"

#include <cmath>

#include <QApplication>
#include <QMainWindow>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

// A colour frame over a sky of 100 (red), 110 (green) and 120 (blue) with a star centred on the
// given pixel; `gain` scales every sample.
std::shared_ptr<MOImage> starField(float gain, Point star) {
    auto image = rgbImage(
        200, 150, [gain](int x, int y, int c) { return gain * float(100 + 10 * c + (x * 3 + y * 5) % 4); });
    for (const auto& channel : image->activeLayer()->channels())
        pixel_buffer_images::generateStar(*channel->pixelBuffer(), star, gain * 3000, 1.5f, 0);
    return image;
}

class LiveCanvasPanes : public ReadingPaneFixture {
public:
    void SetUp() override {
        ReadingPaneFixture::SetUp();
        focused = version(QStringLiteral("Star field"));
        giveImage(focused, starField(1, {60, 40}));
        select({focused});
        focus(focused);
        main = window->mainWindow();
        main->resize(900, 640);
        main->show();
        ASSERT_TRUE(nl::test::waitUntilSettled(*main));
        controller->canvasView()->setMagnification(2);
        drain();
    }

    QWidget* viewport() const { return controller->canvasView()->viewport(); }
    // The viewport position over an image point.
    QPointF at(Point image) const {
        const ViewGeometry& g = controller->canvasView()->viewGeometry();
        const Point w = g.toWidget(g.pointFromImage(image));
        return {w.x, w.y};
    }
    void move(Point image) {
        const QPointF p = at(image);
        QMouseEvent event(QEvent::MouseMove, p, viewport()->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(viewport(), &event);
    }
    void leave() {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(viewport(), &event);
    }

    std::shared_ptr<MOVersion> focused;
    QMainWindow* main = nullptr;
};

TEST_F(LiveCanvasPanes, BothPanesFollowTheCanvas) {
    auto* histogram = makePane<HistogramViewController>(app::Pane::Histogram, 300, 120);
    auto* magnifier = makePane<MagnifierViewController>(app::Pane::Magnifier, 200, 120);
    ASSERT_TRUE(histogram);
    ASSERT_TRUE(magnifier);
    HistogramView* curves = histogram->histogramView();
    MagnifierView* loupe = magnifier->magnifierView();
    QSignalSpy measured(magnifier, &MagnifierViewController::measured);

    // Shown: the histograms of the frame on the canvas, the magnifier around pixel (0, 0) of the
    // canvas's own display image.
    ASSERT_FALSE(shown().isNull());
    ASSERT_EQ(curves->channelHistograms().size(), 3u);
    EXPECT_EQ(curves->low(), 100);
    const float firstHigh = curves->high();
    EXPECT_GT(firstHigh, 500); // the star
    EXPECT_EQ(loupe->image().cacheKey(), shown().cacheKey());
    EXPECT_EQ(loupe->center().x, 0.5);
    EXPECT_EQ(loupe->center().y, 0.5);

    // A steady sweep towards the star: the magnifier follows every move and measures nothing.
    for (int step = 0; step < 12; ++step) {
        const Point p{40.25 + step, 43.75};
        move(p);
        EXPECT_EQ(loupe->center().x, std::floor(p.x) + 0.5);
        EXPECT_EQ(loupe->center().y, 43.5);
        clock->advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(measured.count(), 0);
    EXPECT_FALSE(loupe->isCentroidShown());

    // The pointer rests one pixel right of and below the star: one measurement, on the star.
    move({61.75, 41.25});
    EXPECT_EQ(loupe->center().x, 61.5);
    EXPECT_EQ(loupe->center().y, 41.5);
    EXPECT_TRUE(loupe->isImageShown());
    const QImage picture = loupe->grab().toImage();
    // Pixel (61, 41) covers points 98 to 101 and 58 to 61, so pixel (70, 40) covers 134 to 137
    // and 54 to 57.
    EXPECT_EQ(picture.pixel(135, 56) & 0xFFFFFF, shown().pixel(70, 40) & 0xFFFFFF);
    clock->advance(MagnifierViewController::kRestDelay);
    ASSERT_EQ(measured.count(), 1);
    ASSERT_TRUE(loupe->isCentroidShown());
    EXPECT_NEAR(loupe->centroid().x, 60.5, 0.1);
    EXPECT_NEAR(loupe->centroid().y, 40.5, 0.1);
    EXPECT_NEAR(loupe->centroidPosition().x(), 100 - 4, 0.4);
    EXPECT_NEAR(loupe->centroidPosition().y(), 60 - 4, 0.4);
    EXPECT_TRUE(loupe->isApertureShown());
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(measured.count(), 1);

    // The pointer leaves the canvas: the picture goes.
    leave();
    EXPECT_FALSE(loupe->isImageShown());

    // A new rendering of the frame, its star moved: the canvas shows it, the histogram is built
    // again from it, and the next move shows the new display and measures the new star.
    const qint64 before = shown().cacheKey();
    giveImage(focused, starField(4, {120, 90}));
    document->post(document::events::DidUpdateImage{document::uuidOf(focused),
                                                    QStringList{QStringLiteral("renderOptions")}},
                   nullptr);
    drain();
    ASSERT_NE(shown().cacheKey(), before);
    EXPECT_EQ(curves->low(), 400);
    EXPECT_GT(curves->high(), firstHigh);
    move({121.25, 90.75});
    EXPECT_TRUE(loupe->isImageShown());
    EXPECT_EQ(loupe->image().cacheKey(), shown().cacheKey());
    clock->advance(MagnifierViewController::kRestDelay);
    ASSERT_EQ(measured.count(), 2);
    ASSERT_TRUE(loupe->isCentroidShown());
    EXPECT_NEAR(loupe->centroid().x, 120.5, 0.1);
    EXPECT_NEAR(loupe->centroid().y, 90.5, 0.1);
}

} // namespace
} // namespace nl::canvas::test
