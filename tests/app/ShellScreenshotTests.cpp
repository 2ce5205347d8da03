// The shell's windows on a virtual X display (run by the app_screenshots test under xvfb-run):
// the welcome window, the preferences window with its panes and the real start on a sample
// library, each grabbed from the screen and checked.

#include "SampleLibrary.h"
#include "ShellTestSupport.h"
#include "app/Application.h"
#include "app/ApplicationDefaults.h"
#include "app/CatalogsPreferences.h"
#include "app/ConsoleWindow.h"
#include "app/GeneralPreferences.h"
#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"
#include "app/WelcomeWindow.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "support/Screenshots.h"

#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSlider>
#include <QTabWidget>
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
        EXPECT_TRUE(nl::test::waitUntilSettled(*window));
        QScreen* screen = window->screen();
        const QImage shot = nl::test::screenshot(*window);
        EXPECT_TRUE(nl::test::keepScreenshot(shot, name + QStringLiteral(".png")));
        EXPECT_EQ(shot.size(), window->size() * screen->devicePixelRatio());
        return shot;
    }
    ApplicationDelegate::Options launchOptions() const {
        ApplicationDelegate::Options options;
        options.stateFilePath = path(QStringLiteral("Saved State.plist"));
        options.untitledFolder = path(QStringLiteral("Untitled"));
        return options;
    }
    // Launches the program on a new sample library of `frames` frames: the library once open, or
    // null.
    std::shared_ptr<document::LibraryDocument> launchOnSample(ApplicationDelegate& delegate, int frames) {
        const QString package = path(QStringLiteral("Sample.nllibrary"));
        if (!samplelibrary::createLibraryOfFrames(package, frames))
            return nullptr;
        std::shared_ptr<document::LibraryDocument> opened;
        const QMetaObject::Connection connection = QObject::connect(
            &delegate, &ApplicationDelegate::documentOpened,
            [&](const std::shared_ptr<document::LibraryDocument>& document) { opened = document; });
        delegate.applicationWillFinishLaunching(Qt::NoModifier);
        delegate.applicationDidFinishLaunching({package});
        waitFor([&] { return opened != nullptr; }, 30s);
        QObject::disconnect(connection);
        return opened;
    }
    // Pixels of a widget's area (or of a part of it) that differ from the colour at its corner.
    static int ink(const QImage& shot, QWidget* window, QWidget* widget, QRect part = {}) {
        if (part.isNull())
            part = widget->rect();
        const QRect area(widget->mapTo(window, part.topLeft()), part.size());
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
    for (QWidget* button :
         {static_cast<QWidget*>(welcome.newButton()), static_cast<QWidget*>(welcome.openButton()),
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

// A download half done at limit 17.
class HalfDoneDownload final : public CatalogDownloads {
public:
    HalfDoneDownload() { running->setCompletedUnitCount(2); }
    int gdr2MagnitudeLimit() const override { return 17; }
    bool setGDR2MagnitudeLimit(int) override { return true; }
    bool reset() override { return true; }
    std::shared_ptr<Progress> progress() const override { return running; }
    QString statusMessage() const override { return QStringLiteral("Downloading gdr2_17.kcat"); }
    std::shared_ptr<Progress> running = Progress::makeDiscrete(4);
};

// A key store that cannot be reached.
class UnreachableKeyStore final : public RemoteAPIKeyStore {
public:
    Expected<std::optional<QString>> apiKey(const QUrl&) override { return fail(); }
    Expected<void> setAPIKey(const QUrl&, const QString&) override { return fail(); }
    Expected<void> removeAPIKey(const QUrl&) override { return fail(); }

private:
    static std::unexpected<Error> fail() {
        return std::unexpected(Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("No secret service")));
    }
};

// Pixels of a widget's area in a reddish warning colour.
int warningInk(const QImage& shot, QWidget* window, QWidget* widget) {
    const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    const qreal ratio = window->devicePixelRatio();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(QPoint(x, y) * ratio);
            count += c.red() > c.green() + 60 && c.red() > c.blue() + 60;
        }
    return count;
}

TEST_F(ScreenshotShell, CatalogsPane) {
    PreferencesWindow preferences;
    auto* pane = new CatalogsPreferencesViewController(std::make_shared<HalfDoneDownload>(), [] {});
    preferences.addPane(pane, QStringLiteral("Catalogs"));
    preferences.resize(520, 560);
    preferences.tabs()->setCurrentWidget(pane);
    preferences.show();
    pane->limitSlider()->setValue(19); // a change that costs disk space
    pane->updateProgressIndicator();
    const QImage shot = grab(&preferences, QStringLiteral("preferences-catalogs"));

    for (QWidget* control : std::initializer_list<QWidget*>{
             pane->limitSlider(), pane->limitTextField(), pane->limitButton(), pane->usageTextField(),
             pane->progressIndicator(), pane->stopButton(), pane->statusTextField(),
             pane->resetTrainingButton()}) {
        SCOPED_TRACE(control->metaObject()->className());
        ASSERT_TRUE(control->isVisible());
        EXPECT_GT(control->width(), 8);
        EXPECT_GT(ink(shot, &preferences, control), 30) << "drawn and distinct from the pane's background";
    }
    EXPECT_TRUE(pane->limitButton()->isEnabled());
    EXPECT_EQ(pane->usageTextField()->text(), QStringLiteral("6 GB download"));

    // The bar is half filled: its left quarter is coloured unlike its right quarter.
    QProgressBar* bar = pane->progressIndicator();
    EXPECT_EQ(bar->value(), 500);
    const QPoint origin = bar->mapTo(&preferences, QPoint(0, 0));
    const qreal ratio = preferences.devicePixelRatio();
    const int y = origin.y() + bar->height() / 2;
    const QColor left = shot.pixelColor(QPoint(origin.x() + bar->width() / 4, y) * ratio);
    const QColor right = shot.pixelColor(QPoint(origin.x() + 3 * bar->width() / 4, y) * ratio);
    EXPECT_NE(left, right) << "the bar shows half its length filled";
}

TEST_F(ScreenshotShell, AccountsPane) {
    const QUrl solver(QStringLiteral("https://solver.example.org/api/"));
    auto keys = RemoteAPIKeyStore::makeInMemory();
    ASSERT_TRUE(keys->setAPIKey(solver, QStringLiteral("key-of-ada")).has_value());
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "secret store reachable" : "no secret store");
        AccountsPreferencesViewController::Options options;
        options.keyStore = reachable ? keys : std::make_shared<UnreachableKeyStore>();
        options.remoteSolverSite = solver;
        options.esoSite = QUrl(QStringLiteral("https://portal.example.org"));
        options.loginName = QStringLiteral("ada");
        PreferencesWindow preferences;
        auto* pane = new AccountsPreferencesViewController(options);
        preferences.addPane(pane, QStringLiteral("Accounts"));
        preferences.resize(520, 360);
        preferences.tabs()->setCurrentWidget(pane);
        preferences.show();
        ASSERT_TRUE(waitFor([&] { return !pane->isBusy(); })) << "the store's answers";
        pane->esoUserTextField()->setText(QStringLiteral("ada"));
        pane->esoPasswordTextField()->setText(QStringLiteral("secret"));
        const QImage shot = grab(&preferences, reachable ? QStringLiteral("preferences-accounts")
                                                         : QStringLiteral("preferences-accounts-no-store"));

        // Each field is drawn with its text (the key and password as dots), beside its label.
        for (QLineEdit* field :
             {pane->apiKeyTextField(), pane->esoUserTextField(), pane->esoPasswordTextField()}) {
            SCOPED_TRACE(field->objectName().toStdString());
            ASSERT_TRUE(field->isVisible());
            EXPECT_GT(field->width(), 100);
            const int text = ink(shot, &preferences, field, field->rect().adjusted(4, 4, -4, -4));
            if (field->text().isEmpty())
                EXPECT_EQ(text, 0) << "an empty field";
            else
                EXPECT_GT(text, 20) << "the field's text is drawn";
        }
        EXPECT_EQ(pane->apiKeyTextField()->text(), reachable ? QStringLiteral("key-of-ada") : QString());
        EXPECT_GT(ink(shot, &preferences, pane), 1500) << "labels and fields are drawn";

        // Without a secret store the warning is shown in its colour; with one there is none.
        EXPECT_EQ(pane->warningLabel()->isVisible(), !reachable);
        EXPECT_EQ(warningInk(shot, &preferences, pane) > 40, !reachable);
    }
}

