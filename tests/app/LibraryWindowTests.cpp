// The library window over a real new library with document and service doubles: menus routed by
// name, the title, the setters' notifications, command validation, the restorable state, the
// split layout, the centre pane and the empty-library indicators, quitting and alerts.

#include "../document/DocumentTestSupport.h"

#include "app/LibraryWindowController.h"
#include "app/MessageBoxAlertPresenter.h"
#include "document/DocumentNotifications.h"
#include "platform/UndoManager.h"

#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QStackedWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>

namespace nl::app {
namespace {

using document::test::BusRecorder;
using document::test::BusyService;
using document::test::drain;
using nl::test::LibraryBuilder;
namespace notifications = document::notifications;

class LibraryWindowTest : public document::test::DocumentFixture {
protected:
    std::shared_ptr<LibraryWindowController> makeWindow(std::shared_ptr<document::LibraryDocument>* out = nullptr) {
        auto o = options();
        o.windowControllerFactory = LibraryWindowController::factory();
        o.downloadService = downloadService;
        o.shortVersion = QStringLiteral("1.2");
        auto doc = makeDocument(QStringLiteral("Lib%1.nllibrary").arg(m_made++), o);
        if (!doc)
            return nullptr;
        if (out)
            *out = doc;
        return std::dynamic_pointer_cast<LibraryWindowController>(doc->mainWindowController());
    }
    static QList<QByteArray> routedNames(QMenu* menu) {
        QList<QByteArray> names;
        for (QAction* a : menu->actions())
            names << (a->isSeparator() ? QByteArray("-") : a->property(WindowController::ActionNameProperty).toByteArray());
        return names;
    }
    static QAction* itemFor(QMenu* menu, const QByteArray& name, int tag = -1) {
        for (QAction* a : menu->actions())
            if (a->property(WindowController::ActionNameProperty).toByteArray() == name &&
                (tag < 0 || a->data().toInt() == tag))
                return a;
        return nullptr;
    }
    static QMenu* menuNamed(LibraryWindowController& c, const QString& name) {
        return c.mainWindow()->menuBar()->findChild<QMenu*>(name);
    }
    std::shared_ptr<BusyService> downloadService = std::make_shared<BusyService>();
    int m_made = 0;
};

TEST_F(LibraryWindowTest, MenusAreBuiltWholeByNameAndTitleNamesTheVersion) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    QStringList titles;
    for (QAction* a : controller->mainWindow()->menuBar()->actions())
        titles << a->menu()->objectName();
    EXPECT_EQ(titles, (QStringList{"File", "Edit", "View", "Window", "Help"}));
    // Every item stands where it was built; nothing is taken out afterwards by its position.
    const std::map<QString, QList<QByteArray>> expected = {
        {"File", {"newAlbum", "newSmartAlbum", "newFolder", "-", "importFiles", "exportVersions", "-", "performClose",
                  "terminate"}},
        {"Edit", {"undo", "redo", "-", "cut", "copy", "paste", "deleteSelection", "selectAll"}},
        {"View", {"togglePersona", "togglePersona", "togglePersona", "-", "toggleViewType", "toggleViewType",
                  "toggleViewType", "-", "toggleInspectors", "showSTFPopover", "showOverlayPopover",
                  "showActivityPopover", "showReport"}},
        {"Window", {"performMiniaturize", "showConsole"}},
        {"Help", {"showHelp"}},
    };
    for (const auto& [menu, names] : expected)
        EXPECT_EQ(routedNames(menuNamed(*controller, menu)), names) << menu.toStdString();

    EXPECT_EQ(controller->mainWindow()->windowTitle(), QStringLiteral("Lib0 (Nightloom 1.2)"));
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
        int persona;
        bool sidebarCollapsed;
    };
    // Out of range: stored and announced, the sidebar left as it was (collapsed by 0 before it).
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{0, true}, Case{7, true}}) {
        BusRecorder bus;
        controller->setPersona(c.persona);
        drain();
        EXPECT_EQ(controller->persona(), c.persona);
        EXPECT_EQ(split->isSidebarCollapsed(), c.sidebarCollapsed) << "persona " << c.persona;
        EXPECT_EQ(bus.named(notifications::DidChangePersonaNotification).size(), 1u) << "persona " << c.persona;
    }
    BusRecorder bus;
    controller->setViewType(2);
    controller->setNavigatorType(1);
    drain();
    EXPECT_EQ(bus.named(notifications::DidChangeViewNotification).size(), 1u);
    EXPECT_EQ(bus.named(notifications::DidChangeNavigatorNotification).size(), 1u);
    EXPECT_EQ(controller->viewType(), 2);
    EXPECT_EQ(controller->navigatorType(), 1);
}

