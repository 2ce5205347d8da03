// Least-squares fits of the sizes the program meets: an affine point fit of 500 star pairs
// (alignment, plate solving) and a quadratic surface fit of 5922 background cells (a 6000 × 4000
// frame in 64-pixel cells), each from its usual start. Where Debian's python3 with numpy and
// scipy is installed, scipy.optimize.least_squares(method='lm') solves the same data under the
// same control and start, timed inside python (best of five; process start and loading not
// counted) and reported as manual time. Both sides fit on one thread: scipy runs pinned to one
// core (taskset), our fits pinned to the same core ("pinned" 1) and unpinned ("pinned" 0);
// "threads_ours"/"threads_peer" say so. The answers are compared: every parameter of scipy's fit
// must equal ours within 1e-6 of its size, else the scipy row fails.
//
//   bench_least_squares --benchmark_min_time=1

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "PythonPeer.h"
#include "analysis/PointFit.h"
#include "analysis/SurfaceFit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t kPairs = 500;
constexpr int kColumns = 94;
constexpr int kRows = 63; // 94 × 63 = 5922 cells

double noise(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1 << 23) - 1.0;
}

QJsonArray jsonArray(const double* values, std::size_t count) {
    QJsonArray array;
    for (std::size_t i = 0; i < count; ++i)
        array.append(values[i]);
    return array;
}

const nl::PointFitData& pairs() {
    static const nl::PointFitData data = [] {
        nl::PointFitData d(kPairs, false);
        std::uint32_t state = 11;
        nl::PointFit truth(nl::PointFit::affine);
        const double p[] = {12.5, -8.5, 0.998, 0.021, -0.019, 1.003};
        std::copy(std::begin(p), std::end(p), truth.par());
        for (std::size_t i = 0; i < kPairs; ++i) {
            d.x()[i] = 3000 * (noise(state) + 1);
            d.y()[i] = 2000 * (noise(state) + 1);
            const nl::Point target = truth.value({d.x()[i], d.y()[i]});
            d.vx()[i] = target.x + 0.4 * noise(state);
            d.vy()[i] = target.y + 0.4 * noise(state);
        }
        return d;
    }();
    return data;
}

const nl::SurfaceFitData& cells() {
    static const nl::SurfaceFitData data = [] {
        nl::SurfaceFitData d(std::uint64_t(kColumns * kRows), false);
        std::uint32_t state = 17;
        const nl::SurfaceFit truth = nl::SurfaceFit::initWithType(
            nl::SurfaceFit::quadratic, std::vector<double>{1500, 0.02, -0.01, 2e-6, -3e-6, 4e-6});
        for (int j = 0; j < kRows; ++j)
            for (int i = 0; i < kColumns; ++i) {
                const std::size_t k = std::size_t(j * kColumns + i);
                d.x()[k] = 64.0 * i + 32;
                d.y()[k] = 64.0 * j + 32;
                d.v()[k] = truth.value({d.x()[k], d.y()[k]}) + 5 * noise(state);
            }
        return d;
    }();
    return data;
}

// Our fitted parameters of each problem (point, surface), kept for the comparison with scipy's.
std::vector<double>& ourParameters(std::size_t problem) {
    static std::vector<double> kept[2];
    return kept[problem];
}

// Range 0: 1 pins our fit to one core.
void BM_PointFitAffine500(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const nl::PointFitData& data = pairs();
    nl::PointFit fit(nl::PointFit::affine);
    for (auto _ : state) {
        fit = nl::PointFit(nl::PointFit::affine);
        const bool ok = fit.fit(data);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("the fit failed");
    }
    ourParameters(0).assign(fit.par(), fit.par() + fit.n_par());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPairs));
    nl::bench::reportThreads(state, 1, 1);
}
BENCHMARK(BM_PointFitAffine500)->ArgName("pinned")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SurfaceFitQuadratic5922(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const nl::SurfaceFitData& data = cells();
    nl::SurfaceFit fit(nl::SurfaceFit::quadratic);
    for (auto _ : state) {
        fit = nl::SurfaceFit(nl::SurfaceFit::quadratic);
        const bool ok = fit.fit(data);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("the fit failed");
    }
    ourParameters(1).assign(fit.par(), fit.par() + fit.n_par());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kColumns * kRows));
    nl::bench::reportThreads(state, 1, 1);
}
BENCHMARK(BM_SurfaceFitQuadratic5922)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

