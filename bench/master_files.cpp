// Master files against the system, in one run over the same files (made in a temporary folder and
// removed at the end):
// - making a master file of a 1 GiB image (attributes, bookmark, streamed SHA-1) against sha1sum
//   of the same file;
// - isModified over 100k small master files against a bare statx loop over the same paths.

#include "RandomFiles.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"
#include "platform/graph/Store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr qint64 bigFileSize = qint64(1) << 30;
constexpr int smallFileCount = 100'000;

QTemporaryDir* g_dir = nullptr;
graph::ContextPtr g_context;
QString g_bigPath;
QString g_bigDigest;
std::vector<std::shared_ptr<MOMasterFile>> g_files;
std::vector<QByteArray> g_paths;

bool createBigFile() {
    g_bigPath = g_dir->filePath(QStringLiteral("outside/big.fits"));
    QDir().mkpath(QFileInfo(g_bigPath).path());
    return bench::writeRandomFile(g_bigPath, bigFileSize, 42);
}

bool createSmallFiles() {
    const QString folder = g_dir->filePath(QStringLiteral("outside/lights"));
    for (int i = 0; i < smallFileCount; ++i) {
        const QString sub = QStringLiteral("%1/%2").arg(folder).arg(i / 1000);
        if (i % 1000 == 0)
            QDir().mkpath(sub);
        const QString path = QStringLiteral("%1/light_%2.fits").arg(sub).arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(64, char(i))) != 64)
            return false;
        file.close();
        auto masterFile = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), g_context);
        if (!masterFile)
            return false;
        g_files.push_back(masterFile);
        g_paths.push_back(QFile::encodeName(path));
    }
    return true;
}

void BM_Sha1sum(benchmark::State& state) {
    for (auto _ : state) {
        if (bench::sha1sum(g_bigPath) != g_bigDigest) {
            state.SkipWithError("sha1sum failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bigFileSize);
}

void BM_MasterFileWithURL(benchmark::State& state) {
    for (auto _ : state) {
        auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(g_bigPath), g_context);
        if (!file || file->dataHash() != g_bigDigest) {
            state.SkipWithError("wrong master file");
            return;
        }
        g_context->deleteObject(file);
    }
    state.SetBytesProcessed(state.iterations() * bigFileSize);
}

void BM_StatxLoop(benchmark::State& state) {
    for (auto _ : state) {
        std::int64_t total = 0;
        for (const QByteArray& path : g_paths) {
            struct statx stx {};
            if (::statx(AT_FDCWD, path.constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0)
                total += static_cast<std::int64_t>(stx.stx_size);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * smallFileCount);
}

void BM_IsModified(benchmark::State& state) {
    for (auto _ : state) {
        int modified = 0;
        for (const auto& file : g_files)
            modified += file->isModified();
        if (modified != 0) {
            state.SkipWithError("files reported modified");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * smallFileCount);
}

// Alternating the pairs evens out what the shared machine does meanwhile.
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_MasterFileWithURL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_StatxLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_IsModified)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("sha1sum")).isEmpty()) {
        std::fprintf(stderr, "sha1sum is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    g_dir = &dir;
    const QString package = dir.filePath(QStringLiteral("Bench.nllibrary"));
    QDir().mkpath(package + QStringLiteral("/StoreContent"));
    auto store =
        graph::Store::open(package + QStringLiteral("/StoreContent/persistentStore"), schema::libraryModel());
    if (!store) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    g_context = graph::Context::makeMain(*store);
    if (!createBigFile() || !createSmallFiles()) {
        std::fprintf(stderr, "cannot create the test files\n");
        return 1;
    }
    g_bigDigest = bench::sha1sum(g_bigPath); // also brings the file into the page cache for both
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_files.clear();
    g_context.reset();
    return 0;
}
