/*
 * Runs one plate solver, loaded once with the reference points, through a fixed table of settings
 * until a solve gives a fit.
 */
#include "render/chain/steps/PointMatching.h"

#include "astrometry/NLCPlateSolver.h"

namespace nl::render::pointmatching {

const std::array<Attempt, 15>& attempts() {
    static const std::array<Attempt, 15> order = [] {
        std::array<Attempt, 15> list{};
        std::size_t i = 0;
        // The array length must stay 3 × 5, as list[i++] is unchecked; windows vary fastest, so
        // entry 5 is {7, 10}.
        for (std::uint64_t nneighbors : {5u, 7u, 9u})
            for (std::uint64_t iwindow : {10ull, 20ull, 50ull, 100ull, 4294967295ull})
                list[i++] = {nneighbors, iwindow};
        return list;
    }();
    return order;
}

std::optional<PointFit> firstFit(const std::function<std::optional<PointFit>(const Attempt&)>& attempt) {
    for (const Attempt& a : attempts())
        if (auto fit = attempt(a))
            return fit;
    return std::nullopt;
}

std::optional<PointFit> solve(const Points& reference, const Points& points, std::int64_t type) {
    NLCPlateSolver solver = NLCPlateSolver::initWithPoints(reference);
    // The solver is captured by reference and reused, so each attempt must set both values before
    // solving.
    return firstFit([&](const Attempt& a) {
        solver.setNneighbors(a.nneighbors);
        solver.setIwindow(a.iwindow);
        return solver.solve(points, type);
    });
}

} // namespace nl::render::pointmatching
