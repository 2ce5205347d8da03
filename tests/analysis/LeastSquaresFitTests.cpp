/*
 * Runs surface, point-pair and curve least-squares fits on small synthetic samples whose answer is
 * known beforehand, either from the parameters that generated them or from arithmetic. A typical
 * test evaluates a model at known parameters, stores the results as data, fits a second object
 * from its start values and compares what it finds. The boolean from fit() and the status outcome
 * are checked separately, because a fit can end normally and still be reported as failed. Other
 * tests feed in too few samples, NaN values, unknown types and preset break flags, then check
 * which outcome is recorded. Rebuilding a fit from stored solutions is covered too.
 */
#include "analysis/CurveFit.h"
#include "analysis/PointFit.h"
#include "analysis/SurfaceFit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Samples f at the integer points of a side × side square, row by row, so sample k sits at x = k
// mod side, y = k / side. Tests that spoil one sample rely on this: with side 6, sample 7 is the
// point (1, 1).
SurfaceFitData gridSamples(int side, bool weighted, const std::function<double(double, double)>& f) {
    SurfaceFitData data(std::uint64_t(side * side), weighted);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const std::size_t k = std::size_t(j * side + i);
            data.x()[k] = i;
            data.y()[k] = j;
            data.v()[k] = f(i, j);
            // Weights are written only for data constructed as weighted. They start at 1, so a
            // test has to change only the samples it cares about.
            if (weighted)
                data.w()[k] = 1;
        }
    return data;
}

// Builds unweighted pairs in source order: x, y hold the source and vx, vy its image under f. Each
// pair gives a fit two residuals, one per coordinate.
PointFitData mappedPairs(const std::vector<Point>& sources, const std::function<Point(Point)>& f) {
    PointFitData data(sources.size(), false);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Point target = f(sources[i]);
        data.x()[i] = sources[i].x;
        data.y()[i] = sources[i].y;
        data.vx()[i] = target.x;
        data.vy()[i] = target.y;
    }
    return data;
}

// Compares with an absolute tolerance, so callers choose it to suit the size of their parameters.
// A tolerance of 0 demands exact values.
void expectParameters(const LeastSquaresFit& fit, const std::vector<double>& expected, double tolerance,
                      const char* what) {
    // Guards the indexing below against a fit with fewer parameters than expected. ASSERT leaves
    // only this helper; the calling test carries on.
    ASSERT_EQ(fit.n_par(), std::int32_t(expected.size())) << what;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(fit.par()[i], expected[i], tolerance) << what << " p" << i;
}

TEST(SurfaceFitTest, PolynomialsAndGaussiansRecoverTheirParameters) {
    struct Case {
        const char* what;
        std::int64_t type;
        std::vector<double> truth;
        std::vector<double> start; // empty: the fit's own start (all 1)
    } cases[] = {
        {"plane", SurfaceFit::linear, {2, 3, -1}, {}},
        {"quadratic", SurfaceFit::quadratic, {5, -0.5, 0.25, 0.01, -0.02, 0.03}, {}},
        {"cubic", SurfaceFit::cubic, {1, 2, 3, 0.1, 0.2, 0.3, 0.001, -0.002, 0.003, -0.004}, {}},
        // Widths 2.5 and 1.5, turned by 0.4 rad, amplitude 1000 at (7.3, 8.6).
        {"gaussian", SurfaceFit::gaussian, {2.5, 1.5, 0.4, 1000, 7.3, 8.6}, {2, 2, 0.2, 800, 7, 9}},
    };
    for (const Case& c : cases) {
        // The generating model and the fitted one are separate objects, so the fit sees only the
        // samples and never the true parameters.
        SurfaceFit truth = SurfaceFit::initWithType(c.type, c.truth);
        const SurfaceFitData data = gridSamples(16, false, [&](double x, double y) {
            return truth.value({x, y});
        });
        SurfaceFit fit(c.type);
        // An empty start makes this loop do nothing. The gaussian gets values near the truth,
        // which also matters for the comparison below: a solution with the two widths swapped
        // would describe the same surface yet fail it.
        for (std::size_t i = 0; i < c.start.size(); ++i)
            fit.par()[i] = c.start[i];
        EXPECT_TRUE(fit.fit(data)) << c.what;
        // Outcomes 1 to 5 count as a normal end of the iteration here.
        EXPECT_GE(fit.status().outcome, 1) << c.what;
        EXPECT_LT(fit.status().outcome, 6) << c.what;
        EXPECT_GT(fit.status().nfev, 0) << c.what;
        EXPECT_LT(fit.norm(), 1e-6) << c.what;
        std::vector<double> found = fit.solution();
        // remainder() returns a value within ±π/2, so the angle is moved by whole multiples of π
        // to the one nearest the truth. A found angle of 0.4 + π becomes 0.4 again.
        if (c.type == SurfaceFit::gaussian) // the ellipse's angle counts modulo π
            found[2] = c.truth[2] + std::remainder(found[2] - c.truth[2], std::numbers::pi);
        ASSERT_EQ(found.size(), c.truth.size()) << c.what;
        // The tolerance is relative above magnitude 1 and absolute below it: the amplitude 1000
        // may be off by 1e-4, the cubic's −0.004 by 1e-7.
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR(found[i], c.truth[i], 1e-7 * std::max(1.0, std::fabs(c.truth[i])))
                << c.what << " p" << i;
    }
}

