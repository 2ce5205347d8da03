// Saving a root context through a snapshot written off its queue: changes made while the
// snapshot is being written are kept for the next save, a failed write leaves every change
// pending, and the store never holds anything but whole snapshots.

#include "GraphFixture.h"
#include "platform/graph/Predicate.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <thread>

#include <QProcess>
#include <QStandardPaths>

namespace nl::graph::test {
namespace {

// Every version, master and tag as text, in a stable order: what a context shows.
QStringList describe(const ContextPtr& context) {
    QStringList lines;
    // The objects are read inside performAndWait, and the closure fills the outer list by
    // reference. The list is complete on return because the call blocks until the closure ends.
    context->performAndWait([&] {
        auto request = FetchRequest::forEntity(QStringLiteral("Version"));
        // Sorting by number keeps the text independent of insertion order. It also makes the first
        // line the version with the lowest number, which the last test relies on when it reads
        // index 0.
        request.sortDescriptors = {{QStringLiteral("number")}};
        auto versions = context->fetch(request);
        EXPECT_OK(versions);
        for (const auto& v : *versions) {
            QStringList tags;
            for (const auto& tag : v->objects(QStringLiteral("tags")))
                tags << tag->value(QStringLiteral("name")).toString();
            // No order is assumed for a to-many relationship, so the names are sorted. Without
            // this, two equal sets of tags could compare as different.
            tags.sort();
            // A version without a master shows "-", so a lost relationship appears as a text
            // difference instead of a null dereference.
            const auto master = v->object(QStringLiteral("master"));
            lines << QStringLiteral("version %1 '%2' weight %3 master %4 tags %5")
                         .arg(v->value(QStringLiteral("number")).toInt())
                         .arg(v->value(QStringLiteral("title")).toString())
                         .arg(v->value(QStringLiteral("weight")).toDouble())
                         .arg(master ? master->value(QStringLiteral("path")).toString() : QStringLiteral("-"))
                         .arg(tags.join(u','));
        }
        // These fetches have no sort descriptors, so their lines are sorted together below and
        // appended after the versions. An object held twice would show as two equal lines.
        QStringList others;
        for (const QString& entity : {QStringLiteral("Master"), QStringLiteral("Tag")}) {
            auto objects = context->fetch(FetchRequest::forEntity(entity));
            EXPECT_OK(objects);
            for (const auto& o : *objects)
                others << entity + u' ' +
                              o->value(entity == QLatin1String("Master") ? QStringLiteral("path")
                                                                         : QStringLiteral("name"))
                                  .toString();
        }
        others.sort();
        lines << others;
    });
    return lines;
}

// What the store file holds, read by a context of its own.
QStringList stored(const std::shared_ptr<Store>& store) {
    // The new context has no pending changes of its own, so edits still unsaved in the tested
    // context cannot leak into the result.
    return describe(Context::makePrivate(store));
}

// Fetches directly, without entering the context's queue, so call it from inside performAndWait as
// the tests do. The result is null when the fetch fails or finds nothing. The edits below use it
// unchecked, so the version they name must exist by then, saved or still pending.
ManagedObjectPtr versionNumbered(const ContextPtr& context, int number) {
    auto request = FetchRequest::forEntity(QStringLiteral("Version"));
    request.predicate = *Predicate::parse(QStringLiteral("number == %1").arg(number));
    auto found = context->fetch(request);
    EXPECT_OK(found);
    return found && !found->empty() ? found->front() : nullptr;
}

ManagedObjectPtr named(const ContextPtr& context, const QString& entity, const QString& key,
                       const QString& value) {
    auto request = FetchRequest::forEntity(entity);
    // The key becomes part of the predicate text, while the value travels as an argument. For the
    // key "path", arg() yields "path == %@" and leaves the %@ for the predicate parser, so the
    // value needs no quoting.
    request.predicate = *Predicate::parse(QStringLiteral("%1 == %@").arg(key), {QVariant(value)});
    auto found = context->fetch(request);
    EXPECT_OK(found);
    return found && !found->empty() ? found->front() : nullptr;
}

// Saved first: versions 1 to 3 of master "m1" (version 1 tagged "a"), master "m2", tags "a"
// and "b".
void fillSaved(const ContextPtr& context) {
    context->performAndWait([&] {
        auto m1 = context->insertNewObject(QStringLiteral("Master"));
        m1->setValue(QStringLiteral("path"), QStringLiteral("m1"));
        context->insertNewObject(QStringLiteral("Master"))
            ->setValue(QStringLiteral("path"), QStringLiteral("m2"));
        auto a = context->insertNewObject(QStringLiteral("Tag"));
        a->setValue(QStringLiteral("name"), QStringLiteral("a"));
        context->insertNewObject(QStringLiteral("Tag"))
            ->setValue(QStringLiteral("name"), QStringLiteral("b"));
        // Title and weight are left unset, so these versions start with the model's own values.
        for (int number = 1; number <= 3; ++number) {
            auto v = context->insertNewObject(QStringLiteral("Version"));
            v->setValue(QStringLiteral("number"), number);
            v->setObject(QStringLiteral("master"), m1);
            if (number == 1)
                v->addObject(QStringLiteral("tags"), a);
        }
        ASSERT_OK(context->save());
    });
}

using Edit = std::function<void(const ContextPtr&)>;

// Makes an edit to run later. The lambda captures by value because the arguments are long gone
// when a test runs it, and it looks the version up on each run, so one edit serves many contexts
// and stores.
Edit setTitle(int number, const QString& title) {
    return [=](const ContextPtr& c) { versionNumbered(c, number)->setValue(QStringLiteral("title"), title); };
}
Edit setWeight(int number, double weight) {
    return
        [=](const ContextPtr& c) { versionNumbered(c, number)->setValue(QStringLiteral("weight"), weight); };
}
Edit insertVersion(int number, const QString& title = {}) {
    return [=](const ContextPtr& c) {
        auto v = c->insertNewObject(QStringLiteral("Version"));
        v->setValue(QStringLiteral("number"), number);
        v->setValue(QStringLiteral("title"), title);
        // New versions hang on "m2", which no case deletes, so an insert still finds its master
        // after "m1" is gone.
        v->setObject(QStringLiteral("master"),
                     named(c, QStringLiteral("Master"), QStringLiteral("path"), QStringLiteral("m2")));
    };
}
Edit deleteVersion(int number) {
    return [=](const ContextPtr& c) {
        c->deleteObject(versionNumbered(c, number));
        c->processPendingChanges();
    };
}
Edit setMaster(int number, const QString& path) {
    return [=](const ContextPtr& c) {
        versionNumbered(c, number)->setObject(
            QStringLiteral("master"), named(c, QStringLiteral("Master"), QStringLiteral("path"), path));
    };
}
// Adds or removes one tag by changing the version's relationship; the Tag object itself stays, so
// "a" and "b" can be looked up again by a later edit.
Edit tag(int number, const QString& name, bool add) {
    return [=](const ContextPtr& c) {
        auto t = named(c, QStringLiteral("Tag"), QStringLiteral("name"), name);
        if (add)
            versionNumbered(c, number)->addObject(QStringLiteral("tags"), t);
        else
            versionNumbered(c, number)->removeObject(QStringLiteral("tags"), t);
    };
}
// After fillSaved, "m1" is the master of versions 1 to 3, so deleting it affects those versions as
// well as its own row.
Edit deleteMaster(const QString& path) {
    return [=](const ContextPtr& c) {
        c->deleteObject(named(c, QStringLiteral("Master"), QStringLiteral("path"), path));
        c->processPendingChanges();
    };
}
// Runs the two edits in the given order on the same context, copying both into the new lambda.
Edit both(Edit first, Edit second) {
    return [=](const ContextPtr& c) {
        first(c);
        second(c);
    };
}

struct Case {
    const char* name;
    Edit before; // in the snapshot
    Edit during; // while it is written
};

// Built once, on the first call, and shared by both tests that loop over it. The edits keep no
// state between runs, so a case can be repeated on a fresh store.
const std::vector<Case>& cases() {
    // Several cases end where the saved data began. Version 3 goes from m1 to m2 in the snapshot
    // and back to m1 during the write: nothing differs from the first save, yet once the snapshot
    // is stored the next save must still write m1. Likewise version 7 may already have a row by
    // the time its deletion is saved.
    static const std::vector<Case> all = {
        {"the same value again", setTitle(1, "x"), setTitle(1, "y")},
        {"another value of the same object", setTitle(1, "x"), setWeight(1, 2.5)},
        {"an inserted object changes", insertVersion(7, "new"), both(setTitle(7, "newer"), setWeight(7, 3))},
        {"an inserted object goes", insertVersion(7), deleteVersion(7)},
        {"an inserted object gets a tag", insertVersion(7), tag(7, "b", true)},
        {"a change and a delete", setTitle(2, "x"), deleteVersion(2)},
        {"a to-one relationship twice", setMaster(3, "m2"), setMaster(3, "m1")},
        {"a tag added, then removed", tag(2, "b", true), tag(2, "b", false)},
        {"a tag removed, then added", tag(1, "a", false), tag(1, "a", true)},
        {"a tag removed, another added", tag(1, "a", false), tag(1, "b", true)},
        {"an object only during", setTitle(1, "x"), insertVersion(8, "later")},
        {"a cascade during", setWeight(2, 4), deleteMaster("m1")},
        {"a cascade before, an insert during", deleteMaster("m1"), insertVersion(9)},
    };
    return all;
}

// Runs each case in both orders, each time on a store of its own. The order of steps is edit, take
// the snapshot, edit again and write (either one first), finish the snapshot, then save the rest.
TEST_F(GraphTest, ChangesMadeWhileASnapshotIsWrittenAreSavedNext) {
    int round = 0;
    for (const Case& test : cases()) {
        // The snapshot written before or after the changes made meanwhile: both happen.
        for (const bool writeFirst : {false, true}) {
            SCOPED_TRACE(std::string(test.name) + (writeFirst ? ", written first" : ", changed first"));
            auto store = openStore(QStringLiteral("store%1").arg(++round));
            auto context = Context::makePrivate(store);
            fillSaved(context);
            std::shared_ptr<SaveSnapshot> snapshot;
            QStringList atSnapshot;
            // The edit and the snapshot share one closure, so the snapshot holds just the "before"
            // changes.
            context->performAndWait([&] {
                test.before(context);
                auto taken = context->snapshotChanges();
                ASSERT_OK(taken);
                snapshot = *taken;
            });
            // An ASSERT inside the closure leaves only the closure, so the test itself must stop
            // here before it uses a null snapshot.
            ASSERT_NE(snapshot, nullptr);
            // Taken before the "during" edit: this is the saved data plus the snapshot's changes,
            // which the store must show once the snapshot is written.
            atSnapshot = describe(context);
            auto write = [&] {
                // The write runs on a thread other than the context's queue. Joining at once fixes
                // the order, so "meanwhile" means between taking and finishing the snapshot, not
                // truly at the same moment.
                std::thread writer([&] { EXPECT_OK(snapshot->write()); });
                writer.join();
            };
            if (writeFirst)
                write();
            context->performAndWait([&] { test.during(context); });
            const QStringList afterChanges = describe(context);
            if (!writeFirst)
                write();
            // The store holds the snapshot, the context still everything.
            EXPECT_EQ(stored(store), atSnapshot);
            EXPECT_EQ(describe(context), afterChanges);
            context->performAndWait([&] {
                // Writing alone does not settle the snapshot. The context learns the outcome here,
                // on its own queue, and what it shows must stay the same.
                context->finishSnapshot(snapshot);
                EXPECT_FALSE(context->hasSnapshotInFlight());
            });
            EXPECT_EQ(describe(context), afterChanges);
            // The rest goes through an ordinary save, or through the next snapshot.
            context->performAndWait([&] {
                if (writeFirst) {
                    ASSERT_OK(context->save());
                    return;
                }
                auto next = context->snapshotChanges();
                ASSERT_OK(next);
                // Null would mean that nothing was pending, so this also checks that the "during"
                // edit survived finishing the snapshot.
                ASSERT_NE(*next, nullptr);
                EXPECT_OK((*next)->write());
                context->finishSnapshot(*next);
            });
            EXPECT_EQ(stored(store), afterChanges);
            context->performAndWait([&] { EXPECT_FALSE(context->hasChanges()); });
        }
    }
}

// The store refuses a version titled "refused" (a trigger made through another connection).
bool refuseTitle(const QString& storePath) {
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty())
        return false;
    QProcess process;
    // Arguments go to the program as a list, so the path needs no shell quoting. In SQLite,
    // RAISE(ABORT) undoes only the failing statement and keeps the transaction open, so a clean
    // store afterwards depends on the snapshot's write rolling back its earlier statements too.
    process.start(
        sqlite,
        {storePath, QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON \"Version\" WHEN "
                                   "NEW.\"title\" = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END; "
                                   "CREATE TRIGGER refuse_update BEFORE UPDATE ON \"Version\" WHEN "
                                   "NEW.\"title\" = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END;")});
    return process.waitForFinished(30000) && process.exitCode() == 0;
}

