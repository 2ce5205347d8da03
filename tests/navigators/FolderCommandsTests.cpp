// The library navigator's folder commands over a real library: the names new and duplicated
// folders get, where they go, the states Trash, Archive and Put Back give a whole subtree, and
// that each is one undo step that undo and redo replay.

#include "NavigatorTestSupport.h"
#include "navigators/SmartAlbumViewController.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"


namespace nl::navigators::test {
namespace {

using namespace document::notifications;

// Fires folder commands at a navigator over a library built by the fixture and reads the outcome
// from the model objects, from the selection and rows of the navigator, and from the undo manager.
// A test builds its folders with build(), lets pending work run with drain(), picks a row with
// choose(), and then sends the command by action name through performAction or by a direct call.
// Commands given an empty argument act on the chosen row, so choose() has to come before them.
// Results are read after a further drain(), and undo and redo are followed by one too.
class FolderCommands : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        undo = context->undoManager();
    }
    // Chooses the folder's row (null: "All Images") as the user does.
    void choose(const std::shared_ptr<MOFolder>& folder) {
        // The reload comes before node() looks the folder up, so the click lands on a row of a
        // tree built from the current model, including folders a test has just made.
        navigator->reloadData();
        click(folder ? node(folder) : navigator->allNode());
        // Lets the click's selection settle, so that a command sent next sees the new row.
        drain();
    }
    // The folders of that type, by name.
    std::map<QString, std::shared_ptr<MOFolder>> folders(int type) {
        // The name is the key, so folders of this type that share a name collapse into one entry
        // wherever they lie in the tree. count(name) is therefore 0 or 1, and size() is the number
        // of distinct names.
        std::map<QString, std::shared_ptr<MOFolder>> result;
        for (const auto& folder : contextops::fetchObjectsForEntity<MOFolder>(
                 context, QStringLiteral("folderType == %@"), {qint64(type)}))
            result[folder->name()] = folder;
        return result;
    }
    std::shared_ptr<UndoManager> undo;
};

TEST_F(FolderCommands, NewAndDuplicatedFoldersTakeTheFirstFreeNameAmongTheirSiblings) {
    auto orion = build().album(QStringLiteral("Orion"));
    build().album(QStringLiteral("Copy of Orion"));
    auto nebulae = build().album(QStringLiteral("Nebulae"));
    auto smart = build().make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Recent"));
    // make() is used here in place of album(), so name, type and parent are set by hand. Type 2 is
    // what the smart albums of these tests carry, and folders(2) fetches by it.
    smart->setFolderType(2);
    smart->setParent(nebulae);
    drain();

    struct Case {
        const char* what;
        std::shared_ptr<MOFolder> selected;
        QByteArray action;
        QString name;
        std::shared_ptr<MOFolder> parent;
    };
    // The order matters, because the cases share one library and nothing is undone between them.
    // The first puts "untitled album" into Orion, so the second gets "untitled album 2" there. The
    // third gets the plain name again, since names are compared among siblings and Nebulae holds
    // no such folder yet. "Copy of Orion" was built beside Orion, so Orion's duplicate becomes
    // "Copy of Orion 2".
    const Case cases[] = {
        {"inside the selected album", orion, "newAlbum", QStringLiteral("untitled album"), orion},
        {"the second one there", orion, "newAlbum", QStringLiteral("untitled album 2"), orion},
        {"beside a smart album", smart, "newAlbum", QStringLiteral("untitled album"), nebulae},
        {"at the top for All Images", nullptr, "newAlbum", QStringLiteral("untitled album"), nullptr},
        {"a copy beside a taken copy name", orion, "duplicateFolder", QStringLiteral("Copy of Orion 2"),
         nullptr},
        {"a smart album's copy", smart, "duplicateFolder", QStringLiteral("Copy of Recent"), nebulae},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        choose(c.selected);
        ASSERT_TRUE(performAction(navigator, c.action, QVariant()));
        drain();
        // The commands select the folder they made, so the selection is how the test gets hold of
        // it.
        const auto made = navigator->selectedFolder();
        ASSERT_TRUE(made);
        EXPECT_EQ(made->name(), c.name);
        EXPECT_EQ(made->parent(), c.parent);
        EXPECT_EQ(window->selectedFolder(), made);
        // The new row is left in name editing.
        EXPECT_TRUE(navigator->outlineView()->isEditing());
    }
    // The last case duplicated a smart album, so its step lies on top of the stack. The step's
    // name tells the kind of folder.
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Duplicate Smart Album"));
}

