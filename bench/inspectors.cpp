// The version inspector of a headless library window over 10,000 selected versions of a generated
// library, offscreen, with a renderer that renders nothing:
//
// - VersionInspectorReload: the inspector's reloadData: the dictionary of the three sections over
//   the selection (the common value of 23 keys), then the sections' refill.
// - VersionDictionary: the dictionary alone.
// - SectionsRefill: the refill alone (the sections loaded with the dictionary they already show
//   and the other selection's in turn, so every row changes).
//
// Beside them in the same run, the baseline: one loop reading the same 30 attributes of every
// selected version into a QVariantMap. Compare the ratios, not the times.
//
// - OverviewInspectorReload: the overview inspector's reloadData over 5,000 selected versions,
//   half of them with a note; its baseline BaselineReadNotes reads the same note files once each
//   through the note manager.
// - OverviewValues: the overview inspector's dictionary (the Overview's, Organize's and Note's
//   values) over 3,000 selected versions without notes, as a year's library has them.
// - ImageReadsWithEverythingSelected: the overview inspector shown over 3,000 selected versions
//   while their 3,000 images are read: each turn of the event loop brings the DidReadImage of 30
//   versions, as renders that end one after the other hand them to the main thread. Reported:
//   the longest turn (the worst stall of the window) and the time of all turns, with 250 ms of
//   turns after the last read for what the reads left waiting.
// - AdjustmentsInspectorReload: the adjustments inspector's reloadData over 1,000 selected
//   versions, every one answering the same options (four steps switched on, 24 keys, per-layer
//   values among them): the common options, the fill of its eleven sections and which apply.
// - ObjectPick: one pick over the bundled catalogs (the resource folder's "Catalogs", chosen with
//   NIGHTLOOM_RESOURCES) near M 31 on a 1° field shown 1,000 view points wide: radius 8 view
//   points, 0.0113°. Its baseline BaselineCatalogObjectsAround makes the same catalogObjectsAround
//   calls (same catalogs, same limit) without choosing or merging.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "OffscreenApplication.h"
#include "app/LibraryWindowController.h"
#include "attributes/AttributesViewController.h"
#include "attributes/owners/VersionAttributes.h"
#include "browser/Install.h"
#include "canvas/Install.h"
#include "catalogs/Catalog.h"
#include "catalogs/CatalogContainer.h"
#include "document/LibraryDocument.h"
#include "foundation/text/AttributedString.h"
#include "inspectors/AdjustmentsInspectorViewController.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/Install.h"
#include "inspectors/ObjectPicking.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "inspectors/VersionInspectorViewController.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"

#include <algorithm>
#include <chrono>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int kSelected = 10'000;
constexpr int kOverviewSelected = 5'000;
constexpr int kAdjusted = 1'000;
constexpr int kYearSelected = 3'000;
constexpr int kReadsPerTurn = 30;

// The options every version of the benchmarks' library answers.
struct BenchOptions {
    static QVariantMap options() {
        static const QVariantMap o{{"Calibrate.enable", false},
                                   {"CosmeticCorrection.enable", true},
                                   {"CosmeticCorrection.hot", 3.0},
                                   {"CosmeticCorrection.cold", 3.0},
                                   {"Binning.enable", true},
                                   {"Binning.x", 2.0},
                                   {"Binning.y", 2.0},
                                   {"Debayer.enable", true},
                                   {"Debayer.pattern", 1},
                                   {"FlattenBackground.enable", true},
                                   {"FlattenBackground.degree", 2},
                                   {"PixelAspectRatio.enable", false},
                                   {"Color.enable", false},
                                   {"Grayscale.enable", false},
                                   {"ColorBalance.enable", false},
                                   {"ChromaticAlign.enable", false},
                                   {"BackgroundNeutralization.enable", false},
                                   {"Crop.enable", false},
                                   {"Resize.enable", false},
                                   {"Layer.name.L0", "R"},
                                   {"Layer.name.L1", "G"},
                                   {"Layer.name.L2", "B"},
                                   {"Align.solutionX.L0", 1.5},
                                   {"Stack.enable", false}};
        return o;
    }
};

