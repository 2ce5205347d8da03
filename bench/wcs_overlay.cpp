// The WCS overlay's grid against the bare conversions it makes.
//
// - Scroll: a 6000 × 4000 frame of 1″ per pixel (gnomonic, so conversions take WCSFastPath) in a
//   1600 × 1000 view at magnification 1; each iteration scrolls 20 points on and rebuilds the grid
//   with its labels, as the canvas does on every scroll step.
// - Worst: the bounded worst case of the paths: 100 parallels of 101 positions each, close to the
//   horizon of a gnomonic projection centred near the pole at 60″ per pixel, where each step bends
//   by 10 pixels or more and gets up to 10 points between; meridians likewise.
// - The scroll step over the canvas view's grid reach (4 tiles around the view).
// - The scroll step without labels: the grid's conversions alone.
// Baseline: the same number of positions converted by one bare batch WCS::worldToPixels call.
// Counters: the conversions and the WCSLIB label solves per iteration (the only WCSLIB calls when
// the fast path converts), and the lines drawn.
//
//   bench_wcs_overlay [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "TanWcs.h"
#include "astrometry/WCS.h"
#include "canvas/overlays/WcsOverlay.h"

#include <cmath>
#include <random>
#include <vector>

#include <QApplication>

namespace {

using namespace nl;

std::shared_ptr<const WCS> tan(double ra, double dec, double arcsecondsPerPixel) {
    return bench::tanWcs(ra, dec, arcsecondsPerPixel, 6000, 4000);
}

canvas::WcsOverlayView viewAt(double originX) {
    canvas::WcsOverlayView view;
    canvas::ViewGeometry& g = view.geometry;
    g.document = {6000, 4000};
    g.clip = {1600, 1000};
    g.frame = g.clip;
    g.magnification = 1;
    g.origin = {originX, 1500};
    view.orientationOrigin = {1600 - 40, 40};
    return view;
}

// `count` sky positions around (ra, dec) for the baseline.
std::vector<Point> positions(std::size_t count, double ra, double dec, double spread) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> offset(-spread, spread);
    std::vector<Point> world(count);
    for (Point& p : world)
        p = {ra + offset(random), dec + offset(random)};
    return world;
}

