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

double gaussianModel(const double* p, double x, double y) {
    const double dx = x - p[4];
    const double dy = y - p[5];
    const double c = std::cos(p[2]);
    const double s = std::sin(p[2]);
    const double u = (dx * c - dy * s) / p[0];
    const double w = (dx * s + dy * c) / p[1];
    return p[3] * std::exp(-(u * u + w * w));
}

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
    if (w) {
        for (int i = 0; i < m; ++i)
            r[i] = (v[i] - model(p, x[i], y[i])) * w[i];
    } else {
        for (int i = 0; i < m; ++i)
            r[i] = v[i] - model(p, x[i], y[i]);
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
    return runFit(residuals, &record, static_cast<std::int64_t>(data.count()), m_model != nullptr);
}

} // namespace nl
