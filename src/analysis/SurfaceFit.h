#pragma once

// SurfaceFit: a least-squares fit of a surface v = f(x, y) to the samples of a SurfaceFitData
// (background planes and polynomials, the elliptical Gaussian of a star). Types and parameters
// p0, p1, …:
//   0 plane (3)       p0 + p1·x + p2·y
//   1 quadratic (6)   the plane + p3·x² + p4·x·y + p5·y²
//   2 cubic (10)      the quadratic + p6·x³ + p7·x²·y + p8·x·y² + p9·y³
//   3 Gaussian (6)    p3·exp(−(u²/p0² + w²/p1²)), dx = x − p4, dy = y − p5,
//                     u = dx·cos p2 − dy·sin p2, w = dx·sin p2 + dy·cos p2 (no ½ in the exponent)
// The residual of sample i is v_i − f(x_i, y_i), times w_i when the data are weighted.
//
// A value; one thread at a time (see LeastSquares.h for the minimiser and its outcomes). Its
// type, parameter count and current solution are what a model evaluator needs.

#include "analysis/FitData.h"
#include "analysis/LeastSquares.h"
#include "compute/SurfaceModel.h"
#include "foundation/math/Geometry.h"

#include <cstdint>
#include <span>

namespace nl {

// A surface model: the parameters and a position give the value.
using SurfaceModelFunction = double (*)(const double* par, double x, double y);

class SurfaceFit : public LeastSquaresFit, public SurfaceModel {
public:
    // What the surface filter reads (compute/SurfaceModel.h).
    std::int64_t type() const override { return LeastSquaresFit::type(); }
    std::uint64_t numberOfParameters() const override { return static_cast<std::uint64_t>(n_par()); }
    std::vector<double> solution() const override { return LeastSquaresFit::solution(); }

    enum : std::int64_t { linear = 0, quadratic = 1, cubic = 2, gaussian = 3 };

    // Every parameter 1.0, no residual limit, outcome −1. A type outside 0 to 3 has no
    // parameters and no model (its fits end in outcome 10).
    explicit SurfaceFit(std::int64_t type);
    static SurfaceFit initWithType(std::int64_t type) { return SurfaceFit(type); }
    // Rebuilds a fit from a stored solution: the parameters are the solution's values whatever
    // the type, the model the type's when it has one and the solution holds all its parameters;
    // outcome 0.
    static SurfaceFit initWithType(std::int64_t type, std::span<const double> solution);

    // The model and its parameter count for a type (null and 0 outside 0 to 3).
    static SurfaceModelFunction modelForType(std::int64_t type);
    static std::int32_t parameterCountForType(std::int64_t type);

    SurfaceModelFunction model() const { return m_model; }
    void setModel(SurfaceModelFunction model) { m_model = model; }
    std::int32_t parameterCount() const { return n_par(); }

    // The model at (x, y); NaN without a model.
    double value(Point point) const;

    // Refines the parameters from their current values. True when the outcome is below 6 and the
    // residual norm is within max_residue_norm; the parameters and status keep the result either
    // way.
    bool fit(const SurfaceFitData& data);

private:
    SurfaceFit(std::int64_t type, std::vector<double> par, std::int32_t outcome);

    SurfaceModelFunction m_model = nullptr;
};

} // namespace nl
