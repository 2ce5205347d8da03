// The versions of the system tree's "This Month" smart album in the generated library of about
// 100,000 versions, whose master files were created over the 90 days before a fixed present
// (15 June 2024, 12:00 UTC; the smart albums' clock is set to it). In the same run:
// - the in-memory filter: every displayable version fetched, then the predicate
//   ("master != nil AND master.file.createdDate >= $beginningOfMonth") evaluated on each object,
//   which reads its master and the master's file;
// - the compiled query: one fetch whose condition the store runs in SQL.
// Each iteration uses a new context over the open store (the store's row cache stays warm, as in
// an open library). Before timing, both answers are compared; a difference fails the run.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "model/ContextOperations.h"
#include "model/NewLibrary.h"

#include <cstdio>
#include <set>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

const QDateTime& present() {
    static const QDateTime now(QDate(2024, 6, 15), QTime(12, 0), QTimeZone::utc());
    return now;
}

QString& libraryPath() {
    static QString path;
    return path;
}

// The system tree, and creation dates spread over the 90 days before the present.
bool prepareLibrary(const QString& path) {
    return bench::changeLibrary(path, [](const graph::ContextPtr& context) {
        initializeNewLibrary(context);
        std::mt19937 random(11);
        std::uniform_int_distribution<qint64> age(0, 90LL * 24 * 3600 * 1000 - 1);
        for (const auto& file : contextops::fetchObjectsForEntity<MOMasterFile>(context))
            file->setCreatedDate(present().addMSecs(-age(random)));
    });
}

std::shared_ptr<MOSmartAlbum> thisMonth(const graph::ContextPtr& context) {
    return std::dynamic_pointer_cast<MOSmartAlbum>(MOFolder::folderWithType(2, 13, context));
}

std::set<QString> uuids(const MOFolder::Versions& versions) {
    std::set<QString> out;
    for (const auto& v : versions)
        out.insert(v->uuid());
    return out;
}

void ThisMonthInMemoryFilter(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    std::size_t found = 0;
    for (auto _ : state) {
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] { found = thisMonth(context)->versionsFilteredInMemory().size(); });
    }
    state.counters["versions"] = static_cast<double>(found);
}
BENCHMARK(ThisMonthInMemoryFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

void ThisMonthCompiledQuery(benchmark::State& state) {
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    std::size_t found = 0;
    for (auto _ : state) {
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] { found = thisMonth(context)->versions().size(); });
    }
    state.counters["versions"] = static_cast<double>(found);
}
BENCHMARK(ThisMonthCompiledQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    libraryPath() = bench::generateLibrary(dir.path());
    if (libraryPath().isEmpty() || !prepareLibrary(libraryPath()))
        return 1;
    MOSmartAlbum::setClock([] { return present(); });
    {
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        auto context = graph::Context::makePrivate(*store);
        bool same = false;
        std::size_t count = 0;
        context->performAndWait([&] {
            auto album = thisMonth(context);
            if (!album)
                return;
            const auto compiled = uuids(album->versions());
            same = compiled == uuids(album->versionsFilteredInMemory());
            count = compiled.size();
        });
        if (!same) {
            std::fprintf(stderr, "The compiled query and the in-memory filter differ\n");
            return 1;
        }
        std::printf("This Month: %zu versions\n", count);
    }
    return nl::bench::runBenchmarks(argc, argv);
}
