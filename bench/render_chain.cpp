// The preprocessing of the render pipeline:
// - BM_ChainOnColourLayer: ten arithmetic steps and one median measurement over a 6248 × 4176
//   colour layer through the per-layer driver (upload, passes, read-back into a new layer),
//   against BM_MemcpyOfFilterBytes, a memcpy of the bytes the ten filters read and write (aim: at
//   most 2×); both warm (the chain runs once before the timed runs, as the memcpy buffers are
//   filled first); counters give the peak resident memory of the run against the layer's planes
//   plus three textures (aim: at most 1). BM_ChainOnGrayLayer: ten arithmetic steps on a
//   one-channel layer of that size, four samples to a vector, without the median measurement
//   (background neutralisation, like chromatic alignment and colour balance, is for colour
//   images only). Each chain row's peak counters hold when it runs alone (--benchmark_filter):
//   after another row the storage pool already holds that row's blocks.
// - BM_EngineLights/<width>: 200 lights calibrated with 4 shared masters (a flat mean and an
//   arithmetic step each, the masters one step of their own) through the render engine at
//   concurrency width 2 and 8, with a preview seam that writes nothing, against
//   BM_DirectChains/<width>, the same file reads and chains called directly on as many threads
//   (aim: at most 1.15×). Both warm: one untimed round first (worker threads, compute context,
//   storage pool). The engine's tasks keep every light as read besides the rendered one (they are
//   shown); BM_DirectChainsKeepingReads/<width> keeps the reads too, so that both hold the same
//   memory (fresh pages of 200 frames), while BM_DirectChains drops each read after its chain.
//
//   bench_render_chain --benchmark_repetitions=1

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "EngineRows.h"
#include "FrameFiles.h"
#include "ProcessMemory.h"
#include "compute/NLCPointTextureFilters.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/LayerPreprocessor.h"
#include "render/chain/Preprocessor.h"
#include "render/chain/StepStatistics.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using nl::render::ChainStep;
namespace render = nl::render;

constexpr std::uint64_t kChainWidth = 6248;
constexpr std::uint64_t kChainHeight = 4176;
constexpr int kFrame = 512;
constexpr int kLights = 200;

render::ChainStepFunction arithmetic(float amount) {
    return [amount](render::ChainStepCall& call) -> nl::Expected<nl::NLCTextureProviderPtr> {
        auto filter = nl::NLCArithmeticTextureFilter::initWithContext(
            call.context, nl::device::float4{0, 0, 0, 0}, nl::device::float4{amount, amount, amount, 0},
            nl::device::float4{1, 1, 1, 1});
        filter->setProvider(call.provider);
        return nl::NLCTextureProviderPtr(filter);
    };
}

// ---- Ten steps on one layer -----------------------------------------------------------------------

// A layer of the given type (1 gray, 2 colour) with a different ramp in every channel.
std::shared_ptr<nl::MOImage> chainImage(std::int64_t layerType) {
    auto image = nl::MOImage::initWithLayerType(layerType, 1, kChainWidth, kChainHeight);
    int c = 0;
    for (const auto& channel : image->layers().front()->channels()) {
        auto buffer = channel->pixelBuffer();
        nl::PixelBuffer::WriteLock lock(*buffer);
        float* samples = buffer->mutableData();
        for (std::uint64_t y = 0; y < kChainHeight; ++y)
            for (std::uint64_t x = 0; x < kChainWidth; ++x)
                samples[y * buffer->rowStride() + x] = float((x + y + std::uint64_t(c) * 7) % 4096);
        ++c;
    }
    image->setCanvasWidth(kChainWidth);
    image->setCanvasHeight(kChainHeight);
    return image;
}

