// The browser's menu validation: which items are enabled for a selection, persona and lock, the
// check and mixed marks, the album title, the rebuilt album submenu, and the items of the running
// window's menus.

#include "BrowserTestSupport.h"
#include "browser/BrowserActionValidator.h"
#include "browser/EditSheets.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/MasterFileCommands.h"
#include "browser/commands/PlateSolveCommands.h"
#include "browser/commands/StackCommands.h"
#include "browser/commands/VersionCommands.h"
#include "browser/commands/ViewCommands.h"
#include "platform/graph/Context.h"
#include "widgets/WindowController.h"

#include <functional>
#include <set>
#include <span>
#include <string>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace nl::browser::test {
namespace {

class BrowserValidationTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        installSheets();
        lights = build().album(QStringLiteral("Lights"));
        dark1 = named(QStringLiteral("dark 1"), lights->implicitStack(), QStringLiteral("Dark"));
        dark2 = named(QStringLiteral("dark 2"), lights->implicitStack(), QStringLiteral("Dark"));
        flat = named(QStringLiteral("flat"), lights->implicitStack(), QStringLiteral("Flat"));
        stack = build().explicitStack(lights, 2);
        drain();
    }
    // The note and attachment sheets, which other libraries install.
    static void installSheets() {
        auto& registry = app::PaneRegistry::shared();
        registry.installService<NoteSheetFactory>(
            [](const auto&, const auto&, QWidget*) -> std::unique_ptr<NoteSheet> { return nullptr; });
        registry.installService<AttachmentSheetRunner>([](const AttachmentRequest&, auto) {});
    }
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    void lock() {
        bool locked = false;
        document->lockDocument([&](Expected<void> done) { locked = done.has_value(); });
        ASSERT_TRUE(document::test::runUntil([&] { return locked; }));
    }
    // The item as the menus hold it: its routed name and tag.
    struct Item {
        bool enabled;
        bool checkable;
        bool checked;
        bool mixed;
        QString title;
    };
    Item validate(const char* name, int tag = -1) {
        QAction action(QStringLiteral("item"));
        if (tag >= 0)
            action.setData(tag);
        const bool enabled = browser->validateAction(name, &action);
        return {enabled, action.isCheckable(), action.isChecked(), !action.icon().isNull(), action.text()};
    }

    std::shared_ptr<MOAlbum> lights;
    std::shared_ptr<MOVersion> dark1, dark2, flat;
    std::shared_ptr<MOStack> stack;
};

TEST_F(BrowserValidationTest, SelectionPersonaAndLockDecideTheItems) {
    enum Sel { None, Loose, StackVersion };
    const struct {
        Sel selection;
        int persona;
        bool locked;
        const char* action;
        bool enabled;
    } cases[] = {
        // Library persona, unlocked.
        {Loose, 1, false, "editNote", true},
        {Loose, 1, false, "attachFile", true},
        {Loose, 1, false, "selectImageType", true},
        {Loose, 1, false, "moveVersionsToTrash", true},
        {Loose, 1, false, "toggleVersionLock", true},
        {Loose, 1, false, "shareVersions", true},
        {Loose, 1, false, "resizeCanvas", true},
        {Loose, 1, false, "showInAlbum", true},
        {None, 1, false, "shareVersions", false},
        {None, 1, false, "editNote", false},
        {StackVersion, 1, false, "toggleVersionLock", false}, // a stack version has no lock of its own
        {StackVersion, 1, false, "resetVersions", false},
        {StackVersion, 1, false, "selectImageType", true},
        // Canvas-only persona: the library-only items go, the others follow their tests.
        {Loose, 0, false, "moveVersionsToTrash", false},
        {Loose, 0, false, "stack", false},
        {Loose, 0, false, "addVersionsToFavorites", true},
        {Loose, 0, false, "editNote", true},
        {Loose, 0, false, "selectImageType", true},
        // Image search: everything of the table but the column toggle and the unnamed commands.
        {Loose, 2, false, "editNote", false},
        {Loose, 2, false, "addVersionsToFavorites", false},
        {Loose, 2, false, "selectImageType", false},
        {Loose, 2, false, "toggleVersionLock", true},
        {Loose, 2, false, "shareVersions", true},
        // A locked library.
        {Loose, 1, true, "editNote", false},
        {Loose, 1, true, "attachFile", false},
        {Loose, 1, true, "selectImageType", false},
        {Loose, 1, true, "toggleVersionLock", false},
        {Loose, 1, true, "resizeCanvas", false},
        {Loose, 1, true, "shareVersions", true},
        {Loose, 1, true, "showInAlbum", true},
    };
    for (bool locked : {false, true}) {
        if (locked)
            lock();
        for (const auto& c : cases) {
            if (c.locked != locked)
                continue;
            window->setPersona(nl::Persona(c.persona));
            select(c.selection == None    ? VersionSet{}
                   : c.selection == Loose ? VersionSet{dark1, flat}
                                          : VersionSet{stack->stackVersion()});
            EXPECT_EQ(validate(c.action).enabled, c.enabled)
                << c.action << " selection " << c.selection << " persona " << c.persona << " locked "
                << c.locked;
        }
    }
}

