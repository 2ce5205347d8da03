// The browser's list over about 100,000 shown versions of a generated library, offscreen, in a
// headless library window whose renderer renders nothing:
//
// - ListResort/0 and /1: a header's sort through the browser, by name (the locale's collation)
//   and by exposure duration, from the date order: the versions already fetched sorted again,
//   the model's reset and the list's update of its sort indicator and selection.
// - ListRefetch/0 and /1: the same sorts through a full reload (fetch, sort, model, the list's
//   reload), what a sort costs when the library changed since the last fetch.
// - ListReload: the list's reload alone.
// - ListPaint: one viewport of the list (1200 x 800) painted, the badges already complete.
//
// Beside them in the same run, the baseline: a QTreeView with uniform row heights over a
// QStandardItemModel holding the same texts of the same ten columns, sorted with
// QStandardItemModel::sort (the name as text, the duration as a number in the sort role), and
// one viewport of it painted. Compare the ratios, not the times.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "OffscreenApplication.h"
#include "browser/BrowserController.h"
#include "browser/CellFormatter.h"
#include "browser/ColumnTable.h"
#include "browser/Install.h"
#include "browser/OutlineBrowserController.h"
#include "browser/VersionListModel.h"
#include "document/LibraryDocument.h"
#include "model/MOVersion.h"

#include <QHeaderView>
#include <QImage>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;

constexpr int kMasters = 100'000;
const QSize ViewSize(1200, 800);
constexpr int SortRole = Qt::UserRole + 1;

struct Fixture {
    std::shared_ptr<LibraryDocument> document;
    browser::BrowserController* browser = nullptr;
    browser::OutlineBrowserController* list = nullptr;
    QStandardItemModel* baseline = nullptr;
    QTreeView* baselineView = nullptr;
    std::vector<int> columns; // the list's column types, the date first
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void paint(QWidget* viewport, QImage& target) {
    viewport->render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
}

// The column of the sort: the name or the duration.
int sortType(std::int64_t arg) {
    return arg == 0 ? int(browser::NameColumn) : 8;
}

void ListResort(benchmark::State& state) {
    auto& f = fixture();
    const int type = sortType(state.range(0));
    std::size_t shown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.browser->sortBrowserByColumnType(browser::ExposureDateColumn);
        state.ResumeTiming();
        f.browser->sortBrowserByColumnType(type);
        shown = f.browser->shownVersions().size();
    }
    state.counters["shown"] = double(shown);
}
BENCHMARK(ListResort)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(3);

void ListRefetch(benchmark::State& state) {
    auto& f = fixture();
    const int type = sortType(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        f.browser->sortBrowserByColumnType(browser::ExposureDateColumn);
        state.ResumeTiming();
        f.browser->sortBrowserByColumnType(type, false);
        f.browser->reloadData();
    }
}
BENCHMARK(ListRefetch)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(3);

// The list's own share of a resort: its reload after the browser's (formatter, columns,
// selection).
void ListReload(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state)
        f.list->reloadData();
}
BENCHMARK(ListReload)->Unit(benchmark::kMillisecond)->MinTime(1);

void BaselineResort(benchmark::State& state) {
    auto& f = fixture();
    const int column = state.range(0) == 0 ? 2 : 4; // name, duration in the baseline's columns
    for (auto _ : state) {
        state.PauseTiming();
        f.baseline->setSortRole(Qt::DisplayRole);
        f.baseline->sort(0, Qt::DescendingOrder);
        state.ResumeTiming();
        f.baseline->setSortRole(state.range(0) == 0 ? int(Qt::DisplayRole) : SortRole);
        f.baseline->sort(column, Qt::DescendingOrder);
    }
}
BENCHMARK(BaselineResort)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MinTime(3);

