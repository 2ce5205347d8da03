// A cold display of the canvas: a 6000 × 4000 RGB float frame shown the way the canvas view
// controller shows a newly focused version (CanvasDisplayChain: the automatic display chain, the
// 8-bit read-back wrapped as the display image, then the mip levels a fit view of about 1500
// pixels draws from), against baselines measured in the same run:
// - the automatic display chain with its BGRA8 read-back alone (RenderPreviews::displayPixels),
//   the work the canvas adds nothing to but the mips;
// - memcpy on every core of the bytes the display reads and writes at the least: the three float
//   planes read (288 MB) and the display image written (96 MB);
// and applySTF, the transfer function and the copy again after a preset change.
// Each row runs with the parallel loop at 2 workers and at the default width ("threads").
//
//   bench_canvas_display [--benchmark_filter=...]

#include "BandwidthBaseline.h"
#include "BenchmarkMain.h"
#include "canvas/CanvasDisplayChain.h"
#include "canvas/MipPyramid.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "render/previews/RenderPreviews.h"

#include <random>
#include <span>
#include <vector>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kSamples = kWidth * kHeight;

// A sky-like colour frame: noise about a level per channel, a few bright stars.
const std::shared_ptr<nl::MOImage>& frame() {
    static const std::shared_ptr<nl::MOImage> image = [] {
        std::mt19937 random{7};
        std::normal_distribution<float> noise(1000, 20);
        nl::MOImage::BufferList planes;
        std::vector<float> values(kSamples);
        for (int c = 0; c < 3; ++c) {
            for (auto& v : values)
                v = noise(random) * (1.0f + 0.1f * float(c));
            for (std::size_t i = 0; i < kSamples; i += 9973)
                values[i] = 40000;
            planes.push_back(
                *nl::PixelBuffer::initWithData(std::as_bytes(std::span(values)), kWidth, kHeight));
        }
        return nl::MOImage::initRGBImage(planes);
    }();
    return image;
}

void threads(benchmark::State& state) {
    state.counters["threads"] = double(nl::dispatch::defaultWidth());
}

void BM_CanvasColdDisplay(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    for (auto _ : state) {
        nl::CanvasDisplayChain chain({});
        auto display = chain.display(*image);
        if (!display) {
            state.SkipWithError(display.error().localizedDescription().toStdString().c_str());
            return;
        }
        nl::MipPyramid pyramid(*display);
        benchmark::DoNotOptimize(pyramid.level(nl::MipPyramid::levelFor(0.25f)));
    }
    threads(state);
}
BENCHMARK(BM_CanvasColdDisplay)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LandedChainWithReadBack(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    for (auto _ : state) {
        auto pixels = nl::render::RenderPreviews::displayPixels(*image, false);
        if (!pixels) {
            state.SkipWithError(pixels.error().localizedDescription().toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(pixels->bytes);
    }
    threads(state);
}
BENCHMARK(BM_LandedChainWithReadBack)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOfTheDisplaysBytes(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    nl::bench::memcpyAllCoresBaseline(state, kSamples * (3 * sizeof(float) + 4));
    threads(state);
}
BENCHMARK(BM_MemcpyOfTheDisplaysBytes)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CanvasApplySTF(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    nl::CanvasDisplayChain chain({});
    if (!chain.display(*image)) {
        state.SkipWithError("no display");
        return;
    }
    std::int64_t preset = 0;
    for (auto _ : state) {
        preset = 1 - preset;
        chain.stfTextureFilter()->setSTFType(preset);
        auto display = chain.applySTF();
        if (!display || !*display) {
            state.SkipWithError("no new display");
            return;
        }
        benchmark::DoNotOptimize((*display)->constBits());
    }
    threads(state);
}
BENCHMARK(BM_CanvasApplySTF)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return nl::bench::runBenchmarks(argc, argv);
}
