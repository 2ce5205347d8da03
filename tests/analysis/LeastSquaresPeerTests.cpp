// Our fits against scipy.optimize.least_squares (MINPACK Levenberg-Marquardt under the same
// control, start and residuals; see peers/least_squares_peer.py): the parameters agree within
// 1e-9 relative. Skips when Debian's python3 with numpy and scipy is not installed.

#include "analysis/CurveFit.h"
#include "analysis/PointFit.h"
#include "analysis/SurfaceFit.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Deterministic noise in [−1, 1).
class Noise {
public:
    // A given seed fixes the whole sequence, so the problems below are the same in each run.
    explicit Noise(std::uint32_t seed) : m_state(seed) {}
    double operator()() {
        // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on; a signed state
        // would overflow.
        m_state = m_state * 1664525u + 1013904223u;
        // Keeps the upper 24 bits, giving 0 to 2^24 − 1, and scales them to [0, 2) before
        // subtracting 1. Seed 0 yields 3960563 / 8388608 − 1 ≈ −0.528 first.
        return double(m_state >> 8) / double(1 << 23) - 1.0;
    }

private:
    std::uint32_t m_state;
};

QJsonArray jsonArray(const double* values, std::uint64_t count) {
    QJsonArray array;
    // Null values give an empty array whatever the count.
    if (!values)
        return array;
    for (std::uint64_t i = 0; i < count; ++i)
        array.append(values[i]);
    return array;
}

// One problem: our fit, ready to run, and its description for the peer.
struct Problem {
    // The two callables share one fit object, so fit has to run before parameters, which would
    // otherwise return the start values. The request is a copy made while the problem is built, so
    // running the fit does not alter what the peer receives.
    const char* what;
    std::function<bool()> fit;
    std::function<std::vector<double>()> parameters;
    QJsonObject request;
};

Problem surfaceProblem(const char* what, std::int64_t type, std::vector<double> truth,
                       std::vector<double> start, int side, double noise, bool weighted) {
    // Held by shared pointer because the returned closure uses the data long after this function
    // has ended.
    auto data = std::make_shared<SurfaceFitData>(std::uint64_t(side * side), weighted);
    const SurfaceFit model = SurfaceFit::initWithType(type, truth);
    Noise random{std::uint32_t(type * 97 + side)};
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const std::size_t k = std::size_t(j * side + i);
            // Samples sit 64 apart in x and 48 in y, starting half a step in. With side 20, x
            // reaches 1248, which is why the higher-order coefficients in the test are so small.
            data->x()[k] = 64.0 * i + 32;
            data->y()[k] = 48.0 * j + 24;
            // Noise is drawn before the weight, and both come from one generator. Changing the
            // order, or adding a draw, changes the data of every later sample.
            data->v()[k] = model.value({data->x()[k], data->y()[k]}) + noise * random();
            // Weights fall in [0.5, 1.5), so no sample is dropped.
            if (weighted)
                data->w()[k] = 0.5 + 0.5 * (random() + 1);
        }
    auto fit = std::make_shared<SurfaceFit>(type);
    // The fit and the request take the same start vector. It must not be longer than the type's
    // parameter count, since the copy is unchecked.
    std::copy(start.begin(), start.end(), fit->par());
    QJsonObject request{{"kind", "surface"},
                        {"type", qint64(type)},
                        {"start", jsonArray(start.data(), start.size())},
                        {"x", jsonArray(data->x(), data->count())},
                        {"y", jsonArray(data->y(), data->count())},
                        {"v", jsonArray(data->v(), data->count())}};
    // The key is present either way: null stands for unweighted data.
    request.insert("w", weighted ? QJsonValue(jsonArray(data->w(), data->count())) : QJsonValue());
    return {what, [fit, data] { return fit->fit(*data); }, [fit] { return fit->solution(); }, request};
}

// Takes no start values, unlike the surface version: the fit's own defaults are read into the
// request before the fit runs, so both sides begin at the same point.
Problem pointProblem(const char* what, std::int64_t type, std::vector<double> truth, std::size_t pairs,
                     double noise, bool weighted) {
    auto data = std::make_shared<PointFitData>(pairs, weighted);
    PointFit model(type);
    std::copy(truth.begin(), truth.end(), model.par());
    Noise random{std::uint32_t(type * 131 + pairs)};
    for (std::size_t i = 0; i < pairs; ++i) {
        // Sources are spread over [0, 4000) × [0, 3000). Each draw is its own statement, which
        // fixes the order of the random numbers.
        data->x()[i] = 2000 * (random() + 1);
        data->y()[i] = 1500 * (random() + 1);
        // The exact image is computed first; the two coordinates then get independent noise.
        const Point target = model.value({data->x()[i], data->y()[i]});
        data->vx()[i] = target.x + noise * random();
        data->vy()[i] = target.y + noise * random();
        if (weighted)
            data->w()[i] = 0.5 + 0.5 * (random() + 1);
    }
    auto fit = std::make_shared<PointFit>(type);
    QJsonObject request{{"kind", "point"},
                        {"type", qint64(type)},
                        {"start", jsonArray(fit->par(), std::uint64_t(fit->n_par()))},
                        {"x", jsonArray(data->x(), pairs)},
                        {"y", jsonArray(data->y(), pairs)},
                        {"vx", jsonArray(data->vx(), pairs)},
                        {"vy", jsonArray(data->vy(), pairs)}};
    request.insert("w", weighted ? QJsonValue(jsonArray(data->w(), pairs)) : QJsonValue());
    return {what, [fit, data] { return fit->fit(*data); }, [fit] { return fit->solution(); }, request};
}

