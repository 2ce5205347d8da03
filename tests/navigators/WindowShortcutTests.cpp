// The menu bar's shortcuts act whenever their items would be enabled: the state changes after the
// menus were last validated (as when they were last opened), and the shortcut is pressed without
// opening any menu.

#include "NavigatorTestSupport.h"
#include "app/LibraryWindowMenus.h"
#include "browser/VersionListModel.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "platform/UndoManager.h"

#include <functional>

#include <QFileDialog>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

namespace nl::navigators::test {
namespace {

constexpr int trashedState = 16;

class WindowShortcuts : public NavigatorFixture {
protected:
    void SetUp() override {
        importService = nullptr; // the library's own import service
        NavigatorFixture::SetUp();
        ASSERT_TRUE(browser);
        QMainWindow* main = window->mainWindow();
        main->resize(1200, 800);
        main->show();
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    }

    // What opening and closing every menu does: each item validated against the state now.
    void validateMenus() {
        for (QMenu* menu : window->mainWindow()->menuBar()->findChildren<QMenu*>())
            window->validateActions(menu->actions());
    }
    // The keys pressed in the widget, which has the keyboard focus.
    void press(QWidget* widget, const QKeySequence& keys) {
        window->mainWindow()->activateWindow(); // again after a sheet
        ASSERT_TRUE(QTest::qWaitForWindowActive(window->mainWindow()));
        widget->setFocus();
        QApplication::processEvents();
        ASSERT_EQ(QApplication::focusWidget(), widget);
        QTest::keySequence(widget, keys);
        drain();
    }
    QWidget* grid() { return browser->containerView(0)->findChild<QListView*>(); }
    QWidget* list() { return browser->containerView(1)->findChild<QTreeView*>(); }
    UndoManager& undo() { return *context->undoManager(); }
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, this);
        drain();
    }
    std::size_t trashed(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        return std::size_t(std::ranges::count_if(
            versions, [](const auto& version) { return version->versionState() == trashedState; }));
    }
};

TEST_F(WindowShortcuts, AShortcutActsOnTheStateOfItsPressNotOfTheMenusLastOpening) {
    auto album = build().album(QStringLiteral("Orion"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const char* name : {"M42", "M43", "NGC 1977"}) {
        versions.push_back(build().loose(album));
        versions.back()->setName(QString::fromLatin1(name));
    }
    navigator->reloadData();
    click(node(album));
    drain();
    ASSERT_EQ(browser->shownVersions().size(), 3u);
    undo().removeAllActions();

    struct Case {
        const char* what;
        std::function<void()> before; // before the menus are validated
        std::function<void()> change; // after
        std::function<QWidget*()> focus;
        QKeySequence keys;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"undo at once after a rename", [] {},
         [&] { ASSERT_TRUE(navigator->renameFolder(*node(album), QStringLiteral("Cygnus"))); },
         [&] { return navigator->outlineView(); }, QKeySequence::Undo,
         [&] { EXPECT_EQ(album->name(), QStringLiteral("Orion")); }},
        {"redo at once after an undo",
         [&] {
             undo().redo(); // nothing left to redo when the menus are validated
             drain();
         },
         [&] {
             undo().undo();
             drain();
             ASSERT_EQ(album->name(), QStringLiteral("Orion"));
         },
         [&] { return navigator->outlineView(); }, QKeySequence::Redo,
         [&] { EXPECT_EQ(album->name(), QStringLiteral("Cygnus")); }},
        {"select all in the grid", [] {}, [&] { select({versions[0]}); }, [&] { return grid(); },
         QKeySequence::SelectAll, [&] { EXPECT_EQ(browser->selectedVersions().size(), 3u); }},
        {"delete in the grid", [] {}, [&] { select({versions[0]}); }, [&] { return grid(); },
         QKeySequence::Delete,
         [&] {
             EXPECT_EQ(versions[0]->versionState(), trashedState);
             EXPECT_EQ(trashed(versions), 1u);
         }},
        {"select all in the list", [] {},
         [&] {
             window->setViewType(app::ViewType::List);
             select({versions[1]});
         },
         [&] { return list(); }, QKeySequence::SelectAll,
         [&] { EXPECT_EQ(browser->selectedVersions().size(), browser->shownVersions().size()); }},
        {"delete in the list", [] {}, [&] { select({versions[1]}); }, [&] { return list(); },
         QKeySequence::Delete,
         [&] {
             EXPECT_EQ(versions[1]->versionState(), trashedState);
             EXPECT_EQ(trashed(versions), 2u);
         }},
        // The sidebar has the keyboard: Delete leaves the selected versions alone.
        {"delete in the sidebar", [] {}, [&] { select({versions[2]}); },
         [&] { return navigator->outlineView(); }, QKeySequence::Delete,
         [&] { EXPECT_EQ(trashed(versions), 2u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stale state: every item validated before the change, the focus elsewhere.
        c.before();
        navigator->outlineView()->setFocus();
        validateMenus();
        c.change();
        drain();
        press(c.focus(), c.keys);
        c.check();
    }
}

// A new library says "choose File ▸ Import": the item, its shortcut and the toolbar's Import open
// the import panel whichever navigator is shown.
TEST_F(WindowShortcuts, ImportOpensTheImportPanelInANewLibrary) {
    auto* sources = qobject_cast<SourceFolderNavigatorViewController*>(
        sidebar->viewControllerWithNavigatorType(app::NavigatorType::SourceFolders));
    ASSERT_TRUE(sources);
    QAction* toolbarImport = window->menus()->toolbar()->findChild<QAction*>(QStringLiteral("importItem"));
    ASSERT_TRUE(toolbarImport);
    QAction* menuImport = nullptr;
    for (QAction* action :
         window->mainWindow()->menuBar()->findChild<QMenu*>(QStringLiteral("File"))->actions())
        if (action->text() == QStringLiteral("Import…"))
            menuImport = action;
    ASSERT_TRUE(menuImport);
    const auto closePanel = [&] {
        QFileDialog* panel = sources->openPanel();
        ASSERT_TRUE(panel) << "no import panel";
        panel->reject();
        drain();
        EXPECT_FALSE(sources->openPanel());
    };
    window->validateToolbar();
    validateMenus();
    ASSERT_TRUE(toolbarImport->isEnabled());
    ASSERT_TRUE(menuImport->isEnabled());
    menuImport->trigger();
    closePanel();
    toolbarImport->trigger();
    closePanel();
    press(navigator->outlineView(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    closePanel();
    // A locked library imports nothing.
    document->lockDocument({});
    drain();
    window->validateToolbar();
    validateMenus();
    EXPECT_FALSE(toolbarImport->isEnabled());
    EXPECT_FALSE(menuImport->isEnabled());
}

} // namespace
} // namespace nl::navigators::test
