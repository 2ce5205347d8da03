// The gallery of the centre pane: its three parts and separator lines, and the canvas moving into
// a window of its own and back.

#include "BrowserTestSupport.h"
#include "app/LibraryWindowMenus.h"
#include "browser/CanvasWindow.h"
#include "document/DocumentNotifications.h"
#include "document/NotificationCenter.h"
#include "support/RecordingAnalytics.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QMainWindow>
#include <QTest>
#include <QToolBar>

namespace nl::browser::test {
namespace {

using app::ViewType;
using nl::Persona;

class GalleryTest : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override { o.analytics = analytics; }
    void SetUp() override {
        BrowserFixture::SetUp();
        gallery = qobject_cast<GalleryViewController*>(window->galleryViewController());
        ASSERT_TRUE(gallery);
        window->mainWindow()->resize(1200, 800);
        window->mainWindow()->show();
        drain();
        analytics->clear(); // the library's own counts at opening
    }
    void TearDown() override {
        window->mainWindow()->hide();
        BrowserFixture::TearDown();
    }
    QWidget* canvasView() const { return gallery->canvas()->view(); }
    // Deletes the closed canvas windows.
    static void settle() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        drain();
    }
    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    GalleryViewController* gallery = nullptr;
};

TEST_F(GalleryTest, LoadsWithTheBrowserAloneAndShowsTheEditorOnRequest) {
    EXPECT_EQ(gallery->browser(), browser);
    EXPECT_EQ(gallery->childViewControllers().at(0), gallery->smartAlbumEditor());
    EXPECT_EQ(gallery->childViewControllers().at(2), browser);
    EXPECT_TRUE(gallery->isHiddenCanvasWindow());
    EXPECT_FALSE(gallery->isSmartAlbumShown());
    EXPECT_TRUE(gallery->horizontalLine1()->isHidden());

    gallery->showSmartAlbum();
    EXPECT_TRUE(gallery->isSmartAlbumShown());
    EXPECT_FALSE(gallery->horizontalLine1()->isHidden());
    EXPECT_FALSE(gallery->smartAlbumEditor()->view()->isHidden());
    gallery->hideSmartAlbum();
    EXPECT_FALSE(gallery->isSmartAlbumShown());
    EXPECT_TRUE(gallery->horizontalLine1()->isHidden());
    EXPECT_TRUE(gallery->smartAlbumEditor()->view()->isHidden());
}

TEST_F(GalleryTest, ShowCanvasHidesWhatIsNotAskedForAndTheLineUnlessBothShow) {
    struct Case {
        bool canvas, browser;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}, Case{false, false}}) {
        gallery->showCanvas(c.canvas, c.browser);
        const QString step = QStringLiteral("canvas %1 browser %2").arg(c.canvas).arg(c.browser);
        EXPECT_EQ(gallery->canvasContainerView()->isHidden(), !c.canvas) << step.toStdString();
        EXPECT_EQ(gallery->isHiddenCanvas(), !c.canvas) << step.toStdString();
        EXPECT_EQ(gallery->isHiddenBrowser(), !c.browser) << step.toStdString();
        EXPECT_EQ(gallery->horizontalLine2()->isHidden(), !(c.canvas && c.browser)) << step.toStdString();
    }
}

TEST_F(GalleryTest, OpeningTheCanvasWindowSwitchesOnlyTheStripToTheGrid) {
    struct Case {
        ViewType before, after;
    };
    for (const Case c : {Case{ViewType::Grid, ViewType::Grid}, Case{ViewType::List, ViewType::List},
                         Case{ViewType::Strip, ViewType::Grid}}) {
        window->setViewType(c.before);
        gallery->openCanvasWindow({});
        ASSERT_FALSE(gallery->isHiddenCanvasWindow());
        EXPECT_EQ(window->viewType(), c.after) << int(c.before);
        EXPECT_EQ(gallery->viewType(), int(c.after)) << int(c.before);
        gallery->openCanvasWindow({});
        EXPECT_EQ(window->viewType(), c.after) << "closing keeps the type";
    }
}

