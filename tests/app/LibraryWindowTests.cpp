// The library window over a real new library with document and service doubles: menus routed by
// name, the title, the setters' notifications, command validation, the restorable state, the
// split layout, the centre pane and the empty-library indicators, quitting and alerts.

#include "../document/DocumentTestSupport.h"
#include "app/Application.h"
#include "app/DocumentActionTarget.h"
#include "app/LibraryDocumentController.h"
#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"
#include "app/MessageBoxAlertPresenter.h"
#include "app/Preferences.h"
#include "document/DocumentActions.h"
#include "document/DocumentNotifications.h"
#include "document/ImportService.h"
#include "model/ContextOperations.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "support/RecordingAnalytics.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

namespace nl::app {
namespace {

using document::test::BusRecorder;
using document::test::BusyService;
using document::test::drain;
using nl::test::LibraryBuilder;
using nl::test::RecordingAnalytics;
namespace notifications = document::notifications;

// Builds real library documents through the base fixture and hands out their window controllers.
// The download service and the analytics recorder are shared by all windows of one test, so a
// service set active here is active for each of them.
class LibraryWindowTest : public document::test::DocumentFixture {
protected:
    // Returns null when the document or its controller could not be made, so callers assert on the
    // result first. The document is passed out only when asked for. Without preferences the window
    // keeps the system's appearance, as the appearance test checks.
    std::shared_ptr<LibraryWindowController>
    makeWindow(std::shared_ptr<document::LibraryDocument>* out = nullptr,
               const Preferences* preferences = nullptr) {
        auto o = options();
        o.windowControllerFactory = LibraryWindowController::factory(PaneRegistry::shared(), preferences);
        o.downloadService = downloadService;
        o.shortVersion = QStringLiteral("1.2");
        // The counter starts at 0 for each test, so the first library is Lib0 and the second Lib1.
        // The title checks below rely on these names.
        auto doc = makeDocument(QStringLiteral("Lib%1.nllibrary").arg(m_made++), o);
        if (!doc)
            return nullptr;
        if (out)
            *out = doc;
        // Another kind of controller gives null here. The recorder is attached only after the
        // window has been built, so usage events are recorded from this point on and none from the
        // construction.
        auto controller = std::dynamic_pointer_cast<LibraryWindowController>(doc->mainWindowController());
        if (controller)
            controller->analytics = analytics;
        return controller;
    }
    // Gives the menu's items in order, with "-" for a separator and an empty name for an item that
    // is not routed, so that a test can compare positions as well as names.
    static QList<QByteArray> routedNames(QMenu* menu) {
        QList<QByteArray> names;
        for (QAction* a : menu->actions())
            names << (a->isSeparator() ? QByteArray("-")
                                       : a->property(WindowController::ActionNameProperty).toByteArray());
        return names;
    }
    // Looks at the menu's direct items only and returns the first match. A negative tag accepts
    // any item of that name; otherwise the item's data decides, which tells apart items that share
    // one action, such as the personas under "togglePersona". Null if there is none.
    static QAction* itemFor(QMenu* menu, const QByteArray& name, int tag = -1) {
        for (QAction* a : menu->actions())
            if (a->property(WindowController::ActionNameProperty).toByteArray() == name &&
                (tag < 0 || a->data().toInt() == tag))
                return a;
        return nullptr;
    }
    // findChild searches the whole object tree below the menu bar, so this finds nested menus such
    // as "Insert Time Stamp" as well as the top-level ones.
    static QMenu* menuNamed(LibraryWindowController& c, const QString& name) {
        return c.mainWindow()->menuBar()->findChild<QMenu*>(name);
    }
    std::shared_ptr<BusyService> downloadService = std::make_shared<BusyService>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    int m_made = 0;
};

TEST_F(LibraryWindowTest, EveryRoutedActionHasAResponderAndTitleNamesTheVersion) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    QStringList titles;
    for (QAction* a : controller->mainWindow()->menuBar()->actions())
        titles << a->menu()->objectName();
    // Compared as a whole list, so a menu that is added, dropped or moved fails here.
    EXPECT_EQ(titles, (QStringList{"File", "Edit", "View", "Image", "Window", "Help"}));
    // Every routed item of the menus (submenus too) and of the toolbar names an action that one of
    // the program's responders has: the window, its split, the document's target, the
    // application. The rest are the commands of the panes later libraries install (Panes.h).
    const QMetaObject* responders[] = {
        &LibraryWindowController::staticMetaObject, &MainSplitViewController::staticMetaObject,
        &DocumentActionTarget::staticMetaObject, &Application::staticMetaObject};
    // Names routed by the menus that none of the responders above answers. The loop at the end
    // checks the lists in both directions: a name missing here fails as unanswered, and one that a
    // responder takes over has to be removed.
    const QSet<QByteArray> panesCommands{"newAlbum",
                                         "newSmartAlbum",
                                         "exportVersions",
                                         "exportMasterVersions",
                                         "exportManagedMaster",
                                         "exportAsMovie",
                                         "saveDocumentToPDF",
                                         "printDocument",
                                         "cut",
                                         "copy",
                                         "paste",
                                         "deleteSelection",
                                         "selectAll",
                                         "zoomCanvas",
                                         "showInverted",
                                         "openCanvasWindow",
                                         "wcsMatch",
                                         "blindWCSMatch",
                                         "showInspector"};
    // The canvas's own commands in the View menu, and the browser's view commands there.
    const QSet<QByteArray> canvasCommands{"navigateCanvas",
                                          "toggleCanvasHeader",
                                          "resetLayerUserInfo",
                                          "toggleBrowserColumn",
                                          "toggleBrowserSubtitle",
                                          "sortBrowserByColumn",
                                          "selectBrowserSortDirection",
                                          "toggleSortDirection",
                                          "filterBrowserByImageType",
                                          "showMatchedVersions",
                                          "showUnmatchedVersions",
                                          "showAcceptedVersions",
                                          "showRejectedVersions",
                                          "focusBrowser",
                                          "unfocusBrowser",
                                          "selectPickVersion",
                                          "selectAllStackVersions",
                                          "selectStackMasterVersion"};
    // The source-folder navigator's commands in the File menu.
    const QSet<QByteArray> sourceFolderCommands{"addSourceFolder",          "removeSourceFolder",
                                                "watchSourceFolder",        "importSourceFolderImages",
                                                "showSourceFolderInFinder", "locateMissingSourceFolder"};
    // The library navigator's folder commands in the File menu.
    const QSet<QByteArray> folderCommands{"editFolder",
                                          "duplicateFolder",
                                          "moveToTrash",
                                          "moveToArchive",
                                          "putBack",
                                          "emptyTrash",
                                          "deleteRejectedMasters",
                                          "addToFavorites",
                                          "removeFromFavorites",
                                          "editFolderNote",
                                          "attachFolderFile",
                                          "toggleFolderLock"};
    // The Image menu holds the browser's commands on versions, every one a pane's.
    QSet<QByteArray> browserCommands;
    // The Image menu's names are collected from the menu itself instead of being listed, so a new
    // command there needs no change here. It is still caught below if one of the window's own
    // responders answers it too.
    QList<QMenu*> imageMenus{controller->mainWindow()->menuBar()->findChild<QMenu*>(QStringLiteral("Image"))};
    ASSERT_TRUE(imageMenus.front());
    // Walks the menu tree level by level: each menu is taken off the front and its submenus go to
    // the back. The inner loop runs over the taken menu's own action list, so adding to the queue
    // meanwhile does not disturb it.
    while (!imageMenus.isEmpty())
        for (QAction* a : imageMenus.takeFirst()->actions()) {
            if (a->menu())
                imageMenus << a->menu();
            if (const QByteArray name = a->property(WindowController::ActionNameProperty).toByteArray();
                !name.isEmpty())
                browserCommands.insert(name);
        }
    // A lower bound, so that a walk that found nothing cannot make the later checks pass with
    // nothing to check.
    EXPECT_GE(browserCommands.size(), 30);
    QList<QAction*> items = controller->menus()->toolbar()->findChildren<QAction*>();
    QList<QMenu*> menus;
    for (QAction* a : controller->mainWindow()->menuBar()->actions())
        menus << a->menu();
    // The same walk over the entire menu bar, this time keeping every action, on top of the
    // toolbar's actions already in the list.
    while (!menus.isEmpty()) {
        QMenu* menu = menus.takeFirst();
        for (QAction* a : menu->actions()) {
            if (a->menu())
                menus << a->menu();
            items << a;
        }
    }
    // A set, because the same command often sits both in a menu and in the toolbar, and items with
    // different tags share one name.
    QSet<QByteArray> routed;
    for (QAction* a : items)
        if (const QByteArray name = a->property(WindowController::ActionNameProperty).toByteArray();
            !name.isEmpty())
            routed.insert(name);
    EXPECT_GE(routed.size(), 35) << "the menus and the toolbar route their items by name";
    for (const QByteArray& name : routed) {
        // Routing goes by method name with one QVariant argument, so "togglePersona" is looked up
        // as "togglePersona(QVariant)". A method with another parameter list, or one not known to
        // the meta-object, does not count as an answer.
        const QByteArray signature = QMetaObject::normalizedSignature(name + "(QVariant)");
        const bool answered = std::ranges::any_of(responders, [&](const QMetaObject* meta) {
            return meta->indexOfMethod(signature.constData()) >= 0;
        });
        // Exactly one of the two must hold for each name. Neither means a dead menu item; both
        // means that a list above is out of date.
        const bool pane = panesCommands.contains(name) || canvasCommands.contains(name) ||
                          browserCommands.contains(name) || sourceFolderCommands.contains(name) ||
                          folderCommands.contains(name);
        EXPECT_TRUE(answered || pane) << name.constData() << " has no responder";
        EXPECT_FALSE(answered && pane) << name.constData() << " is no pane's any more";
    }

    EXPECT_EQ(controller->mainWindow()->windowTitle(), QStringLiteral("Lib0 (Nightloom 1.2)"));
    // A static switch that concerns every window of the process, so it is turned off again below
    // before other tests compare titles.
    LibraryWindowController::setAlternateLaunch(true);
    EXPECT_EQ(controller->windowTitleForDocumentDisplayName(QStringLiteral("Sky")),
              QStringLiteral("Sky (Nightloom 1.2) [Alternate Mode]"));
    LibraryWindowController::setAlternateLaunch(false);
}

TEST_F(LibraryWindowTest, SettersPostTheirNotificationsAndPersonaDrivesTheSidebar) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    auto* split = controller->mainSplitViewController();
    struct Case {
        Persona persona;
        bool sidebarCollapsed;
    };
    // Canvas stands at both ends, so the sidebar is seen collapsing, opening and collapsing again,
    // and not just in one direction.
    for (const Case& c : {Case{Persona::Canvas, true}, Case{Persona::Library, false},
                          Case{Persona::ImageSearch, false}, Case{Persona::Canvas, true}}) {
        // A new recorder for each case, so the expected count is 1 each time instead of adding up
        // over the loop.
        BusRecorder bus;
        controller->setPersona(c.persona);
        drain();
        EXPECT_EQ(controller->persona(), c.persona);
        EXPECT_EQ(split->isSidebarCollapsed(), c.sidebarCollapsed) << "persona " << int(c.persona);
        EXPECT_EQ(bus.named(notifications::DidChangePersonaNotification).size(), 1u)
            << "persona " << int(c.persona);
    }
    BusRecorder bus;
    controller->setViewType(ViewType::Strip);
    controller->setNavigatorType(NavigatorType::Tags);
    drain();
    EXPECT_EQ(bus.named(notifications::DidChangeViewNotification).size(), 1u);
    EXPECT_EQ(bus.named(notifications::DidChangeNavigatorNotification).size(), 1u);
    EXPECT_EQ(controller->viewType(), ViewType::Strip);
    EXPECT_EQ(controller->navigatorType(), NavigatorType::Tags);

