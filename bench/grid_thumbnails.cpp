// The grid of a library of 1,000 versions opened cold (no picture rendered yet, the thumbnail
// cache empty), in a library window of 1600 × 1000 on the offscreen platform with the library's
// own render engine: from the start of the opening until every cell on screen shows its
// thumbnail, rendered in the background. The target is 2 s on 2 cores (run it under
// `taskset -c 0,1`) with the main thread never held over 16 ms. Reported beside the time: the
// cells on screen, the longest gap between two turns of the main thread's 2 ms probe timer once
// the grid drew its first cells ("stall ms": the background renders' share; the window's first
// layout and paint come before), the same from the window's show on ("first stall ms"), the
// main thread's own CPU time in its longest such gap from the first cells on ("stall cpu ms": its
// work held at once, without the time it waited for a core while the renders ran), the main
// thread's own CPU time in the longest gap from the show on ("first stall cpu ms": the same for
// the gap of "first stall ms"), the longest gap counted from the call that shows the window on
// ("show stall ms": also the wait for the probe's first turn, which holds the browser's first
// fetch, and the show itself) and the thumbnail files written.
//
// Each iteration opens a fresh copy of the library; the frames are 256 × 192 (the renders' cost
// grows with the frame, the grid's work does not).
//
// GridRepaintedSelected: a paint of the filled grid with every cell selected (see below).

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "LibraryWindowFixture.h"
#include "OffscreenApplication.h"
#include "SampleLibrary.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/ImageBrowserController.h"
#include "browser/Install.h"
#include "document/LibraryDocument.h"

#include <ctime>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int kVersions = 1000;
QString gTemplatePackage;

