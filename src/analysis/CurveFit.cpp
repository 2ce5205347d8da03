#include "analysis/CurveFit.h"

#include <limits>

namespace nl {

namespace {

double offsetModel(const double* p, double x) {
    return x + p[0];
}
double lineModel(const double* p, double x) {
    return p[0] + p[1] * x;
}

std::vector<double> startingParameters(std::int64_t type) {
    switch (type) {
    case CurveFit::offset:
        return {0};
    case CurveFit::line:
        return {0, 1};
    default:
        return {};
    }
}

struct Record {
    const CurveFitData* data;
    CurveModelFunction model;
};

void residuals(const void* record, int m, int, const double* p, double* r) {
    const auto& [data, model] = *static_cast<const Record*>(record);
    const double* x = data->x();
    const double* v = data->v();
    const double* w = data->w();
    if (w) {
        for (int i = 0; i < m; ++i)
            r[i] = (v[i] - model(p, x[i])) * w[i];
    } else {
        for (int i = 0; i < m; ++i)
            r[i] = v[i] - model(p, x[i]);
    }
}

} // namespace

CurveModelFunction CurveFit::modelForType(std::int64_t type) {
    switch (type) {
    case offset:
        return offsetModel;
    case line:
        return lineModel;
    default:
        return nullptr;
    }
}

CurveFit::CurveFit(std::int64_t type, std::vector<double> par, std::int32_t outcome)
    : LeastSquaresFit(type, std::move(par), outcome) {
    if (std::size_t(n_par()) >= startingParameters(type).size())
        m_model = modelForType(type);
}

CurveFit::CurveFit(std::int64_t type) : CurveFit(type, startingParameters(type), fitoutcome::notFitted) {}

CurveFit CurveFit::initWithType(std::int64_t type, std::span<const double> solution) {
    return CurveFit(type, std::vector<double>(solution.begin(), solution.end()), fitoutcome::rebuilt);
}

double CurveFit::value(double x) const {
    if (!m_model)
        return std::numeric_limits<double>::quiet_NaN();
    return m_model(par(), x);
}

bool CurveFit::fit(const CurveFitData& data) {
    const Record record{&data, m_model};
    return runFit(residuals, &record, static_cast<std::int64_t>(data.count()), m_model != nullptr);
}

} // namespace nl
