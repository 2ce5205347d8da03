// The levels Linear normalization measures of every light (median and MAD in the data's units,
// `stepstatistics::levelsOf` over a plane in place): a 6248 × 4176 calibrated light (a sky
// background of real values with noise in every mantissa bit and a few thousand stars), and the
// same frame as whole numbers (a raw frame). Rows with one worker and with every core
// (dispatch::setDefaultWidth). Counter: samples/s.

#include "BenchmarkMain.h"
#include "SkyPlane.h"
#include "compute/TextureTransfer.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"
#include "render/chain/StepStatistics.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6248;
constexpr std::uint64_t kHeight = 4176;

std::shared_ptr<nl::PixelBuffer> makeLight(bool whole) {
    auto buffer = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
    nl::PixelBuffer::WriteLock lock(*buffer);
    nl::bench::fillSky(*buffer, 0x9E3779B97F4A7C15ull, 1000.0, 12.0);
    nl::bench::addStars(*buffer, 0xD1B54A32D192ED03ull, 3000);
    if (whole) {
        float* first = buffer->mutableData();
        for (std::uint64_t y = 0; y < kHeight; ++y)
            for (std::uint64_t x = 0; x < kWidth; ++x) {
                float& v = first[y * buffer->rowStride() + x];
                v = std::round(v);
            }
    }
    return buffer;
}

void BM_Levels(benchmark::State& state) {
    const bool whole = state.range(0) == 1;
    const std::size_t width =
        state.range(1) == 0 ? std::size_t(1) : std::size_t(std::thread::hardware_concurrency());
    static const auto real = makeLight(false);
    static const auto integral = makeLight(true);
    const auto& buffer = whole ? integral : real;
    nl::PixelBuffer::ReadLock lock(*buffer);
    const nl::texturetransfer::LaneRows lane{buffer->data(), buffer->width(), buffer->height(),
                                             buffer->rowStride(), 1};
    nl::dispatch::setDefaultWidth(width);
    for (auto _ : state) {
        const auto levels = nl::render::stepstatistics::levelsOf(lane);
        benchmark::DoNotOptimize(levels);
    }
    nl::dispatch::setDefaultWidth(0);
    state.counters["samples/s"] = benchmark::Counter(double(kWidth * kHeight) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["threads"] = double(width);
}
BENCHMARK(BM_Levels)
    ->ArgNames({"whole", "all_cores"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return nl::bench::runBenchmarks(argc, argv);
}
