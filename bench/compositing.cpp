// Compositing three 4096 × 4096 float layers into one float bitmap, against memcpy of the
// layers' bytes on one thread and on every worker.

#include "BandwidthBaseline.h"
#include "image/BlendModes.h"
#include "image/MOImage.h"

#include <benchmark/benchmark.h>

namespace {

// Times flattening three synthetic float layers into one bitmap and sets it beside plain memory
// traffic of the same size. The memcpy and memset runs give the bounds, and the composite runs
// vary the blend mode, the reuse of the target and the output format. Each run reports its rate
// over the same three-layer byte count, so the rates compare directly.
constexpr std::uint64_t kSide = 4096;
constexpr std::size_t kPlaneBytes = kSide * kSide * sizeof(float);
// 4096 × 4096 × 4 bytes is 64 MiB a plane, so 192 MiB for the three.
constexpr std::size_t kLayerBytes = 3 * kPlaneBytes;

std::shared_ptr<nl::MOImage> threeLayers(std::int16_t mode) {
    std::vector<std::shared_ptr<nl::PixelBuffer>> buffers;
    for (int k = 0; k < 3; ++k) {
        auto buffer = std::make_shared<nl::PixelBuffer>(kSide, kSide);
        // The factor k + 3 gives each layer a different slope. The largest value is 4095 × 5 +
        // 4095 × 7 = 49140, so the modulo never wraps at this size.
        buffer->mutableConcurrentDataUsingBlock(
            [k](std::int64_t x, std::int64_t y, float* p) { *p = float((x * (k + 3) + y * 7) % 60000); });
        buffers.push_back(buffer);
    }
    auto image = nl::MOImage::initMultiGrayImage(buffers);
    for (const auto& layer : image->layers()) {
        layer->setOpacity(0.6);
        layer->setBlendMode(mode);
    }
    return image;
}

void BM_MemcpyLayers(benchmark::State& state) {
    nl::bench::memcpyBaseline(state, kLayerBytes);
}
BENCHMARK(BM_MemcpyLayers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyLayersAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kLayerBytes);
}
// Wall-clock time, because the default CPU time covers the main thread and would miss work done on
// other threads.
BENCHMARK(BM_MemcpyLayersAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of every composite: a new float bitmap of the canvas, written once (fresh pages).
void BM_NewBitmapWritten(benchmark::State& state) {
    for (auto _ : state) {
        auto bitmap =
            nl::Bitmap::make(kSide, kSide, nl::Bitmap::ColorSpace::Gray, nl::Bitmap::Component::Float32);
        nl::bench::parallelMemset(bitmap->bits(), 0, kPlaneBytes);
        benchmark::DoNotOptimize(bitmap);
    }
    // One plane is written but three are counted, to match the composites' rates.
    state.SetBytesProcessed(state.iterations() * kLayerBytes);
}
BENCHMARK(BM_NewBitmapWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes processed: the three layers read.
void BM_Composite(benchmark::State& state) {
    // Built before the loop, so filling the layers is not timed.
    const auto image = threeLayers(static_cast<std::int16_t>(state.range(0)));
    for (auto _ : state) {
        auto bitmap = image->newBitmapContext(nl::Size{double(kSide), double(kSide)}, false, 0, 60000, true);
        benchmark::DoNotOptimize(bitmap);
    }
    state.SetBytesProcessed(state.iterations() * kLayerBytes);
}
BENCHMARK(BM_Composite)
    ->Arg(int(nl::BlendMode::Normal))
    ->Arg(int(nl::BlendMode::SoftLight))
    ->Arg(int(nl::BlendMode::Luminosity))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Into a bitmap reused from one composite to the next (no new pages).
void BM_CompositeInto(benchmark::State& state) {
    const auto image = threeLayers(0);
    auto bitmap =
        nl::Bitmap::make(kSide, kSide, nl::Bitmap::ColorSpace::Gray, nl::Bitmap::Component::Float32);
    for (auto _ : state) {
        image->compositeInto(*bitmap, false, 0, 60000);
        // The bitmap outlives the loop, so this makes the compiler treat each pass's writes as
        // observed.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kLayerBytes);
}
BENCHMARK(BM_CompositeInto)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompositeEightBit(benchmark::State& state) {
    const auto image = threeLayers(0);
    for (auto _ : state) {
        auto bitmap = image->newBitmapContext(nl::Size{double(kSide), double(kSide)}, true, 0, 60000, false);
        benchmark::DoNotOptimize(bitmap);
    }
    // Still the float bytes read, not the size of the output.
    state.SetBytesProcessed(state.iterations() * kLayerBytes);
}
BENCHMARK(BM_CompositeEightBit)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
