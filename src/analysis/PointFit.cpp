/*
 * Fits one of four plane mappings to pairs of points and converts the parameters to and from
 * linear coefficients. The type picks the starting parameters and one function per target
 * coordinate, both reading the same parameter array. Its layout is shared by startingParameters,
 * the model functions, initWithType and the two solution getters, so they must change together.
 * fit passes the residual callback and a Record to runFit of the base class; value and the
 * solutions read the current parameters.
 */
#include "analysis/PointFit.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace nl {

namespace {

double translateX(const double* p, double x, double) {
    return x + p[0];
}
double translateY(const double* p, double, double y) {
    return y + p[1];
}

// A positive angle turns +x towards +y: with p2 = π/2 and no offset, (1, 0) goes to (0, 1).
double rotateX(const double* p, double x, double y) {
    return x * std::cos(p[2]) - y * std::sin(p[2]) + p[0];
}
double rotateY(const double* p, double x, double y) {
    return x * std::sin(p[2]) + y * std::cos(p[2]) + p[1];
}

double scaleRotateX(const double* p, double x, double y) {
    return p[2] * (x * std::cos(p[3]) - y * std::sin(p[3])) + p[0];
}
double scaleRotateY(const double* p, double x, double y) {
    return p[2] * (x * std::sin(p[3]) + y * std::cos(p[3])) + p[1];
}

double affineX(const double* p, double x, double y) {
    return p[0] + p[2] * x + p[3] * y;
}
double affineY(const double* p, double x, double y) {
    return p[1] + p[4] * x + p[5] * y;
}

// The scale starts at 1, since at 0 the model would not depend on the angle at all. An unknown
// type gives an empty list, which parameterCountForType reports as 0.
std::vector<double> startingParameters(std::int64_t type) {
    switch (type) {
    case PointFit::translate:
        return {1, 1};
    case PointFit::rotateTranslate:
        return {1, 1, 0};
    case PointFit::scaleRotateTranslate:
        return {1, 1, 1, 0};
    case PointFit::affine:
        return {1, 1, 1, 0, 0, 1};
    default:
        return {};
    }
}

// Carries the data and both models through the minimiser's untyped pointer. It only points at the
// data, so record and data must outlive the runFit call.
struct Record {
    const PointFitData* data;
    PointModelFunction xmodel;
    PointModelFunction ymodel;
};

// Residuals 2i and 2i + 1 are the x and y differences of pair i.
void residuals(const void* record, int m, int, const double* p, double* r) {
    const auto& [data, xmodel, ymodel] = *static_cast<const Record*>(record);
    const double* x = data->x();
    const double* y = data->y();
    const double* vx = data->vx();
    const double* vy = data->vy();
    const double* w = data->w();
    const int pairs = m / 2;
    for (int i = 0; i < pairs; ++i) {
        // The weight multiplies the residual before it is squared, so a pair of weight 2 counts
        // four times in the sum of squares.
        const double weight = w ? w[i] : 1.0;
        r[2 * i] = (vx[i] - xmodel(p, x[i], y[i])) * weight;
        r[2 * i + 1] = (vy[i] - ymodel(p, x[i], y[i])) * weight;
    }
}

} // namespace

PointModelFunction PointFit::xmodelForType(std::int64_t type) {
    switch (type) {
    case translate:
        return translateX;
    case rotateTranslate:
        return rotateX;
    case scaleRotateTranslate:
        return scaleRotateX;
    case affine:
        return affineX;
    default:
        return nullptr;
    }
}

PointModelFunction PointFit::ymodelForType(std::int64_t type) {
    switch (type) {
    case translate:
        return translateY;
    case rotateTranslate:
        return rotateY;
    case scaleRotateTranslate:
        return scaleRotateY;
    case affine:
        return affineY;
    default:
        return nullptr;
    }
}

std::int32_t PointFit::parameterCountForType(std::int64_t type) {
    return static_cast<std::int32_t>(startingParameters(type).size());
}