    // The probe posts its notification, from the window, only when its values change, restoration
    // included (the magnifier reloads with the new radii).
    const QVariantMap wide{{QStringLiteral("apertureRadius"), 8.0}, {QStringLiteral("annulusGap"), 2.0}};
    // Runs one change under a recorder of its own, lets the queued work finish and returns how
    // many probe notifications came. Along the way it checks that each was posted by this window.
    const auto probePosts = [&](const std::function<void()>& change) {
        BusRecorder recorder;
        change();
        drain();
        const auto posts = recorder.named(notifications::DidUpdatePhotometryProbeNotification);
        for (const auto& post : posts)
            EXPECT_EQ(post.object, static_cast<WindowController*>(controller.get()));
        return posts.size();
    };
    // The calls build on each other: the first set posts, setting the same values again does not,
    // the state is saved while the probe holds them, clearing posts, and restoring posts because
    // the values differ from the cleared ones. Restoring without the clearing step would change
    // nothing.
    EXPECT_EQ(probePosts([&] { controller->setProbe(wide); }), 1u);
    EXPECT_EQ(controller->probe(), wide);
    EXPECT_EQ(probePosts([&] { controller->setProbe(wide); }), 0u);
    const QVariantMap saved = controller->restorableState();
    EXPECT_EQ(probePosts([&] { controller->setProbe({}); }), 1u);
    EXPECT_EQ(probePosts([&] { controller->restoreState(saved); }), 1u);
    EXPECT_EQ(controller->probe(), wide);
}

TEST_F(LibraryWindowTest, ValidationFollowsTheWindowState) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    QMenu* view = menuNamed(*controller, "View");
    struct Case {
        Persona persona;
        QByteArray name;
        int tag;
        bool enabled, checked;
    };
    // Enabled and checked are separate answers. In image search the grid item is disabled yet
    // still checked, since the window keeps its view type while the persona offers no choice of
    // it. The tags are the numbers of the personas and view types.
    const Case cases[] = {
        {Persona::Library, "togglePersona", 0, false, false}, // canvas needs a selection
        {Persona::Library, "togglePersona", 1, true, true},
        {Persona::Library, "togglePersona", 2, true, false},
        {Persona::Library, "toggleViewType", 0, true, true},
        {Persona::Library, "toggleViewType", 2, true, false},
        {Persona::ImageSearch, "toggleViewType", 0, false, true}, // view types only in the library persona
        {Persona::ImageSearch, "togglePersona", 2, true, true},
    };
    for (const Case& c : cases) {
        controller->setPersona(c.persona);
        // Menu items are validated as their menu opens. Sending aboutToShow by hand stands for
        // opening it; without that the items would still show the state of the previous case.
        emit view->aboutToShow();
        QAction* item = itemFor(view, c.name, c.tag);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->isEnabled(), c.enabled)
            << c.name.constData() << " " << c.tag << " in " << int(c.persona);
        EXPECT_EQ(item->isChecked(), c.checked)
            << c.name.constData() << " " << c.tag << " in " << int(c.persona);
    }
    // The toolbar's segments take the same answers.
    controller->setPersona(Persona::Library);
    for (QActionGroup* group : controller->menus()->toolbar()->findChildren<QActionGroup*>()) {
        for (QAction* a : group->actions()) {
            const QByteArray name = a->property(WindowController::ActionNameProperty).toByteArray();
            if (name == "togglePersona") {
                // Tag 1 is the library persona set just above, so in that group exactly the
                // segment with this tag may be checked.
                EXPECT_EQ(a->isChecked(), a->data().toInt() == 1);
            }
            if (name == "toggleViewType") {
                EXPECT_TRUE(a->isEnabled());
            }
        }
    }
    // Choosing an item goes through the chain to the window controller.
    emit view->aboutToShow();
    // Goes through the menu item and its route instead of calling the setter, so a broken route
    // would leave the view type at Grid.
    itemFor(view, "toggleViewType", 1)->trigger();
    EXPECT_EQ(controller->viewType(), ViewType::List);

    // Inspectors toggle: answered by the split controller in the tree, titled by its state.
    QAction* inspectors = itemFor(view, "toggleInspectors");
    // The item's title is worked out when the menu opens, so the menu is opened once before the
    // trigger to read "Hide" and once after it to read "Show".
    emit view->aboutToShow();
    EXPECT_EQ(inspectors->text(), QStringLiteral("Hide Inspectors"));
    inspectors->trigger();
    emit view->aboutToShow();
    EXPECT_TRUE(controller->mainSplitViewController()->isInspectorsCollapsed());
    EXPECT_EQ(inspectors->text(), QStringLiteral("Show Inspectors"));
    // Nobody answers the popovers yet: disabled, not crashing.
    EXPECT_FALSE(itemFor(view, "showSTFPopover")->isEnabled());

    // Edit ▸ Undo names the newest step.
    QMenu* edit = menuNamed(*controller, "Edit");
    // The steps are registered on the document's own undo manager. The Edit menu has to find its
    // way there by itself, as the test gives the window no hint.
    const auto manager = doc->managedObjectContext()->undoManager();
    emit edit->aboutToShow();
    EXPECT_FALSE(itemFor(edit, "undo")->isEnabled());
    int value = 0;
    // The action name is set inside the open group, so it belongs to that step and the menu can
    // read "Undo New Album".
    manager->beginUndoGrouping();
    manager->registerUndo([&] { value = 1; });
    manager->setActionName(QStringLiteral("New Album"));
    manager->endUndoGrouping();
    emit edit->aboutToShow();
    EXPECT_TRUE(itemFor(edit, "undo")->isEnabled());
    EXPECT_EQ(itemFor(edit, "undo")->text(), QStringLiteral("Undo New Album"));
    itemFor(edit, "undo")->trigger();
    EXPECT_EQ(value, 1);
    // The registered step refers to the local variable above, so whatever is still on the stacks
    // is dropped before that variable goes away.
    manager->removeAllActions();
}

TEST_F(LibraryWindowTest, ClosingTheLibraryDeletesEveryPanesViewShownOrNot) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    // The placeholder panes of this build: the export pane's is in no widget tree until shown.
    std::vector<QPointer<QWidget>> panes;
    QStringList names;
    // allWidgets also lists widgets that have no parent, which is how the export pane is found
    // before it was ever shown. A search below the main window would miss it, and so miss a leak
    // of it.
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName().startsWith(QStringLiteral("placeholder:"))) {
            // QPointer turns null when its widget is deleted. The names are kept apart from the
            // pointers because a failure message still needs them when the widget can no longer be
            // asked.
            panes.emplace_back(widget);
            names << widget->objectName();
        }
    ASSERT_TRUE(names.contains(QStringLiteral("placeholder:Export"))) << names.join(u", ").toStdString();
    // The order matters: the document closes first, then the fixture's reference, the local one
    // and the controller are let go, and the drain runs what was put off. A reference left at this
    // point could keep the window alive and make its panes look leaked.
    doc->closeAndWait();
    forget(doc);
    doc.reset();
    controller.reset();
    drain();
    for (std::size_t i = 0; i < panes.size(); ++i)
        EXPECT_TRUE(panes[i].isNull()) << names[qsizetype(i)].toStdString() << " outlived its window";
}

TEST_F(LibraryWindowTest, StateRoundTripAndDefaults) {
    auto first = makeWindow();
    ASSERT_TRUE(first);
    // The splitter has real sizes only after the window was shown and laid out, hence the resize,
    // show and event processing before any size is set. The same is done for the second window.
    first->mainWindow()->resize(1280, 800);
    first->mainWindow()->show();
    QApplication::processEvents();
    auto* split = first->mainSplitViewController();
    // The three widths add up to the window's 1280, so the splitter has little to redistribute and
    // the sidebar can be compared with exactly 300 later.
    split->splitter()->setSizes({300, 700, 280});
    first->setPersona(Persona::ImageSearch);
    first->setViewType(ViewType::List);
    first->setProbe({{QStringLiteral("apertureRadius"), 6.0}});
    split->setInspectorsCollapsed(true);
    const QVariantMap coder = first->restorableState();
    // The window's own state and the split's are kept under separate keys of one map. A later test
    // relies on this when it replaces the first and leaves the second alone.
    EXPECT_TRUE(coder.contains(QStringLiteral("LibraryDocumentWindowController")));
    EXPECT_TRUE(coder.contains(QStringLiteral("nl::app::MainSplitViewController")));

    auto second = makeWindow();
    ASSERT_TRUE(second);
    // The same size as the first window, so that a restored width of 300 means the same in both.
    second->mainWindow()->resize(1280, 800);
    second->mainWindow()->show();
    QApplication::processEvents();
    second->restoreState(coder);
    drain();
    EXPECT_EQ(second->persona(), Persona::ImageSearch);
    EXPECT_EQ(second->viewType(), ViewType::List);
    EXPECT_EQ(second->probe().value(QStringLiteral("apertureRadius")).toDouble(), 6.0);
    EXPECT_TRUE(second->mainSplitViewController()->isInspectorsCollapsed());
    EXPECT_EQ(second->mainSplitViewController()->splitter()->sizes()[0], 300);

    // Restored in the canvas persona: the sidebar width is placed, the sidebar stays collapsed.
    first->setPersona(Persona::Canvas);
    second->restoreState(first->restorableState());
    EXPECT_TRUE(second->mainSplitViewController()->isSidebarCollapsed());
    second->setPersona(Persona::Library);
    QApplication::processEvents();
    EXPECT_EQ(second->mainSplitViewController()->splitter()->sizes()[0], 300);

    // No state at all: persona and view type as after loading.
    second->restoreState({});
    EXPECT_EQ(second->persona(), Persona::Library);
    EXPECT_EQ(second->viewType(), ViewType::Grid);
    EXPECT_FALSE(second->mainSplitViewController()->isInspectorsCollapsed());
}

TEST_F(LibraryWindowTest, CentrePaneFollowsPersonaAndFolderUpdates) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    auto* center = controller->centerViewController();
    EXPECT_TRUE(center->isEmptyLibrary()) << "a new library has no versions";
    EXPECT_EQ(center->visibleContainer(), CenterViewController::EmptyLibrary);
    EXPECT_EQ(center->stack()->currentWidget()->objectName(), QStringLiteral("emptyLibraryView"));

    bool empty = true;
    // Replaces the question whether the library has versions by a local flag. Changing the flag
    // moves nothing yet; the pane asks again when a folder update arrives, so each flip is
    // followed by a post and a drain.
    center->emptinessForTesting = [&] { return empty; };
    empty = false; // the first import completed
    doc->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::Gallery);
    EXPECT_EQ(center->stack()->currentWidget()->objectName(), QStringLiteral("placeholder:Gallery"));
    empty = true; // the last version was deleted
    doc->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::EmptyLibrary);

    // Image search shows its pane even when empty; folder updates leave it.
    controller->setPersona(Persona::ImageSearch);
    EXPECT_EQ(center->visibleContainer(), CenterViewController::ArchiveSearch);
    empty = false;
    doc->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::ArchiveSearch);
    // The flag has been false since the step before, so leaving image search leads to the gallery
    // and not to the empty view.
    controller->setPersona(Persona::Canvas);
    EXPECT_EQ(center->visibleContainer(), CenterViewController::Gallery);

    // Another library's update does not move this window.
    auto other = makeWindow();
    ASSERT_TRUE(other);
    // This window would switch to the gallery if it asked again. That it stays on the empty view
    // shows that it did not react to an update posted by the other document.
    other->centerViewController()->emptinessForTesting = [] { return false; };
    doc->post(document::events::DidUpdateFolder{QString()}, nullptr);
    drain();
    EXPECT_EQ(other->centerViewController()->visibleContainer(), CenterViewController::EmptyLibrary);
}

