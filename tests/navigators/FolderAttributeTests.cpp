// Which folder commands the library navigator enables for each kind of folder, lock, persona and
// navigator; and the commands on a folder's attributes: favourites, the lock, the note.

#include "../browser/ScriptedNoteSheet.h"
#include "NavigatorTestSupport.h"
#include "browser/EditSheets.h"
#include "model/NoteManager.h"
#include "navigators/NavigatorActionValidator.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTest>

namespace nl::navigators::test {
namespace {

const QList<QByteArray> kFolderActions{
    "newAlbum",         "newSmartAlbum",    "editFolder",     "duplicateFolder",     "moveToTrash",
    "moveToArchive",    "putBack",          "addToFavorites", "removeFromFavorites", "editFolderNote",
    "attachFolderFile", "toggleFolderLock",
};

class FolderAttributes : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        // The note and attachment sheets another library provides.
        app::PaneRegistry::shared().installService<browser::AttachmentSheetRunner>(
            [](const browser::AttachmentRequest&, auto) {});
        app::PaneRegistry::shared().installService<browser::NoteSheetFactory>(
            [this](const auto&, const browser::NoteTarget& target, QWidget*) {
                auto sheet = std::make_unique<browser::test::ScriptedNoteSheet>();
                noteSheet = sheet.get();
                noteSheetFolder = target.folder;
                return sheet;
            });
        auto b = build();
        orion = b.album(QStringLiteral("Orion"));
        nebula = b.album(QStringLiteral("Nebula"), 1, orion);
        smart = b.make<MOSmartAlbum>();
        smart->setName(QStringLiteral("Bright"));
        smart->setFolderType(2);
        locked = b.album(QStringLiteral("Vault"));
        locked->setLocked(true);
        lockedChild = b.album(QStringLiteral("Inside"), 1, locked);
        trashed = b.album(QStringLiteral("Old"), 16);
        favorite = b.album(QStringLiteral("Best"), 4);
        navigator->reloadData();
    }
    void setLibraryLocked(bool on) {
        if (on && !document->isLocked())
            document->lockDocument({});
        else if (!on && document->isLocked())
            document->unlockDocument({});
        drain();
        ASSERT_EQ(document->isLocked(), on);
    }

    std::shared_ptr<MOAlbum> orion, nebula, locked, lockedChild, trashed, favorite;
    std::shared_ptr<MOSmartAlbum> smart;
    browser::test::ScriptedNoteSheet* noteSheet = nullptr;
    std::shared_ptr<MOFolder> noteSheetFolder;
};