TEST_F(FolderCommands, ASmartAlbumsCopyKeepsItsCriteriaAndParentButNotItsChildren) {
    auto parent = build().album(QStringLiteral("Deep Sky"));
    auto smart = build().make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Ha frames"));
    smart->setFolderType(2);
    smart->setColorLabel(3);
    smart->setParent(parent);
    // The criteria give the copy something of its own to carry over, which is compared further
    // down.
    smart->setEditorPredicate(
        *graph::Predicate::parse(QStringLiteral("filterName == %@"), {QStringLiteral("Ha")}));
    // A folder below a smart album, as older libraries may hold: it stays with the original.
    auto child = build().album(QStringLiteral("Below"), 1, smart);
    drain();
    choose(smart);

    navigator->duplicateFolder({});
    drain();
    const auto copy = std::dynamic_pointer_cast<MOSmartAlbum>(navigator->selectedFolder());
    ASSERT_TRUE(copy);
    // Without this check the test could go on with the original, which was the selected row before
    // the command and passes the cast as well.
    ASSERT_NE(copy, smart);
    EXPECT_NE(copy->uuid(), smart->uuid());
    EXPECT_EQ(copy->name(), QStringLiteral("Copy of Ha frames"));
    EXPECT_EQ(copy->parent(), parent);
    EXPECT_EQ(copy->colorLabel(), 3);
    ASSERT_TRUE(copy->editorPredicate());
    // The predicates are compared by their format text, so the copy is free to hold a predicate
    // object of its own.
    EXPECT_EQ(copy->editorPredicate()->format(), smart->editorPredicate()->format());
    EXPECT_TRUE(copy->children().empty());
    EXPECT_EQ(child->parent(), smart);

    undo->undo();
    drain();
    // The shared pointer keeps the copy's object reachable after undo has deleted it from the
    // library, so it can still be asked.
    EXPECT_TRUE(objectops::wasDeleted(*copy));
    EXPECT_EQ(child->parent(), smart);
}

TEST_F(FolderCommands, NewAlbumIsOneStepThatUndoRemovesAndRedoBringsBack) {
    choose(nullptr);
    // Clears whatever the set-up and the click registered, so that the count of 1 below belongs to
    // newAlbum alone.
    undo->removeAllActions();
    navigator->newAlbum({});
    drain();
    ASSERT_EQ(folders(1).count(QStringLiteral("untitled album")), 1u);
    // The UUID is kept rather than the folder, because the checks below look the folder up afresh.
    // Redo has to bring it back under the same UUID for them to pass.
    const QString uuid = folders(1)[QStringLiteral("untitled album")]->uuid();
    EXPECT_EQ(undo->undoCount(), 1u);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("New Album"));

    // Created right before undo, so the selection requests it holds come from the undo and not
    // from the album's creation.
    BusRecorder recorder;
    undo->undo();
    drain();
    EXPECT_FALSE(MOFolder::folderWithUUID(uuid, context));
    EXPECT_FALSE(navigator->rootNode()->findNodeWithUUID(uuid)); // rebuilt without it
    const auto selects = recorder.named(WillSelectFolderNotification);
    ASSERT_FALSE(selects.empty());
    // The album that was selected is gone after undo, so the last selection asked for must be the
    // Inbox and not the removed folder.
    EXPECT_EQ(document::FolderFromNotification(selects.back()), MOFolder::inboxFolder(context));

    undo->redo();
    drain();
    EXPECT_TRUE(MOFolder::folderWithUUID(uuid, context));
    EXPECT_TRUE(navigator->rootNode()->findNodeWithUUID(uuid));
    EXPECT_TRUE(undo->canUndo());
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("New Album"));
}

// The argument decides the path: with an empty one no smart album is added, with a predicate one
// is made at once. Orion is selected throughout, which shows that the new smart album goes to the
// top level where newAlbum would have gone inside Orion.
TEST_F(FolderCommands, NewSmartAlbumWithoutCriteriaOpensTheEditorAndWithThemMakesOneAtTheTop) {
    auto orion = build().album(QStringLiteral("Orion"));
    drain();
    choose(orion);
    // The count is compared with its earlier value instead of 0, so the test does not depend on
    // the smart albums the library starts with.
    const auto before = folders(2).size();
    navigator->newSmartAlbum({});
    drain();
    EXPECT_EQ(folders(2).size(), before);
    auto* gallery = window->galleryViewController();
    ASSERT_TRUE(gallery);

    const auto predicate = *graph::Predicate::parse(QStringLiteral("rating >= 3"));
    // The predicate travels inside a QVariant, the argument type the commands share.
    navigator->newSmartAlbum(QVariant::fromValue(predicate));
    drain();
    const auto made = std::dynamic_pointer_cast<MOSmartAlbum>(navigator->selectedFolder());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), QStringLiteral("untitled smart album"));
    EXPECT_FALSE(made->parent());
    EXPECT_EQ(made->folderState(), 1);
    ASSERT_TRUE(made->editorPredicate());
    EXPECT_EQ(made->editorPredicate()->format(), predicate->format());
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("New Smart Album"));
}