TEST_F(LibraryWindowTest, EmptyLibraryIndicatorsFollowImportAndDownload) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    auto* empty = controller->emptyLibraryViewController();
    EXPECT_TRUE(empty->timerActive());
    struct Step {
        bool importing, downloading;
        bool running;
        bool determinate; // the bar follows a running import's fraction (0.5) only
    };
    // With both services at work the bar follows the import, so it is determinate. With only a
    // download there is no fraction to show and it runs as a busy bar. The last step goes back to
    // idle to check that the indicators stop.
    const Step steps[] = {
        {false, false, false, false}, {true, false, true, true},    {false, true, true, false},
        {true, true, true, true},     {false, false, false, false},
    };
    for (const Step& s : steps) {
        importService->active = s.importing;
        downloadService->active = s.downloading;
        // Called directly instead of waiting for the timer, so that each step is checked against
        // the services' state just set.
        empty->tick();
        EXPECT_EQ(empty->isRunning(), s.running) << s.importing << s.downloading;
        // The window is not shown in this test, so isVisible would be false throughout.
        // isVisibleTo tells whether the bar would appear together with the pane's view.
        EXPECT_EQ(empty->bar()->isVisibleTo(empty->view()), s.running);
        if (s.running) {
            // A maximum of 0 is Qt's busy indicator, so a positive one marks a determinate bar.
            EXPECT_EQ(empty->bar()->maximum() > 0, s.determinate) << s.importing << s.downloading;
        }
        if (s.determinate) {
            // A fraction of 0.5 on a scale of 1000 gives 500.
            EXPECT_EQ(empty->bar()->value(), 500);
        }
    }
    // While the gallery is shown, work does not start the indicators.
    controller->centerViewController()->emptinessForTesting = [] { return false; };
    // The persona is already Library, but setting it makes the centre pane choose its container
    // anew. With the library no longer empty that is the gallery, and the timer stops.
    controller->setPersona(Persona::Library);
    EXPECT_FALSE(empty->timerActive());
    importService->active = true;
    empty->tick();
    EXPECT_FALSE(empty->isRunning());
    importService->active = false;
}

// A locked library says so in its title, whoever holds the lock, and the title follows the lock.
TEST_F(LibraryWindowTest, ALockedLibrarysTitleSaysLocked) {
    std::shared_ptr<document::LibraryDocument> document;
    auto controller = makeWindow(&document);
    ASSERT_TRUE(controller);
    document->lockDocument({});
    drain();
    EXPECT_EQ(controller->mainWindow()->windowTitle(), QStringLiteral("Lib0 — Locked (Nightloom 1.2)"));
    document->unlockDocument({});
    drain();
    EXPECT_EQ(controller->mainWindow()->windowTitle(), QStringLiteral("Lib0 (Nightloom 1.2)"));

    // The same library opened a second time is held by the first.
    auto o = options();
    o.windowControllerFactory = LibraryWindowController::factory(PaneRegistry::shared(), nullptr);
    o.shortVersion = QStringLiteral("1.2");
    auto second = document::LibraryDocument::openDocumentAndWait(document->packagePath(), o);
    ASSERT_TRUE(second.has_value());
    // This document did not come from makeDocument, so it is added to the fixture's list by hand,
    // next to the ones the fixture made itself.
    m_documents.push_back(*second);
    (*second)->makeWindowControllers();
    auto secondWindow = std::dynamic_pointer_cast<LibraryWindowController>((*second)->mainWindowController());
    ASSERT_TRUE(secondWindow);
    // The second document was never told to lock, and the first had been unlocked again. Being
    // open elsewhere is enough for the title to say so.
    EXPECT_EQ(secondWindow->mainWindow()->windowTitle(), QStringLiteral("Lib0 — Locked (Nightloom 1.2)"));
}

TEST_F(LibraryWindowTest, QuitAsksTheDocumentFirst) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    int quits = 0;
    // Counts the request to quit instead of ending the test program.
    controller->terminateHook = [&] { ++quits; };
    importService->active = true;
    // True means that the command found a responder, not that the program quits: with an import
    // running the document asks first, so the count is still 0.
    EXPECT_TRUE(controller->sendAction("terminate", {}));
    EXPECT_EQ(quits, 0) << "the active-tasks alert decides";
    drain();
    importService->active = false;
    controller->sendAction("terminate", {});
    // One in all, so this also shows that the first request did not go on to quit during the
    // drain.
    EXPECT_EQ(quits, 1);
}

TEST_F(LibraryWindowTest, ToolbarPassReadsTheWindowAndDocument) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    auto* stop = controller->menus()->toolbar()->findChild<QAction*>(QStringLiteral("stopTasksItem"));
    ASSERT_TRUE(stop);
    // A change of a service's state does not reach the toolbar by itself here, so each expectation
    // about the stop item follows an explicit validation.
    controller->validateToolbar();
    EXPECT_FALSE(stop->isEnabled());
    downloadService->active = true;
    controller->validateVisibleToolbarItems(); // the document's debounced request
    EXPECT_TRUE(stop->isEnabled());
    // The document asks first; the scripted answer is "Stop Tasks".
    stop->trigger();
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("Are you sure you want to stop the ongoing tasks?"));
    // The answer led to exactly one cancel call, and after the next validation the stop item is
    // off again because the service is no longer at work.
    EXPECT_EQ(downloadService->cancels.load(), 1);
    controller->validateToolbar();
    EXPECT_FALSE(stop->isEnabled());

    // The search field: a filter changes the placeholder; outside the library it is cleared and off.
    QLineEdit* search = controller->searchField();
    auto* filterMenu = search->findChild<QMenu*>(QStringLiteral("searchFilterMenu"));
    ASSERT_TRUE(filterMenu);
    QAction* byName = itemFor(filterMenu, "searchImagesFilter", 2);
    ASSERT_TRUE(byName);
    // The chosen tag is kept as the window's filter and also picks the placeholder text, so both
    // are checked after one trigger.
    byName->trigger();
    EXPECT_EQ(controller->searchFilter(), 2);
    EXPECT_EQ(search->placeholderText(), QStringLiteral("Search by Name"));
    // Text is put in before the persona changes, so that the check for an empty field shows it
    // being cleared and not just being empty from the start.
    search->setText(QStringLiteral("M31"));
    controller->setPersona(Persona::ImageSearch);
    EXPECT_FALSE(search->isEnabled());
    EXPECT_TRUE(search->text().isEmpty());
    controller->setPersona(Persona::Library);
    EXPECT_TRUE(search->isEnabled());
}

// Answers searchArchives by name once it has been added to the window's controllers, and keeps
// each version it is sent. An empty list therefore means that no search was asked for.
class ArchiveSearchDouble : public ViewController {
    Q_OBJECT
public:
    Q_INVOKABLE void searchArchives(QVariant sender) {
        searched.push_back(sender.value<std::shared_ptr<MOVersion>>());
    }
    std::vector<std::shared_ptr<MOVersion>> searched;
};

TEST_F(LibraryWindowTest, TheDocumentAnswersCompactionAndTimeStampsFromTheMenus) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    EXPECT_EQ(doc->managedObjectContext()->undoManager()->levelsOfUndo(), 1u) << "the window keeps one step";
    // The validation calls below need the item itself as well as its action name, because several
    // items can share a name and differ in tag.
    QAction* compact = itemFor(menuNamed(*controller, QStringLiteral("File")), "compactLibrary");
    QMenu* stamps = menuNamed(*controller, QStringLiteral("Insert Time Stamp"));
    ASSERT_TRUE(compact && stamps);

    // Compaction: only in the library persona of a library with versions.
    controller->setPersona(Persona::Library);
    EXPECT_FALSE(controller->validate("compactLibrary", compact)) << "no versions yet";
    LibraryBuilder build(doc->managedObjectContext());
    // One version is enough to turn the command on, so the two validations around this line differ
    // in nothing else.
    build.version();
    EXPECT_TRUE(controller->validate("compactLibrary", compact));
    controller->setPersona(Persona::ImageSearch);
    EXPECT_FALSE(controller->validate("compactLibrary", compact));
    controller->setPersona(Persona::Library);
    // The answer is the index of the button in the alert, so this run gets as far as the question
    // and ends there. The compaction itself is covered by the next test.
    alerts->answer = 1; // Cancel
    compact->trigger();
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("Are you sure you want to compact the library?"));

    // Time stamps go into the focused editable text, in the form the item's tag chooses.
    QMainWindow* window = controller->mainWindow();
    window->show();
    window->activateWindow();
    // Made after the window was shown, so it has to be shown by itself before it can take the
    // focus.
    auto* field = new QLineEdit(window);
    field->show();
    field->setFocus();
    QApplication::processEvents();
    // The command writes into the widget that has the focus, so without focus there is nothing to
    // check.
    if (QApplication::focusWidget() != field)
        GTEST_SKIP() << "the platform gives no keyboard focus";
    QAction* longDate = itemFor(stamps, "insertTimeStamp", 3);
    ASSERT_TRUE(longDate);
    EXPECT_TRUE(controller->validate("insertTimeStamp", longDate));
    field->setText(QStringLiteral("Seen on "));
    longDate->trigger();
    // The field's earlier text must survive: the stamp is added at the cursor, which setText left
    // at the end.
    EXPECT_EQ(field->text(),
              QStringLiteral("Seen on ") + QLocale().toString(QDate::currentDate(), QLocale::LongFormat));
    field->setReadOnly(true);
    EXPECT_FALSE(controller->validate("insertTimeStamp", longDate));
    doc->lockDocument({});
    drain();
    // The field can be edited again, so the refusal that follows can come only from the locked
    // library and not from the read-only field as above.
    field->setReadOnly(false);
    EXPECT_FALSE(controller->validate("insertTimeStamp", longDate)) << "a locked library takes no text";
}

