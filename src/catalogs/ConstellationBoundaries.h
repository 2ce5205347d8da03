#pragma once

// Internals of the constellation lookup, shared by Constellation.cpp, the generated boundary table
// and the tests. Not for other callers: use Constellation.

#include "catalogs/Vector3.h"

#include <array>
#include <cstdint>

namespace nl::constellation_detail {

// One record of the boundary table for equinox 1875.0: the constellation covers right ascensions
// lowerRA ≤ α < upperRA (hours) at declinations from lowerDec (degrees) up to the records before.
struct ConstellationBoundary {
    float lowerRA;
    float upperRA;
    float lowerDec;
    char abbreviation[4]; // spelled as in the constellation table, NUL-terminated
};

// Generated from the published table (ConstellationBoundaryTable.cpp), in its order: by
// decreasing lower declination; the last record (0, 24, −90, "Oct") covers the whole sky.
extern const std::array<ConstellationBoundary, 357> kConstellationBoundaries;

// A position in the table's units: right ascension in hours, declination in degrees, equinox 1875.
struct TablePosition {
    double rightAscensionHours;
    double declinationDegrees;
};

// w = R·v: the unit vector of the position (α hours, δ degrees at the equinox, a year) rotated to
// equinox 1875.0, before any clamping. Uses the per-thread matrix cache.
Vector3 precessedUnitVector(double equinox, double rightAscensionHours, double declinationDegrees);

// The position at equinox 1875.0 in table units: α′ = atan2(w.y, w.x) in [0, 2π), δ′ = asin of w.z
// clamped to [−1, 1] (rounding can carry |w.z| just past 1 near the poles).
TablePosition positionAt1875(double equinox, double rightAscensionHours, double declinationDegrees);

// The index of the first record with lowerDec ≤ δ′ and lowerRA ≤ α′ < upperRA, walking the table
// in order; the last record when none before it matches (also for positions that are not numbers).
int walkBoundaryTable(TablePosition position);

// The same answer through a grid of the cells that the table's distinct right ascensions and
// declinations cut the sky into (every comparison of the walk is constant inside a cell); the
// constellation code of that record. Falls back to the walk outside the grid.
std::int32_t boundaryCode(TablePosition position);

// The constellation code (1 to 88) of record `index`.
std::int32_t recordCode(int index);

} // namespace nl::constellation_detail
