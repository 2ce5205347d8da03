#include "canvas/CanvasCursors.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace nl::canvas {
namespace {

// Point cursors: a small arrow whose tip is the hot spot (8, 6), with a badge at its lower right.
enum class Badge { Move, Add, Remove, Rotate };

// Marquee cursors: a double-headed arrow or a four-way cross around the hot spot (20, 20).
enum class Arrows { NWSE, NS, NESW, EW, Move };

void outlined(QPainter& painter, const QPainterPath& path) {
    painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.setPen(QPen(Qt::black, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
}

QPixmap pointCursorImage(Badge badge) {
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(8, 6);
    arrow.lineTo(8, 19);
    arrow.lineTo(11, 16);
    arrow.lineTo(13.5, 21);
    arrow.lineTo(15.5, 20);
    arrow.lineTo(13, 15);
    arrow.lineTo(17, 15);
    arrow.closeSubpath();
    painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::black);
    painter.drawPath(arrow);

    QPainterPath mark;
    const QPointF c(19, 19);
    switch (badge) {
    case Badge::Move:
        mark.addRect(QRectF(c.x() - 2.5, c.y() - 2.5, 5, 5));
        break;
    case Badge::Add:
        mark.moveTo(c.x() - 3, c.y());
        mark.lineTo(c.x() + 3, c.y());
        mark.moveTo(c.x(), c.y() - 3);
        mark.lineTo(c.x(), c.y() + 3);
        break;
    case Badge::Remove:
        mark.moveTo(c.x() - 3, c.y());
        mark.lineTo(c.x() + 3, c.y());
        break;
    case Badge::Rotate:
        mark.arcMoveTo(QRectF(c.x() - 3, c.y() - 3, 6, 6), 90);
        mark.arcTo(QRectF(c.x() - 3, c.y() - 3, 6, 6), 90, 270);
        break;
    }
    outlined(painter, mark);
    return pixmap;
}

// A line from −half to +half along `angle` degrees through the centre with an arrow head at both
// ends.
void doubleArrow(QPainterPath& path, double angle, double half) {
    QTransform turn;
    turn.translate(20, 20);
    turn.rotate(angle);
    QPainterPath one;
    one.moveTo(-half, 0);
    one.lineTo(half, 0);
    for (double end : {-half, half}) {
        const double back = end < 0 ? 4 : -4;
        one.moveTo(end + back, -4);
        one.lineTo(end, 0);
        one.lineTo(end + back, 4);
    }
    path.addPath(turn.map(one));
}

QPixmap marqueeCursorImage(Arrows arrows) {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    switch (arrows) {
    case Arrows::NWSE:
        doubleArrow(path, 45, 9);
        break;
    case Arrows::NS:
        doubleArrow(path, 90, 9);
        break;
    case Arrows::NESW:
        doubleArrow(path, -45, 9);
        break;
    case Arrows::EW:
        doubleArrow(path, 0, 9);
        break;
    case Arrows::Move:
        doubleArrow(path, 0, 10);
        doubleArrow(path, 90, 10);
        break;
    }
    outlined(painter, path);
    return pixmap;
}

} // namespace

const QCursor& movePointCursor() {
    static const QCursor cursor(pointCursorImage(Badge::Move), 8, 6);
    return cursor;
}

const QCursor& addPointCursor() {
    static const QCursor cursor(pointCursorImage(Badge::Add), 8, 6);
    return cursor;
}

const QCursor& removePointCursor() {
    static const QCursor cursor(pointCursorImage(Badge::Remove), 8, 6);
    return cursor;
}

const QCursor& rotatePointCursor() {
    static const QCursor cursor(pointCursorImage(Badge::Rotate), 8, 6);
    return cursor;
}

const QCursor& resizeNWSECursor() {
    static const QCursor cursor(marqueeCursorImage(Arrows::NWSE), 20, 20);
    return cursor;
}

const QCursor& resizeNSCursor() {
    static const QCursor cursor(marqueeCursorImage(Arrows::NS), 20, 20);
    return cursor;
}

const QCursor& resizeNESWCursor() {
    static const QCursor cursor(marqueeCursorImage(Arrows::NESW), 20, 20);
    return cursor;
}

const QCursor& resizeEWCursor() {
    static const QCursor cursor(marqueeCursorImage(Arrows::EW), 20, 20);
    return cursor;
}

const QCursor& moveObjectCursor() {
    static const QCursor cursor(marqueeCursorImage(Arrows::Move), 20, 20);
    return cursor;
}

} // namespace nl::canvas
