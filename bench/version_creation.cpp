// The import's share of the library model: creating the master version and the first visible
// version of synthetic 16 Mpx frames (4096 x 4096, 16-bit FITS with about 1700 stars each) on
// worker threads, each with a private child context that saves into the library's main context
// at the end, against reading the same files through ImageDocument alone with the same workers.
// Each worker takes files i, i + n, i + 2n, ... as the import does. Creating versions includes
// reading the file, the histogram median and half-flux diameter of the frame (a star search over
// 16 Mpx), the header read, the metadata and the save.
//
//   NL_BENCH_FRAMES=200 bench_version_creation            (default 200 frames)
//   NL_BENCH_FRAME_THREADS=1 bench_version_creation       each frame's work on its worker alone
//
// NL_BENCH_FRAME_THREADS=k gives the work inside a frame (the read's conversion, the star search,
// anything else spread with the dispatch layer's default width) k threads instead of every core,
// so that the rows show what workers add over one frame at a time on one thread each, apart from
// what the cores add inside a frame.
//
// The frames are four distinct lights copied to the requested number of files in a temporary
// folder (about 32 MiB each) and read once before timing, so that both sides read from the page
// cache. Masters and their file records are made once; each iteration's versions are deleted
// outside the timing. The program prints the ratio of creation to reading per worker count, and
// each row its CPU time, page faults and the storage pool's new and reused blocks. Creation runs
// "warm" too: after an untimed pass of two frames per worker, so that the pool already holds the
// working set of that many frames in flight, as in an import past its first frames. The main
// thread sleeps while the workers run, waking for their requests as the run loop does. The summary
// also prints how many cores the warm rows kept busy (CPU time of all threads per wall second):
// on an idle machine, the cores over what one worker keeps busy bound the speed-up of several.
// For each of those rows it also sums the workers' own time on a core, waiting for one and
// blocked (neither), from the kernel's per-thread counts: under load the wait shows what other
// programs took, and blocked time shows a lock or queue that serialises the workers.

#include "FrameFiles.h"
#include "analysis/PixelBufferStatistics.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/support/TestLibraryDocument.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr std::int64_t kSide = 4096;
constexpr int kDistinctFrames = 4;

struct Fixture {
    QTemporaryDir dir;
    QStringList paths;
    std::shared_ptr<test::TestLibraryDocument> document;
    std::vector<graph::ObjectID> masters;
    bool ready = false;
};

Fixture* g_fixture = nullptr;
std::map<int, double> g_readSeconds;
std::map<int, double> g_createSeconds;     // the pool as the earlier rows left it
std::map<int, double> g_createWarmSeconds; // after an untimed warm-up of two frames per worker
std::map<int, double> g_createWarmCores;   // CPU seconds of all threads per wall second, the same rows
std::map<int, std::array<double, 3>> g_createWarmWorkers; // the same rows' workers: running, queued, blocked

