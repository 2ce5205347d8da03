/*
 * Runs a model's residual callback through cminpack and translates the info code that comes back
 * into a FitStatus. Both public functions and LeastSquaresFit::runFit end in minimize, which
 * checks the sizes, lays out the work arrays and picks lmder or lmdif by whether a derivative
 * callback was given. The callbacks and the break flag travel through cminpack's void pointer as
 * an Evaluation; the two evaluate functions unpack it, poll the flag and answer with a negative
 * number to end the run.
 */
#include "analysis/LeastSquares.h"

#include "platform/VectorState.h"

#include <cmath>
#include <cminpack-1/cminpack.h>
#include <limits>
#include <new>
#include <vector>

namespace nl {

namespace {

// Negative answers of the evaluation, which lmdif hands back as its info.
constexpr int kStopNotFinite = -1;
// Must differ from kStopNotFinite: minimize tests for this value first and reads every other
// negative info as a non-finite number.
constexpr int kStopBreak = -2;

// Lives on minimize's stack for one run and owns nothing. A null jacobian goes with lmdif, which
// calls only evaluate.
struct Evaluation {
    ResidualFunction residuals;
    JacobianFunction jacobian;
    const void* record;
    const std::atomic<bool>* breakRequest;
};

bool allFinite(const double* v, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// lmdif also comes here for each forward-difference step, so a break request waits for one
// residual evaluation at most, not for a whole Jacobian.
int evaluate(void* p, int m, int n, const double* x, double* fvec, int) {
    const auto& evaluation = *static_cast<const Evaluation*>(p);
    if (evaluation.breakRequest && evaluation.breakRequest->load(std::memory_order_relaxed))
        return kStopBreak;
    evaluation.residuals(evaluation.record, m, n, x, fvec);
    return allFinite(fvec, m) ? 0 : kStopNotFinite;
}

int evaluateWithDerivatives(void* p, int m, int n, const double* x, double* fvec, double* fjac, int ldfjac,
                            int iflag) {
    // lmder asks for residuals with iflag 1 and for derivatives with 2, never both in one call; at
    // 2, fvec must stay untouched.
    if (iflag != 2)
        return evaluate(p, m, n, x, fvec, iflag);
    const auto& evaluation = *static_cast<const Evaluation*>(p);
    if (evaluation.breakRequest && evaluation.breakRequest->load(std::memory_order_relaxed))
        return kStopBreak;
    evaluation.jacobian(evaluation.record, m, n, x, fjac, ldfjac);
    // Columns lie ldfjac apart: with 5 rows, column 2 starts at entry 10. The cast keeps the
    // product from overflowing int.
    for (int k = 0; k < n; ++k)
        if (!allFinite(fjac + static_cast<std::ptrdiff_t>(k) * ldfjac, m))
            return kStopNotFinite;
    return 0;
}

double euclideanNorm(const double* v, int m) {
    double sum = 0;
    for (int i = 0; i < m; ++i)
        sum += v[i] * v[i];
    return std::sqrt(sum);
}

} // namespace

namespace {

FitStatus minimize(ResidualFunction residuals, JacobianFunction jacobian, const void* record, std::int64_t m,
                   std::int64_t n, double* parameters, const std::atomic<bool>* breakRequest) {
    FitStatus status;
    status.outcome = fitoutcome::improperInput;
    // cminpack counts in int, so m is bounded here, and n with it through n ≤ m. A refusal leaves
    // the parameters untouched and fnorm 0.
    if (!residuals || !parameters || n < 1 || m < n || m > std::numeric_limits<int>::max())
        return status;
    const int rows = static_cast<int>(m);
    const int columns = static_cast<int>(n);

    // One block for every work array: fvec and wa4 (m each), fjac (m × n), diag, qtf, wa1 to wa3
    // (n each); ipvt apart.
    std::vector<double> work;
    std::vector<int> pivots;
    try {
        // For m = 100 and n = 6 this is 100 · 8 + 30 = 830 doubles: fvec at 0, wa4 at 100, fjac at
        // 200, diag at 800, then four more arrays of 6. The pointers below must follow the same
        // sums.
        work.resize(static_cast<std::size_t>(m) * static_cast<std::size_t>(n + 2) +
                    5 * static_cast<std::size_t>(n));
        pivots.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        status.outcome = fitoutcome::noMemory;
        return status;
    }
    double* fvec = work.data();
    double* wa4 = fvec + m;
    double* fjac = wa4 + m;
    double* diag = fjac + m * n;
    double* qtf = diag + n;
    double* wa1 = qtf + n;
    double* wa2 = wa1 + n;
    double* wa3 = wa2 + n;

    const Evaluation evaluation{residuals, jacobian, record, breakRequest};
    clearUpperVectorState();
    int nfev = 0, njev = 0;
    const int info = jacobian ? lmder(evaluateWithDerivatives, const_cast<Evaluation*>(&evaluation), rows,
                                      columns, parameters, fvec, fjac, rows, kFitTolerance, kFitTolerance,
                                      kFitTolerance, kFitPatience * (columns + 1), diag, 1, kFitStepBound, 0,
                                      &nfev, &njev, pivots.data(), qtf, wa1, wa2, wa3, wa4)
                              : lmdif(evaluate, const_cast<Evaluation*>(&evaluation), rows, columns,
                                      parameters, fvec, kFitTolerance, kFitTolerance, kFitTolerance,
                                      kFitPatience * (columns + 1), kFitTolerance, diag, 1, kFitStepBound, 0,
                                      &nfev, fjac, rows, pivots.data(), qtf, wa1, wa2, wa3, wa4);
    // njev stays 0 after lmdif, whose nfev already includes the difference steps; lmder counts its
    // Jacobians apart.
    status.nfev = nfev + njev;
    status.fnorm = euclideanNorm(fvec, rows);
    if (info == kStopBreak) {
        status.outcome = fitoutcome::userBreak;
        status.userbreak = 1;
    } else if (info < 0) {
        status.outcome = fitoutcome::notANumber;
    } else if (info == 0) {
        // An info of 0 can't be passed on as it is: 0 means rebuilt here, which runFit would take
        // for a success.
        status.outcome = fitoutcome::improperInput;
    } else {
        // 1 to 8 keep cminpack's numbering, which the split at firstFailure relies on.
        status.outcome = info;
    }
    return status;
}

} // namespace

FitStatus minimizeLeastSquares(ResidualFunction residuals, const void* record, std::int64_t m, std::int64_t n,
                               double* parameters, const std::atomic<bool>* breakRequest) {
    return minimize(residuals, nullptr, record, m, n, parameters, breakRequest);
}

FitStatus minimizeLeastSquares(ResidualFunction residuals, JacobianFunction jacobian, const void* record,
                               std::int64_t m, std::int64_t n, double* parameters,
                               const std::atomic<bool>* breakRequest) {
    // Without this test minimize would take the null for a request to run lmdif.
    if (!jacobian) {
        FitStatus status;
        status.outcome = fitoutcome::improperInput;
        return status;
    }
    return minimize(residuals, jacobian, record, m, n, parameters, breakRequest);
}

QString LeastSquaresFit::description() const {
    QString text = QStringLiteral("{");
    for (std::size_t i = 0; i < m_par.size(); ++i) {
        if (i > 0)
            text += QStringLiteral(", ");
        text += QString::asprintf("%f", m_par[i]);
    }
    return text + QStringLiteral("}");
}

bool LeastSquaresFit::runFit(ResidualFunction residuals, const void* record, std::int64_t m, bool hasModel,
                             JacobianFunction jacobian) {
    if (hasModel) {
        m_status = minimize(residuals, jacobian, record, m, static_cast<std::int64_t>(m_par.size()),
                            m_par.data(), m_breakRequest);
    } else {
        // A fresh status, so that the norm and counts of an earlier fit don't linger.
        m_status = FitStatus{};
        m_status.outcome = fitoutcome::improperInput;
    }
    // The outcome stays as the minimiser left it, so status() can show convergence although the
    // fit is refused here; the parameters keep their refined values too.
    if (m_maxResidueNorm >= 0 && m_status.fnorm > m_maxResidueNorm)
        return false;
    return m_status.outcome < fitoutcome::firstFailure;
}

} // namespace nl
