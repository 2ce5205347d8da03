// The library window in the image-search persona on a virtual X display (run by the
// archive_ui_screenshots test under xvfb-run), grabbed from the screen: three result rows, one of
// them already in the library. The table's header is drawn, and that row's text in the link
// colour.

#include "ArchiveUITestSupport.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>

#include <gtest/gtest.h>

namespace nl::archive::test {
namespace {

// The pixels of the rectangle near the colour (each channel within 40).
int pixelsNear(const QImage& shot, const QRect& rect, const QColor& colour) {
    int count = 0;
    const QRect inside = rect.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) < 40 && std::abs(pixel.green() - colour.green()) < 40 &&
                std::abs(pixel.blue() - colour.blue()) < 40)
                ++count;
        }
    return count;
}

TEST_F(ArchiveSearchFixture, ScreenshotResultsWithALibraryRow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the archive_ui_screenshots test)";
    }
    QLocale::setDefault(QLocale::c());
    libraryImage(6, QStringLiteral("hst-held"));
    auto row = [](const QString& name, const QString& dataId, int year) {
        ArchiveRow r = resultRow(HSTSearchType, name, dataId, utc(year));
        r.sourceId = 6;
        r.rightAscension = 10.68;
        r.declination = 41.27;
        r.size = QSizeF(4096, 4096);
        r.pixelScaleSize = QSizeF(0.05 / 3600, 0.05 / 3600);
        r.filterName = QStringLiteral("F814W");
        r.cameraName = QStringLiteral("ACS/WFC");
        r.previewURL = QStringLiteral("https://example.org/") + dataId + QStringLiteral(".jpg");
        return r;
    };
    searchWith({{HSTSearchType,
                 {row("ANDROMEDA-FIELD-1", "hst-new-1", 2023), row("ANDROMEDA-FIELD-2", "hst-held", 2022),
                  row("ANDROMEDA-FIELD-3", "hst-new-3", 2021)}},
                {LocalSearchType, {}},
                {DSSSearchType, {}}});
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1400, 800});
    ASSERT_TRUE(main);
    drain();
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));
    ASSERT_TRUE(pane->tableView()->isVisible());
    ASSERT_EQ(pane->tableView()->model()->rowCount(), 3);

    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("archive-search-three-rows.png"));
    QHeaderView* header = pane->tableView()->horizontalHeader();
    const QColor headerBackground = header->palette().color(QPalette::Button);
    EXPECT_GT(nl::test::inkIn(shot, nl::test::rectInShot(*main, *header), headerBackground), 100)
        << "the header is not drawn";

    // Row 1 (2022) is the library's: its name cell has link-coloured text, the others' do not.
    const QColor link = pane->tableView()->palette().color(QPalette::Link);
    const int nameColumn = ArchiveResultModel::columnOfIdentifier(QStringLiteral("name"));
    auto nameCell = [&](int r) {
        const QRect cell = pane->tableView()->visualRect(pane->tableView()->model()->index(r, nameColumn));
        return cell.translated(pane->tableView()->viewport()->mapTo(main, QPoint(0, 0)));
    };
    EXPECT_GT(pixelsNear(shot, nameCell(1), link), 15) << "the library row is not in the link colour";
    EXPECT_LT(pixelsNear(shot, nameCell(0), link), 5);
}

} // namespace
} // namespace nl::archive::test
