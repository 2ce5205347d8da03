// Locate Missing Master end to end on a 2 GiB file (created in the temporary folder, deleted at the
// end): the bookmark, the hashing sheet, the digest on the sheet's queue, the undoable store of the
// bookmark and the save of the library; against sha1sum over the same file in the same run. The
// GUI thread's longest stall while it runs is counted (a 1 ms timer's longest gap, from the call on;
// BM_IdleStall gives the same timer's gaps on an idle thread, which the machine's load sets). The sheet's
// clock starts the work at once (the program's waits one second before the first look), so the
// figure is the work, not the sheet's opening delay.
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
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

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
    bool first = true;
    for (auto _ : state) {
        QElapsedTimer gap;
        gap.start();
        library.browser->locateMaster(library.version, QUrl::fromLocalFile(g_path), QVariant());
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
            if (!library.browser->locateSheet())
                loop.quit();
        });
        poll.start(1);
        loop.exec();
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
    QApplication application(argc, argv);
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
