#pragma once

// Quads: the pattern descriptors of the quad-matching plate solver. A quad is a point of a list
// (its anchor), three of its nearest neighbours and the six distances among the four, sorted in
// decreasing order and divided by the largest; two lists that show the same pattern at another
// position, rotation and scale have quads with the same five ratios.
//
// Plain functions over caller-owned arrays; any thread.

#include "foundation/math/Geometry.h"
#include "foundation/containers/NLFIndexPairs.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nl {

struct Quad {
    // The anchor, then the three neighbours in order of increasing distance from it.
    std::array<std::uint16_t, 4> indices{};
    // The mean of the four points.
    Point centre;
    // The largest pair distance itself, then the other five divided by it (ratios in (0, 1]).
    std::array<double, 6> distances{};
};
static_assert(sizeof(Quad) == 72);

// Builds the quads of a list of 4 to 65535 points. For each point i in order, the candidates are
// the points k with i < k < min(i + iwindow, count) farther than eps = max(minimumDistance, 1e-6)
// from it, nearest first (ties by index); every three of its first `nneighbors` candidates form
// a quad with it, unless its centre lies within eps in x and in y of the centre of a quad
// already kept. False (quads emptied) for fewer than 4 or more than 65535 points, fewer than 3
// neighbours, or when no quad was built.
bool BuildQuads(std::span<const Point> points, std::uint64_t nneighbors, std::uint64_t iwindow,
                std::vector<Quad>& quads, double minimumDistance);

// The pairs (index in a, index in b) of quads whose five ratios each differ by at most
// `tolerance`, in a-major order with b ascending: exactly what comparing every quad of a with
// every quad of b gives, found through b sorted on its first ratio.
std::vector<IndexPair> QuadPairsWithinTolerance(std::span<const Quad> a, std::span<const Quad> b,
                                                double tolerance);
// The same by comparing every quad of a with every quad of b.
std::vector<IndexPair> QuadPairsWithinToleranceAllPairs(std::span<const Quad> a, std::span<const Quad> b,
                                                        double tolerance);

// Matches the quads of two lists: the pairs within tolerance, then only those whose scale
// (largest distance in a over largest distance in b, single precision) lies within
// median × tolerance of the median scale. False (pairs emptied) when either list has fewer than
// `minimum` quads, fewer than `minimum` pairs are within tolerance, or fewer than 3 remain.
bool MatchQuads(std::span<const Quad> a, std::span<const Quad> b, std::uint64_t minimum,
                std::vector<IndexPair>& pairs, double tolerance);

} // namespace nl