struct Fixture {
    std::shared_ptr<document::LibraryDocument> document;
    inspectors::VersionInspectorViewController* inspector = nullptr;
    owners::Versions versions;
    inspectors::OverviewInspectorViewController* overview = nullptr;
    inspectors::AdjustmentsInspectorViewController* adjustments = nullptr;
    // The first 5,000 versions; every second one has a note.
    owners::Versions overviewVersions;
    // 3,000 versions after those, without notes.
    owners::Versions yearVersions;
    inspectors::InspectorsViewController* pane = nullptr;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void VersionInspectorReload(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        f.inspector->reloadData();
    state.counters["versions"] = double(f.versions.size());
}
BENCHMARK(VersionInspectorReload)->Unit(benchmark::kMillisecond)->MinTime(2);

void VersionDictionary(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(owners::versionDictionary(f.versions, false));
}
BENCHMARK(VersionDictionary)->Unit(benchmark::kMillisecond)->MinTime(2);

void SectionsRefill(benchmark::State& state) {
    auto& f = fixture();
    const QVariantMap all = owners::versionDictionary(f.versions, false);
    const QVariantMap one = owners::versionDictionary({f.versions.front()}, false);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        for (auto* source : f.inspector->dataSources()) {
            source->setDictionary(flip ? one : all);
            source->setNeedsDisplay(true);
        }
    }
}
BENCHMARK(SectionsRefill)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BaselineReadIntoMap(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (const auto& version : f.versions) {
            const MOVersion& v = *version;
            QVariantMap map;
            map.insert(QStringLiteral("exposureDate"), v.exposureDate());
            map.insert(QStringLiteral("exposureDuration"), v.exposureDuration());
            map.insert(QStringLiteral("isoSpeed"), v.isoSpeed());
            map.insert(QStringLiteral("pedestal"), v.pedestal());
            map.insert(QStringLiteral("gain"), v.gain());
            map.insert(QStringLiteral("temperature"), v.temperature());
            map.insert(QStringLiteral("focalLength"), v.focalLength());
            map.insert(QStringLiteral("apertureDiameter"), v.apertureDiameter());
            map.insert(QStringLiteral("apertureArea"), v.apertureArea());
            map.insert(QStringLiteral("rotatorAngle"), v.rotatorAngle());
            map.insert(QStringLiteral("latitude"), v.latitude());
            map.insert(QStringLiteral("longitude"), v.longitude());
            map.insert(QStringLiteral("filterName"), v.filterName());
            map.insert(QStringLiteral("objectName"), v.objectName());
            map.insert(QStringLiteral("telescopeName"), v.telescopeName());
            map.insert(QStringLiteral("cameraName"), v.cameraName());
            map.insert(QStringLiteral("guiderName"), v.guiderName());
            map.insert(QStringLiteral("observerName"), v.observerName());
            map.insert(QStringLiteral("observatoryName"), v.observatoryName());
            map.insert(QStringLiteral("binningWidth"), v.binningWidth());
            map.insert(QStringLiteral("binningHeight"), v.binningHeight());
            map.insert(QStringLiteral("pixelWidth"), v.pixelWidth());
            map.insert(QStringLiteral("pixelHeight"), v.pixelHeight());
            map.insert(QStringLiteral("canvasWidth"), v.canvasWidth());
            map.insert(QStringLiteral("canvasHeight"), v.canvasHeight());
            map.insert(QStringLiteral("status"), v.status());
            map.insert(QStringLiteral("imageType"), v.imageType());
            map.insert(QStringLiteral("name"), v.name());
            const auto master = v.master();
            map.insert(QStringLiteral("sourceId"), master ? master->sourceId() : 0);
            map.insert(QStringLiteral("dataId"), master ? master->dataId() : QString());
            benchmark::DoNotOptimize(map);
        }
    }
}
BENCHMARK(BaselineReadIntoMap)->Unit(benchmark::kMillisecond)->MinTime(2);

void OverviewInspectorReload(benchmark::State& state) {
    auto& f = fixture();
    f.document->setSelectedVersions(VersionSet(f.overviewVersions.begin(), f.overviewVersions.end()));
    for (auto _ : state)
        f.overview->reloadData();
    f.document->setSelectedVersions(VersionSet(f.versions.begin(), f.versions.end()));
    state.counters["versions"] = double(f.overviewVersions.size());
}
BENCHMARK(OverviewInspectorReload)->Unit(benchmark::kMillisecond)->MinTime(2);

