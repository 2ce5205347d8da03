// The inspector panes of the canvas. Layer and channel panes: one reload (the rows rebuilt from
// the render engine's image, the property controls set, the table laid out and painted) for a
// 16-layer colour image and for its three channels, against a QTableView over a
// QStandardItemModel rebuilt with the same cells (icons, a thumbnail picture, the names) and
// painted the same way: the least such a table costs.
//
//   bench_panes [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "canvas/panes/ChannelViewController.h"
#include "canvas/panes/LayerViewController.h"
#include "canvas/panes/PaneTable.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "widgets/SharedViews.h"

#include <QApplication>
#include <QImage>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

namespace {

using namespace nl;
using document::LibraryDocument;

constexpr int kLayers = 16;

// Hands out one image for every version and renders nothing.
class ImageRenderer final : public VersionRenderer {
public:
    std::shared_ptr<MOImage> shown;
    QVariantMap renderOptions(const std::shared_ptr<MOVersion>&) override { return {}; }
    void sync(const std::shared_ptr<MOVersion>&, const QVariantMap&) override {}
    void remove(const std::shared_ptr<MOVersion>&) override {}
    void image(const std::shared_ptr<MOVersion>&, ImageCompletion completion) override {
        dispatch::Queue::main()->async([completion = std::move(completion), i = shown] { completion(i); });
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>&) override {
        return shown;
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override {
        return shown;
    }
    void closeExceptImageVersions(const VersionSet&) override {}
    double fractionCompleted() override { return 1.0; }
    void cancel() override {}
    void terminate() override {}
};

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
    return new canvas::LayerViewController(document, nullptr);
}
template <>
canvas::ChannelViewController* makePane(std::shared_ptr<document::LibraryDocument> document) {
    return new canvas::ChannelViewController(document, [] {});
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

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    auto& f = fixture();
    f.renderer->shown = MOImage::initWithLayerType(2, kLayers, 64, 48);
    LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString()); // ignores every call
    options.trackMemoryPressure = false;
    const auto renderer = f.renderer;
    options.renderEngineFactory = [renderer](const auto&) { return renderer; };
    auto made = LibraryDocument::newDocument(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
    if (!made)
        return 1;
    f.document = *made;
    const auto context = f.document->managedObjectContext();
    auto master = contextops::newObject<MOMaster>(context);
    auto version = contextops::newObject<MOVersion>(context);
    version->setMaster(master);
    version->setVersionNumber(1);
    version->setName(QStringLiteral("Layers"));
    f.document->setFocusedVersion(version);
    const int result = nl::bench::runBenchmarks(argc, argv);
    f.document->closeAndWait();
    return result;
}
