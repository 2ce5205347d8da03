// The browser's menu validation with 10,000 selected versions: every item of the window's Image
// menu (its submenus too) and of the browser's context menu validated as when they open, each
// iteration on a new turn of the event loop with the versions selected anew (so nothing the
// browser keeps for a selection is reused; a second row opens the menus again, selection kept),
// against two baselines in the same run over the same set: the selection questions of MOVersion
// computed once each (the tri-states, the folder states; master availability as the browser's
// worker found it, which is what the validation of a large selection reads), and the browser's
// one shared pass that answers them all (SelectionAnswers). Beside them, a reset of 1,000
// versions with the rules 1/1/1 (tags, note, metadata), undone between iterations.
// NL_PROFILE_ITEMS=1 first prints the time each routed action took to validate. On a library
// document opened from a generated package, with a headless window and a renderer that renders
// nothing; the worker's check of the selection's master files has ended before the timing starts.
// Compare ratios in one run, not times.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "OffscreenApplication.h"
#include "app/LibraryWindowController.h"
#include "browser/BrowserController.h"
#include "browser/Install.h"
#include "browser/MasterAvailability.h"
#include "browser/ResetWindowController.h"
#include "browser/SelectionAnswers.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "platform/UndoManager.h"

#include <chrono>
#include <cstdio>
#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::browser::BrowserController;
using nl::browser::MasterAvailability;
using nl::browser::SelectionAnswers;
using nl::document::LibraryDocument;

constexpr int kVersions = 10'000;
constexpr int kReset = 1'000;

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    browser::BrowserController* browser = nullptr;
    VersionSet versions;
    QList<QMenu*> menus; // the Image menu, the context menu and their submenus
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void collect(QMenu* menu, QList<QMenu*>& into) {
    into << menu;
    for (QAction* action : menu->actions())
        if (action->menu())
            collect(action->menu(), into);
}

// Validates every item of the menus; answers their count.
int validateMenus(Fixture& f) {
    int items = 0;
    for (QMenu* menu : f.menus) {
        f.window->validateActions(menu->actions());
        items += int(menu->actions().size());
    }
    return items;
}