TEST_F(LibraryWindowTest, CompactionRunsBehindTheProgressSheetAndItsStopEndsItBetweenFiles) {
    using namespace std::chrono_literals;
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    controller->mainWindow()->show();
    controller->setPersona(Persona::Library);
    LibraryBuilder build(doc->managedObjectContext());
    // Four versions leave two still to do when the stop takes effect, so ending early can be told
    // from running through.
    for (int i = 0; i < 4; ++i)
        build.version();
    // A version folder whose name belongs to no version in the library. The compaction should
    // remove it, which gives the package scan exactly one item to do.
    const QString stray =
        QDir(doc->packagePath())
            .filePath(QStringLiteral("Versions/0a/0a5c3e3e-8d4b-4c0e-9a53-1f2e3d4c5b6a/o.plist"));
    QDir().mkpath(QFileInfo(stray).absolutePath());
    // The temporary object creates an empty file and closes it at the end of the statement.
    QFile(stray).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFileInfo::exists(stray));

    auto* target = controller->findChild<DocumentActionTarget*>();
    ASSERT_TRUE(target);
    // The hook below runs on a worker thread while the test reads and sets these from the main
    // one, hence the atomics.
    std::atomic<int> compacted{0};
    std::atomic<bool> stopped{false};
    target->compactionOptionsForTesting = [&](document::actions::CompactionOptions& options) {
        // The second version's pictures wait until the user has pressed Stop.
        options.compactVersion = [&](const QString&) {
            // Holds the worker in the second version until the test has pressed Stop, so the
            // progress can be read at a known point. The wait ends after 1000 rounds of 10 ms,
            // about 10 seconds, so a failing test does not hang.
            if (++compacted == 2)
                for (int i = 0; i < 1000 && !stopped; ++i)
                    std::this_thread::sleep_for(10ms);
        };
    };
    std::optional<document::actions::CompactionResult> ended;
    target->compactionEnded = [&](const document::actions::CompactionResult& result) { ended = result; };
    alerts->answer = 0; // Compact
    itemFor(menuNamed(*controller, QStringLiteral("File")), "compactLibrary")->trigger();
    drain();

    // Held by a QPointer because the sheet may be deleted when the work ends; the last wait below
    // accepts both a deleted and a hidden sheet.
    QPointer<QDialog> sheet = controller->mainWindow()->findChild<QDialog*>(QStringLiteral("progressSheet"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("progressSheetTitle"))->text(),
              QStringLiteral("Compacting Library"));
    auto* bar = sheet->findChild<QProgressBar*>(QStringLiteral("progressSheetBar"));
    EXPECT_EQ(bar->maximum(), 0) << "indeterminate until the package is scanned";
    // Time is the fixture's clock, so the work starts when the test says so. Everything about the
    // sheet's first state is checked before this line.
    clock->advance(1s); // the sheet's first tick starts the work off the main thread
    ASSERT_TRUE(document::test::runUntil([&] { return compacted >= 2; }));
    // One unit per item and per version: one item and one version are done.
    const auto versions = contextops::countObjectsForEntity<MOVersion>(doc->managedObjectContext());
    // The bar runs to 1000 and two units are done, so the value is 1000 x 2 / (1 + versions). Four
    // versions and one stray folder make 5 units, hence 2000 / 5 = 400.
    const int expected = int(std::lround(2000.0 / double(1 + versions)));
    ASSERT_TRUE(document::test::runUntil([&] { return bar->maximum() == 1000 && bar->value() == expected; }))
        << bar->maximum() << " " << bar->value() << " of " << expected;
    // The click comes before the flag is set. The other way round the worker could start on the
    // third version before the stop had been noticed.
    sheet->findChild<QPushButton*>(QStringLiteral("progressSheetStop"))->click();
    stopped = true;
    ASSERT_TRUE(document::test::runUntil([&] { return ended.has_value(); }));
    EXPECT_TRUE(ended->cancelled);
    // The second version was already in hand when Stop was pressed and is finished and counted;
    // the check for a stop falls between versions.
    EXPECT_EQ(ended->compactedVersions, 2) << "stopped before the third version";
    EXPECT_EQ(ended->removed, QStringList{QFileInfo(stray).absolutePath()})
        << "the unnamed folder went first";
    EXPECT_TRUE(document::test::runUntil([&] { return !sheet || !sheet->isVisible(); }));
    EXPECT_EQ(alerts->alerts.size(), 1u) << "only the question; a stop is no error";
    // The command can be offered again, so a cancelled run has cleared its mark on the document
    // just as a completed one would.
    EXPECT_TRUE(document::actions::canCompact(*doc)) << "the compaction has ended";
}

TEST_F(LibraryWindowTest, OptionSwitchToImageSearchSearchesAroundASolvedVersion) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    ArchiveSearchDouble archive;
    // Makes the double part of the window's chain, so that a command sent by name can reach it. It
    // is a local object and goes before the controller does, so it is taken out again at the end
    // of the test.
    controller->addViewController(&archive);
    LibraryBuilder build(doc->managedObjectContext());
    auto unsolved = build.version();
    auto solved = build.version();
    solved->setWcs(QStringLiteral("SIMPLE = T"));
    auto other = build.version();
    Qt::KeyboardModifiers held = Qt::NoModifier;
    // The window asks this function for the held keys, so each case can set them without real key
    // presses.
    controller->keyboardModifiers = [&] { return held; };
    struct Case {
        const char* what;
        VersionSet selection;
        Qt::KeyboardModifiers modifiers;
        int requested;
        std::shared_ptr<MOVersion> searched; // null: no search
    };
    // Each of the later cases takes away one condition of the first: a solved version in the
    // selection, the option key, and the switch to image search. The persona has to change in all
    // of them; only the search depends on the conditions.
    const Case cases[] = {
        {"option, one of two solved", {unsolved, solved}, Qt::AltModifier, 2, solved},
        {"option, none solved", {unsolved, other}, Qt::AltModifier, 2, nullptr},
        {"no option", {solved}, Qt::NoModifier, 2, nullptr},
        {"option to the library persona", {solved}, Qt::AltModifier, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Back to the library persona and an empty record before each case, so that a search seen
        // afterwards comes from this case's switch.
        controller->setPersona(Persona::Library);
        archive.searched.clear();
        doc->setSelectedVersions(c.selection);
        held = c.modifiers;
        QAction item;
        item.setData(c.requested);
        // The sender is an action carrying the persona's number as its data, the same form in
        // which a menu item arrives.
        controller->togglePersona(QVariant::fromValue<QObject*>(&item));
        EXPECT_EQ(int(controller->persona()), c.requested) << c.what;
        if (c.searched) {
            ASSERT_EQ(archive.searched.size(), 1u) << c.what;
            EXPECT_EQ(archive.searched[0], c.searched) << c.what;
        } else {
            EXPECT_TRUE(archive.searched.empty()) << c.what;
        }
    }
    // A locked library starts no search.
    controller->setPersona(Persona::Library);
    archive.searched.clear();
    doc->setSelectedVersions({solved});
    bool locked = false;
    // The lock is reported through the callback, so the test waits for it. Switching before that
    // could still meet an unlocked library and start the search.
    doc->lockDocument([&](Expected<void> done) { locked = done.has_value(); });
    ASSERT_TRUE(document::test::runUntil([&] { return locked; }));
    ASSERT_TRUE(doc->isLocked());
    held = Qt::AltModifier;
    QAction item;
    item.setData(2);
    controller->togglePersona(QVariant::fromValue<QObject*>(&item));
    EXPECT_TRUE(archive.searched.empty());
    bool unlocked = false;
    doc->unlockDocument([&](const Expected<void>&) { unlocked = true; });
    document::test::runUntil([&] { return unlocked; });
    controller->removeViewController(&archive);
    doc->setSelectedVersions({});
}

TEST_F(LibraryWindowTest, AppearanceFollowsThePreferences) {
    // The process's standard defaults are replaced for the test's length. The last part writes to
    // them to show that the windows do not listen there.
    ScopedStandardUserDefaults scoped;
    Preferences preferences(UserDefaults::makeInMemory());
    const auto store = preferences.store();
    auto first = makeWindow(nullptr, &preferences);
    auto second = makeWindow(nullptr, &preferences);
    ASSERT_TRUE(first && second);
    // The colour before any appearance was set, kept so that going back to 0 can be compared with
    // it at the end of the loop.
    const QColor lightWindow = first->mainWindow()->palette().color(QPalette::Window);
    struct Step {
        qint64 value;
        bool fromAnotherThread;
        Appearance expected;
    };
    // 3 is no appearance: it changes nothing. A change made off the main thread lands through the
    // main queue, never on the thread that made it.
    const Step steps[] = {{2, false, Appearance::Dark},
                          {3, false, Appearance::Dark},
                          {1, true, Appearance::Light},
                          {2, true, Appearance::Dark},
                          {0, false, Appearance::System}};
    for (const Step& step : steps) {
        const Appearance before = first->appearance();
        // The thread is joined at once, so the value is stored by the time the loop goes on. What
        // is still open is only when the windows take it up.
        if (step.fromAnotherThread)
            std::thread([&] { store->setInteger(step.value, QStringLiteral("Appearance")); }).join();
        else
            store->setInteger(step.value, QStringLiteral("Appearance"));
        // Checked before the drain: neither way of setting the value may change the window within
        // the call itself.
        EXPECT_EQ(first->appearance(), before) << "applied on the main queue, later";
        drain();
        EXPECT_EQ(first->appearance(), step.expected) << step.value;
        EXPECT_EQ(second->appearance(), step.expected) << "every open library window follows";
        if (step.expected == Appearance::Dark) {
            // Lightness runs from 0 to 255, so a window colour below 100 shows that the palette
            // really turned dark and not just the stored value.
            EXPECT_LT(first->mainWindow()->palette().color(QPalette::Window).lightness(), 100);
        }
    }
    EXPECT_EQ(first->mainWindow()->palette().color(QPalette::Window), lightWindow)
        << "0 is the system's again";
    // A window made while the default is set starts in it; its popovers take it too.
    store->setInteger(2, QStringLiteral("Appearance"));
    drain();
    auto third = makeWindow(nullptr, &preferences);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->appearance(), Appearance::Dark);
    EXPECT_LT(third->popover(Pane::Activity)->frame()->palette().color(QPalette::Window).lightness(), 100);
    // A closed window stops following.
    third->closeWindow();
    store->setInteger(1, QStringLiteral("Appearance"));
    drain();
    EXPECT_EQ(third->appearance(), Appearance::Dark);
    EXPECT_EQ(first->appearance(), Appearance::Light);
    // The process's standard store is not the window's road: a window follows only the
    // preferences it was handed, and one made without them keeps the system's appearance.
    auto plain = makeWindow();
    ASSERT_TRUE(plain);
    // Asks for Dark in the standard defaults while the first window's own preferences say Light,
    // so a window that listened to the wrong store would differ from both expectations.
    scoped.defaults()->setInteger(2, QStringLiteral("Appearance"));
    drain();
    EXPECT_EQ(first->appearance(), Appearance::Light);
    EXPECT_EQ(plain->appearance(), Appearance::System);
}