// Stack joins stacks: two stacks of one album, alone or with loose versions, make one; only
// exactly the members of one stack, or stacks of two albums, are refused.
TEST_F(BrowserValidationTest, StackIsOnForTwoStacksOfOneAlbum) {
    const auto second = build().explicitStack(lights, 3);
    const auto elsewhere = build().explicitStack(build().album(QStringLiteral("Elsewhere")), 2);
    drain();
    const struct {
        const char* what;
        VersionSet selection;
        bool enabled;
    } cases[] = {
        {"two stacks", {stack->stackVersion(), second->stackVersion()}, true},
        {"two stacks and a loose version", {stack->stackVersion(), second->stackVersion(), dark1}, true},
        {"one stack and a loose version", {stack->stackVersion(), dark1}, true},
        {"one stack", {stack->stackVersion()}, false},
        {"its members", nl::test::setOf(stack->versions()), false},
        {"stacks of two albums", {stack->stackVersion(), elsewhere->stackVersion()}, false},
    };
    for (const auto& c : cases) {
        select(c.selection);
        EXPECT_EQ(validate("stack").enabled, c.enabled) << c.what;
    }
    // Select All in the album shows and selects both stacks beside the loose versions.
    selectFolder(lights);
    select({});
    browser->viewCommands().selectAll(QVariant());
    drain();
    EXPECT_EQ(document->selectedVersions().size(), 5u);
    EXPECT_TRUE(validate("stack").enabled) << "everything of the album";
}

// Without its sheet an item could only do nothing: it stays off.
TEST_F(BrowserValidationTest, ItemsWhoseSheetsNoLibraryInstalledAreOff) {
    select({dark1});
    const char* items[] = {"editNote", "attachFile"};
    for (const char* name : items)
        EXPECT_TRUE(validate(name).enabled) << name;
    app::PaneRegistry::shared().clear();
    for (const char* name : items)
        EXPECT_FALSE(validate(name).enabled) << name << " without its sheet";
    EXPECT_TRUE(validate("selectImageType", 6).enabled) << "needs no sheet";
}

TEST_F(BrowserValidationTest, ImageTypeItemsMarkAllSomeOrNone) {
    select({dark1, dark2, flat});
    const struct {
        int tag;
        bool checked;
        bool mixed;
    } cases[] = {{4, false, true}, {5, false, true}, {6, false, false}};
    for (const auto& c : cases) {
        const Item item = validate("selectImageType", c.tag);
        EXPECT_TRUE(item.checkable);
        EXPECT_EQ(item.checked, c.checked) << c.tag;
        EXPECT_EQ(item.mixed, c.mixed) << c.tag;
    }
    select({dark1, dark2});
    const Item dark = validate("selectImageType", 4);
    EXPECT_TRUE(dark.checked);
    EXPECT_FALSE(dark.mixed);
}