PointFit::PointFit(std::int64_t type, std::vector<double> par, std::int32_t outcome)
    : LeastSquaresFit(type, std::move(par), outcome), m_xmodel(xmodelForType(type)),
      m_ymodel(ymodelForType(type)) {}

PointFit::PointFit(std::int64_t type) : PointFit(type, startingParameters(type), fitoutcome::notFitted) {}

PointFit PointFit::initWithType(std::int64_t type, const PointFitSolution& xs, const PointFitSolution& ys) {
    std::vector<double> p = startingParameters(type);
    switch (type) {
    case translate:
        p = {xs[0], ys[0]};
        break;
    case rotateTranslate: {
        // acos gives only 0 to π, so the sign comes from b, which holds −sin: a = 0, b = 1 means a
        // sine of −1 and an angle of −π/2.
        double angle = std::acos(xs[1]);
        if (-xs[2] < 0) // the sine term keeps its sign
            angle = -angle;
        p = {xs[0], ys[0], angle};
        break;
    }
    case scaleRotateTranslate:
        if (xs[1] != 0) {
            // The ratio cancels the scale: a = 1, b = −1 gives angle π/4 and scale √2.
            const double angle = std::atan(-xs[2] / xs[1]);
            p = {xs[0], ys[0], xs[1] / std::cos(angle), angle};
        } else {
            // Without a cosine term the ratio is undefined, so b alone decides: b = −3 gives angle
            // π/2 and scale 3.
            const double angle = -xs[2] >= 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
            p = {xs[0], ys[0], std::fabs(xs[2]), angle};
        }
        break;
    case affine:
        p = {xs[0], ys[0], xs[1], xs[2], ys[1], ys[2]};
        break;
    default:
        break;
    }
    return PointFit(type, std::move(p), fitoutcome::rebuilt);
}

// Goes by the type alone, so models replaced through the setters do not change the result.
std::optional<PointFitSolution> PointFit::xsolution() const {
    const double* p = par();
    switch (type()) {
    case translate:
        return PointFitSolution{p[0], 1, 0};
    case rotateTranslate:
        return PointFitSolution{p[0], std::cos(p[2]), -std::sin(p[2])};
    case scaleRotateTranslate:
        return PointFitSolution{p[0], p[2] * std::cos(p[3]), -p[2] * std::sin(p[3])};
    case affine:
        return PointFitSolution{p[0], p[2], p[3]};
    default:
        return std::nullopt;
    }
}

std::optional<PointFitSolution> PointFit::ysolution() const {
    const double* p = par();
    switch (type()) {
    case translate:
        return PointFitSolution{p[1], 0, 1};
    case rotateTranslate:
        return PointFitSolution{p[1], std::sin(p[2]), std::cos(p[2])};
    case scaleRotateTranslate:
        return PointFitSolution{p[1], p[2] * std::sin(p[3]), p[2] * std::cos(p[3])};
    case affine:
        return PointFitSolution{p[1], p[4], p[5]};
    default:
        return std::nullopt;
    }
}

Point PointFit::value(Point point) const {
    if (!m_xmodel || !m_ymodel) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    return {m_xmodel(par(), point.x, point.y), m_ymodel(par(), point.x, point.y)};
}

bool PointFit::fit(const PointFitData& data) {
    const Record record{&data, m_xmodel, m_ymodel};
    // Two residuals per pair; a count whose double does not fit the minimiser is refused there.
    const std::uint64_t pairs = data.count();
    // This bound only keeps the doubling from overflowing: 2^30 pairs still pass and give m =
    // 2^31, too large for the callback's int, which runFit has to refuse.
    const std::int64_t m = pairs > std::uint64_t(std::numeric_limits<std::int32_t>::max())
                               ? std::int64_t(std::numeric_limits<std::int64_t>::max())
                               : std::int64_t(2 * pairs);
    // residuals calls both models unchecked, so the last argument tells runFit whether both are
    // set.
    return runFit(residuals, &record, m, m_xmodel && m_ymodel);
}

} // namespace nl