TEST_F(LibraryWindowTest, ValidationFollowsTheWindowState) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    QMenu* view = menuNamed(*controller, "View");
    struct Case {
        int persona;
        QByteArray name;
        int tag;
        bool enabled, checked;
    };
    const Case cases[] = {
        {1, "togglePersona", 0, false, false}, // canvas needs a selection
        {1, "togglePersona", 1, true, true},   {1, "togglePersona", 2, true, false},
        {1, "toggleViewType", 0, true, true},  {1, "toggleViewType", 2, true, false},
        {2, "toggleViewType", 0, false, true}, // view types only in the library persona
        {2, "togglePersona", 2, true, true},
    };
    for (const Case& c : cases) {
        controller->setPersona(c.persona);
        emit view->aboutToShow();
        QAction* item = itemFor(view, c.name, c.tag);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->isEnabled(), c.enabled) << c.name.constData() << " " << c.tag << " in " << c.persona;
        EXPECT_EQ(item->isChecked(), c.checked) << c.name.constData() << " " << c.tag << " in " << c.persona;
    }
    // The toolbar's segments take the same answers.
    controller->setPersona(1);
    for (QActionGroup* group : controller->toolbar()->findChildren<QActionGroup*>()) {
        for (QAction* a : group->actions()) {
            const QByteArray name = a->property(WindowController::ActionNameProperty).toByteArray();
            if (name == "togglePersona") {
                EXPECT_EQ(a->isChecked(), a->data().toInt() == 1);
            }
            if (name == "toggleViewType") {
                EXPECT_TRUE(a->isEnabled());
            }
        }
    }
    // Choosing an item goes through the chain to the window controller.
    emit view->aboutToShow();
    itemFor(view, "toggleViewType", 1)->trigger();
    EXPECT_EQ(controller->viewType(), 1);

    // Inspectors toggle: answered by the split controller in the tree, titled by its state.
    QAction* inspectors = itemFor(view, "toggleInspectors");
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
    const auto manager = doc->managedObjectContext()->undoManager();
    emit edit->aboutToShow();
    EXPECT_FALSE(itemFor(edit, "undo")->isEnabled());
    int value = 0;
    manager->beginUndoGrouping();
    manager->registerUndo([&] { value = 1; });
    manager->setActionName(QStringLiteral("New Album"));
    manager->endUndoGrouping();
    emit edit->aboutToShow();
    EXPECT_TRUE(itemFor(edit, "undo")->isEnabled());
    EXPECT_EQ(itemFor(edit, "undo")->text(), QStringLiteral("Undo New Album"));
    itemFor(edit, "undo")->trigger();
    EXPECT_EQ(value, 1);
    manager->removeAllActions();
}

