// Dragging folders in the library navigator and dropping folders and versions on its rows, through
// the outline's model: which drops are offered with which operation, moves and merges as one undo
// step, the merge question found again when it ends, and versions handed to the browser's
// commands rather than its selection.

#include "NavigatorTestSupport.h"
#include "browser/VersionDragPayload.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOStackVersion.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>

namespace nl::navigators::test {
namespace {

using Op = LibraryNavigatorViewController::DropOperation;

// Sets up one small library for all its tests and plays the two halves of a drag against it.
// folderDrag() asks the outline's model for the data of a row, while versionDrag() writes the
// payload a browser drag would carry. operation() then asks what a target offers without changing
// anything, and drop() carries it out, with the effects read after drain(). The held keys come
// from the shared modifiers field, which a test sets before it validates or drops. SetUp() leaves
// the undo stack empty, so a test can tell one step from several by whether anything is left to
// undo.
class FolderDragDrop : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        auto b = build();
        orion = b.album(QStringLiteral("Orion"));
        nebula = b.album(QStringLiteral("Nebula"), 1, orion);
        vega = b.album(QStringLiteral("Vega"));
        vault = b.album(QStringLiteral("Vault"));
        // Vault is the locked album, used both as a row that must not start a drag and as a target
        // that must refuse one.
        vault->setLocked(true);
        // State 4 makes this a favourite, so it is listed under Favorites as well as among the
        // albums.
        best = b.album(QStringLiteral("Best"), 4);
        bright = b.make<MOSmartAlbum>();
        bright->setName(QStringLiteral("Bright"));
        bright->setFolderType(2);
        // An album holding a smart album of the same name as `bright`.
        shelf = b.album(QStringLiteral("Shelf"));
        auto twin = b.make<MOSmartAlbum>();
        twin->setName(QStringLiteral("Bright"));
        twin->setFolderType(2);
        twin->setParent(shelf);
        m42 = b.loose(orion);
        m43 = b.loose(orion);
        lyra = b.loose(vega);
        stack = b.explicitStack(vega, 2);
        // The folders were made directly in the model, so the tree is rebuilt before a test asks
        // for their rows.
        navigator->reloadData();
        undo = context->undoManager();
        // Building the library may register steps of its own. With them cleared, canUndo() being
        // false after a single undo proves that a command made one step.
        undo->removeAllActions();
        modifiers = Qt::NoModifier;
        // The lambda reads the field when it is called, so a test can change modifiers at any time
        // after SetUp() and the window sees the new value.
        window->keyboardModifiers = [this] { return modifiers; };
    }

    std::unique_ptr<QMimeData> folderDrag(const std::shared_ptr<MOFolder>& folder) {
        // The model hands over a new object that the caller must delete, hence the unique_ptr. For
        // rows that cannot be dragged it returns null, and the tests read that as false.
        auto* data = navigator->model()->mimeData({indexOf(node(folder))});
        return std::unique_ptr<QMimeData>(data);
    }
    std::unique_ptr<QMimeData> versionDrag(const VersionSet& versions, QString document = {}) {
        auto data = std::make_unique<QMimeData>();
        // An empty document argument stands for the open library's own path; a test passes another
        // path to imitate a foreign drag. The parameter hides the fixture's document member, which
        // is why that one is reached through this.
        browser::VersionDragPayload{document.isEmpty() ? this->document->packagePath() : document,
                                    MOVersion::uuidsFromVersions(versions)}
            .writeTo(*data);
        return data;
    }
    QModelIndex target(const std::shared_ptr<MOFolder>& folder) { return indexOf(node(folder)); }
    Op operation(const QMimeData& data, const QModelIndex& index) {
        // An invalid index stands for the top level of the outline, so validateDrop is asked about
        // whatever node the model gives for it.
        const Op op = navigator->validateDrop(&data, navigator->model()->nodeOf(index));
        // The outline offers exactly the drops the navigator validates.
        EXPECT_EQ(navigator->model()->canDropMimeData(&data, Qt::MoveAction, -1, 0, index), op != Op::None);
        return op;
    }
    bool drop(const QMimeData& data, const QModelIndex& index) {
        // Row -1 means a drop on the index itself, not between its children. The result tells
        // whether the drop was accepted, which can be before anything has changed: a merge
        // question is still to be answered then.
        return navigator->model()->dropMimeData(&data, Qt::MoveAction, -1, 0, index);
    }
    TreeNode* underFavorites(const std::shared_ptr<MOFolder>& folder) {
        // The search starts at the Favorites row, so it yields the row listed there and not the
        // folder's row among the albums.
        return LibraryNavigatorViewController::findFolder(folder.get(), node(systemFolder(1)));
    }

