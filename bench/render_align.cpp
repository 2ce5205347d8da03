// Aligning a light to its stack's pick through the adjustment chain, on generated 3000 x 2000
// frames with 400 stars (the member turned by half a degree and shifted): the first member of a
// stack (the pick's stars, the member's stars, the fit and the resampling), a further member
// (the pick's stars from the engine's cache) and a re-render (the stored solution: resampling
// only). The counter "stars" is the length of the pick's centroid list.

#include "BenchmarkMain.h"
#include "compute/NLCLayerTextureProvider.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/CentroidCache.h"
#include "support/sky/SkyGenerator.h"

#include <QCoreApplication>

namespace {

using namespace nl;
namespace sky = nl::test::sky;

constexpr std::int64_t kWidth = 3000;
constexpr std::int64_t kHeight = 2000;

std::shared_ptr<MOImage> frame(const sky::SkyGenerator& generator, const sky::FrameTransform& transform) {
    sky::FrameSpec spec = sky::frameSpec(sky::FrameKind::Light, 60);
    spec.transform = transform;
    const sky::Frame made = generator.generate(spec);
    auto plane = std::make_shared<PixelBuffer>(std::uint64_t(kWidth), std::uint64_t(kHeight));
    std::size_t i = 0;
    plane->mutableDataUsingBlock([&](std::int64_t, std::int64_t, float* p) { *p = float(made.counts[i++]); });
    return MOImage::initGrayImage(plane);
}

struct Frames {
    std::shared_ptr<MOImage> pick, member;
    Frames() {
        sky::Sensor sensor;
        sensor.width = kWidth;
        sensor.height = kHeight;
        sky::Scene scene;
        scene.stars = sky::Scene::randomStars(3, 400, kWidth, kHeight, 200, 5000, 3.0, 20, 15);
        const sky::SkyGenerator generator(sensor, scene, 5);
        pick = frame(generator, {});
        member = frame(generator, {17.3, -9.6, 0.5});
    }
};

const Frames& frames() {
    static const Frames made;
    return made;
}

render::ChainRequest request(const std::shared_ptr<render::CentroidCache>& cache,
                             const QVariantMap& options) {
    const auto context = NLCContext::sharedContext();
    render::ChainRequest r;
    r.context = context;
    r.textureProvider =
        std::make_shared<NLCLayerTextureProvider>(context, *frames().member->layers().front());
    r.dependencies.pick =
        std::make_shared<NLCLayerTextureProvider>(context, *frames().pick->layers().front());
    r.canvasWidth = kWidth;
    r.canvasHeight = kHeight;
    r.options = options;
    r.sources.image = QStringLiteral("member");
    r.sources.pick = QStringLiteral("pick");
    r.centroidCache = cache;
    return r;
}

const QVariantMap kAlign{{"Align.enable", true}, {"Align.fitType", 1}, {"Align.interpolation", 1}};

// Runs the chain and pulls its result; the output options, or none after a failure.
std::optional<QVariantMap> align(benchmark::State& state, const render::ChainRequest& r) {
    auto result = render::AdjustmentChain::standard()->preprocess(r);
    if (!result.provider || !result.provider->texture()) {
        state.SkipWithError(result.error ? qPrintable(result.error->localizedDescription()) : "no result");
        return std::nullopt;
    }
    return result.outputOptions;
}

void report(benchmark::State& state, const std::optional<QVariantMap>& options) {
    if (options)
        state.counters["stars"] = double(options->value(QStringLiteral("Pick.centroids.")).toList().size());
    state.counters["pixels"] = benchmark::Counter(double(kWidth * kHeight) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_AlignFirstMember(benchmark::State& state) {
    frames();
    std::optional<QVariantMap> last;
    for (auto _ : state)
        if (!(last = align(state, request(std::make_shared<render::CentroidCache>(), kAlign))))
            return;
    report(state, last);
}
BENCHMARK(BM_AlignFirstMember)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlignFurtherMember(benchmark::State& state) {
    const auto cache = std::make_shared<render::CentroidCache>();
    if (!align(state, request(cache, kAlign)))
        return;
    std::optional<QVariantMap> last;
    for (auto _ : state)
        if (!(last = align(state, request(cache, kAlign))))
            return;
    report(state, last);
}
BENCHMARK(BM_AlignFurtherMember)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlignReRender(benchmark::State& state) {
    const auto stored = align(state, request(nullptr, kAlign));
    if (!stored)
        return;
    std::optional<QVariantMap> last;
    for (auto _ : state)
        if (!(last = align(state, request(nullptr, *stored))))
            return;
    report(state, last);
}
BENCHMARK(BM_AlignReRender)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
