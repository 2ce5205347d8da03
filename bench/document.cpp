// The library document, against what it stands on, in one run:
// - opening a generated library of about 100,000 versions: the package (lock file, store), the
//   main context, the render engine and services, a headless window and the six counts that the
//   window set-up reports, against opening the file with SQLite and running the same six COUNT
//   queries;
// - the notification bus: 10,000 idle posts spread over 3 documents with 10 subscribers per
//   document (each post passes all 30, as every document's subscribers see every post), against
//   the same number of queued QMetaObject::invokeMethod calls on QObjects; microseconds per
//   delivery; and a pointer move posted at once to three subscribers, microseconds per post.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;
using nl::document::NotificationCenter;

QString& packagePath() {
    static QString path;
    return path;
}

LibraryDocument::Options benchOptions() {
    LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString()); // ignores every call
    return options;
}

void OpenLibraryDocument(benchmark::State& state) {
    for (auto _ : state) {
        auto document = LibraryDocument::openDocumentAndWait(packagePath(), benchOptions());
        if (!document) {
            state.SkipWithError("the library does not open");
            return;
        }
        (*document)->makeWindowControllers();
        state.PauseTiming();
        (*document)->closeAndWait();
        document->reset();
        state.ResumeTiming();
    }
}
BENCHMARK(OpenLibraryDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t count(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
}

void OpenLibraryRawSQLite(benchmark::State& state) {
    const QByteArray path =
        QFile::encodeName(packagePath() + QStringLiteral("/StoreContent/persistentStore"));
    std::int64_t versions = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        count(db, "SELECT COUNT(*) FROM \"MOSourceFolder\" WHERE \"entity\" = 'MOSourceFolder'");
        versions = count(db, "SELECT COUNT(*) FROM \"MOVersion\" WHERE \"entity\" = 'MOVersion' AND "
                             "(\"versionNumber\" > 0 OR \"master\" IS NULL)");
        count(db, "SELECT COUNT(*) FROM \"MOFolder\" WHERE \"entity\" = 'MOAlbum' AND \"folderSubtype\" = 0");
        count(
            db,
            "SELECT COUNT(*) FROM \"MOFolder\" WHERE \"entity\" = 'MOSmartAlbum' AND \"folderSubtype\" = 0");
        count(db, "SELECT COUNT(*) FROM \"MOTag\" WHERE \"entity\" = 'MOVersionTag'");
        count(db, "SELECT COUNT(*) FROM \"MOTag\" WHERE \"entity\" = 'MOFolderTag'");
        sqlite3_close_v2(db);
    }
    state.counters["visible versions"] = static_cast<double>(versions);
}
BENCHMARK(OpenLibraryRawSQLite)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int posts = 10'000;
constexpr int documents = 3;
constexpr int observersPerDocument = 10;
constexpr int deliveries = posts * documents * observersPerDocument;

std::vector<std::shared_ptr<LibraryDocument>>& busDocuments() {
    static std::vector<std::shared_ptr<LibraryDocument>> list;
    return list;
}

void BusIdleDeliveries(benchmark::State& state) {
    namespace events = nl::document::events;
    auto& docs = busDocuments();
    int delivered = 0, acted = 0;
    QEventLoop loop;
    // Every subscriber sees every post: the bus skips the other documents' subscribers, as the
    // observers' own isTargetDocument test did.
    for (const auto& document : docs)
        for (int o = 0; o < observersPerDocument; ++o)
            nl::document::subscribe<events::DidUpdateThumbnail>(&loop, document, [&](const auto&) {
                ++acted;
                if ((delivered += documents) == deliveries)
                    loop.quit();
            });
    const QString uuid = QStringLiteral("AB000000-0000-0000-0000-000000000001");
    for (auto _ : state) {
        delivered = acted = 0;
        for (int i = 0; i < posts; ++i)
            docs[i % documents]->post(events::DidUpdateThumbnail{uuid});
        loop.exec();
    }
    NotificationCenter::defaultCenter().removeObserver(&loop);
    state.counters["us per delivery"] =
        benchmark::Counter(static_cast<double>(deliveries) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["acted"] = acted;
}
BENCHMARK(BusIdleDeliveries)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pointer move posted to three subscribers of its document, as the canvas's inspectors follow
// it.
constexpr int pointerPosts = 1'000;
constexpr int pointerObservers = 3;

void BusCanvasPostTyped(benchmark::State& state) {
    namespace events = nl::document::events;
    const auto& document = busDocuments().front();
    QObject owner;
    double sum = 0;
    for (int o = 0; o < pointerObservers; ++o)
        nl::document::subscribe<events::DidCanvasViewMouseMoved>(
            &owner, document, [&](const events::DidCanvasViewMouseMoved& event) { sum += event.point.x(); });
    for (auto _ : state)
        for (int i = 0; i < pointerPosts; ++i)
            document->post(events::DidCanvasViewMouseMoved{QString(), QPointF(i, 1)});
    benchmark::DoNotOptimize(sum);
    state.counters["us per post"] = benchmark::Counter(
        double(pointerPosts) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BusCanvasPostTyped)->Unit(benchmark::kMillisecond)->UseRealTime();

void QueuedInvokeMethodDeliveries(benchmark::State& state) {
    std::vector<std::unique_ptr<QObject>> receivers(documents * observersPerDocument);
    for (auto& receiver : receivers)
        receiver = std::make_unique<QObject>();
    int delivered = 0;
    QEventLoop loop;
    const QString uuid = QStringLiteral("AB000000-0000-0000-0000-000000000001");
    for (auto _ : state) {
        delivered = 0;
        for (int i = 0; i < posts; ++i)
            for (auto& receiver : receivers)
                QMetaObject::invokeMethod(
                    receiver.get(),
                    [&, payload = QVariantMap{{QStringLiteral("versionUUID"), uuid}}] {
                        benchmark::DoNotOptimize(payload);
                        if (++delivered == deliveries)
                            loop.quit();
                    },
                    Qt::QueuedConnection);
        loop.exec();
    }
    state.counters["us per delivery"] =
        benchmark::Counter(static_cast<double>(deliveries) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(QueuedInvokeMethodDeliveries)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString store = bench::generateLibrary(dir.path());
    if (store.isEmpty())
        return 1;
    packagePath() = dir.filePath(QStringLiteral("Bench.nllibrary"));
    for (int i = 0; i < documents; ++i) {
        auto document = nl::document::LibraryDocument::newDocument(
            dir.filePath(QStringLiteral("Bus%1.nllibrary").arg(i)), benchOptions());
        if (!document)
            return 1;
        busDocuments().push_back(*document);
    }
    const int result = nl::bench::runBenchmarks(argc, argv);
    for (auto& document : busDocuments())
        document->closeAndWait();
    busDocuments().clear();
    return result;
}
