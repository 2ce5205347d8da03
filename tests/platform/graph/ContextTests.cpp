/*
 * Exercises a single-threaded view of the object graph: relationships, delete rules, child
 * contexts, change notifications, lifecycle hooks, object identity and row sharing. Tests open a
 * store, then touch managed objects inside performAndWait blocks so that the work runs on the
 * queue of the context that owns them. What crosses from one context to another is mostly an
 * ObjectID, which is looked up again on the other side to get that context's own object. A save in
 * a child context moves changes one level up into its parent's memory, and the file changes when
 * the parent saves in turn. To prove something reached the store, a test reads it back through a
 * new context that shares nothing but the store with the writer.
 */
#include "GraphFixture.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <algorithm>

namespace nl::graph::test {
namespace {

// Takes its argument by value, so the caller's list stays untouched. Where objectIDs() is compared
// with a sorted list, the left side is not sorted, so those expectations also require to-many
// relationships to come back in ascending ID order.
std::vector<ObjectID> sorted(std::vector<ObjectID> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Builds links from either end, checks the opposite end in memory, then repeats the checks after
// reopening the store. The IDs are declared outside the block because they are the one thing
// carried over once the objects, context and store are gone.
TEST_F(GraphTest, RelationshipsKeepTheirInverseOnBothEndsAndInTheFile) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    ObjectID a1, a2, v1, v2, t1, t2, f;
    context->performAndWait([&] {
        auto album1 = context->insertNewObject(QStringLiteral("Album"));
        auto album2 = context->insertNewObject(QStringLiteral("Album"));
        auto folder = context->insertNewObject(QStringLiteral("Folder"));
        auto version1 = context->insertNewObject(QStringLiteral("Version"));
        auto version2 = context->insertNewObject(QStringLiteral("Version"));
        auto tag1 = context->insertNewObject(QStringLiteral("Tag"));
        auto tag2 = context->insertNewObject(QStringLiteral("Tag"));
        // These IDs are taken before the first save and used after the reopen, so an ID copied
        // early must still name the same object once it has been stored.
        a1 = album1->objectID(), a2 = album2->objectID(), v1 = version1->objectID(),
        v2 = version2->objectID();
        t1 = tag1->objectID(), t2 = tag2->objectID(), f = folder->objectID();

        // to-one side sets the to-many side; moving it removes it from the former owner.
        version1->setObject(QStringLiteral("album"), album1);
        album1->addObject(QStringLiteral("versions"), version2);
        EXPECT_EQ(album1->objectIDs(QStringLiteral("versions")), sorted({v1, v2}));
        version2->setObject(QStringLiteral("album"), album2);
        // An album holds a version through a to-one inverse, so a version has one owner at a time.
        // Pointing version2 at album2 must shrink album1 from {v1, v2} to {v1} without any call on
        // album1.
        EXPECT_EQ(album1->objectIDs(QStringLiteral("versions")), std::vector<ObjectID>{v1});
        EXPECT_EQ(album2->objectIDs(QStringLiteral("versions")), std::vector<ObjectID>{v2});
        album2->addObject(QStringLiteral("versions"), version1); // taken from album1
        EXPECT_TRUE(album1->objectIDs(QStringLiteral("versions")).empty());
        EXPECT_EQ(version1->objectID(QStringLiteral("album")), a2);

        // many-to-many on both ends.
        version1->addObject(QStringLiteral("tags"), tag1);
        version1->addObject(QStringLiteral("tags"), tag2);
        tag2->addObject(QStringLiteral("versions"), version2);
        EXPECT_EQ(tag2->objectIDs(QStringLiteral("versions")), sorted({v1, v2}));
        EXPECT_EQ(version2->objectIDs(QStringLiteral("tags")), std::vector<ObjectID>{t2});

        // a tree over the abstract root: folders and albums are nodes.
        album1->setObject(QStringLiteral("parent"), folder);
        album2->setObject(QStringLiteral("parent"), folder);
        ASSERT_OK(context->save());
    });
    // A fresh store and context read it all back, relationships fault in from the file.
    store.reset();
    // The old context is released along with the store before the reopen, so the reads below
    // cannot be answered by objects still registered in it.
    context.reset();
    store = openStore();
    auto reader = Context::makePrivate(store);
    reader->performAndWait([&] {
        auto version1 = reader->objectWithID(v1);
        // Looking an object up by ID yields a fault, with no values loaded yet. The relationship
        // read that follows is what makes it fill from the file.
        EXPECT_TRUE(version1->isFault());
        auto album = version1->object<TestAlbum>(QStringLiteral("album"));
        ASSERT_NE(album, nullptr) << "the sub-entity's class comes back through a to-one";
        EXPECT_EQ(album->objectID(), a2);
        // Both versions ended up in album2: v2 when its to-one was set, v1 when album2 added it to
        // its to-many. The file must hold the final owner, not the order of moves.
        EXPECT_EQ(album->objectIDs(QStringLiteral("versions")), sorted({v1, v2}));
        EXPECT_EQ(version1->objectIDs(QStringLiteral("tags")), sorted({t1, t2}));
        EXPECT_EQ(reader->objectWithID(t2)->objectIDs(QStringLiteral("versions")), sorted({v1, v2}));
        EXPECT_EQ(reader->objectWithID(f)->objectIDs(QStringLiteral("children")), sorted({a1, a2}));
        // Removing a link on one end removes it on the other and in the join table.
        reader->objectWithID(t2)->removeObject(QStringLiteral("versions"), version1);
        EXPECT_EQ(version1->objectIDs(QStringLiteral("tags")), std::vector<ObjectID>{t1});
        ASSERT_OK(reader->save());
    });
    // A new context has no registered objects, so it sees what the save wrote. Tag t2 was linked
    // to v1 and v2, and the link to v1 was removed, which leaves v2.
    auto third = Context::makePrivate(store);
    third->performAndWait([&] {
        EXPECT_EQ(third->objectWithID(t2)->objectIDs(QStringLiteral("versions")), std::vector<ObjectID>{v2});
    });
}

// Walks one graph through the three rules in turn. The order matters: each deletion changes what
// the next rule finds, and the deny case needs the version called other to survive the two
// cascades before it.
TEST_F(GraphTest, DeleteRulesCascadeNullifyAndDeny) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        auto folder = context->insertNewObject(QStringLiteral("Folder"));
        auto album = context->insertNewObject(QStringLiteral("Album"));
        album->setObject(QStringLiteral("parent"), folder);
        auto master = context->insertNewObject(QStringLiteral("Master"));
        auto version = context->insertNewObject(QStringLiteral("Version"));
        auto other = context->insertNewObject(QStringLiteral("Version"));
        auto tag = context->insertNewObject(QStringLiteral("Tag"));
        version->setObject(QStringLiteral("master"), master);
        version->setObject(QStringLiteral("album"), album);
        version->addObject(QStringLiteral("tags"), tag);
        other->setObject(QStringLiteral("album"), album);
        auto lock = context->insertNewObject(QStringLiteral("Lock"));
        lock->addObject(QStringLiteral("holds"), other);
        ASSERT_OK(context->save());

