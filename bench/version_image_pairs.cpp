// One polling tick of a preparation of 500 (version, image) pairs behind the progress sheet: the
// sheet's clock fires, every open pair asks the library's render engine for its image, the bar
// takes the engine's fraction. Against a loop over the same pairs that asks the engine the same
// questions and nothing else. The engine holds one task per version, none of them done, so every
// tick asks all 500 (the worst tick of a preparation). Offscreen, main thread; the engine's
// threads are counted with the process's.
//
//   bench_version_image_pairs --benchmark_repetitions=3

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "app/VersionImagePairs.h"
#include "model/ContextOperations.h"
#include "model/VersionRenderer.h"
#include "render/engine/RenderEngine.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

namespace {

using namespace nl;

constexpr int kVersions = 500;

// The process's thread count.
double threadCount() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toDouble();
    return 0;
}

// Runs the sheet's polling by hand: fire() runs the block scheduled last.
class HandClock final : public document::DocumentClock {
public:
    struct Entry final : document::ScheduledBlock {
        void cancel() override { cancelled = true; }
        std::function<void()> block;
        bool cancelled = false;
    };
    std::shared_ptr<document::ScheduledBlock> schedule(Duration, std::function<void()> block) override {
        m_next = std::make_shared<Entry>();
        m_next->block = std::move(block);
        return m_next;
    }
    bool fire() {
        auto entry = std::move(m_next);
        if (!entry || entry->cancelled)
            return false;
        entry->block();
        return true;
    }

private:
    std::shared_ptr<Entry> m_next;
};

struct Preparation {
    QTemporaryDir dir;
    std::shared_ptr<test::TestLibraryDocument> document;
    std::shared_ptr<VersionRenderer> engine;
    std::vector<std::shared_ptr<MOVersion>> versions;

    Preparation() {
        document = test::TestLibraryDocument::make(dir.path());
        auto context = document->context();
        context->performAndWait([&] {
            for (int i = 0; i < kVersions; ++i) {
                auto version = contextops::newObject<MOVersion>(context);
                version->setVersionNumber(1);
                version->setName(QStringLiteral("V%1").arg(i));
                versions.push_back(version);
            }
            (void)context->save();
        });
        engine = render::RenderEngine::initWithLibraryDocument(document);
        for (const auto& version : versions)
            (void)engine->renderOptions(version); // a task each, none rendering
    }
    ~Preparation() { engine->terminate(); }
};

void BM_SheetPollingTick(benchmark::State& state) {
    Preparation preparation;
    auto clock = std::make_shared<HandClock>();
    app::VersionImagePairRequest request;
    request.engine = preparation.engine;
    request.clock = clock;
    request.presentError = [](QWidget*, const Error&) {};
    bool ran = false;
    auto sheet = app::versionImagePairProgressSheet(request, preparation.versions, QStringLiteral("Preparing"),
                                                    [&](const std::vector<app::VersionImagePair>&) { ran = true; });
    if (!sheet) {
        state.SkipWithError("no sheet opened");
        return;
    }
    for (auto _ : state)
        if (!clock->fire()) {
            state.SkipWithError("the sheet stopped polling");
            break;
        }
    if (ran)
        state.SkipWithError("the block ran without images");
    state.counters["pairs"] = kVersions;
    state.counters["threads"] = threadCount();
    sheet->stop();
    clock->fire();
}
BENCHMARK(BM_SheetPollingTick)->Unit(benchmark::kMicrosecond);

void BM_LoopOverThePairs(benchmark::State& state) {
    Preparation preparation;
    std::vector<app::VersionImagePair> pairs;
    for (const auto& version : preparation.versions)
        pairs.emplace_back(version, nullptr);
    for (auto _ : state) {
        std::size_t done = 0;
        for (auto& pair : pairs) {
            auto image = preparation.engine->imageIfDone(pair.first);
            done += image && *image;
        }
        benchmark::DoNotOptimize(done);
    }
    state.counters["pairs"] = kVersions;
    state.counters["threads"] = threadCount();
}
BENCHMARK(BM_LoopOverThePairs)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
