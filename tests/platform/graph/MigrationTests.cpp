/*
 * Opens stores that do not match the current model or are not whole, and checks that each is
 * either brought up to date with its values kept or refused with the right error and its bytes
 * unchanged. Most tests write a store in an inner scope or helper, let it close, take a digest of
 * the main file and then try to open it. The closing has to come first, since rows may sit in the
 * write-ahead log until then. Tests for backup, for closing and for use of an object off its
 * context's queue follow.
 */
#include "GraphFixture.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

namespace nl::graph::test {
namespace {

// Covers the main file alone, not its -wal. A file that cannot be opened gives an empty digest,
// and two of those would compare equal, so a caller should check that the first one is not empty.
QByteArray digestOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

class GraphMigrationTest : public GraphTest {
protected:
    // A version 1 store with one master and two versions, closed (checkpointed).
    void writeOldStore() {
        // Store and context are locals, the context declared last and so destroyed first; both are
        // gone when this returns. A failed ASSERT leaves only this method, and the calling test
        // goes on.
        auto old = makeTestModel(1);
        auto store = Store::open(storePath(), old);
        ASSERT_OK(store) << store.error().debugDescription().toStdString();
        auto context = Context::makePrivate(*store);
        context->performAndWait([&] {
            auto master = context->insertNewObject(QStringLiteral("Master"));
            master->setValue(QStringLiteral("location"), QStringLiteral("/data/m31.fits"));
            for (int i = 1; i <= 2; ++i) {
                auto v = context->insertNewObject(QStringLiteral("Version"));
                v->setValue(QStringLiteral("number"), i);
                v->setObject(QStringLiteral("master"), master);
            }
            ASSERT_OK(context->save());
        });
        (*store)->setMetadataValue(QStringLiteral("creatorVersion"), QStringLiteral("2.0.5"));
        // Written apart from the context's save, so that the value is in the file when the next
        // test step reads it back.
        ASSERT_OK((*store)->writeMetadata());
    }

