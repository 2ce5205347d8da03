#pragma once

// Point matching for the alignment steps: a reference star list against another one through the
// plate solver's point-pattern matcher. The matcher is tried with nneighbors 5, 7 and 9, each
// with the search windows 10, 20, 50, 100 and unlimited, in that order (small neighbourhoods and
// windows first: they are the fastest and the least likely to pair the wrong stars); the first
// fit found wins and no further attempt is made.
//
// Plain functions; any thread.

#include "analysis/PointFit.h"
#include "analysis/Points.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace nl::render::pointmatching {

struct Attempt {
    std::uint64_t nneighbors = 0;
    std::uint64_t iwindow = 0;
    bool operator==(const Attempt&) const = default;
};

// The 15 attempts in the order they are made.
const std::array<Attempt, 15>& attempts();

// The fit of the first attempt (in the order above) that gives one; none when all 15 fail.
std::optional<PointFit> firstFit(const std::function<std::optional<PointFit>(const Attempt&)>& attempt);

// The fit of the given model type that maps the reference points onto the others, or none.
std::optional<PointFit> solve(const Points& reference, const Points& points, std::int64_t type);

} // namespace nl::render::pointmatching