// Presses the frame's background at `from` and moves the pressed mouse by `by`.
void dragFrame(QWidget* frame, QPoint from, QPoint by) {
    // The global position is taken once, before any event, so the path of the drag stays the same
    // even if the frame moves or changes its window type on the way.
    const QPoint global = frame->mapToGlobal(from);
    QMouseEvent press(QEvent::MouseButtonPress, from, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frame, &press);
    // A move has no button of its own; the left one is given as held, which is what makes it a
    // drag.
    QMouseEvent move(QEvent::MouseMove, from + by, global + by, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frame, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, from + by, global + by, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // The release goes only to a frame that is still on show after the move.
    if (frame->isVisible())
        QApplication::sendEvent(frame, &release);
}

TEST_F(LibraryWindowTest, ActivityPopoverDetachesAndItsCommandClosesIt) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    controller->mainWindow()->show();
    QMenu* view = menuNamed(*controller, "View");
    QAction* item = itemFor(view, "showActivityPopover");
    auto* toolbarItem = controller->menus()->toolbar()->findChild<QAction*>(QStringLiteral("activityItem"));
    ASSERT_TRUE(item && toolbarItem);
    // Opening the menu refreshes the item's state and title. This is repeated before each title
    // check, as the title is not kept up to date in between.
    emit view->aboutToShow();
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(item->text(), QStringLiteral("Show Activity"));

    // Shown as a popup below the toolbar's button, with the registry's (placeholder) content.
    toolbarItem->trigger();
    DetachablePopover* popover = controller->popover(Pane::Activity);
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(popover->frame()->windowType(), Qt::Popup);
    EXPECT_TRUE(popover->frame()->findChild<QWidget*>(QStringLiteral("placeholder:Activity")));
    // Only a detached popover is reported here, so one that is open as a popup gives null.
    EXPECT_EQ(controller->detachedActivityPopover(), nullptr);

    // A short drag leaves it a popup; a drag away makes it a tool window where it was dropped.
    const QPoint before = popover->frame()->pos();
    // Five pixels each way stay below the distance at which a press becomes a drag, so the frame
    // must remain a popup.
    dragFrame(popover->frame(), {4, 4}, {5, 5});
    EXPECT_FALSE(popover->isDetached());
    dragFrame(popover->frame(), {4, 4}, {40, 30});
    ASSERT_TRUE(popover->isDetached());
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(popover->frame()->windowType(), Qt::Tool);
    // The frame moves by the drag's distance, whatever point was grabbed: pressing at (4, 4) and
    // moving by (40, 30) puts it at the old position plus (40, 30).
    EXPECT_EQ(popover->frame()->pos(), before + QPoint(40, 30));
    EXPECT_EQ(controller->detachedActivityPopover(), popover);
    emit view->aboutToShow();
    EXPECT_EQ(item->text(), QStringLiteral("Hide Activity"));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(toolbarItem->isEnabled()) << "a detached activity popover disables the toolbar button";

    // The command closes the detached popover; the next one is a popup again.
    item->trigger();
    // While the popover is detached the command closes it instead of opening another. The toolbar
    // button is free again at once, before any menu has been opened.
    EXPECT_FALSE(popover->isShown());
    EXPECT_EQ(controller->detachedActivityPopover(), nullptr);
    EXPECT_TRUE(toolbarItem->isEnabled());
    emit view->aboutToShow();
    EXPECT_EQ(item->text(), QStringLiteral("Show Activity"));
    item->trigger();
    // The same popover object is used again. Opening it has to turn the frame from a tool window
    // back into a popup, or the earlier detaching would stick.
    EXPECT_EQ(popover->frame()->windowType(), Qt::Popup);
    QTest::keyClick(popover->frame(), Qt::Key_Escape);
    EXPECT_FALSE(popover->isShown());

    // The detach button; closing the library window closes what is detached.
    item->trigger();
    popover->detachButton()->click();
    EXPECT_EQ(controller->detachedActivityPopover(), popover);
    // Once detached there is nothing more to detach, so the button goes away.
    EXPECT_FALSE(popover->detachButton()->isVisible());
    // A detached popover is a window of its own and would stay on the screen after its library, so
    // closing the library has to take it along.
    controller->windowWillClose();
    EXPECT_FALSE(popover->isShown());
    EXPECT_EQ(controller->detachedActivityPopover(), nullptr);
}

TEST_F(LibraryWindowTest, OpenPopoversMoveWithTheWindowAndDetachedOnesStay) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    QMainWindow* window = controller->mainWindow();
    window->move(120, 80);
    window->show();
    QMenu* view = menuNamed(*controller, "View");
    QAction* item = itemFor(view, "showActivityPopover");
    auto* toolbarItem = controller->menus()->toolbar()->findChild<QAction*>(QStringLiteral("activityItem"));
    ASSERT_TRUE(item && toolbarItem);

    toolbarItem->trigger();
    DetachablePopover* popover = controller->popover(Pane::Activity);
    ASSERT_TRUE(popover && popover->isShown());
    // The whole rectangle is kept, not only the position, so a popup that was resized on the move
    // would fail as well.
    const QRect popup = popover->frame()->geometry();
    const QPoint step(70, 45);
    window->move(window->pos() + step);
    QCoreApplication::processEvents();
    EXPECT_EQ(popover->frame()->geometry(), popup.translated(step)) << "the popup stays under its button";
    // Twice the step back leaves the window one step on the other side of where it started: +70 -
    // 140 = -70 across and +45 - 90 = -45 down. Hence the popup is compared with its first place
    // moved by -step.
    window->move(window->pos() - 2 * step);
    QCoreApplication::processEvents();
    EXPECT_EQ(popover->frame()->geometry(), popup.translated(-step));

    // A detached popover is a window of its own.
    popover->detachButton()->click();
    ASSERT_TRUE(popover->isDetached());
    // Taken after detaching, so the check that follows concerns only the window's last move.
    const QPoint detached = popover->frame()->pos();
    window->move(window->pos() + step);
    QCoreApplication::processEvents();
    EXPECT_EQ(popover->frame()->pos(), detached);
    item->trigger();
    EXPECT_FALSE(popover->isShown());
}

// Doubles of the gallery, canvas and browser that later libraries provide.
class CanvasDouble : public CanvasPane {
    Q_OBJECT
public:
    CanvasDouble() : CanvasPane(new QWidget) {}
    std::shared_ptr<MOVersion> version() const override { return shown; }
    bool stfHasInput() const override { return stfInput; }
    float magnification() const override { return zoom; }
    bool isInverted() const override { return inverted; }
    Q_INVOKABLE void zoomCanvas(QVariant sender) {
        auto* action = qobject_cast<QAction*>(sender.value<QObject*>());
        // Keeps the tag of the segment that sent the command, or -1 for a sender that is no
        // action, so a wrongly wrapped sender shows up in the recorded list.
        zoomSegments.push_back(action ? action->data().toInt() : -1);
    }
    // Switches the value that isInverted reports, so the toolbar's check mark can be followed
    // through a full turn: command, canvas, validation.
    Q_INVOKABLE void showInverted(QVariant) { inverted = !inverted; }
    bool canFocusBack() const override { return back; }
    bool canFocusForward() const override { return forward; }
    bool isAnimating() const override { return animating; }
    Q_INVOKABLE void navigateCanvas(QVariant sender) {
        auto* action = qobject_cast<QAction*>(sender.value<QObject*>());
        // The mark for a wrong sender is -99 here and not -1, because -1 is a real tag: it is the
        // one for stepping back.
        navigateTags.push_back(action ? action->data().toInt() : -99);
    }
    std::shared_ptr<MOVersion> shown;
    bool back = false, forward = false, animating = false;
    std::vector<int> navigateTags;
    bool stfInput = true;
    float zoom = 1.0f;
    bool inverted = false;
    std::vector<int> zoomSegments;
};

class BrowserDouble : public BrowserPane {
    Q_OBJECT
public:
    BrowserDouble() : BrowserPane(new QWidget) {}
    // Answers from a flag that the tests set, so the state of the match items can be checked
    // without real versions to match.
    bool canWCSMatch() const override { return canMatch; }
    Q_INVOKABLE void wcsMatch(QVariant) { ++matches; }
    Q_INVOKABLE void blindWCSMatch(QVariant) { ++blindMatches; }
    bool canMatch = false;
    int matches = 0, blindMatches = 0;
};

class SmartAlbumDouble : public SmartAlbumPane {
    Q_OBJECT
public:
    SmartAlbumDouble() : SmartAlbumPane(new QWidget) {}
    void reset() override { ++resets; }
    bool isEditingCriteria() const override { return false; }
    // Records (text, filter) of every search.
    Q_INVOKABLE void searchImages(QVariant sender) {
        // The text comes from the field that sent the command and the filter from the window, so
        // one record shows both as they stood at the moment of the search. A sender that is no
        // field is recorded as "?".
        auto* field = qobject_cast<QLineEdit*>(sender.value<QObject*>());
        auto* window = dynamic_cast<LibraryWindowController*>(windowController());
        searches.emplace_back(field ? field->text() : QStringLiteral("?"),
                              window ? window->searchFilter() : -1);
    }
    int resets = 0;
    std::vector<std::pair<QString, int>> searches;
};

// A gallery that holds its canvas, browser and smart album editor as members and lists them as
// child controllers, which is how the window finds them and routes commands to them. Its flags
// record what the window asked for.
class GalleryDouble : public GalleryPane {
    Q_OBJECT
public:
    GalleryDouble() : GalleryPane(new QWidget) {
        view()->setObjectName(QStringLiteral("galleryDouble"));
        addChildViewController(&canvas);
        addChildViewController(&browser);
        addChildViewController(&smartAlbum);
    }
    ~GalleryDouble() override {
        // The children are members and go away with this object, so they are taken off the list
        // first. Their views were created without a parent, so they are deleted here by hand.
        removeAllChildViewControllers();
        delete canvas.view();
        delete browser.view();
        delete smartAlbum.view();
    }
    bool isHiddenCanvasWindow() const override { return !canvasWindow; }
    // The canvas counts as hidden only when it is neither in the pane nor in a window of its own.
    bool isHiddenCanvas() const override { return !showsCanvas && !canvasWindow; }
    void showCanvas(bool canvasPane, bool browserPane) override {
        showsCanvas = canvasPane;
        showsBrowser = browserPane;
    }
    void setViewType(ViewType type) override { viewType = type; }
    void showSmartAlbum() override { showsSmartAlbum = true; }
    void hideSmartAlbum() override { showsSmartAlbum = false; }
    Q_INVOKABLE void openCanvasWindow(QVariant) { canvasWindow = !canvasWindow; }
    CanvasDouble canvas;
    BrowserDouble browser;
    SmartAlbumDouble smartAlbum;
    bool canvasWindow = false, showsCanvas = false, showsBrowser = true, showsSmartAlbum = false;
    ViewType viewType = ViewType::Grid;
};

// Installs a factory for the test's length.
struct InstalledPane {
    // Put a variable of this type before the window's controller: the factory has to be in place
    // when the window is built, and destruction in reverse order then clears the registry after
    // the controller has gone.
    InstalledPane(Pane pane, PaneFactory factory) {
        PaneRegistry::shared().install(pane, std::move(factory));
    }
    // Clears the whole registry and not only this pane, so a factory installed beside it goes as
    // well.
    ~InstalledPane() { PaneRegistry::shared().clear(); }
};