TEST_F(BrowserValidationTest, FocusOnAlbumNamesTheAlbumOnlyWhileEnabled) {
    select({dark1, flat});
    EXPECT_EQ(validate("showInAlbum").title, QStringLiteral("Focus on Album “Lights”"));
    select({});
    const Item item = validate("showInAlbum");
    EXPECT_FALSE(item.enabled);
    EXPECT_EQ(item.title, QStringLiteral("Focus on Album"));
}

TEST_F(BrowserValidationTest, FilterTogglesKeepOneOfEachPairOn) {
    browser->setStatusFilters(true, false, true, true);
    auto answer = [&](const char* action) {
        return BrowserActionValidator::validate(*browser, {.action = action, .persona = Persona::Library});
    };
    const auto matched = answer("showMatchedVersions");
    EXPECT_EQ(matched.state, 1);
    EXPECT_FALSE(matched.enabled);
    const auto unmatched = answer("showUnmatchedVersions");
    EXPECT_EQ(unmatched.state, 0);
    EXPECT_TRUE(unmatched.enabled);
    EXPECT_TRUE(answer("showAcceptedVersions").enabled);
}

TEST_F(BrowserValidationTest, TheAlbumSubmenuLeavesOutFullAndLockedAlbums) {
    auto locked = build().album(QStringLiteral("Locked"));
    locked->setLocked(true);
    auto open = build().album(QStringLiteral("Open"));
    // The stack version stands for its members, which "Lights" holds. The submenu is filled as
    // it opens, for the selection then.
    QMenu submenu;
    QAction* parent = submenu.menuAction();
    parent->setProperty(WindowController::ActionNameProperty, QByteArray("addToAlbum"));
    auto inOpen = named(QStringLiteral("in open"), open->implicitStack());
    const struct {
        VersionSet selection;
        QStringList albums;
    } cases[] = {
        {{dark1}, {QStringLiteral("Open")}},
        {{stack->stackVersion()}, {QStringLiteral("Open")}},
        {{inOpen}, {QStringLiteral("Lights")}},
    };
    for (const auto& c : cases) {
        select(c.selection);
        EXPECT_TRUE(browser->validateAction("addToAlbum", parent));
        emit submenu.aboutToShow();
        QStringList titles;
        for (QAction* item : submenu.actions())
            if (item->data().isValid()) // refused albums show as plain, disabled items
                titles << item->text();
        EXPECT_EQ(titles, c.albums);
    }
}

// The items of one menu share what they know of the selection; a change to the store between two
// of them shows in the next answer without waiting for the event loop, and so does another
// selection between two menus.
TEST_F(BrowserValidationTest, AChangeBetweenTwoValidationsIsSeenByTheNext) {
    select({dark1, flat});
    ASSERT_TRUE(validate("editNote").enabled);
    ASSERT_TRUE(validate("selectImageType", 4).mixed);
    const struct {
        const char* what;
        std::function<void()> change;
        const char* action;
        int tag;
        bool enabled;
        bool checked;
    } steps[] = {
        {"a version locked", [&] { dark1->setLocked(true); }, "editNote", -1, false, false},
        {"and unlocked", [&] { dark1->setLocked(false); }, "editNote", -1, true, false},
        {"an image type", [&] { flat->setImageType(QStringLiteral("Dark")); }, "selectImageType", 4, true,
         true},
        {"the album locked", [&] { lights->setLocked(true); }, "resizeCanvas", -1, false, false},
        {"and unlocked", [&] { lights->setLocked(false); }, "resizeCanvas", -1, true, false},
        {"another selection", [&] { select({stack->stackVersion()}); }, "toggleVersionLock", -1, false,
         false},
        {"a version moved out of the album",
         [&] {
             select({dark1, dark2});
             (void)validate("showInAlbum");
             dark2->setStack(build().album(QStringLiteral("Elsewhere"))->implicitStack());
         },
         "showInAlbum", -1, false, false},
    };
    for (const auto& step : steps) {
        step.change();
        const Item item = validate(step.action, step.tag);
        EXPECT_EQ(item.enabled, step.enabled) << step.what;
        EXPECT_EQ(item.checked, step.checked) << step.what;
    }
    EXPECT_EQ(validate("showInAlbum").title, QStringLiteral("Focus on Album")) << "no common album left";
}