// For an offset the slope is fixed at 1 and p1 is not read. The seed is the sample count, so two
// problems of equal count would share their noise.
Problem curveProblem(const char* what, std::int64_t type, double p0, double p1, int count) {
    auto data = std::make_shared<CurveFitData>(std::uint64_t(count), false);
    Noise noise{std::uint32_t(count)};
    for (int i = 0; i < count; ++i) {
        data->x()[i] = 0.5 * i;
        data->v()[i] =
            (type == CurveFit::offset ? data->x()[i] + p0 : p0 + p1 * data->x()[i]) + 0.3 * noise();
    }
    auto fit = std::make_shared<CurveFit>(type);
    QJsonObject request{{"kind", "curve"},
                        {"type", qint64(type)},
                        {"start", jsonArray(fit->par(), std::uint64_t(fit->n_par()))},
                        {"x", jsonArray(data->x(), data->count())},
                        {"v", jsonArray(data->v(), data->count())},
                        {"w", QJsonValue()}};
    return {what, [fit, data] { return fit->fit(*data); }, [fit] { return fit->solution(); }, request};
}

TEST(LeastSquaresPeerTest, ParametersAgreeWithScipyLevenbergMarquardt) {
    const auto python = test::pythonWithModules({QStringLiteral("numpy"), QStringLiteral("scipy")});
    if (!python)
        GTEST_SKIP() << "python3 with numpy and scipy is not installed";

    // True parameters are all nonzero, because the final comparison is purely relative and would
    // leave no tolerance around zero.
    std::vector<Problem> problems;
    problems.push_back(
        surfaceProblem("plane", SurfaceFit::linear, {1200, 0.05, -0.03}, {1, 1, 1}, 12, 3, false));
    problems.push_back(surfaceProblem("quadratic, weighted", SurfaceFit::quadratic,
                                      {1500, 0.2, -0.1, 2e-5, -3e-5, 4e-5}, {1, 1, 1, 1, 1, 1}, 20, 5, true));
    problems.push_back(surfaceProblem("cubic", SurfaceFit::cubic,
                                      {900, 0.3, 0.2, 1e-4, -2e-4, 1.5e-4, 1e-8, -2e-8, 3e-8, -1e-8},
                                      std::vector<double>(10, 1.0), 16, 2, false));
    problems.push_back(surfaceProblem("star", SurfaceFit::gaussian, {90, 60, 0.4, 5000, 500, 380},
                                      {80, 70, 0.3, 4000, 510, 370}, 16, 20, false));
    problems.push_back(pointProblem("translate", PointFit::translate, {35.5, -12.25}, 20, 0.4, false));
    problems.push_back(
        pointProblem("rotate and translate", PointFit::rotateTranslate, {40, -25, 0.012}, 30, 0.5, true));
    problems.push_back(pointProblem("scale, rotate and translate", PointFit::scaleRotateTranslate,
                                    {-60, 75, 1.02, -0.03}, 40, 0.5, false));
    problems.push_back(
        pointProblem("affine", PointFit::affine, {12.5, -8.5, 0.998, 0.021, -0.019, 1.003}, 60, 0.5, true));
    problems.push_back(curveProblem("line", CurveFit::line, 3.5, -0.75, 40));
    problems.push_back(curveProblem("offset", CurveFit::offset, -2.25, 0, 25));

    // Requests go out in the order of the problems, and the answers are matched back by index
    // alone.
    QJsonArray requests;
    for (const Problem& problem : problems)
        requests.append(problem.request);
    const QByteArray input =
        QJsonDocument(QJsonObject{{"problems", requests}}).toJson(QJsonDocument::Compact);
    const test::PythonRun run = test::runPython(
        *python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/analysis/peers/least_squares_peer.py"), {}, input);
    // Without a clean exit there is nothing to compare, so the test stops here and shows the
    // script's error output.
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QJsonArray results = QJsonDocument::fromJson(run.output).object().value("results").toArray();
    // Output that is not the expected JSON turns into an empty array and fails here, before any
    // result is indexed.
    ASSERT_EQ(results.size(), qsizetype(problems.size()));

    for (std::size_t k = 0; k < problems.size(); ++k) {
        const Problem& problem = problems[k];
        // Our fit runs only now. Its parameters must be read after this call.
        EXPECT_TRUE(problem.fit()) << problem.what;
        const std::vector<double> ours = problem.parameters();
        const QJsonArray theirs = results[qsizetype(k)].toObject().value("x").toArray();
        // A result without an "x" array has size 0 and is caught here.
        ASSERT_EQ(theirs.size(), qsizetype(ours.size())) << problem.what;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const double reference = theirs[qsizetype(i)].toDouble();
            // The allowance shrinks with the parameter: 1.2e-6 for a value of 1200, but 1e-17 for
            // the cubic's coefficients near 1e-8.
            EXPECT_NEAR(ours[i], reference, 1e-9 * std::fabs(reference))
                << problem.what << " p" << i << " (scipy evaluations "
                << results[qsizetype(k)].toObject().value("nfev").toInt() << ")";
        }
    }
}

} // namespace
} // namespace nl