    std::shared_ptr<MOAlbum> orion, nebula, vega, vault, best, shelf;
    std::shared_ptr<MOSmartAlbum> bright;
    std::shared_ptr<MOVersion> m42, m43, lyra;
    std::shared_ptr<MOStack> stack;
    std::shared_ptr<UndoManager> undo;
    Qt::KeyboardModifiers modifiers;
};

TEST_F(FolderDragDrop, OnlyOneEditableRowOfAlbumsStartsADrag) {
    EXPECT_TRUE(folderDrag(orion));
    EXPECT_TRUE(folderDrag(nebula));
    EXPECT_FALSE(folderDrag(vault)) << "locked";
    EXPECT_FALSE(folderDrag(systemFolder(5))) << "a row of the Library group";
    // Orion and Vega can each be dragged alone, so it is their number that is refused.
    EXPECT_FALSE(navigator->model()->mimeData({target(orion), target(vega)})) << "two rows";
    const auto data = folderDrag(orion);
    // The payload names the folder by UUID together with the library's path. A drop can thus tell
    // a foreign drag from its own and look the folder up at that moment.
    const QJsonObject payload = QJsonDocument::fromJson(data->data(navigator->FolderDragType)).object();
    EXPECT_EQ(payload.value(QStringLiteral("uuid")).toString(), orion->uuid());
    EXPECT_EQ(payload.value(QStringLiteral("document")).toString(), document->packagePath());
}

