// Opening store files that are not sound stores of ours (another program's database, an empty
// copy, a damaged store, a file that cannot be written), and the size of the WAL over many saves.
// Nothing that is refused or opened read-only may change by a single byte.

#include "GraphFixture.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace nl::graph::test {
namespace {

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Runs SQL through the sqlite3 program (another program writing its own database); false when
// the program is not installed.
bool runSqlite(const QString& path, const QString& sql) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (program.isEmpty())
        return false;
    QProcess process;
    process.start(program, {path, sql});
    EXPECT_TRUE(process.waitForFinished(60'000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return true;
}

// Saves `count` versions, each with a blob of `bytes` bytes and a title, in one save.
void addVersions(const std::shared_ptr<Store>& store, int count, int bytes, int first = 0) {
    auto context = Context::makePrivate(store);
    context->performAndWait([&] {
        for (int i = first; i < first + count; ++i) {
            auto version = context->insertNewObject(QStringLiteral("Version"));
            version->setValue(QStringLiteral("number"), i);
            version->setValue(QStringLiteral("title"), QStringLiteral("version %1").arg(i));
            version->setValue(QStringLiteral("data"), QByteArray(bytes, char('a' + i % 26)));
        }
        auto saved = context->save();
        ASSERT_TRUE(saved.has_value()) << saved.error().debugDescription().toStdString();
    });
}

// What a refused file must look like afterwards: the same bytes, and nothing of ours beside it.
void expectUntouched(const QString& path, const QByteArray& before, const char* what) {
    EXPECT_EQ(contentsOf(path), before) << what << " was changed";
    EXPECT_LE(QFileInfo(path + QStringLiteral("-wal")).size(), 0) << what;
}

TEST_F(GraphTest, OpeningRefusesFilesThatAreNotStoresAndLeavesThemByteIdentical) {
    const QString rollback = storePath(QStringLiteral("catalog.db"));
    const QString wal = storePath(QStringLiteral("walcatalog.db"));
    if (!runSqlite(rollback, QStringLiteral("CREATE TABLE stars (name TEXT, magnitude REAL); "
                                            "INSERT INTO stars VALUES ('Vega', 0.03);")) ||
        !runSqlite(wal, QStringLiteral("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t "
                                       "VALUES (1);")))
        GTEST_SKIP() << "the sqlite3 program is not installed";
    const QString empty = storePath(QStringLiteral("empty"));
    writeFile(empty, {});
    const QString garbage = storePath(QStringLiteral("garbage"));
    writeFile(garbage, QByteArray(8192, '\x5a'));

    const struct {
        const char* what;
        QString path;
        GraphError::Code code;
        const char* says;
    } cases[] = {
        {"another program's database", rollback, GraphError::notAStore, "another program"},
        {"another program's database in WAL mode", wal, GraphError::notAStore, "another program"},
        {"a file of no database", garbage, GraphError::notAStore, "not an SQLite database"},
        {"an empty file", empty, GraphError::storeDamaged, "empty (0 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray before = contentsOf(c.path);
        devlog::ScopedCapture capture;
        for (const StoreOptions& options : {StoreOptions{}, StoreOptions{.openDamagedReadOnly = true}}) {
            auto store = Store::open(c.path, testModel(), options);
            ASSERT_FALSE(store.has_value());
            EXPECT_EQ(store.error().code(), c.code);
            EXPECT_TRUE(store.error().localizedDescription().contains(QLatin1String(c.says)))
                << store.error().localizedDescription().toStdString();
            EXPECT_TRUE(store.error().localizedDescription().contains(c.path));
        }
        expectUntouched(c.path, before, c.what);
    }
    // The other program's rows are still its own, and nothing of ours was added.
    QProcess check;
    check.start(QStandardPaths::findExecutable(QStringLiteral("sqlite3")),
                {rollback, QStringLiteral("SELECT group_concat(name) FROM sqlite_master")});
    ASSERT_TRUE(check.waitForFinished(60'000));
    EXPECT_EQ(check.readAllStandardOutput().trimmed(), QByteArray("stars"));

    // A folder where the store should be is no store either; a missing file is created.
    QDir(m_dir.path()).mkdir(QStringLiteral("folder"));
    EXPECT_EQ(Store::open(storePath(QStringLiteral("folder")), testModel()).error().code(),
              GraphError::storeOpen);
    EXPECT_TRUE(Store::open(storePath(QStringLiteral("new")), testModel()).has_value());
}

// A store that SQLite can still parse but whose pages are damaged: cut short at the end, or with
// a page in the middle overwritten. Its tables read, but look-ups through its indexes miss rows.
TEST_F(GraphTest, DamagedStoresAreRefusedOrOpenedReadOnlyWithoutWriting) {
    {
        auto store = openStore(QStringLiteral("whole"));
        addVersions(store, 3000, 40);
    }
    const QByteArray whole = contentsOf(storePath(QStringLiteral("whole")));
    ASSERT_GT(whole.size(), 100'000);
    QByteArray overwritten = whole;
    overwritten.replace(whole.size() / 2 / 4096 * 4096, 4096, QByteArray(4096, '\x7f'));
    // Whether the store can still be opened read-only depends on which pages are gone: a store
    // whose own metadata cannot be read is refused either way.
    const struct {
        const char* what;
        QByteArray bytes;
        bool opensReadOnly;
    } cases[] = {
        {"cut short by 1000 bytes", whole.left(whole.size() - 1000), true},
        {"cut short by whole pages", whole.left(whole.size() - 3 * 4096), false},
        {"a page overwritten", overwritten, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = storePath(QLatin1String(c.what));
        writeFile(path, c.bytes);
        devlog::ScopedCapture capture;
        auto refused = Store::open(path, testModel());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), GraphError::storeDamaged);
        EXPECT_TRUE(refused.error().localizedDescription().contains(QLatin1String("is damaged")))
            << refused.error().localizedDescription().toStdString();
        expectUntouched(path, c.bytes, c.what);

        // Asked to, it opens read-only: what can be read is there, saving is refused, and the
        // file stays as it was.
        if (auto opened = Store::open(path, testModel(), {.openDamagedReadOnly = true}); !opened) {
            EXPECT_FALSE(c.opensReadOnly) << opened.error().debugDescription().toStdString();
            EXPECT_EQ(opened.error().code(), GraphError::storeDamaged);
        } else {
            EXPECT_TRUE(c.opensReadOnly);
            auto store = *opened;
            EXPECT_TRUE(store->isReadOnly());
            EXPECT_EQ(store->readOnlyReason(), ReadOnlyReason::Damaged);
            EXPECT_FALSE(store->damage().isEmpty());
            auto context = Context::makePrivate(store);
            context->performAndWait([&] {
                auto count = context->count(FetchRequest::forEntity(QStringLiteral("Version")));
                (void)count; // a damaged table may not count; it must not crash or write
                context->insertNewObject(QStringLiteral("Tag"))
                    ->setValue(QStringLiteral("name"), QStringLiteral("x"));
                auto saved = context->save();
                ASSERT_FALSE(saved.has_value());
                EXPECT_EQ(saved.error().code(), GraphError::storeReadOnly);
            });
            store->setMetadataValue(QStringLiteral("creatorVersion"), QStringLiteral("9.9"));
            EXPECT_EQ(store->writeMetadata().error().code(), GraphError::storeReadOnly);
        }
        expectUntouched(path, c.bytes, c.what);
    }
    // The whole store passes.
    auto store = Store::open(storePath(QStringLiteral("whole")), testModel());
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE((*store)->isReadOnly());
}

// Overwrites `bytes.size()` bytes of the file at `offset` in place (same file, same size).
void overwriteInPlace(const QString& path, qint64 offset, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(offset));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST_F(GraphTest, ASealedStoreOpensWithoutTheFullCheckUntilItsFileChanges) {
    const QString path = storePath(QStringLiteral("sealed"));
    const QString seal = Store::storeSealPath(path);
    {
        auto store = openStore(QStringLiteral("sealed"));
        EXPECT_FALSE(store->integrityCheckedAtOpen()) << "a new store";
        addVersions(store, 3000, 40);
    }
    ASSERT_TRUE(QFileInfo::exists(seal)) << "a clean close seals the store";
    {
        auto store = Store::open(path, testModel());
        ASSERT_TRUE(store.has_value()) << store.error().debugDescription().toStdString();
        EXPECT_FALSE((*store)->integrityCheckedAtOpen());
        EXPECT_FALSE(QFileInfo::exists(seal)) << "open for writing, a crash must leave no seal";
        addVersions(*store, 10, 40, 3000);
    }
    ASSERT_TRUE(QFileInfo::exists(seal));
    {
        auto store = Store::open(path, testModel(), {.readOnly = true});
        ASSERT_TRUE(store.has_value());
        EXPECT_FALSE((*store)->integrityCheckedAtOpen());
    }
    EXPECT_TRUE(QFileInfo::exists(seal)) << "a read-only open leaves the seal";
    const QByteArray whole = contentsOf(path);
    const qint64 middle = whole.size() / 2 / 4096 * 4096;
    const QByteArray garbage(4096, '\x7f');

    // Whatever changes the file after the seal, the next open checks it in full and finds the
    // damage, even when the seal file is still there.
    struct stat before {};
    const struct {
        const char* what;
        std::function<void(const QString&)> damage;
    } cases[] = {
        {"a page overwritten in place", [&](const QString& p) { overwriteInPlace(p, middle, garbage); }},
        {"a page overwritten, its modification time put back",
         [&](const QString& p) {
             overwriteInPlace(p, middle, garbage);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), times, 0), 0);
         }},
        {"replaced by a damaged copy",
         [&](const QString& p) {
             QByteArray damaged = whole;
             damaged.replace(middle, garbage.size(), garbage);
             writeFile(p + QStringLiteral(".copy"), damaged);
             ASSERT_EQ(::rename(QFile::encodeName(p + QStringLiteral(".copy")).constData(),
                                QFile::encodeName(p).constData()),
                       0);
         }},
    };
    const QString pristine = storePath(QStringLiteral("pristine"));
    ASSERT_TRUE(QFile::copy(path, pristine));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QFile::copy(pristine, path));
        {
            auto store = Store::open(path, testModel());
            ASSERT_TRUE(store.has_value());
            EXPECT_TRUE((*store)->integrityCheckedAtOpen()) << "a copy does not match the seal";
        }
        ASSERT_TRUE(QFileInfo::exists(seal));
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        {
            auto store = Store::open(path, testModel(), {.readOnly = true});
            ASSERT_TRUE(store.has_value());
            EXPECT_FALSE((*store)->integrityCheckedAtOpen());
        }
        c.damage(path);
        devlog::ScopedCapture capture;
        auto refused = Store::open(path, testModel());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), GraphError::storeDamaged);
        auto readOnly = Store::open(path, testModel(), {.openDamagedReadOnly = true});
        ASSERT_TRUE(readOnly.has_value());
        EXPECT_TRUE((*readOnly)->integrityCheckedAtOpen());
        EXPECT_EQ((*readOnly)->readOnlyReason(), ReadOnlyReason::Damaged);
    }
}