        // Cascade: the master takes its version along; nullify: album and tag drop it.
        context->deleteObject(master);
        EXPECT_FALSE(version->isDeleted()) << "rules run when pending changes are processed";
        // deleteObject on the master marks the master alone; this call follows its relationships
        // and applies the rules. The album then drops from two versions to one, because the
        // cascaded version is taken out of its inverse.
        context->processPendingChanges();
        EXPECT_TRUE(version->isDeleted());
        EXPECT_EQ(album->objectIDs(QStringLiteral("versions")), std::vector<ObjectID>{other->objectID()});
        EXPECT_TRUE(tag->objectIDs(QStringLiteral("versions")).empty());
        // Cascade through the tree: the folder takes the album; the album's versions are nullified.
        context->deleteObject(folder);
        context->processPendingChanges();
        EXPECT_TRUE(album->isDeleted());
        // Cascade stops at the album, whose own rule towards versions is nullify. The version
        // therefore stays alive with an empty album reference, which is what the lock test below
        // relies on.
        EXPECT_FALSE(other->isDeleted());
        EXPECT_FALSE(other->objectID(QStringLiteral("album")));
        ASSERT_OK(context->save());

        // Deny: a lock that still holds a version cannot go; the changes stay pending.
        context->deleteObject(lock);
        // The capture has to exist before the save, since the refused delete is expected to log
        // exactly one message while it is in scope.
        devlog::ScopedCapture capture;
        auto denied = context->save();
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().code(), GraphError::deleteDenied);
        EXPECT_TRUE(context->hasChanges());
        EXPECT_EQ(capture.messages().size(), 1);
        // Once the version is gone too, the lock may go.
        context->deleteObject(other);
        // The refused delete of the lock is still pending, so this save retries it without a
        // second deleteObject on the lock. With other deleted as well, nothing is held any more
        // and both leave together.
        ASSERT_OK(context->save());
    });
    // Tally after all the saves: one version went by cascade and one by hand, the folder and the
    // album were the two nodes, and the lock went last. The tag was merely unlinked, so it is the
    // one that remains.
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Version")), 0);
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Node"), true), 0);
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Lock")), 0);
    EXPECT_EQ(countOf(Context::makePrivate(store), QStringLiteral("Tag")), 1);
}