void BaselineReadNotes(benchmark::State& state) {
    auto& f = fixture();
    const auto notes = f.document->noteManager();
    for (auto _ : state)
        for (const auto& version : f.overviewVersions)
            if (notes->hasNote(version->uuid()))
                benchmark::DoNotOptimize(notes->readNote(version->uuid()));
}
BENCHMARK(BaselineReadNotes)->Unit(benchmark::kMillisecond)->MinTime(2);

void OverviewValues(benchmark::State& state) {
    auto& f = fixture();
    f.document->setSelectedVersions(VersionSet(f.yearVersions.begin(), f.yearVersions.end()));
    for (auto _ : state)
        benchmark::DoNotOptimize(f.overview->dictionary());
    f.document->setSelectedVersions(VersionSet(f.versions.begin(), f.versions.end()));
    state.counters["versions"] = double(f.yearVersions.size());
}
BENCHMARK(OverviewValues)->Unit(benchmark::kMillisecond)->MinTime(2);

void ImageReadsWithEverythingSelected(benchmark::State& state) {
    auto& f = fixture();
    f.pane->showTopInspectorWithTag(app::inspector_tags::Overview);
    const VersionSet selected(f.yearVersions.begin(), f.yearVersions.end());
    f.document->setSelectedVersions(selected);
    f.document->post(document::events::DidSelectVersions{document::versionUUIDs(selected)}, nullptr);
    bench::serveEvents();
    if (f.overview->noSelection()->isVisible() || f.overview->view()->isHidden())
        state.SkipWithError("the overview does not show the selection");
    double longest = 0;
    int reloads = 0;
    for (auto _ : state) {
        const int reloadsBefore = f.overview->reloadCount();
        for (std::size_t first = 0; first < f.yearVersions.size(); first += kReadsPerTurn) {
            const std::size_t end = std::min(f.yearVersions.size(), first + kReadsPerTurn);
            for (std::size_t i = first; i < end; ++i)
                f.document->post(document::events::DidReadImage{f.yearVersions[i]->uuid()}, f.document.get());
            QElapsedTimer turn;
            turn.start();
            bench::runEventTurn();
            longest = std::max(longest, turn.nsecsElapsed() / 1e6);
        }
        // What the reads left waiting (a reload put off) runs in the turns after them.
        const QDeadlineTimer settle(std::chrono::milliseconds(250));
        while (!settle.hasExpired()) {
            QElapsedTimer turn;
            turn.start();
            bench::runEventTurn();
            longest = std::max(longest, turn.nsecsElapsed() / 1e6);
        }
        reloads += f.overview->reloadCount() - reloadsBefore;
    }
    state.counters["longestTurnMs"] = longest;
    state.counters["reloadsPerRun"] = benchmark::Counter(reloads, benchmark::Counter::kAvgIterations);
    f.pane->showTopInspectorWithTag(app::inspector_tags::Version);
    f.document->setSelectedVersions(VersionSet(f.versions.begin(), f.versions.end()));
    bench::serveEvents();
}
BENCHMARK(ImageReadsWithEverythingSelected)->Unit(benchmark::kMillisecond)->Iterations(1);

void AdjustmentsInspectorReload(benchmark::State& state) {
    auto& f = fixture();
    f.document->setSelectedVersions(VersionSet(f.versions.begin(), f.versions.begin() + kAdjusted));
    for (auto _ : state)
        f.adjustments->reloadData();
    if (!f.adjustments->noSelection()->isHidden())
        state.SkipWithError("the sections are not shown");
    f.document->setSelectedVersions(VersionSet(f.versions.begin(), f.versions.end()));
    state.counters["versions"] = kAdjusted;
}
BENCHMARK(AdjustmentsInspectorReload)->Unit(benchmark::kMillisecond)->MinTime(2);

// Near M 31, where the deep-sky and star catalogs are dense.
const Point kPickPoint{10.70, 41.28};
const double kPickRadius = inspectors::clickRadius(Size{1.0 / 1000, 1.0 / 1000}, 1);
constexpr double kPickLimit = 16;