TEST_F(GalleryTest, TwoRoundTripsLeaveTheCanvasInItsContainerAtItsSize) {
    window->setViewType(ViewType::Strip); // the canvas container shows above the strip
    drain();
    QWidget* view = canvasView();
    ASSERT_TRUE(view);
    for (int trip = 0; trip < 2; ++trip) {
        gallery->openCanvasWindow({});
        QPointer<CanvasWindow> canvasWindow = gallery->canvasWindow();
        ASSERT_TRUE(canvasWindow);
        EXPECT_EQ(view->parentWidget(), canvasWindow->contentView());
        EXPECT_TRUE(canvasWindow->isVisible());
        EXPECT_FALSE(gallery->isHiddenCanvasWindow());
        // The container may be hidden (the grid took over), the canvas is still visible.
        EXPECT_TRUE(gallery->canvasContainerView()->isHidden());
        EXPECT_FALSE(gallery->isHiddenCanvas());
        EXPECT_EQ(canvasWindow->title(), window->mainWindow()->windowTitle());

        EXPECT_FALSE(window->menus()
                         ->toolbar()
                         ->findChild<QWidget*>(QStringLiteral("viewControlSegment2"))
                         ->isEnabled())
            << "no strip while the canvas has a window";
        gallery->openCanvasWindow({});
        settle();
        EXPECT_TRUE(window->menus()
                        ->toolbar()
                        ->findChild<QWidget*>(QStringLiteral("viewControlSegment2"))
                        ->isEnabled());
        EXPECT_FALSE(canvasWindow) << "the window is not kept";
        EXPECT_EQ(gallery->canvasWindow(), nullptr);
        EXPECT_TRUE(gallery->isHiddenCanvasWindow());
        window->setViewType(ViewType::Strip);
        drain();
        EXPECT_EQ(view->parentWidget(), gallery->canvasContainerView()) << trip;
        EXPECT_EQ(view->geometry(), gallery->canvasContainerView()->rect()) << trip;
        EXPECT_FALSE(view->isHidden());
    }
    EXPECT_EQ(analytics->texts(),
              (QStringList{"Window/Open Canvas In Window/1", "Window/Open Canvas In Window/0",
                           "Window/Open Canvas In Window/1", "Window/Open Canvas In Window/0"}));
}

TEST_F(GalleryTest, TheWindowsCloseButtonDocksTheCanvasInstead) {
    const auto focused = named(QStringLiteral("M31"), build().album(QStringLiteral("A"))->implicitStack());
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{focused})},
                   nullptr);
    drain();
    ASSERT_EQ(document->focusedVersion(), focused);

    window->sendAction("openCanvasWindow", {});
    QPointer<CanvasWindow> canvasWindow = gallery->canvasWindow();
    ASSERT_TRUE(canvasWindow);
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("M31"));
    EXPECT_FALSE(canvasWindow->close()) << "the close is refused";
    settle();
    EXPECT_FALSE(canvasWindow);
    EXPECT_TRUE(gallery->isHiddenCanvasWindow());
    EXPECT_EQ(canvasView()->parentWidget(), gallery->canvasContainerView());
}

