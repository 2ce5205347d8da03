// The folder commands: folder state and albums, each with its undo and redo, their tests and the
// album menus.

#include "VersionStepFixture.h"
#include "browser/commands/FolderCommands.h"
#include "model/MOStackVersion.h"
#include "model/MOVersionTag.h"
#include "model/NoteManager.h"

namespace nl::browser::test {
namespace {

// Drives the folder commands through the browser and reads the outcome back from the versions, the
// album counters and the list the browser shows. A test that runs a command selects a folder
// first, then the versions, and drains the posted work before it checks anything. Undo and redo
// are judged by what the model holds afterwards, in several tests by comparing whole snapshots
// taken with where(). The version states that recur are 1 for a plain version, 4 for a favourite,
// 8 for an archived and 16 for a trashed one. The last tests cover the menus that list albums as
// targets, whose items carry the album's uuid to the command.
class FolderCommandsTest : public VersionStepFixture {};

// ---- Folder state and albums ----

// An album A with an explicit stack of three, a favourite, an archived, a trashed and a plain
// version (its counters as those give them), and an empty album B.
struct Library {
    std::shared_ptr<MOAlbum> a, b;
    std::shared_ptr<MOStack> stack;
    std::shared_ptr<MOVersion> favorite, archived, trashed, plain;
    std::shared_ptr<MOVersion> stackVersion() const { return stack->stackVersion(); }
};

TEST_F(FolderCommandsTest, EachFolderCommandKeepsCountersThroughUndoAndRedo) {
    // Builds a fresh library for each command, so that no case starts from what an earlier one
    // left behind. The tag keeps the album names of the rounds apart: "A 1", "A 2" and so on.
    auto make = [&](const QString& tag) {
        Library l;
        auto b = build();
        l.a = b.album(QStringLiteral("A ") + tag);
        l.b = b.album(QStringLiteral("B ") + tag);
        l.stack = b.explicitStack(l.a, 3);
        l.favorite = named(QStringLiteral("favorite"), l.a->implicitStack());
        l.favorite->setVersionState(4);
        l.archived = named(QStringLiteral("archived"), l.a->implicitStack());
        l.archived->setVersionState(8);
        l.trashed = named(QStringLiteral("trashed"), l.a->implicitStack());
        l.trashed->setVersionState(16);
        l.plain = named(QStringLiteral("plain"), l.a->implicitStack());
        // Written by hand to match the one favourite, one archived and one trashed version above.
        // The numbers expected in the checks below count from these.
        l.a->setFavoriteVersions(1);
        l.a->setArchivedVersions(1);
        l.a->setDeletedVersions(1);
        return l;
    };
    using Check = std::function<void(const Library&)>;
    // One row per command. The functions take the library as an argument because it is built only
    // when the row's turn comes; a null sender means that the command gets an empty QVariant.
    const struct {
        const char* command;
        // Whether album A is the selected folder while the command runs; otherwise no folder is
        // selected. Removing from an album and making a new album inside the shown one depend on
        // it.
        bool showA;
        std::function<VersionSet(const Library&)> selection;
        std::function<bool()> enabled;
        std::function<QVariant(const Library&)> sender;
        Check check;
    } cases[] = {
        {"moveVersionsToTrash", false,
         [](const Library& l) {
             return VersionSet{l.stackVersion(), l.favorite};
         },
         [&] { return browser->folderCommands().canMoveVersionsToTrash(); }, nullptr,
         [](const Library& l) {
             EXPECT_EQ(l.favorite->versionState(), 16);
             // The stack was selected through its stack version and goes to the Trash whole, so
             // none of its members may turn up in the implicit stack still marked as a
             // sub-version.
             for (const auto& member : l.a->implicitStack()->versions())
                 EXPECT_FALSE(member->isSubVersion());
             // 1 trashed before + 3 members + 1 favourite = 5. The stack version was selected too
             // but is not counted itself.
             EXPECT_EQ(l.a->deletedVersions(), 5)
                 << "three members, the favourite and the one trashed before";
             EXPECT_EQ(l.a->favoriteVersions(), 0);
         }},
        {"putBackVersions", false,
         [](const Library& l) {
             // Put Back is offered for archived versions as well as trashed ones: 8 and 16 both
             // become 1.
             return VersionSet{l.archived, l.trashed};
         },
         [&] { return browser->folderCommands().canPutBackVersions(); }, nullptr,
         [](const Library& l) {
             EXPECT_EQ(l.archived->versionState(), 1);
             EXPECT_EQ(l.trashed->versionState(), 1);
         }},
        {"addVersionsToFavorites", false,
         [](const Library& l) {
             // The album starts with 1 favourite, and both of these join it, which makes 3. A
             // trashed version is accepted here and counts as a favourite afterwards.
             return VersionSet{l.plain, l.trashed};
         },
         [&] { return browser->folderCommands().canAddVersionsToFavorites(); }, nullptr,
         [](const Library& l) { EXPECT_EQ(l.a->favoriteVersions(), 3); }},
        {"removeVersionsFromFavorites", false,
         [](const Library& l) {
             // A mixed selection: the command is enabled although one of the two is no favourite,
             // and it must pass over that one.
             return VersionSet{l.favorite, l.archived};
         },
         [&] { return browser->folderCommands().canRemoveVersionsFromFavorites(); }, nullptr,
         [](const Library& l) {
             EXPECT_EQ(l.favorite->versionState(), 1);
             EXPECT_EQ(l.archived->versionState(), 8) << "other states are left alone";
         }},
        {"moveToAlbum", false,
         [](const Library& l) {
             return VersionSet{l.stackVersion(), l.favorite};
         },
         [&] { return browser->folderCommands().canMoveToAlbum(false); },
         [](const Library& l) { return QVariant(l.b->uuid()); },
         [](const Library& l) {
             // The favourite takes its count along: A goes from 1 to 0 and B from 0 to 1.
             EXPECT_EQ(l.favorite->album(), l.b);
             EXPECT_EQ(l.stack->album(), l.b);
             EXPECT_EQ(l.b->favoriteVersions(), 1);
             EXPECT_EQ(l.a->favoriteVersions(), 0);
         }},
        {"addToAlbum", false,
         [](const Library& l) {
             return VersionSet{l.stackVersion(), l.favorite};
         },
         [&] { return browser->folderCommands().canMoveToAlbum(true); },
         [](const Library& l) { return QVariant(l.b->uuid()); },
         [](const Library& l) {
             // Adding copies where moving relocates. The originals stay in A, and B's favourite
             // count of 1 comes from the copy, which keeps the favourite state.
             EXPECT_EQ(l.favorite->album(), l.a) << "the chosen versions stay";
             EXPECT_EQ(l.b->stacks().size(), 2u) << "a copy of the stack beside the implicit stack";
             EXPECT_EQ(l.b->favoriteVersions(), 1);
         }},
        {"removeFromAlbum", true,
         [](const Library& l) {
             return VersionSet{l.stackVersion(), l.favorite};
         },
         [&] { return browser->folderCommands().canRemoveFromAlbum(); }, nullptr,
         [](const Library& l) {
             // Removal leaves the versions and the stack without any album; it does not send them
             // to the Trash or to another album.
             EXPECT_EQ(l.favorite->album(), nullptr);
             EXPECT_EQ(l.stack->album(), nullptr);
             EXPECT_EQ(l.a->favoriteVersions(), 0);
         }},
        {"moveToNewAlbum", true,
         [](const Library& l) {
             return VersionSet{l.plain, l.favorite};
         },
         [&] { return browser->folderCommands().canMoveToNewAlbum(false); }, nullptr,
         [](const Library& l) {
             // The command makes the album itself, so the test can reach it only through a version
             // that was moved there.
             const auto album = l.plain->album();
             // A failure here leaves just this lambda, before the null album is used; the undo and
             // redo steps of the round still run.
             ASSERT_TRUE(album);
             EXPECT_EQ(album->name(), QStringLiteral("untitled album"));
             EXPECT_EQ(album->parent(), l.a) << "made inside the shown album";
             EXPECT_EQ(album->favoriteVersions(), 1);
         }},
        {"addToNewAlbum", false, [](const Library& l) { return VersionSet{l.stackVersion()}; },
         [&] { return browser->folderCommands().canMoveToNewAlbum(true); }, nullptr,
         [](const Library& l) { EXPECT_EQ(l.stack->album(), l.a); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Library l = make(QString::number(++round));
        // The folder is chosen before the versions, and both before the row's test is asked, since
        // the answer depends on what is shown and selected.
        selectFolder(c.showA ? l.a : nullptr);
        select(c.selection(l));
        ASSERT_TRUE(c.enabled());
        // Taken after selecting and before the command, so that the comparison after undo covers
        // the command's changes alone.
        const auto before = where();
        ASSERT_TRUE(performAction(browser, c.command, c.sender ? c.sender(l) : QVariant()));
        drain();
        c.check(l);
        expectCountersKept("after the command");
        const auto after = where();
        // Without this, a command that changed nothing would pass the undo and redo comparisons
        // too.
        EXPECT_NE(after, before);
        undo();
        EXPECT_EQ(where(), before);
        expectCountersKept("after undo");
        redo();
        EXPECT_EQ(where(), after);
        expectCountersKept("after redo");
    }
}

// A stack whose members all go to the Trash goes there whole: its stack version is shown there
// alone, and Put Back brings it back with what the user gave it (name, rating, tags, note,
// render options) and its members in it.
TEST_F(FolderCommandsTest, AStackTrashedWholeComesBackWholeWithWhatTheUserGaveIt) {
    auto b = build();
    auto album = b.album(QStringLiteral("Nights"));
    auto stack = b.explicitStack(album, 3);
    auto other = named(QStringLiteral("loose"), album->implicitStack());
    const auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    const auto pick = stack->pickVersion();
    stackVersion->setName(QStringLiteral("Pleiades"));
    stackVersion->setRating(4);
    const auto tag = b.make<MOVersionTag>();
    tag->setName(QStringLiteral("M45"));
    stackVersion->setObjects(MOVersion::Key::tags.name(), {tag});
    ASSERT_TRUE(document->noteManager()->writeNote(AttributedString(QStringLiteral("good seeing")),
                                                   stackVersion->uuid()));
    engine->sync(stackVersion, {{QStringLiteral("stackType"), 2}});
    drain();
    // Drops what the preparation may have left on the undo stack, so that the undo further down
    // can meet only the two folder commands.
    undoManager().removeAllActions();
    // A copy of the member list, taken while the stack is intact; later states of the stack are
    // compared with it.
    const auto members = stack->versions();
    // Run at four points: in the Trash, put back, after undo and after redo. It compares the same
    // stack and stack version objects, so a stack deleted and rebuilt with equal contents would
    // fail.
    const auto kept = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_FALSE(stack->isDeleted());
        ASSERT_FALSE(stackVersion->isDeleted());
        EXPECT_EQ(stack->stackVersion(), stackVersion);
        EXPECT_EQ(stack->pickVersion(), pick);
        EXPECT_EQ(sortedNames(stack->versions()), sortedNames(members));
        EXPECT_EQ(stackVersion->name(), QStringLiteral("Pleiades"));
        EXPECT_EQ(stackVersion->rating(), 4);
        EXPECT_EQ(stackVersion->tags().size(), 1u);
        EXPECT_TRUE(document->noteManager()->hasNote(stackVersion->uuid()));
        EXPECT_EQ(engine->renderOptions(stackVersion).value(QStringLiteral("stackType")), 2);
        expectCountersKept(when);
    };
    // Serves twice: Put Back itself must restore this snapshot, and so must the redo of Put Back.
    const auto before = where();

    selectFolder(album);
    select({stackVersion});
    ASSERT_TRUE(browser->folderCommands().canMoveVersionsToTrash());
    browser->folderCommands().moveVersionsToTrash(QVariant());
    drain();
    kept("in the Trash");
    // The members and the stack version all take state 16, yet the album counts 3 deleted
    // versions, because the stack version is left out of the counters.
    for (const auto& member : members)
        EXPECT_EQ(member->versionState(), 16);
    EXPECT_EQ(stackVersion->versionState(), 16);
    EXPECT_EQ(album->deletedVersions(), 3);
    EXPECT_EQ(namesOf(browser->shownVersions()), QStringList{QStringLiteral("loose")});
    const auto trashed = where();

    selectFolder(systemFolder(3));
    EXPECT_EQ(namesOf(browser->shownVersions()), QStringList{QStringLiteral("Pleiades")})
        << "the Trash shows the stack, not its members";
    // Selects just the stack version, the one entry the Trash shows. Put Back has to reach the
    // three members through it.
    select(setOf(browser->shownVersions()));
    ASSERT_TRUE(browser->folderCommands().canPutBackVersions());
    browser->folderCommands().putBackVersions(QVariant());
    drain();
    kept("put back");
    EXPECT_EQ(where(), before);
    // The Trash is still the selected folder here, so the browser must have dropped the entry
    // without being told to show the folder again.
    EXPECT_TRUE(browser->shownVersions().empty());
    selectFolder(album);
    EXPECT_EQ(sortedNames(browser->shownVersions()), QStringList({"Pleiades", "loose"}));

    // Reverts Put Back alone, which is why the snapshot to match is the one taken in the Trash and
    // not the first.
    undo();
    EXPECT_EQ(where(), trashed);
    kept("after undo");
    redo();
    EXPECT_EQ(where(), before);
    kept("after redo");
    EXPECT_EQ(other->versionState(), 1);
}

// Members that go to the Trash or come back from it without the rest of their stack leave it:
// a member trashed alone leaves its stack in the album, and a member put back alone from a stack
// in the Trash comes back loose; the last of them brings the stack back.
TEST_F(FolderCommandsTest, MembersTrashedOrPutBackAloneLeaveTheirStack) {
    auto b = build();
    auto album = b.album(QStringLiteral("Nights"));
    auto stack = b.explicitStack(album, 3);
    const auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    stackVersion->setName(QStringLiteral("Pleiades"));
    // Fixes the order once, so that an index means the same member all through the test while the
    // stack loses members.
    const auto ordered = MOVersion::sortVersions(setOf(stack->versions()));
    // Opens the stack within the folder, so that its members can be shown and selected one by one
    // instead of the stack version standing for them. The event is posted, hence the drain.
    const auto focusOn = [&](const std::shared_ptr<MOFolder>& folder) {
        selectFolder(folder);
        document->post(document::events::WillFocusStack{stack->uuid()}, nullptr);
        drain();
    };

    // One member trashed alone: it leaves the stack, which stays in the album.
    focusOn(album);
    select({ordered[0]});
    browser->folderCommands().moveVersionsToTrash(QVariant());
    drain();
    EXPECT_EQ(ordered[0]->versionState(), 16);
    // The trashed member stays in its album and moves to the implicit stack, which leaves 3 - 1 =
    // 2 members in the explicit one.
    EXPECT_EQ(ordered[0]->stack(), album->implicitStack());
    EXPECT_EQ(stack->versions().size(), 2u);
    EXPECT_EQ(stackVersion->versionState(), 1);
    expectCountersKept("one member trashed");

    // The other two: the stack goes whole.
    focusOn(album);
    // The stack version is not selected. That these two are all the members left is what makes the
    // stack go whole and keep them, unlike the single member above.
    select({ordered[1], ordered[2]});
    browser->folderCommands().moveVersionsToTrash(QVariant());
    drain();
    EXPECT_EQ(stackVersion->versionState(), 16);
    EXPECT_EQ(stack->versions().size(), 2u);

    // One of them put back alone comes back loose; the stack stays in the Trash with the other.
    focusOn(systemFolder(3));
    // The member trashed first is in the Trash as well but is not listed here, since it no longer
    // belongs to the focused stack.
    EXPECT_EQ(sortedNames(browser->shownVersions()), QStringList({"Frame 2", "Frame 3"}));
    select({ordered[1]});
    ASSERT_TRUE(browser->folderCommands().canPutBackVersions());
    browser->folderCommands().putBackVersions(QVariant());
    drain();
    EXPECT_EQ(ordered[1]->versionState(), 1);
    EXPECT_EQ(ordered[1]->stack(), album->implicitStack());
    EXPECT_EQ(stackVersion->versionState(), 16);
    EXPECT_EQ(stack->versions(), std::vector{ordered[2]});
    expectCountersKept("one member put back");

    // The last member put back brings its stack back.
    focusOn(systemFolder(3));
    select({ordered[2]});
    browser->folderCommands().putBackVersions(QVariant());
    drain();
    EXPECT_FALSE(stack->isDeleted());
    EXPECT_EQ(stackVersion->versionState(), 1);
    EXPECT_EQ(ordered[2]->versionState(), 1);
    // Unlike the member put back before it, the last one stays in its stack, because nothing of
    // the stack remains behind in the Trash.
    EXPECT_EQ(ordered[2]->stack(), stack);
    expectCountersKept("the last member put back");
    selectFolder(album);
    // "Frame 2" came back loose and is listed by itself. The last member is represented by its
    // stack, "Pleiades", and the member trashed first is still in the Trash.
    EXPECT_EQ(sortedNames(browser->shownVersions()), QStringList({"Frame 2", "Pleiades"}));
}

TEST_F(FolderCommandsTest, UndoRefreshesTheMovedVersionsNotTheSelectionOfThatMoment) {
    auto b = build();
    auto from = b.album(QStringLiteral("From"));
    auto to = b.album(QStringLiteral("To"));
    auto moved = named(QStringLiteral("moved"), from->implicitStack());
    auto other = named(QStringLiteral("other"), from->implicitStack());
    selectFolder(from);
    select({moved});
    browser->folderCommands().moveToAlbum(to->uuid());
    drain();
    // Changes the selection between the command and its undo. A refresh that used the current
    // selection would name this version instead of the moved one.
    select({other});
    // Created just before the undo, so that the updates sent by the move itself are not among
    // those counted.
    BusRecorder bus;
    undo();
    EXPECT_EQ(moved->album(), from);
    const auto updates = fromBrowser(bus, n::WillUpdateVersionsNotification);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(document::test::uuidsIn(updates[0]), QStringList{moved->uuid()});
    EXPECT_TRUE(sortedNames(browser->shownVersions()).contains(QStringLiteral("moved")))
        << "the browser reloaded after the model was put back";
}

TEST_F(FolderCommandsTest, NewAlbumsAreNumberedAndMadeBesideAShownSmartAlbum) {
    auto b = build();
    auto parent = b.album(QStringLiteral("Parent"));
    auto smart = b.make<MOSmartAlbum>();
    smart->setFolderType(2);
    smart->setName(QStringLiteral("Smart"));
    smart->setParent(parent);
    auto source = b.album(QStringLiteral("Source"));
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 3; ++i)
        versions.push_back(named(QStringLiteral("v%1").arg(i), source->implicitStack()));
    selectFolder(smart);
    QStringList names;
    // Three separate commands, each meeting the albums made before it. The first gets the bare
    // name and numbering starts at 2.
    for (const auto& version : versions) {
        select({version});
        browser->folderCommands().addToNewAlbum({});
        drain();
    }
    for (const auto& album : MOAlbum::albumsWithParent(parent, context))
        names << album->name();
    // The order in which the albums come back is not what is tested, so the names are sorted
    // before comparing.
    names.sort();
    EXPECT_EQ(names, (QStringList{"untitled album", "untitled album 2", "untitled album 3"}));
}

TEST_F(FolderCommandsTest, TestsRefuseWhatTheCommandsMustNotDo) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 3);
    const auto members = stack->versions();
    auto favorite = named(QStringLiteral("fav"), album->implicitStack());
    favorite->setVersionState(4);
    album->setFavoriteVersions(1);
    selectFolder(album);

