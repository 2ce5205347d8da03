/*
 * Exercises albums in a real library store: creating them by path, testing membership, grouping
 * versions by album, and moving, copying, removing, duplicating and merging. A typical test builds
 * a small tree in m_context, saves it, runs one album operation and then checks the relations
 * between albums, stacks and versions. Versions hang on stacks and stacks on albums, so a
 * version's album changes either when it gets another stack or when its stack gets another album.
 * The counters stored on an album have to agree with a recount of its members, and tests that need
 * this settle the album before the first operation. Where the stored result matters, a second
 * context reads it back by object ID.
 */
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "model/PendingFileRemovals.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/LibraryBuilder.h"
#include "support/LibraryTest.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// A fixed moment keeps date comparisons exact. The duplication test gives it to five versions as
// their creation date and spaces their exposure dates one minute apart from it.
const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

using Counts = album_counters::Counts;

// Adds album helpers to the library fixture, which supplies m_context, m_document, m_engine and
// build().
class AlbumTest : public LibraryTest {
protected:
    // A fatal assertion ends only the function it stands in. A failed save is therefore recorded
    // as a failure here while the calling test continues with its next statement.
    void save() { ASSERT_OK(m_context->save()); }
    // The album's counters set from its members, as a library that is in order has them.
    static void settle(const std::shared_ptr<MOAlbum>& album) {
        // The recount looks at the members and the result replaces the stored numbers, so settling
        // twice changes nothing. The tests below show which states are counted: 4 as favorite, 8
        // as archived and 16 as deleted.
        const auto counts = album_counters::recount(*album);
        album->setFavoriteVersions(counts.favorite);
        album->setArchivedVersions(counts.archived);
        album->setDeletedVersions(counts.deleted);
    }
    // A loose version of the album in the state, counted.
    std::shared_ptr<MOVersion> loose(const std::shared_ptr<MOAlbum>& album, int state) {
        // The state has to be set before settle(), because the recount reads it. Since the whole
        // album is recounted, versions can be added in any order.
        auto version = build().loose(album);
        version->setVersionState(state);
        settle(album);
        return version;
    }
    // Sorting makes the comparison independent of the order in which the albums are fetched. It is
    // a text sort, so "A11" comes before "A2" in the expected lists.
    static QStringList names(const MOAlbum::Albums& albums) {
        QStringList result;
        for (const auto& album : albums)
            result << album->name();
        result.sort();
        return result;
    }
    // A fresh context over the store: what the file holds.
    graph::ContextPtr reader() { return graph::Context::makeMain(m_context->store()); }
};

// ---------------------------------------------------------------------------------------------
// Making and finding albums

TEST_F(AlbumTest, ANewAlbumHasOneStackAndItIsTheImplicitOne) {
    auto album = MOAlbum::albumWithManagedObjectContext(m_context);
    ASSERT_TRUE(album);
    EXPECT_EQ(album->folderType(), 1);
    ASSERT_EQ(album->stacks().size(), 1u);
    EXPECT_EQ(album->implicitStack(), album->stacks().front());
    EXPECT_TRUE(album->implicitStack()->isImplicit());
    save();
    auto stored = reader();
    // Objects belong to one context, so the stored album is looked up by its object ID and is a
    // different object from the one made above. The outer dereference relies on the lookup having
    // succeeded.
    auto again = std::dynamic_pointer_cast<MOAlbum>(*stored->existingObjectWithID(album->objectID()));
    ASSERT_EQ(again->stacks().size(), 1u);
    EXPECT_TRUE(again->implicitStack());
}

