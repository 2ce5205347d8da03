/*
 * Checks the graph store from model rules up to nested contexts, running against real store files
 * and, where the sqlite3 program exists, reading those files back from outside the library. Most
 * tests follow one path: open a store, insert and save through one context, then read through
 * another context or a reopened store, so that the answers don't come from the objects that were
 * written. Object IDs carry identity between those contexts, while the objects themselves are
 * touched inside performAndWait of the context that owns them. Expected counts and orders are
 * worked out by hand or recomputed from visible values.
 */
#include "GraphFixture.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>

namespace nl::graph::test {
namespace {

// Runs the sqlite3 program on a store file; empty when the program is missing.
std::optional<QString> sqliteProgram(const QString& path, const QString& sql) {
    // Looked up on the PATH at each call. The missing program gives nullopt, so callers can leave
    // out the raw file checks instead of failing on machines without it.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (program.isEmpty())
        return std::nullopt;
    QProcess process;
    // Path and SQL go as separate arguments with no shell between, so the double quotes around
    // table and column names reach sqlite3 unchanged.
    process.start(program, {path, sql});
    // A timeout or a non-zero exit becomes ordinary text starting with "failed: ". It can't match
    // an expected result, so the caller's comparison fails and prints what sqlite3 said.
    if (!process.waitForFinished(60'000) || process.exitCode() != 0)
        return QString::fromUtf8(process.readAllStandardError()).prepend(QStringLiteral("failed: "));
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Each case builds a model with one fault, and finalize() must refuse it with invalidModel. The
// builders themselves report nothing here; names, parents, inverses and indexes are judged
// together once the whole model is known, so entities may refer to others added later.
TEST(GraphModel, RefusesModelsWithBadNamesOrUnresolvedLinks) {
    // The mentions text is searched for inside the error's description, so rewording a message in
    // the model code can fail a case even when the refusal is right.
    struct Case {
        const char* what;
        std::function<void(Model&)> build;
        const char* mentions;
    };
    const Case cases[] = {
        {"entity name with a quote", [](Model& m) { m.addEntity(QStringLiteral("Bad\"Name")); },
         "entity name"},
        {"reserved column name",
         [](Model& m) {
             // The store's tables use pk as a column of their own, as the raw query on Node
             // further down shows, so an attribute can't take that name.
             m.addEntity(QStringLiteral("A")).addAttribute(QStringLiteral("pk"), AttributeType::String);
         },
         "attribute \"pk\""},
        {"store prefix", [](Model& m) { m.addEntity(QStringLiteral("nl_metadata")); }, "entity name"},
        {"attribute repeated in a sub-entity",
         [](Model& m) {
             m.addEntity(QStringLiteral("A")).addAttribute(QStringLiteral("x"), AttributeType::String);
             // The sub-entity inherits x from A, and a tree of entities shares one table. A second
             // x is refused even though its type differs from the first.
             m.addEntity(QStringLiteral("B"))
                 .setParent(QStringLiteral("A"))
                 .addAttribute(QStringLiteral("x"), AttributeType::Integer32);
         },
         "attribute \"x\""},
        {"unknown parent", [](Model& m) { m.addEntity(QStringLiteral("A")).setParent(QStringLiteral("Z")); },
         "parent \"Z\""},
        {"inheritance cycle",
         [](Model& m) {
             // A names a parent that doesn't exist yet at this point. Both links resolve by the
             // time finalize() runs, which leaves the loop A to B to A as the fault.
             m.addEntity(QStringLiteral("A")).setParent(QStringLiteral("B"));
             m.addEntity(QStringLiteral("B")).setParent(QStringLiteral("A"));
         },
         "cycle"},
        {"missing inverse",
         [](Model& m) {
             m.addEntity(QStringLiteral("A"))
                 .addRelationship(QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a"));
             // B exists, so the destination resolves; what it lacks is the relationship "a" that A
             // names as the inverse.
             m.addEntity(QStringLiteral("B"));
         },
         "inverse \"a\""},
        {"index on a transient attribute",
         [](Model& m) {
             // Transient values aren't stored, so an index on one would have nothing in the file
             // to cover.
             m.addEntity(QStringLiteral("A"))
                 .addAttribute(QStringLiteral("t"), AttributeType::String, {.transient = true})
                 .addIndex({QStringLiteral("t")});
         },
         "index"},
        {"index on a to-many relationship",
         [](Model& m) {
             m.addEntity(QStringLiteral("A"))
                 .addRelationship(QStringLiteral("bs"), QStringLiteral("B"), QStringLiteral("a"),
                                  {.toMany = true})
                 .addIndex({QStringLiteral("bs")});
             // The inverse is declared properly so that the index on the to-many side is the one
             // thing left to refuse.
             m.addEntity(QStringLiteral("B"))
                 .addRelationship(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("bs"));
         },
         "index"},
        {"index on an unknown column",
         [](Model& m) {
             m.addEntity(QStringLiteral("A")).addIndex({QStringLiteral("entity"), QStringLiteral("pk")});
         },
         "index"},
        {"default of the wrong type",
         [](Model& m) {
             // A 16-bit signed integer ends at 32767, so a default of 70000 can't be held by the
             // attribute.
             m.addEntity(QStringLiteral("A"))
                 .addAttribute(QStringLiteral("n"), AttributeType::Integer16, {.defaultValue = 70000});
         },
         "default value"},
    };
    for (const Case& c : cases) {
        // A new model for each case keeps entities such as "A" from colliding with those of the
        // case before.
        Model model(1);
        c.build(model);
        auto result = model.finalize();
        // Must stop the test on failure: the next lines read error(), which a successful result
        // doesn't have.
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().code(), GraphError::invalidModel) << c.what;
        EXPECT_TRUE(result.error().localizedDescription().contains(QLatin1String(c.mentions)))
            << c.what << ": " << result.error().localizedDescription().toStdString();
    }
}

// Comparing the JSON of both models covers the whole description at once. The lookups after it
// check what is derived rather than written out: the root of a tree, property indexes and kind
// names.
TEST(GraphModel, DescriptionRoundTripsThroughJson) {
    auto model = testModel();
    auto rebuilt = Model::fromDescription(model->description());
    ASSERT_OK(rebuilt) << rebuilt.error().debugDescription().toStdString();
    EXPECT_EQ((*rebuilt)->descriptionJson(), model->descriptionJson());
    const EntityDescription* album = (*rebuilt)->entity(QStringLiteral("Album"));
    ASSERT_NE(album, nullptr);
    EXPECT_EQ(album->root()->name(), QStringLiteral("Node"));
    // Inherited properties keep their index in every entity of the tree.
    EXPECT_EQ(album->attributeIndex(QStringLiteral("name")),
              (*rebuilt)->entity(QStringLiteral("Node"))->attributeIndex(QStringLiteral("name")));
    // The kind names of an entity cover its whole subtree, starting with itself. Folder sits under
    // Node and Album under Folder, hence three names here.
    EXPECT_EQ(model->entity(QStringLiteral("Node"))->kindNames(),
              (QStringList{QStringLiteral("Node"), QStringLiteral("Folder"), QStringLiteral("Album")}));
}

// Writes one Version, lets the store and context go out of scope, then opens the file again. The
// second half therefore reads values from the file and not from objects or rows kept in memory.
TEST_F(GraphTest, EveryAttributeTypeSurvivesARoundTripThroughTheFile) {
    // The trailing 456 milliseconds matter: storage in whole seconds would lose them and fail the
    // comparison.
    const QDateTime taken = QDateTime::fromMSecsSinceEpoch(1'700'000'123'456, Qt::UTC);
    // The array has 25 bytes with its terminator, so 24 go into the blob. Without the explicit
    // length QByteArray would stop at the leading NUL and the case would test an empty value.
    static constexpr char bytes[] = "\x00\x01\xfe\xff zero and high bytes";
    const QByteArray blob(bytes, sizeof bytes - 1); // the NUL at the start included, not the last
    // Holds both kinds of quote, a statement end and a comment start, so it comes back intact only
    // if values are kept apart from the SQL text. The accented letters check the encoding on the
    // same trip.
    const QString hostile =
        QString::fromUtf8(u8"\u00dcn\u00efc\u00f6d\u00e9 \"quoted\" '); DROP TABLE \"Version\"; --");
    struct Case {
        const char* key;
        QVariant value;
        QVariant expected;
    };
    // Integers sit at the edge of their range: the 32-bit minimum is written as a difference
    // because 2147483648 doesn't fit an int. The sum 0.1 + 0.2 differs from 0.3 in its last bits,
    // so a rounded double would show.
    const Case cases[] = {
        {"title", hostile, hostile},
        {"number", -2147483647 - 1, qint64(std::numeric_limits<qint32>::min())},
        {"size", std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()},
        {"weight", 0.1 + 0.2, 0.1 + 0.2},
        {"data", blob, blob},
        // A local time with sub-millisecond precision lost nothing worth keeping: equal after the trip.
        {"taken", taken.toLocalTime(), taken},
        {"flag", true, true},
    };
    // Declared outside the block because its key is needed to find the object after the first
    // store is gone.
    ObjectID id;
    {
        auto store = openStore();
        auto context = Context::makePrivate(store);
        context->performAndWait([&] {
            auto version = context->insertNewObject(QStringLiteral("Version"));
            for (const Case& c : cases)
                version->setValue(QLatin1String(c.key), c.value);
            version->setValue(QStringLiteral("scratch"), QStringLiteral("transient"));
            // Taken before the save on purpose. The same ID must count as temporary now and as
            // permanent after save(), and its key is what the lookup in the reopened store uses.
            id = version->objectID();
            EXPECT_TRUE(context->isTemporaryID(id));
            ASSERT_OK(context->save());
            EXPECT_FALSE(context->isTemporaryID(id));
        });
    }
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        // The ID is rebuilt with the entity from the reopened store's model, since the old ID
        // refers to the model of the first store. Only the key is carried over.
        auto version = context->existingObjectWithID(
            ObjectID(store->model()->entity(QStringLiteral("Version")), id.key()));
        ASSERT_OK(version);
        for (const Case& c : cases) {
            EXPECT_EQ((*version)->value(QLatin1String(c.key)), c.expected) << c.key;
        }
        EXPECT_TRUE((*version)->value(QStringLiteral("scratch")).isNull())
            << "transient values are never stored";
        // The test never sets note, so this text has to come from somewhere other than an assigned
        // value.
        EXPECT_EQ((*version)->value(QStringLiteral("note")).toString(), QStringLiteral("none"));
    });
    // Dates are INTEGER milliseconds in the file.
    if (auto out = sqliteProgram(storePath(),
                                 QStringLiteral("SELECT typeof(\"taken\"), \"taken\" FROM \"Version\""))) {
        EXPECT_EQ(*out, QStringLiteral("integer|1700000123456"));
    }
}

// A refused value leaves the attribute as it was and logs one message; setValue itself returns
// nothing to check. The three bad values are 2 to the power 40 for a 32-bit attribute, a number
// with a fraction, and text that is no date.
TEST_F(GraphTest, RefusesValuesThatDoNotFitTheirAttribute) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        auto version = context->insertNewObject(QStringLiteral("Version"));
        // Must exist before the first refused value, because the count of three below relies on
        // catching each message.
        devlog::ScopedCapture capture;
        version->setValue(QStringLiteral("number"), qint64(1) << 40);
        version->setValue(QStringLiteral("number"), 2.5);
        version->setValue(QStringLiteral("taken"), QStringLiteral("not a date"));
        EXPECT_EQ(version->value(QStringLiteral("number")).toLongLong(), 0);
        EXPECT_TRUE(version->value(QStringLiteral("taken")).isNull());
        EXPECT_EQ(capture.messages().size(), 3);
        // Null is accepted where the bad values were not: it clears the attribute instead of being
        // refused.
        version->setValue(QStringLiteral("number"), QVariant());
        EXPECT_TRUE(version->value(QStringLiteral("number")).isNull());
    });
}

