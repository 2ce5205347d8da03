// The inspector panes of the canvas. Layer and channel panes: one reload (the rows rebuilt from
// the render engine's image, the property controls set, the table laid out and painted) for a
// 16-layer colour image and for its three channels, against a QTableView over a
// QStandardItemModel rebuilt with the same cells (icons, a thumbnail picture, the names) and
// painted the same way: the least such a table costs.
//
// Histogram: the pane's histogram of one 6000 × 4000 channel (a sky-like frame, 600 bins over
// [floor(min), ceil(max)], the upper end counted) against the image library's histogram of the
// same samples, bins and range alone, and numpy.histogram of them where python3 with numpy is
// installed (its own best of five calls, reported as manual time). The display rows add what a
// display call does besides: the channel's extremes and the range rule, measured on each call
// without a statistics class, and read from the channel's kept statistics with the class the
// program installs.
//
// Magnifier: one pointer move of a 200 × 120 magnifier over a 6000 × 4000 display image (the crop
// worked out and copied, the view painted into a picture of its size) against a bare
// QImage::copy of the 51 × 31 pixels it shows.
//
//   bench_panes [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "ImageRenderer.h"
#include "OffscreenApplication.h"
#include "PythonPeer.h"
#include "analysis/PixelBufferStatistics.h"
#include "canvas/panes/ChannelHistogram.h"
#include "canvas/panes/ChannelViewController.h"
#include "canvas/panes/HistogramView.h"
#include "canvas/panes/LayerViewController.h"
#include "canvas/panes/MagnifierView.h"
#include "canvas/panes/PaneTable.h"
#include "document/LibraryDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "model/MOVersion.h"
#include "widgets/SharedViews.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using document::LibraryDocument;

constexpr int kLayers = 16;

using bench::ImageRenderer;

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    std::shared_ptr<ImageRenderer> renderer = std::make_shared<ImageRenderer>();
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Delivers what the reload posted and paints the table (its cells through their delegates) into
// a picture, as a screen update would.
void finish(QAbstractItemView& table) {
    QCoreApplication::sendPostedEvents();
    static QImage target(400, 700, QImage::Format_ARGB32_Premultiplied);
    table.render(&target);
}

// The baseline: the same cells in a QStandardItemModel, rebuilt and painted.
void standardReload(QStandardItemModel& model, QTableView& table, int rows, int columns,
                    const std::vector<QIcon>& icons, const QImage& picture) {
    model.clear();
    model.setColumnCount(columns);
    for (int row = 0; row < rows; ++row) {
        QList<QStandardItem*> items;
        for (int column = 0; column < columns - 2; ++column) {
            auto* item = new QStandardItem(icons[std::size_t(column % int(icons.size()))], QString());
            item->setData(1, Qt::UserRole + 1);
            item->setToolTip(QStringLiteral("Visible/Invisible"));
            items << item;
        }
        auto* thumbnail = new QStandardItem;
        thumbnail->setData(picture, Qt::DecorationRole);
        items << thumbnail << new QStandardItem(QStringLiteral("Layer %1").arg(row));
        model.appendRow(items);
    }
    finish(table);
}

template <typename Pane>
Pane* makePane(std::shared_ptr<document::LibraryDocument> document);
template <>
canvas::LayerViewController* makePane(std::shared_ptr<document::LibraryDocument> document) {
    return new canvas::LayerViewController(app::PaneContext(std::move(document)), nullptr);
}
template <>
canvas::ChannelViewController* makePane(std::shared_ptr<document::LibraryDocument> document) {
    return new canvas::ChannelViewController(app::PaneContext(std::move(document)), [] {});
}

template <typename Pane>
void BM_PaneReload(benchmark::State& state) {
    auto* pane = makePane<Pane>(fixture().document);
    pane->view()->resize(320, 600);
    pane->view()->show();
    pane->reloadData();
    finish(*pane->tableView());
    for (auto _ : state) {
        pane->reloadData();
        finish(*pane->tableView());
    }
    state.counters["rows"] = double(pane->model()->rowCount());
    pane->removeObservers();
    delete pane->view();
    delete pane;
}

