// The browser's thumbnail grid scrolling over 100,000 versions, offscreen: 20 viewports painted
// one after the other while the view scrolls down by a viewport each time.
//
// - Warm: every thumbnail and overlay of those viewports already in the cells' cache.
//   The baseline in the same run is a QListView in icon mode over a QStandardItemModel holding
//   the same scaled pixmaps and titles (the default delegate).
// - Cold: the cache empty; the thumbnails are 256-pixel JPEG files as the render engine writes
//   them, decoded on worker threads and handed to the main thread. Reported per viewport: the
//   main thread's time (paint with placeholders, taking each thumbnail in, the paint with the
//   thumbnails) and, beside it, the decoding time the workers spent, both as thread CPU time, so
//   a loaded machine's waiting for a core is not counted.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/VersionListModel.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "render/previews/RenderPreviews.h"

#include <atomic>
#include <chrono>
#include <random>
#include <time.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

// The calling thread's CPU time: what the main thread spends, whatever else the machine runs.
std::int64_t threadNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr int VersionCount = 100'000;
constexpr int Viewports = 20;
const QSize ViewSize(1200, 800);
const QSize CellSize(128, 156);
const QSize ThumbnailSize(256, 171);

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<graph::Store> store;
    graph::ContextPtr context;
    std::vector<std::shared_ptr<MOVersion>> versions;
    QImage thumbnail; // the picture every warm thumbnail shows
    QString jpegFolder;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A thumbnail with some structure, so the JPEG is not trivially small.
QImage noiseImage(unsigned seed) {
    QImage image(ThumbnailSize, QImage::Format_RGB32);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(0, 40);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int v = level(random) + (random() % 500 == 0 ? 200 : 0);
            row[x] = qRgb(std::min(255, v), std::min(255, v), std::min(255, v + 10));
        }
    }
    return image;
}

void setUp() {
    Fixture& f = fixture();
    auto store =
        graph::Store::open(f.dir.filePath(QStringLiteral("persistentStore")), schema::libraryModel());
    if (!store)
        qFatal("no store: %s", qPrintable(store.error().localizedDescription()));
    f.store = *store;
    f.context = graph::Context::makeMain(f.store);
    f.versions.reserve(VersionCount);
    for (int i = 0; i < VersionCount; ++i) {
        auto version = contextops::newObject<MOVersion>(f.context);
        version->setName(QStringLiteral("Frame %1").arg(i + 1));
        version->setCanvasWidth(3000);
        version->setCanvasHeight(2000);
        version->setRating(i % 6);
        f.versions.push_back(version);
    }
    f.thumbnail = noiseImage(1);
    f.jpegFolder = f.dir.filePath(QStringLiteral("thumbs"));
    QDir().mkpath(f.jpegFolder);
    // One file per version that the 20 viewports show (the first rows).
    for (int i = 0; i < 1000; ++i)
        (void)render::RenderPreviews::writeImage(
            noiseImage(unsigned(i + 2)), QDir(f.jpegFolder).filePath(QStringLiteral("%1.jpg").arg(i)));
}

// Thumbnails from memory (warm) or from the JPEG files, decoded on the utility queue (cold).
class BenchThumbnails : public browser::ThumbnailSource {
public:
    bool fromFiles = false;
    std::atomic<std::int64_t> decodeNanoseconds{0};
    std::int64_t deliverNanoseconds = 0;
    int pending = 0;

    void requestThumbnail(const std::shared_ptr<MOVersion>& version,
                          std::function<void(QImage)> deliver) override {
        if (!fromFiles) {
            deliver(fixture().thumbnail);
            return;
        }
        ++pending;
        const int index = version->name().mid(6).toInt() - 1;
        const QString path = QDir(fixture().jpegFolder).filePath(QStringLiteral("%1.jpg").arg(index % 1000));
        dispatch::Queue::global(dispatch::QoS::Utility)->async([this, path, deliver = std::move(deliver)] {
            const auto start = threadNanoseconds();
            QImage image(path);
            decodeNanoseconds += threadNanoseconds() - start;
            dispatch::Queue::main()->async([this, deliver, image] {
                const auto start = threadNanoseconds();
                deliver(image);
                deliverNanoseconds += threadNanoseconds() - start;
                --pending;
            });
        });
    }
};

struct GridView {
    browser::VersionListModel model;
    QListView view;
    browser::BrowserCollectionViewItem* cell = nullptr;
    std::shared_ptr<BenchThumbnails> source = std::make_shared<BenchThumbnails>();

