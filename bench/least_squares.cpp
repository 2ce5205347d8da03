// Least-squares fits of the sizes the program meets: an affine point fit of 500 star pairs
// (alignment, plate solving) and a quadratic surface fit of 5922 background cells (a 6000 × 4000
// frame in 64-pixel cells), each from its usual start. Where Debian's python3 with numpy and
// scipy is installed, scipy.optimize.least_squares(method='lm') solves the same data under the
// same control and start, timed inside python (best of five; process start and loading not
// counted) and reported as manual time.
//
//   bench_least_squares --benchmark_min_time=1

#include "BenchmarkMain.h"
#include "PythonPeer.h"
#include "analysis/PointFit.h"
#include "analysis/SurfaceFit.h"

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

void BM_PointFitAffine500(benchmark::State& state) {
    const nl::PointFitData& data = pairs();
    for (auto _ : state) {
        nl::PointFit fit(nl::PointFit::affine);
        const bool ok = fit.fit(data);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("the fit failed");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPairs));
}
BENCHMARK(BM_PointFitAffine500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SurfaceFitQuadratic5922(benchmark::State& state) {
    const nl::SurfaceFitData& data = cells();
    for (auto _ : state) {
        nl::SurfaceFit fit(nl::SurfaceFit::quadratic);
        const bool ok = fit.fit(data);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("the fit failed");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kColumns * kRows));
}
BENCHMARK(BM_SurfaceFitQuadratic5922)->Unit(benchmark::kMicrosecond)->UseRealTime();

// scipy's best time for each problem (point, surface), or nothing without python and scipy.
std::optional<std::vector<double>> scipySeconds() {
    static const std::optional<std::vector<double>> seconds = []() -> std::optional<std::vector<double>> {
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
        return nl::bench::runPython(
            {QStringLiteral(NL_LEAST_SQUARES_PEER)},
            [](const QByteArray& output) -> std::optional<std::vector<double>> {
                const QJsonArray times = QJsonDocument::fromJson(output).object().value("seconds").toArray();
                if (times.size() != 2)
                    return std::nullopt;
                return std::vector<double>{times[0].toDouble(), times[1].toDouble()};
            },
            input);
    }();
    return seconds;
}

void BM_ScipyLeastSquares(benchmark::State& state) {
    const auto seconds = scipySeconds();
    if (!nl::bench::reportPeerSeconds(
            state, seconds ? std::optional((*seconds)[std::size_t(state.range(0))]) : std::nullopt,
            "python3 with numpy and scipy is not installed"))
        return;
    state.SetLabel(state.range(0) == 0 ? "affine point fit, 500 pairs" : "quadratic surface fit, 5922 cells");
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
