// Reloading the calibration section (five rows, strict matching) on a library document opened from
// a generated package with 1,000 master versions (300 biases, 400 darks, 300 flats; most of them
// fit) while 200 light versions are selected. A reload fetches the masters once for all its rows
// and matches every candidate against every selected version (dark flats against the flats).
//
// Beside it in the same run: the bare fetches of the same four predicates (bias, dark, flat, dark
// again) on the same context, and the refresh repeated once per row, as a reload would cost if
// each row's descriptor fetched anew. Compare the ratios, not the times.
//
//   bench_calibration_source [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "OffscreenApplication.h"
#include "attributes/AttributesViewController.h"
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/graph/Predicate.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;
using Source = CalibrateAdjustmentAttributesDataSource;

constexpr int kMasters = 1'000;
constexpr int kSelected = 200;

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    Source* source = nullptr;
    AttributesViewController* section = nullptr;
    std::vector<graph::PredicatePtr> predicates;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Light i and master i share the size, ISO, gain and pedestal; one master in ten has another
// canvas, one in eight another temperature; flats come through two filters.
void describe(MOVersion& version, int i, const QString& imageType) {
    version.setImageType(imageType);
    version.setCanvasWidth(i % 10 == 9 ? 2000 : 4000);
    version.setCanvasHeight(3000);
    version.setIsoSpeed(800);
    version.setGain(100);
    version.setPedestal(10);
    version.setTemperature(i % 8 == 7 ? 0 : -10);
    version.setExposureDuration(imageType == QLatin1String("MasterFlat") ? 2 : 300);
    version.setFilterName(i % 2 ? QStringLiteral("Ha") : QStringLiteral("OIII"));
    version.setRotatorAngle(0);
}

void SectionReload(benchmark::State& state) {
    auto& f = fixture();
    std::size_t offered = 0;
    for (auto _ : state) {
        f.source->setNeedsDisplay(true);
        offered = f.source->masterDarkVersions().size() + f.source->masterFlatVersions().size();
        benchmark::DoNotOptimize(offered);
    }
    state.counters["offered"] = double(offered);
    state.SetLabel("needsDisplay on a built section: one refresh for five rows");
}
BENCHMARK(SectionReload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void RefreshPerRow(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        for (int row = 0; row < 5; ++row) {
            f.source->fetchCalibrationVersions();
            benchmark::DoNotOptimize(Source::titlesFromVersions(f.source->masterDarkVersions()));
        }
    state.SetLabel("the refresh once per row");
}
BENCHMARK(RefreshPerRow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BareFetches(benchmark::State& state) {
    auto& f = fixture();
    const auto context = f.document->managedObjectContext();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto& predicate : f.predicates) {
            graph::FetchRequest request = graph::FetchRequest::forEntity(MOVersion::entityName());
            request.predicate = predicate;
            auto fetched = context->fetch(request);
            found += fetched ? fetched->size() : 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = double(found);
    state.SetLabel("baseline: the four fetches alone");
}
BENCHMARK(BareFetches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    const QString store = bench::generateLibrary(
        dir.path(),
        bench::LibraryShape{.masters = kMasters + kSelected, .albums = 10, .stacks = 0, .tags = 0});
    if (store.isEmpty())
        return 1;
    if (!bench::changeLibrary(store, [](const graph::ContextPtr& context) {
            int i = 0;
            for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
                     context, QStringLiteral("%K > 0"), {QStringLiteral("versionNumber")})) {
                const QString type = i < 300        ? QStringLiteral("MasterBias")
                                     : i < 700      ? QStringLiteral("MasterDark")
                                     : i < kMasters ? QStringLiteral("MasterFlat")
                                                    : QStringLiteral("Light");
                describe(*version, i, type);
                if (type == QLatin1String("Light")) {
                    version->setCanvasWidth(4000);
                    version->setTemperature(-10);
                    version->setFilterName(QStringLiteral("Ha"));
                }
                ++i;
            }
        }))
        return 1;
    auto document = LibraryDocument::openDocumentAndWait(dir.filePath(QStringLiteral("Bench.nllibrary")),
                                                         bench::idleDocumentOptions());
    if (!document)
        return 1;
    auto& f = fixture();
    f.document = *document;
    bench::serveEvents(3);
    VersionSet lights;
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
             f.document->managedObjectContext(), QStringLiteral("%K == %@"),
             {QStringLiteral("imageType"), QStringLiteral("Light")}))
        lights.insert(version);
    if (lights.size() != std::size_t(kSelected))
        return 1;
    f.document->setSelectedVersions(lights);
    for (const char* type : {"MasterBias", "MasterDark", "MasterFlat", "MasterDark"}) {
        auto parsed = graph::Predicate::parse(
            QStringLiteral("(versionState == %@ OR versionState == %@) AND (%K == %@)"),
            {1, 4, QStringLiteral("imageType"), QString::fromLatin1(type)});
        if (!parsed)
            return 1;
        f.predicates.push_back(*parsed);
    }

    AttributesViewController::setAnimationsEnabled(false);
    Source source;
    source.setDocument(f.document);
    source.setDictionary({{"Calibrate.enable", true}, {"Calibrate.relaxRules", false}});
    AttributesViewController section;
    section.setDataSource(&source);
    section.setViewState(AttributeView::EditingState);
    f.source = &source;
    f.section = &section;
    source.setNeedsDisplay(true);
    bench::serveEvents(3);
    const int result = nl::bench::runBenchmarks(argc, argv);
    f.section = nullptr;
    f.source = nullptr;
    f.document->closeAndWait();
    return result;
}
