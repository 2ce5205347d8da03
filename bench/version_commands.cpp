// The browser's Move To Trash of 5,000 versions spread over 20 albums (one in five a favourite),
// then its undo, then its redo, on a library document opened from a generated package, with a
// headless window and a renderer that renders nothing. Each phase includes the turns of the
// event loop that close the undo group and run the browser's refresh.
//
// Beside it in the same run, the baseline: the same attribute and counter writes (each version
// leaves its state's counter, turns to state 16 and joins its album's trash counter) in a bare
// loop on the same main context, with its undo and redo. Compare the two ratios, not the times.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "OffscreenApplication.h"
#include "browser/BrowserController.h"
#include "browser/Install.h"
#include "browser/commands/FolderCommands.h"
#include "document/LibraryDocument.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"

#include <chrono>

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;
using Clock = std::chrono::steady_clock;

constexpr int kVersions = 5'000;
constexpr int kAlbums = 20;

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    browser::BrowserController* browser = nullptr; // the window's
    VersionSet versions;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A few turns of the event loop: the undo group closes, queued refreshes and posts run.
void drain() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times the three phases of each iteration as counters; the whole iteration is the time.
template <typename Step>
void runPhases(benchmark::State& state, Step trash) {
    auto& f = fixture();
    const auto undo = f.document->managedObjectContext()->undoManager();
    double trashMs = 0, undoMs = 0, redoMs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        trash();
        drain();
        trashMs += msSince(start);
        start = Clock::now();
        undo->undo();
        drain();
        undoMs += msSince(start);
        start = Clock::now();
        undo->redo();
        drain();
        redoMs += msSince(start);
        state.PauseTiming();
        undo->undo(); // back to the library as it was
        drain();
        undo->removeAllActions();
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["trash_ms"] = trashMs / n;
    state.counters["undo_ms"] = undoMs / n;
    state.counters["redo_ms"] = redoMs / n;
}

void MoveToTrashUndoRedo(benchmark::State& state) {
    auto& f = fixture();
    f.document->setSelectedVersions(f.versions);
    runPhases(state, [&] { f.browser->folderCommands().moveVersionsToTrash({}); });
    state.SetLabel("browser command, 5,000 versions in 20 albums");
}
BENCHMARK(MoveToTrashUndoRedo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BareWritesUndoRedo(benchmark::State& state) {
    auto& f = fixture();
    runPhases(state, [&] {
        for (const auto& version : f.versions) {
            album_counters::adjust(version, -1);
            version->setVersionState(16);
            album_counters::adjust(version, +1);
        }
    });
    state.SetLabel("baseline: the same writes in a bare loop");
}
BENCHMARK(BareWritesUndoRedo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    const QString store = bench::generateLibrary(
        dir.path(), bench::LibraryShape{.masters = kVersions, .albums = kAlbums, .stacks = 0, .tags = 0});
    if (store.isEmpty())
        return 1;
    // One visible version in five is a favourite, its album counting it.
    if (!bench::changeLibrary(store, [](const graph::ContextPtr& context) {
            int i = 0;
            for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
                     context, QStringLiteral("%K > 0"), {QStringLiteral("versionNumber")}))
                if (i++ % 5 == 0) {
                    version->setVersionState(4);
                    album_counters::adjust(version, +1);
                }
        }))
        return 1;
    browser::installPanes();
    auto& f = fixture();
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")),
                                            bench::idleDocumentOptions());
    f.browser = f.document ? bench::browserPane(bench::libraryWindow(*f.document)) : nullptr;
    if (!f.browser)
        return 1;
    bench::serveEvents();
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
             f.document->managedObjectContext(), QStringLiteral("%K > 0"), {QStringLiteral("versionNumber")}))
        f.versions.insert(version);
    if (f.versions.size() != std::size_t(kVersions))
        return 1;
    const int result = nl::bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    return result;
}
