// Attaching a 200 MB file to a version of a new library, as Attach File does it (attachFiles:
// hashed on a worker; embedded: copied into the package and inserted in a child context, then
// saved into the main context; linked: bookmarked and inserted in the main context), against the
// baseline in the same run: QCryptographicHash (SHA-1) over the same file plus QFile::copy of it.
// Every iteration attaches a fresh file of new content (written, and so in the page cache, before
// the timing for both), so that no run finds the content attached before.
//
// Counters: stall_ms, the main thread's longest time between two turns of its event loop while
// the attaching runs (a 1 ms timer); peak_MiB, the peak resident memory of the row. IdleLoop is
// the stall of the same loop with nothing to do for as long, the floor the machine's load sets.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "OffscreenApplication.h"
#include "ProcessMemory.h"
#include "RandomFiles.h"
#include "document/LibraryDocument.h"
#include "inspectors/AttachmentSheet.h"
#include "model/ContextOperations.h"
#include "model/MOAttachmentFile.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <functional>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr qint64 kFileSize = 200LL * 1000 * 1000;

QTemporaryDir* g_dir = nullptr;
std::shared_ptr<document::LibraryDocument> g_document;
std::shared_ptr<MOVersion> g_version;
std::uint64_t g_seed = 1;

// A new file of new content, in the page cache.
QString freshFile() {
    const QString path = g_dir->filePath(QStringLiteral("outside/frame-%1.bin").arg(g_seed));
    QDir().mkpath(QFileInfo(path).path());
    if (!bench::writeRandomFile(path, kFileSize, g_seed++))
        return {};
    return path;
}

void removeAttachments() {
    for (const auto& file : g_version->attachments()) {
        if (file->isManaged())
            QDir(file->attachmentContainerURL().toLocalFile()).removeRecursively();
        file->removeFromVersions(g_version);
        g_document->managedObjectContext()->deleteObject(file);
    }
}

void BM_BaselineHashAndCopy(benchmark::State& state) {
    bench::resetPeakResident();
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = freshFile();
        const QString copy = g_dir->filePath(QStringLiteral("copy.bin"));
        QFile::remove(copy);
        state.ResumeTiming();
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly) || !hash.addData(&file) ||
            !QFile::copy(path, copy)) {
            state.SkipWithError("baseline failed");
            return;
        }
        benchmark::DoNotOptimize(hash.result());
        state.PauseTiming();
        file.close();
        QFile::remove(copy);
        QFile::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
}

// attachFiles as the panel calls it; the event loop runs until it has attached.
void attachBenchmark(benchmark::State& state, bool embed) {
    bench::resetPeakResident();
    double longestStall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = freshFile();
        state.ResumeTiming();
        std::optional<bool> attached;
        inspectors::attachFiles(g_document, {QUrl::fromLocalFile(path)}, embed, nullptr, {g_version},
                                [&](bool embedded) { attached = embedded; });
        longestStall = std::max(longestStall, bench::longestTurn([&] { return attached.has_value(); }));
        state.PauseTiming();
        if (*attached != embed || g_version->attachments().size() != 1) {
            state.SkipWithError("the file was not attached");
            return;
        }
        removeAttachments();
        QFile::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["stall_ms"] = longestStall;
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
}

// The same loop for 400 ms with nothing else to do.
void BM_IdleLoop(benchmark::State& state) {
    double longestStall = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        longestStall = std::max(longestStall, bench::longestTurn([&] { return clock.elapsed() >= 400; }));
    }
    state.counters["stall_ms"] = longestStall;
}

void BM_AttachEmbedded(benchmark::State& state) {
    attachBenchmark(state, true);
}

void BM_AttachLinked(benchmark::State& state) {
    attachBenchmark(state, false);
}

// Alternating the rows evens out what the shared machine does meanwhile.
BENCHMARK(BM_BaselineHashAndCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(2);
BENCHMARK(BM_AttachEmbedded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_AttachLinked)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);
BENCHMARK(BM_IdleLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(2);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    auto made = document::LibraryDocument::newDocument(dir.filePath(QStringLiteral("Bench.nllibrary")),
                                                       bench::idleDocumentOptions());
    if (!made) {
        std::fprintf(stderr, "cannot make the library: %s\n",
                     qPrintable(made.error().localizedDescription()));
        return 1;
    }
    g_document = *made;
    const auto context = g_document->managedObjectContext();
    g_version = contextops::newObject<MOVersion>(context);
    g_version->setMaster(contextops::newObject<MOMaster>(context));
    const int status = bench::runBenchmarks(argc, argv);
    g_version.reset();
    g_document->closeAndWait();
    g_document.reset();
    return status;
}