TEST_F(LibraryWindowTest, StateRoundTripAndDefaults) {
    auto first = makeWindow();
    ASSERT_TRUE(first);
    first->mainWindow()->resize(1280, 800);
    first->mainWindow()->show();
    QApplication::processEvents();
    auto* split = first->mainSplitViewController();
    split->splitter()->setSizes({300, 700, 280});
    first->setPersona(2);
    first->setViewType(1);
    first->setProbe({{QStringLiteral("apertureRadius"), 6.0}});
    split->setInspectorsCollapsed(true);
    const QVariantMap coder = first->restorableState();
    EXPECT_TRUE(coder.contains(QStringLiteral("LibraryDocumentWindowController")));
    EXPECT_TRUE(coder.contains(QStringLiteral("nl::app::MainSplitViewController")));

    auto second = makeWindow();
    ASSERT_TRUE(second);
    second->mainWindow()->resize(1280, 800);
    second->mainWindow()->show();
    QApplication::processEvents();
    second->restoreState(coder);
    drain();
    EXPECT_EQ(second->persona(), 2);
    EXPECT_EQ(second->viewType(), 1);
    EXPECT_EQ(second->probe().value(QStringLiteral("apertureRadius")).toDouble(), 6.0);
    EXPECT_TRUE(second->mainSplitViewController()->isInspectorsCollapsed());
    EXPECT_EQ(second->mainSplitViewController()->splitter()->sizes()[0], 300);

    // Restored in the canvas persona: the sidebar width is placed, the sidebar stays collapsed.
    first->setPersona(0);
    second->restoreState(first->restorableState());
    EXPECT_TRUE(second->mainSplitViewController()->isSidebarCollapsed());
    second->setPersona(1);
    QApplication::processEvents();
    EXPECT_EQ(second->mainSplitViewController()->splitter()->sizes()[0], 300);

    // No state at all: persona and view type as after loading.
    second->restoreState({});
    EXPECT_EQ(second->persona(), 1);
    EXPECT_EQ(second->viewType(), 0);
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
    center->emptinessForTesting = [&] { return empty; };
    empty = false; // the first import completed
    doc->postDidUpdateFolderNotification(nullptr, nullptr);
    drain();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::Gallery);
    EXPECT_EQ(center->stack()->currentWidget()->objectName(), QStringLiteral("placeholder:Gallery"));
    empty = true; // the last version was deleted
    doc->postDidUpdateFolderNotification(nullptr, nullptr);
    drain();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::EmptyLibrary);

    // Image search shows its pane even when empty; folder updates leave it.
    controller->setPersona(2);
    EXPECT_EQ(center->visibleContainer(), CenterViewController::ArchiveSearch);
    empty = false;
    doc->postDidUpdateFolderNotification(nullptr, nullptr);
    drain();
    EXPECT_EQ(center->visibleContainer(), CenterViewController::ArchiveSearch);
    controller->setPersona(0);
    EXPECT_EQ(center->visibleContainer(), CenterViewController::Gallery);

    // Another library's update does not move this window.
    auto other = makeWindow();
    ASSERT_TRUE(other);
    other->centerViewController()->emptinessForTesting = [] { return false; };
    doc->postDidUpdateFolderNotification(nullptr, nullptr);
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
    const Step steps[] = {
        {false, false, false, false},
        {true, false, true, true},
        {false, true, true, false},
        {true, true, true, true},
        {false, false, false, false},
    };
    for (const Step& s : steps) {
        importService->active = s.importing;
        downloadService->active = s.downloading;
        empty->tick();
        EXPECT_EQ(empty->isRunning(), s.running) << s.importing << s.downloading;
        EXPECT_EQ(empty->bar()->isVisibleTo(empty->view()), s.running);
        if (s.running) {
            EXPECT_EQ(empty->bar()->maximum() > 0, s.determinate) << s.importing << s.downloading;
        }
        if (s.determinate) {
            EXPECT_EQ(empty->bar()->value(), 500);
        }
    }
    // While the gallery is shown, work does not start the indicators.
    controller->centerViewController()->emptinessForTesting = [] { return false; };
    controller->setPersona(1);
    EXPECT_FALSE(empty->timerActive());
    importService->active = true;
    empty->tick();
    EXPECT_FALSE(empty->isRunning());
    importService->active = false;
}

TEST_F(LibraryWindowTest, QuitAsksTheDocumentFirst) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    int quits = 0;
    controller->terminateHook = [&] { ++quits; };
    importService->active = true;
    EXPECT_TRUE(controller->sendAction("terminate", {}));
    EXPECT_EQ(quits, 0) << "the active-tasks alert decides";
    drain();
    importService->active = false;
    controller->sendAction("terminate", {});
    EXPECT_EQ(quits, 1);
}

TEST_F(LibraryWindowTest, ToolbarPassReadsTheWindowAndDocument) {
    auto controller = makeWindow();
    ASSERT_TRUE(controller);
    auto* stop = controller->toolbar()->findChild<QAction*>(QStringLiteral("stopTasksItem"));
    ASSERT_TRUE(stop);
    controller->validateToolbar();
    EXPECT_FALSE(stop->isEnabled());
    downloadService->active = true;
    controller->validateVisibleToolbarItems(); // the document's debounced request
    EXPECT_TRUE(stop->isEnabled());
    stop->trigger();
    EXPECT_EQ(downloadService->cancels.load(), 1);
    EXPECT_FALSE(stop->isEnabled());

    // The search field: a filter changes the placeholder; outside the library it is cleared and off.
    QLineEdit* search = controller->searchField();
    auto* filterMenu = search->findChild<QMenu*>(QStringLiteral("searchFilterMenu"));
    ASSERT_TRUE(filterMenu);
    QAction* byName = itemFor(filterMenu, "searchImagesFilter", 2);
    ASSERT_TRUE(byName);
    byName->trigger();
    EXPECT_EQ(controller->searchFilter(), 2);
    EXPECT_EQ(search->placeholderText(), QStringLiteral("Search by Name"));
    search->setText(QStringLiteral("M31"));
    controller->setPersona(2);
    EXPECT_FALSE(search->isEnabled());
    EXPECT_TRUE(search->text().isEmpty());
    controller->setPersona(1);
    EXPECT_TRUE(search->isEnabled());
}

