// Stacking through the render engine against siril-cli, on 20 aligned 6248 × 4176 16-bit lights:
//   BM_EngineStack/4   a stack version of 20 members stacked by sigma clipping (κ = 3): the
//                      members' masters read from FITS by their tasks, the stack made in bands
//                      and written to the stack cache, as a library does it on first view
//   BM_EngineStack/3   the same by the median
//   BM_SirilStack/4    siril-cli: stack light_ rej s 3 3 -nonorm (reads the same files)
//   BM_SirilStack/3    siril-cli: stack light_ median -nonorm
// Each row is one cold run of one iteration, both sides reading the frames from the page cache,
// ours on every core, siril on its own threads (every core). Counters: peak resident memory of
// the process (ours: this process, which holds nothing else; siril: its own, from /usr/bin/time)
// and, for ours, the bound it is held to: the member images plus one band plus 10 %
// (rss_bound_MiB), what the process held before the stack began (rss_before_MiB) and the peak
// beyond that (own_peak_MiB), the peak when the stack arrived (peak_at_result_MiB, before the stack cache
// write ends), what the stacking holds beside the members (stacking_MiB: one band, its output,
// the result) and k, the member loads at a time (the engine's width). After
// both have run, the stacks are compared (BM_CheckAgainstSiril: medians within 0.5 ADU for the
// median, 2 ADU for sigma clipping, whose rejection differs in detail; Siril's floats of 0 to 1
// are taken × 65535). Siril's rows are skipped when siril-cli is missing
// (scripts/setup-bench.sh installs it).
//
// The frames come from NL_STACK_FRAMES (default /tmp/nl_calibration_frames), written by
//   nl_skyframes --out /tmp/nl_calibration_frames --dither 0
// Run each row as its own process, so that the peak memory is the row's own:
//   for r in EngineStack/4 SirilStack/4 EngineStack/3 SirilStack/3 CheckAgainstSiril; do
//     bench_render_stack --benchmark_filter="BM_$r/"; done
// NL_CORES=<n> sets the engine's "cores" (and so k); NL_TRACE=1 prints the engine's console lines
// (each member's read, the stack) with their times.

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "EngineRows.h"
#include "EventTurn.h"
#include "FrameFiles.h"
#include "PeerRows.h"
#include "foundation/console/NLFConsole.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/stacking/StackPlan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int kFrames = 20;
constexpr std::uint64_t kWidth = 6248;
constexpr std::uint64_t kHeight = 4176;

QString frames() {
    const QByteArray folder = qgetenv("NL_STACK_FRAMES");
    return folder.isEmpty() ? QStringLiteral("/tmp/nl_calibration_frames") : QString::fromLocal8Bit(folder);
}

QString resultsFolder() {
    const QString folder = QDir(frames()).filePath(QStringLiteral("render_stack"));
    QDir().mkpath(folder);
    return folder;
}