TEST_F(ScreenshotShell, StartOnASampleLibrary) {
    ApplicationDelegate delegate(launchOptions());
    const auto opened = launchOnSample(delegate, 2);
    ASSERT_TRUE(opened);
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
    // Six menus, their titles drawn.
    QMenuBar* menus = window->menuBar();
    ASSERT_EQ(menus->actions().size(), 6);
    EXPECT_GT(ink(shot, window, menus), 100);
    // The toolbar and the panes are drawn.
    EXPECT_GT(ink(shot, window, controller->menus()->toolbar()), 100);
    EXPECT_GT(ink(shot, window, window->centralWidget()), 100);
    delegate.applicationWillTerminate();
    EXPECT_TRUE(opened->isClosed());
}

// On a display without a window manager a window that is only shown does not get the keys: they
// stay with the library window, whose Close Window ends the library. The windows the menus open
// come up as the active one, so Close Window's keys close them and the library window stays.
TEST_F(ScreenshotShell, WindowsOpenedFromTheMenusTakeTheKeys) {
    ApplicationDelegate delegate(launchOptions());
    const auto opened = launchOnSample(delegate, 1);
    ASSERT_TRUE(opened);
    auto* controller = delegate.documentController()->windowControllerOf(opened);
    ASSERT_TRUE(controller);
    QMainWindow* library = controller->mainWindow();
    const struct {
        const char* name;
        std::function<QWidget*()> open;
    } windows[] = {
        {"preferences",
         [&]() -> QWidget* {
             delegate.showPreferences();
             return delegate.preferencesWindow();
         }},
        {"welcome",
         [&]() -> QWidget* {
             delegate.showWelcome();
             return delegate.welcomeWindow();
         }},
        {"console",
         [&]() -> QWidget* {
             delegate.showConsole();
             return delegate.consoleWindow();
         }},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(w.name);
        library->activateWindow();
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == library; }));
        QWidget* window = w.open();
        ASSERT_TRUE(window);
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == window; }));
        QTest::keySequence(window, QKeySequence(QKeySequence::Close));
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(library->isVisible());
    }
    delegate.applicationWillTerminate();
    EXPECT_TRUE(opened->isClosed());
}

} // namespace
} // namespace nl::app::test