TEST_F(GraphTest, StoreIsOneWalFilePerTreeWithMetadataReadableWithoutTheModel) {
    {
        auto store = openStore();
        store->setMetadataValue(QStringLiteral("creatorVersion"), QStringLiteral("2.1.3"));
        auto context = Context::makePrivate(store);
        context->performAndWait([&] {
            context->insertNewObject(QStringLiteral("Album"));
            context->insertNewObject(QStringLiteral("Folder"));
            ASSERT_OK(context->save());
        });
        EXPECT_EQ(store->metadata().value(QStringLiteral("creatorVersion")),
                  QVariant(QStringLiteral("2.1.3")));
    }
    // Takes just the path, with no model passed in. It runs after the store's block has ended, so
    // the values come from the file.
    auto metadata = Store::readMetadata(storePath());
    ASSERT_OK(metadata) << metadata.error().debugDescription().toStdString();
    EXPECT_EQ(metadata->modelVersion, 2);
    EXPECT_EQ(metadata->values.value(QStringLiteral("creatorVersion")).toString(), QStringLiteral("2.1.3"));
    EXPECT_EQ(metadata->modelDescription, testModel()->descriptionJson());

    auto tables =
        sqliteProgram(storePath(), QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' "
                                                  "ORDER BY name"));
    // Skipping returns from the test, so the checks below, including the one on a missing file,
    // run only where sqlite3 is installed. It also makes it valid to dereference the later results
    // without a test.
    if (!tables)
        GTEST_SKIP() << "the sqlite3 program is not installed";
    // Album and Folder have no tables of their own; their rows live in Node, the root of their
    // tree. The many-to-many link between Tag and Version gets a join table.
    EXPECT_EQ(tables->split(u'\n'),
              (QStringList{QStringLiteral("Lock"), QStringLiteral("Master"), QStringLiteral("Node"),
                           QStringLiteral("Tag"), QStringLiteral("Version"),
                           QStringLiteral("nl_join_Tag_versions"), QStringLiteral("nl_metadata")}));
    EXPECT_EQ(*sqliteProgram(storePath(), QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
    // The entity column tells which kind each row of the shared table is. Ordering by pk gives
    // Album first, which shows that keys follow the order of insertion.
    EXPECT_EQ(*sqliteProgram(storePath(), QStringLiteral("SELECT entity FROM Node ORDER BY pk")),
              QStringLiteral("Album\nFolder"));
    EXPECT_EQ(Store::readMetadata(m_dir.filePath(QStringLiteral("missing"))).error().code(),
              GraphError::storeOpen);
}

// Runs fetch and count on the same request and expects them to agree. With 2 folders and 3 albums
// saved, Folder gives 5 with sub-entities and 2 without, while Node alone gives 0 because no plain
// Node was inserted.
TEST_F(GraphTest, FetchIncludesSubentitiesWhileCountIsExactByDefault) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        for (const char* entity : {"Folder", "Folder", "Album", "Album", "Album"})
            context->insertNewObject(QLatin1String(entity));
        ASSERT_OK(context->save());
    });
    struct Case {
        const char* entity;
        bool subentities;
        std::int64_t expected;
    };
    const Case cases[] = {{"Node", true, 5},    {"Node", false, 0}, {"Folder", true, 5},
                          {"Folder", false, 2}, {"Album", true, 3}, {"Album", false, 3}};
    // A second context, so the objects are made from stored rows and not taken from those the
    // first context inserted.
    auto reader = Context::makePrivate(store);
    reader->performAndWait([&] {
        for (const Case& c : cases) {
            auto request = FetchRequest::forEntity(QLatin1String(c.entity), c.subentities);
            auto fetched = reader->fetch(request);
            ASSERT_OK(fetched);
            EXPECT_EQ(static_cast<std::int64_t>(fetched->size()), c.expected) << c.entity << c.subentities;
            EXPECT_EQ(*reader->count(request), c.expected) << c.entity << c.subentities;
        }
        // The factory of each sub-entity makes its own class.
        auto albums = reader->fetch(FetchRequest::forEntity(QStringLiteral("Node")));
        // The request names Node and leaves the sub-entity flag at its default, yet 3 of the
        // objects must be TestAlbum. That holds only if sub-entities are included and each row is
        // made by its own entity's class.
        int typed = 0;
        for (const auto& node : *albums)
            typed += std::dynamic_pointer_cast<TestAlbum>(node) != nullptr;
        EXPECT_EQ(typed, 3);
        EXPECT_EQ(reader->fetch(FetchRequest::forEntity(QStringLiteral("Nope"))).error().code(),
                  GraphError::unknownEntity);
    });
}

