// The import service against what it is made of, on synthetic 16-bit 2048 x 2048 FITS lights
// (about 400 stars each):
//   BM_ReadFiles/w        reading the files through ImageDocument alone, w workers;
//   BM_BareImport/w       a bare concurrentPerform of w workers over the per-file import
//                         (ImportService::importImage: read, master, versions, statistics) into
//                         one private context, saved once;
//   BM_ImportService/w    the whole service (sorting, source folders, the per-file phase,
//                         albums, the save and the finish) with its width set to w.
// Previews are not drawn (a no-op writer on both import rows), so the rows compare the service's
// own cost with the bare loop. Each iteration imports into a new library.
//
//   NL_BENCH_FRAMES=200 bench_import_service      (default 200 frames)
//
// The frames are four distinct lights copied to the requested number of files and read once
// before timing, so that every row reads from the page cache. The summary prints files/s per
// width and the ratios service/bare and service/read; BM_BareImport also shows what the import
// measured (the mean master HFD and median of the frames), which no speed change may move.

#include "FrameFiles.h"
#include "IdleRenderer.h"
#include "document/ImportService.h"
#include "document/LibraryDocument.h"
#include "image/ImageDocument.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/device/StoragePool.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using document::ImportService;
using document::LibraryDocument;

constexpr std::int64_t kSide = 2048;
constexpr int kDistinctFrames = 4;

using nl::bench::IdleRenderer;

class NoPreviews final : public ImportService::PreviewWriter {
public:
    void writePreviews(const std::shared_ptr<MOVersion>&, const std::shared_ptr<MOImage>&) override {}
    void removePreviews(const std::shared_ptr<MOVersion>&) override {}
};

struct Fixture {
    QTemporaryDir dir;
    QString frames; // the folder of the frames
    QStringList paths;
    int libraries = 0;
    bool ready = false;
};

Fixture* g_fixture = nullptr;
std::map<std::string, std::map<int, double>> g_seconds;
std::map<int, std::pair<double, double>> g_answers; // width: mean HFD and median of the bare import

bool makeFixture(Fixture& f) {
    using namespace nl::test::sky;
    if (!f.dir.isValid())
        return false;
    f.frames = f.dir.filePath(QStringLiteral("frames"));
    QDir().mkpath(f.frames);
    const SkyGenerator generator = typicalGenerator(kSide, kSide, 11);
    QStringList distinct;
    for (int i = 0; i < kDistinctFrames; ++i) {
        FrameSpec exposure = frameSpec(FrameKind::Light, 120, std::uint64_t(i));
        exposure.transform.shiftX = 3.0 * i;
        const QString path = f.dir.filePath(QStringLiteral("light_%1.fits").arg(i));
        if (!writeFITS(generator.generate(exposure), path))
            return false;
        distinct << path;
    }
    const auto copies = bench::warmCopiesInTurn(distinct, f.frames);
    if (!copies)
        return false;
    f.paths = *copies;
    return true;
}

Fixture& fixture() {
    if (!g_fixture) {
        g_fixture = new Fixture;
        g_fixture->ready = makeFixture(*g_fixture);
    }
    return *g_fixture;
}

// A new library whose import service runs `width` workers.
std::shared_ptr<LibraryDocument> makeLibrary(Fixture& f, int width) {
    LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    options.renderEngineFactory = [](const auto&) { return std::make_shared<IdleRenderer>(); };
    options.importOptions.previews = std::make_shared<NoPreviews>();
    options.importOptions.physicalCores = std::uint64_t(width);
    options.importOptions.maxConcurrentTasks = std::uint64_t(width);
    auto defaults = UserDefaults::makeInMemory();
    defaults->setInteger(width, QStringLiteral("cores"));
    options.importOptions.defaults = defaults;
    auto made = LibraryDocument::newDocument(
        f.dir.filePath(QStringLiteral("L%1.nllibrary").arg(++f.libraries)), options);
    if (!made)
        return nullptr;
    (*made)->makeWindowControllers();
    return *made;
}

// Serves the main queue until `done` (the workers' child contexts read through the main one),
// sleeping between events as an application's main thread does: whoever sets `done` wakes it
// with `wakeMain`, and a slow timer wakes it should that be missed. (Polling here would keep a
// core busy that the workers need.)
void serveUntil(const std::atomic<bool>& done) {
    QTimer tick;
    tick.start(50);
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void wakeMain() {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

// What the import measured of the frames (the same whatever the width): the mean half-flux
// diameter and background median of the new versions.
void recordAnswers(benchmark::State& state, const graph::ContextPtr& context,
                   const std::vector<std::shared_ptr<MOVersion>>& versions) {
    double hfd = 0;
    double median = 0;
    context->performAndWait([&] {
        for (const auto& version : versions) {
            hfd += version->masterHFD();
            median += version->masterMedian();
        }
    });
    if (!versions.empty()) {
        state.counters["hfd"] = hfd / double(versions.size());
        state.counters["median"] = median / double(versions.size());
        g_answers[int(state.range(0))] = {hfd / double(versions.size()), median / double(versions.size())};
    }
}

void record(benchmark::State& state, const char* row, double seconds, int files) {
    g_seconds[row][int(state.range(0))] = seconds;
    state.counters["files/s"] = double(files) / seconds;
}

void BM_ReadFiles(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready)
        return state.SkipWithError("the frames could not be made");
    const std::size_t w = std::size_t(state.range(0));
    const std::size_t n = std::size_t(f.paths.size());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        dispatch::concurrentPerform(
            w,
            [&](std::size_t worker) {
                for (std::size_t i = worker; i < n; i += w)
                    (void)ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(f.paths[qsizetype(i)]),
                                                               NLITypeIdentifierFITS);
            },
            w);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        record(state, "read", seconds, int(n));
    }
}

