// Naming 100,000 versions with a file template of ten tokens (object, filter, exposure date and
// time, right-ascension and declination fields, duration, counter) and literals, as an export
// names its files. Baseline in the same run: reading the same attributes of each version and
// formatting them with one QString::asprintf and one QDateTime::toString.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "export/ExportName.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

std::vector<std::shared_ptr<MOVersion>>& versions() {
    static std::vector<std::shared_ptr<MOVersion>> all;
    return all;
}

void BM_ExportName(benchmark::State& state) {
    exporting::ExportName name;
    name.makeLowerCase = false;
    name.elements =
        QStringList{"object:", "_", "filter:",  "_",       "date:", "-",         "time:", "_",       "ra-hh:",
                    "ra-mm:",  "_", "dec-sdd:", "dec-mm:", "_",     "duration:", "s_",    "counter:"};
    for (auto _ : state) {
        // As an export does: the template made ready once, then one name per version.
        const exporting::NamePlan plan(name);
        qint32 counter = name.counterStart;
        qsizetype length = 0;
        for (const auto& version : versions())
            length += plan.createName(*version, QString(), counter++).size();
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * qint64(versions().size()));
}

void BM_Baseline(benchmark::State& state) {
    for (auto _ : state) {
        qint32 counter = 1;
        qsizetype length = 0;
        for (const auto& version : versions()) {
            const QString object = version->objectName();
            const QString filter = version->filterName();
            const QString date =
                version->exposureDate().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
            const QString text =
                QString::asprintf("%s_%s_%s_%07.4f_%+08.4f_%.0fs_%03d", qPrintable(object),
                                  qPrintable(filter), qPrintable(date), version->rightAscension(),
                                  version->declination(), version->exposureDuration(), counter++);
            length += text.size();
        }
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(state.iterations() * qint64(versions().size()));
}

BENCHMARK(BM_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportName)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = bench::generateLibrary(
        dir.path(), bench::LibraryShape{.masters = 50'000, .albums = 20, .stacks = 0, .tags = 0});
    if (path.isEmpty())
        return 1;
    auto store = graph::Store::open(path, schema::libraryModel());
    if (!store)
        return 1;
    auto context = graph::Context::makeMain(*store);
    auto fetched = contextops::fetchObjectsForEntity<MOVersion>(context);
    versions().assign(fetched.begin(), fetched.end());
    // Positions, so that the sexagesimal tokens have values.
    for (std::size_t i = 0; i < versions().size(); ++i) {
        versions()[i]->setRightAscension(double(i % 36'000) / 100.0);
        versions()[i]->setDeclination(double(i % 18'000) / 100.0 - 90.0);
    }
    if (versions().size() < 100'000)
        return 1;
    return bench::runBenchmarks(argc, argv);
}
