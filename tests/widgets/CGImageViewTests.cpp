// The zoomable image view: fitting, clamps, replacing images and zooming with Alt and the wheel.

#include "widgets/CGImageView.h"
#include "widgets/NLAScrollView.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace nl {
namespace {

// RGB32 images are opaque, so colours read back from a grab are not mixed with a background. Tests
// that look only at geometry use the default gray.
QImage filled(int w, int h, QColor color = Qt::darkGray) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

struct Hosted {
    NLAScrollView scroll;
    CGImageView* view = new CGImageView;
    // The default size is one point more than 800×600 each way, which makes the expected fits
    // simple fractions of 800 and 600.
    explicit Hosted(QSize size = {801, 601}) {
        scroll.resize(size);
        scroll.setImageView(view);
        scroll.show(); // the viewport takes its size when shown
    }
};

TEST(CGImageView, FittingNeverMagnifiesAndStopsAtTheLowerBound) {
    struct Case {
        QSize image;
        double zoom;
    };
    // The smaller ratio decides the fit. For 4000×3000 both are 0.2; for 6000×4000, 800/6000 is
    // less than 600/4000. The 100×100 image could grow sixfold but stays at 1, and 100000×10 would
    // need 0.008 but stops at 0.01. The expected values go through float because the zoom has
    // 32-bit precision, and 0.2 as a plain double would not match.
    for (const Case& c : {Case{{4000, 3000}, static_cast<double>(0.2f)}, Case{{100, 100}, 1.0},
                          Case{{6000, 4000}, static_cast<double>(800.0f / 6000.0f)},
                          Case{{100000, 10}, static_cast<double>(0.01f)}}) {
        Hosted hosted;
        hosted.view->setImage(filled(c.image.width(), c.image.height()));
        EXPECT_EQ(hosted.view->autoZoom(), CGImageView::Fit);
        EXPECT_DOUBLE_EQ(hosted.view->zoom(), c.zoom) << c.image.width() << "×" << c.image.height();
    }
    Hosted hosted;
    hosted.view->setImage(filled(4000, 3000));
    // The view's size is the image's size in points times the zoom, rounded out (the 32-bit zoom
    // is a hair above 0.2); the fit leaves that one point of room.
    EXPECT_EQ(hosted.view->size(), QSize(801, 601));
    EXPECT_TRUE(hosted.view->isViewCompletelyVisible());
    // A fitted image follows its scroll view's size.
    hosted.scroll.resize(401, 301);
    // The fit is now 400/4000, which equals 300/3000.
    EXPECT_DOUBLE_EQ(hosted.view->zoom(), static_cast<double>(0.1f));
}

TEST(CGImageView, ManualZoomIsClampedAndCentresTheGivenPoint) {
    Hosted hosted;
    hosted.view->setImage(filled(4000, 3000));
    hosted.view->setManualZoom(50);
    EXPECT_EQ(hosted.view->zoom(), 20);
    EXPECT_EQ(hosted.view->autoZoom(), CGImageView::Manual);
    hosted.view->setManualZoom(0.001);
    // This is 0.01 as a 32-bit float, written out as a double, so the exact comparison holds.
    EXPECT_EQ(hosted.view->zoom(), 0.009999999776482582);

    // The point is the middle of the image, so no edge keeps it from being centred. The tolerance
    // of 1 allows for scroll bars that move in whole points.
    hosted.view->setManualZoom(1, QPointF(2000, 1500));
    EXPECT_FALSE(hosted.view->isViewCompletelyVisible());
    EXPECT_NEAR(hosted.view->visibleImageRect().center().x(), 2000, 1);
    EXPECT_NEAR(hosted.view->visibleImageRect().center().y(), 1500, 1);
}

TEST(CGImageView, SameSizeKeepsZoomAndPositionOtherSizesStartOver) {
    Hosted hosted;
    hosted.view->setImage(filled(4000, 3000));
    hosted.view->setManualZoom(2, QPointF(1000, 1000));
    const int x = hosted.scroll.horizontalScrollBar()->value();
    // A position of 0 would make the checks below worthless, since keeping the position and
    // starting over would look the same.
    ASSERT_GT(x, 0);
    hosted.view->setImage(filled(4000, 3000, Qt::white));
    EXPECT_EQ(hosted.view->zoom(), 2);
    EXPECT_EQ(hosted.scroll.horizontalScrollBar()->value(), x);

    hosted.view->setImage(filled(5000, 3000));
    EXPECT_EQ(hosted.scroll.horizontalScrollBar()->value(), 0);
    EXPECT_EQ(hosted.view->zoom(), 2); // manual mode: the zoom is applied again
    EXPECT_EQ(hosted.view->width(), 10000);

    // In zoom-to-rectangle mode a resize keeps the zoom.
    hosted.view->setAutoZoomToRect(QRectF(0, 0, 10, 10));
    hosted.scroll.resize(300, 300);
    EXPECT_EQ(hosted.view->zoom(), 2);
}

void altWheel(NLAScrollView& scroll, int angle) {
    // The angle is vertical and one wheel notch is 120 units. The event goes to the viewport,
    // where a scroll area receives its wheel events, and sendEvent returns only after it is
    // handled, so callers can check the zoom at once.
    QWheelEvent event(QPointF(10, 10), scroll.mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, angle),
                      Qt::NoButton, Qt::AltModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll.viewport(), &event);
}