TEST(SurfaceFitTest, WeightsScaleResidualsAndZeroRemovesASample) {
    // v = 2 + 3x − y with one wild sample.
    SurfaceFitData weighted = gridSamples(6, true, [](double x, double y) { return 2 + 3 * x - y; });
    SurfaceFitData unweighted = gridSamples(6, false, [](double x, double y) { return 2 + 3 * x - y; });
    // Sample 7 is the point (1, 1), whose value goes from 4 to 54 in both sets. Only the weighted
    // set then has it switched off.
    weighted.v()[7] += 50;
    unweighted.v()[7] += 50;
    weighted.w()[7] = 0;

    SurfaceFit ignoring(SurfaceFit::linear);
    EXPECT_TRUE(ignoring.fit(weighted));
    expectParameters(ignoring, {2, 3, -1}, 1e-9, "weight 0");
    // The norm is built from weighted residuals, so the ignored sample's error of 50 adds nothing
    // to it.
    EXPECT_LT(ignoring.norm(), 1e-9);

    SurfaceFit plain(SurfaceFit::linear);
    EXPECT_TRUE(plain.fit(unweighted));
    // Shows that the outlier does matter when it counts. On this grid it lifts the constant term
    // by 50 · (1/36 + 2 · 1.5 · 2.5 / 105) ≈ 4.96, far beyond the 0.1 asked for.
    EXPECT_GT(std::fabs(plain.par()[0] - 2), 0.1);
    // Weights of 1 everywhere give the unweighted fit.
    for (std::size_t i = 0; i < weighted.count(); ++i)
        weighted.w()[i] = 1;
    SurfaceFit ones(SurfaceFit::linear);
    EXPECT_TRUE(ones.fit(weighted));
    expectParameters(ones, plain.solution(), 1e-12, "weights of 1");
    EXPECT_DOUBLE_EQ(ones.norm(), plain.norm());
}

TEST(SurfaceFitTest, ResidualNormLimitTurnsAConvergedFitIntoAFailure) {
    // A checkerboard of ±0.3 on a 2 × 2 grid is orthogonal to every plane: the best plane is 0
    // and the final residual norm is 0.6.
    SurfaceFitData data(4, false);
    const double xs[] = {0, 1, 0, 1}, ys[] = {0, 0, 1, 1}, vs[] = {0.3, -0.3, -0.3, 0.3};
    for (int i = 0; i < 4; ++i) {
        data.x()[i] = xs[i];
        data.y()[i] = ys[i];
        data.v()[i] = vs[i];
    }
    // The norm is sqrt(4 · 0.3²) = 0.6. A negative limit switches the check off, 0.5 lies below
    // the norm and rejects the fit, and 0.7 lies above it and accepts.
    for (const auto& [limit, expected] : {std::pair{-1.0, true}, {0.5, false}, {0.7, true}}) {
        SurfaceFit fit(SurfaceFit::linear);
        fit.setMax_residue_norm(limit);
        EXPECT_EQ(fit.fit(data), expected) << limit;
        // The limit changes only the returned boolean. The outcome, the norm and the parameters
        // stay those of the converged fit, also in the rejected case.
        EXPECT_LT(fit.status().outcome, 6) << limit;
        EXPECT_NEAR(fit.norm(), 0.6, 1e-12) << limit;
        expectParameters(fit, {0, 0, 0}, 1e-8, "checkerboard");
    }
}