void chainOnLayer(benchmark::State& state, std::int64_t layerType) {
    render::AdjustmentChain chain;
    QVariantMap options;
    const double channels = double(nl::MOLayer::numberOfChannelsForLayerType(layerType));
    // Ten steps that take the layer's form: a gray layer has calibration and rotation in place of
    // the two steps for colour images.
    using Steps = std::array<ChainStep, 10>;
    const Steps colourSteps = {ChainStep::CosmeticCorrection,
                               ChainStep::Binning,
                               ChainStep::Crop,
                               ChainStep::FlattenBackground,
                               ChainStep::PixelAspectRatio,
                               ChainStep::ChromaticAlign,
                               ChainStep::ColorBalance,
                               ChainStep::Resize,
                               ChainStep::Mirror,
                               ChainStep::Flip};
    const Steps graySteps = {ChainStep::Calibrate,
                             ChainStep::CosmeticCorrection,
                             ChainStep::Binning,
                             ChainStep::Crop,
                             ChainStep::FlattenBackground,
                             ChainStep::PixelAspectRatio,
                             ChainStep::Resize,
                             ChainStep::Mirror,
                             ChainStep::Flip,
                             ChainStep::Rotate};
    const Steps& steps = channels > 1 ? colourSteps : graySteps;
    for (ChainStep step : steps) {
        chain.setStep(step, arithmetic(1));
        options.insert(QString::fromLatin1(render::chainStepInfo(step).switchKey), true);
    }
    if (channels > 1) {
        chain.setStep(ChainStep::BackgroundNeutralization,
                      [](render::ChainStepCall& call) -> nl::Expected<nl::NLCTextureProviderPtr> {
                          render::stepstatistics::median(call.context, call.provider,
                                                         QStringLiteral("BackgroundNeutralization."), call.options);
                          return call.provider;
                      });
        options.insert(QStringLiteral("BackgroundNeutralization.enable"), true);
    }

    const double before = nl::bench::statusBytes("VmRSS:");
    auto image = chainImage(layerType);
    const double planes = channels * kChainWidth * kChainHeight * 4;
    // Colour textures hold four lanes, gray ones one.
    const double texture = double(kChainWidth) * kChainHeight * (channels > 1 ? 16 : 4);
    double peak = 0;
    auto run = [&] {
        render::LayerPreprocessRequest request;
        request.image = image;
        request.options = options;
        request.canvasWidth = kChainWidth;
        request.canvasHeight = kChainHeight;
        return render::preprocessLayers(chain, request);
    };
    // Warm, as the memcpy row's buffers are: the storage pool holds the blocks of one run.
    (void)run();
    for (auto _ : state) {
        state.PauseTiming();
        nl::bench::resetPeakResident();
        state.ResumeTiming();
        auto result = run();
        if (!result) {
            const std::string why = "chain failed: " + result.error().localizedDescription().toStdString();
            state.SkipWithError(why.c_str());
            break;
        }
        state.PauseTiming();
        peak = std::max(peak, nl::bench::statusBytes("VmHWM:"));
        result = nullptr;
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = (peak - before) / 1048576;
    state.counters["budget_MiB"] = (planes + 3 * texture) / 1048576;
    state.counters["peak/budget"] = (peak - before) / (planes + 3 * texture);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(texture) * 20);
}

void BM_ChainOnColourLayer(benchmark::State& state) {
    chainOnLayer(state, 2);
}

void BM_ChainOnGrayLayer(benchmark::State& state) {
    chainOnLayer(state, 1);
}

void BM_MemcpyOfFilterBytes(benchmark::State& state) {
    const std::size_t bytes = std::size_t(kChainWidth) * kChainHeight * 16;
    std::unique_ptr<std::byte[]> a(new std::byte[bytes]), b(new std::byte[bytes]);
    std::memset(a.get(), 1, bytes);
    std::memset(b.get(), 2, bytes);
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            std::memcpy(i % 2 ? a.get() : b.get(), i % 2 ? b.get() : a.get(), bytes);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes) * 20);
}

// ---- 200 lights on 4 masters ----------------------------------------------------------------------