// Two sibling children edit the same object from the same starting point. A child save must hand
// over the properties it changed rather than its whole copy, or the second save would undo the
// first.
TEST_F(GraphTest, ChildSavePushesOnlyChangedPropertiesLastWriterWinsPerProperty) {
    auto store = openStore();
    auto root = Context::makePrivate(store);
    ObjectID id;
    root->performAndWait([&] {
        auto v = root->insertNewObject(QStringLiteral("Version"));
        v->setValue(QStringLiteral("title"), QStringLiteral("original"));
        v->setValue(QStringLiteral("number"), 1);
        v->setValue(QStringLiteral("weight"), 1.0);
        id = v->objectID();
        ASSERT_OK(root->save());
    });
    auto first = root->newPrivateChild();
    auto second = root->newPrivateChild();
    // Both children read the object before either saves.
    first->performAndWait([&] { first->objectWithID(id)->value(QStringLiteral("title")); });
    // This read gives the second child its own copy with title "original" before the first child
    // saves. The copy is stale by the time the second child saves, which is the case under test.
    second->performAndWait([&] { second->objectWithID(id)->value(QStringLiteral("title")); });
    first->performAndWait([&] {
        auto v = first->objectWithID(id);
        v->setValue(QStringLiteral("title"), QStringLiteral("first"));
        v->setValue(QStringLiteral("number"), 10);
        // The list is compared in order and holds just the two properties that were set; weight
        // was not touched and must not appear.
        EXPECT_EQ(v->changedKeys(), (QStringList{QStringLiteral("title"), QStringLiteral("number")}));
        ASSERT_OK(first->save());
        EXPECT_FALSE(v->hasChanges());
    });
    second->performAndWait([&] {
        auto v = second->objectWithID(id);
        v->setValue(QStringLiteral("number"), 20); // same property: the later save wins
        v->setValue(QStringLiteral("weight"), 2.5);
        ASSERT_OK(second->save());
    });
    root->performAndWait([&] {
        auto v = root->objectWithID(id);
        // Traced through as title, number, weight: the root starts at original, 1, 1.0; the first
        // child makes it first, 10, 1.0; the second makes it first, 20, 2.5. The stale "original"
        // never comes back because the second child did not change the title.
        EXPECT_EQ(v->value(QStringLiteral("title")).toString(), QStringLiteral("first"));
        EXPECT_EQ(v->value(QStringLiteral("number")).toInt(), 20);
        EXPECT_EQ(v->value(QStringLiteral("weight")).toDouble(), 2.5);
        // The child saves stopped in the root's memory, so the root's object counts as updated and
        // still needs the root's own save below to reach the file.
        EXPECT_TRUE(v->isUpdated());
        EXPECT_TRUE(root->isTemporaryID(id) == false);
        ASSERT_OK(root->save());
    });
    auto reader = Context::makePrivate(store);
    reader->performAndWait([&] {
        auto v = reader->objectWithID(id);
        EXPECT_EQ(v->value(QStringLiteral("title")).toString(), QStringLiteral("first"));
        EXPECT_EQ(v->value(QStringLiteral("number")).toInt(), 20);
    });
}

