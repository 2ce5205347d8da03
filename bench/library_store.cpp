// Copies and compaction of a library package, against the system tools, in one run:
// - copying a package with NL_BENCH_MASTER_MIB MiB of masters (2048 by default, in 32 MiB
//   files) and NL_BENCH_VERSIONS render folders (100,000 by default, each with an options file
//   and a thumbnail) as save as copies it (masters linked, the rest copied, the store through
//   its backup, then flushed to disk), against `cp -a` of the same package, and against
//   `cp -a` followed by `sync -f`;
// - the compaction scan of those render folders (every name checked against the set of the
//   library's UUIDs), against `find Versions -mindepth 2 -maxdepth 2 -type d`.
// The package is made once in a temporary folder beside the build (the same file system as its
// copies). Peak RSS is printed at the end.

#include "BenchmarkMain.h"
#include "document/DocumentActions.h"
#include "document/LibraryDocument.h"
#include "document/LibraryPackage.h"
#include "document/PackageCopy.h"

#include <random>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

struct Package {
    std::unique_ptr<QTemporaryDir> folder;
    QString path;
    std::shared_ptr<document::LibraryDocument> document;
    document::actions::ReferencedUUIDs referenced;
};

Package& package() {
    static Package p;
    return p;
}

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool makePackage() {
    auto& p = package();
    p.folder = std::make_unique<QTemporaryDir>(QDir::current().filePath(QStringLiteral("bench-library-XXXXXX")));
    if (!p.folder->isValid())
        return false;
    p.path = p.folder->filePath(QStringLiteral("Bench.nllibrary"));
    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto made = document::LibraryDocument::newDocument(p.path, options);
    if (!made)
        return false;
    p.document = *made;
    std::mt19937_64 random(7);
    const int masterMiB = envInt("NL_BENCH_MASTER_MIB", 2048);
    QByteArray master(32 << 20, Qt::Uninitialized);
    for (int i = 0; i < masterMiB / 32; ++i) {
        for (qsizetype at = 0; at + 8 <= master.size(); at += 8)
            *reinterpret_cast<quint64*>(master.data() + at) = random();
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString folder = document::package::objectFolderPath(p.path, QStringLiteral("Masters"), uuid);
        if (!QDir().mkpath(folder) || !writeFile(QDir(folder).filePath(uuid + QStringLiteral(".FITS")), master))
            return false;
        p.referenced.masters.insert(uuid);
    }
    const QByteArray options_(300, 'o');
    const QByteArray thumbnail(2048, 't');
    const int versions = envInt("NL_BENCH_VERSIONS", 100'000);
    for (int i = 0; i < versions; ++i) {
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString folder = document::package::objectFolderPath(p.path, QStringLiteral("Versions"), uuid);
        if (!QDir().mkpath(folder) || !writeFile(QDir(folder).filePath(uuid + QStringLiteral(".plist")), options_) ||
            !writeFile(QDir(folder).filePath(QStringLiteral("thumb_") + uuid), thumbnail))
            return false;
        p.referenced.versions.insert(uuid);
    }
    QProcess::execute(QStringLiteral("sync"), {});
    return true;
}

QString target() {
    return package().folder->filePath(QStringLiteral("Copy.nllibrary"));
}

// Removes the copy and lets the file system write everything out, so that no row pays for the
// last one's writes.
void removeTarget() {
    QDir(target()).removeRecursively();
    QProcess::execute(QStringLiteral("sync"), {});
}

void CopyPackage(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state) {
        auto copied = document::PackageDocument::copyPackage(p.path, target(), p.document->store());
        state.PauseTiming();
        if (!copied)
            state.SkipWithError(copied.error().localizedDescription().toStdString().c_str());
        removeTarget();
        state.ResumeTiming();
    }
}
BENCHMARK(CopyPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CopyPackageWithCp(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state) {
        const int code = QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), p.path, target()});
        state.PauseTiming();
        if (code != 0)
            state.SkipWithError("cp -a failed");
        removeTarget();
        state.ResumeTiming();
    }
}
BENCHMARK(CopyPackageWithCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same made durable as our copy is before it is renamed into place: `cp -a`, then one
// flush of the file system (`sync -f`).
void CopyPackageWithCpAndSync(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state) {
        int code = QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), p.path, target()});
        if (code == 0)
            code = QProcess::execute(QStringLiteral("sync"), {QStringLiteral("-f"), target()});
        state.PauseTiming();
        if (code != 0)
            state.SkipWithError("cp -a or sync failed");
        removeTarget();
        state.ResumeTiming();
    }
}
BENCHMARK(CopyPackageWithCpAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CompactionScan(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state) {
        const QStringList found = document::actions::unreferencedItems(p.path, p.referenced);
        if (!found.isEmpty())
            state.SkipWithError("the scan found unreferenced items");
        benchmark::DoNotOptimize(found);
    }
    state.counters["folders"] = double(p.referenced.versions.size());
}
BENCHMARK(CompactionScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void CompactionScanWithFind(benchmark::State& state) {
    auto& p = package();
    for (auto _ : state) {
        QProcess find;
        find.start(QStringLiteral("find"), {QDir(p.path).filePath(QStringLiteral("Versions")),
                                            QStringLiteral("-mindepth"), QStringLiteral("2"),
                                            QStringLiteral("-maxdepth"), QStringLiteral("2"),
                                            QStringLiteral("-type"), QStringLiteral("d")});
        find.waitForFinished(-1);
        const QByteArray out = find.readAllStandardOutput();
        state.counters["folders"] = double(out.count('\n'));
    }
}
BENCHMARK(CompactionScanWithFind)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (!makePackage()) {
        std::fprintf(stderr, "cannot make the benchmark package\n");
        return 1;
    }
    const int result = nl::bench::runBenchmarks(argc, argv);
    package().document->closeAndWait();
    package().document.reset();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "peak RSS %ld MiB\n", usage.ru_maxrss / 1024);
    package().folder.reset();
    return result;
}