TEST(CGImageView, AltWheelZoomsByNotchesAndSaysSoOnlyOnAChange) {
    Hosted hosted;
    hosted.view->setImage(filled(400, 300));
    hosted.view->setManualZoom(1);
    QSignalSpy zooms(&hosted.scroll, &NLAScrollView::zoomEditor);
    altWheel(hosted.scroll, 120);
    EXPECT_EQ(hosted.view->zoom(), 2);
    EXPECT_EQ(zooms.count(), 1);
    // Setting the zoom from code must not emit zoomEditor either: the count is still 1 after this
    // call and the wheel event that follows.
    hosted.view->setManualZoom(20);
    altWheel(hosted.scroll, 240);
    EXPECT_EQ(hosted.view->zoom(), 20);
    EXPECT_EQ(zooms.count(), 1); // already at 20: nothing sent
    // Thirty notches down are far more than needed, so the zoom has to stop exactly at the lower
    // bound.
    altWheel(hosted.scroll, -120 * 30);
    EXPECT_EQ(hosted.view->zoom(), CGImageView::minimumZoom);
}

TEST(CGImageView, DrawsReducedInvertedAndNearestPixels) {
    Hosted hosted(QSize(201, 201));
    QImage checker(400, 400, QImage::Format_RGB32);
    for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 400; ++x) {
            // The integer divisions give 0 or 1 for each half, so the top right and bottom left
            // quarters are white. At zoom 0.5, view point (50, 50) shows image pixel (100, 100),
            // which is black, and (150, 50) shows (300, 100), which is white.
            checker.setPixel(x, y, ((x / 200) ^ (y / 200)) ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        }
    }
    hosted.view->setImage(checker);
    ASSERT_DOUBLE_EQ(hosted.view->zoom(), 0.5);
    QImage picture = hosted.view->grab().toImage();
    EXPECT_EQ(picture.size(), QSize(200, 200));
    EXPECT_EQ(picture.pixelColor(50, 50), QColor(Qt::black));
    EXPECT_EQ(picture.pixelColor(150, 50), QColor(Qt::white));
    hosted.view->setInverted(true);
    picture = hosted.view->grab().toImage();
    EXPECT_EQ(picture.pixelColor(50, 50), QColor(Qt::white));

    // At zoom ≥ 1 pixels are not smoothed: a one-pixel line stays crisp.
    QImage line = filled(20, 20, Qt::black);
    for (int y = 0; y < 20; ++y) {
        line.setPixel(10, y, qRgb(255, 255, 255));
    }
    hosted.view->setInverted(false);
    hosted.view->setImage(line);
    hosted.view->setManualZoom(4);
    picture = hosted.view->grab().toImage();
    // At zoom 4 image column 10 covers view columns 40 to 43. Columns 39 and 44 are its direct
    // neighbours, where smoothing would leave gray.
    EXPECT_EQ(picture.pixelColor(41, 5), QColor(Qt::white));
    EXPECT_EQ(picture.pixelColor(39, 5), QColor(Qt::black));
    EXPECT_EQ(picture.pixelColor(44, 5), QColor(Qt::black));
}

} // namespace
} // namespace nl