bool makeFixture(Fixture& fixture) {
    using namespace nl::test::sky;
    if (!fixture.dir.isValid())
        return false;
    const auto start = std::chrono::steady_clock::now();
    const SkyGenerator generator = typicalGenerator(kSide, kSide, 7);
    QStringList distinct;
    for (int i = 0; i < kDistinctFrames; ++i) {
        FrameSpec spec = frameSpec(FrameKind::Light, 120, std::uint64_t(i));
        spec.transform.shiftX = 3.0 * i;
        spec.transform.shiftY = -2.0 * i;
        const QString path = fixture.dir.filePath(QStringLiteral("light_%1.fits").arg(i));
        if (!writeFITS(generator.generate(spec), path))
            return false;
        distinct << path;
    }
    const auto copies = nl::bench::warmCopiesInTurn(distinct, fixture.dir.path());
    if (!copies)
        return false;
    fixture.paths = *copies;

    fixture.document = test::TestLibraryDocument::make(fixture.dir.path());
    if (!fixture.document)
        return false;
    const auto context = fixture.document->context();
    MOVersionTag::initLibrary(context);
    for (const QString& path : fixture.paths) {
        auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context);
        if (!file)
            return false;
        auto master = contextops::newObject<MOMaster>(context);
        master->setMasterType(1);
        master->setFile(file);
        fixture.masters.push_back(master->objectID());
    }
    if (!context->save())
        return false;
    for (auto& id : fixture.masters)
        id = (*context->existingObjectWithID(id))->objectID();
    std::printf("%d frames of %lld x %lld in %s, made in %.1f s\n", int(fixture.paths.size()),
                static_cast<long long>(kSide), static_cast<long long>(kSide), qPrintable(fixture.dir.path()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return true;
}

Fixture& fixture() {
    if (!g_fixture) {
        g_fixture = new Fixture;
        g_fixture->ready = makeFixture(*g_fixture);
    }
    return *g_fixture;
}

// Runs `work(worker)` on n threads while this (the main) thread serves the main context. The
// main thread sleeps until an event comes (a worker's request, or a worker's end), as the
// application's run loop does: polling would keep one core busy beside the workers.
template <typename Work>
void runWorkers(int n, const Work& work) {
    std::atomic<int> finished = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < n; ++w)
        threads.emplace_back([&, w] {
            work(w);
            ++finished;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        });
    while (finished.load() < n)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    for (auto& thread : threads)
        thread.join();
}

// The calling thread's time on a core and time waiting for one (runnable, not running), in
// seconds, from /proc/thread-self/schedstat; zeros when the kernel does not give them.
struct ThreadTimes {
    double running = 0, queued = 0;
};
ThreadTimes threadTimes() {
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 2)
        return {};
    return {fields[0].toDouble() / 1e9, fields[1].toDouble() / 1e9};
}

// What the workers of a row did with their time, summed over them: on a core, waiting for a
// core (other threads, of this process or others, held them all), and neither (blocked: a lock,
// a condition, the disk, the main context). Work a worker spreads over helper threads counts
// as the worker's wait for the helpers, so blocked time is clean only with
// NL_BENCH_FRAME_THREADS=1.
struct WorkerTimes {
    std::mutex mutex;
    double wall = 0, running = 0, queued = 0;
    void add(double w, const ThreadTimes& t) {
        std::lock_guard lock(mutex);
        wall += w;
        running += t.running;
        queued += t.queued;
    }
};

// CPU time of the process (user and system) and its page faults so far.
struct Usage {
    double user = 0, system = 0;
    long faults = 0;
    long waits = 0;       // voluntary context switches: a thread blocked (lock, condition, I/O)
    long preemptions = 0; // involuntary ones: a runnable thread lost its core to another
};
Usage usage() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {double(r.ru_utime.tv_sec) + double(r.ru_utime.tv_usec) / 1e6,
            double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) / 1e6, r.ru_minflt, r.ru_nvcsw,
            r.ru_nivcsw};
}

// Counters of what a run cost besides its time (untimed work such as deleting the versions
// included): CPU seconds (user, system), minor page faults, and the storage pool's blocks taken
// from the system against those it recycled. Fresh blocks cost page faults, and page faults in
// one process contend; a pool too small for the workers' working set shows here. Context
// switches tell a run that waits on itself (many voluntary ones: a lock or a queue serialises the
// workers) from one that waits for cores other programs hold (involuntary ones).
void reportUsage(benchmark::State& state, const Usage& before, const device::StoragePool::Statistics& pool) {
    const Usage after = usage();
    const auto poolAfter = device::StoragePool::shared().statistics();
    state.counters["cpu_user_s"] = after.user - before.user;
    state.counters["cpu_sys_s"] = after.system - before.system;
    state.counters["faults"] = double(after.faults - before.faults);
    state.counters["waits"] = double(after.waits - before.waits);
    state.counters["preempted"] = double(after.preemptions - before.preemptions);
    state.counters["pool_new"] = double(poolAfter.allocated - pool.allocated);
    state.counters["pool_reused"] = double(poolAfter.recycled - pool.recycled);
}

