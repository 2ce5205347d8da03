// The magnifier pane: the canvas's display around the pointer at four points per pixel, the
// measurement once the pointer rests (on the green channel of a colour frame, with the window's
// radii), the centroid's cross and the masks, and what a reload and the pointer leaving show.

#include "ReadingPaneTestSupport.h"
#include "canvas/panes/MagnifierView.h"
#include "canvas/panes/MagnifierViewController.h"
#include "image/PixelBuffer.h"

#include <cmath>

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

// A star: a Gaussian of the given peak around the middle of pixel (cx, cy), over a background.
float star(int x, int y, double cx, double cy, double peak) {
    const double dx = x - cx;
    const double dy = y - cy;
    return float(peak * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5)));
}

class MagnifierPane : public ReadingPaneFixture {
public:
    // The pane, 200 × 120 points, with the version focused and shown on the canvas.
    MagnifierViewController* show(const std::shared_ptr<MOVersion>& v, std::shared_ptr<MOImage> image) {
        giveImage(v, std::move(image));
        focus(v);
        auto* pane = makePane<MagnifierViewController>(app::Pane::Magnifier, 200, 120);
        if (pane) {
            view = pane->magnifierView();
            measured = std::make_unique<QSignalSpy>(pane, &MagnifierViewController::measured);
        }
        return pane;
    }
    void move(const std::shared_ptr<MOVersion>& v, double x, double y) {
        document->post(document::events::DidCanvasViewMouseMoved{document::canvasUUID(v), QPointF(x, y)},
                       controller);
    }
    QRgb seen(int x, int y) { return view->grab().toImage().pixel(x, y); }

    MagnifierView* view = nullptr;
    std::unique_ptr<QSignalSpy> measured;
};

TEST_F(MagnifierPane, ShowsTheCanvasDisplayAtFourPointsPerPixelAroundThePointer) {
    auto v = version(QStringLiteral("colours"));
    auto* pane = show(v, rgbImage(256, 256, [](int x, int y, int c) {
                          return float(c == 0 ? x : c == 1 ? y : (x * 7 + y * 3) % 256);
                      }));
    ASSERT_TRUE(pane);
    ASSERT_EQ(view->size(), QSize(200, 120));
    const QImage& display = shown();
    ASSERT_FALSE(display.isNull());

    move(v, 100.3, 80.7); // pixel (100, 80)
    EXPECT_TRUE(view->isImageShown());
    EXPECT_EQ(view->center().x, 100.5);
    EXPECT_EQ(view->center().y, 80.5);
    // 50 × 30 pixels' worth: 49 × 29 whole ones with half a pixel at each edge.
    EXPECT_EQ(view->sourceRect(), QRect(75, 65, 51, 31));
    const QImage picture = view->grab().toImage();
    for (int k = -24; k <= 24; k += 6) {
        SCOPED_TRACE(k);
        // Each pixel covers 4 × 4 points, pixel 100 on points 98 to 101; row 83 below the cross.
        for (int dx : {0, 3})
            for (int dy : {0, 3})
                EXPECT_EQ(picture.pixel(98 + 4 * k + dx, 70 + dy) & 0xFFFFFF,
                          display.pixel(100 + k, 83) & 0xFFFFFF);
    }
    EXPECT_EQ(picture.pixel(0, 70) & 0xFFFFFF, display.pixel(75, 83) & 0xFFFFFF);
    EXPECT_EQ(picture.pixel(199, 70) & 0xFFFFFF, display.pixel(125, 83) & 0xFFFFFF);
    EXPECT_EQ(picture.pixel(150, 0) & 0xFFFFFF, display.pixel(113, 65) & 0xFFFFFF);
    EXPECT_EQ(picture.pixel(150, 119) & 0xFFFFFF, display.pixel(113, 95) & 0xFFFFFF);
    // The green cross on the pointer's pixel.
    const QRgb cross = picture.pixel(100, 60);
    EXPECT_GT(qGreen(cross), qRed(cross) + 60);

    // Near the image's corner the view shows the background around the image; far outside it
    // shows nothing of the image.
    move(v, 0.5, 0.5);
    EXPECT_EQ(view->sourceRect(), QRect(0, 0, 26, 16));
    EXPECT_EQ(seen(10, 10) & 0xFFFFFF, 0x555555u);
    move(v, 400, 400);
    EXPECT_FALSE(view->isImageShown());

    // The pointer leaving the canvas empties the view.
    move(v, 100, 80);
    document->post(document::events::DidCanvasViewMouseExited{document::canvasUUID(v)}, controller);
    EXPECT_FALSE(view->isImageShown());
}

