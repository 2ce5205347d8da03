// The render engine's own cost beside what it wraps:
// - the first image of a 6248 × 4176 16-bit FITS master through image(version, handler) and
//   imageIfDone(version) (task made, resumed, master read, handler on the main queue) against a
//   bare ImageDocument read of the same file (aim: at most 1.1×);
// - 10,000 tasks made without work (renderOptions of 10,000 versions) against 10,000 bare pairs of
//   serial queues with a map entry each (aim: at most 3×), with the resident memory per task.
//
//   bench_render_engine --benchmark_repetitions=3

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "EngineRows.h"
#include "FrameFiles.h"
#include "PeerRows.h"
#include "image/ImageDocument.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"

#include <algorithm>
#include <cstdint>
#include <malloc.h>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kWidth = 6248;
constexpr int kHeight = 4176;
constexpr int kTasks = 10000;

// Bytes the heap has handed out and not taken back.
double heapBytes() {
    return double(mallinfo2().uordblks);
}

// A 16-bit FITS frame with a sky-like level, noise and a gradient.
QByteArray fitsFrame() {
    std::uint32_t state = 12345;
    return nl::bench::sixteenBitFITS(kWidth, kHeight, true, [&](int x, int y) {
        state = state * 1664525u + 1013904223u;
        return 1000 + (x + y) / 16 + int(state >> 26);
    });
}

struct Library : nl::bench::FrameLibrary {
    Library() : FrameLibrary(fitsFrame(), kTasks, true, QSize(kWidth, kHeight)) {}

    std::shared_ptr<nl::render::RenderEngine> engine() {
        nl::render::RenderEngineSettings settings;
        settings.stackCacheFolder = dir.filePath(QStringLiteral("Stacks"));
        return nl::render::RenderEngine::initWithLibraryDocument(document, settings);
    }
};

Library& library() {
    static Library shared;
    return shared;
}

void BM_BareImageDocumentRead(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(library().fits);
    for (auto _ : state) {
        auto document = nl::ImageDocument::initWithContentsOfURL(url, nl::NLITypeIdentifierFITS);
        if (!document)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(document);
    }
}

void BM_FirstImageThroughTheEngine(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = lib.engine();
        state.ResumeTiming();
        QEventLoop loop;
        std::shared_ptr<nl::MOImage> image;
        engine->image(lib.frameVersion, [&](nl::Expected<std::shared_ptr<nl::MOImage>> result) {
            image = result.value_or(nullptr);
            loop.quit();
        });
        // The request's task is made on the main context; then the canvas's call starts it.
        nl::dispatch::Queue::main()->async([&] { (void)engine->imageIfDone(lib.frameVersion); });
        loop.exec();
        if (!image) {
            // A skipped row may not pause its timing any more.
            state.SkipWithError("render failed");
            engine->terminate();
            break;
        }
        state.PauseTiming();
        engine->terminate();
        image.reset();
        engine.reset();
        state.ResumeTiming();
    }
}

void BM_TasksWithoutWork(benchmark::State& state) {
    Library& lib = library();
    double heapPerTask = 0, rssPerTask = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = lib.engine();
        const double heap = heapBytes(), rss = nl::bench::residentBytes();
        state.ResumeTiming();
        for (const auto& version : lib.versions)
            benchmark::DoNotOptimize(engine->renderOptions(version));
        state.PauseTiming();
        heapPerTask = (heapBytes() - heap) / kTasks;
        rssPerTask = std::max(rssPerTask, (nl::bench::residentBytes() - rss) / kTasks);
        if (engine->taskCount() != std::size_t(kTasks))
            state.SkipWithError("tasks missing");
        engine->terminate();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["heap/task"] = heapPerTask;
    state.counters["RSS/task"] = rssPerTask;
    state.SetItemsProcessed(state.iterations() * kTasks);
}

// The part of making a task that is the model's: the version's attributes read on its context.
void BM_ModelReadsOfTasks(benchmark::State& state) {
    Library& lib = library();
    auto context = lib.document->context();
    for (auto _ : state) {
        for (const auto& version : lib.versions) {
            QString uuid, name;
            double sum = 0;
            context->performAndWait([&] { uuid = version->uuid(); });
            context->performAndWait([&] {
                name = version->name();
                sum = version->weight() + version->canvasWidth() + version->canvasHeight() +
                      version->pedestal() + version->exposureDuration() + version->masterMedian() +
                      version->masterHFD();
                benchmark::DoNotOptimize(version->master());
                benchmark::DoNotOptimize(version->isSubVersion());
            });
            benchmark::DoNotOptimize(sum);
        }
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}

// What a task needs at the least: two serial queues and an entry in a map by UUID.
void BM_BareSerialQueuePairs(benchmark::State& state) {
    Library& lib = library();
    QStringList uuids;
    for (const auto& version : lib.versions)
        uuids << nl::render::RenderEngine::uuid(version);
    struct Pair {
        nl::dispatch::QueuePtr queue, lazy;
    };
    double heapPerPair = 0, rssPerPair = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double heap = heapBytes(), rss = nl::bench::residentBytes();
        auto table = std::make_unique<std::map<QString, Pair>>();
        state.ResumeTiming();
        for (const QString& uuid : uuids)
            table->emplace(uuid, Pair{nl::dispatch::Queue::serial(QStringLiteral("RenderTask")),
                                      nl::dispatch::Queue::serial(QStringLiteral("RenderTask (lazy)"))});
        state.PauseTiming();
        heapPerPair = (heapBytes() - heap) / kTasks;
        rssPerPair = std::max(rssPerPair, (nl::bench::residentBytes() - rss) / kTasks);
        table.reset();
        state.ResumeTiming();
    }
    state.counters["heap/task"] = heapPerPair;
    state.counters["RSS/task"] = rssPerPair;
    state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_BareImageDocumentRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstImageThroughTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TasksWithoutWork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelReadsOfTasks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSerialQueuePairs)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