TEST(SurfaceFitTest, ImproperInputNonFiniteResidualsAndBreaksAreFailures) {
    // A side of 1 gives a single sample, against the three parameters of a plane.
    const SurfaceFitData two = gridSamples(1, false, [](double, double) { return 1.0; });
    SurfaceFit tooFew(SurfaceFit::linear);
    EXPECT_FALSE(tooFew.fit(two));
    EXPECT_EQ(tooFew.status().outcome, fitoutcome::improperInput);
    // The input is rejected before the model is evaluated even once, so the parameters keep their
    // start value of 1 exactly, hence the zero tolerance below.
    EXPECT_EQ(tooFew.status().nfev, 0);
    expectParameters(tooFew, {1, 1, 1}, 0, "untouched");

    // A type without a model has no parameters.
    SurfaceFit unknown(7);
    EXPECT_EQ(unknown.n_par(), 0);
    EXPECT_FALSE(unknown.fit(gridSamples(4, false, [](double, double) { return 1.0; })));
    EXPECT_EQ(unknown.status().outcome, fitoutcome::improperInput);
    EXPECT_TRUE(std::isnan(unknown.value({1, 1})));
    // Nor does a rebuilt solution too short for its type's model.
    SurfaceFit shortQuadratic = SurfaceFit::initWithType(SurfaceFit::quadratic, std::vector<double>{1, 2, 3});
    // A quadratic needs six parameters and gets three. The rebuilt object has no model, so value()
    // answers NaN instead of reading past the stored ones.
    EXPECT_EQ(shortQuadratic.model(), nullptr);
    EXPECT_TRUE(std::isnan(shortQuadratic.value({1, 1})));

    SurfaceFitData withNaN = gridSamples(4, false, [](double x, double y) { return x + y; });
    // One NaN among sixteen samples is enough to end the whole fit.
    withNaN.v()[5] = std::numeric_limits<double>::quiet_NaN();
    SurfaceFit nan(SurfaceFit::linear);
    EXPECT_FALSE(nan.fit(withNaN));
    EXPECT_EQ(nan.status().outcome, fitoutcome::notANumber);

    // The flag is raised before the fit begins, so the outcome does not depend on timing. The fit
    // is handed its address, so the flag has to outlive the fit() call.
    std::atomic<bool> stop{true};
    SurfaceFit broken(SurfaceFit::linear);
    broken.setBreakRequest(&stop);
    EXPECT_FALSE(broken.fit(gridSamples(4, false, [](double x, double y) { return x + y; })));
    EXPECT_EQ(broken.status().outcome, fitoutcome::userBreak);
    EXPECT_EQ(broken.status().userbreak, 1);
}

