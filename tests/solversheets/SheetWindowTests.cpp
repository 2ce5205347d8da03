// The local plate-solver sheet with three hints and its options over a library window, on a
// virtual X display (run by the solversheets_screenshots test under xvfb-run), and the installed
// factory opening either sheet over the window.

#include "SheetTestSupport.h"
#include "app/LibraryWindowController.h"
#include "solversheets/Install.h"
#include "solversheets/PlateSolverWindowController.h"
#include "solversheets/RemotePlateSolverWindowController.h"
#include "support/LibraryWindowScreenshots.h"
#include "widgets/NLASearchField.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>
#include <QTableView>
#include <QTest>

namespace nl::solversheets::test {
namespace {

class ScreenshotSheet : public SheetFixture {};

// Opens the local sheet over a real library window and checks its placement by geometry and its
// table and scale field by the pixels of a screenshot.
TEST_F(ScreenshotSheet, LocalSheetWithThreeHintsAndItsOptions) {
    // Placement and drawing are checked on an X display, so on any other Qt platform the test is
    // skipped, not failed.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the solversheets_screenshots test)";
    }
    // The document is made here and not with open(), because open() sets no window controller
    // factory and the sheet needs a library window to lie over.
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    o.plateSolverService = NLWPlateSolverService::make(CatalogContainer::ContainerList{});
    document = makeDocument(QStringLiteral("Shot.nllibrary"), o);
    ASSERT_TRUE(document);
    context = document->managedObjectContext();
    auto* window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
    ASSERT_TRUE(window);
    QMainWindow* main = nl::test::showLibraryWindow(*window);
    ASSERT_TRUE(main);

    // Two versions with stored positions account for two of the three hints expected below; the
    // typed coordinates add the third.
    auto a = version(QStringLiteral("M 42 light"), 83.82, -5.39);
    auto b = version(QStringLiteral("M 31 light"), 10.68, 41.27);
    // Saved before the sheet is made, which is expected to come up with the fixed scale and its
    // options showing.
    defaults->setBool(false, LocalSolverSettings::autoPixelScaleKey);
    defaults->setDouble(2.06, LocalSolverSettings::pixelScaleKey);
    SheetEnvironment e = environment();
    e.window = window;
    // The sheet is given a pointer to this list, so the list has to stay in scope for as long as
    // the sheet is used.
    CatalogContainer::ContainerList noCatalogs;
    auto* sheet = new PlateSolverWindowController(e, {a->uuid(), b->uuid()}, false, {&noCatalogs, {}});
    sheet->open();
    // Hours, minutes and seconds, then degrees: (5 + 35/60 + 17/3600) × 15 is about 83.82 and -(5
    // + 23/60 + 28/3600) about -5.39, nearly the place of the first version. It still has to count
    // as a hint of its own.
    sheet->searchField()->setText(QStringLiteral("5 35 17 -5 23 28"));
    sheet->findObject();
    // The text is parsed asynchronously, so the hints are counted only once parsing has ended.
    ASSERT_TRUE(runUntil([&] { return !sheet->isParsing(); }));
    ASSERT_EQ(sheet->hints().size(), 3u);
    // The screenshot needs a window that is exposed and has come to rest; taken earlier, it could
    // miss parts of the drawing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(nl::test::waitUntilSettled(*sheet));

    // Its place: in front of the library window, within its frame.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), main);
    // The centre is tested and not the whole frame, so a sheet that reaches beyond the window's
    // edge still passes.
    EXPECT_TRUE(main->frameGeometry().contains(sheet->frameGeometry().center()));
    EXPECT_TRUE(main->frameGeometry().intersects(sheet->frameGeometry()));