// SQLite may read a fetch's rows through an index, in that index's order; the objects still come
// in key order, on the first fetch (whole rows) and the next (keys, rows from the cache).
TEST_F(GraphTest, FetchesComeInKeyOrderWhicheverIndexFindsTheRows) {
    auto store = openStore();
    auto writer = Context::makePrivate(store);
    writer->performAndWait([&] {
        // Keys rise while number falls from 40 to 1, so reading through the index would give the
        // keys backwards unless the fetch puts them in order.
        for (int i = 0; i < 40; ++i) {
            auto version = writer->insertNewObject(QStringLiteral("Version"));
            version->setValue(QStringLiteral("number"), 40 - i); // the index (number, title) runs backwards
            version->setValue(QStringLiteral("title"), QStringLiteral("v%1").arg(i));
        }
        ASSERT_OK(writer->save());
    });
    auto reader = Context::makePrivate(store);
    reader->performAndWait([&] {
        // "number > 0" appears twice so that its second run finds the rows cached. The ranges
        // match 40, 19, 40 and 4 rows, which gives SQLite both wide and narrow searches to plan.
        for (const char* format : {"number > 0", "number > 10 AND number < 30", "number > 0", "number < 5"}) {
            SCOPED_TRACE(format);
            auto request = FetchRequest::forEntity(QStringLiteral("Version"));
            auto predicate = Predicate::parse(QLatin1String(format));
            ASSERT_OK(predicate);
            request.predicate = *predicate;
            auto fetched = reader->fetch(request);
            ASSERT_OK(fetched);
            std::vector<std::int64_t> keys;
            for (const auto& object : *fetched) {
                keys.push_back(object->objectID().key());
                // Evaluating the predicate on the object checks that the in-memory test agrees
                // with the one used to find the row.
                EXPECT_TRUE((*predicate)->evaluate(*object));
            }
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
            EXPECT_EQ(std::int64_t(keys.size()), *reader->count(request));
        }
    });
}