TEST_F(LibraryWindowTest, CanvasItemsFollowTheCanvasAndRouteToIt) {
    GalleryDouble* gallery = nullptr;
    // The factory also notes the gallery it made. The pointer is null until makeWindow has built
    // the window, which is why the assertion below checks it together with the controller.
    InstalledPane installed(Pane::Gallery, [&](const auto&) { return gallery = new GalleryDouble; });
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller && gallery);
    ASSERT_EQ(controller->canvasViewController(), &gallery->canvas);
    ASSERT_EQ(controller->browserViewController(), &gallery->browser);
    CanvasDouble& canvas = gallery->canvas;
    auto* toolbar = controller->menus()->toolbar();
    auto button = [&](const QString& name) { return toolbar->findChild<QToolButton*>(name); };
    auto action = [&](const QString& name) { return toolbar->findChild<QAction*>(name); };
    QMenu* view = menuNamed(*controller, "View");
    LibraryBuilder build(doc->managedObjectContext());
    const auto version = build.version();

    struct Case {
        const char* what;
        Persona persona;
        ViewType viewType;
        bool showsVersion;
        float magnification;
        bool zoomEnabled;
        QString label;
        bool zoomOut, zoomIn; // the outer segments, when the item is enabled
        bool stfEnabled;
    };
    // The label is the magnification in whole percent, rounded: 0.125 is 12.5 and reads 13%. At
    // the largest value, 20.0, zooming in is off, and at the smallest, 0.01, zooming out is. The
    // first case shows a version and still has everything off, because the canvas itself is
    // hidden.
    const Case cases[] = {
        {"library, canvas hidden", Persona::Library, ViewType::Grid, true, 1.0f, false, "", false, false,
         false},
        {"library strip", Persona::Library, ViewType::Strip, true, 0.125f, true, "13%", true, true, true},
        {"canvas, largest", Persona::Canvas, ViewType::Grid, true, 20.0f, true, "2000%", true, false, true},
        {"canvas, smallest", Persona::Canvas, ViewType::Grid, true, 0.01f, true, "1%", false, true, true},
        {"canvas, nothing shown", Persona::Canvas, ViewType::Grid, false, 1.0f, false, "", false, false,
         false},
    };
    for (const Case& c : cases) {
        // The canvas persona needs a selection, so one is set before the persona in each case.
        // What the canvas shows is set separately, as the last case needs a selection with nothing
        // shown.
        doc->setSelectedVersions({version});
        controller->setPersona(c.persona);
        controller->setViewType(c.viewType);
        canvas.shown = c.showsVersion ? version : nullptr;
        canvas.zoom = c.magnification;
        // The values above are plain members of the double and announce nothing, so the toolbar
        // has to be told to read them again.
        controller->validateToolbar();
        EXPECT_EQ(button("zoomControlSegment1")->isEnabled(), c.zoomEnabled) << c.what;
        EXPECT_EQ(button("zoomControlSegment1")->text(), c.label) << c.what;
        if (c.zoomEnabled) {
            EXPECT_EQ(button("zoomControlSegment0")->isEnabled(), c.zoomOut) << c.what;
            EXPECT_EQ(button("zoomControlSegment2")->isEnabled(), c.zoomIn) << c.what;
        }
        EXPECT_EQ(action("inverseItem")->isEnabled(), c.zoomEnabled) << c.what;
        EXPECT_EQ(action("stfItem")->isEnabled(), c.stfEnabled) << c.what;
        emit view->aboutToShow();
        EXPECT_EQ(itemFor(view, "showSTFPopover")->isEnabled(), c.stfEnabled) << c.what;
        EXPECT_EQ(itemFor(view, "showOverlayPopover")->isEnabled(), c.stfEnabled) << c.what;
    }

    // The items send their commands to the canvas, and show its answer.
    controller->setPersona(Persona::Canvas);
    canvas.shown = version;
    canvas.zoom = 1.0f;
    controller->validateToolbar();
    button("zoomControlSegment2")->click();
    button("zoomControlSegment0")->click();
    // The tags arrive in the order of the clicks, the right segment first and then the left.
    EXPECT_EQ(canvas.zoomSegments, (std::vector<int>{2, 0}));
    action("inverseItem")->trigger();
    EXPECT_TRUE(canvas.inverted);
    controller->validateToolbar();
    EXPECT_TRUE(action("inverseItem")->isChecked());

    // The transfer-function popover: detached, its item reads Hide and stays enabled without a version.
    action("stfItem")->trigger();
    DetachablePopover* stf = controller->popover(Pane::TransferFunction);
    ASSERT_TRUE(stf && stf->isShown());
    EXPECT_TRUE(stf->frame()->findChild<QWidget*>(QStringLiteral("placeholder:STF")));
    stf->detach();
    EXPECT_EQ(controller->detachedSTFPopover(), stf);
    // With no version shown the panel could not be opened, but the menu item has to stay enabled
    // so that the open panel can still be hidden. The toolbar button goes off, and the overlay
    // item keeps its own title.
    canvas.shown = nullptr;
    emit view->aboutToShow();
    EXPECT_EQ(itemFor(view, "showSTFPopover")->text(), QStringLiteral("Hide STF Panel"));
    EXPECT_TRUE(itemFor(view, "showSTFPopover")->isEnabled());
    EXPECT_EQ(itemFor(view, "showOverlayPopover")->text(), QStringLiteral("Show Overlay Panel"));
    EXPECT_FALSE(action("stfItem")->isEnabled());
    itemFor(view, "showSTFPopover")->trigger();
    EXPECT_FALSE(stf->isShown());
    EXPECT_EQ(controller->detachedSTFPopover(), nullptr);

    // A separate canvas window: the canvas persona and the strip are off, its item is on.
    controller->setPersona(Persona::Library);
    // The canvas can be in one place at a time. With the separate window open, the canvas persona
    // and the strip, which both show it in the library window, are off, while the list stays
    // available.
    action("canvasWindowItem")->trigger();
    EXPECT_TRUE(gallery->canvasWindow);
    controller->validateToolbar();
    EXPECT_TRUE(action("canvasWindowItem")->isChecked());
    EXPECT_FALSE(button("personaControlSegment0")->isEnabled());
    EXPECT_FALSE(button("viewControlSegment2")->isEnabled());
    EXPECT_TRUE(button("viewControlSegment1")->isEnabled());
    emit view->aboutToShow();
    EXPECT_FALSE(itemFor(view, "togglePersona", 0)->isEnabled());
    EXPECT_FALSE(itemFor(view, "toggleViewType", 2)->isEnabled());
    EXPECT_TRUE(itemFor(view, "toggleViewType", 1)->isEnabled());

    // The match items ask the browser.
    for (bool can : {false, true}) {
        gallery->browser.canMatch = can;
        controller->validateToolbar();
        EXPECT_EQ(action("matchItem")->isEnabled(), can);
        EXPECT_EQ(action("blindMatchItem")->isEnabled(), can);
    }
    action("matchItem")->trigger();
    action("blindMatchItem")->trigger();
    EXPECT_EQ(gallery->browser.matches, 1);
    EXPECT_EQ(gallery->browser.blindMatches, 1);
    doc->setSelectedVersions({});
}

TEST_F(LibraryWindowTest, TheToolbarFollowsTheSelectionWithoutACommand) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    // Segment 0 of the persona control is the canvas, the one persona that needs selected
    // versions.
    auto* canvasSegment = controller->menus()->toolbar()->findChild<QToolButton*>("personaControlSegment0");
    ASSERT_TRUE(canvasSegment);
    LibraryBuilder build(doc->managedObjectContext());
    const auto version = build.version();
    // As the browser selects, and as Empty Trash drops the selection: posts, no window command.
    doc->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{version})}, nullptr);
    drain();
    EXPECT_TRUE(canvasSegment->isEnabled());
    doc->post(document::events::WillSelectVersions{QStringList()}, nullptr);
    drain();
    EXPECT_FALSE(canvasSegment->isEnabled()) << "nothing selected: no canvas persona";
}

// A change of the selected versions made by a browser command (Unmatch, as it announces it) offers
// its items again at once: Match is there as soon as the solution is gone.
TEST_F(LibraryWindowTest, TheMatchItemFollowsAChangeOfTheVersionsWithoutAWindowCommand) {
    GalleryDouble* gallery = nullptr;
    InstalledPane installed(Pane::Gallery, [&](const auto&) { return gallery = new GalleryDouble; });
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller && gallery);
    auto action = [&](const QString& name) {
        return controller->menus()->toolbar()->findChild<QAction*>(name);
    };
    ASSERT_TRUE(action("matchItem"));
    LibraryBuilder build(doc->managedObjectContext());
    const auto version = build.version();
    doc->setSelectedVersions({version});
    // The starting state with the browser refusing to match. Without this check the item could
    // have been enabled all along and the last expectation would show nothing.
    controller->validateToolbar();
    ASSERT_FALSE(action("matchItem")->isEnabled());
    gallery->browser.canMatch = true;
    // Changing the double's flag announces nothing. It is this notification, with the version and
    // the changed key, that makes the toolbar ask the browser again.
    doc->post(document::events::WillUpdateVersions{document::versionUUIDs(VersionSet{version}),
                                                   QStringList{document::propertyKeys::wcs}},
              nullptr);
    drain();
    EXPECT_TRUE(action("matchItem")->isEnabled());
    doc->setSelectedVersions({});
}

TEST_F(LibraryWindowTest, TheNavigateItemStepsAndBlinksTheCanvasAndShowsPlayOrPause) {
    GalleryDouble* gallery = nullptr;
    InstalledPane installed(Pane::Gallery, [&](const auto&) { return gallery = new GalleryDouble; });
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller && gallery);
    CanvasDouble& canvas = gallery->canvas;
    auto segment = [&](int i) {
        return controller->menus()->toolbar()->findChild<QToolButton*>(
            QStringLiteral("navigateControlSegment%1").arg(i));
    };
    ASSERT_TRUE(segment(0) && segment(1) && segment(2));
    EXPECT_FALSE(segment(2)->isEnabled()) << "nothing shown yet";
    // The description says what a click would do, so a canvas at rest reads "Play".
    EXPECT_EQ(segment(2)->accessibleDescription(), QStringLiteral("Play"));

    LibraryBuilder build(doc->managedObjectContext());
    canvas.shown = build.version();
    doc->setSelectedVersions({canvas.shown});
    controller->setPersona(Persona::Canvas);
    // Only one direction is open at first, which shows that each outer segment follows its own
    // answer. The back direction is added below so that all three can be clicked.
    canvas.forward = true;
    controller->validateToolbar();
    EXPECT_FALSE(segment(0)->isEnabled());
    EXPECT_TRUE(segment(1)->isEnabled());
    EXPECT_TRUE(segment(2)->isEnabled());

    canvas.back = true;
    controller->validateToolbar();
    for (int i : {0, 1, 2})
        segment(i)->click();
    // Segments 0, 1 and 2 send -1, 1 and 0: one step back, one step forward, and play or pause.
    EXPECT_EQ(canvas.navigateTags, (std::vector<int>{-1, 1, 0}));

    struct Case {
        bool animating;
        const char* icon;
        const char* description;
    };
    for (const Case c :
         {Case{true, "media-playback-pause", "Pause"}, Case{false, "media-playback-start", "Play"}}) {
        canvas.animating = c.animating;
        controller->validateToolbar();
        // The test machine's icon theme may lack the symbol; the title stands in for it then.
        const QIcon icon = segment(2)->defaultAction()->icon();
        EXPECT_TRUE(icon.isNull() || icon.name() == QString::fromLatin1(c.icon));
        EXPECT_EQ(segment(2)->defaultAction()->text(), QString::fromLatin1(c.description));
        EXPECT_EQ(segment(2)->accessibleDescription(), QString::fromLatin1(c.description));
    }

    // In image search the item is off and its segments' last look stays.
    canvas.animating = true;
    controller->setPersona(Persona::ImageSearch);
    controller->validateToolbar();
    EXPECT_FALSE(segment(2)->isEnabled());
    EXPECT_EQ(segment(2)->accessibleDescription(), QStringLiteral("Play"));
    doc->setSelectedVersions({});
}

TEST_F(LibraryWindowTest, SearchFieldDrivesTheSmartAlbumEditor) {
    GalleryDouble* gallery = nullptr;
    InstalledPane installed(Pane::Gallery, [&](const auto&) { return gallery = new GalleryDouble; });
    auto controller = makeWindow();
    ASSERT_TRUE(controller && gallery);
    // Each entry is the text and the filter of one search, in order, so extra or repeated searches
    // show up as well as missing ones.
    SmartAlbumDouble& editor = gallery->smartAlbum;
    using Searches = std::vector<std::pair<QString, int>>;
    QLineEdit* search = controller->searchField();
    // Typing opens the editor and searches with each edit.
    search->setText(QStringLiteral("M"));
    search->setText(QStringLiteral("M3"));
    EXPECT_TRUE(gallery->showsSmartAlbum);
    EXPECT_EQ(editor.searches, (Searches{{"M", 0}, {"M3", 0}}));
    // A filter chosen with text in the field searches again at once; an empty field only changes
    // the placeholder.
    auto* filterMenu = search->findChild<QMenu*>(QStringLiteral("searchFilterMenu"));
    itemFor(filterMenu, "searchImagesFilter", 4)->trigger();
    // The filter is stored before the search is sent, so the new search already carries 4.
    EXPECT_EQ(editor.searches.back(), (std::pair<QString, int>{"M3", 4}));
    // Clearing searches once more (the browser drops the text), closes and resets the editor.
    search->clear();
    EXPECT_EQ(editor.searches.back(), (std::pair<QString, int>{"", 4}));
    EXPECT_FALSE(gallery->showsSmartAlbum);
    EXPECT_EQ(editor.resets, 1);
    // The record is emptied so that the next check can tell that choosing a filter over an empty
    // field sends nothing at all.
    editor.searches.clear();
    itemFor(filterMenu, "searchImagesFilter", 2)->trigger();
    EXPECT_TRUE(editor.searches.empty());
    // Leaving the library persona with text: cleared, searched without it, editor reset.
    search->setText(QStringLiteral("NGC"));
    controller->setPersona(Persona::ImageSearch);
    // One search for the typed text and one for the cleared field, both with filter 2. The second
    // is what makes the browser let go of the text once the field is off.
    EXPECT_EQ(editor.searches, (Searches{{"NGC", 2}, {"", 2}}));
    EXPECT_FALSE(gallery->showsSmartAlbum);
    // The count goes on from the earlier clearing, so 2 means exactly one more reset.
    EXPECT_EQ(editor.resets, 2);
}

