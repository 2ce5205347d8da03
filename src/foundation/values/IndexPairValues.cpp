/*
 * Boxes index pairs and triangles in QVariants and builds and compares sets of triangles.
 * Triangle's equality and hash both work on its raw bytes, and trianglesFromPoints relies on the
 * two together for the set with which it drops duplicates. The intersection test takes any two
 * lists, such as those the two builders return, and flattens them to single-precision vertices
 * first.
 */
#include "foundation/values/IndexPairValues.h"

#include "foundation/math/MathFunctions.h"

#include <cstring>
#include <vector>

#include <QHash>
#include <QSet>

namespace nl {

bool operator==(const Triangle& a, const Triangle& b) {
    // memcmp would also compare padding, whose bytes are unspecified, so the size check makes sure
    // that there is none.
    static_assert(sizeof(Triangle) == 6 * sizeof(double), "a triangle is six packed doubles");
    return std::memcmp(&a, &b, sizeof(Triangle)) == 0;
}

size_t qHash(const Triangle& triangle, size_t seed) noexcept {
    // Covers the same bytes as operator==, so equal triangles hash alike; change the two together.
    return qHashBits(&triangle, sizeof(Triangle), seed);
}

} // namespace nl

namespace nl::nlf_index_pair {

QVariant valueWithIndexPair(IndexPair pair) {
    return QVariant::fromValue(pair);
}

std::optional<IndexPair> indexPairValue(const QVariant& value) {
    // The exact type is required because value() would otherwise attempt a conversion and give a
    // default pair when that fails.
    if (value.metaType() != QMetaType::fromType<IndexPair>())
        return std::nullopt;
    return value.value<IndexPair>();
}

QVariant valueWithTriangle(const Triangle& triangle) {
    return QVariant::fromValue(triangle);
}

std::optional<Triangle> triangleValue(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<Triangle>())
        return std::nullopt;
    return value.value<Triangle>();
}

QList<Triangle> trianglesFromRect(const Rect& rect) {
    const double x = rect.origin.x;
    const double y = rect.origin.y;
    const double x2 = x + rect.size.width;
    const double y2 = y + rect.size.height;
    return {
        Triangle{{Point{x, y}, Point{x2, y}, Point{x2, y2}}},
        Triangle{{Point{x, y}, Point{x, y2}, Point{x2, y2}}},
    };
}

QList<Triangle> trianglesFromPoints(std::span<const Point> points) {
    QList<Triangle> triangles;
    QSet<Triangle> seen;
    const size_t n = points.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (j == i)
                continue;
            for (size_t k = 0; k < n; ++k) {
                if (k == i || k == j)
                    continue;
                const Triangle triangle{{points[i], points[j], points[k]}};
                // The set decides and the list keeps the order. Points A, A, B give six index
                // triples but only AAB, ABA and BAA as triangles.
                if (seen.contains(triangle))
                    continue;
                seen.insert(triangle);
                triangles.append(triangle);
            }
        }
    }
    return triangles;
}

namespace {

std::array<Vector3f, 3> flatVertices(const Triangle& triangle) {
    std::array<Vector3f, 3> vertices;
    for (size_t i = 0; i < 3; ++i)
        vertices[i] = Vector3f{float(triangle.points[i].x), float(triangle.points[i].y), 0.0f};
    return vertices;
}

} // namespace

bool intersectsTriangles(std::span<const Triangle> first, std::span<const Triangle> second) {
    if (first.empty() || second.empty())
        return false;
    // The second set is converted once up front, since the loop below goes through it again for
    // each triangle of the first.
    std::vector<std::array<Vector3f, 3>> others;
    others.reserve(second.size());
    for (const Triangle& u : second)
        others.push_back(flatVertices(u));
    for (const Triangle& t : first) {
        const auto v = flatVertices(t);
        for (const auto& u : others) {
            if (TrianglesIntersect(v[0], v[1], v[2], u[0], u[1], u[2]))
                return true;
        }
    }
    return false;
}

} // namespace nl::nlf_index_pair
