// A new library's window on a virtual X display (run by the app_screenshots test under xvfb-run):
// 1280×800, grabbed from the screen and checked for its size, the menu and toolbar rows and the
// empty-library view against the sidebar's background.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"
#include "support/Screenshots.h"

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace nl::app {
namespace {

class Screenshot : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
        DocumentFixture::SetUp();
    }
    // The library window of a new library of that name in the light appearance, shown at
    // 1280 x 800 and exposed; null when any of that fails.
    std::shared_ptr<LibraryWindowController> showLibraryWindow(const QString& name) {
        auto o = options();
        o.windowControllerFactory = LibraryWindowController::factory();
        m_document = makeDocument(name, o);
        if (!m_document)
            return nullptr;
        auto controller =
            std::dynamic_pointer_cast<LibraryWindowController>(m_document->mainWindowController());
        if (!controller)
            return nullptr;
        controller->applyAppearance(Appearance::Light);
        controller->mainWindow()->resize(1280, 800);
        controller->showWindow();
        return QTest::qWaitForWindowExposed(controller->mainWindow()) ? controller : nullptr;
    }

    std::shared_ptr<document::LibraryDocument> m_document;
};

TEST_F(Screenshot, NewLibraryWindow) {
    auto controller = showLibraryWindow(QStringLiteral("Andromeda.nllibrary"));
    ASSERT_TRUE(controller);
    QMainWindow* window = controller->mainWindow();
    ASSERT_TRUE(nl::test::waitUntilSettled(*window));

    QScreen* screen = window->screen();
    const QImage shot = nl::test::screenshot(*window);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("library-window.png")));
    const qreal ratio = screen->devicePixelRatio();
    ASSERT_EQ(shot.size(), QSize(1280, 800) * ratio);

    // The menu row on top, then the toolbar, then the content.
    QMenuBar* menus = window->menuBar();
    QToolBar* toolbar = controller->menus()->toolbar();
    ASSERT_TRUE(menus->isVisible());
    ASSERT_TRUE(toolbar->isVisible());
    EXPECT_EQ(menus->geometry().top(), 0);
    EXPECT_GT(menus->height(), 10);
    EXPECT_GE(toolbar->geometry().top(), menus->geometry().bottom());
    EXPECT_GT(toolbar->height(), 16);
    // Every item fits at this width: the search field at the end is on the toolbar, not in its
    // overflow menu.
    QWidget* search = controller->searchField();
    EXPECT_TRUE(search->isVisible());
    EXPECT_LE(search->mapTo(window, QPoint(search->width(), 0)).x(), window->width());
    const int contentTop = window->centralWidget()->geometry().top();
    EXPECT_GE(contentTop, toolbar->geometry().bottom());

    // The menu row shows its titles: some pixels of the File title differ from the bar's fill.
    const QRect fileTitle = menus->actionGeometry(menus->actions().first());
    const QColor barFill = shot.pixelColor(QPoint(menus->width() - 5, menus->height() / 2) * ratio);
    int titleInk = 0;
    for (int y = fileTitle.top(); y <= fileTitle.bottom(); ++y)
        for (int x = fileTitle.left(); x <= fileTitle.right(); ++x)
            titleInk += shot.pixelColor(QPoint(x, y) * ratio) != barFill;
    EXPECT_GT(titleInk, 10) << "the File title is drawn";

    // The centre shows the empty-library view, drawn in the base colour, unlike the sidebar.
    auto* center = controller->centerViewController();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::EmptyLibrary);
    QWidget* emptyView = center->stack()->currentWidget();
    QWidget* sidebar = controller->sidebarViewController()->view();
    const QPoint emptyCorner = emptyView->mapTo(window, QPoint(8, 8));
    const QPoint sidebarCorner = sidebar->mapTo(window, QPoint(8, sidebar->height() - 8));
    const QColor emptyColor = shot.pixelColor(emptyCorner * ratio);
    const QColor sidebarColor = shot.pixelColor(sidebarCorner * ratio);
    EXPECT_EQ(emptyColor, window->palette().color(QPalette::Base));
    EXPECT_EQ(sidebarColor, window->palette().color(QPalette::Window));
    EXPECT_NE(emptyColor, sidebarColor);
    // Its title text is drawn in the middle of the view.
    const QPoint middle = emptyView->mapTo(window, QPoint(emptyView->width() / 2, emptyView->height() / 2));
    int textInk = 0;
    for (int y = middle.y() - 40; y < middle.y() + 40; ++y)
        for (int x = middle.x() - 120; x < middle.x() + 120; ++x)
            textInk += shot.pixelColor(QPoint(x, y) * ratio) != emptyColor;
    EXPECT_GT(textInk, 50) << "the empty-library message is drawn";
    controller->hideWindow();
}