// Each level adds its pending changes to what its parent shows. From 4 saved, the root adds one
// and deletes one (4), the child does the same (4), and the grandchild adds one (5).
TEST_F(GraphTest, FetchAndCountSeePendingChangesOfTheContextAndItsAncestors) {
    auto store = openStore();
    auto root = Context::makePrivate(store);
    std::vector<ObjectID> saved;
    root->performAndWait([&] {
        for (int i = 0; i < 4; ++i)
            saved.push_back(root->insertNewObject(QStringLiteral("Version"))->objectID());
        ASSERT_OK(root->save());
        // Pending in the root: one more insert and one delete.
        root->insertNewObject(QStringLiteral("Version"));
        // The ID was collected before the save and is used after it, so IDs must stay usable
        // across the change from temporary to permanent.
        root->deleteObject(root->objectWithID(saved[0]));
    });
    EXPECT_EQ(countOf(root, QStringLiteral("Version")), 4);
    auto child = root->newPrivateChild();
    auto grandchild = child->newPrivateChild();
    child->performAndWait([&] {
        child->insertNewObject(QStringLiteral("Version"));
        child->deleteObject(child->objectWithID(saved[1]));
    });
    EXPECT_EQ(countOf(child, QStringLiteral("Version")), 4);
    grandchild->performAndWait([&] {
        grandchild->insertNewObject(QStringLiteral("Version"));
        auto all = grandchild->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
        ASSERT_OK(all);
        EXPECT_EQ(all->size(), 5u);
        for (const auto& v : *all) {
            // The two deletes are pending in different ancestors, and neither object may come back
            // through the stored rows.
            EXPECT_NE(v->objectID(), saved[0]);
            EXPECT_NE(v->objectID(), saved[1]);
        }
    });
    EXPECT_EQ(countOf(grandchild, QStringLiteral("Version")), 5);
    // Nothing of it reached the file yet.
    auto other = Context::makePrivate(store);
    EXPECT_EQ(countOf(other, QStringLiteral("Version")), 4);
}