QByteArray fitsFrame(int seed) {
    std::uint32_t random = std::uint32_t(seed) * 2654435761u + 1;
    return nl::bench::sixteenBitFITS(kFrame, kFrame, false, [&](int, int) {
        random = random * 1664525u + 1013904223u;
        return int(1000 + (random >> 24));
    });
}

struct Lights {
    QTemporaryDir dir;
    std::shared_ptr<nl::test::TestLibraryDocument> document;
    std::shared_ptr<nl::bench::MemoryOptions> options = std::make_shared<nl::bench::MemoryOptions>();
    std::shared_ptr<render::AdjustmentChain> chain = std::make_shared<render::AdjustmentChain>();
    std::vector<QString> masterFiles, lightFiles;
    std::vector<std::shared_ptr<nl::MOVersion>> masters, lights;
    QVariantMap masterOptions{{"Mirror.enable", true}};
    QVariantMap lightOptions{{"Calibrate.enable", true}, {"Crop.enable", true}};

    Lights() {
        document = nl::test::TestLibraryDocument::make(dir.path());
        chain->setStep(ChainStep::Mirror, arithmetic(1));
        chain->setStep(ChainStep::Crop, arithmetic(-1));
        chain->setStep(ChainStep::Calibrate, [](render::ChainStepCall& call) -> nl::Expected<nl::NLCTextureProviderPtr> {
            if (call.dependencies.flat)
                render::stepstatistics::mean(call.context, call.dependencies.flat, QStringLiteral("Calibrate.flat."),
                                             call.options, call.stamp(render::StampSource::Flat));
            return call.provider;
        });
        auto context = document->context();
        const char* roles[] = {"Calibrate.biasUUID", "Calibrate.darkUUID", "Calibrate.flatUUID", "Calibrate.darkflatUUID"};
        auto make = [&](const QString& name, int seed) {
            const QString path = dir.filePath(name + QStringLiteral(".fits"));
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(fitsFrame(seed));
            file.close();
            std::shared_ptr<nl::MOVersion> version;
            context->performAndWait([&] {
                auto master = nl::contextops::newObject<nl::MOMaster>(context);
                master->setMasterType(1);
                master->setLayerType(1);
                master->setLayerCount(1);
                master->setFile(nl::MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context));
                version = nl::contextops::newObject<nl::MOVersion>(context);
                version->setMaster(master);
                version->setVersionNumber(1);
                version->setName(name);
                version->setCanvasWidth(kFrame);
                version->setCanvasHeight(kFrame);
            });
            return std::make_pair(path, version);
        };
        for (int i = 0; i < 4; ++i) {
            auto [path, version] = make(QStringLiteral("Master %1").arg(i), i);
            masterFiles.push_back(path);
            masters.push_back(version);
            options->stored[render::RenderEngine::uuid(version)] = masterOptions;
            lightOptions.insert(QString::fromLatin1(roles[i]), render::RenderEngine::uuid(version));
        }
        for (int i = 0; i < kLights; ++i) {
            auto [path, version] = make(QStringLiteral("Light %1").arg(i), 100 + i);
            lightFiles.push_back(path);
            lights.push_back(version);
            options->stored[render::RenderEngine::uuid(version)] = lightOptions;
        }
        context->performAndWait([&] { (void)context->save(); });
    }
};

Lights& lights() {
    static Lights shared;
    return shared;
}