// The activity popover under a real window system: a popup right below its toolbar button that
// comes off as a tool window of the same size.
TEST_F(Screenshot, ActivityPopoverBelowItsButton) {
    auto controller = showLibraryWindow(QStringLiteral("Pleiades.nllibrary"));
    ASSERT_TRUE(controller);
    QMainWindow* window = controller->mainWindow();

    auto* button = controller->menus()->toolbar()->findChild<QToolButton*>(QStringLiteral("activityButton"));
    ASSERT_TRUE(button);
    button->click();
    DetachablePopover* popover = controller->popover(Pane::Activity);
    ASSERT_TRUE(popover && popover->isShown());
    QWidget* frame = popover->frame();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
    ASSERT_TRUE(nl::test::waitUntilSettled(*frame));
    QScreen* screen = frame->screen();
    const qreal ratio = screen->devicePixelRatio();
    const QImage shot = nl::test::screenshot(*frame);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("activity-popover.png")));
    ASSERT_EQ(shot.size(), frame->size() * ratio);

    // Right below the button, centred on it (unless the screen's edge pushed it).
    const QRect buttonRect(button->mapToGlobal(QPoint(0, 0)), button->size());
    const QRect frameRect = frame->frameGeometry();
    EXPECT_GE(frameRect.top(), buttonRect.bottom());
    EXPECT_LE(frameRect.top() - buttonRect.bottom(), 12);
    EXPECT_LE(std::abs(frameRect.center().x() - buttonRect.center().x()), 2);
    // The header's title is drawn: pixels of its row differ from the background.
    const QColor background = shot.pixelColor(QPoint(frame->width() / 2, frame->height() - 4) * ratio);
    int ink = 0;
    for (int y = 4; y < 26; ++y)
        for (int x = 4; x < 80; ++x)
            ink += shot.pixelColor(QPoint(x, y) * ratio) != background;
    EXPECT_GT(ink, 20) << "the title \"Activity\" is drawn";

    const QSize size = frame->size();
    popover->detachButton()->click();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
    ASSERT_TRUE(nl::test::waitUntilSettled(*frame));
    EXPECT_EQ(frame->windowType(), Qt::Tool);
    EXPECT_EQ(frame->size(), size);
    const QImage detached = nl::test::screenshot(*frame);
    EXPECT_TRUE(nl::test::keepScreenshot(detached, QStringLiteral("activity-popover-detached.png")));
    ASSERT_EQ(detached.size(), size * ratio);
    // The window's own title names it now: the header row is blank.
    int headerInk = 0;
    for (int y = 4; y < 26; ++y)
        for (int x = 4; x < 80; ++x)
            headerInk += detached.pixelColor(QPoint(x, y) * ratio) != background;
    EXPECT_EQ(headerInk, 0);
    popover->close();

    // The report window beside it: its own window, showing its content (the placeholder's name).
    controller->showReport({});
    QWidget* report = controller->reportWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(report));
    ASSERT_TRUE(nl::test::waitUntilSettled(*report));
    const QImage reportShot = nl::test::screenshot(*report);
    EXPECT_TRUE(nl::test::keepScreenshot(reportShot, QStringLiteral("report-window.png")));
    ASSERT_EQ(reportShot.size(), QSize(720, 520) * ratio);
    const QColor reportBackground = reportShot.pixelColor(QPoint(8, 8) * ratio);
    int reportInk = 0;
    for (int y = 240; y < 280; ++y)
        for (int x = 260; x < 460; ++x)
            reportInk += reportShot.pixelColor(QPoint(x, y) * ratio) != reportBackground;
    EXPECT_GT(reportInk, 20) << "the report pane is drawn in the middle";
    controller->showReport({});
    EXPECT_FALSE(report->isVisible());
    controller->hideWindow();
}

} // namespace
} // namespace nl::app