TEST_F(FolderCommands, TrashArchiveAndPutBackChangeTheWholeSubtreeAsOneStepEach) {
    auto sky = build().album(QStringLiteral("Sky"));
    auto orion = build().album(QStringLiteral("Orion"), 1, sky);
    // The second argument is the folder state, so Belt starts as a favourite (4) inside Orion,
    // which is in state 1. Mixed states show whether undo restores each folder's own state.
    auto belt = build().album(QStringLiteral("Belt"), 4, orion);
    auto other = build().album(QStringLiteral("Other"));
    drain();
    // Reads both folders at the moment of the call, Orion first, so the same lambda serves before
    // and after each step.
    const auto states = [&] { return std::vector<int>{orion->folderState(), belt->folderState()}; };

    struct Case {
        const char* what;
        QByteArray action;
        std::vector<int> states;
        QString step;
    };
    // The cases chain: each Put Back needs the folder where the case before it left it. It returns
    // {1, 1} and not {1, 4}, so Belt's favourite state does not survive the trip through the
    // Trash; undoing the first case does bring it back.
    const Case cases[] = {
        {"trash", "moveToTrash", {16, 16}, QStringLiteral("Move Album To Trash")},
        {"put back from the trash", "putBack", {1, 1}, QStringLiteral("Put Back Album From Trash")},
        {"archive", "moveToArchive", {8, 8}, QStringLiteral("Move Album To Archive")},
        {"put back from the archive", "putBack", {1, 1}, QStringLiteral("Put Back Album From Archive")},
    };
    // Holds {1, 4} at first, then the result of the case before, which is what undo must return
    // to.
    std::vector<int> previous = states();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        choose(orion);
        // This is Sky in the first case and null afterwards, since the first move takes Orion out
        // of Sky and Put Back leaves it at the top level.
        const auto parentBefore = orion->parent();
        ASSERT_TRUE(performAction(navigator, c.action, QVariant()));
        drain();
        EXPECT_EQ(states(), c.states);
        EXPECT_FALSE(orion->parent()); // a top-level folder from now on
        EXPECT_EQ(belt->parent(), orion);
        EXPECT_EQ(undo->undoActionName(), c.step);

        undo->undo();
        drain();
        EXPECT_EQ(states(), previous);
        EXPECT_EQ(orion->parent(), parentBefore);
        // Redo also leaves the library in the state the next case starts from.
        undo->redo();
        drain();
        EXPECT_EQ(states(), c.states);
        EXPECT_FALSE(orion->parent());
        previous = c.states;
    }
    // A dropped folder is the sender: it goes to the Trash whatever row is selected.
    choose(other);
    // The UUID names the folder to move while Other is the selected row. Orion is in state 1 here,
    // after the last Put Back.
    navigator->moveToTrash(orion->uuid());
    drain();
    EXPECT_EQ(states(), (std::vector<int>{16, 16}));
    EXPECT_EQ(other->folderState(), 1);
    // The trashed album is listed under the Trash, its child too (the Trash is flat).
    navigator->reloadData();
    // Found in two steps: the row of system folder 3 is searched below the system node, and the
    // albums are then searched below that row. A hit elsewhere in the tree would not count.
    TreeNode* trash =
        LibraryNavigatorViewController::findFolder(systemFolder(3).get(), navigator->systemNode());
    ASSERT_TRUE(trash);
    EXPECT_TRUE(LibraryNavigatorViewController::findFolder(orion.get(), trash));
    EXPECT_TRUE(LibraryNavigatorViewController::findFolder(belt.get(), trash));
}