    const QImage shot = nl::test::screenshot(*sheet);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("plate-solver-sheet.png")));
    // Widgets measure in logical pixels and the screenshot in device pixels. At a ratio of 2, a
    // rectangle at (10, 20) of 100 × 30 becomes one at (20, 40) of 200 × 60.
    const qreal ratio = sheet->screen()->devicePixelRatio();
    auto rectOf = [&](QWidget* widget, QRect rect) {
        return QRect(widget->mapTo(sheet, rect.topLeft()) * ratio, rect.size() * ratio);
    };

    // Three row bands: each row draws its text, and the rows alternate their background.
    QTableView* table = sheet->tableView();
    // visualRect() is relative to the viewport, not to the table, so the cells are mapped from the
    // viewport; otherwise the header's height would be lost.
    QWidget* viewport = table->viewport();
    std::vector<QColor> bands;
    for (int row = 0; row < 3; ++row) {
        const QRect cell = rectOf(viewport, table->visualRect(table->model()->index(row, 0)));
        ASSERT_TRUE(shot.rect().contains(cell)) << row;
        // One pixel in from the left edge at mid-height is taken as the row's background; pixels
        // of another colour in the cell then count as text.
        const QColor band = shot.pixelColor(cell.left() + 1, cell.center().y());
        bands.push_back(band);
        int ink = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                ink += shot.pixelColor(x, y) != band;
        EXPECT_GT(ink, 20) << "row " << row << " draws its right ascension";
    }
    EXPECT_NE(bands[0], bands[1]);
    EXPECT_EQ(bands[0], bands[2]);
    // A strip just under the third row. A fourth row would have the background of the second, so
    // finding that colour here would mean that one is drawn.
    const QRect below = rectOf(viewport, QRect(0, table->visualRect(table->model()->index(2, 0)).bottom() + 4,
                                               viewport->width(), 4));
    EXPECT_NE(shot.pixelColor(below.left() + 1, below.top()), bands[1]) << "no fourth row";

    // The options box is shown (a fixed scale was saved) with the typed scale.
    QGroupBox* box = sheet->optionsBox();
    ASSERT_TRUE(box->isVisible());
    EXPECT_TRUE(shot.rect().contains(rectOf(box, box->rect())));
    EXPECT_EQ(sheet->pixelScaleField()->text(), QStringLiteral("2.06"));
    EXPECT_TRUE(sheet->pixelScaleField()->isEnabled());
    const QRect field = rectOf(sheet->pixelScaleField(), sheet->pixelScaleField()->rect());
    const QColor fieldBase = sheet->pixelScaleField()->palette().color(QPalette::Base);
    int ink = 0;
    // Three pixels are left out on each side, so that the field's frame is not counted as text.
    for (int y = field.top() + 3; y < field.bottom() - 3; ++y)
        for (int x = field.left() + 3; x < field.right() - 3; ++x)
            ink += shot.pixelColor(x, y) != fieldBase;
    EXPECT_GT(ink, 10) << "the scale is drawn";
    sheet->cancel();
}

} // namespace
} // namespace nl::solversheets::test

namespace nl::solversheets::test {
namespace {

// The pane registry is shared by the whole process, so it is emptied after each test; otherwise
// the installed factory would stay for the tests that follow.
class InstalledSheets : public SheetFixture {
protected:
    void TearDown() override {
        app::PaneRegistry::shared().clear();
        SheetFixture::TearDown();
    }
};

TEST_F(InstalledSheets, TheFactoryOpensEitherSheetOverTheLibraryWindow) {
    // Emptied first, so that a factory found below can only come from installSheets().
    app::PaneRegistry::shared().clear();
    installSheets();
    // A reference into the registry, which therefore must not be cleared while the factory is in
    // use.
    const auto& factory = app::PaneRegistry::shared().solverSheetFactory();
    ASSERT_TRUE(factory);
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    document = makeDocument(QStringLiteral("Factory.nllibrary"), o);
    ASSERT_TRUE(document);
    context = document->managedObjectContext();
    auto* window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
    ASSERT_TRUE(window);
    auto a = version(QStringLiteral("A"), 20, 30);
    auto solved = version(QStringLiteral("solved"), 20, 30);
    // Having any solution text is what sets this version apart from the other, which has the same
    // position. Both are requested, but the sheets are expected to list just the unsolved one.
    solved->setWcs(QStringLiteral("SIMPLE  = T"));

    for (const bool blind : {false, true}) {
        SCOPED_TRACE(blind ? "blind" : "local");
        app::SolverSheetRequest request;
        request.document = document;
        request.versions = {a, solved};
        request.blind = blind;
        request.apiKey = blind ? QStringLiteral("key") : QString();
        factory(request);
        // The test takes nothing back from the factory, so it looks for the sheet among the
        // window's visible dialogs. The sheet of the first pass must be gone by the second, or it
        // could be found instead.
        QDialog* sheet = nullptr;
        for (auto* dialog : window->mainWindow()->findChildren<QDialog*>())
            if (dialog->isVisible())
                sheet = dialog;
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        // The blind request has to give the remote sheet and the other one the local sheet; a
        // sheet of the wrong class makes the cast null and ends the test.
        if (blind) {
            auto* remote = qobject_cast<RemotePlateSolverWindowController*>(sheet);
            ASSERT_TRUE(remote);
            EXPECT_EQ(remote->versionUUIDs(), QStringList({a->uuid()}));
            remote->cancel();
        } else {
            auto* local = qobject_cast<PlateSolverWindowController*>(sheet);
            ASSERT_TRUE(local);
            EXPECT_EQ(local->versionUUIDs(), QStringList({a->uuid()}));
            local->cancel();
        }
        drain();
        EXPECT_FALSE(sheet->isVisible() && window->mainWindow()->findChildren<QDialog*>().contains(sheet));
    }
}

} // namespace
} // namespace nl::solversheets::test