TEST_F(GraphTest, WalShrinksAfterLargeSavesAndStaysBounded) {
    auto store = openStore();
    // One large save: about 3 MiB of rows.
    addVersions(store, 3000, 1000);
    EXPECT_LE(store->walFileSize(), walSizeLimit);
    // Many small saves never let it grow far past the point where it is folded back.
    std::int64_t largest = 0;
    for (int round = 0; round < 150; ++round) {
        addVersions(store, 10, 1000, 10'000 + 10 * round);
        largest = std::max(largest, store->walFileSize());
    }
    EXPECT_LE(largest, walSizeLimit + 64 * 4096);
    store.reset();
    auto reopened = openStore();
    EXPECT_EQ(countOf(Context::makePrivate(reopened), QStringLiteral("Version")), 4500);
}

// A store whose file or folder cannot be written opens read-only instead of failing at the first
// save. Root writes through permission bits, so the check is injected here; the test below
// mounts the folder read-only for real.
TEST_F(GraphTest, UnwritableStoresOpenReadOnly) {
    {
        auto store = openStore();
        addVersions(store, 20, 10);
    }
    const QByteArray before = contentsOf(storePath());
    const QString file = storePath();
    const QString folder = QFileInfo(file).absolutePath();
    const struct {
        const char* what;
        StoreOptions options;
        ReadOnlyReason reason;
    } cases[] = {
        {"read-only file",
         {.canWriteForTesting = [file](const QString& p) { return p != file; }},
         ReadOnlyReason::Unwritable},
        {"read-only folder",
         {.canWriteForTesting = [folder](const QString& p) { return p != folder; }},
         ReadOnlyReason::Unwritable},
        {"asked for", {.readOnly = true}, ReadOnlyReason::Asked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        devlog::ScopedCapture capture;
        {
            auto opened = Store::open(file, testModel(), c.options);
            ASSERT_TRUE(opened.has_value()) << opened.error().debugDescription().toStdString();
            auto store = *opened;
            EXPECT_EQ(store->readOnlyReason(), c.reason);
            EXPECT_TRUE(store->damage().isEmpty());
            auto context = Context::makePrivate(store);
            EXPECT_EQ(countOf(context, QStringLiteral("Version")), 20);
            context->performAndWait([&] {
                auto versions = context->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
                ASSERT_TRUE(versions.has_value());
                versions->front()->setValue(QStringLiteral("title"), QStringLiteral("changed"));
                auto saved = context->save();
                ASSERT_FALSE(saved.has_value());
                EXPECT_EQ(saved.error().code(), GraphError::storeReadOnly);
                EXPECT_TRUE(saved.error().localizedDescription().contains(QLatin1String("read-only")));
            });
            EXPECT_TRUE(store->checkpoint().has_value());
        }
        expectUntouched(file, before, c.what);
    }
    // A read-only store that would need an upgrade cannot be opened at all.
    const QString old = storePath(QStringLiteral("old"));
    ASSERT_TRUE(Store::open(old, makeTestModel(1)).has_value());
    const QByteArray oldBytes = contentsOf(old);
    devlog::ScopedCapture capture;
    auto refused = Store::open(old, testModel(), {.readOnly = true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), GraphError::storeReadOnly);
    expectUntouched(old, oldBytes, "the older store");
    // One that lacks only an index reads as it is: read-only, it opens and stays untouched;
    // writable, the index is added.
    QJsonObject described = testModel()->description();
    QJsonArray entities = described[u"entities"].toArray();
    for (qsizetype i = 0; i < entities.size(); ++i) {
        QJsonObject e = entities[i].toObject();
        if (e[u"name"].toString() != QLatin1String("Version"))
            continue;
        QJsonArray attributes = e[u"attributes"].toArray();
        QJsonObject first = attributes[0].toObject();
        ASSERT_FALSE(first.contains(u"indexed"));
        first[u"indexed"] = true;
        attributes[0] = first;
        e[u"attributes"] = attributes;
        entities[i] = e;
    }
    described[u"entities"] = entities;
    auto indexed = Model::fromDescription(described);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().debugDescription().toStdString();
    auto readable = Store::open(file, *indexed, {.readOnly = true});
    ASSERT_TRUE(readable.has_value()) << readable.error().debugDescription().toStdString();
    EXPECT_EQ(countOf(Context::makePrivate(*readable), QStringLiteral("Version")), 20);
    readable->reset();
    expectUntouched(file, before, "a store lacking an index, read-only");
    auto upgraded = Store::open(file, *indexed);
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error().debugDescription().toStdString();
    upgraded->reset();
    auto metadata = Store::readMetadata(file);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->modelDescription, (*indexed)->descriptionJson());
    // Nothing is created where there is nothing, when read-only is asked for.
    EXPECT_FALSE(
        Store::open(storePath(QStringLiteral("absent")), testModel(), {.readOnly = true}).has_value());
    EXPECT_FALSE(QFileInfo::exists(storePath(QStringLiteral("absent"))));
}

// What opening the store says as the user nobody (root writes everywhere, so a child process
// gives up root first): "read-only, N versions", or the refusal's description.
std::string openedAsNobody(const QString& path) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return "could not become nobody";
    devlog::ScopedCapture capture;
    auto opened = Store::open(path, testModel());
    if (!opened)
        return "refused: " + opened.error().localizedDescription().toStdString();
    if ((*opened)->readOnlyReason() != ReadOnlyReason::Unwritable)
        return "opened writable";
    return "read-only, " + std::to_string(countOf(Context::makePrivate(*opened), QStringLiteral("Version"))) +
           " versions";
}

