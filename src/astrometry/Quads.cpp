/*
 * Describes groups of four points by shape, so that the same stars can be recognised in two lists
 * that differ by shift, rotation, mirroring and scale. BuildQuads turns one list into quads, each
 * with its centre, its longest side and five side ratios; a grid of centres keeps near-duplicates
 * out. MatchQuads then compares two such sets: it pairs quads with nearly equal ratios and keeps
 * the pairs that agree on one scale. The order of the input points matters, because neighbours are
 * sought only within a window of indices.
 */
#include "astrometry/Quads.h"

#include "image/StatisticsFunctions.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace nl {

namespace {

// Centres of the kept quads in cells of side eps: a centre within eps of another in x and in y
// lies in one of the 3 × 3 cells around it.
class CentreGrid {
public:
    explicit CentreGrid(double eps) : m_eps(eps) {}

    // Looks through the centre's own cell and the eight around it. With eps 2, x values 3.9 and
    // 4.1 fall into cells 1 and 2, so the own cell alone would miss the pair. The grid stores only
    // indices, so `quads` must be the vector they were added for.
    bool hasCentreNear(Point c, const std::vector<Quad>& quads) const {
        if (!std::isfinite(c.x) || !std::isfinite(c.y))
            return false; // never within eps of anything, as the plain comparison finds too
        const auto [cx, cy] = cell(c);
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                const auto range = m_cells.equal_range(key(cx + dx, cy + dy));
                for (auto it = range.first; it != range.second; ++it) {
                    const Point other = quads[it->second].centre;
                    if (std::fabs(other.x - c.x) <= m_eps && std::fabs(other.y - c.y) <= m_eps)
                        return true;
                }
            }
        }
        return false;
    }

    void add(Point c, std::uint32_t index) {
        if (!std::isfinite(c.x) || !std::isfinite(c.y))
            return;
        const auto [cx, cy] = cell(c);
        m_cells.emplace(key(cx, cy), index);
    }

private:
    // The limit also leaves room in 64 bits for the step of one cell either way that hasCentreNear
    // adds.
    static std::int64_t cellIndex(double v) {
        // Far-off centres share the outermost cells: slower, never wrong.
        constexpr double limit = 4.0e18;
        return std::int64_t(std::clamp(std::floor(v), -limit, limit));
    }
    std::pair<std::int64_t, std::int64_t> cell(Point c) const {
        return {cellIndex(c.x / m_eps), cellIndex(c.y / m_eps)};
    }
    static std::uint64_t key(std::int64_t cx, std::int64_t cy) {
        // Mixed so that neighbouring cells spread over the table; equal keys of distinct cells
        // only cost a comparison.
        const std::uint64_t h = std::uint64_t(cx) * 0x9E3779B97F4A7C15ull;
        return h ^ (std::uint64_t(cy) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    }

    double m_eps;
    std::unordered_multimap<std::uint64_t, std::uint32_t> m_cells;
};

// Starts at 1 because element 0 is the longest side as a length, not a ratio. The negated
// comparison makes a not-a-number ratio fail; a difference equal to the tolerance passes.
bool ratiosWithin(const Quad& a, const Quad& b, double tolerance) {
    for (std::size_t k = 1; k < 6; ++k) {
        if (!(std::fabs(a.distances[k] - b.distances[k]) <= tolerance))
            return false;
    }
    return true;
}

} // namespace