// Every item of the window's menus that reaches the browser validates, in each persona, without
// a crash, and the browser's items are there by name.
TEST_F(BrowserValidationTest, TheWindowsMenusValidateEveryBrowserItem) {
    select({dark1, flat});
    QMenuBar* bar = window->mainWindow()->menuBar();
    QMenu* image = bar->findChild<QMenu*>(QStringLiteral("Image"));
    ASSERT_TRUE(image);
    QStringList routed;
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        emit menu->aboutToShow();
        for (QAction* action : menu->actions()) {
            const QByteArray name = action->property(WindowController::ActionNameProperty).toByteArray();
            if (!name.isEmpty() && window->targetForAction(name) == browser)
                routed << QString::fromLatin1(name);
            if (action->menu())
                walk(action->menu());
        }
    };
    for (int persona : {0, 1, 2}) {
        window->setPersona(nl::Persona(persona));
        for (QMenu* menu : bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
            walk(menu);
    }
    for (const char* name : {"editNote", "resetVersions", "toggleVersionLock", "shareVersions",
                             "selectImageType", "moveToAlbum", "openMasterWith", "stack", "wcsMatch"})
        EXPECT_TRUE(routed.contains(QString::fromLatin1(name))) << name;
    // The context menu holds routed items too.
    QMenu* context = browser->contextMenu();
    ASSERT_TRUE(context);
    emit context->aboutToShow();
    EXPECT_FALSE(context->actions().isEmpty());
}

// The units' actions reach the window's routing through the browser, which answers each one
// and validates it, and each action a unit's row validates is one the browser answers: a name
// missing from a unit's action list would leave its menu items disabled.
TEST_F(BrowserValidationTest, EveryValidatedActionIsAnsweredByTheBrowser) {
    std::set<std::string> answered;
    const auto collect = [&](const auto& actions) {
        for (const auto& action : actions) {
            EXPECT_TRUE(answered.insert(action.name).second) << "two units answer " << action.name;
            EXPECT_EQ(window->targetForAction(action.name), browser) << action.name;
        }
    };
    collect(ViewCommands::actions());
    collect(FolderCommands::actions());
    collect(StackCommands::actions());
    collect(EditCommands::actions());
    collect(VersionCommands::actions());
    collect(PlateSolveCommands::actions());
    collect(MasterFileCommands::actions());
    for (const auto& rows :
         {ViewCommands::validationRows(), FolderCommands::validationRows(), StackCommands::validationRows(),
          EditCommands::validationRows(), VersionCommands::validationRows(),
          PlateSolveCommands::validationRows(), MasterFileCommands::validationRows()})
        for (const auto& row : rows)
            EXPECT_TRUE(respondsToAction(browser, row.action)) << row.action;
}

// The validator assembles its rows with those of every command unit: each unit's row is the one
// its action finds, and no action has two rows (the first would hide the second).
TEST(BrowserValidationRows, EveryUnitsRowsAreAssembledOnce) {
    const std::span<const BrowserActionValidator::Row> units[] = {
        ViewCommands::validationRows(),       FolderCommands::validationRows(),
        StackCommands::validationRows(),      EditCommands::validationRows(),
        VersionCommands::validationRows(),    PlateSolveCommands::validationRows(),
        MasterFileCommands::validationRows(),
    };
    for (const auto& unit : units) {
        EXPECT_FALSE(unit.empty());
        for (const auto& row : unit) {
            const auto* found = BrowserActionValidator::rowFor(row.action);
            ASSERT_TRUE(found) << row.action;
            EXPECT_EQ(found->enabled, row.enabled) << row.action;
            EXPECT_EQ(found->state, row.state) << row.action;
            EXPECT_EQ(found->title, row.title) << row.action;
        }
    }
    std::set<std::string> actions;
    for (const auto& row : BrowserActionValidator::rows())
        EXPECT_TRUE(actions.insert(row.action).second) << "two rows for " << row.action;
}

} // namespace
} // namespace nl::browser::test
