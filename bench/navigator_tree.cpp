// The library tree of a library with 1,000 albums nested up to four levels below the system
// folders (and 2,000 masters): a rebuild of the navigator's tree with its outline state kept (an
// expanded album and a selected one) that finds the same rows, and one after a rename that moves
// a row, beside, in the same run, the baseline of the same folder tree built from one fetch of
// every folder into plain nodes sorted the same way. And the time
// from a keystroke in the window's search field to the browser's list being rebuilt with the
// search applied (the search field posts at once), and from a keystroke in a criteria field,
// which posts after its pause of 200 ms.
//
// Runs offscreen with a library window (the browser's and the navigators' panes installed).

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "NavigatorPane.h"
#include "OffscreenApplication.h"
#include "app/CenterViewController.h"
#include "app/LibraryWindowController.h"
#include "browser/BrowserController.h"
#include "browser/GalleryViewController.h"
#include "browser/Install.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOFolder.h"
#include "navigators/CriteriaEditor.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SmartAlbumViewController.h"
#include "widgets/SharedViews.h"

#include <QCollator>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

struct Fixture {
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    navigators::LibraryNavigatorViewController* navigator = nullptr;
    browser::BrowserController* browser = nullptr;
    navigators::SmartAlbumViewController* editor = nullptr;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs the event loop until the browser has rebuilt its list (or 5 s passed); false on timeout.
bool waitForReload(browser::BrowserController* browser) {
    QEventLoop loop;
    bool reloaded = false;
    const auto connection = QObject::connect(browser, &browser::BrowserController::reloaded, &loop, [&] {
        reloaded = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return reloaded;
}

void NavigatorTreeRebuild(benchmark::State& state) {
    auto* navigator = fixture().navigator;
    std::size_t rows = 0;
    for (auto _ : state) {
        navigator->reloadData();
        rows = static_cast<std::size_t>(navigator->albumsNode()->childCount());
    }
    state.counters["top albums"] = static_cast<double>(rows);
}
BENCHMARK(NavigatorTreeRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rebuild after a rename that moves a top-level album to the other end of the list (the
// rows reordered, the view laid out again when it next paints); the two names alternate.
void NavigatorTreeRebuildWithMovedRow(benchmark::State& state) {
    auto* navigator = fixture().navigator;
    const auto folder = navigator->albumsNode()->child(1)->objectAs<MOFolder>();
    const QString name = folder->name();
    bool flip = false;
    for (auto _ : state) {
        folder->setName(flip ? name : QStringLiteral("zzz ") + name);
        flip = !flip;
        navigator->reloadData();
    }
    folder->setName(name);
    navigator->reloadData();
}
BENCHMARK(NavigatorTreeRebuildWithMovedRow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same folders from one fetch into plain nodes under their parents, sorted by name with the
// same collation (the system folders by their sequence).
struct PlainNode {
    std::shared_ptr<MOFolder> folder;
    std::vector<PlainNode*> children;
};

void PlainFolderTreeBaseline(benchmark::State& state) {
    const auto context = fixture().document->managedObjectContext();
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto folders = contextops::fetchObjectsForEntity<MOFolder>(context, graph::PredicatePtr());
        std::vector<PlainNode> nodes(folders.size());
        std::unordered_map<const MOFolder*, PlainNode*> byFolder;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            nodes[i].folder = folders[i];
            byFolder.emplace(folders[i].get(), &nodes[i]);
        }
        PlainNode system, albums;
        for (auto& node : nodes) {
            const auto parent = node.folder->parent();
            PlainNode* owner =
                parent ? byFolder[parent.get()] : (node.folder->isSystemFolder() ? &system : &albums);
            owner->children.push_back(&node);
        }
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::vector<PlainNode*> stack{&system, &albums};
        while (!stack.empty()) {
            PlainNode* node = stack.back();
            stack.pop_back();
            const bool bySequence = node == &system || (node->folder && node->folder->isSystemFolder());
            std::stable_sort(node->children.begin(), node->children.end(), [&](PlainNode* a, PlainNode* b) {
                return bySequence ? a->folder->sequence() < b->folder->sequence()
                                  : collator.compare(a->folder->name(), b->folder->name()) < 0;
            });
            for (PlainNode* child : node->children)
                stack.push_back(child);
        }
        rows = albums.children.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["top albums"] = static_cast<double>(rows);
}
BENCHMARK(PlainFolderTreeBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchKeystrokeToBrowserReset(benchmark::State& state) {
    Fixture& f = fixture();
    QLineEdit* field = f.window->searchField();
    field->setText(QStringLiteral("Light_1"));
    waitForReload(f.browser);
    bool flip = false;
    for (auto _ : state) {
        // One character more or less, as typing and deleting it.
        field->setText(flip ? QStringLiteral("Light_1") : QStringLiteral("Light_12"));
        flip = !flip;
        if (!waitForReload(f.browser)) {
            state.SkipWithError("the browser did not reload");
            break;
        }
    }
    state.counters["shown"] = static_cast<double>(f.browser->shownVersions().size());
    field->clear();
    waitForReload(f.browser);
}
BENCHMARK(SearchKeystrokeToBrowserReset)->Unit(benchmark::kMillisecond)->UseRealTime();

void CriteriaKeystrokeToBrowserReset(benchmark::State& state) {
    Fixture& f = fixture();
    f.editor->newSmartImageSearch({});
    waitForReload(f.browser); // the new row's own post
    QLineEdit* field =
        f.editor->predicateEditor()->rowView(0)->findChild<QLineEdit*>(QStringLiteral("textValue"));
    bool flip = false;
    for (auto _ : state) {
        // Includes the pause of 200 ms after the keystroke.
        if (flip)
            field->backspace();
        else
            field->insert(QStringLiteral("3"));
        flip = !flip;
        if (!waitForReload(f.browser)) {
            state.SkipWithError("the browser did not reload");
            break;
        }
    }
    f.editor->reset();
    waitForReload(f.browser);
}
BENCHMARK(CriteriaKeystrokeToBrowserReset)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    bench::LibraryShape shape;
    shape.masters = 2'000;
    shape.albums = 1'000;
    shape.albumDepth = 4;
    shape.systemTree = true;
    shape.stacks = 0;
    shape.tags = 10; // at least one: versions pick their tag among them
    if (bench::generateLibrary(dir.path(), shape).isEmpty()) {
        std::fputs("cannot generate the library\n", stderr);
        return 1;
    }
    app::PaneRegistry::shared().clear();
    browser::installPanes();
    navigators::installPanes();
    document::LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString());
    options.trackMemoryPressure = false;
    Fixture& f = fixture();
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
    if (!f.document) {
        std::fputs("cannot open the library\n", stderr);
        return 1;
    }
    f.window = bench::libraryWindow(*f.document);
    f.navigator = bench::navigatorPane<navigators::LibraryNavigatorViewController>(
        f.window, app::NavigatorType::Library);
    f.browser = bench::browserPane(f.window);
    auto* gallery =
        f.window ? qobject_cast<browser::GalleryViewController*>(f.window->galleryViewController()) : nullptr;
    f.editor =
        gallery ? qobject_cast<navigators::SmartAlbumViewController*>(gallery->smartAlbumEditor()) : nullptr;
    if (!f.navigator || !f.browser || !f.editor) {
        std::fputs("the library window lacks its panes\n", stderr);
        return 1;
    }
    f.window->setPersona(Persona::Library);
    f.navigator->viewWillAppear();
    // Some state to keep: an album open and another one chosen.
    auto* outline = f.navigator->outlineView();
    navigators::TreeNode* first = f.navigator->albumsNode()->child(0);
    outline->setExpanded(f.navigator->model()->indexOf(first), true);
    if (first->childCount() > 0)
        f.navigator->selectFolder(first->child(0)->objectAs<MOFolder>());
    // What the first appearance posted (the folder selection, which also closes the editor) is
    // delivered before anything is timed.
    bench::runEventLoopFor(std::chrono::milliseconds(300));
    const int result = bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    f.document.reset();
    return result;
}
