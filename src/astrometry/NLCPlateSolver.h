#pragma once

// NLCPlateSolver: finds the mapping between two lists of plane points that show the same pattern
// at another position, rotation and scale (detected stars and projected catalog stars, or the
// stars of two images): it pairs the quads (Quads.h) of the two lists whose ratios agree, keeps
// the pairs whose scale agrees with the median, and fits a PointFit from the quad centres with
// iterative rejection of outliers.
//
// The receiver's quads are built on the first solve and kept (later solves reuse them even when
// nneighbors or iwindow change); the other list's quads are built per solve. A solver and its
// quads belong to one thread at a time.

#include "analysis/PointFit.h"
#include "analysis/Points.h"
#include "astrometry/Quads.h"
#include "foundation/containers/NLFIndexPairs.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace nl {

class NLCPlateSolver {
public:
    explicit NLCPlateSolver(Points points) : m_points(std::move(points)) {}
    static NLCPlateSolver initWithPoints(Points points) { return NLCPlateSolver(std::move(points)); }

    const Points& points() const { return m_points; }

    // Largest difference of each ratio between matched quads, and relative spread of the scale
    // around the median scale.
    double tolerance() const { return m_tolerance; }
    void setTolerance(double tolerance) { m_tolerance = tolerance; }
    // Nearest neighbours per point from which quads are formed.
    std::uint64_t nneighbors() const { return m_nneighbors; }
    void setNneighbors(std::uint64_t nneighbors) { m_nneighbors = nneighbors; }
    // Neighbours are looked for only among the next iwindow − 1 points (the default: no limit).
    std::uint64_t iwindow() const { return m_iwindow; }
    void setIwindow(std::uint64_t iwindow) { m_iwindow = iwindow; }

    const std::vector<Quad>& quads() const { return m_quads; }
    std::uint64_t nquads() const { return m_quads.size(); }

    // The fit of the given PointFit type that maps the receiver's points onto `other`'s, or none
    // when there are too few points or quads, too few matching pairs, or the fit is poor. With
    // `indexPairs`, the matched point pairs (receiver index, other index), each once.
    std::optional<PointFit> solve(const Points& other, std::int64_t type,
                                  NLFMutableIndexPairs* indexPairs = nullptr);

    // Fits the centres of matched quads (receiver's quad → other's quad) with up to three passes
    // that drop pairs whose squared residual exceeds three times the 60th percentile; none when a
    // fit fails, fewer than 3 pairs survive, or the final rms residual is not within 0 to 10.
    std::optional<PointFit> fit(const std::vector<Quad>& otherQuads, std::int64_t type,
                                std::span<const IndexPair> matches,
                                NLFMutableIndexPairs* indexPairs = nullptr) const;

private:
    Points m_points;
    double m_tolerance = 0.005;
    std::uint64_t m_nneighbors = 5;
    std::uint64_t m_iwindow = 4294967295u;
    std::vector<Quad> m_quads;
};

} // namespace nl