    // Entry 1 is the step for a store that is at version 1. It handles only the rename; the new
    // Version.note column needs no step. With failing set, the step breaks after the rename is
    // done.
    static StoreOptions renameStep(bool failing = false) {
        StoreOptions options;
        options.migrationSteps[1] = [failing](MigrationTransaction& t) -> Expected<void> {
            EXPECT_EQ(t.fromVersion(), 1);
            // The step sees the model the file was written with, so the old attribute name can
            // still be looked up.
            EXPECT_NE(t.storedModel().entity(QStringLiteral("Master"))->attribute(QStringLiteral("location")),
                      nullptr);
            if (auto r = t.renameColumn(QStringLiteral("Master"), QStringLiteral("location"),
                                        QStringLiteral("path"));
                !r)
                return r;
            // The table does not exist, so this statement fails with the rename already made in
            // the same transaction, which must then be undone.
            if (failing)
                return t.exec(QStringLiteral("UPDATE \"NoSuchTable\" SET x = ?"), {1});
            return {};
        };
        return options;
    }
};

TEST_F(GraphMigrationTest, OlderStoreMigratesWithItsValuesKept) {
    writeOldStore();
    auto store = Store::open(storePath(), testModel(), renameStep());
    ASSERT_OK(store) << store.error().debugDescription().toStdString();
    // Metadata that the model knows nothing of has to survive the migration.
    EXPECT_EQ((*store)->metadata().value(QStringLiteral("creatorVersion")).toString(),
              QStringLiteral("2.0.5"));
    auto context = Context::makePrivate(*store);
    context->performAndWait([&] {
        auto masters = context->fetch(FetchRequest::forEntity(QStringLiteral("Master")));
        ASSERT_EQ(masters->size(), 1u);
        const auto& master = masters->front();
        EXPECT_EQ(master->value(QStringLiteral("path")).toString(), QStringLiteral("/data/m31.fits"));
        // The versions still find their master, so keys and links were kept along with the values.
        auto versions = master->objects(QStringLiteral("versions"));
        ASSERT_EQ(versions.size(), 2u);
        for (const auto& v : versions)
            EXPECT_EQ(v->value(QStringLiteral("note")).toString(), QStringLiteral("none"))
                << "new column, default filled";
        // New objects get keys after the old ones.
        auto fresh = context->insertNewObject(QStringLiteral("Version"));
        EXPECT_GT(fresh->objectID().key(), versions.back()->objectID().key());
        ASSERT_OK(context->save());
    });
    store->reset();
    // Reads by path and not through the open store, so it shows what has reached the file. Version
    // number and description must have moved on together.
    auto metadata = Store::readMetadata(storePath());
    ASSERT_OK(metadata);
    EXPECT_EQ(metadata->modelVersion, 2);
    EXPECT_EQ(metadata->modelDescription, testModel()->descriptionJson());
}

TEST_F(GraphMigrationTest, AdditionsMigrateWithoutAStep) {
    writeOldStore();
    // Version 1 plus a new attribute, a new entity and an index: nothing else.
    QJsonObject description = makeTestModel(1)->description();
    description[u"version"] = 2;
    QJsonArray entities = description[u"entities"].toArray();
    // Qt's JSON values are copies: the longer attribute list must be put back into its entity, the
    // entity into the array and the array into the description, or the change is lost.
    for (qsizetype i = 0; i < entities.size(); ++i) {
        QJsonObject e = entities[i].toObject();
        if (e[u"name"].toString() == QLatin1String("Version")) {
            QJsonArray attributes = e[u"attributes"].toArray();
            // The default lets the two old rows get a value for the new column; the check below
            // expects 7.
            attributes.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("stars")},
                                          {QStringLiteral("type"), QStringLiteral("int32")},
                                          {QStringLiteral("default"), 7},
                                          {QStringLiteral("indexed"), true}});
            e[u"attributes"] = attributes;
            entities[i] = e;
        }
    }
    entities.append(
        QJsonObject{{QStringLiteral("name"), QStringLiteral("Note")},
                    {QStringLiteral("attributes"),
                     QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("text")},
                                            {QStringLiteral("type"), QStringLiteral("string")}}}}});
    description[u"entities"] = entities;
    auto grown = Model::fromDescription(description);
    ASSERT_OK(grown) << grown.error().debugDescription().toStdString();
    // No options are passed, so no migration step is registered.
    auto store = Store::open(storePath(), *grown);
    ASSERT_OK(store) << store.error().debugDescription().toStdString();
    auto context = Context::makePrivate(*store);
    context->performAndWait([&] {
        auto versions = context->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
        ASSERT_EQ(versions->size(), 2u);
        EXPECT_EQ(versions->front()->value(QStringLiteral("stars")).toInt(), 7);
        // Writing a row shows that the table for the new entity exists and can be used, not just
        // that the store opened.
        context->insertNewObject(QStringLiteral("Note"))
            ->setValue(QStringLiteral("text"), QStringLiteral("hi"));
        EXPECT_OK(context->save());
    });
}

