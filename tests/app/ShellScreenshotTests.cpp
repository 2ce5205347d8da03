// The shell's windows on a virtual X display (run by the app_screenshots test under xvfb-run):
// the welcome window, the preferences window and the real start on a sample library, each grabbed
// from the screen and checked.

#include "ShellTestSupport.h"

#include "SampleLibrary.h"
#include "app/Application.h"
#include "app/ApplicationDefaults.h"
#include "app/GeneralPreferences.h"
#include "app/LibraryWindowController.h"
#include "app/WelcomeWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QComboBox>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QToolBar>

namespace nl::app::test {
namespace {

class ScreenshotShell : public ShellFixture {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
        ShellFixture::SetUp();
        defaults::registerDefaults(*defaults());
    }
    // The window as the screen shows it, saved beside the other screenshots.
    QImage grab(QWidget* window, const QString& name) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        QTest::qWait(300);
        QScreen* screen = window->screen();
        const QImage shot = screen->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QString folder = qEnvironmentVariable("NL_SCREENSHOT_DIR", QDir::tempPath());
        QDir().mkpath(folder);
        EXPECT_TRUE(shot.save(folder + u'/' + name + QStringLiteral(".png")));
        EXPECT_EQ(shot.size(), window->size() * screen->devicePixelRatio());
        return shot;
    }
    // Pixels of a widget's area that differ from the colour at its corner.
    static int ink(const QImage& shot, QWidget* window, QWidget* widget) {
        const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
        const qreal ratio = window->devicePixelRatio();
        const QColor fill = shot.pixelColor(area.topLeft() * ratio + QPoint(1, 1));
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += shot.pixelColor(QPoint(x, y) * ratio) != fill;
        return count;
    }
};

TEST_F(ScreenshotShell, WelcomeWindow) {
    WelcomeWindow welcome(nullptr);
    welcome.show();
    const QImage shot = grab(&welcome, QStringLiteral("welcome-window"));
    // Its buttons are drawn with their titles, the analytics question is asked.
    for (QWidget* button : {static_cast<QWidget*>(welcome.newButton()), static_cast<QWidget*>(welcome.openButton()),
                            static_cast<QWidget*>(welcome.quitButton())}) {
        ASSERT_TRUE(button->isVisible());
        EXPECT_GT(ink(shot, &welcome, button), 40) << button->objectName().toStdString();
    }
    EXPECT_TRUE(welcome.analyticsButton()->isVisible());
    EXPECT_GT(ink(shot, &welcome, welcome.recentPopUpButton()), 40);
}

TEST_F(ScreenshotShell, PreferencesWindow) {
    PreferencesWindow preferences;
    preferences.resize(520, 560);
    preferences.show();
    const QImage shot = grab(&preferences, QStringLiteral("preferences-window"));
    EXPECT_EQ(preferences.windowTitle(), QStringLiteral("General"));
    GeneralPreferencesViewController* pane = preferences.generalPane();
    EXPECT_TRUE(pane->isVisible());
    EXPECT_TRUE(pane->relaunchLabel()->isHidden());
    EXPECT_GT(ink(shot, &preferences, pane->appearancePopUpButton()), 40);
    EXPECT_GT(ink(shot, &preferences, pane), 2000) << "the pane's rows are drawn";
}

TEST_F(ScreenshotShell, StartOnASampleLibrary) {
    const QString package = path(QStringLiteral("Sample.nllibrary"));
    ASSERT_TRUE(samplelibrary::createSampleLibrary(package, 2));
    ApplicationDelegate::Options options;
    options.stateFilePath = path(QStringLiteral("Saved State.plist"));
    options.untitledFolder = path(QStringLiteral("Untitled"));
    ApplicationDelegate delegate(options);
    std::shared_ptr<document::LibraryDocument> opened;
    QObject::connect(&delegate, &ApplicationDelegate::documentOpened,
                     [&](const std::shared_ptr<document::LibraryDocument>& document) { opened = document; });
    delegate.applicationWillFinishLaunching(Qt::NoModifier);
    delegate.applicationDidFinishLaunching({package});
    ASSERT_TRUE(waitFor([&] { return opened != nullptr; }, 30s));
    auto* controller = delegate.documentController()->windowControllerOf(opened);
    ASSERT_TRUE(controller);
    QMainWindow* window = controller->mainWindow();
    window->resize(1200, 760);
    const QImage shot = grab(window, QStringLiteral("start-on-sample-library"));

    // One window: the library's (given paths, no welcome window).
    int visible = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        visible += top->isVisible() && top->isWindow() && !qobject_cast<QMenu*>(top);
    EXPECT_EQ(visible, 1);
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("Sample (Nightloom ")));
    // Five menus, their titles drawn.
    QMenuBar* menus = window->menuBar();
    ASSERT_EQ(menus->actions().size(), 5);
    EXPECT_GT(ink(shot, window, menus), 100);
    // The toolbar and the panes are drawn.
    EXPECT_GT(ink(shot, window, controller->toolbar()), 100);
    EXPECT_GT(ink(shot, window, window->centralWidget()), 100);
    delegate.applicationWillTerminate();
    EXPECT_TRUE(opened->isClosed());
}

} // namespace
} // namespace nl::app::test