// The browser's title names what it shows: the Inbox chosen once the shown album went to the
// Trash or the Archive, also when the move's update of that album comes after the choice.
TEST_F(FolderCommands, TheBrowsersTitleNamesTheFolderShownAfterTheAlbumLeft) {
    const auto inbox = MOFolder::inboxFolder(context);
    ASSERT_TRUE(inbox);
    // Each pass builds a fresh album of the same name, as the one before has been moved away by
    // then.
    for (const QByteArray action : {"moveToArchive", "moveToTrash"}) {
        SCOPED_TRACE(action.constData());
        auto orion = build().album(QStringLiteral("Orion Nebula"));
        build().loose(orion);
        choose(orion);
        // Fixes the starting point: the title must have named the album before the test can show
        // that it changed.
        ASSERT_EQ(browser->focusSelection()->text(), QStringLiteral("Orion Nebula"));
        ASSERT_TRUE(performAction(navigator, action, QVariant()));
        drain();
        choose(inbox);
        // Plays the late update: the event carries the UUID of the album that left, while the
        // Inbox is already shown. A browser that took its title from the updated folder would show
        // "Orion Nebula" again.
        document->post(document::events::DidUpdateFolder{orion->uuid()}, navigator);
        drain();
        EXPECT_EQ(browser->folder(), inbox);
        EXPECT_EQ(browser->focusSelection()->text(), inbox->name());
    }
}

// The album shown when it moves to the Archive or the Trash, or back, is still what the browser
// names, and it shows the album's versions in the album's new place.
TEST_F(FolderCommands, TheBrowserShowsTheVersionsOfTheAlbumItNamesAfterTheAlbumMoved) {
    auto orion = build().album(QStringLiteral("Orion Nebula"));
    const auto frame = build().loose(orion);
    const auto stack = build().explicitStack(orion, 2);
    // The stack is expected as one item, its stack version, beside the loose frame: two UUIDs in
    // all, not one for each member. Sorting them makes the comparison independent of the browser's
    // order.
    const QStringList shown = document::test::sortedUuids({frame, stack->stackVersion()});
    const auto browsed = [&] {
        const auto& versions = browser->shownVersions();
        return document::test::sortedUuids(VersionSet(versions.begin(), versions.end()));
    };
    const struct {
        const char* what;
        QByteArray action;
        // The folder state expected once the action has run, which is checked before the browser
        // is.
        int state;
    } cases[] = {
        {"to the Archive", "moveToArchive", 8},
        {"put back from the Archive", "putBack", 1},
        {"to the Trash", "moveToTrash", 16},
        {"put back from the Trash", "putBack", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Choosing the album again starts each case from its row in its present place, and the two
        // assertions after it confirm that the browser shows it in full before the move.
        choose(orion);
        ASSERT_EQ(browser->folder(), orion);
        ASSERT_EQ(browsed(), shown);
        ASSERT_TRUE(performAction(navigator, c.action, QVariant()));
        drain();
        ASSERT_EQ(orion->folderState(), c.state);
        EXPECT_EQ(browser->folder(), orion);
        EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("Orion Nebula"));
        EXPECT_EQ(browsed(), shown);
        EXPECT_NE(browser->selectionLabel()->text(), QStringLiteral("no items"));
    }
}

TEST_F(FolderCommands, NothingChangesWithoutAnEditableFolderOrInALockedLibrary) {
    auto orion = build().album(QStringLiteral("Orion"));
    // The lock is set on Orion alone. Inner is unlocked itself, so its refusals come from lying
    // inside a locked album.
    orion->setLocked(true);
    auto inner = build().album(QStringLiteral("Inner"), 1, orion);
    drain();
    undo->removeAllActions();
    for (const auto& folder : {orion, inner}) {
        choose(folder);
        for (const QByteArray action : {"moveToTrash", "moveToArchive", "newAlbum"}) {
            SCOPED_TRACE(action.constData());
            // The result is not asserted, because what counts is that states and undo stack stay
            // as they were, whether or not the action reports itself handled.
            performAction(navigator, action, QVariant());
            drain();
        }
    }
    EXPECT_EQ(orion->folderState(), 1);
    EXPECT_EQ(inner->folderState(), 1);
    // A count of 0 after six attempts means that a refused command does not leave even an empty
    // step behind.
    EXPECT_EQ(undo->undoCount(), 0u);

    // The album is unlocked before the library is locked, so the refusals that follow can come
    // from the library's lock alone.
    orion->setLocked(false);
    document->lockDocument({});
    drain();
    choose(orion);
    navigator->newAlbum({});
    navigator->moveToTrash({});
    drain();
    EXPECT_EQ(orion->folderState(), 1);
    // Covers both halves of the test: folders(1) searches the whole library, so an album made
    // inside Orion or Inner earlier would turn up here too.
    EXPECT_EQ(folders(1).count(QStringLiteral("untitled album")), 0u);
}

} // namespace
} // namespace nl::navigators::test