    // One member of a stack of three: it may be copied to another album, the call with true, but
    // not moved there without its stack.
    select({members[0]});
    EXPECT_FALSE(browser->folderCommands().canAddVersionsToFavorites()) << "a member of an explicit stack";
    EXPECT_FALSE(browser->folderCommands().canMoveToAlbum(false));
    EXPECT_TRUE(browser->folderCommands().canMoveToAlbum(true));
    EXPECT_FALSE(browser->folderCommands().canRemoveFromAlbum()) << "its stack is not selected whole";
    EXPECT_FALSE(browser->folderCommands().canShowInAlbum()) << "the album is the one shown";
    select({favorite});
    EXPECT_FALSE(browser->folderCommands().canAddVersionsToFavorites()) << "already a favourite";
    // All three members together count as the whole stack, even though the stack version is not
    // selected.
    select({members[0], members[1], members[2]});
    EXPECT_TRUE(browser->folderCommands().canRemoveFromAlbum());
    // Comes last, so that the answers above are given for an unlocked album. The selection stays
    // the same.
    album->setLocked(true);
    EXPECT_FALSE(browser->folderCommands().canMoveVersionsToTrash()) << "the album is locked";
    EXPECT_FALSE(browser->folderCommands().canMoveToNewAlbum(true))
        << "the shown album cannot take new albums";
}

