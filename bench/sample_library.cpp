// Making the sample library of scripts/run.sh: its frames drawn from the bundle's catalogs
// (catalog_data in this build folder), written as FITS and imported into a new package. The target
// is at most 5 s on 2 cores (run it under `taskset -c 0,1`); reported beside the time: the
// package's size in MB.

#include "BenchmarkMain.h"
#include "SampleLibrary.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

qint64 folderBytes(const QString& path) {
    qint64 bytes = 0;
    QDirIterator files(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        bytes += QFileInfo(files.next()).size();
    return bytes;
}

void makeSampleLibrary(benchmark::State& state) {
    const auto catalogs = CatalogContainer::openCatalogList(QStringLiteral(NL_CATALOG_DATA_DIR), QString());
    if (catalogs.empty()) {
        state.SkipWithError("the bundle's catalogs are not built (target catalog_data)");
        return;
    }
    qint64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        const QString package = folder.filePath(QStringLiteral("Sample.nllibrary"));
        state.ResumeTiming();
        if (auto made = samplelibrary::createSampleLibrary(package, catalogs); !made) {
            state.SkipWithError(made.error().localizedDescription().toStdString().c_str());
            return;
        }
        state.PauseTiming();
        bytes = folderBytes(package);
        state.ResumeTiming();
    }
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(makeSampleLibrary)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
