// A browser reload over a generated library of about 100,000 shown versions: the predicate, the
// candidates, the four-key sort and the list model's reset, for "All Images" and for one album,
// by name and by exposure date. Warm: the context already holds the objects and the names'
// collation keys (a reload after an earlier one, as the browser keeps them); cold: a store opened
// for each iteration (opening not timed), no keys yet.
//
// Beside it in the same run, as bench_library runs it beside the bare fetch: raw SQLite
// SELECT … ORDER BY of the same rows (the displayable versions, or those of the album's stacks)
// on a connection without SQLite's mutex, and the bare fetch of the displayable versions sorted
// by exposureDate.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "browser/BrowserQuery.h"
#include "browser/ColumnTable.h"
#include "browser/VersionListModel.h"
#include "browser/VersionSortOrder.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "platform/graph/Predicate.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

QString& libraryPath() {
    static QString path;
    return path;
}

// The album with the most versions (its name), found once.
QString& largestAlbum() {
    static QString name;
    return name;
}

enum Selection { AllImages = 0, OneAlbum = 1 };
enum Order { ByName = 0, ByDate = 1 };

std::shared_ptr<MOFolder> albumNamed(const graph::ContextPtr& context, const QString& name) {
    auto found = contextops::fetchObjectsForEntity<MOFolder>(
        context, QStringLiteral("%K == %@ AND %K == %@"),
        {QStringLiteral("name"), name, QStringLiteral("folderType"), qint64(1)});
    return found.empty() ? nullptr : found.front();
}

// One reload as the browser runs it; the number of versions shown.
std::size_t reload(const graph::ContextPtr& context, Selection selection, Order order,
                   browser::VersionListModel& model, browser::NameCollationKeys& keys) {
    browser::BrowserQueryState state;
    if (selection == OneAlbum)
        state.folder = albumNamed(context, largestAlbum());
    state.libraryPredicate = browser::BrowserQuery::folderPredicate(state.folder);
    auto versions = browser::BrowserQuery::shownVersions(state, context);
    const browser::VersionSortOrder sort =
        order == ByName ? browser::VersionSortOrder(browser::NameColumn, true) : browser::VersionSortOrder();
    sort.sort(versions, keys);
    model.setVersions(std::move(versions));
    return model.versions().size();
}

void label(benchmark::State& state) {
    state.SetLabel(std::string(state.range(0) == AllImages ? "All Images" : "one album") +
                   (state.range(1) == ByName ? ", by name" : ", by date"));
}

void BrowserReload(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    auto context = graph::Context::makePrivate(*store);
    browser::VersionListModel model;
    browser::NameCollationKeys keys; // kept between reloads, as the browser keeps them
    std::size_t shown = 0;
    const auto selection = Selection(state.range(0));
    const auto order = Order(state.range(1));
    context->performAndWait([&] {
        reload(context, selection, order, model, keys); // untimed: the objects come in once
        for (auto _ : state)
            shown = reload(context, selection, order, model, keys);
    });
    state.counters["versions"] = double(shown);
    label(state);
}
BENCHMARK(BrowserReload)
    ->ArgsProduct({{AllImages, OneAlbum}, {ByName, ByDate}})
    ->Unit(benchmark::kMillisecond);

