// SHA-1 of a 1 GiB file: the program's file digest against the system's sha1sum, in the same
// run over the same file (created in the temporary folder and deleted at the end). The import
// hashes every file it reads, so the digest should run at about the speed of sha1sum.

#include "RandomFiles.h"
#include "foundation/system/FileOperations.h"

#include <cstdio>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 fileSize = qint64(1) << 30;
QString g_path;
QString g_expected;

bool createFile() {
    g_path = QDir::temp().filePath(QStringLiteral("nightloom-digest-bench.bin"));
    return nl::bench::writeRandomFile(g_path, fileSize, 42);
}

void BM_FileSHA1(benchmark::State& state) {
    for (auto _ : state) {
        nl::Expected<QString> digest = nl::hash::fileSHA1String(g_path);
        if (!digest || *digest != g_expected) {
            state.SkipWithError("wrong digest");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void BM_Sha1sum(benchmark::State& state) {
    for (auto _ : state) {
        if (nl::bench::sha1sum(g_path) != g_expected) {
            state.SkipWithError("sha1sum failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

// Alternating the two evens out what the shared machine does meanwhile.
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_FileSHA1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("sha1sum")).isEmpty()) {
        std::fprintf(stderr, "sha1sum is not installed\n");
        return 1;
    }
    if (!createFile()) {
        std::fprintf(stderr, "cannot create the test file\n");
        QFile::remove(g_path);
        return 1;
    }
    g_expected = nl::bench::sha1sum(g_path); // also brings the file into the page cache for both
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QFile::remove(g_path);
    return 0;
}