void BM_ReadThroughImageDocument(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("the frames could not be made");
        return;
    }
    const int workers = static_cast<int>(state.range(0));
    const int n = static_cast<int>(f.paths.size());
    std::atomic<int> failures = 0;
    const auto poolBefore = device::StoragePool::shared().statistics();
    const Usage usageBefore = usage();
    for (auto _ : state) {
        runWorkers(workers, [&](int w) {
            for (int i = w; i < n; i += workers) {
                auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(f.paths[i]),
                                                                     NLITypeIdentifierFITS);
                if (!document)
                    ++failures;
            }
        });
    }
    if (failures)
        state.SkipWithError("a frame could not be read");
    state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
    reportUsage(state, usageBefore, poolBefore);
}

// Range 0: the workers; range 1: 1 first runs the workers over their first two frames each,
// untimed ("warm"), so that the storage pool holds the blocks of as many frames in flight as
// there are workers (as it does from the second frame of an import on), 0 starts with what the
// earlier rows left in it ("cold" for more workers than before: the pool grows to the larger
// working set, and its new blocks' first touches are timed).
void BM_CreateInitialVersions(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("the frames could not be made");
        return;
    }
    const int workers = static_cast<int>(state.range(0));
    const int n = static_cast<int>(f.paths.size());
    const auto main = f.document->context();
    std::atomic<int> failures = 0;
    // Creates the versions of the first `count` frames on the workers, each saving its child
    // context at the end.
    WorkerTimes times;
    const auto create = [&](int count) {
        runWorkers(workers, [&](int w) {
            const auto start = std::chrono::steady_clock::now();
            const ThreadTimes before = threadTimes();
            const auto child = contextops::privateManagedObjectContext(main);
            for (int i = w; i < count; i += workers) {
                auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(f.paths[i]),
                                                                     NLITypeIdentifierFITS);
                std::shared_ptr<MOMaster> master;
                child->performAndWait([&] {
                    auto found = child->existingObjectWithID(f.masters[std::size_t(i)]);
                    if (found)
                        master = std::dynamic_pointer_cast<MOMaster>(*found);
                });
                if (!document || !master || !MOVersion::createInitialVersions(child, master, *document)) {
                    ++failures;
                    continue;
                }
                (*document)->close();
            }
            child->performAndWait([&] {
                if (!child->save())
                    ++failures;
            });
            const ThreadTimes after = threadTimes();
            times.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                      {after.running - before.running, after.queued - before.queued});
        });
    };
    const auto deleteVersions = [&] {
        for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(main))
            main->deleteObject(version);
        if (!main->save())
            ++failures;
    };
    if (state.range(1) == 1) {
        create(std::min(n, 2 * workers));
        deleteVersions();
    }
    times.wall = times.running = times.queued = 0;
    const auto poolBefore = device::StoragePool::shared().statistics();
    const Usage usageBefore = usage();
    for (auto _ : state) {
        create(n);
        state.PauseTiming();
        deleteVersions();
        state.ResumeTiming();
    }
    if (failures)
        state.SkipWithError("versions could not be made");
    state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["worker_run_s"] = times.running;
    state.counters["worker_queued_s"] = times.queued;
    state.counters["worker_blocked_s"] = std::max(0.0, times.wall - times.running - times.queued);
    reportUsage(state, usageBefore, poolBefore);
}