TEST_F(GraphTest, AFailedSnapshotLeavesItsChangesAndTheLaterOnesPending) {
    int round = 0;
    for (const Case& test : cases()) {
        SCOPED_TRACE(test.name);
        const QString name = QStringLiteral("refusing%1").arg(++round);
        auto store = openStore(name);
        auto context = Context::makePrivate(store);
        fillSaved(context);
        // The triggers need the Version table, so they are added once the store exists and is
        // filled. They stay in the file for the rest of the round.
        if (!refuseTitle(storePath(name)))
            GTEST_SKIP() << "needs the sqlite3 program";
        const QStringList saved = stored(store);
        std::shared_ptr<SaveSnapshot> snapshot;
        // Version 99's title makes the whole snapshot fail.
        context->performAndWait([&] {
            test.before(context);
            insertVersion(99, QStringLiteral("refused"))(context);
            snapshot = *context->snapshotChanges();
        });
        ASSERT_NE(snapshot, nullptr);
        context->performAndWait([&] { test.during(context); });
        EXPECT_FALSE(snapshot->write().has_value());
        EXPECT_EQ(stored(store), saved) << "a failed snapshot wrote something";
        context->performAndWait([&] {
            context->finishSnapshot(snapshot);
            // The triggers would refuse "refused" again, so version 99 gets another title before
            // the retry. Finding it here also shows that the failed insert is still pending.
            setTitle(99, QStringLiteral("fine"))(context);
        });
        // Expected are the "before" edit, version 99 with its new title and the "during" edit,
        // which one ordinary save must now store together.
        const QStringList expected = describe(context);
        context->performAndWait([&] { ASSERT_OK(context->save()); });
        EXPECT_EQ(stored(store), expected);
    }
}