// Both cases run on the same file, so the first must leave it fit for the second.
TEST_F(GraphMigrationTest, FailedOrMissingStepsLeaveTheFileAsItWas) {
    writeOldStore();
    const QByteArray before = digestOf(storePath());
    ASSERT_FALSE(before.isEmpty());
    struct Case {
        const char* what;
        StoreOptions options;
    };
    // The first case has no step that says location became path; the second has one that fails
    // after renaming.
    const Case cases[] = {{"no step for a rename", StoreOptions{}},
                          {"a step that fails halfway", renameStep(true)}};
    for (const Case& c : cases) {
        // Captures the log of this attempt, so that exactly one message per failed open can be
        // checked.
        devlog::ScopedCapture capture;
        auto store = Store::open(storePath(), testModel(), c.options);
        ASSERT_FALSE(store.has_value()) << c.what;
        EXPECT_EQ(store.error().code(), GraphError::migrationFailed) << c.what;
        EXPECT_EQ(capture.messages().size(), 1) << c.what;
        // The digest is taken once before the loop. In the second case it therefore also shows
        // that opening and counting with the version 1 model in the first left the main file
        // unchanged.
        EXPECT_EQ(digestOf(storePath()), before) << c.what;
        // The version 1 model still opens it, with everything in place.
        auto old = Store::open(storePath(), makeTestModel(1));
        ASSERT_OK(old) << c.what;
        // A row count of 2 shows that the data is readable through the old model, beyond the bytes
        // being equal.
        EXPECT_EQ(countOf(Context::makePrivate(*old), QStringLiteral("Version")), 2) << c.what;
        auto metadata = Store::readMetadata(storePath());
        EXPECT_EQ(metadata->modelVersion, 1) << c.what;
    }
}

TEST_F(GraphMigrationTest, StoreOfANewerModelIsRefusedAndUntouched) {
    {
        // Version 3 has the same entities as version 2, so the number alone must cause the
        // refusal.
        auto newer = makeTestModel(3);
        auto store = Store::open(storePath(), newer);
        ASSERT_OK(store);
        auto context = Context::makePrivate(*store);
        context->performAndWait([&] {
            context->insertNewObject(QStringLiteral("Tag"));
            ASSERT_OK(context->save());
        });
    }
    // Taken after the inner scope has ended and the newer store is closed.
    const QByteArray before = digestOf(storePath());
    devlog::ScopedCapture capture;
    auto store = Store::open(storePath(), testModel());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code(), GraphError::storeNewerModel);
    EXPECT_EQ(digestOf(storePath()), before);
    EXPECT_EQ(Store::readMetadata(storePath())->modelVersion, 3);
}

// A later model may describe what this program cannot parse (a new kind of index, say): the store
// is still refused as newer, not as unreadable, and left as it is.
TEST_F(GraphMigrationTest, StoreOfANewerModelIsRefusedBeforeItsDescriptionIsRead) {
    {
        auto store = Store::open(storePath(), makeTestModel(3));
        ASSERT_OK(store);
    }
    // Puts a string where the entities array belongs, while the stored version stays 3. Had the
    // description been parsed first, the error would be a different one.
    const QString sql = QStringLiteral("UPDATE nl_metadata SET value = '{\"entities\": \"a later form\"}' "
                                       "WHERE key = 'modelDescription';");
    // Needs the sqlite3 tool: if it cannot be started, execute() returns a negative value and the
    // test fails here instead of being skipped.
    ASSERT_EQ(QProcess::execute(QStringLiteral("sqlite3"), {storePath(), sql}), 0);
    const QByteArray before = digestOf(storePath());
    devlog::ScopedCapture capture;
    auto store = Store::open(storePath(), testModel());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code(), GraphError::storeNewerModel) << store.error().localizedDescription().toStdString();
    EXPECT_EQ(digestOf(storePath()), before);
}