TEST_F(GraphTest, PredicateSortAndLimitApplyToPendingValues) {
    // A predicate written in C++ with nothing but evaluate(), so the filter has to run on the
    // objects themselves.
    struct Above : FetchPredicate {
        bool evaluate(const ManagedObject& object) const override {
            return object.value(QStringLiteral("number")).toInt() > 1;
        }
    };
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        for (int n : {3, 1, 4, 1, 5})
            context->insertNewObject(QStringLiteral("Version"))->setValue(QStringLiteral("number"), n);
        // Nothing has been saved, so the values exist only in the context. The filter keeps 3, 4
        // and 5, the descending sort gives 5, 4, 3, and the limit leaves 5 and 4. Applying the
        // limit first would have left 3 and 1.
        FetchRequest request = FetchRequest::forEntity(QStringLiteral("Version"));
        request.predicate = std::make_shared<Above>();
        request.sortDescriptors = {{QStringLiteral("number"), false}};
        request.fetchLimit = 2;
        auto fetched = context->fetch(request);
        ASSERT_OK(fetched);
        // Guards the two index accesses below. A failing ASSERT inside the lambda leaves only the
        // lambda, not the test, so code after performAndWait would still run.
        ASSERT_EQ(fetched->size(), 2u);
        EXPECT_EQ((*fetched)[0]->value(QStringLiteral("number")).toInt(), 5);
        EXPECT_EQ((*fetched)[1]->value(QStringLiteral("number")).toInt(), 4);
        // A limit of 0 means no limit, so the count covers the three matches.
        request.fetchLimit = 0;
        EXPECT_EQ(*context->count(request), 3);
    });
}

