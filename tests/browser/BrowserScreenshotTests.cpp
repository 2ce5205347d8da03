// The browser bar over an album of three versions on a virtual X display (run by the
// browser_screenshots test under xvfb-run): the focus bar draws the album's image and name, and the
// item count is drawn.

#include "BrowserTestSupport.h"
#include "support/Screenshots.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

namespace nl::browser::test {
namespace {

class ScreenshotBrowser : public BrowserFixture {};

// Pixels of the rectangle (in the grab's device pixels) that differ from the colour.
int inkIn(const QImage& shot, const QRect& rect, const QColor& background) {
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += shot.pixelColor(x, y) != background;
    return ink;
}

TEST_F(ScreenshotBrowser, BarOverThreeVersions) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    auto album = build().album(QStringLiteral("Orion"));
    for (int i = 0; i < 3; ++i)
        named(QStringLiteral("M42 %1").arg(i + 1), album->implicitStack(), QStringLiteral("Light"), i);
    window->applyAppearance(app::Appearance::Light);
    QMainWindow* main = window->mainWindow();
    main->resize(1024, 700);
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    // As an import ends: the centre pane leaves the empty-library view for the gallery.
    document->postDidUpdateFolderNotification(nullptr, nullptr);
    selectFolder(album);
    ASSERT_EQ(browser->shownVersions().size(), 3u);
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));

    const QImage shot = nl::test::screenshot(*main);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("browser-bar.png")));
    const qreal ratio = main->screen()->devicePixelRatio();
    auto rectOf = [&](QWidget* widget) {
        return QRect(widget->mapTo(main, QPoint(0, 0)) * ratio, widget->size() * ratio);
    };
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