// Each point in turn is the anchor and is joined with every three of its nearest later neighbours.
// As only later indices are considered, a set of four comes up once, from its lowest index.
// `quads` is emptied first, also when the call then fails; false means unusable arguments or no
// quad at all.
bool BuildQuads(std::span<const Point> points, std::uint64_t nneighbors, std::uint64_t iwindow,
                std::vector<Quad>& quads, double minimumDistance) {
    quads.clear();
    const std::uint64_t count = points.size();
    // Indices are stored in 16 bits, which sets the upper limit, and an anchor needs three
    // neighbours to make a quad.
    if (count < 4 || count > 65535 || nneighbors < 3)
        return false;
    // One distance serves three tests: neighbour to anchor, centre to centre, and the longest
    // side. The floor keeps the grid from dividing by zero.
    const double eps = std::max(minimumDistance, 1e-6);
    const double eps2 = eps * eps;
    quads.reserve(count);
    CentreGrid grid(eps);

    struct Candidate {
        double d2;
        std::uint64_t index;
    };
    std::vector<Candidate> candidates;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Point pi = points[i];
        // The window counts the anchor: with iwindow 10, point 0 sees points 1 to 9. Comparing
        // with count - i first avoids an overflow of i + iwindow for a huge window.
        const std::uint64_t end = iwindow >= count - i ? count : i + iwindow;
        candidates.clear();
        for (std::uint64_t k = i + 1; k < end; ++k) {
            const double dx = points[k].x - pi.x;
            const double dy = points[k].y - pi.y;
            const double d2 = dx * dx + dy * dy;
            // Leaves out points that coincide with the anchor, and also not-a-number distances,
            // which would upset the sort below.
            if (d2 > eps2)
                candidates.push_back({d2, k});
        }
        const std::size_t used = std::size_t(std::min<std::uint64_t>(nneighbors, candidates.size()));
        // Equal distances are ordered by index, since partial_sort is not stable and the choice of
        // neighbours would otherwise be unspecified.
        const auto nearer = [](const Candidate& l, const Candidate& r) {
            return l.d2 < r.d2 || (l.d2 == r.d2 && l.index < r.index);
        };
        std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(used), candidates.end(),
                          nearer);

        // Three neighbours give one quad per anchor, five give up to ten; with fewer than three
        // the loops do nothing.
        for (std::size_t a = 0; a < used; ++a) {
            for (std::size_t b = a + 1; b < used; ++b) {
                for (std::size_t c = b + 1; c < used; ++c) {
                    const std::uint64_t idx[4] = {i, candidates[a].index, candidates[b].index,
                                                  candidates[c].index};
                    Point q[4];
                    for (int m = 0; m < 4; ++m)
                        q[m] = points[idx[m]];
                    const Point centre{(q[0].x + q[1].x + q[2].x + q[3].x) / 4,
                                       (q[0].y + q[1].y + q[2].y + q[3].y) / 4};
                    // The first quad at a centre stays, so earlier anchors and nearer neighbours
                    // take precedence.
                    if (grid.hasCentreNear(centre, quads))
                        continue;
                    std::array<double, 6> d = {std::hypot(q[0].x - q[1].x, q[0].y - q[1].y),
                                               std::hypot(q[0].x - q[2].x, q[0].y - q[2].y),
                                               std::hypot(q[0].x - q[3].x, q[0].y - q[3].y),
                                               std::hypot(q[1].x - q[2].x, q[1].y - q[2].y),
                                               std::hypot(q[1].x - q[3].x, q[1].y - q[3].y),
                                               std::hypot(q[2].x - q[3].x, q[2].y - q[3].y)};
                    // Sorting makes the description independent of the order of the four points. A
                    // rectangle of 4 by 3 has sides and diagonals 5, 5, 4, 4, 3, 3 and is stored
                    // as 5, 1, 0.8, 0.8, 0.6, 0.6.
                    std::sort(d.begin(), d.end(), std::greater<>());
                    if (d[0] < eps)
                        continue;
                    for (std::size_t k = 1; k < 6; ++k)
                        d[k] /= d[0];
                    Quad quad;
                    for (int m = 0; m < 4; ++m)
                        quad.indices[std::size_t(m)] = std::uint16_t(idx[m]);
                    quad.centre = centre;
                    quad.distances = d;
                    // The size before push_back is the index the quad is about to get.
                    grid.add(centre, std::uint32_t(quads.size()));
                    quads.push_back(quad);
                }
            }
        }
    }
    if (quads.empty())
        return false;
    quads.shrink_to_fit();
    return true;
}