// ---- Album menus ----

TEST_F(FolderCommandsTest, AlbumMenusNestSortAndLeaveOutAlbumsOutsideTheLibrary) {
    QMenu empty;
    AlbumMenuBuilder::populateMenuWithAlbums(
        &empty, context, [](const auto&, QMenu* parent) { return new QAction(QStringLiteral("x"), parent); });
    EXPECT_TRUE(empty.actions().isEmpty()) << "a library without albums";

    auto b = build();
    auto bravo = b.album(QStringLiteral("bravo"));
    auto alpha = b.album(QStringLiteral("Alpha"));
    auto charlie = b.album(QStringLiteral("charlie"), 1, alpha);
    auto delta = b.album(QStringLiteral("delta"));
    auto trashed = b.album(QStringLiteral("Trashed"), 16);
    // Its own state is 1; it must be left out because the album around it is in the Trash.
    b.album(QStringLiteral("inside the trashed one"), 1, trashed);
    QMenu menu;
    AlbumMenuBuilder::populateMenuWithAlbums(
        &menu, context, [](const std::shared_ptr<MOAlbum>& album, QMenu* parent) {
            // Returning null refuses an album as a target. The two refused ones differ on purpose:
            // "Alpha" has a child album and "delta" has none.
            const QString name = album->name();
            return name == "Alpha" || name == "delta" ? nullptr : new QAction(name, parent);
        });
    QStringList titles;
    for (auto* action : menu.actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Alpha", "bravo", "delta"}));
    QAction* alphaItem = menu.actions()[0];
    EXPECT_FALSE(alphaItem->data().isValid()) << "refused: a plain item leading to its children";
    ASSERT_TRUE(alphaItem->menu());
    ASSERT_EQ(alphaItem->menu()->actions().size(), 1);
    // The callback sets only the text and the parent, so the uuid on the item was put there by the
    // builder.
    EXPECT_EQ(alphaItem->menu()->actions()[0]->data().toString(), charlie->uuid());
    EXPECT_EQ(menu.actions()[1]->data().toString(), bravo->uuid());
    QAction* deltaItem = menu.actions()[2];
    // Refused and without children, the album still keeps its place in the menu, but as a disabled
    // item that opens nothing.
    EXPECT_FALSE(deltaItem->menu());
    EXPECT_FALSE(deltaItem->isEnabled());
}

TEST_F(FolderCommandsTest, AnAlbumMenuItemMovesByUuidAndItsUndoOutlivesTheMenu) {
    auto b = build();
    auto from = b.album(QStringLiteral("From"));
    auto to = b.album(QStringLiteral("To"));
    auto version = named(QStringLiteral("v"), from->implicitStack());
    selectFolder(from);
    select({version});
    auto menu = std::make_unique<QMenu>();
    browser->folderCommands().populateAlbumMenu(menu.get(), "moveToAlbum");
    QStringList titles;
    for (auto* action : menu->actions())
        titles << action->text() + (action->isEnabled() && action->data().isValid() ? "" : " (off)");
    EXPECT_EQ(titles, (QStringList{"From (off)", "To"})) << "the album that holds the version is no target";
    // Triggers "To", the second item. The command receives its target from the item's data, with
    // no further call from the test.
    menu->actions()[1]->trigger();
    drain();
    EXPECT_EQ(version->album(), to);
    menu.reset(); // the menu goes, as a rebuilt submenu's items do
    // The item that started the move no longer exists, so undo and redo must manage with what the
    // command recorded and must not reach back to the menu.
    undo();
    EXPECT_EQ(version->album(), from);
    redo();
    EXPECT_EQ(version->album(), to);
}

} // namespace
} // namespace nl::browser::test