class SidebarDouble : public SidebarPane {
    Q_OBJECT
public:
    // Writes into the list it is given. The inspectors' double gets the same list, so the order of
    // calls across both panes can be read from it.
    explicit SidebarDouble(QStringList* log) : SidebarPane(new QWidget), log(log) {}
    void setPersona(Persona persona) override { *log << QStringLiteral("sidebar %1").arg(int(persona)); }
    void setNavigatorType(NavigatorType type) override {
        *log << QStringLiteral("navigator %1").arg(int(type));
    }
    QStringList* log;
};

class InspectorsDouble : public InspectorsPane {
    Q_OBJECT
public:
    explicit InspectorsDouble(QStringList* log) : InspectorsPane(new QWidget), log(log) {}
    void setPersona(Persona persona) override { *log << QStringLiteral("inspectors %1").arg(int(persona)); }
    // A fixed value that the test expects back from the window, which shows that the window asks
    // the pane instead of keeping a copy with another value.
    quint64 inspectorType() const override { return 0x5; }
    QStringList* log;
};

TEST_F(LibraryWindowTest, WindowStateReachesSidebarAndInspectorsAndForgetsDeletedSelections) {
    QStringList log;
    // Installed without a guard of its own: the guard declared next clears the whole registry and
    // so removes this factory too.
    PaneRegistry::shared().install(Pane::Sidebar, [&](const auto&) { return new SidebarDouble(&log); });
    InstalledPane installed(Pane::Inspectors, [&](const auto&) { return new InspectorsDouble(&log); });
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    // Building the window already tells the panes its first state. Those entries are dropped so
    // that the list holds only what the next two calls cause.
    log.clear();
    controller->setPersona(Persona::ImageSearch);
    controller->setNavigatorType(NavigatorType::Tags);
    // The order is part of the check: the persona goes to the sidebar first and then to the
    // inspectors, and the navigator type reaches the sidebar alone.
    EXPECT_EQ(log, (QStringList{"sidebar 2", "inspectors 2", "navigator 1"}));
    EXPECT_EQ(controller->inspectorType(), 0x5u);

    // Selections read as null once their objects are deleted.
    const auto context = doc->managedObjectContext();
    LibraryBuilder build(context);
    auto folder = build.album(QStringLiteral("M31"));
    auto tag = build.make<MOTag>();
    auto source = build.make<MOSourceFolder>();
    controller->setSelectedFolder(folder);
    controller->setSelectedTag(tag);
    controller->setSelectedSourceFolder(source);
    EXPECT_EQ(controller->selectedFolder(), folder);
    EXPECT_EQ(controller->selectedTag(), tag);
    EXPECT_EQ(controller->selectedSourceFolder(), source);
    // The local pointers still hold both objects, so the window cannot notice the deletion by an
    // expired pointer. It has to look at whether the object was deleted. The folder is left in
    // place to show that only deleted selections are forgotten.
    context->deleteObject(tag);
    context->deleteObject(source);
    EXPECT_EQ(controller->selectedFolder(), folder);
    EXPECT_EQ(controller->selectedTag(), nullptr);
    EXPECT_EQ(controller->selectedSourceFolder(), nullptr);

    controller->setSortDescriptors({{QStringLiteral("name"), false}});
    ASSERT_EQ(controller->sortDescriptors().size(), 1u);
    EXPECT_EQ(controller->sortDescriptors()[0].key, QStringLiteral("name"));
}

TEST_F(LibraryWindowTest, ViewTypeAndPersonaReachTheGallery) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    auto* gallery = qobject_cast<PlaceholderGallery*>(controller->galleryViewController());
    ASSERT_TRUE(gallery);
    EXPECT_EQ(controller->centerViewController()->gallery(), gallery);
    struct Case {
        int persona, viewType;
        bool canvas, browser;
        QString detail;
    };
    // The canvas persona keeps its canvas for every view type (restoring sets the type after it).
    const Case cases[] = {
        {1, 0, false, true, "Grid"},   {1, 1, false, true, "List"},   {1, 2, true, true, "Canvas · Strip"},
        {0, 2, true, false, "Canvas"}, {0, 0, true, false, "Canvas"}, {2, 1, false, false, "List"},
    };
    for (const Case& c : cases) {
        // Starts from the window's full current state and replaces only its own entry, so the
        // split's part is restored as it was and does not disturb the case.
        QVariantMap coder = controller->restorableState();
        coder[QStringLiteral("LibraryDocumentWindowController")] =
            QVariantMap{{QStringLiteral("persona"), c.persona}, {QStringLiteral("viewType"), c.viewType}};
        controller->restoreState(coder);
        EXPECT_EQ(int(gallery->viewType()), c.viewType) << c.persona << "/" << c.viewType;
        EXPECT_EQ(gallery->showsCanvas(), c.canvas) << c.persona << "/" << c.viewType;
        // For image search only the view type and the missing canvas are checked, as the gallery
        // is not on show there.
        if (c.persona != 2) {
            EXPECT_EQ(gallery->showsBrowser(), c.browser) << c.persona << "/" << c.viewType;
            EXPECT_EQ(gallery->detailText(), c.detail) << c.persona << "/" << c.viewType;
        }
    }
    // Relies on the last case having left the window in image search.
    EXPECT_TRUE(controller->isHiddenCanvas()) << "image search: the gallery shows no canvas";
}

TEST_F(LibraryWindowTest, ReportWindowToggles) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    QMenu* view = menuNamed(*controller, "View");
    QAction* item = itemFor(view, "showReport");
    QWidget* report = controller->reportWindow();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->findChild<QWidget*>(QStringLiteral("placeholder:Integration Report")));
    // Round one hides the window by its command and round two by closing the library. The second
    // round also shows that a hidden report window can be opened again and that its title starts
    // over.
    for (int round = 0; round < 2; ++round) {
        emit view->aboutToShow();
        EXPECT_EQ(item->text(), QStringLiteral("Show Integration Reports"));
        item->trigger();
        EXPECT_TRUE(report->isVisible());
        // The report holds the document only while its window is visible. Letting go on hiding
        // means that a hidden report does not keep a library in use.
        EXPECT_EQ(controller->reportViewController()->representedObject(), doc);
        emit view->aboutToShow();
        EXPECT_EQ(item->text(), QStringLiteral("Hide Integration Reports"));
        if (round == 0)
            item->trigger(); // the command hides it
        else
            controller->windowWillClose(); // and closing the library does
        EXPECT_FALSE(report->isVisible());
        EXPECT_EQ(controller->reportViewController()->representedObject(), nullptr);
    }
}

// Escape and Close Window's keys close the report window as its close button does, and leave the
// library window open.
TEST_F(LibraryWindowTest, ReportWindowClosesOnItsKeys) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    controller->mainWindow()->show();
    QWidget* report = controller->reportWindow();
    ASSERT_TRUE(report);
    for (const char* key : {"Esc", "Ctrl+W", "Ctrl+F4"}) {
        SCOPED_TRACE(key);
        controller->showReport({});
        // Each round shows the report again, so the three keys are tried one by one on an open
        // window.
        ASSERT_TRUE(report->isVisible());
        ASSERT_TRUE(QTest::qWaitForWindowActive(report)) << "it opens as the active window";
        QTest::keySequence(report, QKeySequence(QString::fromLatin1(key)));
        EXPECT_FALSE(report->isVisible());
        EXPECT_EQ(controller->reportViewController()->representedObject(), nullptr);
        // The library window has the same closing keys, so this would fail if a key went past the
        // report to the window behind it.
        EXPECT_TRUE(controller->mainWindow()->isVisible());
    }
}

// On a display without a window manager a window that is only shown does not get the keys: the
// report window opens as the active one, so Escape and Close Window's keys close it, not the
// library window.
class ScreenshotReportWindow : public LibraryWindowTest {};

TEST_F(ScreenshotReportWindow, OpensActiveAndClosesOnItsKeys) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    QMainWindow* main = controller->mainWindow();
    main->show();
    main->activateWindow();
    // The library window is made active first. Only then does the next wait show that opening the
    // report takes the keys away from it.
    ASSERT_TRUE(document::test::runUntil([&] { return QApplication::activeWindow() == main; }));
    QWidget* report = controller->reportWindow();
    ASSERT_TRUE(report);
    controller->showReport({});
    ASSERT_TRUE(document::test::runUntil([&] { return QApplication::activeWindow() == report; }));
    QTest::keySequence(report, QKeySequence(QKeySequence::Close));
    EXPECT_FALSE(report->isVisible());
    EXPECT_TRUE(main->isVisible());
}

// The second library's report is open too, so three windows are listed. It was opened last and
// still stands first, so the list does not follow the order of opening.
TEST_F(LibraryWindowTest, WindowMenuListsTheOpenWindows) {
    auto first = makeWindow();
    auto second = makeWindow();
    ASSERT_TRUE(first && second);
    first->mainWindow()->show();
    second->mainWindow()->show();
    second->showReport({});
    QApplication::setActiveWindow(second->mainWindow());
    QMenu* menu = menuNamed(*first, "Window");
    auto listed = [&] {
        QStringList titles;
        for (QAction* a : menu->actions())
            if (a->property("nlWindowListItem").toBool())
                titles << (a->isChecked() ? QStringLiteral("✓") : QString()) + a->text();
        return titles;
    };
    for (int round = 0; round < 2; ++round) { // listed afresh, never twice
        emit menu->aboutToShow();
        EXPECT_EQ(listed(),
                  (QStringList{"Integration Reports", "Lib0 (Nightloom 1.2)", "✓Lib1 (Nightloom 1.2)"}));
    }
    // The fixed commands and the separator have to stay in front after the list has been rebuilt
    // twice.
    EXPECT_EQ(routedNames(menu).mid(0, 4),
              (QList<QByteArray>{"performMiniaturize", "showConsole", "openCanvasWindow", "-"}));
    // Closing the second library takes its report along, so two entries go and one is left, with
    // no tick because the active window was the closed one.
    second->closeWindow();
    emit menu->aboutToShow();
    EXPECT_EQ(listed(), (QStringList{"Lib0 (Nightloom 1.2)"}));
}

