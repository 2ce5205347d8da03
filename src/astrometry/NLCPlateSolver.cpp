#include "astrometry/NLCPlateSolver.h"

#include "analysis/FitData.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <span>
#include <utility>

namespace nl {

std::optional<PointFit> NLCPlateSolver::solve(const Points& other, std::int64_t type,
                                              NLFMutableIndexPairs* indexPairs) {
    if (m_quads.empty()) {
        std::vector<Quad> quads;
        if (!BuildQuads({m_points.points(), m_points.count()}, m_nneighbors, m_iwindow, quads, 0))
            return std::nullopt;
        m_quads = std::move(quads);
    }
    std::vector<Quad> otherQuads;
    if (!BuildQuads({other.points(), other.count()}, m_nneighbors, m_iwindow, otherQuads, 0))
        return std::nullopt;
    std::vector<IndexPair> matches;
    if (!MatchQuads(m_quads, otherQuads, 3, matches, m_tolerance))
        return std::nullopt;
    return fit(otherQuads, type, matches, indexPairs);
}

std::optional<PointFit> NLCPlateSolver::fit(const std::vector<Quad>& otherQuads, std::int64_t type,
                                            std::span<const IndexPair> matches,
                                            NLFMutableIndexPairs* indexPairs) const {
    const std::size_t count = matches.size();
    if (count == 0)
        return std::nullopt;
    PointFitData data(count, true);
    for (std::size_t k = 0; k < count; ++k) {
        const Quad& source = m_quads[matches[k].first];
        const Quad& target = otherQuads[matches[k].second];
        data.x()[k] = source.centre.x;
        data.y()[k] = source.centre.y;
        data.vx()[k] = target.centre.x;
        data.vy()[k] = target.centre.y;
        data.w()[k] = 1;
    }

    PointFit pointFit(type);
    std::vector<double> r2(count);
    std::vector<double> kept;
    double rms = -1;
    for (int pass = 1;; ++pass) {
        if (!pointFit.fit(data))
            return std::nullopt;
        kept.clear();
        for (std::size_t k = 0; k < count; ++k) {
            if (data.w()[k] > 0) {
                const Point v = pointFit.value({data.x()[k], data.y()[k]});
                const double dx = data.vx()[k] - v.x;
                const double dy = data.vy()[k] - v.y;
                r2[k] = dx * dx + dy * dy;
                kept.push_back(r2[k]);
            } else {
                r2[k] = FLT_MAX;
            }
        }
        std::sort(kept.begin(), kept.end());
        const double threshold = 3 * kept[std::size_t(std::floor(0.6 * double(kept.size())))];
        if (pass == 3 || threshold <= 1e-5 || threshold >= kept.back()) {
            double sum = 0;
            for (const double v : kept)
                sum += v;
            rms = std::sqrt(sum / double(kept.size()));
            break;
        }
        std::size_t survivors = 0;
        for (std::size_t k = 0; k < count; ++k) {
            data.w()[k] = r2[k] <= threshold ? 1 : 0;
            survivors += data.w()[k] > 0 ? 1 : 0;
        }
        if (survivors < 3)
            return std::nullopt;
    }

    if (indexPairs) {
        NLFMutableIndexPairs pairs;
        std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (std::size_t k = 0; k < count; ++k) {
            if (data.w()[k] == 0)
                continue;
            const Quad& source = m_quads[matches[k].first];
            const Quad& target = otherQuads[matches[k].second];
            for (std::size_t m = 0; m < 4; ++m) {
                const std::pair<std::uint64_t, std::uint64_t> pair{source.indices[m], target.indices[m]};
                if (seen.insert(pair).second)
                    pairs.addIndexPair({pair.first, pair.second});
            }
        }
        *indexPairs = std::move(pairs);
    }
    if (!(rms >= 0 && rms <= 10))
        return std::nullopt;
    return pointFit;
}

} // namespace nl
