/*
 * Tests how frames are gathered into stacks and taken out again, against a library that each test
 * builds for itself. The tests call the static stack operations on a context, then check
 * membership, picks, the stack version that stands for a stack, and the set of versions the call
 * answers. A fake engine records which render files were removed, so that file removal can be
 * compared with saves, undo and child contexts. The later tests hold the stored album counters
 * against a fresh recount, first over fixed moves and then over a long random sequence. Several
 * tests save the context at the end, so the objects they leave behind must also pass a save.
 */
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/PendingFileRemovals.h"
#include "support/EventLoop.h"
#include "support/LibraryBuilder.h"
#include "support/LibraryTest.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// A fixed instant in UTC keeps sort order and date comparisons independent of the clock and time
// zone of the machine.
const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);

class StackTest : public LibraryTest {
protected:
    // Whether the store (not the context) still has the object's row.
    bool stored(const graph::ObjectID& id) {
        // A second context on the same store carries none of the unsaved changes of m_context, so
        // an object whose deletion is still pending there is found here until the save.
        auto reader = graph::Context::makeMain(m_context->store());
        return reader->existingObjectWithID(id).has_value();
    }
};

// ---------------------------------------------------------------------------------------------
// Automatic stacking

struct AutostackCase {
    // Serves both as the trace text of a failure and as the name of the album made for the case.
    const char* name;
    // Each function runs once, on the frame at its own index, after the test has given that frame
    // its date.
    std::vector<std::function<void(MOVersion&)>> frames; // in exposure order unless they set dates
    // Frames named in no group are expected to stay loose, and the order of the groups does not
    // matter because both sides are sorted before they are compared.
    std::vector<std::set<int>> groups;                   // frame indices of each expected stack
};

// Gives every frame the same baseline, so that a case differs from its neighbour only in what it
// changes on purpose. The exposure date is left alone, because the test sets it before this runs.
void light(MOVersion& v) {
    v.setImageType(QStringLiteral("Light"));
    v.setCanvasSize(QSizeF(3000, 2000));
    v.setFilterName(QStringLiteral("Ha"));
    v.setExposureDuration(300);
    v.setGain(100);
    v.setTemperature(-10);
    v.setRightAscension(10.68);
    v.setDeclination(41.27);
    v.setRotatorAngle(0);
}

// Builds a frame function from a change to the baseline. The change is captured by copy, since the
// returned function lives on in the case table long after the argument is gone.
template <typename F>
std::function<void(MOVersion&)> with(F change) {
    return [change](MOVersion& v) {
        // The baseline comes first so that the change can overwrite it; the other way round every
        // case would end up with identical frames.
        light(v);
        change(v);
    };
}
const auto plain = with([](MOVersion&) {});

std::vector<AutostackCase> autostackCases() {
    // The difference of two NaNs is NaN again, and no ordered comparison with it holds, so two
    // frames with the very same NaN gain do not count as alike.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto exposure = [](double s) { return with([s](MOVersion& v) { v.setExposureDuration(s); }); };
    auto temperature = [](double c) { return with([c](MOVersion& v) { v.setTemperature(c); }); };
    auto ra = [](double d) { return with([d](MOVersion& v) { v.setRightAscension(d); }); };
    // The function keeps only the pointer, so the name passed in has to outlive the table, as a
    // string literal does.
    auto filter = [](const char* f) {
        return with([f](MOVersion& v) { v.setFilterName(QString::fromLatin1(f)); });
    };
    // The pairs of numbers bracket each tolerance: an exposure difference of 0.005 passes and 0.02
    // fails, a temperature difference of 0.5 passes and 0.6 fails. The right ascensions 359.95 and
    // 0.02 lie 0.07 apart on the circle but 359.93 apart as numbers, and they fail. In the chain
    // from 10.0 to 10.24 each step is 0.08, so the run goes on although its ends are 0.24 apart;
    // the jump of 0.26 to 10.5 ends it, and that last frame alone makes no stack.
    return {
        {"the third of five has another filter",
         {plain, plain, filter("OIII"), plain, plain},
         {{0, 1}, {3, 4}}},
        {"exposures 300 and 300.005 continue", {exposure(300), exposure(300.005)}, {{0, 1}}},
        {"exposures 300 and 300.02 do not", {exposure(300), exposure(300.02)}, {}},
        {"temperatures -10 and -10.5 continue", {temperature(-10), temperature(-10.5)}, {{0, 1}}},
        {"temperatures -10 and -10.6 do not", {temperature(-10), temperature(-10.6)}, {}},
        {"right ascension does not wrap", {ra(359.95), ra(0.02)}, {}},
        {"absent exposures on both sides continue", {exposure(-999), exposure(-999)}, {{0, 1}}},
        {"a single frame", {plain}, {}},
        {"all different", {filter("L"), filter("R"), filter("G")}, {}},
        {"each frame against the one before it",
         {ra(10.0), ra(10.08), ra(10.16), ra(10.24), ra(10.5)},
         {{0, 1, 2, 3}}},
        {"a NaN difference fails",
         {with([nan](MOVersion& v) { v.setGain(nan); }), with([nan](MOVersion& v) { v.setGain(nan); })},
         {}},
        {"no image type matches an empty one",
         {with([](MOVersion& v) { v.setValue(QStringLiteral("imageType"), QVariant()); }),
          with([](MOVersion& v) { v.setImageType(QString("")); })},
         {{0, 1}}},
        {"canvas sizes differ", {plain, with([](MOVersion& v) { v.setCanvasSize(QSizeF(3000, 2001)); })}, {}},
        {"binnings differ", {plain, with([](MOVersion& v) { v.setBinningSize(QSizeF(2, 2)); })}, {}},
        {"undated frames sort first",
         {filter("Ha"), filter("Ha"), with([](MOVersion& v) {
              // The two L frames come last in the list but lose their dates, and they must still
              // form one run that neither joins nor splits the run of the two Ha frames.
              v.setFilterName(QStringLiteral("L"));
              // An empty value has to be written explicitly, because the test has already dated
              // this frame by its index.
              v.setValue(QStringLiteral("exposureDate"), QVariant());
          }),
          with([](MOVersion& v) {
              v.setFilterName(QStringLiteral("L"));
              v.setValue(QStringLiteral("exposureDate"), QVariant());
          })},
         {{0, 1}, {2, 3}}},
    };
}

