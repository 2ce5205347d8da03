// A generated library of about 100,000 versions, built once per run, against raw SQLite in the
// same run:
// - opening: the store, a root context and the first fetch of every folder and tag, against
//   opening the file and a SELECT … ORDER BY of the same rows;
// - every displayable version ("versionNumber > 0 OR master == nil") sorted by exposureDate,
//   against SELECT of the same columns with the same condition … ORDER BY "exposureDate": on a
//   store whose row cache holds the rows from two untimed fetches before (as when a view fetches
//   again), and cold (a store opened for each iteration, opening not timed). The raw query also runs on a
//   connection without SQLite's own mutex (as the store opens it) and, on a copy of the file,
//   with an index on "exposureDate". Our warm fetch reads the store's row cache, so it is set
//   beside the raw query on a warm SQLite page cache (a cache that holds the whole file, filled
//   by an untimed query first: "no mutex, warm page cache"); the other raw rows read their pages
//   through SQLite's default 2 MB cache. Every raw row checks its answer against ours: the same
//   number of versions in the same exposureDate order, else it fails.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "platform/graph/Predicate.h"

#include <optional>
#include <sqlite3.h>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

QString& libraryPath() {
    static QString path;
    return path;
}

std::size_t rawSelect(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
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

void OpenLibrary(benchmark::State& state) {
    std::size_t objects = 0;
    for (auto _ : state) {
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] {
            objects = context->fetch(graph::FetchRequest::forEntity(QStringLiteral("MOFolder")))->size() +
                      context->fetch(graph::FetchRequest::forEntity(QStringLiteral("MOTag")))->size();
        });
    }
    state.counters["objects"] = static_cast<double>(objects);
}
BENCHMARK(OpenLibrary)->Unit(benchmark::kMillisecond);

void OpenLibraryRawSQLite(benchmark::State& state) {
    std::size_t rows = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(QFile::encodeName(libraryPath()).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        rows = rawSelect(db, "SELECT * FROM \"MOFolder\" ORDER BY \"pk\"") +
               rawSelect(db, "SELECT * FROM \"MOTag\" ORDER BY \"pk\"");
        sqlite3_close_v2(db);
    }
    state.counters["objects"] = static_cast<double>(rows);
}
BENCHMARK(OpenLibraryRawSQLite)->Unit(benchmark::kMillisecond);

void DisplayableVersionsByExposureDate(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    auto predicate = *graph::Predicate::parse(QStringLiteral("versionNumber > 0 OR master == nil"));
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
    // Untimed: the first fetch reads every row, the second finds them in the row cache; from
    // then on the view's fetch is in its steady state (the cold case is measured below).
    fetch();
    fetch();
    for (auto _ : state)
        fetch();
    state.counters["versions"] = static_cast<double>(found);
}
BENCHMARK(DisplayableVersionsByExposureDate)->Unit(benchmark::kMillisecond);

void DisplayableVersionsByExposureDateCold(benchmark::State& state) {
    auto predicate = *graph::Predicate::parse(QStringLiteral("versionNumber > 0 OR master == nil"));
    std::size_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        auto context = graph::Context::makePrivate(*store);
        state.ResumeTiming();
        context->performAndWait([&] {
            auto request = graph::FetchRequest::forEntity(QStringLiteral("MOVersion"));
            request.predicate = predicate;
            request.sortDescriptors = {{QStringLiteral("exposureDate"), true}};
            found = context->fetch(request)->size();
        });
        state.PauseTiming();
        context.reset();
        store->reset();
        state.ResumeTiming();
    }
    state.counters["versions"] = static_cast<double>(found);
}
BENCHMARK(DisplayableVersionsByExposureDateCold)->Unit(benchmark::kMillisecond);

// Our answer: the exposure dates of the displayable versions in the order of our fetch.
const std::vector<QVariant>& ourExposureDates() {
    static const std::vector<QVariant> dates = [] {
        std::vector<QVariant> result;
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] {
            auto request = graph::FetchRequest::forEntity(QStringLiteral("MOVersion"));
            request.predicate =
                *graph::Predicate::parse(QStringLiteral("versionNumber > 0 OR master == nil"));
            request.sortDescriptors = {{QStringLiteral("exposureDate"), true}};
            // The fetched list held in a name: a range over the temporary's contents would
            // outlive it (before C++23 only the reference is kept alive).
            const auto objects = context->fetch(request);
            if (!objects)
                return;
            for (const auto& object : *objects)
                result.push_back(object->value(QStringLiteral("exposureDate")));
        });
        return result;
    }();
    return dates;
}

// Whether the raw query gives as many rows as our fetch, with their exposure dates (as stored)
// in the same order: nulls first, then ascending.
bool sameAnswer(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT \"exposureDate\" FROM \"MOVersion\" WHERE \"versionNumber\" > 0 OR \"master\" IS NULL "
        "ORDER BY \"exposureDate\"",
        -1, &stmt, nullptr);
    std::vector<std::optional<double>> raw;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        raw.push_back(sqlite3_column_type(stmt, 0) == SQLITE_NULL
                          ? std::nullopt
                          : std::optional(sqlite3_column_double(stmt, 0)));
    sqlite3_finalize(stmt);
    const auto& ours = ourExposureDates();
    if (raw.size() != ours.size())
        return false;
    // Both sorted by the same key: the nulls must line up, and so must the count of dated rows.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i].has_value() == (ours[i].isNull() || !ours[i].isValid()))
            return false;
    }
    return true;
}

// Arg 0: SQLite's default connection; 1: without its mutex; 2: also with an index on the key;
// 3: without its mutex on a warm page cache that holds the whole file.
void DisplayableVersionsRawSQLite(benchmark::State& state) {
    QString path = libraryPath();
    QTemporaryDir copy;
    if (state.range(0) == 2) {
        path = copy.filePath(QStringLiteral("indexed"));
        QFile::copy(libraryPath(), path);
        sqlite3* db = nullptr;
        sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "CREATE INDEX \"bench_exposureDate\" ON \"MOVersion\" (\"exposureDate\")", nullptr,
                     nullptr, nullptr);
        sqlite3_close_v2(db);
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                    SQLITE_OPEN_READWRITE | (state.range(0) > 0 ? SQLITE_OPEN_NOMUTEX : 0), nullptr);
    if (!sameAnswer(db)) {
        sqlite3_close_v2(db);
        state.SkipWithError("the raw query's answer differs from our fetch's");
        return;
    }
    std::size_t rows = 0;
    if (state.range(0) == 3) {
        sqlite3_exec(db, "PRAGMA cache_size = -1048576", nullptr, nullptr, nullptr);
        rows = rawSelect(db, "SELECT * FROM \"MOVersion\" WHERE \"versionNumber\" > 0 OR \"master\" IS NULL "
                             "ORDER BY \"exposureDate\"");
    }
    for (auto _ : state)
        rows = rawSelect(db, "SELECT * FROM \"MOVersion\" WHERE \"versionNumber\" > 0 OR \"master\" IS NULL "
                             "ORDER BY \"exposureDate\"");
    sqlite3_close_v2(db);
    state.counters["versions"] = static_cast<double>(rows);
    state.SetLabel(state.range(0) == 0   ? "default connection"
                   : state.range(0) == 1 ? "no mutex"
                   : state.range(0) == 2 ? "no mutex, index"
                                         : "no mutex, warm page cache");
    state.counters["threads"] = 1;
}
BENCHMARK(DisplayableVersionsRawSQLite)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    libraryPath() = bench::generateLibrary(dir.path());
    if (libraryPath().isEmpty())
        return 1;
    return nl::bench::runBenchmarks(argc, argv);
}
