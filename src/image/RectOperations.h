#pragma once

// Rectangle arithmetic of canvas frames: intersection, union and emptiness with the usual
// graphics rules (a rectangle without area is empty and does not widen a union). Plain functions
// for any thread.

#include "foundation/math/Geometry.h"

#include <algorithm>
#include <cmath>

namespace nl {

// A rectangle is empty when its width or height is not positive (NaN counts as empty).
inline bool RectIsEmpty(const Rect& r) {
    return !(r.size.width > 0) || !(r.size.height > 0);
}

// The common part of two rectangles; the zero rectangle when they do not overlap.
inline Rect RectIntersection(const Rect& a, const Rect& b) {
    if (RectIsEmpty(a) || RectIsEmpty(b))
        return Rect{};
    const double x1 = std::max(a.minX(), b.minX());
    const double y1 = std::max(a.minY(), b.minY());
    const double x2 = std::min(a.maxX(), b.maxX());
    const double y2 = std::min(a.maxY(), b.maxY());
    if (!(x2 > x1) || !(y2 > y1))
        return Rect{};
    return Rect::make(x1, y1, x2 - x1, y2 - y1);
}

// The smallest rectangle holding both; an empty rectangle does not count.
inline Rect RectUnion(const Rect& a, const Rect& b) {
    if (RectIsEmpty(a))
        return RectIsEmpty(b) ? Rect{} : b;
    if (RectIsEmpty(b))
        return a;
    const double x1 = std::min(a.minX(), b.minX());
    const double y1 = std::min(a.minY(), b.minY());
    const double x2 = std::max(a.maxX(), b.maxX());
    const double y2 = std::max(a.maxY(), b.maxY());
    return Rect::make(x1, y1, x2 - x1, y2 - y1);
}

} // namespace nl