// Another user's library (or a backup): the store and its folder can be read but not written.
// Closed cleanly, it is the store file alone, and opens read-only. A copy taken while it was open
// holds changes in its WAL that need files beside it to be read: refused, in plain words.
TEST_F(GraphTest, AStoreSomeoneElseOwnsOpensReadOnlyOrSaysWhyNot) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir dir(root.path());
    ASSERT_TRUE(dir.mkdir(QStringLiteral("closed")) && dir.mkdir(QStringLiteral("copied")));
    const QString closed = dir.filePath(QStringLiteral("closed/store"));
    const QString copied = dir.filePath(QStringLiteral("copied/store"));
    {
        auto opened = Store::open(closed, testModel());
        ASSERT_TRUE(opened.has_value());
        addVersions(*opened, 20, 10);
    }
    {
        auto open = openStore();
        addVersions(open, 20, 10);
        ASSERT_GT(QFileInfo(storePath() + QStringLiteral("-wal")).size(), 0);
        for (const QString suffix : {QString(), QStringLiteral("-wal")})
            ASSERT_TRUE(QFile::copy(storePath() + suffix, copied + suffix));
    }
    const QByteArray closedBytes = contentsOf(closed);
    const QByteArray copiedBytes = contentsOf(copied);
    // Readable by all, writable by the owner alone (a user other than root cannot write either).
    const bool asRoot = ::geteuid() == 0;
    for (const QString& path :
         {root.path(), dir.filePath(QStringLiteral("closed")), dir.filePath(QStringLiteral("copied"))})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), asRoot ? 0755 : 0555), 0);
    for (const QString& path : {closed, copied, copied + QStringLiteral("-wal")})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), asRoot ? 0644 : 0444), 0);

    const struct {
        const char* what;
        QString path;
        std::string expected; // what the open says
    } cases[] = {
        {"closed cleanly", closed, "read-only, 20 versions"},
        {"copied while open", copied,
         "refused: The library store “" + copied.toStdString() +
             "” cannot be read here: it holds changes that were not folded into it yet (it is open "
             "elsewhere, or was not closed cleanly), and reading them needs to write beside it, where "
             "you may not write. Open it once where you may write, or open a copy of the library."},
    };
    // The child starts afresh (a forked one would lack the queues' threads).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!asRoot)
            EXPECT_EQ(openedAsNobody(c.path), c.expected);
        else
            EXPECT_EXIT(
                {
                    const std::string said = openedAsNobody(c.path);
                    std::fprintf(stderr, "%s\n", said.c_str());
                    std::exit(said == c.expected ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
    }
    EXPECT_EQ(contentsOf(closed), closedBytes);
    EXPECT_EQ(contentsOf(copied), copiedBytes);
    for (const QString& path :
         {dir.filePath(QStringLiteral("closed")), dir.filePath(QStringLiteral("copied"))})
        ::chmod(QFile::encodeName(path).constData(), 0755);
}

const char* const readOnlyChildVariable = "NL_GRAPH_READONLY_CHILD_STORE";

// The child of the test below, inside a mount namespace where the store's folder is read-only.
TEST(GraphReadOnlyChild, OpensTheStoreReadOnly) {
    const QString path = qEnvironmentVariable(readOnlyChildVariable);
    if (path.isEmpty())
        GTEST_SKIP() << "runs only as the child of the read-only mount test";
    auto opened = Store::open(path, testModel());
    ASSERT_TRUE(opened.has_value()) << opened.error().debugDescription().toStdString();
    auto store = *opened;
    EXPECT_EQ(store->readOnlyReason(), ReadOnlyReason::Unwritable);
    auto context = Context::makePrivate(store);
    EXPECT_EQ(countOf(context, QStringLiteral("Version")), 20);
    context->performAndWait([&] {
        context->insertNewObject(QStringLiteral("Tag"));
        auto saved = context->save();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().code(), GraphError::storeReadOnly);
    });
}

TEST_F(GraphTest, StoreOnAReadOnlyMountOpensReadOnly) {
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        GTEST_SKIP() << "unshare is not installed";
    {
        auto store = openStore();
        addVersions(store, 20, 10);
    }
    const QByteArray before = contentsOf(storePath());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(readOnlyChildVariable), storePath());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // A user and mount namespace of its own, where the folder is bound read-only onto itself.
    child.start(unshare, {QStringLiteral("-Urm"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount --bind -o ro \"$1\" \"$1\" || exit 77; exec \"$2\" "
                                         "--gtest_filter=GraphReadOnlyChild.OpensTheStoreReadOnly"),
                          QStringLiteral("sh"), m_dir.path(), QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForFinished(120'000));
    const QByteArray output = child.readAll();
    if (child.exitStatus() == QProcess::NormalExit && (child.exitCode() == 77 || output.contains("unshare:")))
        GTEST_SKIP() << "no read-only mount in a user namespace here: " << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_EQ(contentsOf(storePath()), before);
}

} // namespace
} // namespace nl::graph::test