// The Gaussian fits with its own derivatives; the same model set as a plain function is
// differentiated numerically. On a noisy, weighted star both find the same surface, and the
// derivative path stops on a non-finite sample and on a break like the other.
TEST(SurfaceFitTest, GaussianDerivativesReachTheNumericalMinimum) {
    SurfaceFit truth =
        SurfaceFit::initWithType(SurfaceFit::gaussian, std::vector<double>{2.2, 1.7, 0.6, 900, 8.4, 7.7});
    SurfaceFitData data = gridSamples(16, true, [&](double x, double y) {
        // A fixed pattern of noise of a few counts.
        return truth.value({x, y}) + 6 * std::sin(12.9898 * x + 78.233 * y);
    });
    // Weights run from 0.25 up to 1 and are never zero, so each sample, including the one spoiled
    // later, has a say in the fit.
    for (std::size_t i = 0; i < data.count(); ++i)
        data.w()[i] = 0.25 + 0.75 * std::fabs(std::cos(0.37 * double(i)));
    const double start[6] = {2, 2, 0.3, 800, 8, 8};

    // Both fits begin from the same six values, so a difference in result or evaluation count
    // comes from how the derivatives are obtained.
    SurfaceFit derivatives = SurfaceFit::initWithType(SurfaceFit::gaussian, start);
    SurfaceFit numerical = SurfaceFit::initWithType(SurfaceFit::gaussian, start);
    // Has to be the same formula as the built-in gaussian, or the two norms could not agree. The
    // offset is turned by p[2] and divided by the widths. There is no factor ½ in the exponent, so
    // a width is the distance at which the value falls to 1/e of the amplitude: 800 drops to about
    // 294.
    numerical.setModel([](const double* p, double x, double y) {
        const double dx = x - p[4], dy = y - p[5];
        const double u = (dx * std::cos(p[2]) - dy * std::sin(p[2])) / p[0];
        const double w = (dx * std::sin(p[2]) + dy * std::cos(p[2])) / p[1];
        return p[3] * std::exp(-(u * u + w * w));
    });
    ASSERT_TRUE(derivatives.fit(data));
    ASSERT_TRUE(numerical.fit(data));
    // The same surface (the parameters may name it differently: axes swapped, the angle a
    // quarter turn on), and no worse a fit.
    EXPECT_LE(derivatives.norm(), numerical.norm() * (1 + 1e-9));
    // The check above is one-sided; this one also keeps the numerical fit from ending in a clearly
    // worse minimum, which would make the comparison meaningless.
    EXPECT_NEAR(derivatives.norm(), numerical.norm(), 1e-5 * numerical.norm());
    for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(derivatives.value({double(i), double(j)}), numerical.value({double(i), double(j)}),
                        0.05)
                << i << "," << j;
    // Fewer evaluations: one per Jacobian instead of one per parameter.
    EXPECT_LT(derivatives.status().nfev, numerical.status().nfev);

    // Sample 40 is the point (8, 2) of the 16-wide grid.
    data.v()[40] = std::numeric_limits<double>::quiet_NaN();
    SurfaceFit nan = SurfaceFit::initWithType(SurfaceFit::gaussian, start);
    EXPECT_FALSE(nan.fit(data));
    EXPECT_EQ(nan.status().outcome, fitoutcome::notANumber);
    std::atomic<bool> stop{true};
    SurfaceFit broken = SurfaceFit::initWithType(SurfaceFit::gaussian, start);
    broken.setBreakRequest(&stop);
    // The data still holds the NaN from above, yet the outcome must be the break: a raised flag
    // takes precedence over a non-finite residual.
    EXPECT_FALSE(broken.fit(data));
    EXPECT_EQ(broken.status().outcome, fitoutcome::userBreak);
}

TEST(SurfaceFitTest, LifecycleSolutionsAndDescription) {
    SurfaceFit fresh(SurfaceFit::quadratic);
    EXPECT_EQ(fresh.status().outcome, fitoutcome::notFitted);
    EXPECT_EQ(fresh.norm(), 0);
    // The default limit is negative, which means no limit on the residual norm.
    EXPECT_EQ(fresh.max_residue_norm(), -1);
    EXPECT_EQ(fresh.solution(), std::vector<double>(6, 1.0));
    EXPECT_EQ(fresh.parameterCount(), 6);

    const std::vector<double> stored{1, 2, 3};
    SurfaceFit rebuilt = SurfaceFit::initWithType(SurfaceFit::linear, stored);
    EXPECT_EQ(rebuilt.status().outcome, fitoutcome::rebuilt);
    EXPECT_EQ(rebuilt.solution(), stored);
    // Exact comparison works because these small integers have exact doubles: 1 + 4 + 15 = 20.
    EXPECT_EQ(rebuilt.value({2, 5}), 1 + 2 * 2 + 3 * 5);
    EXPECT_EQ(rebuilt.description(), QStringLiteral("{1.000000, 2.000000, 3.000000}"));
    // Any length is kept whatever the type.
    EXPECT_EQ(SurfaceFit::initWithType(SurfaceFit::linear, std::vector<double>{1, 2, 3, 4}).n_par(), 4);
}

