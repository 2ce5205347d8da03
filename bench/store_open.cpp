// Opening a large library store (NL_BENCH_STORE_ROWS rows, 200,000 by default: about 90 MB with
// three indexes): as a clean close of this program left it (sealed: the full integrity check is
// skipped) and after the seal is gone (a crash, a copy, a change by another program: SQLite's
// quick check reads the whole file). Warm page cache, one thread. Closing is not timed.
//
//   bench_store_open --benchmark_repetitions=3

#include "BenchmarkMain.h"
#include "platform/graph/Context.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl::graph;

std::shared_ptr<const Model> model() {
    static std::shared_ptr<const Model> shared = [] {
        auto m = std::make_shared<Model>(1);
        auto& e = m->addEntity(QStringLiteral("Row"));
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("name"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("number"), AttributeType::Integer64, {.indexed = true});
        e.addAttribute(QStringLiteral("data"), AttributeType::Binary);
        (void)m->finalize();
        return std::shared_ptr<const Model>(m);
    }();
    return shared;
}

struct Fixture {
    QTemporaryDir folder{QDir::current().filePath(QStringLiteral("bench-store-XXXXXX"))};
    QString path = folder.filePath(QStringLiteral("persistentStore"));
    bool made = false;

    Fixture() {
        bool ok = false;
        const int rows = qEnvironmentVariableIntValue("NL_BENCH_STORE_ROWS", &ok);
        auto store = Store::open(path, model());
        if (!store)
            return;
        auto context = Context::makePrivate(*store);
        const int total = ok && rows > 0 ? rows : 200'000;
        made = true;
        for (int first = 0; first < total && made; first += 20'000)
            context->performAndWait([&] {
                for (int i = first; i < std::min(total, first + 20'000); ++i) {
                    auto row = context->insertNewObject(QStringLiteral("Row"));
                    row->setValue(QStringLiteral("uuid"), QStringLiteral("%1").arg(i * 2654435761u, 36, 16, QLatin1Char('0')));
                    row->setValue(QStringLiteral("name"), QStringLiteral("Row number %1").arg(i));
                    row->setValue(QStringLiteral("number"), qint64(i) * 7919 % 1000003);
                    row->setValue(QStringLiteral("data"), QByteArray(300, char('a' + i % 26)));
                }
                made = context->save().has_value();
            });
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

void open(benchmark::State& state, bool sealed) {
    Fixture& f = fixture();
    if (!f.made) {
        state.SkipWithError("the store could not be made");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!sealed)
            QFile::remove(Store::storeSealPath(f.path));
        state.ResumeTiming();
        auto store = Store::open(f.path, model());
        state.PauseTiming();
        if (!store || (*store)->integrityCheckedAtOpen() == sealed)
            state.SkipWithError("the store did not open as expected");
        if (store)
            store->reset(); // closes it (and seals it again)
        state.ResumeTiming();
    }
    state.counters["MB"] = double(QFileInfo(f.path).size()) / 1e6;
}

void BM_OpenSealedStore(benchmark::State& state) {
    open(state, true);
}
BENCHMARK(BM_OpenSealedStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenUnsealedStore(benchmark::State& state) {
    open(state, false);
}
BENCHMARK(BM_OpenUnsealedStore)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