// Follows new objects, links and a cascading delete from a child through its parent to the file,
// checking each level before the next save moves the changes on.
TEST_F(GraphTest, ChildInsertsRelationshipsAndDeletesReachTheStoreThroughItsParent) {
    auto store = openStore();
    auto root = Context::makePrivate(store);
    ObjectID albumID, masterID;
    root->performAndWait([&] {
        albumID = root->insertNewObject(QStringLiteral("Album"))->objectID();
        masterID = root->insertNewObject(QStringLiteral("Master"))->objectID();
        ASSERT_OK(root->save());
    });
    auto child = root->newPrivateChild();
    ObjectID versionID, tagID;
    child->performAndWait([&] {
        auto version = child->insertNewObject(QStringLiteral("Version"));
        auto tag = child->insertNewObject(QStringLiteral("Tag"));
        // Relationship targets are looked up in the child itself, so both ends of the link belong
        // to the same context even though the album and master were created in the root.
        version->setObject(QStringLiteral("album"), child->objectWithID(albumID));
        version->setObject(QStringLiteral("master"), child->objectWithID(masterID));
        version->addObject(QStringLiteral("tags"), tag);
        versionID = version->objectID();
        tagID = tag->objectID();
        ASSERT_OK(child->save());
        EXPECT_TRUE(child->isTemporaryID(versionID)) << "temporary until it reaches the file";
    });
    root->performAndWait([&] {
        // The root has not been asked for this ID before, so finding it already registered shows
        // that the child's save created the object here. The null check guards the dereferences
        // that follow.
        auto version = root->registeredObject(versionID);
        ASSERT_NE(version, nullptr);
        EXPECT_TRUE(version->isInserted());
        // The parent must build the entity's own class for an object pushed up from a child, not a
        // plain managed object.
        EXPECT_NE(std::dynamic_pointer_cast<TestVersion>(version), nullptr);
        EXPECT_EQ(root->objectWithID(albumID)->objectIDs(QStringLiteral("versions")),
                  std::vector<ObjectID>{versionID});
        EXPECT_EQ(root->objectWithID(tagID)->objectIDs(QStringLiteral("versions")),
                  std::vector<ObjectID>{versionID});
        ASSERT_OK(root->save());
        // The same ID value that was temporary after the child's save is now permanent. IDs copied
        // before the save, such as versionID and tagID, therefore stay usable afterwards.
        EXPECT_FALSE(root->isTemporaryID(versionID));
    });
    // A delete in a child cascades in the parent as well.
    auto second = root->newPrivateChild();
    second->performAndWait([&] {
        // Just the master is deleted by hand. The version follows by cascade, first in this child,
        // and then shows as deleted in the root after the child's save.
        second->deleteObject(second->objectWithID(masterID));
        second->processPendingChanges();
        EXPECT_TRUE(second->objectWithID(versionID)->isDeleted()) << "cascade in the child";
        ASSERT_OK(second->save());
    });
    root->performAndWait([&] {
        EXPECT_TRUE(root->objectWithID(versionID)->isDeleted());
        EXPECT_TRUE(root->objectWithID(albumID)->objectIDs(QStringLiteral("versions")).empty());
        ASSERT_OK(root->save());
        // Once the delete is saved, asking for the object in a way that checks its existence
        // reports an error instead of handing back an object.
        auto gone = root->existingObjectWithID(versionID);
        ASSERT_FALSE(gone.has_value());
        EXPECT_EQ(gone.error().code(), GraphError::objectNotFound);
    });
    auto reader = Context::makePrivate(store);
    reader->performAndWait([&] {
        EXPECT_FALSE(reader->existingObjectWithID(versionID).has_value());
        EXPECT_OK(reader->existingObjectWithID(albumID));
        EXPECT_TRUE(reader->objectWithID(tagID)->objectIDs(QStringLiteral("versions")).empty());
    });
}