// Uses as few pairs as each model allows. With two residuals per pair, one pair settles the two
// offsets of a translation, and two pairs give four residuals for the three or four parameters of
// the rotating models. The three stars used for the affine map do not lie on one line; collinear
// ones would leave it undetermined.
TEST(PointFitTest, EveryModelRecoversItsMappingFromFewPairs) {
    const std::vector<Point> stars{{10, 20}, {300, 40}, {150, 250}, {60, 180}};
    const double angle = -0.3;
    struct Case {
        const char* what;
        std::int64_t type;
        std::size_t pairs;
        std::vector<double> truth;
    } cases[] = {
        {"translate", PointFit::translate, 1, {5, -2}},
        {"rotate and translate", PointFit::rotateTranslate, 2, {12, -7, angle}},
        {"scale, rotate and translate", PointFit::scaleRotateTranslate, 2, {12, -7, 1.5, angle}},
        // Three pairs fix an affine map: six residuals for six parameters.
        {"affine", PointFit::affine, 3, {3, 4, 1.1, 0.2, -0.1, 0.9}},
        {"affine, four pairs", PointFit::affine, 4, {3, 4, 1.1, 0.2, -0.1, 0.9}},
    };
    for (const Case& c : cases) {
        PointFit truth = PointFit::initWithType(c.type);
        // Copies through a raw pointer, so the list in the table must not be longer than the
        // type's parameter count.
        std::copy(c.truth.begin(), c.truth.end(), truth.par());
        const PointFitData data = mappedPairs({stars.begin(), stars.begin() + std::ptrdiff_t(c.pairs)},
                                              [&](Point p) { return truth.value(p); });
        PointFit fit(c.type);
        EXPECT_TRUE(fit.fit(data)) << c.what << " outcome " << fit.status().outcome;
        EXPECT_LT(fit.norm(), 1e-6) << c.what;
        expectParameters(fit, c.truth, 1e-7, c.what);
    }

    // Two pairs cannot fix six parameters.
    PointFit affine(PointFit::affine);
    // Four residuals against six unknowns are refused as improper input.
    EXPECT_FALSE(affine.fit(mappedPairs({stars[0], stars[1]}, [](Point p) { return p; })));
    EXPECT_EQ(affine.status().outcome, fitoutcome::improperInput);
}

TEST(PointFitTest, WeightsApplyToBothCoordinatesOfAPair) {
    PointFitData data(5, true);
    const Point sources[] = {{0, 0}, {100, 0}, {0, 100}, {100, 100}, {50, 50}};
    for (int i = 0; i < 5; ++i) {
        data.x()[i] = sources[i].x;
        data.y()[i] = sources[i].y;
        data.vx()[i] = sources[i].x + 4;
        data.vy()[i] = sources[i].y - 3;
        data.w()[i] = 1;
    }
    // A mismatched pair off in both coordinates, weighted out.
    data.vx()[4] += 40;
    // The y error is needed as well. If weight 0 silenced only the x residual, the second offset
    // would come out as −8 instead of −3.
    data.vy()[4] -= 25;
    data.w()[4] = 0;
    PointFit fit(PointFit::translate);
    EXPECT_TRUE(fit.fit(data));
    expectParameters(fit, {4, -3}, 1e-9, "weighted out");
    // Weighted in, the pair pulls each offset by a fifth of its own error.
    data.w()[4] = 1;
    // The same object is fitted again after only a weight has changed. A translation has a single
    // minimum, so the answer does not depend on where the second run starts.
    EXPECT_TRUE(fit.fit(data));
    expectParameters(fit, {4 + 8, -3 - 5}, 1e-7, "weighted in");
    // The norm is that of the distances: four pairs off by (−8, 5), one by (32, −20).
    EXPECT_NEAR(fit.norm(), std::sqrt(4 * (64 + 25) + (1024 + 400)), 1e-9);
    // (A converged fit with residuals left is as exact as the forward-difference Jacobian allows.)
}

