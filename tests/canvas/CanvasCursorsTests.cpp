// The canvas pointer shapes: made once, with their hot spots and artwork.

#include "canvas/CanvasCursors.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

struct CursorCase {
    const char* name;
    const QCursor& (*make)();
    QPoint hotSpot;
};

const CursorCase cursorCases[] = {
    {"movePoint", movePointCursor, {8, 6}},     {"addPoint", addPointCursor, {8, 6}},
    {"removePoint", removePointCursor, {8, 6}}, {"rotatePoint", rotatePointCursor, {8, 6}},
    {"resizeNWSE", resizeNWSECursor, {20, 20}}, {"resizeNS", resizeNSCursor, {20, 20}},
    {"resizeNESW", resizeNESWCursor, {20, 20}}, {"resizeEW", resizeEWCursor, {20, 20}},
    {"moveObject", moveObjectCursor, {20, 20}},
};

TEST(CanvasCursors, EachIsMadeOnceWithItsHotSpotOverItsArtwork) {
    QList<QImage> images;
    for (const CursorCase& c : cursorCases) {
        const QCursor& first = c.make();
        EXPECT_EQ(&first, &c.make()) << c.name;
        EXPECT_EQ(first.shape(), Qt::BitmapCursor) << c.name;
        EXPECT_EQ(first.hotSpot(), c.hotSpot) << c.name;
        const QImage image = first.pixmap().toImage();
        ASSERT_FALSE(image.isNull()) << c.name;
        EXPECT_TRUE(image.rect().contains(c.hotSpot)) << c.name;
        // The hot spot lies on or next to the drawing (the arrow's tip, the arrows' crossing).
        int near = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx)
                near += qAlpha(image.pixel(c.hotSpot + QPoint(dx, dy))) > 0 ? 1 : 0;
        EXPECT_GT(near, 0) << c.name;
        for (const QImage& other : images)
            EXPECT_NE(image, other) << c.name << " looks like another shape";
        images.append(image);
    }
}

} // namespace
} // namespace nl::canvas