// Tests every quad of `a` against every one of `b`. QuadPairsWithinTolerance gives the same pairs
// in the same order with fewer comparisons.
std::vector<IndexPair> QuadPairsWithinToleranceAllPairs(std::span<const Quad> a, std::span<const Quad> b,
                                                        double tolerance) {
    std::vector<IndexPair> pairs;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (ratiosWithin(a[i], b[j], tolerance))
                pairs.push_back({i, j});
        }
    }
    return pairs;
}

std::vector<IndexPair> QuadPairsWithinTolerance(std::span<const Quad> a, std::span<const Quad> b,
                                                double tolerance) {
    // b's quads with a comparable first ratio, sorted on it; a quad with a not-a-number ratio
    // matches nothing and stays out of the order.
    std::vector<std::uint64_t> order;
    order.reserve(b.size());
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (!std::isnan(b[j].distances[1]))
            order.push_back(j);
    }
    std::sort(order.begin(), order.end(), [&](std::uint64_t l, std::uint64_t r) {
        return b[l].distances[1] < b[r].distances[1] || (b[l].distances[1] == b[r].distances[1] && l < r);
    });
    // keys[k] is the first ratio of quad order[k]; both must stay in the same order for the
    // look-up below.
    std::vector<double> keys(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        keys[k] = b[order[k]].distances[1];

    // The window is widened by a hair so that rounding of r ± t never drops a pair that the
    // exact test |r_a − r_b| ≤ t keeps; that test then decides.
    const double slack = 1e-9 * (1 + std::fabs(tolerance));
    std::vector<IndexPair> pairs;
    std::vector<std::uint64_t> hits;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double r = a[i].distances[1];
        if (std::isnan(r))
            continue;
        // For a ratio of 0.9 and a tolerance of 0.005 only keys from about 0.895 to 0.905 are
        // tested in full.
        const auto lo = std::lower_bound(keys.begin(), keys.end(), r - tolerance - slack);
        const auto hi = std::upper_bound(lo, keys.end(), r + tolerance + slack);
        hits.clear();
        for (auto it = lo; it != hi; ++it) {
            const std::uint64_t j = order[std::size_t(it - keys.begin())];
            if (ratiosWithin(a[i], b[j], tolerance))
                hits.push_back(j);
        }
        // The hits come in order of ratio; sorting them restores ascending indices of `b`.
        std::sort(hits.begin(), hits.end());
        for (const std::uint64_t j : hits)
            pairs.push_back({i, j});
    }
    return pairs;
}

// `minimum` applies to the sets and to the pairs matched by shape; after the scale test three
// pairs are enough. On failure `pairs` is left empty.
bool MatchQuads(std::span<const Quad> a, std::span<const Quad> b, std::uint64_t minimum,
                std::vector<IndexPair>& pairs, double tolerance) {
    pairs.clear();
    if (a.size() < minimum || b.size() < minimum)
        return false;
    std::vector<IndexPair> retained = QuadPairsWithinTolerance(a, b, tolerance);
    if (retained.size() < minimum)
        return false;
    // Correct pairs share one scale while chance ones scatter. Longest sides of 100 and 50 give 2;
    // with a median of 2 and a tolerance of 0.005, scales from 1.99 to 2.01 stay.
    std::vector<float> scales(retained.size());
    for (std::size_t k = 0; k < retained.size(); ++k)
        scales[k] = float(a[retained[k].first].distances[0] / b[retained[k].second].distances[0]);
    // The median is taken from a copy so that scales[k] keeps belonging to retained[k], even if
    // the values are reordered.
    std::vector<float> copy = scales;
    const double median = FloatMedian(copy.data(), copy.size());
    for (std::size_t k = 0; k < retained.size(); ++k) {
        if (std::fabs(median - double(scales[k])) <= median * tolerance)
            pairs.push_back(retained[k]);
    }
    if (pairs.size() < 3) {
        pairs.clear();
        return false;
    }
    return true;
}

} // namespace nl