TEST_F(AlbumTest, PathsFindTheirParentsAndAlwaysMakeTheLastAlbum) {
    auto existing = build().album(QStringLiteral("A"));
    auto smart = build().make<MOSmartAlbum>();
    smart->setFolderType(2);
    smart->setName(QStringLiteral("Deep Sky")); // a smart album of that name is no parent
    struct Step {
        const char* path;
        const char* expectedPath; // of the new album
        std::size_t albums;       // in the library afterwards
    };
    // The rows share one library and build on each other, so their order matters. It starts with
    // the single album A. "A/B" finds A and adds B, giving 2; the same path again adds "B 2",
    // giving 3. "Deep Sky/M31/Ha" finds no album for any component and adds three, from 5 to 8,
    // while its repetition reuses both parents and adds just the last, giving 9. The smart album
    // is not in these totals.
    const Step steps[] = {
        {"A/B", "A/B", 2},
        {"A/B", "A/B 2", 3},
        {"C", "C", 4},
        {"C", "C 2", 5},
        {"Deep Sky/M31/Ha", "Deep Sky/M31/Ha", 8},
        {"Deep Sky/M31/Ha", "Deep Sky/M31/Ha 2", 9},
        {"/A//B/", "A/B 3", 10}, // empty components are passed over
        {"100% %@/x", "100% %@/x", 12},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.path);
        // The last row carries percent signs and a placeholder in its first component. The name
        // must reach the lookup as plain text, not as part of a format string.
        auto album = MOAlbum::albumWithPath(QString::fromUtf8(step.path), m_context);
        ASSERT_TRUE(album);
        EXPECT_EQ(album->path(), QString::fromUtf8(step.expectedPath));
        EXPECT_EQ(album->stacks().size(), 1u);
        EXPECT_EQ(contextops::fetchObjectsForEntity<MOAlbum>(m_context).size(), step.albums);
    }
    EXPECT_EQ(MOAlbum::albumsWithParent(existing, m_context).size(), 3u) << "B, B 2 and B 3 below A";
    // Neither path has a component with text in it, so there is no last album to make. The answer
    // is null, and the total below stays at 12 to show that nothing was created on the way.
    EXPECT_FALSE(MOAlbum::albumWithPath(QStringLiteral("//"), m_context));
    EXPECT_FALSE(MOAlbum::albumWithPath(QString(), m_context));
    EXPECT_EQ(contextops::fetchObjectsForEntity<MOAlbum>(m_context).size(), 12u);
    save();
}

