/*
 * Drives a main context through its undo manager, its change notification and its change counter,
 * with a real store behind it. Edits made in one main-loop turn are gathered and become one undo
 * step when the turn ends, so the tests call endTurn() wherever a step has to close. What reached
 * the store is checked through fresh private contexts, because the main context would also show
 * its unsaved state. Set-up work is dropped from the undo stack before the part under test, so
 * that the counts cover only that part.
 */
#include "GraphFixture.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <algorithm>

#include <QCoreApplication>

namespace nl::graph::test {
namespace {

// Ends the current main-loop turn: pending changes are processed and the undo group closes.
void endTurn() {
    // The second pass gives events that were queued while the first one ran their chance too.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

TEST_F(GraphTest, UndoAndRedoOfACascadingDeleteRestoreEveryInverse) {
    auto store = openStore();
    auto main = Context::makeMain(store);
    auto undo = main->undoManager();
    ASSERT_NE(undo, nullptr);
    auto master = main->insertNewObject(QStringLiteral("Master"));
    auto album = main->insertNewObject(QStringLiteral("Album"));
    auto tag = main->insertNewObject(QStringLiteral("Tag"));
    // Held by the test across the delete, so the same pointers can be asked again after undo and
    // redo.
    std::vector<ManagedObjectPtr> versions;
    for (int i = 0; i < 3; ++i) {
        auto v = main->insertNewObject(QStringLiteral("Version"));
        v->setObject(QStringLiteral("master"), master);
        v->setObject(QStringLiteral("album"), album);
        v->addObject(QStringLiteral("tags"), tag);
        versions.push_back(v);
    }
    ASSERT_OK(main->save());
    endTurn();
    // Has to follow endTurn(): while the turn is open its edits have not yet become a step, and
    // the set-up could still add one to the count expected below.
    undo->removeAllActions();

    main->deleteObject(master);
    endTurn();
    ASSERT_EQ(undo->undoCount(), 1u) << "the delete and its cascade are one step";
    for (const auto& v : versions)
        EXPECT_TRUE(v->isDeleted());
    EXPECT_TRUE(album->objectIDs(QStringLiteral("versions")).empty());
    EXPECT_TRUE(tag->objectIDs(QStringLiteral("versions")).empty());
    // Saving before the undo means the rows have left the store, so the undo must bring back
    // objects that are no longer stored.
    ASSERT_OK(main->save());
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Version")), 0);

    undo->undo();
    EXPECT_FALSE(master->isDeleted());
    EXPECT_EQ(master->objectIDs(QStringLiteral("versions")).size(), 3u);
    for (const auto& v : versions) {
        EXPECT_FALSE(v->isDeleted());
        // The restored links must name the same object IDs as before, not those of replacements.
        EXPECT_EQ(v->objectID(QStringLiteral("album")), album->objectID());
        EXPECT_EQ(v->objectIDs(QStringLiteral("tags")), std::vector<ObjectID>{tag->objectID()});
    }
    EXPECT_EQ(album->objectIDs(QStringLiteral("versions")).size(), 3u);
    EXPECT_EQ(tag->objectIDs(QStringLiteral("versions")).size(), 3u);
    // The restored objects and links reach the file again.
    ASSERT_OK(main->save());
    auto reader = Context::makePrivate(store);
    reader->performAndWait([&] {
        EXPECT_EQ(reader->objectWithID(album->objectID())->objectIDs(QStringLiteral("versions")).size(), 3u);
        EXPECT_EQ(reader->objectWithID(tag->objectID())->objectIDs(QStringLiteral("versions")).size(), 3u);
        EXPECT_EQ(reader->objectWithID(master->objectID())->objectIDs(QStringLiteral("versions")).size(), 3u);
    });

    // The save in between must leave the redo step in place.
    undo->redo();
    EXPECT_TRUE(master->isDeleted());
    for (const auto& v : versions)
        EXPECT_TRUE(v->isDeleted());
    EXPECT_TRUE(album->objectIDs(QStringLiteral("versions")).empty());
    ASSERT_OK(main->save());
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Version")), 0);
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Master")), 0);
}

TEST_F(GraphTest, UndoRevertsAttributesRelationshipsAndInsertsButNotUndoFreeEdits) {
    auto store = openStore();
    auto main = Context::makeMain(store);
    auto undo = main->undoManager();
    auto album = main->insertNewObject(QStringLiteral("Album"));
    auto version = main->insertNewObject(QStringLiteral("Version"));
    endTurn();
    undo->removeAllActions();

    // An edit the system makes on its own, processed before registration comes back on.
    undo->disableUndoRegistration();
    version->setValue(QStringLiteral("number"), 42);
    // Must run while registration is off. Left pending, the edit of the number would be processed
    // together with the user's edits, and the undo could take the 42 back.
    main->processPendingChanges();
    undo->enableUndoRegistration();
    // The user's edits.
    version->setValue(QStringLiteral("title"), QStringLiteral("M 42"));
    // Same turn as the title, so both edits form one step; the insert in the next turn is the
    // second.
    version->setObject(QStringLiteral("album"), album);
    endTurn();
    auto extra = main->insertNewObject(QStringLiteral("Version"));
    endTurn();
    EXPECT_EQ(undo->undoCount(), 2u);
    // Nothing has been saved yet, so this count comes from unsaved inserts.
    EXPECT_EQ(*main->count(FetchRequest::forEntity(QStringLiteral("Version"))), 2);

    undo->undo();
    EXPECT_TRUE(extra->isDeleted());
    EXPECT_EQ(*main->count(FetchRequest::forEntity(QStringLiteral("Version"))), 1);
    undo->undo();
    // The test set no title before the edit, so this is the value the object had from its insert.
    EXPECT_EQ(version->value(QStringLiteral("title")).toString(), QStringLiteral("untitled"));
    EXPECT_FALSE(version->objectID(QStringLiteral("album")));
    EXPECT_TRUE(album->objectIDs(QStringLiteral("versions")).empty());
    EXPECT_EQ(version->value(QStringLiteral("number")).toInt(), 42) << "undo-free edits stay";
    EXPECT_FALSE(undo->canUndo());

    // Redo runs in the opposite order to the undos: title and album first, then the insert.
    undo->redo();
    undo->redo();
    EXPECT_EQ(version->objectID(QStringLiteral("album")), album->objectID());
    EXPECT_FALSE(extra->isDeleted());
    ASSERT_OK(main->save());
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Version")), 2);
}

TEST_F(GraphTest, MainContextSendsItsChangesAtTheEndOfTheTurn) {
    auto store = openStore();
    auto main = Context::makeMain(store);
    int notifications = 0;
    main->addObserver(ContextEvent::ObjectsDidChange, [&](const Changeset& c) {
        ++notifications;
        EXPECT_EQ(c.ids(ChangeOperation::Insert).size(), 2u);
    });
    main->insertNewObject(QStringLiteral("Tag"));
    main->insertNewObject(QStringLiteral("Tag"));
    // Nothing is sent from inside the inserts; the observer first runs once the event loop does,
    // with both inserts in one changeset.
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(nl::test::spinUntil([&] { return notifications == 1; }));
}

// The change count moves with every change the moment it is made, undo, a refresh and a child's
// save included, and stays put while objects are only read or fetched.
TEST_F(GraphTest, TheChangeCountMovesWithEveryChangeAndOnlyThen) {
    auto store = openStore();
    auto main = Context::makeMain(store);
    auto version = main->insertNewObject(QStringLiteral("Version"));
    auto album = main->insertNewObject(QStringLiteral("Album"));
    ASSERT_OK(main->save());
    endTurn();
    // Leaves the title and album edits below as the only step for undo() to take back.
    main->undoManager()->removeAllActions();

    std::uint64_t last = main->changeCount();
    // Each call also moves the baseline, so an answer covers just the time since the previous
    // call. A call left out would credit its step's change to the next check.
    const auto moved = [&] {
        const bool grew = main->changeCount() > last;
        last = main->changeCount();
        return grew;
    };
    (void)version->value(QStringLiteral("title"));
    (void)main->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
    EXPECT_FALSE(moved()) << "reads";
    main->refreshObject(album, true);
    EXPECT_TRUE(moved()) << "a refresh reads the stored values again";
    version->setValue(QStringLiteral("title"), QStringLiteral("M 31"));
    EXPECT_TRUE(moved()) << "an attribute, before the turn ends";
    version->setObject(QStringLiteral("album"), album);
    EXPECT_TRUE(moved()) << "a relationship";
    endTurn();
    EXPECT_FALSE(moved()) << "processing is no change";
    main->undoManager()->undo();
    EXPECT_TRUE(moved()) << "undo";
    EXPECT_EQ(version->objectID(QStringLiteral("album")), ObjectID());

    // The edit is made in the child and reaches the main context through the child's save;
    // performAndWait returns after that, so the counter can be read at once.
    auto child = main->newPrivateChild();
    child->performAndWait([&] {
        auto copy = child->objectWithID(version->objectID());
        copy->setValue(QStringLiteral("number"), 3);
        ASSERT_OK(child->save());
    });
    EXPECT_TRUE(moved()) << "a child's save";
    main->deleteObject(album);
    EXPECT_TRUE(moved()) << "a delete";
    main->rollback();
    EXPECT_TRUE(moved()) << "a rollback";
}

} // namespace
} // namespace nl::graph::test
