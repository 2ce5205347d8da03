#include "GraphFixture.h"
#include "platform/graph/Predicate.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <algorithm>

namespace nl::graph::test {
namespace {

// The largest value by fetching every selected object, for comparison.
QVariant fetchedMaximum(const ContextPtr& context, const FetchRequest& request, const QString& key) {
    QVariant best;
    auto objects = context->fetch(request);
    EXPECT_OK(objects);
    for (const auto& object : *objects) {
        const QVariant v = object->value(key);
        if (v.isNull())
            continue;
        const bool larger = v.typeId() == QMetaType::QDateTime ? v.toDateTime() > best.toDateTime()
                                                               : v.toDouble() > best.toDouble();
        if (best.isNull() || larger)
            best = v;
    }
    return best;
}

TEST_F(GraphTest, MaximumReadsStoredRowsInSqlAndPendingObjectsInMemory) {
    auto store = openStore();
    int maxPrepared = 0;
    store->setPrepareHookForTesting([&](const QString& sql) { maxPrepared += sql.contains("MAX("); });
    auto writer = Context::makePrivate(store);
    ObjectID firstMaster, secondMaster;
    writer->performAndWait([&] {
        auto first = writer->insertNewObject("Master");
        auto second = writer->insertNewObject("Master");
        firstMaster = first->objectID(), secondMaster = second->objectID();
        for (int number : {0, 1, 4, 2})
            writer->insertNewObject("Version")->setValue("number", number);
        const auto all = *writer->fetch(FetchRequest::forEntity("Version"));
        for (const auto& v : all)
            v->setObject("master", first);
        auto other = writer->insertNewObject("Version");
        other->setValue("number", 9);
        other->setObject("master", second);
        other->setValue("taken", QDateTime::fromMSecsSinceEpoch(1'600'000'000'123, Qt::UTC));
        ASSERT_OK(writer->save());
    });

    // A fresh context answers from one SELECT MAX without filling any object.
    auto context = Context::makePrivate(store);
    auto child = context->newPrivateChild();
    auto request = FetchRequest::forEntity("Version");
    request.predicate = *Predicate::parse("master == %@", {QVariant::fromValue(firstMaster)});
    auto joined = FetchRequest::forEntity("Version");
    joined.predicate = *Predicate::parse("master.path == nil AND number < 9");
    context->performAndWait([&] {
        const int filled = hookCounts().fetched;
        EXPECT_EQ(*context->maximum(request, "number"), QVariant(qint64(4)));
        EXPECT_EQ(*context->maximum(FetchRequest::forEntity("Version"), "number"), QVariant(qint64(9)));
        EXPECT_EQ(context->maximum(FetchRequest::forEntity("Version"), "taken")->toDateTime(),
                  QDateTime::fromMSecsSinceEpoch(1'600'000'000'123, Qt::UTC));
        EXPECT_TRUE(context->maximum(FetchRequest::forEntity("Album"), "rating")->isNull());
        EXPECT_EQ(hookCounts().fetched, filled);
        EXPECT_GE(maxPrepared, 1);
        EXPECT_FALSE(context->maximum(request, "title").has_value());
        EXPECT_FALSE(context->maximum(request, "nothing").has_value());
    });

    // Pending changes in the parent and the child: every step agrees with a full fetch.
    using Step = std::function<void()>;
    ManagedObjectPtr inserted;
    const std::vector<std::pair<const char*, Step>> steps = {
        {"raise a stored row in the parent",
         [&] {
             context->performAndWait([&] {
                 auto v = *context->fetch(request);
                 v.front()->setValue("number", 7);
             });
         }},
        {"delete the largest in the child",
         [&] {
             child->performAndWait([&] {
                 const auto found = *child->fetch(request);
                 for (const auto& v : found)
                     if (v->value("number").toInt() == 7)
                         child->deleteObject(v);
             });
         }},
        {"move a row to the other master",
         [&] {
             child->performAndWait([&] {
                 const auto found = *child->fetch(request);
                 for (const auto& v : found)
                     if (v->value("number").toInt() == 4)
                         v->setObject("master", child->objectWithID(secondMaster));
             });
         }},
        {"insert a larger one",
         [&] {
             child->performAndWait([&] {
                 inserted = child->insertNewObject("Version");
                 inserted->setValue("number", 11);
                 inserted->setObject("master", child->objectWithID(firstMaster));
             });
         }},
        {"save the child", [&] { child->performAndWait([&] { ASSERT_OK(child->save()); }); }},
        {"save the parent", [&] { context->performAndWait([&] { ASSERT_OK(context->save()); }); }},
    };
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
    context->performAndWait([&] { EXPECT_EQ(*context->maximum(request, "number"), QVariant(qint64(11))); });
}

} // namespace
} // namespace nl::graph::test
