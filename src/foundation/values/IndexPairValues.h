#pragma once

// Index pairs and triangles as boxed values, and the triangle sets with which the plate solver
// compares the footprints of images: the two triangles of a rectangle, every triangle of a set
// of points, and whether two triangle sets intersect.
//
// Boxed values compare equal when they box the same type with the same bytes, so the same three
// points in another order are another triangle. Stateless: any thread may call these functions.

#include "foundation/math/Geometry.h"
#include "foundation/containers/NLFIndexPairs.h"

#include <array>
#include <optional>
#include <span>

#include <QList>
#include <QMetaType>
#include <QVariant>

namespace nl {

// Three points in the plane, in order.
struct Triangle {
    std::array<Point, 3> points;

    // Byte-wise, as boxed values compare: -0.0 differs from 0.0 and a NaN equals itself.
    friend bool operator==(const Triangle& a, const Triangle& b);
};

size_t qHash(const Triangle& triangle, size_t seed = 0) noexcept;

} // namespace nl

Q_DECLARE_METATYPE(nl::IndexPair)
Q_DECLARE_METATYPE(nl::Triangle)

namespace nl::nlf_index_pair {

QVariant valueWithIndexPair(IndexPair pair);
// The boxed pair; none when the value boxes no index pair.
std::optional<IndexPair> indexPairValue(const QVariant& value);

QVariant valueWithTriangle(const Triangle& triangle);
// The boxed triangle; none when the value boxes no triangle.
std::optional<Triangle> triangleValue(const QVariant& value);

// The two triangles that tile the rectangle and share its diagonal from (x, y) to (x2, y2):
// ((x, y), (x2, y), (x2, y2)) and ((x, y), (x, y2), (x2, y2)).
QList<Triangle> trianglesFromRect(const Rect& rect);

// The set of triangles (p, q, r) of every ordered triple of three different members of `points`
// (different positions in the list, whatever their values): n points give n (n - 1) (n - 2)
// triangles, fewer only when equal values make equal triangles. In first-seen order.
QList<Triangle> trianglesFromPoints(std::span<const Point> points);

// True when some triangle of `first` intersects some triangle of `second` (TrianglesIntersect on
// the vertices narrowed to single precision, z = 0, touching counts); false when none does or
// either set is empty.
bool intersectsTriangles(std::span<const Triangle> first, std::span<const Triangle> second);

} // namespace nl::nlf_index_pair
