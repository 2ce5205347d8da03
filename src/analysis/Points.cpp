/*
 * Filters, deduplicates and prints point lists; filtering and deduplication build a new list in
 * the original order and leave the source unchanged.
 */
#include "analysis/Points.h"

#include <bit>
#include <cmath>
#include <unordered_set>

#include <QLocale>

namespace nl {

namespace {

struct PointHash {
    // Equal points must hash alike, and 0 equals −0 although their bits differ, so both zeros are
    // hashed as 0.0.
    static std::uint64_t bitsOf(double v) { return std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v); }
    std::size_t operator()(const Point& p) const {
        // Multiplying only x keeps (1, 2) and (2, 1) from colliding, as a plain xor would make
        // them.
        const std::uint64_t h = bitsOf(p.x) * 0x9E3779B97F4A7C15ull ^ bitsOf(p.y);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

} // namespace

Points Points::initWithPoints(const Points& other, const Rect& rect) {
    std::vector<Point> inside;
    // The half-open test puts a point on the edge shared by two adjoining rectangles in just one
    // of them; NaN coordinates fail it.
    for (const Point& p : other.m_points)
        if (p.x >= rect.minX() && p.x < rect.maxX() && p.y >= rect.minY() && p.y < rect.maxY())
            inside.push_back(p);
    return Points(std::move(inside));
}

Points Points::uniquePoints() const {
    std::unordered_set<Point, PointHash> seen;
    seen.reserve(m_points.size());
    std::vector<Point> unique;
    unique.reserve(m_points.size());
    for (const Point& p : m_points)
        if (seen.insert(p).second)
            unique.push_back(p);
    return Points(std::move(unique));
}

QString Points::description() const {
    QString text;
    for (std::size_t i = 0; i < m_points.size(); ++i)
        text += QStringLiteral("%1: {%2, %3}\n")
                    .arg(i)
                    .arg(QString::number(m_points[i].x, 'g', QLocale::FloatingPointShortest))
                    .arg(QString::number(m_points[i].y, 'g', QLocale::FloatingPointShortest));
    return text;
}

} // namespace nl
