// Background neutralization, flatten background (quadratic) and colour balance on a 6248 × 4176
// colour layer through the per-layer driver, then Mirror:
// - BM_FirstRender: no stored results, so the three steps measure (medians twice, the background
//   grid and three fits once) before the passes run.
// - BM_RerenderAfterMirror: the options the first render handed back with Mirror switched on or
//   off, which comes after the measuring steps, so every measurement is read back from the options
//   (aim: at most 0.5× BM_FirstRender).
// Both pull the result into a new image as the render task does. Counters: the compute device's
// threads, and whether Mirror is the real step or an arithmetic stand-in of the same cost (one
// read and one write of the texture) while the geometric steps are not yet in the chain.
//
//   bench_render_background --benchmark_repetitions=1

#include "BenchmarkMain.h"
#include "compute/NLCContext.h"
#include "compute/NLCPointTextureFilters.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/device/Device.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/LayerPreprocessor.h"
#include "render/chain/steps/ChainSteps.h"

#include <cstdint>
#include <memory>

#include <QCoreApplication>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

namespace {

namespace render = nl::render;
using render::ChainStep;

constexpr std::uint64_t kWidth = 6248;
constexpr std::uint64_t kHeight = 4176;

// A sky with a per-channel gradient and curvature, noise and a grid of stars.
std::shared_ptr<nl::MOImage> skyImage() {
    auto image = nl::MOImage::initWithLayerType(2, 1, kWidth, kHeight);
    int c = 0;
    for (const auto& channel : image->layers().front()->channels()) {
        auto buffer = channel->pixelBuffer();
        nl::PixelBuffer::WriteLock lock(*buffer);
        float* samples = buffer->mutableData();
        std::uint32_t random = 12345u + std::uint32_t(c);
        for (std::uint64_t y = 0; y < kHeight; ++y) {
            const double v = (double(y) - 2000) / 2088;
            for (std::uint64_t x = 0; x < kWidth; ++x) {
                const double u = (double(x) - 3000) / 3124;
                random = random * 1664525u + 1013904223u;
                double sample = (900 + 60 * c) * (1 + 0.15 * u - 0.1 * v + 0.2 * u * u + 0.1 * v * v) +
                                double(random >> 24) / 32.0;
                if (x % 97 < 3 && y % 89 < 3)
                    sample += 8000;
                samples[y * buffer->rowStride() + x] = float(sample);
            }
        }
        ++c;
    }
    image->setCanvasWidth(kWidth);
    image->setCanvasHeight(kHeight);
    return image;
}

struct Setup {
    std::shared_ptr<nl::MOImage> image = skyImage();
    render::AdjustmentChain chain;
    bool realMirror = false;
    QVariantMap options = {{"BackgroundNeutralization.enable", true},
                           {"FlattenBackground.enable", true},
                           {"FlattenBackground.type", 0},
                           {"FlattenBackground.fitType", 1},
                           {"FlattenBackground.globalRejectionFactor", 0.8},
                           {"FlattenBackground.localRejectionFactor", 3.0},
                           {"ColorBalance.enable", true},
                           {"ColorBalance.factors", QVariantList{1.1, 1.0, 0.95}},
                           {"Mirror.enable", false}};

    Setup() {
        render::addGeometricSteps(chain);
        render::addBackgroundColorSteps(chain);
        realMirror = chain.hasStep(ChainStep::Mirror);
        if (!realMirror)
            chain.setStep(ChainStep::Mirror,
                          [](render::ChainStepCall& call) -> nl::Expected<nl::NLCTextureProviderPtr> {
                              auto filter = nl::NLCArithmeticTextureFilter::initWithContext(
                                  call.context, nl::device::float4{0, 0, 0, 0},
                                  nl::device::float4{0, 0, 0, 0}, nl::device::float4{1, 1, 1, 1});
                              filter->setProvider(call.provider);
                              return nl::NLCTextureProviderPtr(filter);
                          });
    }

    nl::Expected<std::shared_ptr<nl::MOImage>> render(const QVariantMap& with) const {
        render::LayerPreprocessRequest request;
        request.image = image;
        request.options = with;
        request.canvasWidth = kWidth;
        request.canvasHeight = kHeight;
        request.sources.image = QStringLiteral("benchmark sky");
        return render::preprocessLayers(chain, request);
    }
};

Setup& setup() {
    static Setup made;
    return made;
}

void addCounters(benchmark::State& state) {
    state.counters["threads"] = double(nl::NLCContext::sharedContext()->device()->concurrency());
    state.counters["real_mirror"] = setup().realMirror ? 1 : 0;
}

void BM_FirstRender(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto result = s.render(s.options);
        if (!result) {
            state.SkipWithError(result.error().localizedDescription().toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    addCounters(state);
}

void BM_RerenderAfterMirror(benchmark::State& state) {
    Setup& s = setup();
    auto first = s.render(s.options);
    if (!first || !(*first)->renderOptions()) {
        state.SkipWithError("the first render failed");
        return;
    }
    QVariantMap stored = *(*first)->renderOptions();
    first = nullptr;
    bool mirror = false;
    for (auto _ : state) {
        mirror = !mirror;
        stored.insert(QStringLiteral("Mirror.enable"), mirror);
        auto result = s.render(stored);
        if (!result) {
            state.SkipWithError(result.error().localizedDescription().toStdString().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    addCounters(state);
}

BENCHMARK(BM_FirstRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RerenderAfterMirror)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
