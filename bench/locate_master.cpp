// Locate Missing Master end to end on a 2 GiB file (created in the temporary folder, deleted at the
// end): the bookmark, the hashing sheet, the digest on the sheet's queue, the undoable store of the
// bookmark and the save of the library; against sha1sum over the same file in the same run. The
// GUI thread's longest stall while it runs is counted (a 1 ms timer's longest gap, from the call on;
// BM_IdleStall gives the same timer's gaps on an idle thread, which the machine's load sets). The sheet's
// clock starts the work at once (the program's waits one second before the first look), so the
// figure is the work, not the sheet's opening delay. The window is shown and painted first, as in
// the program (a sheet opening over a window never shown paints the whole window first). Beside the
// gaps, the longest single event the GUI thread handled ("gui_event_ms"): the work of our handlers,
// which the load stretches less than the gaps between ticks.
//
// Also: a preview pane's copy of a version's preview into its cache against a bare QFile::copy.
//
//   bench_locate_master --benchmark_repetitions=2

#include "BenchmarkMain.h"
#include "RandomFiles.h"
#include "app/LibraryWindowController.h"
#include "app/NLAProgressSheet.h"
#include "browser/BrowserController.h"
#include "browser/Install.h"
#include "browser/PreviewViewController.h"
#include "browser/commands/MasterFileCommands.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <cstdio>
#include <ctime>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

// The longest single event the GUI thread handled while measuring (the work of our handlers,
// which the machine's load stretches less than the gaps between timer ticks).
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool measuring = false;
    double longestEventMs = 0;
    double longestEventCpuMs = 0; // the GUI thread's own processor time in one event
    bool notify(QObject* receiver, QEvent* event) override {
        if (!measuring || m_depth > 0) {
            ++m_depth;
            const bool handled = QApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const double cpu = threadCpuMs();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        longestEventMs = std::max(longestEventMs, double(timer.nsecsElapsed()) / 1e6);
        longestEventCpuMs = std::max(longestEventCpuMs, threadCpuMs() - cpu);
        return handled;
    }

private:
    static double threadCpuMs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
    int m_depth = 0;
};

TimingApplication* timingApplication() {
    return static_cast<TimingApplication*>(QCoreApplication::instance());
}

namespace {

using namespace nl;
using namespace std::chrono_literals;

constexpr qint64 kFileSize = qint64(2) << 30;
QString g_path;
QString g_expected;

// Runs every scheduled block on the next turn of the main queue.
class PromptClock final : public document::DocumentClock {
public:
    struct Entry final : document::ScheduledBlock {
        void cancel() override { cancelled = true; }
        bool cancelled = false;
    };
    std::shared_ptr<document::ScheduledBlock> schedule(Duration, std::function<void()> block) override {
        auto entry = std::make_shared<Entry>();
        QTimer::singleShot(0, [entry, block = std::move(block)] {
            if (!entry->cancelled)
                block();
        });
        return entry;
    }
};

struct Library {
    QTemporaryDir dir;
    std::shared_ptr<document::LibraryDocument> document;
    browser::BrowserController* browser = nullptr;
    std::shared_ptr<MOVersion> version;

    Library() {
        browser::installPanes();
        document::LibraryDocument::Options options;
        options.clock = std::make_shared<PromptClock>();
        options.trackMemoryPressure = false;
        // The run saves the library itself; the prompt clock would otherwise run the document's
        // autosave (5 s after a change in the program) in the middle of the next measurement.
        options.autosaveDelay = std::chrono::hours(24);
        options.windowControllerFactory = app::LibraryWindowController::factory();
        auto made =
            document::LibraryDocument::newDocument(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
        if (!made)
            return;
        document = *made;
        document->makeWindowControllers();
        auto* window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        browser =
            window ? qobject_cast<browser::BrowserController*>(window->browserViewController()) : nullptr;
        // Shown and painted, as in the program: the sheet opens over a window already on screen.
        if (window) {
            window->showWindow();
            QEventLoop settle;
            QTimer::singleShot(500, &settle, &QEventLoop::quit);
            settle.exec();
        }
        const auto context = document->managedObjectContext();
        auto master = contextops::newObject<MOMaster>(context);
        version = contextops::newObject<MOVersion>(context);
        version->setMaster(master);
        version->setVersionNumber(1);
        // The record of the file as the import made it: its digest read once here.
        master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(g_path), context));
        (void)context->save();
    }
    ~Library() {
        if (document)
            document->closeAndWait();
    }
};