// Close Window's keys pressed in the canvas window ask that window to close, as its close button
// does, and the library window stays open; Minimize's keys minimize the canvas window alone. So it
// is whether the canvas window is the active one or the keys reach it while the library window is
// (the pointer over it without a window manager giving it the focus).
TEST_F(GalleryTest, TheWindowKeysInTheCanvasWindowActOnItNotOnTheLibraryWindow) {
    QMainWindow* library = window->mainWindow();
    const auto keysOf = [library](const char* name) {
        for (QAction* action : library->actions())
            if (action->property(WindowController::ActionNameProperty).toByteArray() == name)
                return action->shortcuts();
        return QList<QKeySequence>();
    };
    const QList<QKeySequence> closeKeys = keysOf("performClose");
    const QList<QKeySequence> all = closeKeys + keysOf("performMiniaturize");
    ASSERT_EQ(all.size(), 2);
    for (const bool canvasActive : {true, false}) {
        for (const QKeySequence& keys : all) {
            SCOPED_TRACE(keys.toString().toStdString() +
                         (canvasActive ? " canvas active" : " library active"));
            const bool close = closeKeys.contains(keys);
            gallery->openCanvasWindow({});
            QPointer<CanvasWindow> canvasWindow = gallery->canvasWindow();
            ASSERT_TRUE(canvasWindow);
            // The window opens as the active one.
            ASSERT_TRUE(QTest::qWaitForWindowActive(canvasWindow));
            if (!canvasActive) {
                library->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(library));
            }
            QTest::keySequence(canvasWindow, keys);
            settle();
            EXPECT_TRUE(library->isVisible());
            EXPECT_FALSE(library->isMinimized());
            if (close) {
                EXPECT_FALSE(canvasWindow) << "the close request docked the canvas";
                EXPECT_TRUE(gallery->isHiddenCanvasWindow());
                EXPECT_EQ(canvasView()->parentWidget(), gallery->canvasContainerView());
            } else {
                ASSERT_TRUE(canvasWindow);
                EXPECT_TRUE(canvasWindow->isMinimized());
                gallery->openCanvasWindow({});
                settle();
            }
        }
    }
}

// On a display without a window manager a window that is only shown does not get the keys (they
// stay with the library window, whose Close Window ends the library): the canvas window opens as
// the active one.
class ScreenshotGallery : public GalleryTest {};

TEST_F(ScreenshotGallery, TheCanvasWindowOpensActiveAndItsCloseKeysDockTheCanvas) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    QMainWindow* library = window->mainWindow();
    library->activateWindow();
    ASSERT_TRUE(document::test::runUntil([&] { return QApplication::activeWindow() == library; }));
    gallery->openCanvasWindow({});
    QPointer<CanvasWindow> canvasWindow = gallery->canvasWindow();
    ASSERT_TRUE(canvasWindow);
    ASSERT_TRUE(document::test::runUntil([&] { return QApplication::activeWindow() == canvasWindow; }));
    QTest::keySequence(canvasWindow, QKeySequence(QKeySequence::Close));
    settle();
    EXPECT_FALSE(canvasWindow);
    EXPECT_EQ(canvasView()->parentWidget(), gallery->canvasContainerView());
    EXPECT_TRUE(library->isVisible());
}

TEST_F(GalleryTest, TheWindowsSubtitleFollowsTheFocusOfItsOwnDocument) {
    const auto album = build().album(QStringLiteral("A"));
    const auto m31 = named(QStringLiteral("M31"), album->implicitStack());
    const auto m42 = named(QStringLiteral("M42"), album->implicitStack());
    document->post(document::events::WillFocusVersion{document::uuidOf(m31)}, nullptr);
    drain();
    gallery->openCanvasWindow({});
    CanvasWindow* canvasWindow = gallery->canvasWindow();
    ASSERT_TRUE(canvasWindow);
    const QString title = canvasWindow->title();
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("M31"));

    document->post(document::events::WillFocusVersion{document::uuidOf(m42)}, nullptr);
    drain();
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("M42"));
    EXPECT_EQ(canvasWindow->title(), title);
    EXPECT_TRUE(canvasWindow->windowTitle().endsWith(QStringLiteral("M42")));

    // Another library's focus leaves it alone.
    document::NotificationCenter::defaultCenter().post({document::notifications::DidFocusVersionNotification,
                                                        nullptr,
                                                        {},
                                                        {{document::keys::versionUUID, m31->uuid()}}});
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("M42"));

    document->post(document::events::WillFocusVersion{QString()}, nullptr);
    drain();
    EXPECT_EQ(canvasWindow->subtitle(), QString());
    EXPECT_EQ(canvasWindow->windowTitle(), title);
    gallery->openCanvasWindow({});
    settle();
}

