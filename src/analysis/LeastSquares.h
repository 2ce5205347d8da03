#pragma once

// The Levenberg-Marquardt minimiser behind SurfaceFit, PointFit and CurveFit: MINPACK's lmdif
// (forward-difference Jacobian), or lmder where the model gives its derivatives, with the fixed
// control every fit uses, and the status record a fit keeps of its last run. Outcome codes: −1 never fitted,
// 0 rebuilt from a solution, 1 to 5 success (1 sum of squares converged, 2 parameters converged, 3 both, 4
// residuals orthogonal to the Jacobian, 5 evaluation limit reached), 6 to 8 tolerances too small to make
// progress, 9 no memory, 10 improper input (no parameters, fewer residuals than parameters, no model), 11
// break requested, 12 a residual was not finite.
//
// Plain functions for any thread; a run touches only what the caller hands it.

#include <atomic>
#include <cstdint>
#include <vector>

#include <QString>

namespace nl {

struct FitStatus {
    double fnorm = 0;           // Euclidean norm of the residual vector at the end
    std::int32_t nfev = 0;      // residual evaluations, those of the Jacobian included
    std::int32_t outcome = -1;  // see above
    std::int32_t userbreak = 0; // 1 when a break request stopped the run

    friend bool operator==(const FitStatus&, const FitStatus&) = default;
};

namespace fitoutcome {
inline constexpr std::int32_t notFitted = -1;
inline constexpr std::int32_t rebuilt = 0;
inline constexpr std::int32_t firstFailure = 6; // outcomes below it are successes
inline constexpr std::int32_t noMemory = 9;
inline constexpr std::int32_t improperInput = 10;
inline constexpr std::int32_t userBreak = 11;
inline constexpr std::int32_t notANumber = 12;
} // namespace fitoutcome

// The control of every fit: ftol = xtol = gtol = epsfcn = 30 × the double epsilon, step bound
// factor 100, at most 100·(n + 1) evaluations, scaling from the Jacobian's column norms.
inline constexpr double kFitTolerance = 6.661338147750939e-15;
inline constexpr double kFitStepBound = 100.0;
inline constexpr int kFitPatience = 100;

// Fills residuals[0 … m) for the parameters p[0 … n); `record` is the caller's own.
// It must neither allocate nor keep the pointers.
using ResidualFunction = void (*)(const void* record, int m, int n, const double* p, double* residuals);
// Fills the derivatives of the residuals: column k (the derivatives by p[k]) from
// jacobian[k · leading], one entry per residual. The same rules as for the residuals.
using JacobianFunction = void (*)(const void* record, int m, int n, const double* p, double* jacobian,
                                  int leading);

// Refines parameters[0 … n) in place so that the sum of squares of the m residuals is least.
// Refuses (outcome 10) when n < 1 or m < n. A non-finite residual stops the run (12); a set
// `breakRequest`, looked at before every evaluation, stops it too (11, userbreak 1). The
// parameters then hold the last accepted ones.
FitStatus minimizeLeastSquares(ResidualFunction residuals, const void* record, std::int64_t m, std::int64_t n,
                               double* parameters, const std::atomic<bool>* breakRequest = nullptr);
// The same with the derivatives the model gives (lmder), for at most 100·(n + 1) evaluations of
// the residuals; a Jacobian counts as one evaluation in nfev. A derivative that is not finite
// stops the run like a residual (12).
FitStatus minimizeLeastSquares(ResidualFunction residuals, JacobianFunction jacobian, const void* record,
                               std::int64_t m, std::int64_t n, double* parameters,
                               const std::atomic<bool>* breakRequest = nullptr);

// What SurfaceFit, PointFit and CurveFit share: the model code, the parameters (fitted in place,
// each fit starting from the current ones), the residual-norm limit and the status of the last
// run. Values; one thread at a time.
class LeastSquaresFit {
public:
    std::int64_t type() const { return m_type; }
    std::int32_t n_par() const { return static_cast<std::int32_t>(m_par.size()); }
    double* par() { return m_par.data(); }
    const double* par() const { return m_par.data(); }
    // The parameters in order, as a new array.
    std::vector<double> solution() const { return m_par; }

    // −1: no limit; otherwise a fit whose final residual norm exceeds it fails.
    double max_residue_norm() const { return m_maxResidueNorm; }
    void setMax_residue_norm(double limit) { m_maxResidueNorm = limit; }

    const FitStatus& status() const { return m_status; }
    void setStatus(const FitStatus& status) { m_status = status; }
    // The final residual norm of the last fit; 0 before any.
    double norm() const { return m_status.fnorm; }

    // A flag another thread may set to stop a running fit (outcome 11); null for none. Not owned.
    void setBreakRequest(const std::atomic<bool>* request) { m_breakRequest = request; }

    // "{p0, p1, …}" with every parameter as "%f".
    QString description() const;

protected:
    LeastSquaresFit(std::int64_t type, std::vector<double> par, std::int32_t outcome)
        : m_type(type), m_par(std::move(par)) {
        m_status.outcome = outcome;
    }

    // Runs the minimiser with the model's residuals (and derivatives, when it has them) and keeps
    // its status. True when the outcome is a success and the residual norm is within the limit.
    bool runFit(ResidualFunction residuals, const void* record, std::int64_t m, bool hasModel,
                JacobianFunction jacobian = nullptr);

private:
    std::int64_t m_type = 0;
    std::vector<double> m_par;
    double m_maxResidueNorm = -1;
    FitStatus m_status;
    const std::atomic<bool>* m_breakRequest = nullptr;
};

} // namespace nl