void BM_LocateMaster(benchmark::State& state) {
    Library library;
    if (!library.browser || !library.version->master()->file()) {
        state.SkipWithError("no library");
        return;
    }
    double longestStall = 0;
    double warmStall = 0; // after the first run, which also makes the process's first dialog
    double longestEvent = 0;
    double warmEvent = 0;
    double longestEventCpu = 0;
    bool first = true;
    for (auto _ : state) {
        QElapsedTimer gap;
        gap.start();
        timingApplication()->measuring = true;
        library.browser->masterFileCommands().locateMaster(library.version, QUrl::fromLocalFile(g_path));
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const double stall = double(gap.nsecsElapsed()) / 1e6;
            longestStall = std::max(longestStall, stall);
            if (!first)
                warmStall = std::max(warmStall, stall);
            gap.restart();
        });
        ticker.start();
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!library.browser->masterFileCommands().locateSheet())
                loop.quit();
        });
        poll.start(1);
        loop.exec();
        timingApplication()->measuring = false;
        longestEvent = std::max(longestEvent, timingApplication()->longestEventMs);
        if (!first)
            warmEvent = std::max(warmEvent, timingApplication()->longestEventMs);
        longestEventCpu = std::max(longestEventCpu, timingApplication()->longestEventCpuMs);
        timingApplication()->longestEventMs = 0;
        timingApplication()->longestEventCpuMs = 0;
        if (!library.document->managedObjectContext()->save()) {
            state.SkipWithError("save failed");
            break;
        }
        first = false;
    }
    if (library.browser->undoManager()->undoActionName() != QStringLiteral("Locate Master"))
        state.SkipWithError("the master was not located");
    state.counters["gui_stall_ms"] = longestStall;
    state.counters["gui_stall_warm_ms"] = warmStall;
    state.counters["gui_event_ms"] = longestEvent;
    state.counters["gui_event_warm_ms"] = warmEvent;
    state.counters["gui_event_cpu_ms"] = longestEventCpu;
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Sha1sum(benchmark::State& state) {
    for (auto _ : state)
        if (bench::sha1sum(g_path) != g_expected) {
            state.SkipWithError("sha1sum failed");
            return;
        }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The same 1 ms timer on an idle GUI thread for two seconds: what the machine's load alone makes of
// the longest gap.
void BM_IdleStall(benchmark::State& state) {
    double longestStall = 0;
    for (auto _ : state) {
        QElapsedTimer gap;
        gap.start();
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestStall = std::max(longestStall, double(gap.nsecsElapsed()) / 1e6);
            gap.restart();
        });
        ticker.start();
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    state.counters["gui_stall_ms"] = longestStall;
}

BENCHMARK(BM_IdleStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LocateMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Preview copy ----

struct PreviewSource {
    QTemporaryDir dir;
    QString source;
    PreviewSource() {
        QImage image(2048, 1365, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.setPixel(x, y, qRgb(x & 255, y & 255, (x ^ y) & 255));
        source = dir.filePath(QStringLiteral("preview_A.jpg"));
        image.save(source, "JPG", 50);
    }
};

void BM_PreviewCopy(benchmark::State& state) {
    PreviewSource files;
    Library library;
    browser::PreviewViewController pane(library.document, 0);
    pane.setCacheFolder(files.dir.filePath(QStringLiteral("Previews")));
    const QUrl url = QUrl::fromLocalFile(files.source);
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(QDir(pane.cacheFolder())
                          .filePath(browser::PreviewViewController::cacheFileName(QStringLiteral("A"))));
        state.ResumeTiming();
        pane.setSource(QStringLiteral("A"), url);
    }
}

void BM_BareCopy(benchmark::State& state) {
    PreviewSource files;
    const QString target = files.dir.filePath(QStringLiteral("copy.jpg"));
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
        QFile::copy(files.source, target);
    }
}

BENCHMARK(BM_BareCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewCopy)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication application(argc, argv);
    UserDefaults::setStandard(UserDefaults::makeInMemory());
    if (QStandardPaths::findExecutable(QStringLiteral("sha1sum")).isEmpty()) {
        std::fprintf(stderr, "sha1sum is not installed\n");
        return 1;
    }
    g_path = QDir::temp().filePath(QStringLiteral("nightloom-locate-bench.bin"));
    if (!bench::writeRandomFile(g_path, kFileSize, 7)) {
        std::fprintf(stderr, "cannot create the test file\n");
        QFile::remove(g_path);
        return 1;
    }
    g_expected = bench::sha1sum(g_path); // also brings the file into the page cache
    const int result = bench::runBenchmarks(argc, argv);
    QFile::remove(g_path);
    return result;
}