void BM_EngineStack(benchmark::State& state) {
    const std::int64_t type = state.range(0);
    for (int i = 1; i <= kFrames; ++i)
        if (!QFileInfo::exists(bench::framePath(frames(), QStringLiteral("light"), i))) {
            state.SkipWithError("the frames are missing: run nl_skyframes --dither 0 first");
            return;
        }
    QTemporaryDir dir;
    auto document = test::TestLibraryDocument::make(dir.path());
    auto context = document->context();
    auto options = std::make_shared<bench::MemoryOptions>(); // the stack's type, nothing for the members
    std::shared_ptr<MOVersion> stackVersion;
    context->performAndWait([&] {
        auto album = contextops::newObject<MOAlbum>(context);
        album->setName(QStringLiteral("Album"));
        album->setFolderType(1);
        auto stack = contextops::newObject<MOStack>(context);
        stack->setAlbum(album);
        std::shared_ptr<MOVersion> first;
        for (int i = 1; i <= kFrames; ++i) {
            auto master = contextops::newObject<MOMaster>(context);
            master->setMasterType(1);
            master->setLayerType(1);
            master->setLayerCount(1);
            master->setFile(MOMasterFile::masterFileWithURL(
                QUrl::fromLocalFile(bench::framePath(frames(), QStringLiteral("light"), i)), context));
            auto version = contextops::newObject<MOVersion>(context);
            version->setMaster(master);
            version->setVersionNumber(1);
            version->setName(QStringLiteral("Light %1").arg(i));
            version->setCanvasWidth(int(kWidth));
            version->setCanvasHeight(int(kHeight));
            version->setStack(stack);
            if (!first)
                first = version;
        }
        stack->setPickVersion(first);
        stackVersion = MOStackVersion::stackVersionWithStack(stack);
        stackVersion->setName(QStringLiteral("Stack"));
        stackVersion->setCanvasWidth(int(kWidth));
        stackVersion->setCanvasHeight(int(kHeight));
        options->stored[stackVersion->uuid()] = {{QStringLiteral("Stack.enable"), true},
                                                 {QStringLiteral("Stack.type"), qlonglong(type)},
                                                 {QStringLiteral("Stack.threshold"), 3.0}};
    });
    render::RenderEngineSettings settings;
    settings.stackCacheFolder = dir.filePath(QStringLiteral("Stacks"));
    settings.seams.options = options;
    settings.seams.previews = std::make_shared<bench::NoPreviews>(); // the peer writes none either
    // NL_CORES: the "cores" setting, which gives the member loads at a time (unset: the machine's).
    if (const int cores = qEnvironmentVariableIntValue("NL_CORES"); cores > 0)
        settings.cores = cores;
    auto engine = render::RenderEngine::initWithLibraryDocument(document, settings);
    document->m_renderEngine = engine;

    std::shared_ptr<MOImage> result;
    double peakAtResult = 0;
    const double before = bench::residentBytes();
    for (auto _ : state) {
        bool done = false;
        std::optional<Error> failure;
        engine->image(stackVersion, [&](Expected<std::shared_ptr<MOImage>> image) {
            result = image.value_or(nullptr);
            failure = image ? std::nullopt : std::optional<Error>(image.error());
            done = true;
        });
        // The request made the task (on the main context); once it is there, resume it.
        const QString uuid = render::RenderEngine::uuid(stackVersion);
        bool resumed = false;
        bench::waitForDone([&] {
            if (!resumed && engine->existingTask(uuid)) {
                (void)engine->imageIfDone(stackVersion);
                resumed = true;
            }
            return done;
        });
        peakAtResult = bench::peakRSSMiB(RUSAGE_SELF) * 1048576;
        // The stack cache write is part of the work, as the peer writes its result.
        std::atomic<bool> written{false};
        // A barrier: every write queued before it (the cache write) has ended when it runs.
        engine->writeQueue()->barrierAsync([&] { written = true; });
        bench::waitForDone([&] { return written.load(); });
        if (!result) {
            state.SkipWithError(failure ? qPrintable(failure->localizedDescription()) : "no stack");
            break;
        }
    }
    const double members = double(kFrames) * double(kWidth * kHeight) * 4;
    const auto plan = render::stackplan::planBands(kWidth, kHeight, kFrames);
    const double band = double(kWidth) * double(plan.rowsPerBand) * double(kFrames) * 4;
    state.counters["peak_rss_MiB"] = bench::peakRSSMiB(RUSAGE_SELF);
    // The peak before the stack cache write has compressed and written the result.
    state.counters["peak_at_result_MiB"] = peakAtResult / 1048576;
    state.counters["rss_bound_MiB"] = (members + band) * 1.1 / 1048576;
    // The process before the stack began, and the peak beyond it: the stack's own.
    state.counters["rss_before_MiB"] = before / 1048576;
    state.counters["own_peak_MiB"] = bench::peakRSSMiB(RUSAGE_SELF) - before / 1048576;
    // What the stacking itself holds beside the members: one band, its output, the result.
    state.counters["stacking_MiB"] =
        double(render::stackplan::stackMemory(plan, kWidth, kFrames, 1).total()) / 1048576;
    state.counters["threads"] = double(dispatch::defaultWidth());
    state.counters["k"] = double(engine->writeWidth());
    if (result) {
        const auto buffer = result->layers().front()->channels().front()->pixelBuffer();
        bench::writePlane(buffer,
                          QDir(resultsFolder()).filePath(QStringLiteral("nl_stack_%1.fits").arg(type)));
    }
    engine->terminate();
    // NL_TRACE=1: the engine's console lines (member renders, the stack) with their times.
    if (qEnvironmentVariableIntValue("NL_TRACE") == 1) {
        const auto lines = NLFConsole::sharedConsole()->lines();
        for (const auto& line : lines)
            std::printf("  %7.2f s %s: %s\n", double(lines.front().ts.msecsTo(line.ts)) / 1000,
                        qPrintable(line.ns), qPrintable(line.s));
    }
    std::printf("  load %s\n", bench::loadAverage().c_str());
}
BENCHMARK(BM_EngineStack)->Arg(4)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SirilStack(benchmark::State& state) {
    const std::int64_t type = state.range(0);
    const QString siril = bench::sirilProgram(state);
    const QString timeTool =
        QStandardPaths::findExecutable(QStringLiteral("time"), {QStringLiteral("/usr/bin")});
    if (siril.isEmpty())
        return;
    const QDir work(QDir(resultsFolder()).filePath(QStringLiteral("siril")));
    QDir().mkpath(work.path());
    for (int i = 1; i <= kFrames; ++i) {
        const QString link = work.filePath(QStringLiteral("light_%1.fits").arg(i, 4, 10, QLatin1Char('0')));
        if (!QFileInfo::exists(link))
            QFile::link(bench::framePath(frames(), QStringLiteral("light"), i), link);
    }
    const QString out = QStringLiteral("siril_stack_%1").arg(type);
    const QString script = work.filePath(QStringLiteral("stack_%1.ssf").arg(type));
    {
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            state.SkipWithError("the Siril script could not be written");
            return;
        }
        file.write(QStringLiteral("requires 0.99.4\nsetext fits\nstack light_ %1 -nonorm -out=%2\n")
                       .arg(type == 4 ? QStringLiteral("rej s 3 3") : QStringLiteral("median"), out)
                       .toUtf8());
    }
    const QString memory = work.filePath(QStringLiteral("peak_%1.txt").arg(type));
    for (auto _ : state) {
        QProcess process;
        QStringList arguments{QStringLiteral("-d"), work.path(), QStringLiteral("-s"), script};
        if (!timeTool.isEmpty()) {
            arguments =
                QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), memory, siril} +
                arguments;
            process.start(timeTool, arguments);
        } else {
            process.start(siril, arguments);
        }
        process.waitForFinished(-1);
        if (process.exitCode() != 0) {
            state.SkipWithError("siril-cli failed");
            break;
        }
    }
    QFile peak(memory);
    if (peak.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = peak.readAll().trimmed().split('\n');
        state.counters["peak_rss_MiB"] = lines.last().trimmed().toDouble() / 1024;
    }
    state.counters["threads"] = double(QThread::idealThreadCount());
}
BENCHMARK(BM_SirilStack)->Arg(4)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both sides' stacks, after both have run.
void BM_CheckAgainstSiril(benchmark::State& state) {
    for (auto _ : state) {
        int compared = 0;
        for (std::int64_t type : {4, 3}) {
            const QDir folder(resultsFolder());
            const auto ours = bench::readPlane(folder.filePath(QStringLiteral("nl_stack_%1.fits").arg(type)));
            const auto theirs =
                bench::readPlane(folder.filePath(QStringLiteral("siril/siril_stack_%1.fits").arg(type)));
            if (!ours || !theirs || ours->count() != theirs->count())
                continue;
            PixelBuffer::ReadLock a(*ours), b(*theirs);
            const float largest = *std::max_element(theirs->data(), theirs->data() + theirs->count());
            const double scale = largest <= 2 ? 65535 : 1;
            std::vector<double> differences(ours->count());
            for (std::size_t i = 0; i < differences.size(); ++i)
                differences[i] = double(ours->data()[i]) - double(theirs->data()[i]) * scale;
            std::nth_element(differences.begin(), differences.begin() + differences.size() / 2,
                             differences.end());
            const double median = differences[differences.size() / 2];
            const double tolerance = type == 3 ? 0.5 : 2;
            std::printf("  %s: ours − Siril median %.3f ADU (tolerance %.1f)\n",
                        type == 3 ? "median" : "sigma clip", median, tolerance);
            if (std::abs(median) > tolerance)
                state.SkipWithError("the stacks differ");
            ++compared;
        }
        if (compared == 0)
            state.SkipWithError("nothing to compare: run both sides first");
    }
}
BENCHMARK(BM_CheckAgainstSiril)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