void ObjectPick(benchmark::State& state) {
    if (CatalogContainer::catalogList().empty()) {
        state.SkipWithError("no bundled catalogs (set NIGHTLOOM_RESOURCES)");
        return;
    }
    const canvas::FieldCatalogSource source = canvas::FieldCatalogSource::standard();
    // One limit for every kind, the baseline's.
    const inspectors::MagnitudeLimits limits{
        .solarSystem = kPickLimit, .star = kPickLimit, .deepSky = kPickLimit};
    bool found = false;
    for (auto _ : state) {
        const auto picked =
            inspectors::findCatalogObjectAround(source, kPickPoint, kPickRadius, std::nullopt, limits);
        found = picked.has_value();
        benchmark::DoNotOptimize(picked);
    }
    state.counters["found"] = found;
}
BENCHMARK(ObjectPick)->Unit(benchmark::kMillisecond)->MinTime(2);

void BaselineCatalogObjectsAround(benchmark::State& state) {
    if (CatalogContainer::catalogList().empty()) {
        state.SkipWithError("no bundled catalogs (set NIGHTLOOM_RESOURCES)");
        return;
    }
    for (auto _ : state)
        CatalogContainer::enumerateCatalogs([](const std::shared_ptr<Catalog>& catalog, bool&) {
            // The pick skips the catalog of proper names too.
            if (catalog->objectType() == 0 && catalog->primaryFieldType() == 0x20000000)
                return;
            benchmark::DoNotOptimize(catalog->catalogObjectsAround(kPickPoint, kPickRadius, kPickLimit));
        });
}
BENCHMARK(BaselineCatalogObjectsAround)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    const QString store = bench::generateLibrary(
        dir.path(), bench::LibraryShape{.masters = kSelected, .albums = 20, .stacks = 0, .tags = 0});
    if (store.isEmpty())
        return 1;
    AttributesViewController::setAnimationsEnabled(false);
    inspectors::InspectorsViewController::setAnimationsEnabled(false);
    browser::installPanes();
    canvas::installPanes();
    inspectors::installPanes();
    auto& f = fixture();
    auto options = bench::idleDocumentOptions();
    options.renderEngineFactory = [](const auto&) {
        return std::make_shared<bench::IdleRenderer>(BenchOptions::options());
    };
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
    auto* window = f.document ? bench::libraryWindow(*f.document) : nullptr;
    auto* pane = window
                     ? qobject_cast<inspectors::InspectorsViewController*>(window->inspectorsViewController())
                     : nullptr;
    if (!pane)
        return 1;
    f.inspector = qobject_cast<inspectors::VersionInspectorViewController*>(
        pane->viewControllerWithTag(app::inspector_tags::Version));
    if (!f.inspector)
        return 1;
    // The visible versions (number 1), every one selected.
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
             f.document->managedObjectContext(), MOVersion::versionsPredicate()))
        if (version->master() && f.versions.size() < std::size_t(kSelected))
            f.versions.push_back(version);
    f.overview = qobject_cast<inspectors::OverviewInspectorViewController*>(
        pane->viewControllerWithTag(app::inspector_tags::Overview));
    if (!f.overview)
        return 1;
    f.adjustments = qobject_cast<inspectors::AdjustmentsInspectorViewController*>(
        pane->viewControllerWithTag(app::inspector_tags::Adjustments));
    if (!f.adjustments)
        return 1;
    f.overviewVersions.assign(f.versions.begin(), f.versions.begin() + kOverviewSelected);
    f.yearVersions.assign(f.versions.begin() + kOverviewSelected,
                          f.versions.begin() + kOverviewSelected + kYearSelected);
    f.pane = pane;
    const auto notes = f.document->noteManager();
    for (std::size_t i = 0; i < f.overviewVersions.size(); i += 2) {
        const QString uuid = f.overviewVersions[i]->uuid();
        if (!notes->writeNote(AttributedString(QStringLiteral("Seeing 2\", clouds after %1").arg(i)), uuid))
            return 1;
    }
    f.document->setSelectedVersions(VersionSet(f.versions.begin(), f.versions.end()));
    pane->showTopInspectorWithTag(app::inspector_tags::Version);
    bench::serveEvents();
    return bench::runBenchmarks(argc, argv);
}
