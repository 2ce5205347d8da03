// The measuring tools on a 24 Mpx image (MeasureImages.h): the selection statistics of an RGB
// image (reduced to one gray plane straight from the three channels, then every statistic the
// probe shows, the half-flux diameter's star search included), of a 1000 × 1000 selection of it,
// and, for comparison, with the reduction through the compute library's colour texture and
// grayscale filter, against the same statistics of an already gray plane (the baseline); the
// reduction alone (BM_StatisticsPlaneRGB); and the comparison star's magnitude looked up in the
// bundled star catalogs (BM_ComparisonLookup, at Alcyone on a 1.5"/px solution; NIGHTLOOM_RESOURCES names the
// folder holding them, e.g. the build folder after its catalog_data target). Each statistics row reports the
// peak resident memory it added ("peakMiB").
//
//   bench_measure [--benchmark_filter=...]

#include "BenchmarkMain.h"
#include "MeasureImages.h"
#include "ProcessMemory.h"
#include "TanWcs.h"
#include "analysis/PixelBufferStatistics.h"
#include "catalogs/CatalogContainer.h"
#include "compute/NLCContext.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "image/MOLayer.h"
#include "measure/ComparisonStarLookup.h"
#include "measure/ProbeAttributesDataSource.h"

#include <optional>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using nl::bench::rgbImage;

// Runs `body` for every iteration and reports the peak resident memory above the start.
template <class Body>
void measuredLoop(benchmark::State& state, Body&& body) {
    const double start = nl::bench::statusMiB("VmRSS:");
    nl::bench::resetPeakResident();
    for (auto _ : state)
        body();
    state.counters["peakMiB"] = nl::bench::statusMiB("VmHWM:") - start;
}

// The probe's statistics of a whole RGB image: the gray reduction, then every value it shows.
void BM_SelectionStatisticsRGB(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] {
        const auto statistics = nl::selectionStatistics(*layer, std::nullopt, nl::kAbsentSample);
        benchmark::DoNotOptimize(statistics.imghfd);
    });
}
BENCHMARK(BM_SelectionStatisticsRGB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same of a 1000 × 1000 selection: only the selection and its margin are reduced.
void BM_SelectionStatisticsRGB1000(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] {
        const auto statistics =
            nl::selectionStatistics(*layer, nl::Rect::make(2500, 1500, 1000, 1000), nl::kAbsentSample);
        benchmark::DoNotOptimize(statistics.imghfd);
    });
}
BENCHMARK(BM_SelectionStatisticsRGB1000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The share of the RGB row above that a gray plane does not have: the reduction to one plane.
void BM_StatisticsPlaneRGB(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] { benchmark::DoNotOptimize(nl::statisticsPlane(*layer)); });
}
BENCHMARK(BM_StatisticsPlaneRGB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// Baseline: the same values of one plane that is already gray.
void BM_GrayPlaneStatistics(benchmark::State& state) {
    const auto plane = nl::statisticsPlane(*rgbImage()->activeLayer());
    measuredLoop(state, [&] {
        nl::PixelBufferStatistics statistics(plane);
        benchmark::DoNotOptimize(statistics.npix() + statistics.min() + statistics.max() + statistics.mean() +
                                 statistics.stdev() + statistics.hmedian() + statistics.hmad() +
                                 statistics.hfd());
    });
}
BENCHMARK(BM_GrayPlaneStatistics)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The gray plane through the compute library: the layer's RGBA32Float texture, the grayscale
// filter and the read-back.
std::shared_ptr<nl::PixelBuffer> grayThroughTextures(const nl::MOLayer& layer) {
    const auto context = nl::NLCContext::sharedContext();
    auto provider = std::make_shared<nl::NLCLayerTextureProvider>(context, layer, true);
    auto gray = nl::NLCGrayscaleTextureFilter::initWithContext(context);
    gray->setProvider(provider);
    nl::NLCPixelBufferTextureConsumer consumer(context, 0);
    consumer.setProvider(gray);
    return consumer.pixelBuffer();
}

// For comparison: the whole-image statistics with the reduction through textures. One iteration,
// run last: repeats over the same layer took a small fraction of the first run, so they do not
// measure the same work.
void BM_SelectionStatisticsRGBThroughTextures(benchmark::State& state) {
    const auto layer = rgbImage()->activeLayer();
    measuredLoop(state, [&] {
        nl::PixelBufferStatistics statistics(grayThroughTextures(*layer));
        benchmark::DoNotOptimize(statistics.npix() + statistics.min() + statistics.max() + statistics.mean() +
                                 statistics.stdev() + statistics.hmedian() + statistics.hmad() +
                                 statistics.hfd());
    });
}
BENCHMARK(BM_SelectionStatisticsRGBThroughTextures)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

// The comparison magnitude at Alcyone, as the inspector looks it up when C moves there.
void BM_ComparisonLookup(benchmark::State& state) {
    if (nl::CatalogContainer::catalogList().empty()) {
        state.SkipWithError("no bundled catalogs (set NIGHTLOOM_RESOURCES)");
        return;
    }
    const auto wcs = nl::bench::tanWcs(56.8711, 24.1051, 1.5, 6000, 4000);
    const nl::ComparisonStarLookup lookup;
    std::optional<nl::ComparisonMagnitude> found;
    for (auto _ : state) {
        found = lookup.magnitudeOfStarNearPoint({3000, 2000}, wcs.get(), 12);
        benchmark::DoNotOptimize(found);
    }
    state.counters["magnitude"] = found ? found->magnitude : -1;
}
BENCHMARK(BM_ComparisonLookup)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