// The measurement runs only once the pointer has rested for 0.25 s, on the green channel of a
// colour frame, and its cross stands 4 points per pixel off the middle: a star 2 pixels right of
// the pointer puts it 8 points right, with the aperture and the annulus shown.
TEST_F(MagnifierPane, ARestingPointerMeasuresOnceAndMarksTheCentroid) {
    auto v = version(QStringLiteral("stars"));
    auto* pane = show(v, rgbImage(120, 100, [](int x, int y, int c) {
                          const double cx = c == 1 ? 62 : 46; // green's star right, the others' left
                          return float(1000 + (x * 5 + y * 3) % 7) + star(x, y, cx, 40, 20000);
                      }));
    ASSERT_TRUE(pane);
    // Steady motion across the star measures nothing.
    for (int step = 0; step < 20; ++step) {
        move(v, 40.5 + step, 40.5);
        clock->advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(measured->count(), 0);
    EXPECT_FALSE(view->isCentroidShown());

    move(v, 60.5, 40.5);
    clock->advance(std::chrono::milliseconds(240));
    EXPECT_EQ(measured->count(), 0);
    clock->advance(std::chrono::milliseconds(20));
    EXPECT_EQ(measured->count(), 1);
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(measured->count(), 1);

    ASSERT_TRUE(view->isCentroidShown());
    EXPECT_NEAR(view->centroid().x, 62.5, 0.05);
    EXPECT_NEAR(view->centroid().y, 40.5, 0.05);
    EXPECT_NEAR(view->centroidPosition().x(), 108, 0.2);
    EXPECT_NEAR(view->centroidPosition().y(), 60, 0.2);
    EXPECT_TRUE(view->isApertureShown());
    EXPECT_TRUE(view->isAnnulusShown());
    const QRgb mark = seen(110, 62); // on the red cross's diagonal
    EXPECT_GT(qRed(mark), qGreen(mark) + 100);
    EXPECT_EQ(view->apertureColor(), QColor(255, 0, 0));
}

// Blank sky finds no star: no cross, no aperture, the annulus alone in red at a quarter opacity.
TEST_F(MagnifierPane, BlankSkyShowsTheAnnulusAlone) {
    auto v = version(QStringLiteral("blank"));
    auto* pane = show(v, grayImage(100, 80, [](int, int) { return 1200.0f; }));
    ASSERT_TRUE(pane);
    move(v, 50.5, 40.5);
    clock->advance(MagnifierViewController::kRestDelay);
    ASSERT_EQ(measured->count(), 1);
    EXPECT_FALSE(view->isCentroidShown());
    EXPECT_FALSE(view->isApertureShown());
    EXPECT_TRUE(view->isAnnulusShown());
    const QImage picture = view->grab().toImage();
    const QRgb sky = picture.pixel(100 - 4 * 4, 60);   // 4 pixels off: the empty gap inside the annulus
    const QRgb ring = picture.pixel(100 + 4 * 11, 60); // 11 pixels off: on the annulus
    EXPECT_EQ(qRed(sky), qGreen(sky));
    EXPECT_NEAR(qRed(ring), 0.75 * qRed(sky) + 0.25 * 255, 3);
    EXPECT_NEAR(qGreen(ring), 0.75 * qGreen(sky), 3);
}

// The window's probe sets the radii (its map form is PhotometryProbe's own).
TEST_F(MagnifierPane, TheWindowsProbeSetsTheRadii) {
    // A stored 4/2/3 probe gives masks of radius 4 and 9.
    auto v = version(QStringLiteral("probe"));
    auto* pane = show(v, grayImage(100, 80, [](int x, int y) { return 900.0f + star(x, y, 50, 40, 5000); }));
    ASSERT_TRUE(pane);
    window->setProbe({{"apertureRadius", 4.0}, {"annulusGap", 2.0}, {"annulusWidth", 3.0}});
    drain();
    move(v, 50.5, 40.5);
    clock->advance(MagnifierViewController::kRestDelay);
    ASSERT_TRUE(view->isCentroidShown());
    ASSERT_TRUE(view->aperturePixelBuffer());
    ASSERT_TRUE(view->annulusPixelBuffer());
    EXPECT_LE(view->aperturePixelBuffer()->width(), 2u * (4 + 1) + 1);
    EXPECT_GE(view->aperturePixelBuffer()->width(), 2u * 4);
    EXPECT_LE(view->annulusPixelBuffer()->width(), 2u * (9 + 1) + 1);
    EXPECT_GE(view->annulusPixelBuffer()->width(), 2u * 9);
}

// While the gallery hides the canvas, a reload lets go of the canvas's display and the channel
// and schedules no measurement; the picture shown so far stays until the next centre. Showing the
// canvas again and a reload bring both back, around pixel (0, 0).
TEST_F(MagnifierPane, AReloadWhileTheCanvasIsHiddenLetsGoOfTheDisplayAndKeepsThePicture) {
    auto v = version(QStringLiteral("hidden"));
    auto* pane = show(v, grayImage(64, 64, [](int x, int y) { return float(x + 2 * y); }));
    ASSERT_TRUE(pane);
    move(v, 30.5, 20.5);
    clock->advance(MagnifierViewController::kRestDelay);
    ASSERT_EQ(measured->count(), 1);
    ASSERT_FALSE(view->isCentroidShown()); // a ramp holds no star
    const QImage before = view->grab().toImage();

    window->setPersona(Persona::Library);
    window->setViewType(app::ViewType::Grid);
    drain();
    ASSERT_TRUE(window->isHiddenCanvas());
    window->setProbe({{"apertureRadius", 3.0}}); // the probe's notification reloads the pane
    drain();
    EXPECT_TRUE(view->image().isNull());
    EXPECT_FALSE(view->pixelBuffer());
    EXPECT_TRUE(view->isImageShown());
    EXPECT_EQ(view->grab().toImage(), before);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(measured->count(), 1);
    view->setCenter(view->center()); // the next centre has nothing to show
    EXPECT_FALSE(view->isImageShown());

    window->setPersona(Persona::Canvas);
    drain();
    ASSERT_FALSE(window->isHiddenCanvas());
    document->post(document::events::DidUpdatePhotometryProbe{}, nullptr);
    drain();
    EXPECT_FALSE(view->image().isNull());
    EXPECT_EQ(view->image().cacheKey(), shown().cacheKey()); // the canvas's own image, shared
    EXPECT_EQ(view->pixelBuffer(), engine->rendered[v->uuid()]->activeLayer()->channels()[0]->pixelBuffer());
    EXPECT_TRUE(view->isImageShown());
    EXPECT_EQ(view->center().x, 0.5);
    EXPECT_EQ(view->center().y, 0.5);
}

// A new focus shows the neighbourhood of pixel (0, 0) and measures there; a hidden pane ignores
// the pointer.
TEST_F(MagnifierPane, AReloadShowsTheTopLeftCornerAndAHiddenPaneIgnoresThePointer) {
    auto first = version(QStringLiteral("first"));
    auto* pane = show(first, grayImage(64, 64, [](int x, int y) { return float(x + y); }));
    ASSERT_TRUE(pane);
    move(first, 30.5, 30.5);
    EXPECT_EQ(view->center().x, 30.5);
    auto second = version(QStringLiteral("second"));
    giveImage(second, grayImage(64, 64, [](int x, int y) { return float(x * y); }));
    focus(second);
    EXPECT_EQ(view->center().x, 0.5);
    EXPECT_EQ(view->center().y, 0.5);
    EXPECT_TRUE(view->isImageShown());
    EXPECT_EQ(view->pixelBuffer(),
              engine->rendered[second->uuid()]->activeLayer()->channels()[0]->pixelBuffer());

    pane->view()->hide();
    move(second, 20.5, 20.5);
    EXPECT_EQ(view->center().x, 0.5);
    // A pointer over another version than the focused one is not followed either.
    pane->view()->show();
    drain();
    move(first, 20.5, 20.5);
    EXPECT_EQ(view->center().x, 0.5);
}

} // namespace
} // namespace nl::canvas::test
