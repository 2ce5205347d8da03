#pragma once

// SurfaceModel: what the surface filter needs of a fitted background surface, declared here so
// that the compute library does not depend on the fitting code that implements it (the
// analysis library's SurfaceFit). The filter reads the current solution every time it runs, so
// refitting a model and marking the filter dirty applies the new surface.
//
// Implementations decide their own thread rules; the filter reads them on its own thread.

#include <cstdint>
#include <vector>

namespace nl {

class SurfaceModel {
public:
    virtual ~SurfaceModel() = default;
    // The surface type: 0 linear, 1 quadratic, 2 cubic polynomial; other values are not
    // polynomials.
    virtual std::int64_t type() const = 0;
    // The number of parameters: 3, 6 or 10 for the polynomials.
    virtual std::uint64_t numberOfParameters() const = 0;
    // The current parameters, in the fit's parameter order (numberOfParameters() values).
    virtual std::vector<double> solution() const = 0;
};

} // namespace nl
