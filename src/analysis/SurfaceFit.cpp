/*
 * Evaluates and fits surfaces v = f(x, y): free functions give the model's values, and callbacks
 * turn them into residuals for the minimiser of the base class. The constructor picks the model
 * from the type, value() evaluates it with the current parameters, and fit() passes samples and
 * model through runFit() as an untyped Record pointer, which the callbacks cast back. The Gaussian
 * also has an analytic Jacobian, which must stay in step with gaussianModel's formula and
 * parameter order.
 */
#include "analysis/SurfaceFit.h"

#include <cmath>
#include <limits>

namespace nl {

namespace {

double planeModel(const double* p, double x, double y) {
    return p[0] + p[1] * x + p[2] * y;
}

double quadraticModel(const double* p, double x, double y) {
    return p[0] + p[1] * x + p[2] * y + p[3] * x * x + p[4] * x * y + p[5] * y * y;
}

double cubicModel(const double* p, double x, double y) {
    const double xx = x * x;
    const double yy = y * y;
    return p[0] + p[1] * x + p[2] * y + p[3] * xx + p[4] * x * y + p[5] * yy + p[6] * xx * x + p[7] * xx * y +
           p[8] * x * yy + p[9] * yy * y;
}

// Only the squares of u and w count, so the signs of p[0] and p[1] do not change the value. With p
// = {2, 4, 0, 10, 0, 0} the point (2, 0) gives u = 1 and w = 0, so the value is 10·exp(−1), about
// 3.68.
double gaussianModel(const double* p, double x, double y) {
    const double dx = x - p[4];
    const double dy = y - p[5];
    const double c = std::cos(p[2]);
    const double s = std::sin(p[2]);
    const double u = (dx * c - dy * s) / p[0];
    const double w = (dx * s + dy * c) / p[1];
    return p[3] * std::exp(-(u * u + w * w));
}

// Holds borrowed pointers, so it must not outlive the data given to fit().
struct Record {
    const SurfaceFitData* data;
    SurfaceModelFunction model;
};

void residuals(const void* record, int m, int, const double* p, double* r) {
    const auto& [data, model] = *static_cast<const Record*>(record);
    const double* x = data->x();
    const double* y = data->y();
    const double* v = data->v();
    const double* w = data->w();
    // Null weights mean an unweighted fit; the test stands outside the loops so that it is made
    // once per evaluation.
    if (w) {
        for (int i = 0; i < m; ++i)
            r[i] = (v[i] - model(p, x[i], y[i])) * w[i];
    } else {
        for (int i = 0; i < m; ++i)
            r[i] = v[i] - model(p, x[i], y[i]);
    }
}

// The Gaussian's residuals with its rotation's sine and cosine taken once per evaluation
// rather than per sample; the arithmetic per sample is gaussianModel's.
void gaussianResiduals(const void* record, int m, int, const double* p, double* r) {
    const SurfaceFitData& data = *static_cast<const Record*>(record)->data;
    const double* x = data.x();
    const double* y = data.y();
    const double* v = data.v();
    const double* w = data.w();
    const double c = std::cos(p[2]);
    const double s = std::sin(p[2]);
    for (int i = 0; i < m; ++i) {
        const double dx = x[i] - p[4];
        const double dy = y[i] - p[5];
        const double u = (dx * c - dy * s) / p[0];
        const double t = (dx * s + dy * c) / p[1];
        const double residual = v[i] - p[3] * std::exp(-(u * u + t * t));
        r[i] = w ? residual * w[i] : residual;
    }
}

// Its derivatives: with E = exp(−(u² + t²)), u and t as above and the model f = p3·E,
//   ∂f/∂p0 = 2·f·u²/p0, ∂f/∂p1 = 2·f·t²/p1, ∂f/∂p2 = 2·f·u·t·(p1/p0 − p0/p1),
//   ∂f/∂p3 = E, ∂f/∂p4 = 2·f·(u·c/p0 + t·s/p1), ∂f/∂p5 = 2·f·(t·c/p1 − u·s/p0),
// and a residual's are the model's negated (times the weight).
void gaussianJacobian(const void* record, int m, int, const double* p, double* jacobian, int leading) {
    const SurfaceFitData& data = *static_cast<const Record*>(record)->data;
    const double* x = data.x();
    const double* y = data.y();
    const double* w = data.w();
    const double c = std::cos(p[2]);
    const double s = std::sin(p[2]);
    // Zero when p[0] equals p[1]: a round Gaussian does not change as it turns, so the angle's
    // column is then all zeros. That is the case at the default start, where both are 1.
    const double rotation = p[1] / p[0] - p[0] / p[1];
    double* column[6];
    // The matrix is stored by columns, leading elements apart: with leading 100, column 2 starts
    // at element 200. The cast widens the product before it can overflow an int.
    for (int k = 0; k < 6; ++k)
        column[k] = jacobian + static_cast<std::ptrdiff_t>(k) * leading;
    for (int i = 0; i < m; ++i) {
        const double dx = x[i] - p[4];
        const double dy = y[i] - p[5];
        const double u = (dx * c - dy * s) / p[0];
        const double t = (dx * s + dy * c) / p[1];
        const double e = std::exp(-(u * u + t * t));
        const double weight = w ? w[i] : 1.0;
        const double twice = -2.0 * p[3] * e * weight; // −2·f·w
        column[0][i] = twice * u * u / p[0];
        column[1][i] = twice * t * t / p[1];
        column[2][i] = twice * u * t * rotation;
        // Taken from e rather than from twice, so it needs no division by p[3] and holds for an
        // amplitude of 0.
        column[3][i] = -e * weight;
        column[4][i] = twice * (u * c / p[0] + t * s / p[1]);
        column[5][i] = twice * (t * c / p[1] - u * s / p[0]);
    }
}

} // namespace

SurfaceModelFunction SurfaceFit::modelForType(std::int64_t type) {
    switch (type) {
    case linear:
        return planeModel;
    case quadratic:
        return quadraticModel;
    case cubic:
        return cubicModel;
    case gaussian:
        return gaussianModel;
    default:
        return nullptr;
    }
}

// Each count is one more than the highest index its model reads, p[9] for the cubic's 10, and must
// change with it.
std::int32_t SurfaceFit::parameterCountForType(std::int64_t type) {
    switch (type) {
    case linear:
        return 3;
    case quadratic:
        return 6;
    case cubic:
        return 10;
    case gaussian:
        return 6;
    default:
        return 0;
    }
}

SurfaceFit::SurfaceFit(std::int64_t type, std::vector<double> par, std::int32_t outcome)
    : LeastSquaresFit(type, std::move(par), outcome) {
    // A solution shorter than the type's parameters gets no model rather than one that reads past
    // the parameters.
    if (n_par() >= parameterCountForType(type))
        m_model = modelForType(type);
}

// Starting at 1.0 rather than 0 keeps the Gaussian's divisions by p[0] and p[1] defined.
SurfaceFit::SurfaceFit(std::int64_t type)
    : SurfaceFit(type, std::vector<double>(static_cast<std::size_t>(parameterCountForType(type)), 1.0),
                 fitoutcome::notFitted) {}

SurfaceFit SurfaceFit::initWithType(std::int64_t type, std::span<const double> solution) {
    return SurfaceFit(type, std::vector<double>(solution.begin(), solution.end()), fitoutcome::rebuilt);
}

double SurfaceFit::value(Point point) const {
    if (!m_model)
        return std::numeric_limits<double>::quiet_NaN();
    return m_model(par(), point.x, point.y);
}

bool SurfaceFit::fit(const SurfaceFitData& data) {
    const Record record{&data, m_model};
    const auto count = static_cast<std::int64_t>(data.count());
    // The Gaussian gives its derivatives; other models (or one set in its place) are
    // differentiated numerically.
    if (m_model == gaussianModel && n_par() == 6)
        return runFit(gaussianResiduals, &record, count, true, gaussianJacobian);
    // A Gaussian with more than six parameters, as a rebuilt solution may have, also comes here:
    // gaussianJacobian fills just six columns and would leave the rest unset.
    return runFit(residuals, &record, count, m_model != nullptr);
}

} // namespace nl