// A rename of the focused version retitles the window, also when undone; another version's does not.
TEST_F(GalleryTest, TheWindowsSubtitleFollowsARenameOfTheFocusedVersion) {
    const auto album = build().album(QStringLiteral("A"));
    const auto m31 = named(QStringLiteral("M31"), album->implicitStack());
    const auto m42 = named(QStringLiteral("M42"), album->implicitStack());
    document->post(document::events::WillFocusVersion{document::uuidOf(m31)}, nullptr);
    drain();
    gallery->openCanvasWindow({});
    CanvasWindow* canvasWindow = gallery->canvasWindow();
    ASSERT_TRUE(canvasWindow);
    ASSERT_EQ(canvasWindow->subtitle(), QStringLiteral("M31"));
    const auto undo = context->undoManager();
    ASSERT_TRUE(undo);
    const auto rename = [&](const std::shared_ptr<MOVersion>& version, const QString& name) {
        undo->beginUndoGrouping();
        version->setName(name);
        undo->endUndoGrouping();
        // The grid and the list post this after a rename; the window must not need it.
        document->post(document::events::WillUpdateVersions{QStringList{version->uuid()}, {}}, nullptr);
        drain();
    };
    rename(m42, QStringLiteral("Orion"));
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("M31")) << "another version's rename";
    rename(m31, QStringLiteral("Andromeda"));
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("Andromeda"));
    EXPECT_TRUE(canvasWindow->windowTitle().endsWith(QStringLiteral("Andromeda")));
    undo->undo(); // back to M31, posting nothing
    drain();
    EXPECT_EQ(m31->name(), QStringLiteral("M31"));
    EXPECT_EQ(canvasWindow->subtitle(), QStringLiteral("M31"));
    gallery->openCanvasWindow({});
    settle();
}

TEST_F(GalleryTest, WhenNothingAnswersTheCloseTheGalleryTakesTheCanvasBackAndTheWindowCloses) {
    gallery->openCanvasWindow({});
    QPointer<CanvasWindow> canvasWindow = gallery->canvasWindow();
    ASSERT_TRUE(canvasWindow);
    // The window's tree no longer holds the gallery, so the close button's action has no receiver.
    ViewController* parent = gallery->parentViewController();
    ASSERT_TRUE(parent);
    gallery->removeFromParentViewController();
    if (QWidget* focus = QApplication::focusWidget())
        focus->clearFocus(); // the focus sits in the canvas window when its close button is clicked
    ASSERT_EQ(window->targetForAction("openCanvasWindow"), nullptr);
    canvasWindow->close();
    settle();
    EXPECT_FALSE(canvasWindow);
    EXPECT_TRUE(gallery->isHiddenCanvasWindow());
    EXPECT_EQ(canvasView()->parentWidget(), gallery->canvasContainerView());
    parent->addChildViewController(gallery);

    // Without a gallery at all the window still goes.
    CanvasWindow orphan(nullptr);
    orphan.show();
    EXPECT_FALSE(orphan.close());
    EXPECT_FALSE(orphan.isVisible());
}

TEST_F(GalleryTest, TheMenuItemIsRetitledAndEnabledOnlyInTheLibraryPersona) {
    QAction item;
    const struct {
        Persona persona;
        bool open, enabled;
        const char* title;
    } cases[] = {
        {Persona::Library, false, true, "Open Canvas in New Window"},
        {Persona::Library, true, true, "Close Canvas Window"},
        {Persona::Canvas, false, false, "Open Canvas in New Window"},
        {Persona::ImageSearch, false, false, "Open Canvas in New Window"},
    };
    for (const auto& c : cases) {
        window->setPersona(c.persona);
        if (c.open)
            gallery->openCanvasWindow({});
        EXPECT_EQ(window->validate("openCanvasWindow", &item), c.enabled) << int(c.persona);
        EXPECT_EQ(item.text(), QString::fromLatin1(c.title));
        if (c.open)
            gallery->openCanvasWindow({});
        settle();
    }
}

TEST_F(GalleryTest, ClosingTheLibraryWindowTakesTheCanvasWindowWithIt) {
    gallery->openCanvasWindow({});
    QPointer<CanvasWindow> canvasWindow = gallery->canvasWindow();
    ASSERT_TRUE(canvasWindow);
    window->windowWillClose();
    settle();
    EXPECT_FALSE(canvasWindow);
}

} // namespace
} // namespace nl::browser::test