TEST_F(GraphTest, BackupAndCloseLeaveNoContentBehindInTheWal) {
    auto store = openStore();
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        for (int i = 0; i < 50; ++i)
            context->insertNewObject(QStringLiteral("Version"))->setValue(QStringLiteral("number"), i);
        ASSERT_OK(context->save());
    });
    // A precondition: with an empty WAL, the backup below would pass even if it copied the main
    // file alone.
    ASSERT_GT(QFileInfo(storePath() + QStringLiteral("-wal")).size(), 0) << "the rows are still in the WAL";

    // The online backup copies what the WAL holds.
    const QString copy = m_dir.filePath(QStringLiteral("backup"));
    // The store stays open with its context alive, so the backup is taken from a store in use.
    ASSERT_OK(store->backup(copy));
    EXPECT_FALSE(QFileInfo::exists(copy + QStringLiteral("-wal")));
    {
        auto opened = Store::open(copy, testModel());
        ASSERT_OK(opened);
        EXPECT_EQ(countOf(Context::makePrivate(*opened), QStringLiteral("Version")), 50);
    }
    // Closing checkpoints, so copying only the main file (as a folder copy may) loses nothing.
    context.reset();
    // The context is let go before the store is closed.
    store->close();
    // QFileInfo gives size 0 for a file that does not exist, so a removed WAL and an emptied one
    // both pass.
    EXPECT_LE(QFileInfo(storePath() + QStringLiteral("-wal")).size(), 0);
    const QString folderCopy = m_dir.filePath(QStringLiteral("copied"));
    ASSERT_TRUE(QFile::copy(storePath(), folderCopy));
    auto opened = Store::open(folderCopy, testModel());
    ASSERT_OK(opened);
    EXPECT_EQ(countOf(Context::makePrivate(*opened), QStringLiteral("Version")), 50);
    // A backup into a folder that does not exist fails cleanly.
    devlog::ScopedCapture capture;
    // The missing folders are not created; the call reports the failure as an error.
    EXPECT_EQ((*opened)->backup(m_dir.filePath(QStringLiteral("no/such/folder/x"))).error().code(),
              GraphError::backupFailed);
}

} // namespace
} // namespace nl::graph::test

namespace nl::graph::test {
namespace {

TEST_F(GraphTest, UnreadableFilesAreRefusedAndLeftAlone) {
    // A real store, cut short after its first page.
    {
        auto store = openStore(QStringLiteral("whole"));
        auto context = Context::makePrivate(store);
        context->performAndWait([&] {
            // 200 rows of 900 bytes are 180,000 bytes of data, so a cut at 4096 bytes is sure to
            // lose rows.
            for (int i = 0; i < 200; ++i)
                context->insertNewObject(QStringLiteral("Version"))
                    ->setValue(QStringLiteral("data"), QByteArray(900, 'x'));
            ASSERT_OK(context->save());
        });
    }
    QFile whole(storePath(QStringLiteral("whole")));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    struct Case {
        const char* name;
        QByteArray content;
        GraphError::Code code;
    };
    // The first case has no valid SQLite header and so is not a store at all. The other two begin
    // with real bytes, 100 being the length of that header, and count as damaged stores.
    const Case cases[] = {
        {"garbage", QByteArray(8192, '\x5a'), GraphError::notAStore},
        {"truncated", bytes.left(4096), GraphError::storeDamaged},
        {"header only", bytes.left(100), GraphError::storeDamaged},
    };
    for (const Case& c : cases) {
        const QString path = storePath(QLatin1String(c.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        // Closed before the open, so that the store meets the full content on disk and not a part
        // still in the buffer.
        file.close();
        devlog::ScopedCapture capture;
        auto store = Store::open(path, testModel());
        EXPECT_FALSE(store.has_value()) << c.name;
        if (!store) {
            EXPECT_EQ(store.error().code(), c.code) << c.name;
        }
        // Reading just the metadata must fail as well, without opening the store.
        EXPECT_FALSE(Store::readMetadata(path).has_value()) << c.name;
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Compares all bytes, so a file that was replaced, repaired or given a fresh header would
        // show.
        EXPECT_EQ(file.readAll(), c.content) << c.name << " was changed";
        file.close();
    }
}

#ifndef NDEBUG
TEST_F(GraphTest, DebugBuildsAssertOnAccessOffTheContextsQueue) {
    // The threadsafe style starts the binary afresh for the death check instead of forking a
    // process that already has other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto store = openStore();
    auto context = Context::makePrivate(store);
    ManagedObjectPtr version;
    context->performAndWait([&] { version = context->insertNewObject(QStringLiteral("Version")); });
    // The object was made inside performAndWait() and is read here outside it. The check exists in
    // builds without NDEBUG, hence the guard around the test.
    EXPECT_DEATH(version->value(QStringLiteral("title")), "off its context");
}
#endif

} // namespace
} // namespace nl::graph::test