// The calling thread's CPU time in nanoseconds.
qint64 threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int renderedThumbnails(const QString& package) {
    int count = 0;
    QDirIterator files(package, {QStringLiteral("thumb_*")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        ++count;
    }
    return count;
}

void GridOpenedCold(benchmark::State& state) {
    double shown = 0, worstStall = 0, firstStall = 0, worstCpu = 0, firstStallCpu = 0, showStall = 0,
           rendered = 0;
    for (auto _ : state) {
        QTemporaryDir copy;
        const QString package = copy.filePath(QStringLiteral("Bench.nllibrary"));
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), gTemplatePackage, package}) != 0) {
            state.SkipWithError("the library could not be copied");
            return;
        }
        browser::ThumbnailCache::shared().clear();

        QElapsedTimer clock;
        clock.start();
        document::LibraryDocument::Options options;
        options.trackMemoryPressure = false;
        const auto document = bench::openInLibraryWindow(package, options);
        auto* window = document ? bench::libraryWindow(*document) : nullptr;
        auto* browser = bench::browserPane(window);
        if (!browser) {
            state.SkipWithError("the library did not open in a window");
            return;
        }
        window->mainWindow()->resize(1600, 1000);
        const qint64 showCalled = clock.nsecsElapsed();
        window->mainWindow()->show();

        // The main thread's longest gap between two ticks of a 2 ms timer, from the show on and
        // from the grid's first cells on.
        qint64 last = -1, lastCpu = 0, worst = 0, worstFromShow = 0, worstWork = 0, workFromShow = 0;
        qint64 worstFromShowCall = 0;
        bool cellsDrawn = false;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(2);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const qint64 cpu = threadCpuNanoseconds();
            worstFromShowCall = std::max(worstFromShowCall, now - (last >= 0 ? last : showCalled));
            if (last >= 0) {
                if (now - last > worstFromShow) {
                    worstFromShow = now - last;
                    workFromShow = cpu - lastCpu;
                }
                if (cellsDrawn) {
                    worst = std::max(worst, now - last);
                    worstWork = std::max(worstWork, cpu - lastCpu);
                }
            }
            last = now;
            lastCpu = cpu;
        });
        probe.start();
        browser::ImageBrowserController* grid = nullptr;
        const bool filled = bench::runEventLoopUntil(
            [&] {
                grid = browser->imageBrowserController();
                if (!grid || !grid->isShown())
                    return false;
                const auto [ready, cells] = grid->thumbnailsOnScreen();
                shown = cells;
                cellsDrawn = cells > 0;
                return cells > 0 && ready == cells;
            },
            std::chrono::seconds(60));
        state.SetIterationTime(double(clock.nsecsElapsed()) * 1e-9);
        probe.stop();
        worstStall = std::max(worstStall, double(worst) * 1e-6);
        worstCpu = std::max(worstCpu, double(worstWork) * 1e-6);
        showStall = std::max(showStall, double(worstFromShowCall) * 1e-6);
        // The CPU of the opening whose gap is the reported one.
        if (double(worstFromShow) * 1e-6 >= firstStall) {
            firstStall = double(worstFromShow) * 1e-6;
            firstStallCpu = double(workFromShow) * 1e-6;
        }
        if (!filled) {
            state.SkipWithError("the grid's thumbnails did not all come");
            document->closeAndWait();
            return;
        }
        document->closeAndWait();
        rendered = renderedThumbnails(package);
    }
    state.counters["cells"] = shown;
    state.counters["stall ms"] = worstStall;
    state.counters["first stall ms"] = firstStall;
    state.counters["stall cpu ms"] = worstCpu;
    state.counters["first stall cpu ms"] = firstStallCpu;
    state.counters["show stall ms"] = showStall;
    state.counters["thumbnail files"] = rendered;
}
BENCHMARK(GridOpenedCold)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same window once every cell on screen shows its thumbnail and badges, with every version
// selected (each cell draws the selection's fill and border) and the focus on one: a paint of the
// grid's whole viewport, as after a change that brings the rows back. Reported beside it: the
// cells on screen and the main thread's CPU time of a paint ("cpu ms"; the real time also holds
// the waits for any helper threads the paint hands work to).
void GridRepaintedSelected(benchmark::State& state) {
    QTemporaryDir copy;
    const QString package = copy.filePath(QStringLiteral("Bench.nllibrary"));
    if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), gTemplatePackage, package}) != 0) {
        state.SkipWithError("the library could not be copied");
        return;
    }
    browser::ThumbnailCache::shared().clear();
    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    const auto document = bench::openInLibraryWindow(package, options);
    auto* window = document ? bench::libraryWindow(*document) : nullptr;
    auto* browser = bench::browserPane(window);
    if (!browser) {
        state.SkipWithError("the library did not open in a window");
        return;
    }
    window->mainWindow()->resize(1600, 1000);
    window->mainWindow()->show();
    browser::ImageBrowserController* grid = nullptr;
    int cells = 0;
    auto allShown = [&] {
        grid = browser->imageBrowserController();
        if (!grid || !grid->isShown())
            return false;
        const auto [ready, onScreen] = grid->thumbnailsOnScreen();
        cells = onScreen;
        return onScreen > 0 && ready == onScreen;
    };
    if (!bench::runEventLoopUntil(allShown, std::chrono::seconds(60))) {
        state.SkipWithError("the grid's thumbnails did not all come");
        document->closeAndWait();
        return;
    }
    const auto& shown = browser->shownVersions();
    document->post(
        document::events::WillSelectVersions{document::versionUUIDs(VersionSet(shown.begin(), shown.end()))},
        nullptr);
    // The selection drawn and the late badges in.
    bench::runEventLoopFor(std::chrono::milliseconds(500));
    QWidget* viewport = grid->collectionView()->viewport();
    qint64 cpu = 0;
    for (auto _ : state) {
        const qint64 start = threadCpuNanoseconds();
        viewport->repaint();
        cpu += threadCpuNanoseconds() - start;
    }
    state.counters["cells"] = cells;
    state.counters["cpu ms"] = double(cpu) * 1e-6 / double(std::max<benchmark::IterationCount>(1, state.iterations()));
    document->closeAndWait();
}
BENCHMARK(GridRepaintedSelected)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    gTemplatePackage = dir.filePath(QStringLiteral("Bench.nllibrary"));
    if (auto made = samplelibrary::createLibraryOfFrames(gTemplatePackage, kVersions, 256, 192); !made) {
        qWarning("%s", qPrintable(made.error().localizedDescription()));
        return 1;
    }
    browser::installPanes();
    return nl::bench::runBenchmarks(argc, argv);
}