void BM_StandardTable(benchmark::State& state) {
    const int rows = int(state.range(0));
    const int columns = int(state.range(1));
    QStandardItemModel model;
    QTableView table;
    table.setModel(&model);
    table.resize(320, 600);
    table.show();
    const std::vector<QIcon> icons{canvas::paneIcon(QStringLiteral("lock.open.fill")),
                                   canvas::paneIcon(QStringLiteral("eye"))};
    const QImage picture(36, 24, QImage::Format_RGB32);
    for (auto _ : state)
        standardReload(model, table, rows, columns, icons, picture);
    state.counters["rows"] = double(rows);
}

BENCHMARK(BM_PaneReload<canvas::LayerViewController>)
    ->Name("LayerPane_Reload16")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardTable)
    ->Name("StandardTable_Layers16")
    ->Args({kLayers, 4})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaneReload<canvas::ChannelViewController>)
    ->Name("ChannelPane_Reload")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardTable)->Name("StandardTable_Channels3")->Args({3, 3})->Unit(benchmark::kMillisecond);

// ---- The histogram and magnifier panes ----

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::uint64_t kBins = 600;

// A sky: a background with a gradient and noise, and a star now and then.
std::shared_ptr<nl::MOImage> makeSky() {
    auto buffer = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1 << 24);
    };
    buffer->mutableRowsInRect(
        buffer->frame(), false, [&](std::int64_t, std::int64_t y, float* row, std::uint64_t n) {
            for (std::uint64_t x = 0; x < n; ++x) {
                float v = 1000.0f + 0.01f * float(x + std::uint64_t(y)) + 30.0f * (next() + next() - 1.0f);
                if ((x * 7919 + std::uint64_t(y) * 104729) % 9973 == 0)
                    v += 40000.0f * next();
                row[x] = v;
            }
        });
    return nl::MOImage::initGrayImage(buffer);
}

const std::shared_ptr<nl::MOImage>& sky() {
    static const auto image = makeSky();
    return image;
}

std::shared_ptr<nl::MOChannel> skyChannel() {
    return sky()->activeLayer()->channels().front();
}

// The range a display call takes for the channel.
nl::canvas::HistogramRange skyRange() {
    static const auto range = nl::canvas::HistogramRange::ofChannels({skyChannel()}, double(kBins));
    return range;
}

void BM_PaneChannelHistogram(benchmark::State& state) {
    const auto channel = skyChannel();
    const auto range = skyRange();
    for (auto _ : state) {
        auto h = nl::canvas::ChannelHistogram::initWithChannel(channel, range.bins, range.low, range.high);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kWidth * kHeight * 4));
}
BENCHMARK(BM_PaneChannelHistogram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryHistogram(benchmark::State& state) {
    const auto buffer = skyChannel()->pixelBuffer();
    const auto range = skyRange();
    for (auto _ : state) {
        auto h = nl::Histogram::initWithPixelBuffer(*buffer, range.bins, range.low, range.high);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kWidth * kHeight * 4));
}
BENCHMARK(BM_LibraryHistogram)->Unit(benchmark::kMillisecond)->UseRealTime();