// save() and rollback() while a snapshot is in flight write it first; a second snapshot waits
// for the first.
TEST_F(GraphTest, SaveRollbackAndTheNextSnapshotSettleTheSnapshotInFlight) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    fillSaved(context);
    int didSave = 0;
    context->performAndWait([&] {
        // Counts saves as the context announces them; a snapshot that gets settled counts as one,
        // just like an ordinary save.
        context->addObserver(ContextEvent::DidSave, [&](const Changeset&) { ++didSave; });
        setTitle(1, QStringLiteral("one"))(context);
        auto first = *context->snapshotChanges();
        setTitle(2, QStringLiteral("two"))(context);
        // Nothing here calls write() on the first snapshot, so taking the second one must write
        // and finish it. That gives the first DidSave, while the second snapshot is still in
        // flight.
        auto second = *context->snapshotChanges();
        EXPECT_TRUE(first->isWritten()) << "the second snapshot did not settle the first";
        EXPECT_EQ(didSave, 1);
        setTitle(3, QStringLiteral("three"))(context);
        // Adds two to the count: the second snapshot is settled first, then title "three" is
        // saved, taking it from 1 to 3.
        ASSERT_OK(context->save());
        EXPECT_TRUE(second->isWritten());
        EXPECT_EQ(didSave, 3);
        context->finishSnapshot(second); // nothing: already finished
        EXPECT_EQ(didSave, 3);
        setTitle(1, QStringLiteral("uno"))(context);
        auto third = *context->snapshotChanges();
        setTitle(2, QStringLiteral("dos"))(context);
        // The third snapshot, holding "uno", is written before the rollback, so that title stays.
        // "dos" came after the snapshot and is dropped, which returns version 2 to "two".
        context->rollback();
        EXPECT_TRUE(third->isWritten());
        EXPECT_EQ(versionNumbered(context, 1)->value(QStringLiteral("title")).toString(),
                  QStringLiteral("uno"));
        EXPECT_EQ(versionNumbered(context, 2)->value(QStringLiteral("title")).toString(),
                  QStringLiteral("two"));
        EXPECT_EQ(*context->snapshotChanges(), nullptr) << "nothing is pending";
    });
    // Index 0 is version 1. Its title comes from the third snapshot, its master and tag from
    // fillSaved; no edit here sets a weight, so 1 is what a new version starts with.
    EXPECT_EQ(stored(store)[0], QStringLiteral("version 1 'uno' weight 1 master m1 tags a"));
}

} // namespace
} // namespace nl::graph::test