// Collects the notifications of one context in arrival order, so the indexes are part of the
// expectation: 0 change, 1 save, 2 change, 3 change, 4 save.
TEST_F(GraphTest, ChangesetsNameIdsKeysAndOperations) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    std::vector<Changeset> seen;
    context->performAndWait([&] {
        context->addObserver(ContextEvent::ObjectsDidChange, [&](const Changeset& c) { seen.push_back(c); });
        context->addObserver(ContextEvent::DidSave, [&](const Changeset& c) {
            EXPECT_TRUE(context->isOnQueue());
            seen.push_back(c);
        });
        auto version = context->insertNewObject(QStringLiteral("Version"));
        auto album = context->insertNewObject(QStringLiteral("Album"));
        context->processPendingChanges();
        // Two inserts before one processPendingChanges give one changeset holding both, not one
        // per object.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, ContextEvent::ObjectsDidChange);
        EXPECT_EQ(sorted(seen[0].ids(ChangeOperation::Insert)),
                  sorted({version->objectID(), album->objectID()}));
        ASSERT_OK(context->save());
        // The inserts were already announced, so this save adds a DidSave and no second
        // ObjectsDidChange; the count goes from 1 to 2.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].event, ContextEvent::DidSave);
        EXPECT_EQ(seen[1].ids(ChangeOperation::Insert).size(), 2u);

        version->setValue(QStringLiteral("weight"), 3.0);
        version->setObject(QStringLiteral("album"), album);
        context->processPendingChanges();
        ASSERT_EQ(seen.size(), 3u);
        const ObjectChange* change = seen[2].find(version->objectID());
        ASSERT_NE(change, nullptr);
        EXPECT_EQ(change->operation, ChangeOperation::Update);
        EXPECT_EQ(change->keys, (QStringList{QStringLiteral("weight"), QStringLiteral("album")}));
        // Setting the version's album also changes the album's to-many side, so the album is
        // reported as well, with the inverse key "versions", although no setter was called on it.
        const ObjectChange* inverse = seen[2].find(album->objectID());
        ASSERT_NE(inverse, nullptr);
        EXPECT_EQ(inverse->keys, QStringList{QStringLiteral("versions")});

        context->deleteObject(version);
        ASSERT_OK(context->save());
        // Here the delete had not been processed beforehand, so the save does that first and sends
        // two notifications: an ObjectsDidChange at index 3 and a DidSave at index 4.
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[3].ids(ChangeOperation::Delete), std::vector<ObjectID>{version->objectID()});
        EXPECT_EQ(seen[4].event, ContextEvent::DidSave);
        EXPECT_EQ(seen[4].ids(ChangeOperation::Delete), std::vector<ObjectID>{version->objectID()});
        // The album's versions went from empty to one and back to empty since the last save, yet
        // it is still reported as updated. The version's earlier edits are folded into its delete.
        EXPECT_EQ(seen[4].find(album->objectID())->operation, ChangeOperation::Update);
    });
}

TEST_F(GraphTest, HooksRunForInsertFetchSaveAndFault) {
    auto& counts = hookCounts();
    // The counters are shared and may already have moved, so the starting values are kept and the
    // checks at the end compare differences.
    const int inserted = counts.inserted, fetched = counts.fetched, saved = counts.saved,
              faulted = counts.faulted;
    auto store = openStore();
    auto context = Context::makePrivate(store);
    ObjectID id;
    context->performAndWait([&] {
        auto version = context->insertNewObject<TestVersion>(QStringLiteral("Version"));
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->title(), QStringLiteral("untitled")) << "awakeFromInsert sets it";
        id = version->objectID();
        ASSERT_OK(context->save());
        version->setTitle(QStringLiteral("changed"));
        context->refreshObject(version, true);
        EXPECT_FALSE(version->isFault()) << "a changed object keeps its values when merging";
        // Without merging, the refresh throws away the unsaved title and turns the object back
        // into a fault. Reading the title next refills it from the saved row, which gives
        // "untitled" again.
        context->refreshObject(version, false);
        EXPECT_TRUE(version->isFault());
        EXPECT_EQ(version->title(), QStringLiteral("untitled")) << "the unsaved change was dropped";
    });
    // One of each: the insert, the single save, the refresh that really produced a fault, and the
    // refill caused by reading the title. The merging refresh adds nothing, because the changed
    // object stayed filled.
    EXPECT_EQ(counts.inserted - inserted, 1);
    EXPECT_EQ(counts.saved - saved, 1);
    EXPECT_EQ(counts.faulted - faulted, 1);
    EXPECT_EQ(counts.fetched - fetched, 1);
}

TEST_F(GraphTest, OneObjectPerIdPerContextAndRollbackDropsPendingChanges) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        auto version = context->insertNewObject(QStringLiteral("Version"));
        ASSERT_OK(context->save());
        auto fetched = context->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
        ASSERT_EQ(fetched->size(), 1u);
        // Compares addresses, not values: a fetch and a lookup by ID must both return the object
        // already registered, otherwise edits made through one pointer would be missed through
        // another.
        EXPECT_EQ((*fetched)[0].get(), version.get());
        EXPECT_EQ(context->objectWithID(version->objectID()).get(), version.get());

        version->setValue(QStringLiteral("number"), 7);
        auto extra = context->insertNewObject(QStringLiteral("Version"));
        context->rollback();
        EXPECT_FALSE(context->hasChanges());
        EXPECT_EQ(version->value(QStringLiteral("number")).toInt(), 0);
        // Counts take in unsaved inserts, so this would be 2 if the rollback had left the extra
        // version pending. The number above falls from 7 back to its saved 0.
        EXPECT_EQ(*context->count(FetchRequest::forEntity(QStringLiteral("Version"))), 1);
        EXPECT_FALSE(context->existingObjectWithID(extra->objectID()).has_value());
    });
}