struct ScipyAnswer {
    std::vector<double> seconds;                 // per problem
    std::vector<std::vector<double>> parameters; // per problem
};

// scipy's best time and parameters for each problem (point, surface), pinned to one core, or
// nothing without python and scipy.
std::optional<ScipyAnswer> scipyAnswer() {
    static const std::optional<ScipyAnswer> answer = []() -> std::optional<ScipyAnswer> {
        const nl::PointFitData& p = pairs();
        const nl::SurfaceFitData& s = cells();
        const nl::PointFit pointStart(nl::PointFit::affine);
        const nl::SurfaceFit surfaceStart(nl::SurfaceFit::quadratic);
        const QJsonArray problems{
            QJsonObject{{"kind", "point"},
                        {"type", 3},
                        {"start", jsonArray(pointStart.par(), std::size_t(pointStart.n_par()))},
                        {"x", jsonArray(p.x(), kPairs)},
                        {"y", jsonArray(p.y(), kPairs)},
                        {"vx", jsonArray(p.vx(), kPairs)},
                        {"vy", jsonArray(p.vy(), kPairs)},
                        {"w", QJsonValue()}},
            QJsonObject{{"kind", "surface"},
                        {"type", 1},
                        {"start", jsonArray(surfaceStart.par(), std::size_t(surfaceStart.n_par()))},
                        {"x", jsonArray(s.x(), s.count())},
                        {"y", jsonArray(s.y(), s.count())},
                        {"v", jsonArray(s.v(), s.count())},
                        {"w", QJsonValue()}}};
        const QByteArray input =
            QJsonDocument(QJsonObject{{"problems", problems}, {"repeat", 5}}).toJson(QJsonDocument::Compact);
        return nl::bench::runPythonPinned(
            nl::bench::lastCore(), {QStringLiteral(NL_LEAST_SQUARES_PEER)},
            [](const QByteArray& output) -> std::optional<ScipyAnswer> {
                const QJsonObject object = QJsonDocument::fromJson(output).object();
                const QJsonArray times = object.value("seconds").toArray();
                const QJsonArray results = object.value("results").toArray();
                if (times.size() != 2 || results.size() != 2)
                    return std::nullopt;
                ScipyAnswer answer;
                for (qsizetype k = 0; k < 2; ++k) {
                    answer.seconds.push_back(times[k].toDouble());
                    std::vector<double> x;
                    for (const QJsonValue& v : results[k].toObject().value("x").toArray())
                        x.push_back(v.toDouble());
                    answer.parameters.push_back(std::move(x));
                }
                return answer;
            },
            input);
    }();
    return answer;
}

// How far scipy's parameters lie from ours, each relative to its size.
double largestRelativeDifference(const std::vector<double>& ours, const std::vector<double>& theirs) {
    if (ours.empty() || ours.size() != theirs.size())
        return INFINITY;
    double largest = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        largest = std::max(largest, std::abs(ours[i] - theirs[i]) / std::max(std::abs(theirs[i]), 1e-12));
    return largest;
}

constexpr double kParameterTolerance = 1e-6;

void BM_ScipyLeastSquares(benchmark::State& state) {
    const auto answer = scipyAnswer();
    const std::size_t problem = std::size_t(state.range(0));
    if (!nl::bench::reportPeerSeconds(state, answer ? std::optional(answer->seconds[problem]) : std::nullopt,
                                      "python3 with numpy and scipy is not installed"))
        return;
    state.SetLabel(problem == 0 ? "affine point fit, 500 pairs" : "quadratic surface fit, 5922 cells");
    nl::bench::reportThreads(state, 1, 1);
    const double difference = largestRelativeDifference(ourParameters(problem), answer->parameters[problem]);
    state.counters["largest_rel_diff"] = difference;
    if (!(difference <= kParameterTolerance))
        state.SkipWithError(ourParameters(problem).empty()
                                ? "no answer to compare (run our fits in the same run)"
                                : "scipy's parameters differ from ours by more than 1e-6 of their size");
}
BENCHMARK(BM_ScipyLeastSquares)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the python process
    return nl::bench::runBenchmarks(argc, argv);
}