// One render of every light through a new engine of the given width; false when one failed.
bool renderLightsThroughEngine(Lights& lib, std::int64_t width, benchmark::State* state) {
    if (state)
        state->PauseTiming();
    render::RenderEngineSettings settings;
    settings.stackCacheFolder = lib.dir.filePath(QStringLiteral("Stacks"));
    settings.cores = width;
    settings.seams.options = lib.options;
    settings.seams.preprocess = std::make_shared<render::Preprocessor>(lib.chain);
    // No picture files: the rows compare the passes.
    settings.seams.previews = std::make_shared<nl::bench::NoPreviews>();
    auto engine = render::RenderEngine::initWithLibraryDocument(lib.document, settings);
    if (state)
        state->ResumeTiming();
    std::atomic<int> done{0}, failed{0};
    QEventLoop loop;
    for (const auto& light : lib.lights)
        engine->image(light, [&](const nl::Expected<std::shared_ptr<nl::MOImage>>& image) {
            if (!image || !*image)
                ++failed;
            if (++done == kLights)
                loop.quit();
        });
    // The requests' tasks are made on the main context; then each is started.
    nl::dispatch::Queue::main()->async([&] {
        for (const auto& light : lib.lights) {
            (void)engine->imageIfDone(light);
        }
    });
    loop.exec();
    if (state)
        state->PauseTiming();
    engine->terminate();
    engine.reset();
    if (state)
        state->ResumeTiming();
    return failed.load() == 0;
}

void BM_EngineLights(benchmark::State& state) {
    Lights& lib = lights();
    // Warm, as the direct row is: the worker threads, the compute context and the storage pool
    // are those a running program has.
    (void)renderLightsThroughEngine(lib, state.range(0), nullptr);
    for (auto _ : state) {
        if (!renderLightsThroughEngine(lib, state.range(0), &state))
            state.SkipWithError("a light failed");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kLights);
}

// The same reads and chains called directly on `width` threads: the masters first, then the
// lights; false when one failed. Every rendered light is kept, as the engine's tasks keep theirs;
// with `keepReads` also every light as read, as the engine's tasks keep their loaded documents.
bool renderLightsDirectly(Lights& lib, std::size_t width, bool keepReads) {
    auto read = [](const QString& path) {
        auto document = nl::ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), nl::NLITypeIdentifierFITS);
        return document ? (*document)->image() : nullptr;
    };
    std::vector<std::shared_ptr<nl::MOImage>> masters(4);
    nl::dispatch::concurrentPerform(
        4,
        [&](std::size_t i) {
            render::LayerPreprocessRequest request;
            request.image = read(lib.masterFiles[i]);
            request.options = lib.masterOptions;
            request.canvasWidth = request.canvasHeight = kFrame;
            auto result = render::preprocessLayers(*lib.chain, request);
            masters[i] = result ? *result : nullptr;
        },
        width);
    std::atomic<int> failed{0};
    std::vector<std::shared_ptr<nl::MOImage>> results(kLights), reads(kLights);
    nl::dispatch::concurrentPerform(
        kLights,
        [&](std::size_t i) {
            render::LayerPreprocessRequest request;
            request.image = read(lib.lightFiles[i]);
            request.bias = masters[0];
            request.dark = masters[1];
            request.flat = masters[2];
            request.darkflat = masters[3];
            request.options = lib.lightOptions;
            request.canvasWidth = request.canvasHeight = kFrame;
            auto result = render::preprocessLayers(*lib.chain, request);
            if (!result)
                ++failed;
            else
                results[i] = *result;
            if (keepReads)
                reads[i] = request.image;
        },
        width);
    return failed.load() == 0;
}

void directChains(benchmark::State& state, bool keepReads) {
    Lights& lib = lights();
    const auto width = std::size_t(state.range(0));
    (void)renderLightsDirectly(lib, width, keepReads); // warm, as the engine row is
    for (auto _ : state)
        if (!renderLightsDirectly(lib, width, keepReads))
            state.SkipWithError("a light failed");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kLights);
}

void BM_DirectChains(benchmark::State& state) {
    directChains(state, false);
}

void BM_DirectChainsKeepingReads(benchmark::State& state) {
    directChains(state, true);
}

BENCHMARK(BM_ChainOnColourLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChainOnGrayLayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MemcpyOfFilterBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EngineLights)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectChains)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DirectChainsKeepingReads)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