// A display call of the histogram view: the channel's extremes (measured anew each time, as
// without an installed statistics class), the range rule and the histogram.
void BM_PaneHistogramDisplay(benchmark::State& state) {
    nl::canvas::HistogramView view;
    view.resize(int(kBins), 120);
    const auto channel = skyChannel();
    for (auto _ : state) {
        view.displayChannelHistogram(channel);
        benchmark::DoNotOptimize(view.channelHistograms().data());
    }
}
BENCHMARK(BM_PaneHistogramDisplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same display call as the program makes it, with the statistics class installed: the
// channel's extremes are measured on the first call and kept on the channel.
void BM_PaneHistogramDisplayKeptStatistics(benchmark::State& state) {
    nl::MOChannel::setStatisticsClass(nl::PixelBufferStatistics::statisticsClass());
    nl::canvas::HistogramView view;
    view.resize(int(kBins), 120);
    const auto channel = skyChannel();
    view.displayChannelHistogram(channel);
    for (auto _ : state) {
        view.displayChannelHistogram(channel);
        benchmark::DoNotOptimize(view.channelHistograms().data());
    }
    channel->setStats(nullptr);
    nl::MOChannel::setStatisticsClass({});
}
BENCHMARK(BM_PaneHistogramDisplayKeptStatistics)->Unit(benchmark::kMillisecond)->UseRealTime();

std::optional<double> numpySeconds() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plane.f32"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return std::nullopt;
        const auto buffer = skyChannel()->pixelBuffer();
        nl::PixelBuffer::ReadLock lock(*buffer);
        for (std::uint64_t y = 0; y < kHeight; ++y)
            out.write(reinterpret_cast<const char*>(buffer->data() + y * buffer->rowStride()),
                      static_cast<qint64>(kWidth * sizeof(float)));
    }
    const auto range = skyRange();
    const QString script = QStringLiteral("import sys, time\n"
                                          "import numpy as np\n"
                                          "a = np.fromfile(sys.argv[1], dtype=np.float32)\n"
                                          "best = float('inf')\n"
                                          "for _ in range(5):\n"
                                          "    t = time.perf_counter()\n"
                                          "    np.histogram(a, bins=%1, range=(%2, %3))\n"
                                          "    best = min(best, time.perf_counter() - t)\n"
                                          "print(best)\n")
                               .arg(range.bins)
                               .arg(double(range.low), 0, 'g', 9)
                               .arg(double(range.high), 0, 'g', 9);
    return nl::bench::pythonSeconds({QStringLiteral("-c"), script, file});
}

void BM_NumpyHistogram(benchmark::State& state) {
    if (!nl::bench::reportPeerSeconds(state, numpySeconds(), "python3 with numpy is not installed"))
        return;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kWidth * kHeight * 4));
}
BENCHMARK(BM_NumpyHistogram)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The display image a canvas shows of a 6000 × 4000 frame.
const QImage& displayImage() {
    static const QImage image = [] {
        QImage made(int(kWidth), int(kHeight), QImage::Format_RGB32);
        for (int y = 0; y < made.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(made.scanLine(y));
            for (int x = 0; x < made.width(); ++x)
                row[x] = qRgb(x & 255, y & 255, (x ^ y) & 255);
        }
        return made;
    }();
    return image;
}

// Pointer positions walking across the frame.
nl::Point pointerAt(std::int64_t i) {
    return {double(100 + (i * 37) % 5800) + 0.3, double(100 + (i * 23) % 3800) + 0.6};
}

void BM_MagnifierUpdate(benchmark::State& state) {
    nl::canvas::MagnifierView view;
    view.resize(200, 120);
    view.setImage(displayImage());
    QImage picture(view.size(), QImage::Format_ARGB32_Premultiplied);
    std::int64_t i = 0;
    for (auto _ : state) {
        view.setCenter(pointerAt(i++));
        QPainter painter(&picture);
        view.render(&painter);
        painter.end();
        benchmark::DoNotOptimize(picture.constBits());
    }
}
BENCHMARK(BM_MagnifierUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CropCopy(benchmark::State& state) {
    const QImage& image = displayImage();
    std::int64_t i = 0;
    for (auto _ : state) {
        const nl::Point p = pointerAt(i++);
        QImage crop = image.copy(QRect(int(p.x) - 25, int(p.y) - 15, 51, 31));
        benchmark::DoNotOptimize(crop.constBits());
    }
}
BENCHMARK(BM_CropCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    auto& f = fixture();
    f.renderer->shown = MOImage::initWithLayerType(2, kLayers, 64, 48);
    auto made = bench::newOneVersionDocument(dir.filePath(QStringLiteral("Bench.nllibrary")), f.renderer,
                                             QStringLiteral("Layers"));
    if (!made)
        return 1;
    f.document = made->document;
    f.document->setFocusedVersion(made->version);
    const int result = nl::bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    return result;
}