    GridView() {
        model.setVersions(fixture().versions);
        cell = new browser::BrowserCollectionViewItem(nullptr, &view);
        cell->setThumbnailSource(source);
        cell->setCellSize(CellSize);
        view.setModel(&model);
        view.setItemDelegate(cell);
        configure(view);
    }
    static void configure(QListView& view) {
        view.setViewMode(QListView::IconMode);
        view.setUniformItemSizes(true);
        view.setResizeMode(QListView::Adjust);
        view.setMovement(QListView::Static);
        view.setWrapping(true);
        view.setGridSize(CellSize);
        view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        view.resize(ViewSize);
        view.show();
        view.doItemsLayout();
        QCoreApplication::processEvents();
    }
};

// Paints the viewport at the scroll position of viewport `k`.
void paintViewport(QListView& view, QImage& target, int k) {
    view.verticalScrollBar()->setValue(k * view.viewport()->height());
    QPainter painter(&target);
    view.viewport()->render(&painter);
}

void GridWarm(benchmark::State& state) {
    GridView grid;
    QImage target(grid.view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    browser::ThumbnailCache::shared().clear();
    for (int k = 0; k < Viewports; ++k) // fill the cache
        paintViewport(grid.view, target, k);
    for (int k = 0; k < Viewports; ++k)
        paintViewport(grid.view, target, k);
    QElapsedTimer timer;
    timer.start();
    std::int64_t iterations = 0;
    for (auto _ : state) {
        for (int k = 0; k < Viewports; ++k)
            paintViewport(grid.view, target, k);
        ++iterations;
    }
    state.counters["ms/viewport"] = double(timer.nsecsElapsed()) * 1e-6 / double(iterations * Viewports);
    state.counters["cached"] = double(browser::ThumbnailCache::shared().count());
}

void StandardListBaseline(benchmark::State& state) {
    QStandardItemModel model;
    const QSize overlay = browser::gridcell::overlaySize(CellSize, ThumbnailSize);
    const QPixmap pixmap = QPixmap::fromImage(fixture().thumbnail.scaled(overlay));
    QList<QStandardItem*> items;
    items.reserve(VersionCount);
    for (const auto& version : fixture().versions) {
        auto* item = new QStandardItem(pixmap, version->name());
        items.push_back(item);
    }
    model.invisibleRootItem()->appendRows(items);
    QListView view;
    view.setModel(&model);
    view.setIconSize(overlay);
    GridView::configure(view);
    QImage target(view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer timer;
    timer.start();
    std::int64_t iterations = 0;
    for (auto _ : state) {
        for (int k = 0; k < Viewports; ++k)
            paintViewport(view, target, k);
        ++iterations;
    }
    state.counters["ms/viewport"] = double(timer.nsecsElapsed()) * 1e-6 / double(iterations * Viewports);
}

// Cold: per viewport, the cache emptied, a paint with placeholders, the thumbnails taken in as
// they arrive, and the paint with them. Only the main thread's work is timed.
void GridColdJPEG(benchmark::State& state) {
    GridView grid;
    grid.source->fromFiles = true;
    QImage target(grid.view.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    std::int64_t firstPaint = 0;
    std::int64_t secondPaint = 0;
    std::int64_t viewports = 0;
    grid.source->decodeNanoseconds = 0;
    grid.source->deliverNanoseconds = 0;
    for (auto _ : state) {
        for (int k = 0; k < Viewports; ++k) {
            browser::ThumbnailCache::shared().clear();
            auto start = threadNanoseconds();
            paintViewport(grid.view, target, k);
            firstPaint += threadNanoseconds() - start;
            bench::waitForDone([&] { return grid.source->pending <= 0; }, std::chrono::milliseconds(1));
            start = threadNanoseconds();
            paintViewport(grid.view, target, k);
            secondPaint += threadNanoseconds() - start;
            ++viewports;
        }
    }
    const double n = double(std::max<std::int64_t>(1, viewports));
    const double deliver = double(grid.source->deliverNanoseconds);
    state.counters["gui ms/viewport"] = (double(firstPaint + secondPaint) + deliver) / n * 1e-6;
    state.counters["placeholder paint ms"] = double(firstPaint) / n * 1e-6;
    state.counters["take-in ms"] = deliver / n * 1e-6;
    state.counters["thumbnail paint ms"] = double(secondPaint) / n * 1e-6;
    state.counters["decode ms/viewport"] = (double(grid.source->decodeNanoseconds.load()) / n) * 1e-6;
}

BENCHMARK(GridWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(StandardListBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(GridColdJPEG)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setUp();
    return nl::bench::runBenchmarks(argc, argv);
}
