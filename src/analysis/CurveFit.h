#pragma once

// CurveFit: a least-squares fit of a curve v = f(x) to the samples of a CurveFitData. Types:
// 0 offset, v = x + p0 (starts at 0); 1 line, v = p0 + p1·x (starts at 0, 1); other types have
// no parameters and no model. The residual of sample i is v_i − f(x_i), times w_i when weighted.
//
// A value; one thread at a time (see LeastSquares.h for the minimiser and its outcomes).

#include "analysis/FitData.h"
#include "analysis/LeastSquares.h"

#include <cstdint>
#include <span>

namespace nl {

using CurveModelFunction = double (*)(const double* par, double x);

class CurveFit : public LeastSquaresFit {
public:
    enum : std::int64_t { offset = 0, line = 1 };

    explicit CurveFit(std::int64_t type);
    static CurveFit initWithType(std::int64_t type) { return CurveFit(type); }
    // The solution's values as parameters whatever the type; the model when the type has one and
    // the solution holds all its parameters; outcome 0.
    static CurveFit initWithType(std::int64_t type, std::span<const double> solution);

    static CurveModelFunction modelForType(std::int64_t type);

    CurveModelFunction model() const { return m_model; }
    void setModel(CurveModelFunction model) { m_model = model; }

    // The model at x; NaN without a model.
    double value(double x) const;

    // As SurfaceFit::fit.
    bool fit(const CurveFitData& data);

private:
    CurveFit(std::int64_t type, std::vector<double> par, std::int32_t outcome);

    CurveModelFunction m_model = nullptr;
};

} // namespace nl
