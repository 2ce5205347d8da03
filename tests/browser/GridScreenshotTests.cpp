// The thumbnail grid of twelve versions on a virtual X display (run by the browser_screenshots
// test under xvfb-run): each cell draws its thumbnail with white badges in the bottom-right
// corner, and the selected cell its border in the selection colour.

#include "BrowserTestSupport.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/ImageBrowserController.h"
#include "browser/VersionDragModel.h"
#include "browser/VersionListModel.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

class DarkThumbnails : public ThumbnailSource {
public:
    void requestThumbnail(const std::shared_ptr<MOVersion>&, std::function<void(QImage)> deliver) override {
        QImage image(QSize(256, 171), QImage::Format_RGB32);
        image.fill(QColor(20, 30, 60));
        QTimer::singleShot(0, [deliver = std::move(deliver), image] { deliver(image); });
    }
};

class ScreenshotGrid : public BrowserFixture {};

TEST_F(ScreenshotGrid, TwelveVersionsWithBadges) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    ThumbnailCache::shared().clear();
    auto album = build().album(QStringLiteral("Orion"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 12; ++i) {
        auto version =
            named(QStringLiteral("M42 %1").arg(i + 1), album->implicitStack(), QStringLiteral("Light"), i);
        version->setWeight(0.5);
        version->setLocked(i % 2 == 0);
        version->setRating(i % 6);
        versions.push_back(version);
    }
    ImageBrowserController* grid = browser->imageBrowserController();
    grid->setThumbnailSource(std::make_shared<DarkThumbnails>());
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    selectFolder(album);
    ASSERT_EQ(browser->shownVersions().size(), 12u);
    const auto selected = browser->shownVersions()[1];
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{selected})},
                   nullptr);
    drain();
    // Every thumbnail and every late badge in before the picture is taken.
    ASSERT_TRUE(document::test::runUntil([&] {
        for (const auto& version : versions) {
            const auto entry = ThumbnailCache::shared().entry(version->uuid());
            if (!entry || !entry->extended)
                return false;
        }
        return true;
    }));
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("browser-grid.png")));
    const qreal ratio = main->screen()->devicePixelRatio();
    NLACollectionView* view = grid->collectionView();
    auto onScreen = [&](const QRect& rect) {
        return QRect(view->viewport()->mapTo(main, rect.topLeft()) * ratio, rect.size() * ratio);
    };
    auto isWhite = [](const QColor& c) { return c.red() > 235 && c.green() > 235 && c.blue() > 235; };

    for (int row : {0, 5, 11}) {
        const QRect cell = view->visualRect(grid->model()->index(row, 0));
        ASSERT_FALSE(cell.isEmpty()) << row;
        const auto entry = ThumbnailCache::shared().entry(browser->versionModel()->version(row)->uuid());
        const QRect image = BrowserCollectionViewItem::imageRectOfCell(cell, entry->overlay.size());
        const QRect corner = onScreen(QRect(image.right() - 15, image.bottom() - 15, 16, 16));
        int white = 0;
        for (int y = corner.top(); y <= corner.bottom(); ++y)
            for (int x = corner.left(); x <= corner.right(); ++x)
                white += isWhite(shot.pixelColor(x, y));
        EXPECT_GT(white, 8) << "a white badge in the bottom-right corner of cell " << row;
        // The top-left corner of the thumbnail holds no badge.
        const QRect free = onScreen(QRect(image.left() + 20, image.top() + 20, 16, 16));
        int ink = 0;
        for (int y = free.top(); y <= free.bottom(); ++y)
            for (int x = free.left(); x <= free.right(); ++x)
                ink += isWhite(shot.pixelColor(x, y));
        EXPECT_EQ(ink, 0) << row;
    }

    // The selected cell's border is drawn in the selection colour; the others have none.
    const QColor accent = view->palette().color(QPalette::Active, QPalette::Highlight);
    auto near = [&](const QColor& c) {
        return std::abs(c.red() - accent.red()) < 40 && std::abs(c.green() - accent.green()) < 40 &&
               std::abs(c.blue() - accent.blue()) < 40;
    };
    const QRect selectedCell = view->visualRect(grid->model()->index(1, 0));
    const QPoint border = onScreen(QRect(selectedCell.left() + 3, selectedCell.center().y(), 1, 1)).topLeft();
    EXPECT_TRUE(near(shot.pixelColor(border))) << shot.pixelColor(border).name().toStdString();
    const QRect plainCell = view->visualRect(grid->model()->index(2, 0));
    const QPoint none = onScreen(QRect(plainCell.left() + 3, plainCell.center().y(), 1, 1)).topLeft();
    EXPECT_FALSE(near(shot.pixelColor(none))) << shot.pixelColor(none).name().toStdString();
}

} // namespace
} // namespace nl::browser::test
