/*
 * Checks two aggregate queries of a context, the maximum of an attribute and the count per
 * destination of a relationship, against a plain fetch of the same objects. Each test first asks a
 * fresh context about saved rows, watching the prepared SQL and the fetch hook to see that no
 * object was filled. It then runs an ordered list of edits in that context and a child of it, and
 * after every step compares the query with the fetched answer in both. The steps build on one
 * another, so neither their order nor the starting numbers can change alone.
 */
#include "GraphFixture.h"
#include "platform/graph/Predicate.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <algorithm>
#include <map>

namespace nl::graph::test {
namespace {

// The largest value by fetching every selected object, for comparison.
QVariant fetchedMaximum(const ContextPtr& context, const FetchRequest& request, const QString& key) {
    // Stays null when no object is selected or none has a value, which is also what the query
    // gives for an empty selection.
    QVariant best;
    auto objects = context->fetch(request);
    EXPECT_OK(objects);
    for (const auto& object : *objects) {
        const QVariant v = object->value(key);
        // Nulls are passed over, as SQL's MAX does.
        if (v.isNull())
            continue;
        // Dates need their own comparison; the rest compare as double, which is exact for the
        // small integers used here.
        const bool larger = v.typeId() == QMetaType::QDateTime ? v.toDateTime() > best.toDateTime()
                                                               : v.toDouble() > best.toDouble();
        // A null best converts to 0, so without the isNull() test a first value of 0 or below
        // would not be taken.
        if (best.isNull() || larger)
            best = v;
    }
    return best;
}

// The starting rows are numbers 0, 1, 4 and 2 under the first master and 9 under the second, so
// the filtered maximum is 4 and the plain one 9. A predicate that was ignored would show at once.
TEST_F(GraphTest, MaximumReadsStoredRowsInSqlAndPendingObjectsInMemory) {
    auto store = openStore();
    int maxPrepared = 0;
    // Installed after the store is open, so statements prepared while opening are not counted.
    store->setPrepareHookForTesting([&](const QString& sql) { maxPrepared += sql.contains("MAX("); });
    auto writer = Context::makePrivate(store);
    // IDs and not objects are carried from one context to another. They are taken before the save
    // and used after it, so the test also needs them to stay the same across a save.
    ObjectID firstMaster, secondMaster;
    writer->performAndWait([&] {
        auto first = writer->insertNewObject("Master");
        auto second = writer->insertNewObject("Master");
        firstMaster = first->objectID(), secondMaster = second->objectID();
        for (int number : {0, 1, 4, 2})
            writer->insertNewObject("Version")->setValue("number", number);
        // Sees the four unsaved inserts. They are fetched into a list before any is changed, and
        // before the fifth version is inserted for the other master.
        const auto all = *writer->fetch(FetchRequest::forEntity("Version"));
        for (const auto& v : all)
            v->setObject("master", first);
        auto other = writer->insertNewObject("Version");
        other->setValue("number", 9);
        other->setObject("master", second);
        // The 123 milliseconds show that the maximum keeps fractions of a second. The other rows
        // have no taken value.
        other->setValue("taken", QDateTime::fromMSecsSinceEpoch(1'600'000'000'123, Qt::UTC));
        ASSERT_OK(writer->save());
    });

    // A fresh context answers from one SELECT MAX without filling any object.
    auto context = Context::makePrivate(store);
    // The child sits on top of context and not on the store, so what it answers has to include the
    // parent's unsaved changes.
    auto child = context->newPrivateChild();
    auto request = FetchRequest::forEntity("Version");
    request.predicate = *Predicate::parse("master == %@", {QVariant::fromValue(firstMaster)});
    // No master is given a path, so the first half holds for all rows here but makes the query go
    // through the relationship; the second half shuts out 9 and, later, 11.
    auto joined = FetchRequest::forEntity("Version");
    joined.predicate = *Predicate::parse("master.path == nil AND number < 9");
    context->performAndWait([&] {
        // The counters are shared by the whole process, so the check below compares with this
        // starting value.
        const int filled = hookCounts().fetched;
        EXPECT_EQ(*context->maximum(request, "number"), QVariant(qint64(4)));
        EXPECT_EQ(*context->maximum(FetchRequest::forEntity("Version"), "number"), QVariant(qint64(9)));
        EXPECT_EQ(context->maximum(FetchRequest::forEntity("Version"), "taken")->toDateTime(),
                  QDateTime::fromMSecsSinceEpoch(1'600'000'000'123, Qt::UTC));
        // No album exists: the result is a success that holds null, not an error.
        EXPECT_TRUE(context->maximum(FetchRequest::forEntity("Album"), "rating")->isNull());
        EXPECT_EQ(hookCounts().fetched, filled);
        // A lower bound only, so the test does not depend on how many statements the three kinds
        // of request share.
        EXPECT_GE(maxPrepared, 1);
        // A string attribute and an unknown key are errors, unlike the empty selection above.
        EXPECT_FALSE(context->maximum(request, "title").has_value());
        EXPECT_FALSE(context->maximum(request, "nothing").has_value());
    });

    // Pending changes in the parent and the child: every step agrees with a full fetch.
    using Step = std::function<void()>;
    // Declared outside the steps, so that the object is still held after the step that inserts it.
    ManagedObjectPtr inserted;
    const std::vector<std::pair<const char*, Step>> steps = {
        {"raise a stored row in the parent",
         [&] {
             // Left unsaved: the row in the store keeps its old number, so SQL alone would miss
             // the 7. The fetch has no sort order here, and the later steps work whichever of the
             // four rows is raised.
             context->performAndWait([&] {
                 auto v = *context->fetch(request);
                 v.front()->setValue("number", 7);
             });
         }},
        {"delete the largest in the child",
         [&] {
             // The parent must still answer 7 after this, while the child falls back to the
             // largest row left, until the child is saved.
             child->performAndWait([&] {
                 const auto found = *child->fetch(request);
                 for (const auto& v : found)
                     if (v->value("number").toInt() == 7)
                         child->deleteObject(v);
             });
         }},
        {"move a row to the other master",
         [&] {
             // Changes what the predicate tests and not the number. The stored row still matches
             // the request in SQL, so the query must leave it out by its pending state.
             child->performAndWait([&] {
                 const auto found = *child->fetch(request);
                 for (const auto& v : found)
                     if (v->value("number").toInt() == 4)
                         v->setObject("master", child->objectWithID(secondMaster));
             });
         }},
        {"insert a larger one",
         [&] {
             // 11 is larger than the second master's 9, so it raises the plain maximum as well as
             // the filtered one, but not the joined one.
             child->performAndWait([&] {
                 inserted = child->insertNewObject("Version");
                 inserted->setValue("number", 11);
                 inserted->setObject("master", child->objectWithID(firstMaster));
             });
         }},
        {"save the child", [&] { child->performAndWait([&] { ASSERT_OK(child->save()); }); }},
        {"save the parent", [&] { context->performAndWait([&] { ASSERT_OK(context->save()); }); }},
    };
    // Six steps, three requests and two contexts give 36 comparisons. The trace names the step
    // when one of them fails.
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        for (const auto& r : {request, joined, FetchRequest::forEntity("Version")}) {
            child->performAndWait(
                [&] { EXPECT_EQ(*child->maximum(r, "number"), fetchedMaximum(child, r, "number")); });
            context->performAndWait(
                [&] { EXPECT_EQ(*context->maximum(r, "number"), fetchedMaximum(context, r, "number")); });
        }
    }
    // A fixed number, in case the query and the fetch were wrong in the same way.
    context->performAndWait([&] { EXPECT_EQ(*context->maximum(request, "number"), QVariant(qint64(11))); });
}

// The counts per destination by fetching every selected object, for comparison.
std::map<ObjectID, std::int64_t> fetchedCounts(const ContextPtr& context, const FetchRequest& request,
                                               const QString& relationship) {
    std::map<ObjectID, std::int64_t> counts;
    auto objects = context->fetch(request);
    EXPECT_OK(objects);
    // Objects without a destination add nothing, and a destination that no selected object points
    // to is absent from the map, not present with 0.
    for (const auto& object : *objects)
        if (const ObjectID destination = object->objectID(relationship))
            ++counts[destination];
    return counts;
}

// Copies the result into an ordered map so that it can be compared with fetchedCounts() by ==. A
// failed query is recorded and gives an empty map.
std::map<ObjectID, std::int64_t> groupedCounts(const ContextPtr& context, const FetchRequest& request,
                                               const QString& relationship) {
    auto counts = context->countByDestination(request, relationship);
    EXPECT_OK(counts);
    return counts ? std::map<ObjectID, std::int64_t>(counts->begin(), counts->end())
                  : std::map<ObjectID, std::int64_t>();
}

TEST_F(GraphTest, CountByDestinationGroupsStoredRowsInSqlAndPendingObjectsInMemory) {
    auto store = openStore();
    int grouped = 0;
    store->setPrepareHookForTesting([&](const QString& sql) { grouped += sql.contains("GROUP BY"); });
    auto writer = Context::makePrivate(store);
    ObjectID firstMaster, secondMaster, album;
    writer->performAndWait([&] {
        auto first = writer->insertNewObject("Master");
        auto second = writer->insertNewObject("Master");
        auto anAlbum = writer->insertNewObject("Album");
        firstMaster = first->objectID(), secondMaster = second->objectID(), album = anAlbum->objectID();
        // Numbers 0, 1, 4 and 2 go to the first master and 9 to the second. The even ones, 0, 4
        // and 2, also go to the album, so the expected counts are 4, 1 and 3.
        for (int number : {0, 1, 4, 2, 9}) {
            auto v = writer->insertNewObject("Version");
            v->setValue("number", number);
            v->setObject("master", number == 9 ? second : first);
            if (number % 2 == 0)
                v->setObject("album", anAlbum);
        }
        // Its number is the default 0, so it is selected by number < 9 too and must not turn up as
        // a group of its own.
        writer->insertNewObject("Version"); // no master
        ASSERT_OK(writer->save());
    });

    // A fresh context answers from one grouped SELECT without filling any object.
    auto context = Context::makePrivate(store);
    auto child = context->newPrivateChild();
    auto local = FetchRequest::forEntity("Version");
    local.predicate = *Predicate::parse("number < 9");
    auto joined = FetchRequest::forEntity("Version");
    joined.predicate = *Predicate::parse("master.path == nil AND number < 9");
    const auto all = FetchRequest::forEntity("Version");
    context->performAndWait([&] {
        const int filled = hookCounts().fetched;
        auto byMaster = *context->countByDestination(all, "master");
        // Two groups for six rows: the version without a master makes none.
        EXPECT_EQ(byMaster.size(), 2u);
        EXPECT_EQ(byMaster[firstMaster], 4);
        EXPECT_EQ(byMaster[secondMaster], 1);
        // The IDs carry the destination entity, yet find the objects of concrete sub-entities.
        EXPECT_EQ((*context->countByDestination(all, "album"))[album], 3);
        EXPECT_EQ((*context->countByDestination(local, "master"))[firstMaster], 4);
        // Nothing to group gives an empty success; the three requests at the end of this block
        // give errors.
        EXPECT_TRUE(context->countByDestination(FetchRequest::forEntity("Folder"), "parent")->empty());
        EXPECT_EQ(hookCounts().fetched, filled);
        EXPECT_GE(grouped, 1);
        EXPECT_FALSE(context->countByDestination(all, "tags").has_value()); // to-many
        EXPECT_FALSE(context->countByDestination(all, "nothing").has_value());
        EXPECT_FALSE(context->countByDestination(FetchRequest::forEntity("Nothing"), "master").has_value());
    });

    // Pending changes in the parent and the child: every step agrees with a full fetch.
    using Step = std::function<void()>;
    // Say the first step moves row 0. The first master then has 1, 4 and 2, loses 4 by clearing
    // and 2 by deletion, and gains 3, which leaves the two versions of the last check.
    const std::vector<std::pair<const char*, Step>> steps = {
        {"move a stored row in the parent",
         [&] {
             context->performAndWait([&] {
                 auto found = *context->fetch(local);
                 // The last check's count of 2 holds if this first result is row 0 or 1. Moving 2
                 // or 4 instead would leave three versions, because a later step takes that same
                 // row away.
                 found.front()->setObject("master", context->objectWithID(secondMaster));
             });
         }},
        {"clear a destination in the child",
         [&] {
             // The stored row still names its master, so grouping in SQL alone would count it.
             child->performAndWait([&] {
                 const auto found = *child->fetch(all);
                 for (const auto& v : found)
                     if (v->value("number").toInt() == 4)
                         v->setObject("master", nullptr);
             });
         }},
        {"delete one in the child",
         [&] {
             child->performAndWait([&] {
                 const auto found = *child->fetch(all);
                 for (const auto& v : found)
                     if (v->value("number").toInt() == 2)
                         child->deleteObject(v);
                 child->processPendingChanges();
             });
         }},
        {"insert one in the child",
         [&] {
             child->performAndWait([&] {
                 auto v = child->insertNewObject("Version");
                 v->setValue("number", 3);
                 v->setObject("master", child->objectWithID(firstMaster));
                 v->setObject("album", child->objectWithID(album));
             });
         }},
        {"save the child", [&] { child->performAndWait([&] { ASSERT_OK(child->save()); }); }},
        {"delete a master in the parent (its versions go with it)",
         [&] {
             // By now the parent has the child's saved changes. The cascade on Master.versions
             // takes row 9 and the row moved in the first step.
             context->performAndWait([&] {
                 context->deleteObject(context->objectWithID(secondMaster));
                 context->processPendingChanges();
             });
         }},
        {"save the parent", [&] { context->performAndWait([&] { ASSERT_OK(context->save()); }); }},
    };
    // Both relationships are compared for each request, since an edit to one must leave the counts
    // of the other right: clearing a master, say, keeps the album.
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        for (const auto& r : {all, local, joined})
            for (const QString relationship : {"master", "album"}) {
                SCOPED_TRACE(relationship.toStdString());
                child->performAndWait([&] {
                    EXPECT_EQ(groupedCounts(child, r, relationship), fetchedCounts(child, r, relationship));
                });
                context->performAndWait([&] {
                    EXPECT_EQ(groupedCounts(context, r, relationship),
                              fetchedCounts(context, r, relationship));
                });
            }
    }
    // The second master must be missing entirely, not listed with a count of 0.
    context->performAndWait([&] {
        EXPECT_EQ(groupedCounts(context, all, "master"),
                  (std::map<ObjectID, std::int64_t>{{firstMaster, 2}}));
    });
}

} // namespace
} // namespace nl::graph::test