class ArchiveSearchDouble : public ViewController {
    Q_OBJECT
public:
    Q_INVOKABLE void searchArchives(QVariant sender) {
        searched.push_back(sender.value<std::shared_ptr<MOVersion>>());
    }
    std::vector<std::shared_ptr<MOVersion>> searched;
};

TEST_F(LibraryWindowTest, OptionSwitchToImageSearchSearchesAroundASolvedVersion) {
    std::shared_ptr<document::LibraryDocument> doc;
    auto controller = makeWindow(&doc);
    ASSERT_TRUE(controller);
    ArchiveSearchDouble archive;
    controller->addViewController(&archive);
    LibraryBuilder build(doc->managedObjectContext());
    auto unsolved = build.version();
    auto solved = build.version();
    solved->setWcs(QStringLiteral("SIMPLE = T"));
    auto other = build.version();
    Qt::KeyboardModifiers held = Qt::NoModifier;
    controller->keyboardModifiers = [&] { return held; };
    struct Case {
        const char* what;
        VersionSet selection;
        Qt::KeyboardModifiers modifiers;
        int requested;
        std::shared_ptr<MOVersion> searched; // null: no search
    };
    const Case cases[] = {
        {"option, one of two solved", {unsolved, solved}, Qt::AltModifier, 2, solved},
        {"option, none solved", {unsolved, other}, Qt::AltModifier, 2, nullptr},
        {"no option", {solved}, Qt::NoModifier, 2, nullptr},
        {"option to the library persona", {solved}, Qt::AltModifier, 1, nullptr},
    };
    for (const Case& c : cases) {
        controller->setPersona(1);
        archive.searched.clear();
        doc->setSelectedVersions(c.selection);
        held = c.modifiers;
        QAction item;
        item.setData(c.requested);
        controller->togglePersona(QVariant::fromValue<QObject*>(&item));
        EXPECT_EQ(controller->persona(), c.requested) << c.what;
        if (c.searched) {
            ASSERT_EQ(archive.searched.size(), 1u) << c.what;
            EXPECT_EQ(archive.searched[0], c.searched) << c.what;
        } else {
            EXPECT_TRUE(archive.searched.empty()) << c.what;
        }
    }
    // A locked library starts no search.
    controller->setPersona(1);
    archive.searched.clear();
    doc->setSelectedVersions({solved});
    bool locked = false;
    doc->lockDocument([&](std::optional<Error> error) { locked = !error; });
    ASSERT_TRUE(document::test::runUntil([&] { return locked; }));
    ASSERT_TRUE(doc->isLocked());
    held = Qt::AltModifier;
    QAction item;
    item.setData(2);
    controller->togglePersona(QVariant::fromValue<QObject*>(&item));
    EXPECT_TRUE(archive.searched.empty());
    bool unlocked = false;
    doc->unlockDocument([&](std::optional<Error>) { unlocked = true; });
    document::test::runUntil([&] { return unlocked; });
    controller->removeViewController(&archive);
    doc->setSelectedVersions({});
}

TEST(MessageBoxAlertPresenter, OpensWindowModalAndAnswersOnce) {
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    struct Windowed : document::HeadlessWindowController {
        void* sheetWindow() const override { return window; }
        QWidget* window = nullptr;
    } windowed;
    windowed.window = &parent;
    MessageBoxAlertPresenter presenter;
    std::vector<document::AlertResponse> answers;
    document::Alert alert{QStringLiteral("Tasks are running"), QStringLiteral("Stop them?"),
                          {QStringLiteral("OK"), QStringLiteral("Stop Tasks")}, true};
    presenter.present(alert, &windowed, [&](document::AlertResponse r) { answers.push_back(r); });
    // open() returned at once: the box is up and nothing has answered yet.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &parent);
    box->checkBox()->setChecked(true);
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QStringLiteral("Stop Tasks"))
            b->click();
    QApplication::processEvents();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].button, 1);
    EXPECT_TRUE(answers[0].suppressed);
}

} // namespace
} // namespace nl::app

#include "LibraryWindowTests.moc"
