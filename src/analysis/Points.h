#pragma once

// Points: a fixed list of plane points in plain memory, the form in which star positions travel
// between the star finder, the plate solvers and alignment. A value; one thread at a time.

#include "foundation/math/Geometry.h"

#include <cstdint>
#include <span>
#include <vector>

#include <QString>

namespace nl {

class Points {
public:
    Points() = default;
    explicit Points(std::vector<Point> points) : m_points(std::move(points)) {}

    // The same points in order.
    static Points initWithArray(std::span<const Point> points) {
        return Points({points.begin(), points.end()});
    }
    // The points of `other` inside `rect` (minimum ≤ coordinate < maximum on both axes), in order.
    static Points initWithPoints(const Points& other, const Rect& rect);

    const Point* points() const { return m_points.data(); }
    std::uint64_t count() const { return m_points.size(); }
    // A new array of the points.
    std::vector<Point> allObjects() const { return m_points; }

    // The points without repeats: a point stays when no earlier point is exactly equal to it,
    // in the order of first occurrences. (0 and −0 count as equal; NaN coordinates never do.)
    Points uniquePoints() const;

    // One line per point, "<index>: {x, y}\n".
    QString description() const;

    friend bool operator==(const Points&, const Points&) = default;

private:
    std::vector<Point> m_points;
};

} // namespace nl
