// The library navigator's menu validation on a library of 100,000 versions: every folder command
// validated as when a menu opens, with an album selected, nothing trashed and no rejected version
// (the existence tests find nothing and must look at every row). Against, in the same run, one
// bare "SELECT 1 … LIMIT 1" of the same question on the same store through SQLite, and the two
// fetches of at most one object alone. On a library document opened from a generated package,
// with a headless window and a renderer that renders nothing. Compare ratios in one run.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "NavigatorPane.h"
#include "OffscreenApplication.h"
#include "browser/Install.h"
#include "document/LibraryDocument.h"
#include "model/MOAlbum.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/NavigatorActionValidator.h"

#include <sqlite3.h>

#include <QFile>
#include <QItemSelectionModel>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;

constexpr int kMasters = 50'000; // a master version and a visible version each

const QList<QByteArray> kActions{"newAlbum",         "newSmartAlbum",       "editFolder",
                                 "duplicateFolder",  "moveToTrash",         "moveToArchive",
                                 "putBack",          "emptyTrash",          "deleteRejectedMasters",
                                 "addToFavorites",   "removeFromFavorites", "editFolderNote",
                                 "attachFolderFile", "toggleFolderLock"};

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    navigators::LibraryNavigatorViewController* navigator = nullptr;
    QString store;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void ValidateNavigatorMenu(benchmark::State& state) {
    auto& f = fixture();
    int enabled = 0;
    for (auto _ : state) {
        enabled = 0;
        for (const QByteArray& action : kActions)
            enabled += f.navigator->validateAction(action, nullptr);
    }
    state.counters["enabled"] = enabled;
    state.SetLabel("14 folder commands, 100,000 versions, nothing trashed or rejected");
}
BENCHMARK(ValidateNavigatorMenu)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExistenceFetches(benchmark::State& state) {
    auto& f = fixture();
    const auto context = f.document->managedObjectContext();
    for (auto _ : state) {
        bool any = navigators::NavigatorActionValidator::hasTrashedObjects(context) ||
                   navigators::NavigatorActionValidator::hasRejectedVersions(context);
        benchmark::DoNotOptimize(any);
    }
    state.SetLabel("the fetches of at most one trashed folder or version and one rejected version");
}
BENCHMARK(ExistenceFetches)->Unit(benchmark::kMillisecond)->UseRealTime();

void BareSelectLimit1(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(fixture().store).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const char* queries[] = {
        "SELECT 1 FROM \"MOFolder\" WHERE \"folderState\" = 16 LIMIT 1",
        "SELECT 1 FROM \"MOVersion\" WHERE \"versionState\" = 16 LIMIT 1",
        "SELECT 1 FROM \"MOVersion\" WHERE \"weight\" = 0 LIMIT 1",
    };
    std::vector<sqlite3_stmt*> statements;
    for (const char* sql : queries) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_close_v2(db);
            return;
        }
        statements.push_back(stmt);
    }
    for (auto _ : state) {
        int rows = 0;
        for (sqlite3_stmt* stmt : statements) {
            rows += sqlite3_step(stmt) == SQLITE_ROW;
            sqlite3_reset(stmt);
        }
        benchmark::DoNotOptimize(rows);
    }
    for (sqlite3_stmt* stmt : statements)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    state.SetLabel("baseline: the same three questions as bare SELECT 1 ... LIMIT 1");
}
BENCHMARK(BareSelectLimit1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    auto& f = fixture();
    f.store = bench::generateLibrary(
        dir.path(),
        bench::LibraryShape{.masters = kMasters, .albums = 100, .stacks = 0, .tags = 50, .systemTree = true});
    if (f.store.isEmpty())
        return 1;
    browser::installPanes();
    navigators::installPanes();
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")),
                                            bench::idleDocumentOptions());
    f.navigator = f.document ? bench::navigatorPane<navigators::LibraryNavigatorViewController>(
                                   bench::libraryWindow(*f.document), app::NavigatorType::Library)
                             : nullptr;
    if (!f.navigator)
        return 1;
    f.navigator->viewWillAppear();
    bench::serveEvents();
    // An album selected, as when its context menu opens.
    const auto albums = MOAlbum::albumsWithParent(nullptr, f.document->managedObjectContext());
    if (albums.empty() || !f.navigator->selectFolder(albums.front()))
        return 1;
    bench::serveEvents();
    const int result = nl::bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    return result;
}
