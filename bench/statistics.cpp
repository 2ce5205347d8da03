// The statistics of a 24 Mpx plane (6000 × 4000 floats): the basic values (one pass over the
// plane), the median and the histogram median, against memset and memcpy of the same bytes.

#include "BandwidthBaseline.h"
#include "analysis/PixelBufferStatistics.h"

#include <random>

#include <benchmark/benchmark.h>

namespace {

// Times three statistics of one generated plane beside baselines that handle the same number of
// bytes. Each statistics benchmark makes its plane before the timed loop and reports the bytes it
// went through, so its rate can be read against the memory rows.
constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
// 6000 × 4000 × 4 bytes = 96,000,000 bytes per iteration, the amount each row here counts or hands
// to its baseline.
constexpr std::size_t kBytes = kWidth * kHeight * sizeof(float);

// The generator starts from the same seed at each call. Rounding leaves whole numbers, nearly all
// within 850 to 1150 (five deviations of 30), so the medians meet a few hundred distinct values
// with many repeats.
std::shared_ptr<nl::PixelBuffer> skyPlane() {
    auto buffer = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
    std::mt19937 random(1);
    std::normal_distribution<float> noise(1000.0f, 30.0f);
    buffer->mutableDataUsingBlock(
        [&](std::int64_t, std::int64_t, float* p) { *p = std::round(noise(random)); });
    return buffer;
}

void BM_Memset(benchmark::State& state) {
    nl::bench::memsetBaseline(state, kBytes, 0);
}
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    nl::bench::memcpyBaseline(state, kBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kBytes);
}
BENCHMARK(BM_MemcpyAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BasicValues(benchmark::State& state) {
    const auto plane = skyPlane();
    for (auto _ : state) {
        // Built anew in each iteration, so no result kept in the object can serve the next one;
        // its construction is timed too.
        nl::PixelBufferStatistics stats(plane);
        benchmark::DoNotOptimize(stats.mean());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_BasicValues)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Median(benchmark::State& state) {
    const auto plane = skyPlane();
    for (auto _ : state) {
        nl::PixelBufferStatistics stats(plane);
        benchmark::DoNotOptimize(stats.median());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Median)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistogramMedian(benchmark::State& state) {
    const auto plane = skyPlane();
    for (auto _ : state) {
        nl::PixelBufferStatistics stats(plane);
        benchmark::DoNotOptimize(stats.hmedian());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_HistogramMedian)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
