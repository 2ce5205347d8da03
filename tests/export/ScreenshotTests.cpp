// Screenshot of the integration report window (under xvfb-run, by the export_screenshots test).

#include "document/DocumentTestSupport.h"
#include "export/Install.h"
#include "export/ReportViewController.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "platform/UserDefaults.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTableView>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

// Fills a library with a few exposures, opens its report window on a real X display and checks one
// screenshot for ink where the table says its cells are. The fixture swaps two process-wide
// states, the standard defaults and the pane registry, before the library is made, and puts the
// defaults back at the end. The test adds its frames before it asks for the report and waits for
// the window to settle before the grab, since every later ink count reads that same picture.
class Screenshot : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        // Asked before anything is set up, so a skipped run makes no library. GoogleTest still
        // calls TearDown after a skip here.
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "needs a real display (run by the export_screenshots test)";
        DocumentFixture::SetUp();
        UserDefaults::setStandard(m_defaults);
        app::PaneRegistry::shared().clear();
        installPanes();
    }
    void TearDown() override {
        // The base closes down first, while the in-memory defaults still are the standard ones, so
        // that anything written meanwhile stays out of the user's settings.
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
        UserDefaults::setStandard(m_previous);
    }
    // Read when the fixture is constructed, before SetUp replaces the standard defaults.
    std::shared_ptr<UserDefaults> m_previous = UserDefaults::standard();
    std::shared_ptr<UserDefaults> m_defaults = UserDefaults::makeInMemory();
};

// The report window of a library with three objects: a row each, and a column per filter.
TEST_F(Screenshot, ReportWindowShowsARowPerObject) {
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    auto library = makeDocument(QStringLiteral("Report.nllibrary"), o);
    ASSERT_TRUE(library);
    auto* window = dynamic_cast<app::LibraryWindowController*>(library->mainWindowController().get());
    ASSERT_TRUE(window);
    test::LibraryBuilder build(library->managedObjectContext());
    // M 31 comes twice with different filters, so four frames give three rows and three filter
    // columns.
    const struct {
        const char* object;
        const char* filter;
        double seconds;
    } frames[] = {{"M 31", "L", 300}, {"M 31", "R", 120}, {"M 42", "Ha", 600}, {"NGC 7000", "Ha", 3600}};
    for (const auto& frame : frames) {
        auto version = build.version();
        version->setObjectName(frame.object);
        version->setFilterName(frame.filter);
        version->setExposureDuration(frame.seconds);
    }
    ASSERT_TRUE(test::showLibraryWindow(*window));
    window->showReport({});
    QWidget* reportWindow = window->reportWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(reportWindow));
    ASSERT_TRUE(test::waitUntilSettled(*reportWindow));
    const QImage shot = test::screenshot(*reportWindow);
    EXPECT_TRUE(test::keepScreenshot(shot, QStringLiteral("report-window.png")));

    auto* report = dynamic_cast<ReportViewController*>(window->reportViewController());
    ASSERT_TRUE(report);
    QTableView* table = report->tableView();
    const qreal ratio = reportWindow->screen()->devicePixelRatio();
    const QColor background = table->viewport()->palette().color(QPalette::Base);
    const QPoint viewport = table->viewport()->mapTo(reportWindow, QPoint(0, 0));
    // From the viewport's logical coordinates to the picture's device pixels, 2 px inside the cell
    // to keep clear of grid lines. At ratio 2 with the viewport at (10, 40), a 100 × 20 cell at
    // (0, 30) becomes 192 × 32 at (24, 144).
    const auto cellInShot = [&](int row, int column) {
        const QRect cell = table->visualRect(table->model()->index(row, column)).adjusted(2, 2, -2, -2);
        return QRect((cell.topLeft() + viewport) * ratio, cell.size() * ratio);
    };
    // Three rows of names and totals, drawn; the row below them empty.
    ASSERT_EQ(table->model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_GT(test::inkIn(shot, cellInShot(row, 0), background), 10) << "name of row " << row;
        EXPECT_GT(test::inkIn(shot, cellInShot(row, 1), background), 10) << "total of row " << row;
    }
    const int rowHeight = table->rowHeight(0);
    // Already in device pixels, hence the row height times the ratio.
    const QRect below = cellInShot(2, 0).translated(0, int(rowHeight * ratio));
    EXPECT_EQ(test::inkIn(shot, below, table->viewport()->palette().color(QPalette::Base)), 0);
    // A column per filter: "Ha", "L", "R" after the name and the total, titled in the header.
    ASSERT_EQ(table->model()->columnCount(), 5);
    QHeaderView* header = table->horizontalHeader();
    const QPoint headerAt = header->viewport()->mapTo(reportWindow, QPoint(0, 0));
    const QRect haHeader(QPoint(header->sectionViewportPosition(2) + 4, 3) + headerAt,
                         QSize(header->sectionSize(2) - 8, header->height() - 6));
    // Sampled from the picture just inside the title's rectangle, as a style need not paint
    // headers in the palette's base colour.
    const QColor headerBackground = shot.pixelColor((haHeader.topLeft() + QPoint(1, 1)) * ratio);
    EXPECT_GT(test::inkIn(shot, QRect(haHeader.topLeft() * ratio, haHeader.size() * ratio), headerBackground),
              10)
        << "the filter column's title is drawn";
    EXPECT_GT(test::inkIn(shot, cellInShot(1, 2), background), 10) << "M 42's Ha time";
    window->showReport({});
    window->hideWindow();
}

} // namespace
} // namespace nl::exporting