// Sorting reads the stored rows of faults and the pending values of changed objects: after saves
// that changed and deleted sorted-on values, with pending changes, inserts and a delete in the
// fetching context, and in a child of it, the order is that of the values the objects show
// (nil first going up, last going down, ties in key order, then pending inserts). Objects the
// context has not changed stay faults.
TEST_F(GraphTest, SortedFetchesOrderStoredRowsAndPendingValuesAlike) {
    auto store = openStore();
    const qint64 base = 1'600'000'000'000;
    auto date = [&](int step) { return QDateTime::fromMSecsSinceEpoch(base + step * 1000LL, Qt::UTC); };
    std::vector<ObjectID> ids;
    auto writer = Context::makePrivate(store);
    writer->performAndWait([&] {
        for (int i = 0; i < 60; ++i) {
            auto v = writer->insertNewObject(QStringLiteral("Version"));
            // Leaves 9 of the 60 without a date (3, 10, 17 and so on). The others share 11
            // possible dates, which gives many ties for key order to settle.
            if (i % 7 != 3)
                v->setValue(QStringLiteral("taken"), date(i * 37 % 11));
            v->setValue(QStringLiteral("number"), i % 5);
            ids.push_back(v->objectID());
        }
        ASSERT_OK(writer->save());
    });
    // A first reader caches every row; then saved changes must reach later fetches.
    auto first = Context::makePrivate(store);
    // Has to run before the writer's second save; otherwise no old rows would be cached and the
    // later checks on saved changes would prove nothing.
    first->performAndWait([&] {
        auto request = FetchRequest::forEntity(QStringLiteral("Version"));
        request.sortDescriptors = {{QStringLiteral("taken"), true}};
        ASSERT_EQ(first->fetch(request)->size(), 60u);
    });
    writer->performAndWait([&] {
        // Moves one object before every other date, makes one nil, raises one number above the
        // usual 0 to 4 and deletes one, leaving 59 stored rows.
        writer->objectWithID(ids[5])->setValue(QStringLiteral("taken"), date(-50));
        writer->objectWithID(ids[6])->setValue(QStringLiteral("taken"), QVariant());
        writer->objectWithID(ids[10])->setValue(QStringLiteral("number"), 9);
        writer->deleteObject(writer->objectWithID(ids[7]));
        ASSERT_OK(writer->save());
    });

    auto reader = Context::makePrivate(store);
    // Created before the reader changes anything, so the child must pick up its parent's pending
    // state at fetch time.
    auto child = reader->newPrivateChild();
    std::vector<ObjectID> candidates; // key order, then the pending inserts
    reader->performAndWait([&] {
        // The same kinds of change as the saved ones, now left pending in the reader, so the
        // stored rows of these objects disagree with what the objects show.
        reader->objectWithID(ids[20])->setValue(QStringLiteral("taken"), date(100));
        reader->objectWithID(ids[21])->setValue(QStringLiteral("taken"), QVariant());
        reader->objectWithID(ids[22])->setValue(QStringLiteral("number"), -1);
        reader->deleteObject(reader->objectWithID(ids[30]));
        for (const ObjectID& id : ids)
            if (id != ids[7] && id != ids[30])
                candidates.push_back(id);
        // The two inserts go at the end of candidates because pending inserts follow stored keys
        // on a tie. That leaves 58 stored objects plus 2 inserts.
        for (int step : {3, -7}) {
            auto v = reader->insertNewObject(QStringLiteral("Version"));
            v->setValue(QStringLiteral("taken"), date(step));
            v->setValue(QStringLiteral("number"), 2);
            candidates.push_back(v->objectID());
        }
    });

    struct Case {
        const char* name;
        std::vector<SortDescriptor> sorts;
    };
    const Case cases[] = {
        {"date up", {{QStringLiteral("taken"), true}}},
        {"date down", {{QStringLiteral("taken"), false}}},
        {"number down, then date up", {{QStringLiteral("number"), false}, {QStringLiteral("taken"), true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected order from the values the reader's objects show.
        std::vector<ObjectID> expected = candidates;
        reader->performAndWait([&] {
            // Turns dates and numbers into one comparable type, with nullopt for nil, so a single
            // comparison serves every sort key.
            auto value = [&](const ObjectID& id, const QString& key) {
                const QVariant v = reader->objectWithID(id)->value(key);
                return v.isNull() ? std::optional<qint64>()
                                  : std::optional<qint64>(key == QStringLiteral("taken")
                                                              ? v.toDateTime().toMSecsSinceEpoch()
                                                              : v.toLongLong());
            };
            std::vector<std::vector<std::optional<qint64>>> keys;
            for (const ObjectID& id : candidates) {
                keys.emplace_back();
                for (const SortDescriptor& sort : c.sorts)
                    keys.back().push_back(value(id, sort.key));
            }
            std::vector<std::size_t> order(candidates.size());
            // Sorts positions instead of IDs, so that keys and candidates keep matching indexes
            // while the order is worked out.
            std::iota(order.begin(), order.end(), 0);
            // Must be a stable sort: returning false for equal keys leaves ties in candidate
            // order, which is the tie rule the fetch has to follow.
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                for (std::size_t k = 0; k < c.sorts.size(); ++k) {
                    const auto& x = keys[a][k];
                    const auto& y = keys[b][k];
                    // Also taken when both are nil. Past this point the values differ, which is
                    // what makes !less a correct "greater" for descending keys.
                    if (x == y)
                        continue;
                    const bool less = !x || (y && *x < *y); // nil below every value
                    return c.sorts[k].ascending ? less : !less;
                }
                return false;
            });
            for (std::size_t i = 0; i < order.size(); ++i)
                expected[i] = candidates[order[i]];
            // The objects are filled now; the next context starts from faults.
        });
        auto fresh = Context::makePrivate(store);
        for (const ContextPtr& context : {reader, child}) {
            context->performAndWait([&] {
                auto request = FetchRequest::forEntity(QStringLiteral("Version"));
                request.sortDescriptors = c.sorts;
                auto found = context->fetch(request);
                ASSERT_OK(found);
                std::vector<ObjectID> order;
                for (const auto& object : *found)
                    order.push_back(object->objectID());
                // Compares whole ID lists, so a missing, extra or misplaced object fails, and the
                // child must report its parent's unsaved inserts under the same IDs.
                EXPECT_EQ(order, expected) << (context == child ? "child" : "reader");
            });
        }
        // Without pending changes: the stored order, the objects left as faults.
        fresh->performAndWait([&] {
            auto request = FetchRequest::forEntity(QStringLiteral("Version"));
            request.sortDescriptors = c.sorts;
            auto found = fresh->fetch(request);
            ASSERT_OK(found);
            // 60 rows less the one saved delete. The reader's pending delete and inserts must not
            // show here.
            ASSERT_EQ(found->size(), 59u);
            // Checked before any value is read, since reading one below fills the object.
            EXPECT_TRUE(found->front()->isFault());
            // The saved changes, not the rows the first reader saw.
            if (c.sorts[0].ascending) {
                EXPECT_EQ(found->front()->objectID(), ids[3]); // the first nil
                EXPECT_EQ(fresh->objectWithID(ids[5])->value(QStringLiteral("taken")), date(-50));
            }
            std::vector<std::optional<qint64>> dates;
            for (const auto& object : *found) {
                const QVariant v = object->value(QStringLiteral("taken"));
                dates.push_back(v.isNull() ? std::nullopt
                                           : std::optional(v.toDateTime().toMSecsSinceEpoch()));
            }
            // With two sort keys the dates are ordered only within equal numbers, so this check
            // covers the single-key cases.
            if (c.sorts.size() == 1) {
                const bool up = c.sorts[0].ascending;
                // Going up, nil counts as smaller than a date; going down, a date comes before
                // nil. Equal dates pass in either order.
                EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end(), [&](const auto& a, const auto& b) {
                    return up ? (!a && b) || (a && b && *a < *b) : (a && !b) || (a && b && *a > *b);
                }));
            }
        });
    }
    // A change saved after fetches that found their rows cached: the next fetch reads that row again.
    writer->performAndWait([&] {
        // Earlier than the date(-50) saved before, so the object must move to the front of the
        // dated ones; a stale cached row would leave it further back.
        writer->objectWithID(ids[40])->setValue(QStringLiteral("taken"), date(-99));
        ASSERT_OK(writer->save());
    });
    auto last = Context::makePrivate(store);
    last->performAndWait([&] {
        auto request = FetchRequest::forEntity(QStringLiteral("Version"));
        request.sortDescriptors = {{QStringLiteral("taken"), true}};
        auto found = last->fetch(request);
        ASSERT_OK(found);
        // The ascending order puts the 10 stored nil dates first, so the search steps over them to
        // the earliest real date.
        auto dated = std::find_if(found->begin(), found->end(),
                                  [](const auto& o) { return !o->value(QStringLiteral("taken")).isNull(); });
        ASSERT_NE(dated, found->end());
        EXPECT_EQ((*dated)->objectID(), ids[40]);
        EXPECT_EQ((*dated)->value(QStringLiteral("taken")), date(-99));
    });
}

} // namespace
} // namespace nl::graph::test