// The statistics alone, on one worker: the histogram median and the half-flux diameter set of
// one frame already read.
void BM_ReferenceStatistics(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("the frames could not be made");
        return;
    }
    auto document =
        ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(f.paths.front()), NLITypeIdentifierFITS);
    if (!document) {
        state.SkipWithError("a frame could not be read");
        return;
    }
    const auto buffer = (*document)->image()->activeLayer()->channels().front()->pixelBuffer();
    const bool hfd = state.range(0) != 0;
    for (auto _ : state) {
        PixelBufferStatistics statistics(buffer);
        benchmark::DoNotOptimize(hfd ? statistics.hfd() : statistics.hmedian());
    }
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const QString name = QString::fromStdString(run.benchmark_name());
            if (!name.startsWith(QLatin1String("BM_Read")) && !name.startsWith(QLatin1String("BM_Create")))
                continue;
            // "BM_Read…/8/…" or "BM_Create…/workers:8/warm:1/…".
            const QString workersField = name.section(QLatin1Char('/'), 1, 1);
            const int workers = workersField.section(QLatin1Char(':'), -1).toInt();
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (name.contains(QLatin1String("/warm:1")) && seconds > 0) {
                const auto cpu = [&](const char* key) {
                    const auto it = run.counters.find(key);
                    return it == run.counters.end() ? 0.0 : double(it->second.value);
                };
                g_createWarmCores[workers] = (cpu("cpu_user_s") + cpu("cpu_sys_s")) / seconds;
                g_createWarmWorkers[workers] = {cpu("worker_run_s"), cpu("worker_queued_s"), cpu("worker_blocked_s")};
            }
            if (name.startsWith(QLatin1String("BM_Read")))
                g_readSeconds[workers] = seconds;
            else
                (name.contains(QLatin1String("/warm:1")) ? g_createWarmSeconds : g_createSeconds)[workers] =
                    seconds;
        }
    }
};

void printSummary() {
    if (g_createSeconds.empty() && g_createWarmSeconds.empty())
        return;
    std::printf("\nworkers  read (s)  create (s)  create/read  speed-up over 1 worker  warm create (s)  warm "
                "speed-up over 1 warm worker\n");
    const auto at = [](const std::map<int, double>& map, int workers) {
        const auto it = map.find(workers);
        return it == map.end() ? 0.0 : it->second;
    };
    const double single = at(g_createSeconds, 1), singleWarm = at(g_createWarmSeconds, 1);
    for (int workers : {1, 2, 4, 8}) {
        const double read = at(g_readSeconds, workers), create = at(g_createSeconds, workers),
                     warm = at(g_createWarmSeconds, workers);
        if (create == 0 && warm == 0)
            continue;
        std::printf("%7d  %8.2f  %10.2f  %11.2f  %22.2f  %15.2f  %6.2f\n", workers, read, create,
                    read > 0 && create > 0 ? create / read : 0,
                    single > 0 && create > 0 ? single / create : 0, warm,
                    singleWarm > 0 && warm > 0 ? singleWarm / warm : 0);
    }
    // Each frame's read and star search already run on every core, so one worker keeps more than
    // one core busy and the speed-up of n workers is at most the cores over that.
    if (const double cores = at(g_createWarmCores, 1); cores > 0) {
        const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
        std::printf("one warm worker kept %.2f cores busy: on %u otherwise idle cores, more workers can be at "
                    "most %.2f x as fast\n",
                    cores, machine, double(machine) / cores);
        for (const auto& [workers, busy] : g_createWarmCores) {
            const auto& t = g_createWarmWorkers[workers];
            std::printf("  %d warm workers: %.2f cores busy; the workers ran %.2f s, waited %.2f s for a core and "
                        "were blocked %.2f s\n",
                        workers, busy, t[0], t[1], t[2]);
        }
    }
}

} // namespace

BENCHMARK(BM_ReadThroughImageDocument)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ReferenceStatistics)
    ->ArgName("hfd")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateInitialVersions)
    ->ArgNames({"workers", "warm"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (const int threads = qEnvironmentVariableIntValue("NL_BENCH_FRAME_THREADS"); threads > 0) {
        dispatch::setDefaultWidth(std::size_t(threads));
        std::printf("the work inside each frame runs on %d thread%s (NL_BENCH_FRAME_THREADS)\n", threads,
                    threads == 1 ? "" : "s");
    }
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printSummary();
    delete g_fixture;
    return 0;
}