void ListPaint(benchmark::State& state) {
    auto& f = fixture();
    QWidget* viewport = f.list->outlineView()->viewport();
    QImage target(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    paint(viewport, target); // the badges asked for
    bench::serveEvents();
    for (auto _ : state)
        paint(viewport, target);
}
BENCHMARK(ListPaint)->Unit(benchmark::kMicrosecond)->MinTime(3);

void BaselinePaint(benchmark::State& state) {
    auto& f = fixture();
    QWidget* viewport = f.baselineView->viewport();
    QImage target(viewport->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state)
        paint(viewport, target);
}
BENCHMARK(BaselinePaint)->Unit(benchmark::kMicrosecond)->MinTime(3);

// The list shows ten columns: date, weight (hidden), badges, name, object, duration, ISO, offset,
// gain, temperature.
void limitColumns(browser::BrowserController& browser) {
    const std::vector<int> kept{7, 5, 1, 0, 36, 8, 28, 29, 30, 13};
    browser::ColumnStates states = browser.columnStates();
    for (int type = 0; type < browser::ColumnCount; ++type)
        states.setVisibleColumn(type, std::ranges::find(kept, type) != kept.end());
}

void buildBaseline(Fixture& f) {
    const auto& versions = f.browser->shownVersions();
    const browser::CellFormatter cells;
    f.baseline = new QStandardItemModel(int(versions.size()), int(f.columns.size()));
    for (int column = 0; column < int(f.columns.size()); ++column)
        f.baseline->setHeaderData(column, Qt::Horizontal, browser::columnName(f.columns[column]));
    for (int row = 0; row < int(versions.size()); ++row) {
        const MOVersion& version = *versions[row];
        for (int column = 0; column < int(f.columns.size()); ++column) {
            const int type = f.columns[column];
            auto* item = new QStandardItem(column == 0 ? browser::CellFormatter::dateText(version)
                                                       : cells.text(version, type));
            item->setTextAlignment(browser::CellFormatter::alignment(type));
            if (type == 8)
                item->setData(version.exposureDuration(), SortRole);
            f.baseline->setItem(row, column, item);
        }
    }
    f.baselineView = new QTreeView;
    f.baselineView->setUniformRowHeights(true);
    f.baselineView->setRootIsDecorated(false);
    f.baselineView->setIndentation(0);
    f.baselineView->setAlternatingRowColors(true);
    f.baselineView->setModel(f.baseline);
    for (int column = 0; column < int(f.columns.size()); ++column)
        f.baselineView->header()->resizeSection(column, f.list->outlineView()->header()->sectionSize(column));
    f.baselineView->setColumnHidden(1, true); // the weight column, hidden as in the list
    f.baselineView->resize(ViewSize);
    f.baselineView->show();
}

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    QTemporaryDir dir;
    const QString store = bench::generateLibrary(
        dir.path(), bench::LibraryShape{.masters = kMasters, .albums = 100, .stacks = 0, .tags = 0});
    if (store.isEmpty())
        return 1;
    browser::installPanes();
    auto& f = fixture();
    f.document = bench::openInLibraryWindow(dir.filePath(QStringLiteral("Bench.nllibrary")),
                                            bench::idleDocumentOptions());
    f.browser = f.document ? bench::browserPane(bench::libraryWindow(*f.document)) : nullptr;
    if (!f.browser)
        return 1;
    f.list = f.browser->outlineBrowserController();
    bench::serveEvents();
    limitColumns(*f.browser);
    f.browser->setViewType(1);
    // The list alone at the viewport's size, as the window would show it.
    QTreeView* view = f.list->outlineView();
    view->setParent(nullptr);
    view->resize(ViewSize);
    view->show();
    f.browser->sortBrowserByColumnType(browser::ExposureDateColumn);
    bench::serveEvents();
    f.columns = f.list->columnTypes();
    if (f.browser->shownVersions().size() < std::size_t(kMasters) || f.columns.size() != 10)
        return 1;
    buildBaseline(f);
    bench::serveEvents();
    const int result = nl::bench::runBenchmarks(argc, argv);
    delete f.baselineView;
    delete f.baseline;
    f.document->closeAndWait();
    return result;
}