TEST_F(FolderAttributes, EnablingFollowsFolderKindLockPersonaAndNavigator) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<MOFolder>()> folder;
        bool libraryLocked = false;
        Persona persona = Persona::Library;
        app::NavigatorType navigator = app::NavigatorType::Library;
        bool filtered = false;
        QList<QByteArray> enabled;
    };
    const QList<QByteArray> plainAlbum{
        "newAlbum",      "newSmartAlbum",  "editFolder",     "duplicateFolder",  "moveToTrash",
        "moveToArchive", "addToFavorites", "editFolderNote", "attachFolderFile", "toggleFolderLock"};
    const std::vector<Case> cases{
        {"album", [&] { return orion; }, false, Persona::Library, app::NavigatorType::Library, false,
         plainAlbum},
        {"album in image search", [&] { return orion; }, false, Persona::ImageSearch,
         app::NavigatorType::Library, false, plainAlbum},
        {"album under a filter",
         [&] { return orion; },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         true,
         {"editFolder", "duplicateFolder", "moveToTrash", "moveToArchive", "addToFavorites", "editFolderNote",
          "attachFolderFile", "toggleFolderLock"}},
        {"top-level smart album", [&] { return smart; }, false, Persona::Library, app::NavigatorType::Library,
         false, plainAlbum},
        // A locked album can be duplicated and unlocked, nothing more; nothing new goes into it.
        {"locked album",
         [&] { return locked; },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {"duplicateFolder", "toggleFolderLock"}},
        // Inside a locked album: not even the lock toggle (it could not be undone from the row).
        {"album in a locked album",
         [&] { return lockedChild; },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {}},
        // A system folder offers no attribute command and no lock; New Album goes to the top level.
        {"the Inbox",
         [&] { return systemFolder(5); },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {"newAlbum", "newSmartAlbum"}},
        {"the Trash",
         [&] { return systemFolder(3); },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {}},
        {"trashed album",
         [&] { return trashed; },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {"newAlbum", "newSmartAlbum", "editFolder", "duplicateFolder", "moveToArchive", "putBack",
          "editFolderNote", "attachFolderFile", "toggleFolderLock"}},
        {"favourite album",
         [&] { return favorite; },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {"newAlbum", "newSmartAlbum", "editFolder", "duplicateFolder", "moveToTrash", "moveToArchive",
          "removeFromFavorites", "editFolderNote", "attachFolderFile", "toggleFolderLock"}},
        {"All Images",
         [] { return std::shared_ptr<MOFolder>(); },
         false,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {"newAlbum", "newSmartAlbum"}},
        {"album, canvas only",
         [&] { return orion; },
         false,
         Persona::Canvas,
         app::NavigatorType::Library,
         false,
         {"toggleFolderLock"}},
        {"album, tag navigator shown",
         [&] { return orion; },
         false,
         Persona::Library,
         app::NavigatorType::Tags,
         false,
         {"toggleFolderLock"}},
        {"album, library locked",
         [&] { return orion; },
         true,
         Persona::Library,
         app::NavigatorType::Library,
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setLibraryLocked(c.libraryLocked);
        window->setPersona(c.persona);
        window->setNavigatorType(c.navigator);
        navigator->setFilterPredicate(nullptr);
        QList<QByteArray> enabled = [&] {
            // The row is chosen before a filter greys it; the filter matches every folder.
            click(node(c.folder()));
            if (c.filtered)
                navigator->setFilterPredicate(*graph::Predicate::parse(QStringLiteral("folderType >= 0")));
            QList<QByteArray> result;
            for (const QByteArray& action : kFolderActions)
                if (navigator->validateAction(action, nullptr))
                    result << action;
            return result;
        }();
        EXPECT_EQ(enabled, c.enabled);
        drain();
    }
}

TEST_F(FolderAttributes, EmptyTrashAndRejectedMastersAskTheStore) {
    click(node(orion));
    const auto enabled = [&](const char* action) { return navigator->validateAction(action, nullptr); };
    EXPECT_TRUE(enabled("emptyTrash")) << "a trashed album";
    trashed->setFolderState(1);
    EXPECT_FALSE(enabled("emptyTrash"));
    EXPECT_FALSE(enabled("deleteRejectedMasters"));

    auto version = build().loose(orion);
    version->setVersionState(16);
    EXPECT_TRUE(enabled("emptyTrash")) << "one trashed version is enough, without any trashed folder";
    version->setWeight(0);
    EXPECT_TRUE(enabled("deleteRejectedMasters"));
    // Delete Rejected Masters needs only an unlocked library.
    window->setPersona(Persona::Canvas);
    EXPECT_FALSE(enabled("emptyTrash"));
    EXPECT_TRUE(enabled("deleteRejectedMasters"));
    setLibraryLocked(true);
    EXPECT_FALSE(enabled("deleteRejectedMasters"));
}

TEST_F(FolderAttributes, TheWindowAsksTheNavigatorForItsCommands) {
    click(node(lockedChild));
    EXPECT_FALSE(window->validate("toggleFolderLock", nullptr));
    click(node(orion));
    EXPECT_TRUE(window->validate("toggleFolderLock", nullptr));
    EXPECT_TRUE(window->validate("addToFavorites", nullptr));
}

// The items of a context menu by their command, and which of them are enabled.
QMap<QByteArray, QAction*> menuItems(QMenu* menu) {
    QMap<QByteArray, QAction*> items;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            items.insert(action->property(WindowController::ActionNameProperty).toByteArray(), action);
    return items;
}