TEST_F(FolderDragDrop, FolderDropsOfferTheOperationOfTheirTarget) {
    // A default QModelIndex is invalid, which the outline's model takes as the top level.
    const QModelIndex top;
    struct Case {
        const char* name;
        std::shared_ptr<MOFolder> dragged;
        QModelIndex target;
        Op expected;
    };
    // The target indexes are taken once for the whole table. That works because the loop just
    // validates: no drop changes the tree while they are in use.
    const std::vector<Case> cases{
        {"album to the top level", nebula, top, Op::Move},
        {"album on All Images", nebula, indexOf(navigator->allNode()), Op::Move},
        {"smart album to the top level", bright, top, Op::Move},
        {"between the rows of Albums (the group row)", vega, indexOf(navigator->albumsNode()), Op::None},
        {"album on another album (asks)", vega, target(orion), Op::Move},
        {"album on itself", orion, target(orion), Op::None},
        {"album into its own child", orion, target(nebula), Op::None},
        {"smart album on an album without its name", bright, target(orion), Op::Move},
        {"smart album on an album holding one of its name", bright, target(shelf), Op::None},
        {"album on the Trash", vega, target(systemFolder(3)), Op::Delete},
        {"album on the Archive", vega, target(systemFolder(2)), Op::Move},
        {"album on Favorites", vega, target(systemFolder(1)), Op::Copy},
        {"favourite album on Favorites", best, target(systemFolder(1)), Op::None},
        {"album on a locked album", vega, target(vault), Op::None},
        {"album on the Inbox", vega, target(systemFolder(5)), Op::None},
        {"album on Calibration", vega, target(systemFolder(14)), Op::None},
        {"album on a smart album", vega, target(bright), Op::None},
        {"album on a row listed under Favorites", vega, indexOf(underFavorites(best)), Op::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = folderDrag(c.dragged);
        ASSERT_TRUE(data);
        EXPECT_EQ(operation(*data, c.target), c.expected);
    }
}

// The answer depends on where the versions lie, on their locks and states, on the selected folder
// and on Option, so each case carries all of these.
TEST_F(FolderDragDrop, VersionDropsOfferTheOperationOfTheirTarget) {
    const VersionSet loose{m42, m43};
    const auto stacked = stack->versions();
    // versions() is turned into the set type that the payload helper takes.
    const VersionSet members(stacked.begin(), stacked.end());
    // This version lies in Orion like m42, so the cases that mix the two differ from the plain
    // ones by the lock alone.
    auto lockedVersion = build().loose(orion);
    lockedVersion->setLocked(true);
    auto favourite = build().loose(vega);
    favourite->setVersionState(4);
    struct Case {
        const char* name;
        VersionSet versions;
        // A function and not an index, because each case clicks a row first. A QModelIndex is not
        // meant to be kept across changes to the model, so it is worked out after the click.
        std::function<QModelIndex()> target;
        // The folder selected during the drop, with null for All Images. It matters for the Inbox,
        // which offers Move for versions of Orion while Orion is selected and nothing while Vega
        // is.
        std::shared_ptr<MOFolder> selected;
        bool option;
        Op expected;
    };
    // m42 and m43 lie in Orion, so without Option they can move to Vega but not to Orion itself,
    // and with Option both albums offer a copy. A locked version blocks the move of the whole
    // group, yet not the copy, which leaves the originals where they are. Option does not open a
    // locked album or the top level to versions.
    const std::vector<Case> cases{
        {"into another album", loose, [&] { return target(vega); }, nullptr, false, Op::Move},
        {"into another album, Option", loose, [&] { return target(vega); }, nullptr, true, Op::Copy},
        {"into their own album", loose, [&] { return target(orion); }, nullptr, false, Op::None},
        {"into their own album, Option", loose, [&] { return target(orion); }, nullptr, true, Op::Copy},
        {"with a locked one", {m42, lockedVersion}, [&] { return target(vega); }, nullptr, false, Op::None},
        {"with a locked one, Option",
         {m42, lockedVersion},
         [&] { return target(vega); },
         nullptr,
         true,
         Op::Copy},
        {"members of an explicit stack", members, [&] { return target(orion); }, nullptr, false, Op::None},
        {"members of an explicit stack on Favorites", members, [&] { return target(systemFolder(1)); },
         nullptr, false, Op::None},
        {"on the Trash", loose, [&] { return target(systemFolder(3)); }, nullptr, false, Op::Delete},
        {"on the Archive", loose, [&] { return target(systemFolder(2)); }, nullptr, false, Op::None},
        {"on Favorites", loose, [&] { return target(systemFolder(1)); }, nullptr, false, Op::Copy},
        {"a favourite on Favorites",
         {favourite},
         [&] { return target(systemFolder(1)); },
         nullptr,
         false,
         Op::None},
        {"on Master Flat", loose, [&] { return target(systemFolder(21)); }, nullptr, false, Op::Copy},
        {"on the Inbox from the selected album", loose, [&] { return target(systemFolder(5)); }, orion, false,
         Op::Move},
        {"on the Inbox with another album selected", loose, [&] { return target(systemFolder(5)); }, vega,
         false, Op::None},
        {"on a user's smart album", loose, [&] { return target(bright); }, nullptr, false, Op::None},
        {"on a locked album", loose, [&] { return target(vault); }, nullptr, true, Op::None},
        {"on All Images", loose, [&] { return indexOf(navigator->allNode()); }, nullptr, false, Op::None},
        {"at the top level", loose, [] { return QModelIndex(); }, nullptr, true, Op::None},
        {"on a group row", loose, [&] { return indexOf(navigator->albumsNode()); }, nullptr, false, Op::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        click(c.selected ? node(c.selected) : navigator->allNode());
        // Set before operation() runs, since the held keys are read while the drop is validated.
        modifiers = c.option ? Qt::AltModifier : Qt::NoModifier;
        const auto data = versionDrag(c.versions);
        EXPECT_EQ(operation(*data, c.target()), c.expected);
    }
}

TEST_F(FolderDragDrop, RefusesPayloadsOfAnotherLibraryUnknownFoldersAndALockedLibrary) {
    // Another library's drag names the same UUIDs: refused all the same.
    auto foreign = std::make_unique<QMimeData>();
    // Written by hand because folderDrag() puts in this library's path. Vega's UUID exists here,
    // so the path is the one thing that can cause the refusal.
    foreign->setData(
        navigator->FolderDragType,
        QJsonDocument(QJsonObject{{QStringLiteral("document"), path(QStringLiteral("Other.nllibrary"))},
                                  {QStringLiteral("uuid"), vega->uuid()}})
            .toJson());
    EXPECT_EQ(operation(*foreign, QModelIndex()), Op::None);
    // The drop is tried as well as the validation, because dropMimeData must refuse by itself and
    // not rely on having been asked first.
    EXPECT_FALSE(drop(*foreign, QModelIndex()));
    EXPECT_EQ(operation(*versionDrag({m42}, path(QStringLiteral("Other.nllibrary"))), target(vega)),
              Op::None);

    // A folder deleted after its drag began is not found, and the drop is refused.
    auto data = folderDrag(vega);
    // The drag data holds a UUID and no pointer, so it stays readable after the delete; looking
    // the UUID up is what fails.
    context->deleteObject(vega);
    EXPECT_EQ(operation(*data, target(orion)), Op::None);
    EXPECT_FALSE(drop(*data, target(orion)));

    // The data is made before the library is locked, so what is tested is the refusal of the drop
    // and not the start of the drag.
    data = folderDrag(nebula);
    document->lockDocument({});
    drain();
    EXPECT_EQ(operation(*data, QModelIndex()), Op::None);
    EXPECT_FALSE(drop(*data, QModelIndex()));
    EXPECT_EQ(nebula->parent(), orion);
}

TEST_F(FolderDragDrop, AMoveIsOneUndoStep) {
    ASSERT_TRUE(drop(*folderDrag(bright), target(orion)));
    drain();
    EXPECT_EQ(bright->parent(), orion);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Move Smart Album"));
    EXPECT_TRUE(LibraryNavigatorViewController::findFolder(bright.get(), node(orion))) << "the tree follows";
    undo->undo();
    drain();
    EXPECT_EQ(bright->parent(), nullptr);
    // The stack was empty after SetUp(), so nothing being left here means the move had registered
    // a single step.
    EXPECT_FALSE(undo->canUndo());
    EXPECT_FALSE(LibraryNavigatorViewController::findFolder(bright.get(), node(orion)));
    undo->redo();
    drain();
    EXPECT_EQ(bright->parent(), orion);

    // A favourite album moves without touching any counter: they count the albums' own versions.
    best->setParent(vega);
    navigator->reloadData();
    ASSERT_TRUE(drop(*folderDrag(best), QModelIndex()));
    drain();
    EXPECT_EQ(best->parent(), nullptr);
    // stored() gives the counters kept with the album and recount() works them out again from its
    // versions. A move that adjusted the old or new parent would make the two differ.
    for (const auto& album : {orion, vega, best})
        EXPECT_EQ(album_counters::stored(*album), album_counters::recount(*album))
            << album->name().toStdString();
}

TEST_F(FolderDragDrop, TheMergeQuestionMovesMergesOrCancels) {
    struct Case {
        int answer;
        const char* step;
    };
    // The answer is the index of the button in the list checked below: 0 is Move, 1 is Merge and 2
    // is Cancel. The cases share one library, so the two that change it undo their step before the
    // next begins.
    for (const Case c : {Case{2, ""}, Case{0, "Move Album"}, Case{1, "Merge Album"}}) {
        SCOPED_TRACE(c.answer);
        // State 16 puts m42 in the trashed state, and the counter is raised by hand because
        // setting the state here does not go through a command. The merge then has a count to
        // carry over: Vega's deletedVersions goes from 0 to 1, and back to 0 on undo.
        m42->setVersionState(16);
        album_counters::adjust(m42, +1);
        // Comes after the changes by hand, so that the stack holds nothing but what the answer
        // leads to.
        undo->removeAllActions();
        alerts->alerts.clear();
        alerts->answer = c.answer;
        const auto vegaVersions = vega->versions().size();
        // The drop is accepted even when the answer will be Cancel, as the question is put later,
        // while drain() runs.
        ASSERT_TRUE(drop(*folderDrag(orion), target(vega)));
        EXPECT_EQ(orion->parent(), nullptr) << "nothing changes before the answer";
        drain();
        ASSERT_EQ(alerts->alerts.size(), 1u);
        const auto& alert = alerts->alerts.front();
        EXPECT_EQ(alert.messageText, QStringLiteral("Merge or move “Orion”?"));
        EXPECT_EQ(alert.informativeText,
                  QStringLiteral("Do you wish to merge “Orion” with “Vega” or move it into “Vega”?"));
        EXPECT_EQ(alert.buttons, (QStringList{"Move", "Merge", "Cancel"}));
        // For Cancel the expected name is empty, since the cleared stack must have stayed empty.
        EXPECT_EQ(undo->undoActionName(), QString::fromUtf8(c.step));
        if (c.answer == 2) {
            EXPECT_EQ(orion->parent(), nullptr);
            EXPECT_FALSE(undo->canUndo());
        } else if (c.answer == 0) {
            EXPECT_EQ(orion->parent(), vega);
            undo->undo();
            drain();
            EXPECT_EQ(orion->parent(), nullptr);
        } else {
            // Merging does away with the dragged album: its versions and its child Nebula pass to
            // Vega, which becomes the selected folder. One undo has to reverse all of it,
            // including the deletion.
            EXPECT_TRUE(objectops::wasDeleted(*orion));
            EXPECT_TRUE(vega->containsVersions({m42, m43}));
            EXPECT_EQ(nebula->parent(), vega) << "the merged album's children come along";
            EXPECT_EQ(vega->deletedVersions(), 1) << "the trashed member is counted where it went";
            EXPECT_EQ(navigator->selectedFolder(), vega);
            undo->undo();
            drain();
            EXPECT_FALSE(objectops::wasDeleted(*orion));
            // Compared with the size taken before the drop, so the versions that came from Orion
            // must have left Vega again.
            EXPECT_EQ(vega->versions().size(), vegaVersions);
            EXPECT_EQ(vega->deletedVersions(), 0);
            EXPECT_FALSE(undo->canUndo()) << "one step";
        }
        // Mirrors the start of the loop in reverse: the counter is lowered while m42 is still in
        // state 16, and then the state is reset. The next case would otherwise start with a count
        // that is one too high.
        album_counters::adjust(m42, -1);
        m42->setVersionState(1);
    }
}

TEST_F(FolderDragDrop, AnAlbumDeletedWhileTheQuestionIsOpenChangesNothing) {
    // Runs for Move (0) and Merge (1), the two answers that would go on to use the target album.
    for (int answer : {0, 1}) {
        SCOPED_TRACE(answer);
        auto kept = build().album(QStringLiteral("Kept %1").arg(answer));
        auto gone = build().album(QStringLiteral("Gone %1").arg(answer));
        auto member = build().loose(kept);
        navigator->reloadData();
        undo->removeAllActions();
        alerts->answer = answer;
        ASSERT_TRUE(drop(*folderDrag(gone), target(kept)));
        // The question is open (its answer comes on a later turn) when the album goes.
        context->deleteObject(kept);
        drain();
        EXPECT_EQ(gone->parent(), nullptr);
        EXPECT_FALSE(objectops::wasDeleted(*gone));
        // The names are compared instead of requiring an empty stack, so a step registered by the
        // deletion itself would not fail the test.
        EXPECT_NE(undo->undoActionName(), QStringLiteral("Merge Album"));
        EXPECT_NE(undo->undoActionName(), QStringLiteral("Move Album"));
    }
}

TEST_F(FolderDragDrop, VersionMovesAndCopiesAreOneStep) {
    // Without Option the version changes its album, and the step is called "Move to Album". The
    // same drop with Option further down leaves it in place and is called "Add to Album".
    ASSERT_TRUE(drop(*versionDrag({m42}), target(vega)));
    drain();
    EXPECT_EQ(m42->album(), vega);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Move to Album"));
    undo->undo();
    drain();
    EXPECT_EQ(m42->album(), orion);
    EXPECT_FALSE(undo->canUndo());

    // Option stays held for the rest of the test, so both drops that follow are copies.
    modifiers = Qt::AltModifier;
    const auto before = vega->versions().size();
    ASSERT_TRUE(drop(*versionDrag({m42}), target(vega)));
    drain();
    EXPECT_EQ(vega->versions().size(), before + 1) << "a copy";
    EXPECT_EQ(m42->album(), orion) << "beside the original";
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Add to Album"));

    // With Option, a drop onto the album the version lies in copies it there too.
    const auto own = orion->versions().size();
    // Without Option this drop would be refused, as m42 already lies in Orion.
    ASSERT_TRUE(drop(*versionDrag({m42}), target(orion)));
    drain();
    EXPECT_EQ(orion->versions().size(), own + 1);
    EXPECT_EQ(m42->album(), orion);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Add to Album"));
    // Takes back the copy in Orion alone; the copy made in Vega was a step of its own, below this
    // one.
    undo->undo();
    drain();
    EXPECT_EQ(orion->versions().size(), own);
}

TEST_F(FolderDragDrop, DroppedVersionsReachTheBrowserCommandsNotItsSelection) {
    // The browser shows Orion with m43 selected; m42 is the one dragged.
    click(node(orion));
    drain();
    document->setSelectedVersions({m43});
    drain();
    struct Case {
        const char* name;
        std::function<QModelIndex()> target;
        // Tells whether the command has taken effect on a version. It is asked of the dragged m42
        // and of the selected m43, so a command that went to the selection fails on both counts.
        std::function<bool(const MOVersion&)> done;
    };
    const std::vector<Case> cases{
        {"Master Flat", [&] { return target(systemFolder(21)); },
         [](const MOVersion& v) { return v.imageType() == QStringLiteral("MasterFlat"); }},
        {"Favorites", [&] { return target(systemFolder(1)); },
         [](const MOVersion& v) { return v.versionState() == 4; }},
        {"the Trash", [&] { return target(systemFolder(3)); },
         [](const MOVersion& v) { return v.versionState() == 16; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the drop and the undo before it may have changed the
        // selection.
        document->setSelectedVersions({m43});
        ASSERT_TRUE(drop(*versionDrag({m42}), c.target()));
        drain();
        EXPECT_TRUE(c.done(*m42));
        EXPECT_FALSE(c.done(*m43)) << "the selection is left alone";
        // Also resets m42, so that the next target starts from an unchanged version.
        undo->undo();
        drain();
        EXPECT_FALSE(c.done(*m42)) << "one step";
    }
    // The Inbox takes the dropped versions out of the selected album.
    click(node(orion));
    drain();
    document->setSelectedVersions({m43});
    ASSERT_TRUE(drop(*versionDrag({m42}), target(systemFolder(5))));
    drain();
    // A version in the Inbox has no album, so null is the sign that it arrived, while m43 stays in
    // Orion although it was the selected one.
    EXPECT_EQ(m42->album(), nullptr);
    EXPECT_EQ(m43->album(), orion);
}

TEST_F(FolderDragDrop, AFolderOnFavoritesIsAddedEvenWithAnotherRowSelected) {
    // Bright is selected so that a command falling back on the selection would mark the wrong
    // folder.
    click(node(bright));
    ASSERT_TRUE(drop(*folderDrag(orion), target(systemFolder(1))));
    drain();
    EXPECT_EQ(orion->folderState(), 4);
    // Nebula was not dragged, but it lies in Orion and the favourite state covers the subtree.
    // Bright keeps its state 1.
    EXPECT_EQ(nebula->folderState(), 4);
    EXPECT_EQ(bright->folderState(), 1);
}

} // namespace
} // namespace nl::navigators::test