void baseline(benchmark::State& state, const WCS& wcs, std::uint64_t count, double ra, double dec,
              double spread) {
    const std::vector<Point> world =
        positions(std::size_t(std::max<std::uint64_t>(count, 1)), ra, dec, spread);
    std::vector<Point> pixels(world.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(wcs.worldToPixels(world, pixels));
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["conversions"] = double(world.size());
}

// One grid rebuild per scroll step.
std::uint64_t scrollConversions = 0;

void BM_GridPerScrollStep(benchmark::State& state) {
    const auto wcs = tan(150, 30, 1);
    int step = 0;
    std::uint64_t iterations = 0;
    canvas::WcsOverlayWork& work = canvas::wcsOverlayWork();
    work = {};
    std::size_t paths = 0;
    for (auto _ : state) {
        const auto grid = canvas::wcsGrid(*wcs, {6000, 4000}, viewAt(1000 + 20 * (step++ % 100)));
        paths = grid ? grid->paths.size() : 0;
        benchmark::DoNotOptimize(grid);
        ++iterations;
    }
    scrollConversions = work.conversions / std::max<std::uint64_t>(iterations, 1);
    state.counters["conversions"] = double(scrollConversions);
    state.counters["label_solves"] =
        double(work.labelSolves) / double(std::max<std::uint64_t>(iterations, 1));
    state.counters["lines"] = double(paths);
    state.counters["fast_path"] = wcs->hasFastPath();
}

// The same over the reach the canvas view works the grid out over while its grid sheet is used:
// the visible bounds grown by 4 tiles of 256 device pixels (1024 pixels at magnification 1), here
// made anew at every step (the view keeps it while it scrolls within it, so this is the upper bound).
void BM_GridPerScrollStepOverAReach(benchmark::State& state) {
    const auto wcs = tan(150, 30, 1);
    int step = 0;
    std::uint64_t iterations = 0;
    canvas::WcsOverlayWork& work = canvas::wcsOverlayWork();
    work = {};
    std::size_t paths = 0;
    for (auto _ : state) {
        const canvas::WcsOverlayView view = viewAt(1000 + 20 * (step++ % 100));
        const Rect v = view.geometry.visibleImageBounds();
        const Rect reach =
            Rect::make(v.minX() - 1024, v.minY() - 1024, v.size.width + 2048, v.size.height + 2048);
        const auto grid = canvas::wcsGrid(*wcs, {6000, 4000}, view, reach);
        paths = grid ? grid->paths.size() : 0;
        benchmark::DoNotOptimize(grid);
        ++iterations;
    }
    const double n = double(std::max<std::uint64_t>(iterations, 1));
    state.counters["conversions"] = double(work.conversions) / n;
    state.counters["label_solves"] = double(work.labelSolves) / n;
    state.counters["lines"] = double(paths);
}

// The same without the labels: the grid's own conversions only.
void BM_GridPerScrollStepWithoutLabels(benchmark::State& state) {
    const auto wcs = tan(150, 30, 1);
    int step = 0;
    std::uint64_t iterations = 0;
    canvas::WcsOverlayWork& work = canvas::wcsOverlayWork();
    work = {};
    for (auto _ : state) {
        const canvas::WcsOverlayView view = viewAt(1000 + 20 * (step++ % 100));
        const Rect bounds = view.geometry.visibleImageBounds();
        const auto centre = wcs->pixelToWorld(
            {bounds.minX() + bounds.size.width / 2 - 0.5, bounds.minY() + bounds.size.height / 2 - 0.5});
        const Point interval = canvas::wcsOptimalInterval(*centre, *wcs, view);
        const Point start = canvas::wcsAlignPoint(*centre, interval);
        std::vector<QPainterPath> paths;
        auto draw = [&](const std::vector<Point>& line) {
            paths.push_back(canvas::wcsBezierPath(line, *wcs));
        };
        canvas::wcsIterateGridLines(start, {0, interval.y}, {interval.x, 0}, bounds, *wcs, draw);
        canvas::wcsIterateGridLines(start, {interval.x, 0}, {0, interval.y}, bounds, *wcs, draw);
        benchmark::DoNotOptimize(paths.data());
        ++iterations;
    }
    state.counters["conversions"] = double(work.conversions) / double(std::max<std::uint64_t>(iterations, 1));
}

void BM_Baseline_ScrollConversions(benchmark::State& state) {
    const auto wcs = tan(150, 30, 1);
    baseline(state, *wcs, scrollConversions, 150, 30, 0.3);
}

// The bounded worst case: paths of 100 parallels and 100 meridians of 101 positions.
std::uint64_t worstConversions = 0;

void BM_WorstCasePaths(benchmark::State& state) {
    const auto wcs = tan(0, 89.9, 60);
    const Rect everywhere = Rect::make(-1e6, -1e6, 2e6, 2e6);
    canvas::WcsOverlayWork& work = canvas::wcsOverlayWork();
    work = {};
    std::uint64_t iterations = 0;
    std::size_t lines = 0;
    std::size_t elements = 0;
    for (auto _ : state) {
        lines = 0;
        elements = 0;
        auto draw = [&](const std::vector<Point>& line) {
            const QPainterPath path = canvas::wcsBezierPath(line, *wcs);
            elements += std::size_t(path.elementCount());
            ++lines;
        };
        canvas::wcsIterateGridLines({0, 5}, {3.6, 0}, {0, 0.85}, everywhere, *wcs, draw); // parallels
        canvas::wcsIterateGridLines({0, 5}, {0, 0.85}, {3.6, 0}, everywhere, *wcs, draw); // meridians
        ++iterations;
    }
    worstConversions = work.conversions / std::max<std::uint64_t>(iterations, 1);
    state.counters["conversions"] = double(worstConversions);
    state.counters["lines"] = double(lines);
    state.counters["path_points"] = double(elements);
    state.counters["fast_path"] = wcs->hasFastPath();
}

void BM_Baseline_WorstCaseConversions(benchmark::State& state) {
    const auto wcs = tan(0, 89.9, 60);
    baseline(state, *wcs, worstConversions, 0, 60, 25);
}

BENCHMARK(BM_GridPerScrollStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridPerScrollStepOverAReach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridPerScrollStepWithoutLabels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ScrollConversions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstCasePaths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_WorstCaseConversions)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
