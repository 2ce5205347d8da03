// The browser bar over an album of three versions on a virtual X display (run by the
// browser_screenshots test under xvfb-run): the focus bar draws the album's image and name, and the
// item count is drawn.

#include "BrowserTestSupport.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

namespace nl::browser::test {
namespace {

using nl::test::inkIn;

class ScreenshotBrowser : public BrowserFixture {};

TEST_F(ScreenshotBrowser, BarOverThreeVersions) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    auto album = build().album(QStringLiteral("Orion"));
    for (int i = 0; i < 3; ++i)
        named(QStringLiteral("M42 %1").arg(i + 1), album->implicitStack(), QStringLiteral("Light"), i);
    QMainWindow* main = nl::test::showLibraryWindow(*window);
    ASSERT_TRUE(main);
    // As an import ends: the centre pane leaves the empty-library view for the gallery.
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    selectFolder(album);
    ASSERT_EQ(browser->shownVersions().size(), 3u);
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("browser-bar.png")));
    auto rectOf = [&](QWidget* widget) { return nl::test::rectInShot(*main, *widget); };
    auto background = [&](QWidget* widget) { return widget->palette().color(widget->backgroundRole()); };

    QLabel* image = browser->focusImageView();
    ASSERT_TRUE(image->isVisible());
    EXPECT_GT(inkIn(shot, rectOf(image), background(image)), 20) << "the focus image is drawn";
    EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("Orion"));
    EXPECT_GT(inkIn(shot, rectOf(browser->focusSelection()), background(browser->focusSelection())), 20);

    QLabel* label = browser->selectionLabel();
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("3 items"));
    EXPECT_GT(inkIn(shot, rectOf(label), background(label)), 20) << "the item count is drawn";
}

} // namespace
} // namespace nl::browser::test