TEST_F(FolderAttributes, TheContextMenuActsOnTheClickedRowAndKeepsTheSelection) {
    const auto undo = context->undoManager();
    undo->removeAllActions();
    click(node(orion));
    drain();
    ASSERT_EQ(window->selectedFolder(), orion);
    // A right press on another row leaves the selection, and what the browser shows, alone.
    QWidget* rows = navigator->outlineView()->viewport();
    const QPoint onFavorite = navigator->outlineView()->visualRect(indexOf(node(favorite))).center();
    QTest::mousePress(rows, Qt::RightButton, {}, onFavorite);
    QTest::mouseRelease(rows, Qt::RightButton, {}, onFavorite);
    drain();
    EXPECT_EQ(navigator->selectedRowFolder(), orion);
    QTest::mouseClick(rows, Qt::LeftButton, {}, onFavorite);
    drain();
    ASSERT_EQ(navigator->selectedRowFolder(), favorite) << "a left click still selects";
    click(node(orion));
    drain();

    // Opened on the favourite album while Orion is selected: the items are the favourite's.
    std::unique_ptr<QMenu> menu(navigator->makeContextMenu(indexOf(node(favorite)), nullptr));
    auto items = menuItems(menu.get());
    EXPECT_TRUE(items["removeFromFavorites"]->isEnabled());
    EXPECT_FALSE(items["addToFavorites"]->isEnabled());
    EXPECT_EQ(items["moveToTrash"]->text(), QStringLiteral("Move Album to Trash"));
    items["moveToTrash"]->trigger();
    drain();
    EXPECT_EQ(favorite->folderState(), 16);
    EXPECT_EQ(orion->folderState(), 1);
    EXPECT_EQ(navigator->selectedRowFolder(), orion);
    EXPECT_EQ(window->selectedFolder(), orion) << "the browser keeps showing the selection";
    menu.reset();
    // Closed, the commands are the selected row's again; the step undoes by the folder's UUID.
    EXPECT_EQ(navigator->selectedFolder(), orion);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Move Album To Trash"));
    undo->undo();
    drain();
    EXPECT_EQ(favorite->folderState(), 4);

    // A locked album's menu offers Unlock and Duplicate only, among the folder's own commands.
    menu.reset(navigator->makeContextMenu(indexOf(node(locked)), nullptr));
    items = menuItems(menu.get());
    EXPECT_EQ(items["toggleFolderLock"]->text(), QStringLiteral("Unlock Album"));
    for (const QByteArray& name : kFolderActions)
        EXPECT_EQ(items[name]->isEnabled(), name == "duplicateFolder" || name == "toggleFolderLock")
            << name.constData();
    items["toggleFolderLock"]->trigger();
    drain();
    EXPECT_FALSE(locked->locked());
    EXPECT_TRUE(orion->isEditableFolder());
    menu.reset();

    // A rebuild while the menu is open: its items still name the folder it was opened on.
    menu.reset(navigator->makeContextMenu(indexOf(node(nebula)), nullptr));
    items = menuItems(menu.get());
    navigator->reloadData();
    items["moveToArchive"]->trigger();
    drain();
    EXPECT_EQ(nebula->folderState(), 8);
    EXPECT_EQ(orion->folderState(), 1);
    menu.reset();

    // On empty space: what needs no folder.
    menu.reset(navigator->makeContextMenu(QModelIndex(), nullptr));
    items = menuItems(menu.get());
    EXPECT_TRUE(items["newAlbum"]->isEnabled());
    EXPECT_FALSE(items["editFolder"]->isEnabled());
    EXPECT_FALSE(items["moveToTrash"]->isEnabled());
}

TEST_F(FolderAttributes, LockToggleIsOneStepAndRefusesSystemAndInnerFolders) {
    const auto undo = context->undoManager();
    undo->removeAllActions();
    click(node(orion));
    window->sendAction("toggleFolderLock", QVariant());
    drain();
    EXPECT_TRUE(orion->locked());
    EXPECT_FALSE(nebula->isEditableFolder()) << "a folder inside a locked one is locked too";
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Lock Album"));
    undo->undo();
    drain();
    EXPECT_FALSE(orion->locked());
    undo->redo();
    drain();
    EXPECT_TRUE(orion->locked());
    click(node(orion));
    window->sendAction("toggleFolderLock", QVariant());
    drain();
    EXPECT_FALSE(orion->locked());
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Unlock Album"));

    // Sent anyway (the menu would not offer it), the toggle changes nothing for these.
    const std::size_t steps = undo->undoCount();
    for (const auto& folder : {systemFolder(5), std::shared_ptr<MOFolder>(lockedChild)}) {
        click(node(folder));
        navigator->toggleFolderLock(QVariant());
        drain();
        EXPECT_FALSE(folder->locked()) << folder->name().toStdString();
    }
    EXPECT_EQ(undo->undoCount(), steps);
}