// The phases of a warm All Images reload by date: 0 the versions shown (one fetch with the whole
// predicate), 1 the sort (no keys kept), 2 the model reset; 3 the sort by name and 4 the sort by
// date with the keys kept from an earlier sort, as the browser sorts.
void BrowserReloadPhase(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    auto context = graph::Context::makePrivate(*store);
    browser::VersionListModel model;
    browser::BrowserQueryState query;
    query.libraryPredicate = browser::BrowserQuery::folderPredicate(nullptr);
    std::size_t count = 0;
    browser::NameCollationKeys keys;
    context->performAndWait([&] {
        reload(context, AllImages, ByDate, model, keys);
        const auto shown = browser::BrowserQuery::shownVersions(query, context);
        const browser::VersionSortOrder byName(browser::NameColumn, true);
        if (state.range(0) >= 3) {
            auto versions = shown;
            byName.sort(versions, keys);
        }
        for (auto _ : state) {
            switch (state.range(0)) {
            case 0:
                count = browser::BrowserQuery::shownVersions(query, context).size();
                break;
            case 1: {
                auto versions = shown;
                browser::VersionSortOrder().sort(versions);
                count = versions.size();
                break;
            }
            case 2:
                model.setVersions(shown);
                count = model.versions().size();
                break;
            case 3: {
                auto versions = shown;
                byName.sort(versions, keys);
                count = versions.size();
                break;
            }
            default: {
                auto versions = shown;
                browser::VersionSortOrder().sort(versions, keys);
                count = versions.size();
            }
            }
        }
    });
    state.counters["versions"] = double(count);
    const char* names[] = {"shown versions", "sort", "model", "sort by name", "sort by date, kept keys"};
    state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BrowserReloadPhase)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BrowserReloadCold(benchmark::State& state) {
    std::size_t shown = 0;
    const auto selection = Selection(state.range(0));
    const auto order = Order(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        auto context = graph::Context::makePrivate(*store);
        browser::VersionListModel model;
        browser::NameCollationKeys keys; // a new window: no keys yet
        state.ResumeTiming();
        context->performAndWait([&] { shown = reload(context, selection, order, model, keys); });
        state.PauseTiming();
        context.reset();
        store->reset();
        state.ResumeTiming();
    }
    state.counters["versions"] = double(shown);
    label(state);
}
BENCHMARK(BrowserReloadCold)
    ->ArgsProduct({{AllImages, OneAlbum}, {ByName, ByDate}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The bare fetch of bench_library: every displayable version sorted by exposureDate, warm.
void DisplayableVersionsFetch(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    auto predicate = MOVersion::versionsPredicate();
    std::size_t found = 0;
    auto fetch = [&] {
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] {
            auto request = graph::FetchRequest::forEntity(QStringLiteral("MOVersion"));
            request.predicate = predicate;
            request.sortDescriptors = {{QStringLiteral("exposureDate"), true}};
            found = context->fetch(request)->size();
        });
    };
    fetch();
    fetch();
    for (auto _ : state)
        fetch();
    state.counters["versions"] = double(found);
}
BENCHMARK(DisplayableVersionsFetch)->Unit(benchmark::kMillisecond);

std::size_t rawSelect(sqlite3* db, const QByteArray& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr);
    std::size_t rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0, n = sqlite3_column_count(stmt); c < n; ++c)
            benchmark::DoNotOptimize(
                sqlite3_column_type(stmt, c) == SQLITE_TEXT ? sqlite3_column_text(stmt, c) : nullptr);
        ++rows;
    }
    sqlite3_finalize(stmt);
    return rows;
}

// The same rows straight from SQLite, ordered by the same first key, on a warm page cache.
void BrowserRowsRawSQLite(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(libraryPath()).constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA cache_size = -1048576", nullptr, nullptr, nullptr);
    const QByteArray order =
        state.range(1) == ByName ? "v.\"name\" COLLATE NOCASE" : "v.\"exposureDate\" DESC";
    const QByteArray where =
        state.range(0) == AllImages
            ? QByteArray("v.\"versionNumber\" > 0 OR v.\"master\" IS NULL")
            : "(v.\"versionNumber\" > 0 OR v.\"master\" IS NULL) AND s.\"album\" = (SELECT \"pk\" "
              "FROM \"MOFolder\" WHERE \"name\" = '" +
                  largestAlbum().toUtf8() + "' AND \"folderType\" = 1)";
    const QByteArray sql =
        "SELECT v.* FROM \"MOVersion\" v LEFT JOIN \"MOStack\" s ON v.\"stack\" = s.\"pk\" WHERE " + where +
        " ORDER BY " + order;
    std::size_t rows = rawSelect(db, sql); // untimed: fills the page cache
    for (auto _ : state)
        rows = rawSelect(db, sql);
    sqlite3_close_v2(db);
    state.counters["versions"] = double(rows);
    label(state);
}
BENCHMARK(BrowserRowsRawSQLite)
    ->ArgsProduct({{AllImages, OneAlbum}, {ByName, ByDate}})
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    libraryPath() = bench::generateLibrary(dir.path(), bench::LibraryShape{.masters = 100'000});
    if (libraryPath().isEmpty())
        return 1;
    {
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] {
            std::size_t most = 0;
            for (const auto& album : contextops::fetchObjectsForEntity<MOAlbum>(context))
                if (const auto count = album->versions().size(); count > most) {
                    most = count;
                    largestAlbum() = album->name();
                }
        });
    }
    return nl::bench::runBenchmarks(argc, argv);
}
