#pragma once

// PointFit: a least-squares fit of a mapping of source points (x, y) onto target points
// (vx, vy) from a PointFitData (image alignment, plate solving). Types, with the mapped target
// (X, Y) and the starting parameters; angles in radians:
//   0 translate (2)                   X = x + p0, Y = y + p1                             1, 1
//   1 rotate and translate (3)        X = x·cos p2 − y·sin p2 + p0, Y = x·sin p2 + y·cos p2 + p1
//                                                                                        1, 1, 0
//   2 scale, rotate, translate (4)    X = p2·(x·cos p3 − y·sin p3) + p0,
//                                     Y = p2·(x·sin p3 + y·cos p3) + p1                  1, 1, 1, 0
//   3 affine (6)                      X = p0 + p2·x + p3·y, Y = p1 + p4·x + p5·y         1, 1, 1, 0, 0, 1
// Every pair gives two residuals, vx − X and vy − Y, each times the pair's weight when the data
// are weighted: the sum of squares is that of the distances, but smooth where a distance is 0,
// and three pairs already determine an affine map.
//
// Solutions: whatever the type, xsolution (c, a, b) and ysolution (c', a', b') mean
// X = c + a·x + b·y and Y = c' + a'·x + b'·y, the form stored for alignment and read by the WCS.
// They put sample centres where the fitted points put them; see Resampling.h for the resampling
// form.
//
// A value; one thread at a time (see LeastSquares.h for the minimiser and its outcomes).

#include "analysis/FitData.h"
#include "analysis/LeastSquares.h"
#include "foundation/math/Geometry.h"

#include <array>
#include <cstdint>
#include <optional>

#include <QVariantMap>

namespace nl {

// One target coordinate of a point mapping: the parameters and a source point give it.
using PointModelFunction = double (*)(const double* par, double x, double y);

// (c, a, b): c + a·x + b·y.
using PointFitSolution = std::array<double, 3>;

class PointFit : public LeastSquaresFit {
public:
    enum : std::int64_t { translate = 0, rotateTranslate = 1, scaleRotateTranslate = 2, affine = 3 };

    // The starting parameters of the type, no residual limit, outcome −1. A type outside 0 to 3
    // has no parameters and no models (its fits end in outcome 10).
    explicit PointFit(std::int64_t type);
    static PointFit initWithType(std::int64_t type) { return PointFit(type); }
    // Rebuilds a fit from its solution (outcome 0). Type 1 takes the angle from arccos a with the
    // sign of −b; type 2 takes angle atan(−b / a) and scale a / cos(angle) (the scale may come out
    // negative, the same mapping), or scale |b| and angle ±π/2 when a = 0. ysolution is read only
    // for the offset by types 1 and 2.
    static PointFit initWithType(std::int64_t type, const PointFitSolution& xsolution,
                                 const PointFitSolution& ysolution);

    static PointModelFunction xmodelForType(std::int64_t type);
    static PointModelFunction ymodelForType(std::int64_t type);
    static std::int32_t parameterCountForType(std::int64_t type);

    PointModelFunction xmodel() const { return m_xmodel; }
    PointModelFunction ymodel() const { return m_ymodel; }
    void setXmodel(PointModelFunction model) { m_xmodel = model; }
    void setYmodel(PointModelFunction model) { m_ymodel = model; }

    // Attached by the owner; never read by the fit.
    const QVariantMap& userInfo() const { return m_userInfo; }
    void setUserInfo(const QVariantMap& userInfo) { m_userInfo = userInfo; }

    // Nothing for a type outside 0 to 3.
    std::optional<PointFitSolution> xsolution() const;
    std::optional<PointFitSolution> ysolution() const;

    // The mapped point (X, Y); NaN without models.
    Point value(Point point) const;

    // Refines the parameters from their current values over 2 × count residuals. True when the
    // outcome is below 6 and the residual norm is within max_residue_norm.
    bool fit(const PointFitData& data);

private:
    PointFit(std::int64_t type, std::vector<double> par, std::int32_t outcome);

    PointModelFunction m_xmodel = nullptr;
    PointModelFunction m_ymodel = nullptr;
    QVariantMap m_userInfo;
};

} // namespace nl