void ValidateBrowserMenus(benchmark::State& state) {
    auto& f = fixture();
    int items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The same versions selected anew, on a new turn: nothing found for the last selection
        // is reused.
        f.document->setSelectedVersions(f.versions);
        bench::serveEvents();
        state.ResumeTiming();
        items = validateMenus(f);
    }
    state.counters["items"] = items;
    state.SetLabel("Image menu and context menu, 10,000 selected");
}
BENCHMARK(ValidateBrowserMenus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The menus opened again on a later turn while the selection and the library stay as they were.
void ValidateBrowserMenusAgain(benchmark::State& state) {
    auto& f = fixture();
    f.document->setSelectedVersions(f.versions);
    validateMenus(f);
    int items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench::serveEvents();
        state.ResumeTiming();
        items = validateMenus(f);
    }
    state.counters["items"] = items;
    state.SetLabel("the same menus again, selection unchanged");
}
BENCHMARK(ValidateBrowserMenusAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void TriStatesBaseline(benchmark::State& state) {
    auto& f = fixture();
    const MasterAvailability* availability = f.browser->masterAvailability();
    for (auto _ : state) {
        const VersionSet c = f.browser->clickedOrSelection();
        std::int64_t sum = MOVersion::triEditableVersions(c) + MOVersion::triLockedVersions(c) +
                           MOVersion::triEditableVersionsLock(c) + MOVersion::triStackVersions(c) +
                           MOVersion::triSubVersions(c) + MOVersion::triExplicitVersions(c) +
                           std::int64_t(MOVersion::selectedVersionsState(c));
        // isMasterAvailableForVersions, with each file's availability as the worker found it.
        bool available = !c.empty();
        for (const auto& version : c) {
            const auto master = version->master();
            const auto file = master ? master->file() : nullptr;
            const auto* answer = file ? availability->answer(*file) : nullptr;
            if (!(available = answer && answer->available))
                break;
        }
        sum += available;
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel("baseline: MOVersion's selection questions once each");
}
BENCHMARK(TriStatesBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void SharedPassBaseline(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        SelectionAnswers answers(f.browser->clickedOrSelection(), f.document->managedObjectContext(),
                                 f.browser->masterAvailability(), BrowserController::DirectMasterFileLimit);
        std::int64_t sum = answers.facts().triEditable() + answers.facts().triLocked() +
                           answers.facts().triEditableLock() + answers.facts().triStack() +
                           answers.facts().triSub() + answers.facts().triExplicit() +
                           std::int64_t(answers.facts().state) + answers.allMastersAvailable();
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel("baseline: the same questions in one shared pass");
}
BENCHMARK(SharedPassBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixture's first n versions.
VersionSet firstVersions(const Fixture& f, std::size_t n) {
    VersionSet some;
    for (const auto& version : f.versions) {
        if (some.size() == n)
            break;
        some.insert(version);
    }
    return some;
}

// A selection made by the browser: WillSelectVersions posted for range(0) versions and the
// events served until the document answers with DidSelectVersions.
void SelectThroughHandler(benchmark::State& state) {
    auto& f = fixture();
    const VersionSet some = firstVersions(f, std::size_t(state.range(0)));
    int answered = 0;
    static int owner = 0;
    document::subscribe<document::events::DidSelectVersions>(
        &owner, f.document,
        std::function<void(const document::events::DidSelectVersions&)>(
            [&](const document::events::DidSelectVersions&) { ++answered; }));
    for (auto _ : state) {
        state.PauseTiming();
        f.document->setSelectedVersions(VersionSet{});
        bench::serveEvents();
        answered = 0;
        state.ResumeTiming();
        f.document->post(document::events::WillSelectVersions{document::versionUUIDs(some)}, f.browser);
        while (answered == 0)
            bench::runEventTurn();
    }
    document::NotificationCenter::defaultCenter().removeObserver(&owner);
    state.SetLabel("WillSelectVersions through the document, served until DidSelectVersions");
}
BENCHMARK(SelectThroughHandler)
    ->Arg(250)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// After a selection of range(0) versions made through the document, one version selected the
// same way: the tasks of the others are closed and their image requests answered (DidReadImage
// for each), timed until two seconds pass without an answer (at most 120 s); last_answer_ms: when the
// last one came.
void SelectOneAfterMany(benchmark::State& state) {
    auto& f = fixture();
    const VersionSet some = firstVersions(f, std::size_t(state.range(0)));
    static int owner = 0;
    int selected = 0;
    int read = 0;
    QElapsedTimer timer;
    qint64 lastRead = 0;
    document::subscribe<document::events::DidSelectVersions>(
        &owner, f.document,
        std::function<void(const document::events::DidSelectVersions&)>(
            [&](const document::events::DidSelectVersions&) { ++selected; }));
    document::subscribe<document::events::DidReadImage>(
        &owner, f.document,
        std::function<void(const document::events::DidReadImage&)>(
            [&](const document::events::DidReadImage&) {
                ++read;
                lastRead = timer.isValid() ? timer.elapsed() : 0;
            }));
    for (auto _ : state) {
        state.PauseTiming();
        selected = 0;
        f.document->post(document::events::WillSelectVersions{document::versionUUIDs(some)}, f.browser);
        while (selected == 0)
            bench::runEventTurn();
        bench::serveEvents();
        read = 0;
        state.ResumeTiming();
        f.document->post(
            document::events::WillSelectVersions{document::versionUUIDs(VersionSet{*some.begin()})},
            f.browser);
        timer.start();
        lastRead = 0;
        // Until two seconds pass without an answer.
        while (timer.elapsed() < lastRead + 2'000 && timer.elapsed() < 120'000)
            bench::runEventTurn();
        state.counters["answered"] = read;
        state.counters["last_answer_ms"] = double(lastRead);
    }
    document::NotificationCenter::defaultCenter().removeObserver(&owner);
    state.SetLabel("one version selected after many; until the others' requests are answered");
}
BENCHMARK(SelectOneAfterMany)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void Reset1000Rules111(benchmark::State& state) {
    auto& f = fixture();
    const VersionSet some = firstVersions(f, std::size_t(kReset));
    const auto undo = f.document->managedObjectContext()->undoManager();
    for (auto _ : state) {
        browser::ResetWindowController sheet(f.document, some);
        sheet.tagPopupButton()->setCurrentIndex(1);
        sheet.notesPopupButton()->setCurrentIndex(1);
        sheet.metadataPopupButton()->setCurrentIndex(1);
        bool done = false;
        sheet.applyWithCompletionHandler([&](bool) { done = true; });
        benchmark::DoNotOptimize(done);
        state.PauseTiming();
        bench::serveEvents();
        if (undo->canUndo())
            undo->undo();
        bench::serveEvents();
        undo->removeAllActions();
        state.ResumeTiming();
    }
    state.SetLabel("1,000 versions, rules 1/1/1, no master sync");
}
BENCHMARK(Reset1000Rules111)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    const QString store = bench::generateLibrary(
        dir.path(), bench::LibraryShape{.masters = kVersions, .albums = 20, .stacks = 0, .tags = 50});
    if (store.isEmpty())
        return 1;
    browser::installPanes();
    auto& f = fixture();
    // NL_RENDER_ENGINE=1: the program's render engine instead of the idle renderer.
    auto options = bench::idleDocumentOptions();
    if (qEnvironmentVariableIsSet("NL_RENDER_ENGINE"))
        options.renderEngineFactory = nullptr;
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
    f.window = f.document ? bench::libraryWindow(*f.document) : nullptr;
    f.browser = bench::browserPane(f.window);
    if (!f.browser)
        return 1;
    bench::serveEvents();
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
             f.document->managedObjectContext(), QStringLiteral("%K > 0"), {QStringLiteral("versionNumber")}))
        f.versions.insert(version);
    if (f.versions.size() != std::size_t(kVersions))
        return 1;
    // Selected, and their master files checked by the browser's worker as a selection change
    // asks it to.
    f.document->setSelectedVersions(f.versions);
    f.browser->masterAvailability()->check(f.versions);
    f.browser->masterAvailability()->waitForPendingChecks();
    bench::serveEvents();
    if (f.browser->masterAvailability()->isChecking() || f.browser->masterAvailability()->generation() == 0) {
        fprintf(stderr, "The master-file check did not finish.\n");
        return 1;
    }
    if (QMenu* image = f.window->mainWindow()->menuBar()->findChild<QMenu*>(QStringLiteral("Image")))
        collect(image, f.menus);
    if (QMenu* context = f.browser->contextMenu())
        collect(context, f.menus);
    if (qEnvironmentVariableIsSet("NL_PROFILE_ITEMS")) {
        std::map<QByteArray, double> spent;
        for (QMenu* menu : f.menus)
            for (QAction* action : menu->actions()) {
                const QByteArray name = action->property(WindowController::ActionNameProperty).toByteArray();
                if (name.isEmpty())
                    continue;
                const auto start = std::chrono::steady_clock::now();
                f.window->validate(name, action);
                spent[name] +=
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
            }
        for (const auto& [name, ms] : spent)
            fprintf(stderr, "%8.1f ms %s\n", ms, name.constData());
    }
    const int result = nl::bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    return result;
}
