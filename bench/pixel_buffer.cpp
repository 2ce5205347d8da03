// Filling and enumerating a 6000 × 4000 float plane against memset and memcpy of the same bytes,
// on one thread and on every worker of the parallel loop.

#include "BandwidthBaseline.h"
#include "image/PixelBuffer.h"

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kBytes = kWidth * kHeight * sizeof(float);

void BM_Memset(benchmark::State& state) {
    nl::bench::memsetBaseline(state, kBytes, 0xF0);
}
BENCHMARK(BM_Memset)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemsetAllCores(benchmark::State& state) {
    nl::bench::memsetAllCoresBaseline(state, kBytes, 0xF0);
}
BENCHMARK(BM_MemsetAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    nl::bench::memcpyBaseline(state, kBytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kBytes);
}
BENCHMARK(BM_MemcpyAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// memset into freshly allocated memory: the baseline of a first lock, which touches new pages.
void BM_MemsetFreshPages(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<char[]> fresh(new char[kBytes]);
        nl::bench::parallelMemset(fresh.get(), 0xF0, kBytes);
        benchmark::DoNotOptimize(fresh.get());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_MemsetFreshPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new plane's first lock: storage made and filled with the no-data pattern (fresh pages).
void BM_FirstLock(benchmark::State& state) {
    for (auto _ : state) {
        nl::PixelBuffer buffer(kWidth, kHeight);
        benchmark::DoNotOptimize(buffer.lockData());
        buffer.unlockData();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_FirstLock)->Unit(benchmark::kMillisecond)->UseRealTime();

// Filling an existing plane through the whole-storage filter.
void BM_Fill(benchmark::State& state) {
    nl::PixelBuffer buffer(kWidth, kHeight);
    buffer.lockData();
    float value = 0;
    for (auto _ : state) {
        value += 1;
        buffer.filterUsingBlock([value](float* p) { *p = value; });
        benchmark::ClobberMemory();
    }
    buffer.unlockData();
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading and writing every sample with canvas coordinates (as memcpy moves the same bytes in
// and out).
void BM_MutableConcurrentEnumeration(benchmark::State& state) {
    nl::PixelBuffer buffer(kWidth, kHeight);
    buffer.filterUsingBlock([](float* p) { *p = 1; });
    for (auto _ : state) {
        buffer.mutableConcurrentDataUsingBlock(
            [](std::int64_t, std::int64_t, float* p) { *p = *p * 0.5f + 1.0f; });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_MutableConcurrentEnumeration)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the row form.
void BM_MutableConcurrentRows(benchmark::State& state) {
    nl::PixelBuffer buffer(kWidth, kHeight);
    buffer.filterUsingBlock([](float* p) { *p = 1; });
    for (auto _ : state) {
        buffer.mutableRowsInRect(buffer.frame(), true,
                                 [](std::int64_t, std::int64_t, float* row, std::uint64_t n) {
                                     for (std::uint64_t i = 0; i < n; ++i)
                                         row[i] = row[i] * 0.5f + 1.0f;
                                 });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_MutableConcurrentRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// A serial read of every sample.
void BM_SerialRead(benchmark::State& state) {
    nl::PixelBuffer buffer(kWidth, kHeight);
    buffer.filterUsingBlock([](float* p) { *p = 1; });
    for (auto _ : state) {
        float sum = 0;
        buffer.dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { sum += *p; });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_SerialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
