#pragma once

// The markers the canvas view keeps for the user and the measuring tools, in image coordinates
// (pixels, origin top-left, y downwards; ViewGeometry.h). Plain values.

#include "foundation/math/Geometry.h"

#include <cstddef>
#include <functional>
#include <optional>

#include <QString>

namespace nl::canvas {

// A cross or a box: a position with the label it was given.
struct CanvasMarker {
    Point point;
    std::optional<QString> label;
};

struct CanvasRectangle {
    Rect rect;
    std::optional<QString> label;
};

// The one highlighted catalog object: its position, a radius in overlay units and its name.
struct CanvasReticle {
    Point point;
    double r = 0;
    std::optional<QString> label;
};

// Rewrites a marker list entry by entry: gets the index and the point, returns the point to keep
// (the same, or where it moves), or sets `remove` to drop the entry.
using MarkerRewrite = std::function<Point(std::size_t index, Point point, bool& remove)>;

} // namespace nl::canvas
