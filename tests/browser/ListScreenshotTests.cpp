// The list of twenty versions on a virtual X display (run by the browser_screenshots test under
// xvfb-run): the header row with its titles, the sort indicator over the date column only, and
// the selected (and focused) row drawn as one band across the list in the darker selection colour.

#include "BrowserTestSupport.h"
#include "browser/ColumnTable.h"
#include "browser/OutlineBrowserController.h"
#include "browser/VersionListModel.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

class ScreenshotList : public BrowserFixture {};

TEST_F(ScreenshotList, TwentyVersionsWithHeaderAndSelection) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    auto album = build().album(QStringLiteral("Orion"));
    for (int i = 0; i < 20; ++i) {
        auto version =
            named(QStringLiteral("M42 %1").arg(i + 1), album->implicitStack(), QStringLiteral("Light"), i);
        version->setExposureDuration(300);
        version->setRating(i % 6);
        version->setGain(100 + i);
    }
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    selectFolder(album);
    window->setViewType(app::ViewType::List);
    ASSERT_EQ(browser->viewType(), 1);
    ASSERT_EQ(browser->shownVersions().size(), 20u);
    const auto selected = browser->shownVersions()[2];
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{selected})},
                   nullptr);
    drain();
    ASSERT_EQ(document->focusedVersion(), selected);
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("browser-list.png")));
    const qreal ratio = main->screen()->devicePixelRatio();
    OutlineBrowserController* list = browser->outlineBrowserController();
    QTreeView* view = list->outlineView();
    QHeaderView* header = view->header();
    auto onScreen = [&](QWidget* widget, const QRect& rect) {
        return QRect(widget->mapTo(main, rect.topLeft()) * ratio, rect.size() * ratio);
    };
    auto count = [&](const QRect& area, auto&& test) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += test(shot.pixelColor(x, y));
        return n;
    };
    auto dark = [](const QColor& c) { return c.lightness() < 110; };

    // The header row shows: the date column's title is drawn in dark text on the header.
    ASSERT_TRUE(header->isVisible());
    ASSERT_GT(header->height(), 10);
    const int date = list->columnOfType(ExposureDateColumn);
    const QRect dateSection(header->sectionViewportPosition(date), 0, header->sectionSize(date),
                            header->height());
    EXPECT_GT(count(onScreen(header->viewport(), dateSection), dark), 20);

    // The sort indicator: ink at the right end of the date column's section (the titles are short
    // and drawn from the left), none at the right end of the name column's.
    auto arrowArea = [&](int column) {
        const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
        return onScreen(header->viewport(), QRect(right - 22, 3, 18, header->height() - 6));
    };
    const int name = list->columnOfType(NameColumn);
    ASSERT_EQ(header->sortIndicatorSection(), date);
    const QRect dateArrow = arrowArea(date);
    const QRect nameArrow = arrowArea(name);
    ASSERT_FALSE(dateArrow.isEmpty());
    const QColor headerBackground =
        shot.pixelColor(onScreen(header->viewport(), QRect(dateSection.left() + 2, 2, 1, 1)).topLeft());
    auto ink = [&](const QColor& c) { return std::abs(c.lightness() - headerBackground.lightness()) > 40; };
    EXPECT_GT(count(dateArrow, ink), 3) << "the indicator over the sort column";
    EXPECT_EQ(count(nameArrow, ink), 0)
        << "no indicator over the name column " << nameArrow.x() << "," << nameArrow.y();

    // The selected row is one band across every column in the selection colour darkened by a
    // fifth (it is the focused version); the row below is not.
    const QColor accent = view->palette().color(QPalette::Active, QPalette::Highlight);
    const QColor darker =
        QColor::fromRgbF(accent.redF() * 0.8f, accent.greenF() * 0.8f, accent.blueF() * 0.8f);
    auto near = [](const QColor& target, int tolerance) {
        return [=](const QColor& c) {
            return std::abs(c.red() - target.red()) <= tolerance &&
                   std::abs(c.green() - target.green()) <= tolerance &&
                   std::abs(c.blue() - target.blue()) <= tolerance;
        };
    };
    const int row = browser->versionModel()->rowOfUuid(selected->uuid());
    const int last = list->model()->columnCount() - 1;
    const QRect first = view->visualRect(list->model()->index(row, 0));
    const QRect end = view->visualRect(list->model()->index(row, last));
    const int width = std::min(end.right(), view->viewport()->width() - 1);
    const QRect band = onScreen(view->viewport(), QRect(0, first.center().y(), width, 1));
    EXPECT_GT(count(band, near(darker, 14)), band.width() * 6 / 10) << darker.name().toStdString();
    const QRect below = band.translated(0, first.height() * ratio);
    EXPECT_LT(count(below, near(darker, 40)), below.width() / 20);
}

} // namespace
} // namespace nl::browser::test