// Runs each case in an album of its own, so the loose count at the end of a case is not touched by
// the cases before it.
TEST_F(StackTest, AutostackGroupsRunsOfFramesTakenAlike) {
    for (const AutostackCase& c : autostackCases()) {
        SCOPED_TRACE(c.name);
        auto album = build().album(QString::fromLatin1(c.name));
        std::vector<std::shared_ptr<MOVersion>> frames;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto frame = build().loose(album);
            // Frames lie a minute apart in index order. The date is set before the case's function
            // runs, so that a case can clear or replace it.
            frame->setExposureDate(t0.addSecs(60 * static_cast<int>(i)));
            c.frames[i](*frame);
            frames.push_back(frame);
        }
        // The frames go in as a set, which carries no exposure order, so the runs can only come
        // from the order that autostack itself works out.
        const auto stacks = MOStack::autostack(setOf(frames), album, m_context);
        std::vector<std::set<int>> groups;
        for (const auto& stack : stacks) {
            EXPECT_FALSE(stack->isImplicit());
            EXPECT_EQ(stack->album(), album);
            // Turns the members back into frame indices. A member that is none of the frames would
            // give the index frames.size(), which no expected group contains, so it would fail the
            // comparison.
            std::set<int> group;
            for (const auto& member : stack->versions())
                group.insert(
                    static_cast<int>(std::find(frames.begin(), frames.end(), member) - frames.begin()));
            // The pick has to be the first member in sort order, whatever order versions() answers
            // them in.
            EXPECT_EQ(stack->pickVersion(), MOVersion::sortVersions(setOf(stack->versions())).front());
            groups.push_back(group);
        }
        // Stacks and expected groups are both sorted, so the order in which autostack answers its
        // stacks is left open.
        std::sort(groups.begin(), groups.end());
        auto expected = c.groups;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(groups, expected);
        // Counts the frames that no group took. With five frames and the groups {0, 1} and {3, 4}
        // it is 5 - 2 - 2 = 1, and that one must still be in the implicit stack.
        std::size_t loose = frames.size();
        for (const auto& group : expected)
            loose -= group.size();
        EXPECT_EQ(album->implicitStack()->versions().size(), loose);
    }
    // One save covers the albums and stacks of all the cases together.
    ASSERT_TRUE(m_context->save().has_value());
}