// Objects filled from the same stored row (in several contexts, and the row cache behind them)
// share it until one changes: a change stays with its object, a transient value too, and a to-one
// changed in a parent reaches a child that reads the object afterwards.
TEST_F(GraphTest, ObjectsFilledFromOneStoredRowChangeOnlyThemselves) {
    auto store = openStore();
    ObjectID versionID, firstAlbum, secondAlbum;
    auto writer = Context::makePrivate(store);
    writer->performAndWait([&] {
        auto album = writer->insertNewObject(QStringLiteral("Album"));
        auto other = writer->insertNewObject(QStringLiteral("Album"));
        auto version = writer->insertNewObject(QStringLiteral("Version"));
        version->setValue(QStringLiteral("title"), QStringLiteral("stored"));
        version->setObject(QStringLiteral("album"), album);
        ASSERT_OK(writer->save());
        versionID = version->objectID();
        firstAlbum = album->objectID();
        secondAlbum = other->objectID();
    });
    auto a = Context::makePrivate(store);
    auto b = Context::makePrivate(store);
    // Kept outside the blocks so that the same two objects can be revisited after the other
    // context has changed its own, but they are used inside their own context's blocks.
    ManagedObjectPtr inA, inB;
    a->performAndWait([&] {
        auto found = a->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
        ASSERT_EQ(found->size(), 1u);
        inA = found->front();
        EXPECT_EQ(inA->value(QStringLiteral("title")), QStringLiteral("stored"));
        EXPECT_EQ(inA->value(QStringLiteral("note")), QStringLiteral("none"));
    });
    // Looked up before the change in the first context, but no value is read from it until
    // afterwards. The later read must still give "stored", even though the other object started
    // from the same row.
    b->performAndWait([&] { inB = b->objectWithID(versionID); });
    a->performAndWait([&] {
        inA->setValue(QStringLiteral("title"), QStringLiteral("changed"));
        inA->setValue(QStringLiteral("scratch"), QStringLiteral("kept here"));
        EXPECT_EQ(inA->value(QStringLiteral("title")), QStringLiteral("changed"));
        EXPECT_EQ(inA->value(QStringLiteral("scratch")), QStringLiteral("kept here"));
        EXPECT_EQ(inA->value(QStringLiteral("note")), QStringLiteral("none"));
    });
    b->performAndWait([&] {
        EXPECT_EQ(inB->value(QStringLiteral("title")), QStringLiteral("stored"));
        EXPECT_TRUE(inB->value(QStringLiteral("scratch")).isNull());
        inB->setValue(QStringLiteral("scratch"), QStringLiteral("b's own"));
    });
    // Created after both earlier contexts made their changes, so it would show any title or
    // scratch value that had leaked into the row they share.
    auto c = Context::makePrivate(store);
    c->performAndWait([&] {
        auto version = c->objectWithID(versionID);
        EXPECT_EQ(version->value(QStringLiteral("title")), QStringLiteral("stored"));
        EXPECT_TRUE(version->value(QStringLiteral("scratch")).isNull());
    });

    auto parent = Context::makePrivate(store);
    ManagedObjectPtr inParent; // kept, so that the child reads the parent's object
    parent->performAndWait([&] {
        inParent = parent->objectWithID(versionID);
        // Reading the album first fills the parent's object with the stored link, so the next line
        // changes a loaded value rather than setting one on an empty fault.
        EXPECT_EQ(inParent->objectID(QStringLiteral("album")), firstAlbum);
        inParent->setObject(QStringLiteral("album"), parent->objectWithID(secondAlbum));
    });
    auto child = parent->newPrivateChild();
    child->performAndWait([&] {
        auto version = child->objectWithID(versionID);
        // The parent has not saved, so the second album can come from the parent's object alone;
        // the store still names the first. The title, unchanged in the parent, still reads as
        // stored.
        EXPECT_EQ(version->objectID(QStringLiteral("album")), secondAlbum);
        EXPECT_EQ(version->value(QStringLiteral("title")), QStringLiteral("stored"));
    });
    parent->performAndWait([&] { inParent.reset(); });
}

} // namespace
} // namespace nl::graph::test