TEST(PointFitTest, SolutionsAndRebuildsDescribeTheSameMapping) {
    PointFit shift(PointFit::translate);
    shift.par()[0] = 5;
    shift.par()[1] = -2;
    // A solution lists the constant, then the factors of x and y, for one target coordinate: here
    // x' = 5 + x and y' = −2 + y, which takes (10, 10) to (15, 8).
    EXPECT_EQ(shift.xsolution(), (PointFitSolution{5, 1, 0}));
    EXPECT_EQ(shift.ysolution(), (PointFitSolution{-2, 0, 1}));
    EXPECT_EQ(shift.value({10, 10}), (Point{15, 8}));

    PointFit turn(PointFit::rotateTranslate);
    turn.par()[0] = 3;
    turn.par()[1] = 9;
    turn.par()[2] = -0.3;
    PointFit scaled(PointFit::scaleRotateTranslate);
    std::copy_n(std::vector<double>{-4, 6, 0.8, 2.5}.begin(), 4, scaled.par());
    PointFit general(PointFit::affine);
    std::copy_n(std::vector<double>{1, 2, 0.9, -0.4, 0.3, 1.2}.begin(), 6, general.par());

    // Compares mappings, not parameters. The three probe points are not on one line, so agreement
    // at them settles an affine map everywhere. The solutions are optional, and dereferencing them
    // is valid because all four types are known ones.
    for (const PointFit* original : {&shift, &turn, &scaled, &general}) {
        const PointFit rebuilt =
            PointFit::initWithType(original->type(), *original->xsolution(), *original->ysolution());
        EXPECT_EQ(rebuilt.status().outcome, fitoutcome::rebuilt);
        for (const Point p : {Point{0, 0}, Point{100, -50}, Point{-30, 700}}) {
            EXPECT_NEAR(rebuilt.value(p).x, original->value(p).x, 1e-9) << original->type();
            EXPECT_NEAR(rebuilt.value(p).y, original->value(p).y, 1e-9) << original->type();
        }
    }
    // The rotation keeps its sign.
    EXPECT_NEAR(PointFit::initWithType(1, *turn.xsolution(), *turn.ysolution()).par()[2], -0.3, 1e-12);

    // A quarter turn at scale 2: the scale comes from the sine term.
    const PointFit quarter = PointFit::initWithType(PointFit::scaleRotateTranslate, {7, 0, -2}, {1, 2, 0});
    // The rows mean x' = 7 − 2y and y' = 1 + 2x. Both cosine terms are zero, so a scale obtained
    // by dividing by the cosine would be undefined here.
    expectParameters(quarter, {7, 1, 2, std::numbers::pi / 2}, 1e-15, "quarter turn");
    const PointFit backQuarter =
        PointFit::initWithType(PointFit::scaleRotateTranslate, {7, 0, 2}, {1, -2, 0});
    // With the sine terms negated the scale must stay +2 and the angle take the sign. Scale −2 at
    // +π/2 would be the same mapping but not the expected parameters.
    expectParameters(backQuarter, {7, 1, 2, -std::numbers::pi / 2}, 1e-15, "back quarter turn");

    PointFit unknown(9);
    EXPECT_EQ(unknown.n_par(), 0);
    EXPECT_FALSE(unknown.xsolution());
    EXPECT_FALSE(unknown.ysolution());
    EXPECT_FALSE(unknown.fit(mappedPairs({{1, 1}, {2, 2}}, [](Point p) { return p; })));
    EXPECT_EQ(unknown.status().outcome, fitoutcome::improperInput);

    PointFit fresh(PointFit::affine);
    // Unlike a surface fit, an affine fit does not start with all ones: its matrix starts as the
    // identity, with both offsets at 1.
    EXPECT_EQ(fresh.solution(), (std::vector<double>{1, 1, 1, 0, 0, 1}));
    EXPECT_EQ(fresh.status().outcome, fitoutcome::notFitted);
    EXPECT_EQ(fresh.norm(), 0);
    fresh.setUserInfo({{QStringLiteral("frame"), 3}});
    EXPECT_EQ(fresh.userInfo().value(QStringLiteral("frame")).toInt(), 3);
}

TEST(CurveFitTest, OffsetsAndLinesFitAndRebuild) {
    CurveFitData data(5, false);
    for (int i = 0; i < 5; ++i) {
        data.x()[i] = i;
        data.v()[i] = 4 - 2.5 * i;
    }
    CurveFit line(CurveFit::line);
    // An unfitted line starts as v = x, with the intercept first and the slope second.
    EXPECT_EQ(line.solution(), (std::vector<double>{0, 1}));
    EXPECT_TRUE(line.fit(data));
    expectParameters(line, {4, -2.5}, 1e-9, "line");
    EXPECT_NEAR(line.value(10), -21, 1e-8);

    CurveFit offset(CurveFit::offset);
    // Succeeds although the model cannot follow the data: residuals of 7, 3.5, 0, −3.5 and −7
    // remain.
    EXPECT_TRUE(offset.fit(data));
    // The best offset of v = x + p0 is the mean of v − x.
    EXPECT_NEAR(offset.par()[0], (4 + 0.5 - 3 - 6.5 - 10) / 5, 1e-7);

    const CurveFit rebuilt = CurveFit::initWithType(CurveFit::line, line.solution());
    EXPECT_EQ(rebuilt.status().outcome, fitoutcome::rebuilt);
    // Exact equality holds because the rebuilt line carries the very same doubles.
    EXPECT_EQ(rebuilt.value(3), line.value(3));
    EXPECT_EQ(CurveFit(5).n_par(), 0);
    EXPECT_TRUE(std::isnan(CurveFit(5).value(1)));
}

} // namespace
} // namespace nl