// Calls autostack from a plain thread that is not the child context's queue, and checks that the
// stack arrives complete in the child and, after the child's save, in the main context.
TEST_F(StackTest, AutostackRunsOnTheContextQueueFromAnotherThread) {
    auto album = build().album(QStringLiteral("Import"));
    for (int i = 0; i < 6; ++i) {
        auto frame = build().loose(album);
        frame->setExposureDate(t0.addSecs(60 * i));
        light(*frame);
    }
    ASSERT_TRUE(m_context->save().has_value());
    // An import works in a private child on its own queue.
    auto child = contextops::privateManagedObjectContext(m_context);
    // These live outside the blocks because they are filled on the child's queue, used by the
    // import thread and read again at the end.
    std::vector<std::shared_ptr<MOStack>> made;
    VersionSet frames;
    std::shared_ptr<MOAlbum> inChild;
    child->performAndWait([&] {
        // The album is looked up again by its ID, since an object belongs to one context and the
        // child needs its own instance of it.
        inChild = std::dynamic_pointer_cast<MOAlbum>(*child->existingObjectWithID(album->objectID()));
        frames = setOf(inChild->implicitStack()->versions());
    });
    // Lets this thread keep its event loop running until the work is finished. Joining straight
    // away would block the main context's thread while the child still needs it for its reads.
    std::atomic<bool> done = false;
    std::thread import([&] {
        // Called without performAndWait on purpose: getting onto the child's queue is left to
        // autostack itself.
        made = MOStack::autostack(frames, inChild, child);
        done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done.load(); })); // the child reads through the main context
    import.join();
    // Stops the test here if the count is wrong, because front() on an empty vector is undefined.
    ASSERT_EQ(made.size(), 1u);
    child->performAndWait([&] {
        EXPECT_EQ(made.front()->versions().size(), 6u);
        ASSERT_TRUE(child->save().has_value());
    });
    // The implicit stack and the new one. The child's save alone carries the new stack into the
    // main context, which is not saved again here.
    EXPECT_EQ(album->stacks().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Stacking, unstacking and compaction

TEST_F(StackTest, StackingEveryMemberElsewhereRemovesTheOldStackAndItsFilesOnceTheDeletionLasts) {
    auto album = build().album(QStringLiteral("M31"));
    auto old = build().explicitStack(album, 3);
    auto oldStackVersion = old->stackVersion();
    ASSERT_TRUE(m_context->save().has_value());
    // Drops the undo steps of the set-up, so that the history holds nothing but the stacking that
    // follows.
    m_context->undoManager()->removeAllActions();
    // Taken before the stacking, so that the row can be looked up by ID once the object is
    // deleted.
    const auto oldID = oldStackVersion->objectID();
    bool rowGoneWhenRemoved = false;
    // Looks at the store at the very moment the engine is asked to remove files, which proves the
    // order: the row goes first, then the files.
    m_engine->onRemove = [&](const std::shared_ptr<MOVersion>& v) {
        rowGoneWhenRemoved = !stored(v->objectID());
    };

    // Takes all three members away from the old stack, which leaves it empty, so that stack and
    // its stack version are deleted within the same call.
    auto made = MOStack::stack(setOf(old->versions()), album, m_context);
    EXPECT_TRUE(old->isDeleted());
    EXPECT_TRUE(oldStackVersion->isDeleted());
    EXPECT_EQ(made->versions().size(), 3u);
    EXPECT_EQ(album->stacks().size(), 2u);    // the implicit stack and the new one
    EXPECT_TRUE(m_engine->removed.isEmpty()); // the files stay while the deletion is unsaved
    EXPECT_TRUE(stored(oldID));
    ASSERT_TRUE(m_context->save().has_value());
    EXPECT_FALSE(stored(oldID));
    EXPECT_TRUE(m_engine->removed.isEmpty()) << "undo can still bring the stack version back";
    m_context->undoManager()->removeAllActions();
    // Both conditions hold only from here on: the row has left the store, and the emptied history
    // can no longer restore it.
    PendingFileRemovals::removeSavedDeletions(m_context);
    // Comparing the whole list shows that the stack version's files are the only ones removed, and
    // that those of the three members stay.
    EXPECT_EQ(m_engine->removed, QStringList{oldStackVersion->uuid()});
    EXPECT_TRUE(rowGoneWhenRemoved);

    // Nothing more on later saves.
    made->pickVersion()->setName(QStringLiteral("renamed"));
    ASSERT_TRUE(m_context->save().has_value());
    // The list still has its single entry, so a later save does not remove the same files a second
    // time.
    EXPECT_EQ(m_engine->removed.size(), 1);
}

// The render files of a compacted stack's stack version go only once its deletion is in the store
// and no undo can bring it back; wherever the deletion is undone or dropped they stay.
TEST_F(StackTest, RenderFilesOfCompactedStacksStayWhileTheStackVersionCanComeBack) {
    const auto undo = m_context->undoManager();
    // Undo groups are opened and closed by hand, so that one undo() takes back exactly one step.
    // The setting is put back at the end of the test.
    undo->setGroupsByEvent(false);
    auto step = [&](const std::function<void()>& block) {
        undo->beginUndoGrouping();
        block();
        undo->endUndoGrouping();
    };
    // The assertion returns only from this lambda, so a failed save marks the test as failed while
    // the case runs on.
    auto save = [&] { ASSERT_TRUE(m_context->save().has_value()); };
    // Filled anew for every case. The lambdas capture both by reference and therefore work on the
    // album and stack of the case that is running.
    std::shared_ptr<MOAlbum> album;
    std::shared_ptr<MOStack> old;
    auto restack = [&] { step([&] { MOStack::stack(setOf(old->versions()), album, m_context); }); };
    // Does the same stacking in a private child context. Without the child's save the change never
    // reaches the main context, and the child is let go when the lambda ends.
    auto restackInChild = [&](bool saveChild) {
        auto child = contextops::privateManagedObjectContext(m_context);
        step([&] {
            child->performAndWait([&] {
                // Both objects are fetched again by ID inside the child, because the main
                // context's instances must not be mixed into the child's work.
                auto stack =
                    std::dynamic_pointer_cast<MOStack>(*child->existingObjectWithID(old->objectID()));
                auto inChild =
                    std::dynamic_pointer_cast<MOAlbum>(*child->existingObjectWithID(album->objectID()));
                MOStack::stack(setOf(stack->versions()), inChild, child);
                if (saveChild) {
                    ASSERT_TRUE(child->save().has_value());
                }
            });
        });
    };
    struct Case {
        const char* name;
        std::function<void()> run;
        // Whether the old stack version should still exist after the case has run, which also
        // decides whether its files have to stay.
        bool alive;
    };
    // Each entry ends with the deletion either lasting or taken back. In the redo case the row is
    // deleted by the first save, restored by the second and deleted again by the third, and the
    // files may still be removed only once.
    const Case cases[] = {
        {"saved", [&] { restack(), save(); }, false},
        {"undone before the save",
         [&] {
             restack();
             undo->undo();
         },
         true},
        {"rolled back",
         [&] {
             restack();
             m_context->rollback();
         },
         true},
        {"undone after the save",
         [&] {
             restack();
             save();
             undo->undo();
         },
         true},
        {"redone after an undo, and saved",
         [&] {
             restack();
             save();
             undo->undo();
             save();
             undo->redo();
             save();
         },
         false},
        {"made in a child that is never saved", [&] { restackInChild(false), save(); }, true},
        {"made in a child, saved, then undone",
         [&] {
             restackInChild(true);
             save();
             undo->undo();
         },
         true},
        {"made in a child and saved", [&] { restackInChild(true), save(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The set-up changes get a group of their own too, since automatic grouping is off.
        step([&] {
            album = build().album(QString::fromLatin1(c.name));
            old = build().explicitStack(album, 2);
        });
        save();
        undo->removeAllActions();
        // The stack version and its uuid are held from before the run, because the stack may be
        // gone or have no stack version afterwards.
        const auto stackVersion = old->stackVersion();
        const QString uuid = stackVersion->uuid();
        m_engine->removed.clear();

        c.run();
        // Checks twice with a save in between. Some cases end with an unsaved undo, so the first
        // round sees the state before that undo is stored and the second round the state after it.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(objectops::wasDeleted(*stackVersion), !c.alive) << round;
            EXPECT_TRUE(m_engine->removed.isEmpty()) << round << ": the history could still bring it back";
            save();
        }
        // Once the history forgets the step, only a lasting deletion costs the files.
        undo->removeAllActions();
        PendingFileRemovals::removeSavedDeletions(m_context);
        // The list is compared as a whole: a lasting deletion gives exactly one uuid, and a stack
        // version that is alive gives none.
        EXPECT_EQ(m_engine->removed, c.alive ? QStringList() : QStringList{uuid});
    }
    undo->setGroupsByEvent(true);
}

// A stack version made and compacted away inside an import's child never reaches the store; the
// files its copy was given go once the store has seen the child's work, asked on the child's queue.
TEST_F(StackTest, AStackVersionThatOnlyAChildKnewLosesItsFilesAfterTheParentSaves) {
    auto album = build().album(QStringLiteral("M42"));
    auto original = build().explicitStack(album, 2);
    ASSERT_TRUE(m_context->save().has_value());
    m_context->undoManager()->removeAllActions();
    // The whole life of the copy takes place in this child, so the main context sees at most the
    // net result when the child saves.
    auto child = contextops::privateManagedObjectContext(m_context);
    QString copyUUID;
    child->performAndWait([&] {
        auto stack = std::dynamic_pointer_cast<MOStack>(*child->existingObjectWithID(original->objectID()));
        auto inChild = std::dynamic_pointer_cast<MOAlbum>(*child->existingObjectWithID(album->objectID()));
        auto copy = stack->duplicateStack();
        // Kept now, because the copy and its stack version are dissolved two steps further on.
        copyUUID = copy->stackVersion()->uuid();
        EXPECT_TRUE(m_engine->options.contains(copyUUID)); // the copy's options were written
        // Moves every member of the copy into a new stack, which empties the copy and so deletes
        // it.
        MOStack::stack(setOf(copy->versions()), inChild, child);
        EXPECT_TRUE(copy->isDeleted());
        ASSERT_TRUE(child->save().has_value());
    });
    // The child's save has only reached the main context. The files must wait until the main
    // context has written to the store as well.
    EXPECT_TRUE(m_engine->removed.isEmpty());
    ASSERT_TRUE(m_context->save().has_value());
    // An empty block that is waited for returns only after the work queued before it, so a removal
    // already queued on the child has run by the time the list is checked.
    child->performAndWait([] {}); // the removal runs on the child's queue
    EXPECT_EQ(m_engine->removed, QStringList{copyUUID});
}

// Covers two ways in which stacking disturbs other stacks: taking a pick away from a stack that
// survives, and selecting a stack version, which draws in the whole stack behind it.
TEST_F(StackTest, StackingTakesPicksFromEarlierStacksAndCompactsThem) {
    auto album = build().album(QStringLiteral("M42"));
    auto a = build().explicitStack(album, 3);
    auto oldPick = a->pickVersion();
    auto loose = build().loose(album);
    // A day before t0 makes the loose frame the earliest of the selection, so it has to become the
    // new pick instead of the pick taken from the other stack.
    loose->setExposureDate(t0.addDays(-1));
    // The old pick and a loose frame; stack A keeps two members and gets its earliest as pick.
    auto made = MOStack::stack({oldPick, loose}, album, m_context);
    EXPECT_FALSE(oldPick->pickStack() == a);
    EXPECT_EQ(made->pickVersion(), loose);
    ASSERT_TRUE(a->pickVersion());
    EXPECT_EQ(a->pickVersion()->name(), QStringLiteral("Frame 2"));
    EXPECT_EQ(made->stackVersion()->name(), QStringLiteral("Stack")); // the pick has no name

    // A stack version in the selection brings its members along; its own stack dissolves.
    auto b = build().explicitStack(album, 2);
    auto bStackVersion = b->stackVersion();
    auto extra = build().loose(album);
    auto merged = MOStack::stack({bStackVersion, extra}, album, m_context);
    // The two members of b and the extra frame make three; the selected stack version does not
    // become a member itself.
    EXPECT_EQ(merged->versions().size(), 3u);
    EXPECT_TRUE(b->isDeleted());
    EXPECT_TRUE(bStackVersion->isDeleted());
    // The deleted stack version must also have let go of its stack.
    EXPECT_FALSE(bStackVersion->stack());
    ASSERT_TRUE(m_context->save().has_value());
}

TEST_F(StackTest, UnstackingMovesMembersToTheImplicitStackAndReportsWhatChanged) {
    auto album = build().album(QStringLiteral("NGC 7000"));
    auto stack = build().explicitStack(album, 4);
    // Sorted by date, so the indices below have a meaning: members[0] is the pick, and each later
    // index is the next to take over.
    auto members = MOVersion::sortVersions(setOf(stack->versions()));
    members[1]->setWeight(0.5);
    members[2]->setWeight(0.0);
    auto stackVersion = stack->stackVersion();
    auto alreadyLoose = build().loose(album);

    // The pick: every member changes appearance; the stack takes the earliest left as pick.
    auto changed = MOStack::unstack({members[0], alreadyLoose}, album, m_context);
    // The answer holds all four members and the stack version, although only one frame moved. The
    // frame that was loose already is missing from it, because nothing changed for it.
    VersionSet expected = setOf(members);
    expected.insert(stackVersion);
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(members[0]->stack(), album->implicitStack());
    EXPECT_EQ(stack->pickVersion(), members[1]);

    // Weights: 0.5 becomes 1, a rejected 0 stays.
    changed = MOStack::unstack({members[1], members[2]}, album, m_context);
    EXPECT_EQ(members[1]->weight(), 1.0);
    EXPECT_EQ(members[2]->weight(), 0.0);
    EXPECT_EQ(stack->pickVersion(), members[3]);
    // This frame did not move, but it became the pick and so counts as changed.
    EXPECT_TRUE(changed.contains(members[3]));

    // The last member: the stack and its stack version go, and are not answered.
    changed = MOStack::unstack({members[3]}, album, m_context);
    EXPECT_TRUE(stack->isDeleted());
    EXPECT_EQ(changed, VersionSet{members[3]});
    // The four former members and the frame that was loose from the start.
    EXPECT_EQ(album->implicitStack()->versions().size(), 5u);

    // Unstacking a stack version dissolves its whole stack.
    auto other = build().explicitStack(album, 3);
    auto otherStackVersion = other->stackVersion();
    changed = MOStack::unstack({otherStackVersion}, album, m_context);
    EXPECT_TRUE(other->isDeleted());
    EXPECT_FALSE(otherStackVersion->stack());
    // The five loose frames from before plus the three members of the dissolved stack.
    EXPECT_EQ(album->implicitStack()->versions().size(), 8u);
    // Three members only: the stack version that was passed in is deleted and is not part of the
    // answer.
    EXPECT_EQ(changed.size(), 3u);
    ASSERT_TRUE(m_context->save().has_value());
}

// The stack version is dated by the earliest member the stack holds after members left or came,
// whichever way they did; undated members do not count.
TEST_F(StackTest, TheStackVersionTakesTheDateOfItsEarliestMember) {
    // The same instant as the file's t0, repeated in this scope; the cases below count their
    // offsets from it.
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    struct Case {
        const char* what;
        // Changes the stack of five frames (sorted by date; the first is the pick) of the album;
        // answers the index of the frame whose date the stack version then has.
        std::function<int(const std::shared_ptr<MOAlbum>&, const std::shared_ptr<MOStack>&,
                          const std::vector<std::shared_ptr<MOVersion>>&)>
            change;
    };
    // The answered index counts in the order before the change. With the first three of five
    // frames unstacked, index 3 is the earliest one left; with the first two stacked anew or
    // removed, it is index 2.
    const std::vector<Case> cases{
        {"the first three unstacked",
         [&](const auto& album, const auto&, const auto& frames) {
             MOStack::unstack({frames[0], frames[1], frames[2]}, album, m_context);
             return 3;
         }},
        {"the earliest unstacked while a later one is the pick",
         [&](const auto& album, const auto& stack, const auto& frames) {
             // Makes the pick differ from the earliest member, so a date taken from the pick
             // (frame 3) would be told apart from the right one (frame 1).
             stack->setPickVersion(frames[3]);
             MOStack::unstack({frames[0]}, album, m_context);
             return 1;
         }},
        {"the first two stacked anew",
         [&](const auto& album, const auto&, const auto& frames) {
             MOStack::stack({frames[0], frames[1]}, album, m_context);
             return 2;
         }},
        {"the first moved into another stack",
         [&](const auto& album, const auto&, const auto& frames) {
             // Moves the frame straight into another stack, so the source stack must be redated
             // although it is not the one being called.
             build().explicitStack(album, 2)->moveStackVersions({frames[0]}, false);
             return 1;
         }},
        {"the first two removed",
         [&](const auto&, const auto& stack, const auto& frames) {
             stack->removeStackVersions({frames[0], frames[1]});
             return 2;
         }},
        {"an undated frame left behind",
         [&](const auto& album, const auto& stack, const auto& frames) {
             auto undated = build().loose(album);
             // Leaves a member without a date in the stack, which must neither count as the
             // earliest nor clear the stack version's date.
             stack->moveStackVersions({undated}, false);
             MOStack::unstack({frames[0]}, album, m_context);
             return 1;
         }},
        {"an earlier frame added",
         [&](const auto& album, const auto& stack, const auto& frames) {
             // The last frame becomes the earliest, an hour before t0. It is then taken out and
             // put back, so the new date comes in with a frame joining the stack; index 4 still
             // names it.
             frames[4]->setExposureDate(t0.addSecs(-3600));
             MOStack::unstack({frames[4]}, album, m_context);
             stack->moveStackVersions({frames[4]}, false);
             return 4;
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        auto album = build().album(QStringLiteral("M 31"));
        auto stack = build().explicitStack(album, 5, t0);
        // Taken before the change, so an index keeps naming the same frame even after it has left
        // the stack or been given another date.
        const auto frames = MOVersion::sortVersions(setOf(stack->versions()));
        const auto stackVersion = stack->stackVersion();
        // Makes sure the stack version starts at the first frame's date, so that a case cannot
        // pass because the date was right by accident.
        ASSERT_EQ(stackVersion->exposureDate(), t0);
        const int earliest = test.change(album, stack, frames);
        EXPECT_EQ(stackVersion->exposureDate(), frames[std::size_t(earliest)]->exposureDate());
    }
    ASSERT_TRUE(m_context->save().has_value());
}

// With four members one step is 1/4, so 0.5 goes to 0.75 and 1.0 goes down to 0.75. Results are
// held within 0 and 1: 0.9 + 0.25 stops at 1, and 0.2 - 0.25 stops at 0. In the implicit stack the
// weight goes all the way to 1 or 0 at once.
TEST_F(StackTest, PromoteAndDemoteMoveWeightsInStepsOfOneOverTheMembers) {
    auto album = build().album(QStringLiteral("W"));
    auto stack = build().explicitStack(album, 4);
    auto v = MOVersion::sortVersions(setOf(stack->versions()));
    struct Case {
        bool promote;
        bool implicit;
        double from, to;
    };
    for (const Case& c : std::vector<Case>{{true, false, 0.5, 0.75},
                                           {true, false, 0.9, 1.0},
                                           {false, false, 0.2, 0.0},
                                           {false, false, 1.0, 0.75},
                                           {true, true, 0.3, 1.0},
                                           {false, true, 0.7, 0.0}}) {
        SCOPED_TRACE(testing::Message() << (c.promote ? "promote " : "demote ") << c.from);
        auto target = c.implicit ? album->implicitStack() : stack;
        // The explicit cases share one member. Its weight is set again before each of them, so the
        // result of one case does not carry over to the next.
        auto version = c.implicit ? build().loose(album) : v[0];
        version->setWeight(c.from);
        c.promote ? target->promote({version}) : target->demote({version});
        EXPECT_DOUBLE_EQ(version->weight(), c.to);
    }
}

TEST_F(StackTest, StackVersionsTakeTheirAttributesFromThePick) {
    auto album = build().album(QStringLiteral("A"));
    // A stack put together by hand has a member but no pick, which is the case where the stack
    // version falls back to the plain name.
    auto stack = build().make<MOStack>();
    stack->setAlbum(album);
    auto unnamed = build().version(stack);
    unnamed->setExposureDate(t0);
    EXPECT_EQ(MOStackVersion::stackVersionWithStack(stack)->name(), QStringLiteral("Stack"));

    auto named = build().explicitStack(album, 2);
    auto pick = named->pickVersion();
    EXPECT_EQ(named->stackVersion()->name(), QStringLiteral("Stack of Frame 1"));
    pick->setName(QStringLiteral("M31"));
    // The values set on the pick are chosen so that the checks can tell what is copied from what
    // is not: the rating, filter, canvas size, dates and tags carry over, while the lock, the
    // adjustments flag and the weight do not.
    pick->setLocked(true);
    pick->setRating(3);
    pick->setFilterName(QStringLiteral("OIII"));
    pick->setWcs(QStringLiteral("wcs"));
    pick->setCanvasSize(QSizeF(100, 80));
    pick->setWeight(0.25);
    pick->setCreatedDate(t0.addYears(-1));
    pick->setHasAdjustments(true);
    auto tag = build().make<MOVersionTag>();
    pick->addToTags(tag);
    // Detaches the stack version that was built with the old values, so that the next call makes
    // one from the pick as it is now.
    named->setStackVersion(nullptr);
    auto made = MOStackVersion::stackVersionWithStack(named);
    EXPECT_EQ(named->stackVersion(), made);
    EXPECT_EQ(made->versionStack(), named);
    EXPECT_EQ(made->name(), QStringLiteral("Stack of M31"));
    EXPECT_FALSE(made->locked());
    EXPECT_EQ(made->rating(), 3);
    EXPECT_EQ(made->filterName(), QStringLiteral("OIII"));
    EXPECT_EQ(made->canvasSize(), QSize(100, 80));
    EXPECT_EQ(made->createdDate(), pick->createdDate());
    EXPECT_EQ(made->exposureDate(), pick->exposureDate());
    EXPECT_EQ(made->tags().size(), 1u);
    EXPECT_FALSE(made->isMatch());
    EXPECT_FALSE(made->hasAdjustments());
    // The stack version starts at full weight, not at the pick's 0.25.
    EXPECT_EQ(made->weight(), 1.0);
    EXPECT_EQ(made->versionNumber(), 0);
    EXPECT_FALSE(made->master());
    EXPECT_EQ(made->album(), album);
}

TEST_F(StackTest, ValidationWantsEditableVersionsOfOneAlbum) {
    auto album = build().album(QStringLiteral("A"));
    auto other = build().album(QStringLiteral("B"));
    auto locked = build().album(QStringLiteral("Locked"));
    locked->setLocked(true);
    auto a1 = build().loose(album), a2 = build().loose(album);
    auto stack = build().explicitStack(album, 2);
    auto inOther = build().loose(other);
    auto inLocked = build().loose(locked);
    // Lies in an unlocked album, so only its own lock can make a selection invalid.
    auto ownLock = build().loose(album);
    ownLock->setLocked(true);
    struct Case {
        const char* name;
        VersionSet versions;
        bool valid;
    };
    for (const Case& c :
         std::vector<Case>{{"empty", {}, false},
                           {"two of one album", {a1, a2}, true},
                           {"a stack version and a loose one", {stack->stackVersion(), a1}, true},
                           {"another album", {a1, inOther}, false},
                           {"a locked album", {inLocked}, false},
                           {"a locked version", {a1, ownLock}, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MOStackVersion::validate(c.versions, m_context), c.valid);
    }
    // The same pair was valid in the table above. Locking a member behind the stack version is
    // enough to reject it, although neither selected version is locked itself.
    stack->pickVersion()->setLocked(true);
    EXPECT_FALSE(MOStackVersion::validate({stack->stackVersion(), a1}, m_context));
}

// ---------------------------------------------------------------------------------------------
// Copies and members

TEST_F(StackTest, DuplicatingAStackCopiesMembersPickAndStackVersion) {
    auto album = build().album(QStringLiteral("A"));
    auto stack = build().explicitStack(album, 3);
    // The middle member is made the pick, because a copy that merely chose its earliest member
    // would pass unnoticed if the pick were the first one.
    auto pick = MOVersion::sortVersions(setOf(stack->versions()))[1];
    stack->setPickVersion(pick);
    auto copy = stack->duplicateStack();
    EXPECT_EQ(copy->album(), album);
    EXPECT_EQ(copy->versions().size(), 3u);
    EXPECT_EQ(stack->versions().size(), 3u);
    ASSERT_TRUE(copy->pickVersion());
    EXPECT_NE(copy->pickVersion(), pick);
    // The copied pick is a new version, but it shares the master of the original.
    EXPECT_EQ(copy->pickVersion()->master(), pick->master());
    EXPECT_EQ(copy->pickVersion()->createdDate(), pick->createdDate());
    EXPECT_EQ(stack->pickVersion(), pick);
    ASSERT_TRUE(copy->stackVersion());
    EXPECT_NE(copy->stackVersion(), stack->stackVersion());
    EXPECT_EQ(copy->stackVersion()->album(), album);

    auto implicitCopy = album->implicitStack()->duplicateStack();
    EXPECT_TRUE(implicitCopy->isImplicit());
    ASSERT_TRUE(m_context->save().has_value());
}

TEST_F(StackTest, MovingVersionsSkipsMembersAndKeepsPicksInsideTheirStacks) {
    auto album = build().album(QStringLiteral("A"));
    auto source = build().explicitStack(album, 3);
    auto sourceMembers = MOVersion::sortVersions(setOf(source->versions()));
    // An explicit stack without members, and therefore without a pick, to receive the frames one
    // call at a time.
    auto target = build().make<MOStack>();
    target->setAlbum(album);
    MOStackVersion::stackVersionWithStack(target);
    EXPECT_FALSE(target->pickVersion());

    // The source's pick moves: the source takes its earliest member left, the target its earliest.
    auto moved = target->moveStackVersions({sourceMembers[0], sourceMembers[2]}, false);
    EXPECT_EQ(moved, (VersionSet{sourceMembers[0], sourceMembers[2]}));
    EXPECT_EQ(target->pickVersion(), sourceMembers[0]);
    EXPECT_EQ(source->pickVersion(), sourceMembers[1]);
    EXPECT_EQ(sourceMembers[0]->pickStack(), target);

    // Members already there are skipped; duplicates stay beside their originals.
    moved = target->moveStackVersions({sourceMembers[0], sourceMembers[1]}, false);
    EXPECT_EQ(moved, VersionSet{sourceMembers[1]});
    // The source has lost its last member but still exists, because moving does not compact; the
    // call to compactStacks further down does that.
    EXPECT_FALSE(source->pickVersion());
    // With true the call answers the copies instead of the originals, and it leaves the original
    // in its stack.
    auto copies = album->implicitStack()->moveStackVersions({sourceMembers[2]}, true);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(*copies.begin(), sourceMembers[2]);
    EXPECT_EQ(sourceMembers[2]->stack(), target);
    EXPECT_EQ((*copies.begin())->stack(), album->implicitStack());
    EXPECT_FALSE(album->implicitStack()->pickVersion()); // an implicit stack never gets a pick

    // Removing: the pick goes, the earliest left takes over; the last one leaves no pick.
    target->removeStackVersions({sourceMembers[0]});
    // A removed member belongs to no stack at all afterwards; it does not fall back to the
    // implicit stack, as an unstacked one would.
    EXPECT_FALSE(sourceMembers[0]->stack());
    EXPECT_EQ(target->pickVersion(), sourceMembers[1]);
    target->removeStackVersions({sourceMembers[1], sourceMembers[2]});
    EXPECT_FALSE(target->pickVersion());
    EXPECT_TRUE(target->versions().empty());

    // Compaction then removes both empty explicit stacks.
    EXPECT_TRUE(MOStack::compactStacks(album, m_context).empty());
    EXPECT_TRUE(source->isDeleted());
    EXPECT_TRUE(target->isDeleted());
    // Only the album's implicit stack is left.
    EXPECT_EQ(album->stacks().size(), 1u);
    ASSERT_TRUE(m_context->save().has_value());
    // Neither stack was ever saved before its deletion, so this one save is enough for the files
    // of both stack versions to go, with the undo history left as it is.
    EXPECT_EQ(m_engine->removed.size(), 2);
}

// A null album selects the stacks that have no album, not the stacks of every album.
TEST_F(StackTest, CompactingWithoutAlbumLooksAtStacksInNoAlbum) {
    auto album = build().album(QStringLiteral("A"));
    auto homeless = build().explicitStack(nullptr, 2);
    // Without a pick but with members, this stack has to be repaired by compaction, whereas the
    // empty one below has to be deleted.
    homeless->setPickVersion(nullptr);
    auto emptyHomeless = build().explicitStack(nullptr, 1);
    for (const auto& v : emptyHomeless->versions())
        v->setStack(nullptr);
    auto inAlbum = build().explicitStack(album, 2);
    inAlbum->setPickVersion(nullptr);
    ASSERT_TRUE(m_context->save().has_value());

    auto picked = MOStack::compactStacks(nullptr, m_context);
    // A stack that is given a new pick is reported with all its members and its stack version,
    // since the look of each depends on the pick.
    VersionSet expected = setOf(homeless->versions());
    expected.insert(homeless->stackVersion());
    EXPECT_EQ(picked, expected);
    EXPECT_TRUE(emptyHomeless->isDeleted());
    // Still without a pick, which shows that a stack inside an album was not touched.
    EXPECT_FALSE(inAlbum->pickVersion());
}

TEST_F(StackTest, EnumerateVersionsCallsOncePerStack) {
    auto album = build().album(QStringLiteral("A"));
    auto s1 = build().explicitStack(album, 2);
    auto s2 = build().explicitStack(album, 1);
    auto loose = build().loose(album);
    // Versions in no stack at all, which are expected together in one call with a null stack.
    auto none1 = build().version(), none2 = build().version();
    VersionSet all = setOf(s1->versions());
    for (const auto& v : {s2->pickVersion(), loose, none1, none2})
        all.insert(v);
    std::map<std::shared_ptr<MOStack>, VersionSet> calls;
    int count = 0;
    MOStack::enumerateVersions(all, [&](const std::shared_ptr<MOStack>& stack, const VersionSet& versions) {
        // Counted apart from the map, because a second call for the same stack would merely
        // overwrite the entry and go unseen.
        ++count;
        calls[stack] = versions;
    });
    // One call each for s1, s2, the implicit stack and the versions without a stack.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(calls[s1], setOf(s1->versions()));
    EXPECT_EQ(calls[nullptr], (VersionSet{none1, none2}));
    EXPECT_EQ(calls[album->implicitStack()], VersionSet{loose});
}

// ---------------------------------------------------------------------------------------------
// Album counters

TEST_F(StackTest, CountersFollowOnlyTheVersionsThatMove) {
    auto x = build().album(QStringLiteral("X"));
    auto y = build().album(QStringLiteral("Y"));
    auto favorite = build().loose(x);
    // In this test state 4 counts as favourite, 8 as archived and 16 as deleted; the expected
    // counters name them in that order.
    favorite->setVersionState(4);
    auto trashed = build().loose(x);
    trashed->setVersionState(16);
    auto plainVersion = build().loose(x);
    auto unfiled = build().version();
    unfiled->setVersionState(8);
    auto stack = build().explicitStack(x, 2);
    auto inStack = stack->pickVersion();
    inStack->setVersionState(4);
    // Starts both albums with counters that agree with a recount, so that any later difference
    // comes from the moves alone.
    for (const auto& album : {x, y}) {
        const auto counts = album_counters::recount(*album);
        album->setFavoriteVersions(counts.favorite);
        album->setArchivedVersions(counts.archived);
        album->setDeletedVersions(counts.deleted);
    }
    using Counts = album_counters::Counts;
    // Two favourites, the loose one and the stack's pick, and one deleted version. The unfiled
    // version is in no album and is not counted yet.
    ASSERT_EQ(album_counters::stored(*x), (Counts{2, 0, 1}));

    // The expected counters are those after the step, first for X and then for Y.
    struct Step {
        const char* name;
        std::function<void()> run;
        Counts x, y;
    };
    // The steps build on each other and must stay in this order. Moving the favourite takes X from
    // 2 to 1 and Y from 0 to 1; duplicating the trashed version raises Y and leaves X as it is;
    // the unfiled one has no former album to subtract from. Moves within one album change nothing.
    const std::vector<Step> steps = {
        {"dropping versions onto their own album changes nothing",
         [&] {
             album_counters::moveStackVersions(x->implicitStack(), {favorite, trashed, plainVersion}, false);
         },
         {2, 0, 1},
         {0, 0, 0}},
        {"a member of an explicit stack into its album's loose versions",
         [&] { album_counters::moveStackVersions(x->implicitStack(), {inStack}, false); },
         {2, 0, 1},
         {0, 0, 0}},
        {"a favourite moved to Y",
         [&] { album_counters::moveStackVersions(y->implicitStack(), {favorite}, false); },
         {1, 0, 1},
         {1, 0, 0}},
        {"a trashed one duplicated into Y",
         [&] { album_counters::moveStackVersions(y->implicitStack(), {trashed}, true); },
         {1, 0, 1},
         {1, 0, 1}},
        {"an unfiled archived one into Y",
         [&] { album_counters::moveStackVersions(y->implicitStack(), {unfiled}, false); },
         {1, 0, 1},
         {1, 1, 1}},
        {"Y's versions dropped onto Y again",
         [&] {
             album_counters::moveStackVersions(y->implicitStack(), setOf(y->implicitStack()->versions()),
                                               false);
         },
         {1, 0, 1},
         {1, 1, 1}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_EQ(album_counters::stored(*x), step.x);
        EXPECT_EQ(album_counters::stored(*y), step.y);
        // The recount guards the table itself: a wrong expectation that happened to match the
        // stored counters would still show up here.
        EXPECT_EQ(album_counters::stored(*x), album_counters::recount(*x));
        EXPECT_EQ(album_counters::stored(*y), album_counters::recount(*y));
    }
}

// Random moves, copies, stackings and unstackings of versions, and album moves, copies and merges,
// keep every counter equal to a recount and leave no explicit stack without members or pick.
TEST_F(StackTest, RandomSequencesKeepCountersAndStacksWhole) {
    std::vector<std::shared_ptr<MOAlbum>> albums;
    for (const char* name : {"A", "B", "C"})
        albums.push_back(build().album(QString::fromLatin1(name)));
    // Gives one album a child, so that merging and duplicating also meet a parent with something
    // below it.
    albums[2]->setParent(albums[0]); // merges take children along
    const int states[] = {1, 4, 8, 16};
    // The fixed seed gives the same numbers on every run, and taking a remainder avoids the
    // standard distributions, whose results differ between libraries.
    std::mt19937 random(7);
    // The count must not be zero. The album list passed in later never runs empty, because a merge
    // needs more than two albums.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int i = 0; i < 30; ++i) {
        auto v = build().version();
        v->setVersionState(states[pick(4)]);
        v->setExposureDate(t0.addSecs(i * 60));
        // Filed through the counter-keeping move, so the counters are right from the first version
        // on.
        album_counters::moveStackVersions(albums[pick(3)]->implicitStack(), {v}, false);
    }
    auto membersOf = [](const std::shared_ptr<MOAlbum>& album) {
        VersionSet members;
        for (const auto& stack : album->stacks())
            for (const auto& v : stack->versions())
                members.insert(v);
        return members;
    };
    // Takes each version with a chance of one in three, so the result may be empty, and the
    // operations below have to cope with that.
    auto some = [&](const VersionSet& from) {
        VersionSet chosen;
        for (const auto& v : from)
            if (pick(3) == 0)
                chosen.insert(v);
        return chosen;
    };
    // Members and stack versions, as a selection in the browser has them.
    auto shownIn = [&](const std::shared_ptr<MOAlbum>& album) {
        VersionSet shown = membersOf(album);
        for (const auto& stack : album->stacks())
            if (auto stackVersion = stack->stackVersion())
                shown.insert(stackVersion);
        return shown;
    };
    // Copies double what they copy: they are made only while the library is small.
    auto mayCopy = [&] {
        std::size_t population = 0;
        for (const auto& album : albums)
            population += membersOf(album).size();
        return population < 120;
    };
    int merges = 0, copies = 0;
    for (int step = 0; step < 300; ++step) {
        // Both draws may give the same album, which makes a move onto the album itself part of the
        // test; only merging rules that out.
        auto album = albums[pick(albums.size())];
        auto other = albums[pick(albums.size())];
        switch (pick(7)) {
        case 0: // move or copy loose versions of one album into another
            album_counters::moveStackVersions(other->implicitStack(), some(membersOf(album)),
                                              pick(2) == 0 && mayCopy());
            // The move may have emptied explicit stacks of the source album or taken their picks,
            // and it does not compact by itself. Without this call the checks after the step would
            // fail.
            MOStack::compactStacks(album, m_context);
            break;
        case 1: {
            auto chosen = some(membersOf(album));
            // A new stack is made only from two or more versions.
            if (chosen.size() >= 2)
                MOStack::stack(chosen, album, m_context);
            break;
        }
        case 2:
            MOStack::unstack(some(membersOf(album)), album, m_context);
            break;
        case 3: {
            for (const auto& stack : album->stacks())
                if (!stack->isImplicit() && pick(4) == 0)
                    stack->promote(setOf(stack->versions()));
            break;
        }
        case 4: // a selection dropped onto an album, its own included
            other->moveVersions(some(shownIn(album)), pick(3) == 0 && mayCopy());
            break;
        case 5:
            // The limit of six albums keeps the checks after each step short; merges make room for
            // further copies.
            if (albums.size() < 6 && mayCopy()) {
                auto copy = album->duplicateAlbum();
                copy->setName(copy->uniqueNameWithPrefix(QStringLiteral("Copy of ") + album->name()));
                albums.push_back(copy);
                ++copies;
            }
            break;
        case 6:
            if (albums.size() > 2 && album != other) {
                // The merge command adds the other album's counters.
                const auto added = album_counters::stored(*other);
                // A merge may be refused. The break then leaves the switch with both albums still
                // in the list and no counters added.
                if (!album->mergeAlbum(other))
                    break;
                album->setFavoriteVersions(album->favoriteVersions() + added.favorite);
                album->setArchivedVersions(album->archivedVersions() + added.archived);
                album->setDeletedVersions(album->deletedVersions() + added.deleted);
                // The merged album is deleted, and the checks below expect each album in the list
                // to be alive.
                std::erase(albums, other);
                ++merges;
            }
            break;
        }
        // Saving after each step makes a broken state show at the step that caused it, not at the
        // end of the run.
        ASSERT_TRUE(m_context->save().has_value());
        for (const auto& album : albums) {
            SCOPED_TRACE(testing::Message() << "step " << step << ", album " << album->name().toStdString());
            // Merges take children along, so an album that is still listed must neither have been
            // deleted with another one nor be left below a deleted parent.
            ASSERT_FALSE(album->isDeleted());
            if (auto parent = album->parent()) {
                ASSERT_FALSE(parent->isDeleted());
            }
            ASSERT_EQ(album_counters::stored(*album), album_counters::recount(*album));
            // Duplicating and merging could each leave an album with two implicit stacks or none;
            // exactly one is required.
            int implicitStacks = 0;
            for (const auto& stack : album->stacks())
                implicitStacks += stack->isImplicit() ? 1 : 0;
            ASSERT_EQ(implicitStacks, 1);
        }
        // Fetches every stack in the context instead of walking the albums, so that a stack left
        // behind without an album is found too.
        for (const auto& stack : contextops::fetchObjectsForEntity<MOStack>(m_context)) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            ASSERT_TRUE(stack->album());
            // An implicit stack may be empty and must have no pick, so the checks for explicit
            // stacks do not apply to it.
            if (stack->isImplicit()) {
                ASSERT_FALSE(stack->pickVersion());
                continue;
            }
            ASSERT_FALSE(stack->versions().empty());
            ASSERT_TRUE(stack->pickVersion());
            // The pick must be a member of this very stack, which would fail if a moved version
            // were still recorded as the pick of its old one.
            ASSERT_EQ(stack->pickVersion()->stack(), stack);
        }
    }
    // Makes sure that the random run really reached a merge and an album copy; otherwise the
    // checks above could pass without covering them.
    EXPECT_GT(merges, 0);
    EXPECT_GT(copies, 0);
}

} // namespace
} // namespace nl::test
