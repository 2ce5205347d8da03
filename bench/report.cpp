// The integration report over 100,000 counted versions (and as many master versions it leaves
// out), as the report window counts them when it is shown. Baseline in the same run: one fetch
// with the same predicate and a loop reading the eight attributes the report reads of each
// version; both run after one untimed pass over the store. The fetch alone shows what part of
// either the store takes. Also: laying out and drawing 50 printed pages into a PDF writer.

#include "BenchmarkMain.h"
#include "ImageRenderer.h"
#include "LibraryGenerator.h"
#include "OffscreenApplication.h"
#include "ProcessMemory.h"
#include "export/IntegrationReport.h"
#include "export/PrintView.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"

#include <QBuffer>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

struct Fixture {
    graph::ContextPtr context;
    std::shared_ptr<document::LibraryDocument> document;
    std::vector<std::shared_ptr<MOVersion>> pages;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The baseline's work: the fetch and the eight attributes of each version. Returns the versions.
qint64 fetchAndRead() {
    const auto fetched = contextops::fetchObjectsForEntity<MOVersion>(fixture().context,
                                                                      exporting::countedVersionsPredicate());
    double sum = 0;
    qsizetype length = 0;
    for (const auto& version : fetched) {
        length += version->objectName().size() + version->imageType().size() + version->filterName().size();
        sum += version->exposureDuration() + version->canvasWidth() + version->canvasHeight() +
               version->versionState();
        length += version->exposureDate().isValid();
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(length);
    return qint64(fetched.size());
}

void BM_Baseline(benchmark::State& state) {
    qint64 versions = 0;
    for (auto _ : state)
        versions = fetchAndRead();
    state.counters["versions"] = double(versions);
    state.SetItemsProcessed(state.iterations() * versions);
}

void BM_Fetch(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(contextops::fetchObjectsForEntity<MOVersion>(
                                     fixture().context, exporting::countedVersionsPredicate())
                                     .size());
}

void BM_Report(benchmark::State& state) {
    qint64 objects = 0;
    bench::resetPeakResident();
    for (auto _ : state) {
        const exporting::IntegrationReport report = exporting::summarizeContext(fixture().context);
        objects = report.objectNames.size();
        benchmark::DoNotOptimize(report.objectSummaries.size());
    }
    state.counters["objects"] = double(objects);
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
}

// The counting alone, over versions fetched before.
void BM_SummarizeFetched(benchmark::State& state) {
    const auto fetched = contextops::fetchObjectsForEntity<MOVersion>(fixture().context,
                                                                      exporting::countedVersionsPredicate());
    for (auto _ : state)
        benchmark::DoNotOptimize(exporting::summarize(fetched).objectNames.size());
}

void BM_PdfPages(benchmark::State& state) {
    bench::resetPeakResident();
    qint64 bytes = 0;
    for (auto _ : state) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        {
            exporting::PrintView view(fixture().document, nullptr, fixture().pages);
            QPdfWriter writer(&buffer);
            writer.setResolution(300);
            if (!view.print(writer)) {
                state.SkipWithError("the pages were not drawn");
                return;
            }
        }
        bytes = buffer.size();
    }
    state.counters["pages"] = double(fixture().pages.size());
    state.counters["pdf_MiB"] = double(bytes) / (1 << 20);
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
}

BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fetch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummarizeFetched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfPages)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    // 100,000 masters, each with a master version (number 0, not counted) and a version 1.
    const QString path = bench::generateLibrary(
        dir.path(), bench::LibraryShape{.masters = 100'000, .albums = 20, .stacks = 0, .tags = 0});
    if (path.isEmpty())
        return 1;
    auto store = graph::Store::open(path, schema::libraryModel());
    if (!store)
        return 1;
    auto& f = fixture();
    f.context = graph::Context::makeMain(*store);

    auto renderer = std::make_shared<bench::ImageRenderer>();
    renderer->shown = MOImage::initWithLayerType(1, 1, 1200, 800);
    auto made = bench::newOneVersionDocument(dir.filePath(QStringLiteral("Pages.nllibrary")), renderer,
                                             QStringLiteral("Page 1"));
    if (!made)
        return 1;
    f.document = made->document;
    const auto context = f.document->managedObjectContext();
    for (int i = 0; i < 50; ++i) {
        auto version = i == 0 ? made->version : contextops::newObject<MOVersion>(context);
        version->setName(QStringLiteral("Page %1").arg(i + 1));
        version->setVersionNumber(1);
        version->setCanvasSize(QSizeF(1200, 800));
        version->setObjectName(QStringLiteral("M 31"));
        version->setFilterName(QStringLiteral("Ha"));
        version->setExposureDuration(300);
        version->setCameraName(QStringLiteral("ASI 294"));
        version->setTemperature(-10);
        f.pages.push_back(version);
    }
    // One untimed pass first, so that the baseline and the report both read a warm store.
    fetchAndRead();
    const int result = bench::runBenchmarks(argc, argv);
    f.pages.clear();
    f.document->closeAndWait();
    return result;
}