void BM_BareImport(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready)
        return state.SkipWithError("the frames could not be made");
    const int width = int(state.range(0));
    const std::size_t w = std::size_t(width);
    const std::size_t n = std::size_t(f.paths.size());
    for (auto _ : state) {
        state.PauseTiming();
        auto library = makeLibrary(f, width);
        if (!library)
            return state.SkipWithError("no library");
        auto service = library->libraryImportService();
        const auto context = contextops::privateManagedObjectContext(library->managedObjectContext());
        std::shared_ptr<MOSourceFolder> folder;
        std::atomic<bool> done = false;
        std::atomic<int> failures = 0;
        std::mutex made;
        std::vector<std::shared_ptr<MOVersion>> versions;
        const auto poolBefore = device::StoragePool::shared().statistics();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::thread run([&] {
            const QUrl url = QUrl::fromLocalFile(f.frames);
            auto bookmark = MOSourceFolder::bookmarkDataForURL(url);
            context->performAndWait([&] {
                folder = contextops::newObject<MOSourceFolder>(context);
                folder->setBookmarkData(bookmark ? *bookmark : QByteArray());
            });
            dispatch::concurrentPerform(
                w,
                [&](std::size_t worker) {
                    for (std::size_t i = worker; i < n; i += w) {
                        auto version =
                            service->importImage(context, QUrl::fromLocalFile(f.paths[qsizetype(i)]), folder);
                        if (!version || !*version) {
                            ++failures;
                            continue;
                        }
                        const std::lock_guard lock(made);
                        versions.push_back(*version);
                    }
                },
                w);
            context->performAndWait([&] {
                if (!context->save())
                    ++failures;
            });
            done = true;
            wakeMain();
        });
        serveUntil(done);
        run.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        record(state, "bare", seconds, int(n));
        if (failures)
            state.SkipWithError("files failed");
        recordAnswers(state, context, versions);
        // Blocks of pixel memory the import asked the system for (fresh memory faulted in) and
        // those it still holds after the save.
        const auto poolAfter = device::StoragePool::shared().statistics();
        state.counters["fresh_blocks"] = double(poolAfter.allocated - poolBefore.allocated);
        state.counters["held_MB"] = double(poolAfter.inUseBytes) / double(1 << 20);
        state.PauseTiming();
        library->closeAndWait();
        state.ResumeTiming();
    }
}

void BM_ImportService(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready)
        return state.SkipWithError("the frames could not be made");
    const int width = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto library = makeLibrary(f, width);
        if (!library)
            return state.SkipWithError("no library");
        std::atomic<bool> done = false;
        std::uint64_t count = 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        library->libraryImportService()->importImages({QUrl::fromLocalFile(f.frames)},
                                                      document::ImportOptions{}.dictionary(),
                                                      [&](Expected<std::uint64_t> versions) {
                                                          count = versions.value_or(0);
                                                          done = true;
                                                          wakeMain();
                                                      });
        serveUntil(done);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        record(state, "service", seconds, f.paths.size());
        if (count != std::uint64_t(f.paths.size()))
            state.SkipWithError("not every file was imported");
        state.PauseTiming();
        library->closeAndWait();
        state.ResumeTiming();
    }
}

void printSummary() {
    std::printf("\nwidth  read files/s  bare files/s  service files/s  service/bare  service/read\n");
    const int n = g_fixture ? int(g_fixture->paths.size()) : 0;
    for (const auto& [width, service] : g_seconds["service"]) {
        const double bare = g_seconds["bare"].count(width) ? g_seconds["bare"][width] : 0;
        const double read = g_seconds["read"].count(width) ? g_seconds["read"][width] : 0;
        std::printf("%5d  %12.1f  %12.1f  %16.1f  %12.2f  %12.2f\n", width, read > 0 ? n / read : 0,
                    bare > 0 ? n / bare : 0, n / service, bare > 0 ? service / bare : 0,
                    read > 0 ? service / read : 0);
    }
    for (const auto& [width, answer] : g_answers)
        std::printf("width %d: mean HFD %.6f, mean median %.4f\n", width, answer.first, answer.second);
}

} // namespace

BENCHMARK(BM_ReadFiles)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_BareImport)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ImportService)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    delete g_fixture;
    return 0;
}