TEST_F(AlbumTest, AlbumsBelowAParent) {
    auto a = build().album(QStringLiteral("A"));
    auto b = build().album(QStringLiteral("B"));
    auto a1 = build().album(QStringLiteral("A1"), 1, a);
    auto a2 = build().album(QStringLiteral("A2"), 1, a);
    auto a11 = build().album(QStringLiteral("A11"), 1, a1);
    auto smart = build().make<MOSmartAlbum>();
    smart->setFolderType(2);
    smart->setName(QStringLiteral("Smart"));
    smart->setParent(a);
    // This one has neither name nor parent. If the search for root albums let smart albums
    // through, an empty string would turn up beside "A" and "B".
    auto rootSmart = build().make<MOSmartAlbum>();
    rootSmart->setFolderType(2);
    save();
    struct Case {
        const char* name;
        std::shared_ptr<MOFolder> parent;
        bool recursive;
        QStringList expected;
    };
    // A null parent means two different things. Without recursion it selects the albums that have
    // no parent, A and B; with recursion it selects the albums that do have one, so A and B
    // themselves are missing from the last row.
    const Case cases[] = {
        {"the root albums", nullptr, false, {"A", "B"}},
        {"children of A", a, false, {"A1", "A2"}},
        {"children of a leaf", b, false, {}},
        {"a smart album has none", smart, false, {}},
        {"everything below A", a, true, {"A1", "A11", "A2"}},
        {"everything below A1", a1, true, {"A11"}},
        {"below a smart album", smart, true, {}},
        {"every album below an album", nullptr, true, {"A1", "A11", "A2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(MOAlbum::albumsWithParent(c.parent, c.recursive, m_context)), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Membership and grouping

TEST_F(AlbumTest, ContainsOnlyVersionsDirectlyInTheAlbum) {
    // The child album is there to separate two notions of membership: containsVersions() looks at
    // the album's own stacks, while versions() also takes in the albums below.
    auto album = build().album(QStringLiteral("A"));
    auto child = build().album(QStringLiteral("Child"), 1, album);
    auto other = build().album(QStringLiteral("B"));
    auto looseVersion = build().loose(album);
    auto stack = build().explicitStack(album, 2);
    auto inChild = build().loose(child);
    auto elsewhere = build().loose(other);
    auto nowhere = build().version();
    struct Case {
        const char* name;
        VersionSet versions;
        bool contained;
    };
    // One version from outside is enough to make the answer false, as the row with the loose
    // version and the child's version shows. An empty set is answered with false too, not with the
    // true that an "all of them" test would give.
    const Case cases[] = {
        {"none", {}, false},
        {"loose, members and the stack version",
         {looseVersion, stack->pickVersion(), stack->stackVersion()},
         true},
        {"a version of a child album", {looseVersion, inChild}, false},
        {"a version of another album", {elsewhere}, false},
        {"a version in no stack", {nowhere}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(album->containsVersions(c.versions), c.contained);
    }
    // The child's versions are among the album's versions all the same.
    const auto all = album->versions();
    EXPECT_NE(std::find(all.begin(), all.end(), inChild), all.end());
    // The five are the loose version, the two stack members, their stack version and the child's
    // loose version.
    EXPECT_EQ(all.size(), 5u);
}

// Five versions fall into three groups: two loose ones in X, a pick and its stack version in Y,
// and one without an album, which is reported under a null album.
TEST_F(AlbumTest, GroupingByAlbumCallsOncePerAlbumAndOnceForNone) {
    auto x = build().album(QStringLiteral("X"));
    auto y = build().album(QStringLiteral("Y"));
    auto x1 = build().loose(x), x2 = build().loose(x);
    auto stack = build().explicitStack(y, 2);
    auto none = build().version();
    const VersionSet all = {x1, x2, stack->pickVersion(), stack->stackVersion(), none};
    save();

    // From another thread: the albums are read on the context's queue, the block runs here.
    std::map<std::shared_ptr<MOAlbum>, VersionSet> calls;
    // Calls are counted apart from the map, because a second call for the same album would
    // overwrite its entry and go unnoticed there.
    int count = 0;
    bool blockOnCallingThread = true;
    // Atomic because this thread polls it while the other is still running. The plain variables
    // above are read only after join(), which makes the other thread's writes visible.
    std::atomic<bool> done = false;
    std::thread caller([&] {
        const auto thread = std::this_thread::get_id();
        MOAlbum::enumerateVersions(
            all, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
                ++count;
                calls[album] = group;
                blockOnCallingThread = blockOnCallingThread && std::this_thread::get_id() == thread;
            });
        done = true;
    });
    // Keeps this thread's event loop turning until the other thread is finished, so work queued
    // here can run meanwhile. Going straight to join() would leave such work waiting.
    EXPECT_TRUE(spinUntil([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(blockOnCallingThread);
    EXPECT_EQ(calls[x], (VersionSet{x1, x2}));
    EXPECT_EQ(calls[y], (VersionSet{stack->pickVersion(), stack->stackVersion()}));
    EXPECT_EQ(calls[nullptr], VersionSet{none});

    // The block sets stop in its first call. Of the three groups only one may then be delivered,
    // whichever comes first.
    int calledBeforeStop = 0;
    MOAlbum::enumerateVersions(all, [&](const std::shared_ptr<MOAlbum>&, const VersionSet&, bool& stop) {
        ++calledBeforeStop;
        stop = true;
    });
    EXPECT_EQ(calledBeforeStop, 1);
}

// ---------------------------------------------------------------------------------------------
// Moving and copying versions

TEST_F(AlbumTest, CountersFollowTheVersionsThatMoveOrAreCopied) {
    // X starts with a favorite, a trashed and a plain loose version and gets a stack of three; Y
    // starts with an archived one. Each step then checks both albums, since a move has to lower
    // one side and raise the other, while a copy raises just the receiver.
    auto x = build().album(QStringLiteral("X"));
    auto y = build().album(QStringLiteral("Y"));
    auto favorite = loose(x, 4);
    auto trashed = loose(x, 16);
    auto plain = loose(x, 1);
    auto archived = loose(y, 8);
    auto unfiled = build().version();
    unfiled->setVersionState(4);
    auto stack = build().explicitStack(x, 3);
    // Sorting gives the members a definite order, so the same two are marked in each run. The
    // third keeps the state the builder gave it.
    auto members = MOVersion::sortVersions(setOf(stack->versions()));
    members[0]->setVersionState(4);
    members[1]->setVersionState(8);
    // The two states above were written straight to the members, after X had last been counted.
    // Without another recount X would still say {1, 0, 1} and the first assertion below would
    // fail.
    settle(x);
    save();
    ASSERT_EQ(album_counters::stored(*x), (Counts{2, 1, 1}));
    ASSERT_EQ(album_counters::stored(*y), (Counts{0, 1, 0}));

    struct Step {
        const char* name;
        // A function and not a finished result, because the call has to happen when the loop
        // reaches its row. Later rows depend on what earlier ones left behind, as with the row
        // that reads the versions of Y's implicit stack at that time.
        std::function<VersionSet()> run;
        std::size_t answered;
        Counts x, y;
    };
    // Counts are favorite, archived and deleted, in that order. Moving the stack takes one
    // favorite and one archived version along: X goes from {1, 1, 1} to {0, 0, 1} and Y from {2,
    // 1, 1} to {3, 2, 1}. Loose versions dropped on their own album are answered with an empty
    // set, but a stack version dropped there is still answered, without any count changing.
    const std::vector<Step> steps = {
        {"dropping loose versions onto their own album",
         [&] {
             return x->moveVersions({favorite, trashed, plain}, false);
         },
         0,
         {2, 1, 1},
         {0, 1, 0}},
        {"dropping a stack version onto its own album",
         [&] { return x->moveVersions({stack->stackVersion()}, false); },
         1,
         {2, 1, 1},
         {0, 1, 0}},
        {"a favourite moved from X to Y",
         [&] { return y->moveVersions({favorite}, false); },
         1,
         {1, 1, 1},
         {1, 1, 0}},
        {"a trashed one copied into Y",
         [&] { return y->moveVersions({trashed}, true); },
         1,
         {1, 1, 1},
         {1, 1, 1}},
        {"an unfiled favourite into Y",
         [&] { return y->moveVersions({unfiled}, false); },
         1,
         {1, 1, 1},
         {2, 1, 1}},
        {"X's stack moved whole into Y",
         [&] { return y->moveVersions({stack->stackVersion()}, false); },
         1,
         {0, 0, 1},
         {3, 2, 1}},
        {"the stack copied back into X",
         [&] { return x->moveVersions({stack->stackVersion()}, true); },
         1,
         {1, 1, 1},
         {3, 2, 1}},
        {"Y's versions dropped onto Y again",
         [&] { return y->moveVersions(setOf(y->implicitStack()->versions()), false); },
         0,
         {1, 1, 1},
         {3, 2, 1}},
        {"an archived one copied within its own album",
         [&] { return y->moveVersions({archived}, true); },
         1,
         {1, 1, 1},
         {3, 3, 1}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.run().size(), step.answered);
        EXPECT_EQ(album_counters::stored(*x), step.x);
        EXPECT_EQ(album_counters::stored(*y), step.y);
        // The written numbers catch a wrong step; the recount shows in addition that the stored
        // counters still match the members actually present, so no error is carried into the next
        // row.
        EXPECT_EQ(album_counters::stored(*x), album_counters::recount(*x));
        EXPECT_EQ(album_counters::stored(*y), album_counters::recount(*y));
        save();
    }
    // The last step copied this version inside Y, which leaves the original where it was.
    EXPECT_EQ(archived->album(), y);
}

// A stack version stands for its stack when it is moved or copied. A move keeps the stack object
// and changes its album, whereas a copy builds a second stack with members of its own.
TEST_F(AlbumTest, AStackVersionBringsItsWholeStack) {
    auto x = build().album(QStringLiteral("X"));
    auto y = build().album(QStringLiteral("Y"));
    auto stack = build().explicitStack(x, 3);
    auto stackVersion = stack->stackVersion();
    auto pick = stack->pickVersion();
    auto extra = build().loose(x);
    save();

    // Moving: the stack itself changes album; its stack version is the answer.
    auto moved = y->moveVersions({stackVersion, extra}, false);
    EXPECT_EQ(moved, (VersionSet{stackVersion, extra}));
    EXPECT_EQ(stack->album(), y);
    EXPECT_EQ(stack->pickVersion(), pick);
    EXPECT_EQ(stackVersion->album(), y);
    EXPECT_EQ(extra->stack(), y->implicitStack());
    // Only the implicit stack is left in X. It stays although the loose version has gone as well.
    EXPECT_EQ(x->stacks().size(), 1u);
    save();

    // Copying: a new stack in X with copies of the members; the answer is its stack version.
    auto copied = x->moveVersions({stackVersion}, true);
    ASSERT_EQ(copied.size(), 1u);
    auto copy = std::dynamic_pointer_cast<MOStackVersion>(*copied.begin());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, stackVersion);
    ASSERT_TRUE(copy->versionStack());
    EXPECT_EQ(copy->versionStack()->album(), x);
    EXPECT_EQ(copy->versionStack()->versions().size(), 3u);
    EXPECT_EQ(stack->album(), y);
    EXPECT_EQ(stack->versions().size(), 3u);
    ASSERT_TRUE(copy->versionStack()->pickVersion());
    // The copied pick is a different object, so it is recognised by its creation date, which a
    // copy takes over from its source.
    EXPECT_EQ(copy->versionStack()->pickVersion()->createdDate(), pick->createdDate());
    save();
}

// Members taken out of an explicit stack one by one: the stack hands its pick on while members
// are left and disappears with its stack version when the last one goes.
TEST_F(AlbumTest, MovingMembersOutOfTheirStackLeavesNoEmptyStack) {
    auto x = build().album(QStringLiteral("X"));
    auto y = build().album(QStringLiteral("Y"));
    auto stack = build().explicitStack(x, 3);
    auto stackVersion = stack->stackVersion();
    // Sorted, because the pick is handed on in this order: once the first member has gone, the
    // second is expected to be the pick.
    auto members = MOVersion::sortVersions(setOf(stack->versions()));
    save();

    y->moveVersions({members[0]}, false);
    EXPECT_FALSE(stack->isDeleted());
    EXPECT_EQ(stack->pickVersion(), members[1]);
    // Into the album's own loose versions: the members leave the stack but not the album.
    x->moveVersions({members[1], members[2]}, false);
    EXPECT_TRUE(stack->isDeleted());
    EXPECT_TRUE(stackVersion->isDeleted());
    EXPECT_EQ(x->stacks().size(), 1u);
    EXPECT_EQ(x->implicitStack()->versions().size(), 2u);
    save();
    // With the undo history emptied, the saved deletion can no longer be taken back when the
    // pending file removals run. The save has to come first, since only saved deletions are
    // carried out. The engine then sees a single uuid, that of the stack version, because all
    // three members live on in X and Y.
    m_context->undoManager()->removeAllActions();
    PendingFileRemovals::removeSavedDeletions(m_context);
    EXPECT_EQ(m_engine->removed, QStringList{stackVersion->uuid()});

    // A stack in no album that loses its last member goes too.
    auto homeless = build().explicitStack(nullptr, 1);
    // There is no album here that would lose the stack, so the clean-up has to depend on the stack
    // running out of members and not on its album.
    y->moveVersions(setOf(homeless->versions()), false);
    EXPECT_TRUE(homeless->isDeleted());
    save();
}

// ---------------------------------------------------------------------------------------------
// Removing versions

TEST_F(AlbumTest, RemovingTakesStacksOutWholeAndMembersOneByOne) {
    // Each stack stands for one outcome: "leaving" is named by its stack version and goes whole,
    // "thinning" loses one member of three, "emptied" loses its only one, and the stack in B does
    // not belong to the album that is asked.
    auto album = build().album(QStringLiteral("A"));
    auto other = build().album(QStringLiteral("B"));
    auto leaving = build().explicitStack(album, 2);
    auto thinning = build().explicitStack(album, 3);
    auto emptied = build().explicitStack(album, 1);
    auto otherStack = build().explicitStack(other, 2);
    auto looseVersion = build().loose(album);
    auto members = MOVersion::sortVersions(setOf(thinning->versions()));
    save();

    album->removeVersions({leaving->stackVersion(), members[0], emptied->pickVersion(), looseVersion,
                           otherStack->stackVersion()});
    EXPECT_FALSE(leaving->album()) << "the stack leaves with its members";
    EXPECT_EQ(leaving->versions().size(), 2u);
    EXPECT_FALSE(leaving->isDeleted());
    EXPECT_FALSE(members[0]->stack());
    EXPECT_EQ(thinning->pickVersion(), members[1]);
    EXPECT_TRUE(emptied->isDeleted());
    EXPECT_FALSE(looseVersion->stack());
    EXPECT_EQ(otherStack->album(), other) << "another album's stack stays where it is";
    // The implicit stack and the thinned one remain. Of the other two, one has left the album and
    // one is deleted.
    EXPECT_EQ(album->stacks().size(), 2u);
    EXPECT_TRUE(album->containsVersions(setOf(thinning->versions())));
    save();
}

// ---------------------------------------------------------------------------------------------
// Copying and merging albums

TEST_F(AlbumTest, ACopyHasCopiesOfEveryStackAndThePicksOwnCopyAsPick) {
    // The parent and the child test opposite directions: the copy is placed beside the original
    // below the same parent, but the child folder stays with the original and is not copied.
    auto parent = build().album(QStringLiteral("Parent"));
    auto album = build().album(QStringLiteral("M31"), 1, parent);
    album->setLocked(true);
    album->setRating(4);
    auto child = build().album(QStringLiteral("Child"), 1, album);
    // Versions of one master made at the same moment: master and creation date do not tell them
    // apart, only the member each copy was made from does.
    auto master = build().master();
    // Put together by hand so that the members share a master and a creation date and differ in
    // name, number and exposure date.
    auto stack = build().make<MOStack>();
    stack->setAlbum(album);
    std::vector<std::shared_ptr<MOVersion>> members;
    for (int i = 0; i < 5; ++i) {
        auto member = build().version(stack, i + 1, master);
        member->setCreatedDate(t0);
        member->setExposureDate(t0.addSecs(60 * i));
        member->setName(QStringLiteral("Frame %1").arg(i + 1));
        member->setVersionState(i == 0 ? 4 : 1);
        members.push_back(member);
    }
    // The fourth of five is neither first nor last, so a copy that merely took an end of the list
    // as its pick would be caught.
    stack->setPickVersion(members[3]);
    // Comes after the pick is set, because the stack version is named after it: the copy is
    // expected to be called "Stack of Frame 4".
    MOStackVersion::stackVersionWithStack(stack);
    auto looseVersion = build().loose(album);
    looseVersion->setVersionState(16);
    settle(album);
    save();

    auto copy = album->duplicateAlbum();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->uuid(), album->uuid());
    EXPECT_EQ(copy->parent(), parent);
    EXPECT_EQ(copy->name(), album->name());
    EXPECT_TRUE(copy->locked());
    EXPECT_EQ(copy->rating(), 4);
    EXPECT_TRUE(copy->children().empty());
    EXPECT_EQ(album->children().size(), 1u);
    EXPECT_EQ(child->parent(), album);
    EXPECT_EQ(album_counters::stored(*copy), album_counters::recount(*copy));
    // One favorite comes from Frame 1, which has state 4, and one deleted version from the loose
    // one with state 16. The four other frames have state 1 and are not counted.
    EXPECT_EQ(album_counters::stored(*copy), (Counts{1, 0, 1}));
    ASSERT_EQ(copy->stacks().size(), 2u);
    ASSERT_TRUE(copy->implicitStack());
    EXPECT_EQ(copy->implicitStack()->versions().size(), 1u);
    EXPECT_FALSE(copy->implicitStack()->pickVersion());
    std::shared_ptr<MOStack> copiedStack;
    for (const auto& s : copy->stacks())
        if (!s->isImplicit())
            copiedStack = s;
    ASSERT_TRUE(copiedStack);
    EXPECT_EQ(copiedStack->versions().size(), 5u);
    ASSERT_TRUE(copiedStack->pickVersion());
    EXPECT_EQ(copiedStack->pickVersion()->name(), QStringLiteral("Frame 4"));
    EXPECT_EQ(copiedStack->pickVersion()->master(), master);
    EXPECT_EQ(copiedStack->pickVersion()->createdDate(), t0);
    // Checks the relation from the other end as well: the copied pick has to point to the copied
    // stack and not to the original one.
    EXPECT_EQ(copiedStack->pickVersion()->pickStack(), copiedStack);
    ASSERT_TRUE(copiedStack->stackVersion());
    EXPECT_EQ(copiedStack->stackVersion()->name(), QStringLiteral("Stack of Frame 4"));
    EXPECT_EQ(stack->pickVersion(), members[3]);
    EXPECT_EQ(stack->versions().size(), 5u);
    save();
}

// What the user put on each version comes along in the copy: the stack version's own name,
// rating, label, tags, note and render options as much as every member's and loose version's.
TEST_F(AlbumTest, ACopyCarriesWhatTheUserPutOnEveryVersionStackVersionsIncluded) {
    auto notes = std::make_shared<NoteManager>(m_document);
    // The document gets the same manager that the test reads from, so a note copied through the
    // document can be found below.
    m_document->m_noteManager = notes;
    auto album = build().album(QStringLiteral("Pleiades"));
    auto stack = build().explicitStack(album, 5);
    auto loose = build().loose(album);
    auto stackVersion = stack->stackVersion();
    auto keep = build().make<MOVersionTag>();
    keep->setName(QStringLiteral("keepme"));
    // Seven versions altogether: five members, the stack version, which is not among the stack's
    // versions(), and the loose one. The copies are collected in the same way further down, so the
    // two totals can be compared.
    std::vector<std::shared_ptr<MOVersion>> all = stack->versions();
    all.push_back(stackVersion);
    all.push_back(loose);
    for (const auto& version : all) {
        version->setRating(5);
        version->setColorLabel(1);
    }
    stackVersion->setName(QStringLiteral("Pleiades LRGB"));
    stackVersion->addToTags(keep);
    ASSERT_OK(notes->writeNote(AttributedString(QStringLiteral("stack note")), stackVersion->uuid()));
    // Render options are kept by version uuid, outside the library objects. As a copy has a new
    // uuid, its options have to be written under that one too.
    m_engine->options[stackVersion->uuid()] = {{QStringLiteral("Stack.type"), 2}};
    settle(album);
    save();

    auto copy = album->duplicateAlbum();
    ASSERT_TRUE(copy);
    save();
    std::shared_ptr<MOStack> copiedStack;
    for (const auto& s : copy->stacks())
        if (!s->isImplicit())
            copiedStack = s;
    ASSERT_TRUE(copiedStack);
    const auto copiedStackVersion = copiedStack->stackVersion();
    ASSERT_TRUE(copiedStackVersion);
    EXPECT_NE(copiedStackVersion, stackVersion);
    EXPECT_EQ(stack->stackVersion(), stackVersion) << "the original keeps its own";
    std::vector<std::shared_ptr<MOVersion>> copies = copiedStack->versions();
    copies.push_back(copiedStackVersion);
    for (const auto& v : copy->implicitStack()->versions())
        copies.push_back(v);
    ASSERT_EQ(copies.size(), all.size());
    for (const auto& version : copies) {
        SCOPED_TRACE(version->name().toStdString());
        EXPECT_EQ(version->rating(), 5);
        EXPECT_EQ(version->colorLabel(), 1);
    }
    EXPECT_TRUE(copiedStackVersion->isStackMasterVersion());
    EXPECT_EQ(copiedStackVersion->name(), QStringLiteral("Pleiades LRGB"));
    ASSERT_EQ(copiedStackVersion->tags().size(), 1u);
    EXPECT_EQ(copiedStackVersion->tags().front(), keep);
    const auto note = notes->readNote(copiedStackVersion->uuid());
    ASSERT_OK(note);
    EXPECT_EQ(note->string(), QStringLiteral("stack note"));
    EXPECT_EQ(m_engine->options[copiedStackVersion->uuid()], m_engine->options[stackVersion->uuid()]);
    ASSERT_TRUE(copiedStack->pickVersion());
    EXPECT_EQ(copiedStack->pickVersion()->pickStack(), copiedStack);
}

// Merging moves objects instead of copying them: the same stack, versions and folders end up in
// the target, and only the emptied album is deleted.
TEST_F(AlbumTest, MergingTakesInStacksLooseVersionsAndChildFolders) {
    auto target = build().album(QStringLiteral("Target"));
    auto kept = build().loose(target);
    auto other = build().album(QStringLiteral("Other"));
    auto looseOne = build().loose(other), looseTwo = build().loose(other);
    auto stack = build().explicitStack(other, 2);
    auto childAlbum = build().album(QStringLiteral("Child"), 1, other);
    auto inChild = build().loose(childAlbum);
    auto childSmart = build().make<MOSmartAlbum>();
    childSmart->setFolderType(2);
    childSmart->setParent(other);
    save();

    ASSERT_TRUE(target->mergeAlbum(other));
    EXPECT_TRUE(other->isDeleted());
    EXPECT_EQ(stack->album(), target);
    // One version was there before and two came from the other album. The other's implicit stack
    // does not come along, which is why the target ends with two stacks: its own implicit one and
    // the explicit one.
    EXPECT_EQ(target->implicitStack()->versions().size(), 3u);
    EXPECT_EQ(looseOne->stack(), target->implicitStack());
    EXPECT_EQ(looseTwo->album(), target);
    EXPECT_EQ(kept->album(), target);
    EXPECT_EQ(childAlbum->parent(), target);
    EXPECT_EQ(childSmart->parent(), target);
    EXPECT_EQ(inChild->album(), childAlbum);
    EXPECT_EQ(target->stacks().size(), 2u);
    save();

    // What the file holds: the other album gone, its children below the target.
    auto stored = reader();
    EXPECT_FALSE(stored->existingObjectWithID(other->objectID()).has_value());
    auto child = std::dynamic_pointer_cast<MOFolder>(*stored->existingObjectWithID(childAlbum->objectID()));
    ASSERT_TRUE(child->parent());
    EXPECT_EQ(child->parent()->objectID(), target->objectID());
    auto smart = std::dynamic_pointer_cast<MOFolder>(*stored->existingObjectWithID(childSmart->objectID()));
    ASSERT_TRUE(smart->parent());
    EXPECT_EQ(smart->parent()->objectID(), target->objectID());
    // Deleting the merged album must not take the moved stack with it, so the stack version is
    // looked up in the store as well.
    EXPECT_OK(stored->existingObjectWithID(stack->stackVersion()->objectID()));
}

// Were Bottom to take in Top, Middle would become a child of Bottom while Bottom is still below
// Middle, and the tree would close into a ring. Such calls return false and leave versions and
// parents as they were.
TEST_F(AlbumTest, AnAlbumIsNotMergedIntoItselfOrBelowItself) {
    auto top = build().album(QStringLiteral("Top"));
    auto middle = build().album(QStringLiteral("Middle"), 1, top);
    auto bottom = build().album(QStringLiteral("Bottom"), 1, middle);
    auto version = build().loose(top);
    EXPECT_FALSE(top->mergeAlbum(top));
    EXPECT_FALSE(top->mergeAlbum(nullptr));
    EXPECT_FALSE(bottom->mergeAlbum(top));
    EXPECT_FALSE(top->isDeleted());
    EXPECT_EQ(version->album(), top);
    EXPECT_EQ(middle->parent(), top);
    // Upwards is fine: the middle album's child comes along below the top.
    EXPECT_TRUE(top->mergeAlbum(middle));
    EXPECT_EQ(bottom->parent(), top);
    save();
}

} // namespace
} // namespace nl::test