TEST_F(FolderAttributes, FavouritesCoverTheSubtreeAndTakeAFolderSender) {
    const auto undo = context->undoManager();
    undo->removeAllActions();
    click(node(smart)); // another row is selected: the sender names the folder
    // Each change of state is announced for the folder, so that what shows it (an inspector)
    // shows the new state.
    BusRecorder bus;
    const auto announcedFor = [&](const std::shared_ptr<MOFolder>& folder) {
        const auto updates = bus.named(document::notifications::DidUpdateFolderNotification);
        bus.received.clear();
        return !updates.empty() &&
               updates.back().userInfo.value(document::keys::folderUUID).toString() == folder->uuid();
    };
    navigator->addToFavorites(orion->uuid());
    drain();
    EXPECT_EQ(orion->folderState(), 4);
    EXPECT_EQ(nebula->folderState(), 4);
    EXPECT_EQ(smart->folderState(), 1);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Add Album To Favorites"));
    EXPECT_TRUE(announcedFor(orion));
    undo->undo();
    drain();
    EXPECT_EQ(orion->folderState(), 1);
    EXPECT_EQ(nebula->folderState(), 1);
    EXPECT_TRUE(announcedFor(orion));
    undo->redo();
    drain();
    EXPECT_EQ(orion->folderState(), 4);
    EXPECT_TRUE(announcedFor(orion));

    click(node(favorite));
    navigator->removeFromFavorites(QVariant());
    drain();
    EXPECT_EQ(favorite->folderState(), 1);
    EXPECT_TRUE(announcedFor(favorite));
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Remove Album From Favorites"));
}

// Without the note or attachment sheet, its item is off rather than one that does nothing.
TEST_F(FolderAttributes, NoteAndAttachmentNeedTheirSheets) {
    click(node(orion));
    EXPECT_TRUE(navigator->validateAction("attachFolderFile", nullptr));
    EXPECT_TRUE(navigator->validateAction("editFolderNote", nullptr));
    app::PaneRegistry::shared().installService<browser::AttachmentSheetRunner>({});
    app::PaneRegistry::shared().installService<browser::NoteSheetFactory>({});
    EXPECT_FALSE(navigator->validateAction("attachFolderFile", nullptr));
    EXPECT_FALSE(navigator->validateAction("editFolderNote", nullptr));
}

TEST_F(FolderAttributes, TheNoteSheetWritesOnSaveOnlyAndShowsAFailedWrite) {
    const auto notes = document->noteManager();
    const auto edit = [&](const std::shared_ptr<MOFolder>& folder, const QString& text, bool save) {
        noteSheet = nullptr;
        click(node(folder));
        navigator->editFolderNote(QVariant());
        ASSERT_TRUE(noteSheet);
        EXPECT_EQ(noteSheetFolder, folder);
        noteSheet->text = AttributedString(text);
        // The selection moving on meanwhile does not move the note.
        click(node(favorite));
        noteSheet->end(save);
        drain();
    };
    BusRecorder bus;
    edit(orion, QStringLiteral("Clouds after midnight"), false);
    EXPECT_FALSE(notes->hasNote(orion->uuid())) << "Cancel writes nothing";
    EXPECT_TRUE(bus.named(document::notifications::DidUpdateFolderNotification).empty());

    edit(orion, QStringLiteral("Clouds after midnight"), true);
    ASSERT_TRUE(notes->hasNote(orion->uuid()));
    EXPECT_EQ(notes->readNote(orion->uuid())->string(), QStringLiteral("Clouds after midnight"));
    EXPECT_FALSE(notes->hasNote(favorite->uuid()));
    EXPECT_EQ(bus.named(document::notifications::DidUpdateFolderNotification).size(), 1u);
    EXPECT_TRUE(alerts->alerts.empty());

    // A folder where the note's file should be: the write fails, and the user is told. (Notes
    // are filed by the first two characters of their UUID, so the note's own folder may already
    // hold Orion's.)
    const QString file = notes->noteURL(nebula->uuid()).toLocalFile();
    ASSERT_TRUE(QDir().mkpath(file));
    edit(nebula, QStringLiteral("Lost?"), true);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts.front().messageText, QStringLiteral("The note could not be saved."));
}

} // namespace
} // namespace nl::navigators::test
