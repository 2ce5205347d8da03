#pragma once

// The canvas's own pointer shapes. Each is made on its first request and kept for the life of the
// process; every later request returns the same object.
//
// GUI thread only: a cursor is made from a QPixmap, which Qt allows on the GUI thread alone, so
// unlike a once-only initialisation that any thread may trigger, these must be first requested (and
// used) on the GUI thread, after the QApplication exists.
//
//   shape               hot spot   used for
//   movePointCursor     (8, 6)     a cross marker under the pointer
//   addPointCursor      (8, 6)     not requested by the canvas
//   removePointCursor   (8, 6)     not requested by the canvas
//   rotatePointCursor   (8, 6)     not requested by the canvas
//   resizeNWSECursor    (20, 20)   marquee corner, top-left or bottom-right
//   resizeNSCursor      (20, 20)   marquee top or bottom edge
//   resizeNESWCursor    (20, 20)   marquee corner, top-right or bottom-left
//   resizeEWCursor      (20, 20)   marquee left or right edge
//   moveObjectCursor    (20, 20)   inside the marquee

#include <QCursor>

namespace nl::canvas {

const QCursor& movePointCursor();
const QCursor& addPointCursor();
const QCursor& removePointCursor();
const QCursor& rotatePointCursor();
const QCursor& resizeNWSECursor();
const QCursor& resizeNSCursor();
const QCursor& resizeNESWCursor();
const QCursor& resizeEWCursor();
const QCursor& moveObjectCursor();

} // namespace nl::canvas