TEST_F(LibraryWindowTest, DropsImportFoldersAndReadableImages) {
    struct Paths {
        QStringList paths;
        QString common;
    };
    // Whole components: /a/bc is not inside /a/b.
    const Paths table[] = {
        {{"/a/b/x.fits", "/a/c/y.fits"}, "/a"},
        {{"/a/b/x.fits", "/a/bc/y.fits"}, "/a"},
        {{"/a/b"}, "/a"},
        {{"/a/b/x.fits", "/b/y.fits"}, "/"},
        {{"/x.fits"}, "/"},
    };
    // A single path gives its parent: for "/a/b" that is "/a". In the second row a comparison by
    // letters would find "/a/b", which is no parent of "/a/bc/y.fits"; by components only "/a" is
    // shared.
    for (const Paths& p : table)
        EXPECT_EQ(LibraryWindowController::commonDirectory(p.paths), p.common)
            << p.paths.join(", ").toStdString();

    QTemporaryDir root;
    const QDir dir(root.path());
    // The package is an ordinary folder on disk and differs from "flats" by its extension alone.
    // The drop has to tell the two apart and leave the package out.
    ASSERT_TRUE(dir.mkpath("night/m31") && dir.mkpath("Sky.nllibrary") && dir.mkpath("flats"));
    for (const QString name : {"night/m31/light.fits", "notes.txt"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QUrl image = QUrl::fromLocalFile(dir.filePath("night/m31/light.fits"));
    const QUrl folder = QUrl::fromLocalFile(dir.filePath("flats"));
    const QUrl text = QUrl::fromLocalFile(dir.filePath("notes.txt"));
    const QUrl package = QUrl::fromLocalFile(dir.filePath("Sky.nllibrary"));
    // A second way to the same image. The drop through the link is expected to import the real
    // path, so one file does not come in under two names.
    ASSERT_TRUE(QFile::link(dir.filePath("night/m31"), dir.filePath("linked")));
    const QUrl linkedImage = QUrl::fromLocalFile(dir.filePath("linked/light.fits"));

    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);

    std::vector<std::pair<QList<QUrl>, QVariantMap>> imports;
    // Takes the place of the import and keeps what it would have been given. Returning true
    // reports the drop as handled.
    controller->importDropped = [&](const QList<QUrl>& urls, const QVariantMap& o) {
        imports.emplace_back(urls, o);
        return true;
    };
    struct Drop {
        const char* what;
        QList<QUrl> urls;
        bool accepted;
        QList<QUrl> imported;
        QString directory;
    };
    // The first drop is accepted although two of its four items are not usable: those are left out
    // and the rest goes on. Its directory is the root, the common parent of night/m31/light.fits
    // and flats.
    const Drop drops[] = {
        {"image, text, package and folder",
         {image, text, package, folder},
         true,
         {image, folder},
         root.path()},
        {"one image", {image}, true, {image}, dir.filePath("night/m31")},
        {"an image through a linked folder", {linkedImage}, true, {image}, dir.filePath("night/m31")},
        {"only a text file and a package", {text, package}, false, {}, {}},
        {"a web address", {QUrl("https://example.org/m31.fits")}, false, {}, {}},
    };
    for (const Drop& d : drops) {
        imports.clear();
        QMimeData data;
        data.setUrls(d.urls);
        // Through the window, as the file manager drops them.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Entering and dropping are checked apart, because the pointer already shows the answer
        // while dragging and both have to agree.
        QApplication::sendEvent(controller->mainWindow(), &enter);
        EXPECT_EQ(enter.isAccepted(), d.accepted) << d.what;
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(controller->mainWindow(), &drop);
        EXPECT_EQ(drop.isAccepted(), d.accepted) << d.what;
        if (!d.accepted) {
            EXPECT_TRUE(imports.empty()) << d.what;
            continue;
        }
        ASSERT_EQ(imports.size(), 1u) << d.what;
        EXPECT_EQ(imports[0].first, d.imported) << d.what;
        const QVariantMap& o = imports[0].second;
        // The directory is worked out from the items that are imported, not from all that were
        // dropped.
        EXPECT_EQ(o.value("directoryURL").toUrl().toLocalFile(), d.directory) << d.what;
        EXPECT_FALSE(o.value("add").toBool());
        EXPECT_TRUE(o.value("recursive").toBool());
        EXPECT_TRUE(o.value("watch").toBool());
        EXPECT_FALSE(o.value("stack").toBool());
        EXPECT_TRUE(o.value("attach").toBool());
    }
    PaneRegistry::shared().clear();
}

// What a drop takes as an image is what the import makes a master of and what opening a file
// imports: one rule, by extension or type, whatever the file holds.
TEST(LibraryWindowDrop, ADropAnImportAndAnOpenedFileAgreeOnWhatIsAnImage) {
    QTemporaryDir root;
    const QDir dir(root.path());
    // The last extension decides, so "light.fits.txt" is text. A trailing .gz is looked through
    // for FITS files but not for PNG, and a name without any extension is no image.
    const struct {
        const char* name;
        bool image;
    } files[] = {
        {"light.fits", true}, {"LIGHT.FIT", true},       {"flat.fts", true},   {"dark.st7", true},
        {"bias.sbig", true},  {"m31.xisf", true},        {"m42.kxif", true},   {"m31.fits.gz", true},
        {"frame.png", true},  {"notes.txt", false},      {"table.csv", false}, {"frame.png.gz", false},
        {"README", false},    {"light.fits.txt", false},
    };
    for (const auto& f : files) {
        const QString path = dir.filePath(QString::fromLatin1(f.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << f.name;
        // The same plain text goes into every file, so the content cannot tell an image from the
        // rest and the name alone has to.
        file.write("not read by any of the three");
        file.close();

        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        const bool dropped = LibraryWindowController::canAcceptDrop(&data);
        std::set<QString> images, others;
        // Sorts the URL into one of the two sets, so a single entry in the first means that the
        // import takes the file as an image.
        document::ImportService::addImageURL(QUrl::fromLocalFile(path), images, others, false);
        const bool imported = images.size() == 1;
        const bool opened =
            LibraryDocumentController::kindOfPath(path) == LibraryDocumentController::Kind::Image;
        EXPECT_EQ(imported, f.image) << f.name;
        // Compared with the import and not with the table, so the message names the two places
        // that went apart even when the table itself needs a change.
        EXPECT_EQ(dropped, imported) << f.name << ": the drop and the import disagree";
        EXPECT_EQ(opened, imported) << f.name << ": opening and the import disagree";
    }
}

TEST_F(LibraryWindowTest, CommandsRecordTheirUsageEvents) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    using Event = RecordingAnalytics::Event;
    // Actions made here serve as senders, since both commands read the requested number from the
    // sender's data.
    QAction library, list;
    library.setData(1);
    list.setData(1);
    struct Step {
        std::function<void()> command;
        Event event;
    };
    const Step steps[] = {
        // The persona already current changes nothing, yet is recorded.
        {[&] { controller->togglePersona(QVariant::fromValue<QObject*>(&library)); },
         {"View", "Toggle Persona", 1}},
        {[&] { controller->toggleViewType(QVariant::fromValue<QObject*>(&list)); },
         {"View", "Toggle View Type", 1}},
        {[&] { controller->showActivityPopover({}); }, {"View", "Show Activity Popover", {}}},
        {[&] { controller->showSTFPopover({}); }, {"View", "Show STF Popover", {}}},
        {[&] { controller->showOverlayPopover({}); }, {"View", "Show Overlay Popover", {}}},
        {[&] { controller->showReport({}); }, {"View", "Show Integration Reports", {}}},
        {[&] {
             // The files need not exist, since the event is about the command. The value recorded
             // is the number of dropped URLs, here 2.
             controller->performDrop({QUrl("file:///nowhere/a.fits"), QUrl("file:///nowhere/b.fits")});
         },
         {"File", "DnD Import Images", 2}},
    };
    for (const Step& step : steps) {
        analytics->clear();
        step.command();
        const auto events = analytics->events();
        // Exactly one event for each command, with the record emptied before it, so an event sent
        // twice or by a command called along the way would fail.
        ASSERT_EQ(events.size(), 1u) << step.event.action.toStdString();
        EXPECT_EQ(events[0], step.event) << step.event.action.toStdString();
    }
    EXPECT_EQ(controller->persona(), Persona::Library);
    EXPECT_EQ(controller->viewType(), ViewType::List);
}

TEST(MessageBoxAlertPresenter, OpensWindowModalAndAnswersOnce) {
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    // Supplies the window to which the presenter attaches its box; everything else comes from the
    // headless controller.
    struct Windowed : document::HeadlessWindowController {
        void* sheetWindow() const override { return window; }
        QWidget* window = nullptr;
    } windowed;
    windowed.window = &parent;
    MessageBoxAlertPresenter presenter;
    std::vector<document::AlertResponse> answers;
    // The final true asks for the box to offer suppression, which is why there is a check box to
    // tick below. The order of the button titles is the order in which the answer counts them.
    document::Alert alert{QStringLiteral("Tasks are running"),
                          QStringLiteral("Stop them?"),
                          {QStringLiteral("OK"), QStringLiteral("Stop Tasks")},
                          true};
    presenter.present(alert, &windowed, [&](document::AlertResponse r) { answers.push_back(r); });
    // open() returned at once: the box is up and nothing has answered yet.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &parent);
    box->checkBox()->setChecked(true);
    // The button is looked up by its text because QMessageBox may order its buttons in the
    // platform's own way. The answer must still be the index in the alert's list, 1 for "Stop
    // Tasks".
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QStringLiteral("Stop Tasks"))
            b->click();
    QApplication::processEvents();
    // Exactly one answer, even though clicking a button also closes the box.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].button, 1);
    EXPECT_TRUE(answers[0].suppressed);
}

// The help names commands by their menu paths in bold ("Image ▸ Match", "View ▸ Inspector ▸ Stack"):
// every one of them is a menu, submenu or item of the library window as it is built, so the help
// cannot send a reader to a command that is not there. A path ends at an item or at a submenu.
TEST_F(LibraryWindowTest, EveryMenuPathTheHelpNamesIsInTheMenus) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    QFile page(NL_TEST_PATH(NL_HELP_PAGE));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly | QIODevice::Text)) << page.fileName().toStdString();
    const QString html = QString::fromUtf8(page.readAll());
    const QString arrow = QStringLiteral(" \u25B8 ");
    QStringList paths;
    // Matches bold text without further tags inside; a path broken up by markup would not be
    // picked up.
    const QRegularExpression bold(QStringLiteral("<b>([^<]*)</b>"));
    for (auto it = bold.globalMatch(html); it.hasNext();) {
        // simplified() folds line breaks and repeated spaces into single ones, so a path that
        // wraps in the HTML source still splits at the arrows.
        QString text = it.next().captured(1).simplified();
        // The search uses the bare arrow while the split below needs a space on each side. A path
        // written without the spaces is therefore kept, does not split, and fails the check for
        // two steps instead of being passed over.
        if (text.contains(arrow.trimmed()))
            paths << text;
    }
    ASSERT_GE(paths.size(), 20) << "the night's road names its commands";
    // Menu titles carry an ampersand before their shortcut letter, which the help does not print.
    const auto plain = [](QString title) { return title.remove(QLatin1Char('&')); };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        const QStringList steps = path.split(arrow);
        ASSERT_GE(steps.size(), 2);
        // Walks the path from the menu bar down. For "Image ▸ Match" the first step finds Image
        // among the bar's actions, the second goes into its menu and finds Match there.
        QList<QAction*> items = controller->mainWindow()->menuBar()->actions();
        QAction* found = nullptr;
        for (const QString& step : steps) {
            if (found) {
                // Checked before going down, so a path that runs on past a plain item fails with
                // that item's name instead of reading a null menu.
                ASSERT_TRUE(found->menu()) << "not a submenu: " << found->text().toStdString();
                items = found->menu()->actions();
            }
            const auto match = std::ranges::find_if(
                items, [&](QAction* a) { return !a->isSeparator() && plain(a->text()) == step; });
            ASSERT_NE(match, items.end()) << "no item " << step.toStdString();
            found = *match;
        }
    }
    // The old help's admission that the program could not import or show anything is gone.
    EXPECT_FALSE(html.contains(QStringLiteral("placeholder")));
    EXPECT_FALSE(html.contains(QStringLiteral("not import")));
}

} // namespace
} // namespace nl::app

#include "LibraryWindowTests.moc"
