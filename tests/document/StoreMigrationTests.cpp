// Libraries last saved by other versions: the creator version read before the store opens, the
// migration backup (and what happens when it cannot be made), the data steps of older
// libraries with undo registration off, and libraries from newer versions opened locked. The
// packages are made by our own code (as nl-library create does) and then given old content.

#include "DocumentTestSupport.h"
#include "LibraryTool.h"
#include "document/DataMigration.h"
#include "document/FileViewer.h"
#include "document/LibraryPackage.h"
#include "document/StoreVersions.h"
#include "foundation/system/FileOperations.h"
#include "platform/ApplicationInfo.h"
#include "support/ExpectedAssertions.h"
#include "support/RecordingAnalytics.h"
#include "support/TestPaths.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace nl::document::test {
namespace {

using nl::test::holdsValue;
using nl::test::RecordingAnalytics;

// The tests pass this as the running application's version, so which libraries count as older or
// newer does not depend on the version of the build.
const QString current = QStringLiteral("2.1.3");

// Edits a closed package's store: the block runs on a private context that is saved after it;
// "creatorVersion" is set to `creator` (none for an empty text).
void editStore(const QString& package, const QString& creator,
               const std::function<void(const graph::ContextPtr&)>& block = {}) {
    // The store opens with the current schema, so an edit made here changes content and the
    // creator version but not the schema version.
    auto store = graph::Store::open(package::storePath(package), schema::libraryModel());
    ASSERT_OK(store);
    auto context = graph::Context::makePrivate(*store);
    context->performAndWait([&] {
        // `block` runs before the save, so its objects and the creator version reach the file in
        // one edit. The context lives only as long as this function: callers should carry UUIDs
        // out of the block, not the objects.
        if (block)
            block(context);
        (*store)->setMetadataValue(package::creatorVersionKey, creator.isEmpty() ? QVariant() : QVariant(creator));
        ASSERT_OK(context->save());
        ASSERT_OK((*store)->writeMetadata());
    });
    (*store)->close();
}

// Makes a folder of type 0, the kind the 2.1 step turns into albums (type 1). Without a `parent`
// the folder is left at the top level. `subtype` picks out the special folders: the tests use 14
// for Calibration, 24 for the retired folder and 0 for ordinary ones.
std::shared_ptr<MOFolder> plainFolder(const graph::ContextPtr& context, const QString& name, int subtype,
                                      const std::shared_ptr<MOFolder>& parent = nullptr) {
    auto folder = contextops::newObject<MOFolder>(context);
    folder->setName(name);
    folder->setFolderType(0);
    folder->setFolderSubtype(subtype);
    folder->setParent(parent);
    return folder;
}

std::shared_ptr<MOVersionTag> versionTag(const graph::ContextPtr& context, const QString& name) {
    auto tag = contextops::newObject<MOVersionTag>(context);
    tag->setName(name);
    return tag;
}

// The bytes of every file and the names of every folder below `root`. SQLite's shared-memory
// index and an empty log, which a read-only connection leaves beside a store, hold no data.
QByteArray treeHash(const QString& root) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QStringList entries;
    // Hidden and system entries are included, so a stray file left in the package changes the hash
    // as well.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A log that is not empty stays in the hash, because it can hold committed pages that are
        // not yet in the main database file.
        if (path.endsWith(QStringLiteral("-shm")) || (path.endsWith(QStringLiteral("-wal")) && it.fileInfo().size() == 0))
            continue;
        entries << path;
    }
    // QDirIterator gives no fixed order, and the hash depends on the order of its input. Without
    // the sort, two walks over an unchanged tree could differ.
    entries.sort();
    for (const QString& path : entries) {
        // The path goes in along with the bytes, so a renamed file or a new empty folder shows up
        // too. The paths include `root`, so two hashes can be compared only when they were taken
        // of the package in the same place.
        hash.addData(path.toUtf8());
        QFile file(path);
        if (QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly))
            hash.addData(file.readAll());
    }
    return hash.result();
}

// Opens libraries with a fixed version, a temporary backup folder and recorders for analytics,
// alerts and shown files. The usual order in a test is `makeOldLibrary`, then `open`, then checks
// on the document and on what was recorded.
class StoreMigrationTest : public DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        ASSERT_TRUE(m_backups.isValid());
        // Stands in for the desktop's file manager: the path is noted and reported as shown, so no
        // window opens during a test.
        fileviewer::setShowItemHandler([this](const QString& path) {
            shownItems << path;
            return true;
        });
    }
    void TearDown() override {
        // The handler is shared by the whole process and captures this fixture, so it has to go
        // before the fixture does.
        fileviewer::setShowItemHandler({});
        DocumentFixture::TearDown();
    }

    LibraryDocument::Options migrationOptions() {
        auto o = options();
        o.shortVersion = current;
        o.analytics = analytics;
        o.migrationBackupFolder = m_backups.path();
        // The data steps are handed in as a callback, which lets the tests replace the catalog.
        // The callback captures the fixture and must not outlive it.
        o.migrateData = [this](LibraryDocument& document) {
            migration::DataMigrationOptions m;
            m.catalogObject = [this](const CatalogObjectIdentifier& id) -> std::optional<CatalogObject> {
                lookups << id.name().value_or(QString());
                // The catalog knows one object. The comparison is with "M 31", so a tag written
                // "M31" gets its type only if the migration looks it up under the spaced form. An
                // identifier without a name does not match either.
                if (id.name() != QStringLiteral("M 31"))
                    return std::nullopt;
                CatalogObject galaxy;
                galaxy.setType(4);
                return galaxy;
            };
            return migration::migrateData(document, m);
        };
        return o;
    }

    // A library made by our own code, then dressed as one from `creator`.
    QString makeOldLibrary(const QString& creator, const std::function<void(const graph::ContextPtr&)>& content = {},
                           const QString& name = QStringLiteral("Old.nllibrary")) {
        const QString package = path(name);
        // EXPECT is used because this function returns a value and a fatal assertion can only
        // leave a void one. A failure is recorded and the run goes on.
        EXPECT_OK(librarytool::createLibrary(package));
        editStore(package, creator, content);
        return package;
    }

    // Opens a package the way the application would, windows included, and returns null after
    // recording a failure, so callers check the result before using it. The document is also kept
    // in `m_documents`; a test that opens the same package twice calls `forget` in between.
    std::shared_ptr<LibraryDocument> open(const QString& package, std::optional<LibraryDocument::Options> o = {}) {
        auto opened = LibraryDocument::openDocumentAndWait(package, o ? *o : migrationOptions());
        EXPECT_OK(opened);
        if (!opened)
            return nullptr;
        m_documents.push_back(*opened);
        (*opened)->makeWindowControllers();
        // Pending events run before the return, so tests can look at alerts and analytics straight
        // after `open`.
        drain();
        return *opened;
    }

    QTemporaryDir m_backups;
    // One recorder serves all documents a test opens, so counts add up over several openings
    // unless the test clears it.
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    QStringList shownItems;
    QStringList lookups;
};

TEST_F(StoreMigrationTest, VersionRulesDecideBackupAndLock) {
    struct Case {
        const char* creator;
        bool backup;
        bool newer;
    };
    const Case cases[] = {{"", false, false},      {"2.1.3", false, false}, {"2.0.5", true, false},
                          {"1.9", true, false},    {"2.1", false, false},   {"2.1.4", false, true},
                          {"10.0", false, true},   {"2.1.3.1", false, true}};
    for (const Case& c : cases) {
        const QString creator = QString::fromLatin1(c.creator);
        EXPECT_EQ(storeversions::needsMigrationBackup(creator, current), c.backup) << c.creator;
        EXPECT_EQ(storeversions::isFromNewerVersion(creator, current), c.newer) << c.creator;
    }
}

TEST_F(StoreMigrationTest, ALibraryFromBefore20IsBackedUpAndBothDataStepsRunWithoutUndo) {
    QString plainUuid, childUuid, calibrationUuid, versionUuid;
    const QString package = makeOldLibrary(QStringLiteral("1.9"), [&](const graph::ContextPtr& context) {
        auto calibration = plainFolder(context, QStringLiteral("Calibration"), 14);
        plainFolder(context, QStringLiteral("Darks 2019"), 0, calibration);
        plainFolder(context, QStringLiteral("Retired"), 24);
        auto nebulae = plainFolder(context, QStringLiteral("Nebulae"), 0);
        // A real album inside a plain folder shows whether children follow when their parent is
        // replaced by a new album.
        auto album = MOAlbum::albumWithManagedObjectContext(context);
        album->setName(QStringLiteral("Orion"));
        album->setParent(nebulae);
        plainUuid = nebulae->uuid();
        childUuid = album->uuid();
        calibrationUuid = calibration->uuid();
        // The four tags take different ways through the 2.0 step: a known abbreviation, a
        // designation the test catalog knows, one it does not know, and a user's own word that
        // must stay as it is.
        versionTag(context, QStringLiteral("qso"));
        versionTag(context, QStringLiteral("M31"));
        versionTag(context, QStringLiteral("HD 8890"));
        versionTag(context, QStringLiteral("My favourites"));
        auto version = contextops::newObject<MOVersion>(context);
        version->setConstellation(5);
        versionUuid = version->uuid();
    });
    auto document = open(package);
    ASSERT_TRUE(document);
    auto context = document->managedObjectContext();

    // The backup: the package under its own name in the backup folder, announced once.
    const QString backup = QDir(m_backups.path()).filePath(QStringLiteral("Old.nllibrary"));
    EXPECT_EQ(document->openingReport().migrationBackupPath, backup);
    EXPECT_TRUE(librarytool::checkLibrary(backup).isEmpty()) << librarytool::checkLibrary(backup).join(u'\n').toStdString();
    // Exactly one alert, so the steps do not each announce the upgrade.
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("Your library has been upgraded."));
    EXPECT_EQ(alerts->alerts[0].informativeText,
              QStringLiteral("A backup of your original library “Old” can be found at “%1”.")
                  .arg(QDir(m_backups.path()).filePath(QStringLiteral("Old"))));
    EXPECT_EQ(alerts->alerts[0].buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Show in Folder")}));

    // One event per step.
    EXPECT_EQ(analytics->texts().count(QStringLiteral("File/Library Migration")), 2);

    // 2.1: plain folders became albums with their UUIDs and places.
    EXPECT_EQ(contextops::countObjectsForEntityName(context, MOFolder::entityName(), QStringLiteral("folderType == 0"), {}),
              0u);
    // The cast shows that the object behind the UUID is now of the album class, which a changed
    // `folderType` alone would not prove.
    auto nebulae = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(plainUuid, context));
    ASSERT_TRUE(nebulae);
    EXPECT_EQ(nebulae->name(), QStringLiteral("Nebulae"));
    auto child = MOFolder::folderWithUUID(childUuid, context);
    ASSERT_TRUE(child);
    // This compares object identity: the child must point to the very album that replaced its old
    // parent, not to a copy of the same name.
    EXPECT_EQ(child->parent(), nebulae);

    // 2.0: the retired folder and the calibration children are gone; three smart albums instead.
    auto calibration = MOFolder::folderWithUUID(calibrationUuid, context);
    ASSERT_TRUE(calibration);
    QStringList smart;
    for (const auto& folder : calibration->children()) {
        EXPECT_EQ(folder->folderType(), 2);
        EXPECT_EQ(folder->folderState(), 2);
        smart << folder->name();
    }
    smart.sort();
    EXPECT_EQ(smart, (QStringList{QStringLiteral("Master Bias"), QStringLiteral("Master Dark"),
                                  QStringLiteral("Master Flat")}));
    // Both types are checked because the retired folder could survive in two ways: left as type 0,
    // or turned into an album of type 1 by the 2.1 step.
    EXPECT_FALSE(MOFolder::folderWithType(0, 24, context));
    EXPECT_FALSE(MOFolder::folderWithType(1, 24, context));

    // Tags: the abbreviation renamed and typed, designations filed below their object type.
    auto quasar = MOVersionTag::tagWithName(CatalogObject::tagNameForType(2), context);
    ASSERT_TRUE(quasar);
    EXPECT_EQ(quasar->type(), 2);
    EXPECT_FALSE(MOVersionTag::tagWithName(QStringLiteral("qso"), context));
    auto m31 = MOVersionTag::tagWithName(QStringLiteral("M 31"), context);
    ASSERT_TRUE(m31);
    EXPECT_EQ(m31->type(), 1);
    ASSERT_TRUE(m31->parent());
    EXPECT_EQ(m31->parent()->name(), CatalogObject::tagNameForType(4));
    // The test catalog returns nothing for this designation, so its place below "Stars" cannot
    // come from the lookup, unlike that of M 31.
    auto hd = MOVersionTag::tagWithName(QStringLiteral("HD 8890"), context);
    ASSERT_TRUE(hd);
    ASSERT_TRUE(hd->parent());
    EXPECT_EQ(hd->parent()->name(), QStringLiteral("Stars"));
    EXPECT_EQ(hd->type(), 1);
    auto own = MOVersionTag::tagWithName(QStringLiteral("My favourites"), context);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->type(), 0);
    EXPECT_FALSE(own->parent());
    // The stored constellation number moves up by one in the migration: 5 was written, 6 is read
    // back.
    EXPECT_EQ(MOVersion::versionWithUUID(versionUuid, context)->constellation(), 6);

    // Undo takes nothing back: the migration registered no undo action.
    ASSERT_TRUE(context->undoManager());
    EXPECT_FALSE(context->undoManager()->canUndo());
    // Undo is called even though nothing should be undoable. Had a step registered an action, the
    // folder would lose its type 1 here.
    context->undoManager()->undo();
    context->processPendingChanges();
    EXPECT_TRUE(MOFolder::folderWithUUID(plainUuid, context)->folderType() == 1);

    // The next save stamps the current version; opening again migrates nothing more.
    EXPECT_TRUE(document->isDocumentEdited());
    ASSERT_OK(document->save());
    EXPECT_EQ(graph::Store::readMetadata(package::storePath(package))->values.value(package::creatorVersionKey),
              QVariant(current));
    document->closeAndWait();
    forget(document);
    // The recorders are emptied so that the checks below count the second opening alone.
    analytics->clear();
    alerts->alerts.clear();
    auto again = open(package);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->openingReport().migrationBackupPath.isEmpty());
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_EQ(analytics->texts().count(QStringLiteral("File/Library Migration")), 0);
}

TEST_F(StoreMigrationTest, A205LibraryRunsOnlyThe21StepAndTheBackupNameIsMadeUnique) {
    // The name the backup would take is already in use, so the copy has to go to "Old 1.nllibrary"
    // and leave the existing folder alone.
    QDir(m_backups.path()).mkpath(QStringLiteral("Old.nllibrary"));
    QString plainUuid;
    const QString package = makeOldLibrary(QStringLiteral("2.0.5"), [&](const graph::ContextPtr& context) {
        plainUuid = plainFolder(context, QStringLiteral("Folder"), 0)->uuid();
        versionTag(context, QStringLiteral("qso"));
    });
    // The answer is set before opening because the alert comes up, and is answered, inside `open`.
    alerts->answer = 1; // "Show in Folder"
    auto document = open(package);
    ASSERT_TRUE(document);
    const QString backup = document->openingReport().migrationBackupPath;
    EXPECT_EQ(QFileInfo(backup).fileName(), QStringLiteral("Old 1.nllibrary"));
    // The item shown is the copy under its unique name, not the folder that already had the plain
    // one.
    EXPECT_EQ(shownItems, QStringList{backup});
    // 2.0.5 is past 2.0 but before 2.1, which leaves one step and one event.
    EXPECT_EQ(analytics->texts().count(QStringLiteral("File/Library Migration")), 1);
    auto context = document->managedObjectContext();
    EXPECT_TRUE(std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(plainUuid, context)));
    // The 2.0 step did not run: the abbreviation keeps its name and type.
    auto qso = MOVersionTag::tagWithName(QStringLiteral("qso"), context);
    ASSERT_TRUE(qso);
    EXPECT_EQ(qso->name(), QStringLiteral("qso"));
}

TEST_F(StoreMigrationTest, AnAbbreviationInCapitalsGetsTheCatalogTypeButKeepsItsName) {
    struct Case {
        const char* tag;
        QString name;
    };
    // "snr" keeps two numbers apart that coincide for "qso": its name comes from object type 13,
    // while the tag's own type is 2, as for the others. "QSO" gets that type too, but is not
    // renamed.
    const Case cases[] = {{"qso", CatalogObject::tagNameForType(2)},
                          {"QSO", QStringLiteral("QSO")},
                          {"snr", CatalogObject::tagNameForType(13)}};
    int n = 0;
    for (const Case& c : cases) {
        QString uuid;
        // Each case gets its own package name, since all of them live in the same test folder:
        // Tags0, Tags1 and Tags2.
        const QString package = makeOldLibrary(
            QStringLiteral("1.9"),
            [&](const graph::ContextPtr& context) { uuid = versionTag(context, QString::fromLatin1(c.tag))->uuid(); },
            QStringLiteral("Tags%1.nllibrary").arg(n++));
        auto document = open(package);
        ASSERT_TRUE(document);
        // Looked up by UUID because the name is what the migration may change.
        auto tag = MOVersionTag::tagWithUUID(uuid, document->managedObjectContext());
        ASSERT_TRUE(tag) << c.tag;
        EXPECT_EQ(tag->name(), c.name) << c.tag;
        EXPECT_EQ(tag->type(), 2) << c.tag;
    }
}

TEST_F(StoreMigrationTest, AFailedBackupLeavesThePackageUntouchedAndOpensItLocked) {
    QString plainUuid;
    const QString package = makeOldLibrary(QStringLiteral("2.0.5"), [&](const graph::ContextPtr& context) {
        plainUuid = plainFolder(context, QStringLiteral("Folder"), 0)->uuid();
    });
    // Taken after the edit and before the opening, so any difference at the end comes from the
    // document.
    const QByteArray before = treeHash(package);
    // A backup folder that cannot be made, whatever the privileges: its parent is a file.
    const QString blocker = QDir(m_backups.path()).filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    auto o = migrationOptions();
    o.migrationBackupFolder = QDir(blocker).filePath(QStringLiteral("Migration Backup"));
    auto document = open(package, o);
    ASSERT_TRUE(document);
    // The schema is current here, so the library can still be read without its backup: it opens,
    // but locked. Compare the next test, where the schema itself is old and opening fails.
    EXPECT_TRUE(document->isLocked());
    ASSERT_TRUE(document->openingReport().migrationBackupError.has_value());
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("Your library could not be upgraded."));
    // No data step ran; the console says why.
    EXPECT_EQ(MOFolder::folderWithUUID(plainUuid, document->managedObjectContext())->folderType(), 0);
    EXPECT_TRUE(analytics->texts().filter(QStringLiteral("Library Migration")).isEmpty());
    // The console line may arrive after the opening has finished, so the test waits for it instead
    // of checking once.
    EXPECT_TRUE(runUntil([&] {
        for (const auto& line : console->lines())
            if (line.level == 2 && line.ns == QStringLiteral("system") &&
                line.s.startsWith(QStringLiteral("Unable to create migration backup of “Old.nllibrary”")))
                return true;
        return false;
    }));
    // The document is closed before the second hash, so anything written on closing would be
    // caught as well.
    document->closeAndWait();
    EXPECT_EQ(treeHash(package), before);
}

TEST_F(StoreMigrationTest, ALibraryWhoseSchemaNeedsAStepIsNotOpenedWithoutABackup) {
    // Dressed as a library of an older schema: its store must change before it can be opened
    // writable, which is never done without the copy.
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty())
        GTEST_SKIP() << "sqlite3 is not installed";
    const QString package = makeOldLibrary(QStringLiteral("1.9"));
    QProcess edit;
    // The schema version is changed with the sqlite3 tool, outside our own code, because
    // `editStore` works with the current model.
    edit.start(sqlite, {package::storePath(package),
                        QStringLiteral("UPDATE nl_metadata SET value = '0' WHERE key = 'modelVersion';")});
    ASSERT_TRUE(edit.waitForFinished(60000));
    ASSERT_EQ(edit.exitCode(), 0) << edit.readAllStandardError().toStdString();
    // The hash is taken after the tool's edit, so that edit is part of the expected state.
    const QByteArray before = treeHash(package);
    const QString blocker = QDir(m_backups.path()).filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    auto o = migrationOptions();
    o.migrationBackupFolder = QDir(blocker).filePath(QStringLiteral("Migration Backup"));
    // Called directly and not through `open`, which would record the expected failure as a test
    // error.
    auto opened = LibraryDocument::openDocumentAndWait(package, o);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().localizedDescription(),
              QStringLiteral("The library “Old” must be upgraded, but no backup of it could be made."));
    // The suggestion has to name the backup folder, so the user can tell which place could not be
    // written.
    EXPECT_TRUE(opened.error().localizedRecoverySuggestion().contains(o.migrationBackupFolder));
    drain();
    EXPECT_TRUE(analytics->texts().filter(QStringLiteral("Library Migration")).isEmpty());
    EXPECT_EQ(treeHash(package), before) << "the library is left exactly as it was";
}

TEST_F(StoreMigrationTest, ALibraryOfANewerVersionOpensLockedAndIsNeverStampedDown) {
    QString plainUuid;
    // 9.0 is above the fixed 2.1.3, so this takes the path for newer libraries: no backup and no
    // data step, although the library holds a plain folder that the 2.1 step would convert.
    const QString package = makeOldLibrary(QStringLiteral("9.0"), [&](const graph::ContextPtr& context) {
        plainUuid = plainFolder(context, QStringLiteral("Folder"), 0)->uuid();
    });
    const QByteArray before = treeHash(package);
    auto document = open(package);
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->isLocked());
    EXPECT_TRUE(document->openingReport().fromNewerVersion);
    EXPECT_TRUE(document->openingReport().migrationBackupPath.isEmpty());
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("This library was saved by a newer version of %1.").arg(ApplicationInfo::bundleName()));
    auto context = document->managedObjectContext();
    EXPECT_EQ(MOFolder::folderWithUUID(plainUuid, context)->folderType(), 0);
    // The rename gives the save something to write. Without it, a failing `save` would say less
    // about the lock.
    MOFolder::folderWithUUID(plainUuid, context)->setName(QStringLiteral("Renamed"));
    context->processPendingChanges();
    EXPECT_FALSE(document->save().has_value());
    document->closeAndWait();
    // The rename stayed in memory: neither the refused save nor the closing changed a byte of the
    // package.
    EXPECT_EQ(treeHash(package), before);
    EXPECT_EQ(graph::Store::readMetadata(package::storePath(package))->values.value(package::creatorVersionKey),
              QVariant(QStringLiteral("9.0")));
}

TEST_F(StoreMigrationTest, SavingAStampedLibraryLeavesItsMetadataAlone) {
    const QString package = makeOldLibrary(current);
    auto document = open(package);
    ASSERT_TRUE(document);
    EXPECT_TRUE(alerts->alerts.empty());
    // No step ran, so nothing is waiting to be saved. In the 1.9 case the document is edited right
    // after opening.
    EXPECT_FALSE(document->isDocumentEdited());
    // A new tag makes sure the save below really writes to the store.
    contextops::newObject<MOVersionTag>(document->managedObjectContext())->setName(QStringLiteral("x"));
    document->managedObjectContext()->processPendingChanges();
    ASSERT_OK(document->save());
    EXPECT_EQ(graph::Store::readMetadata(package::storePath(package))->values.value(package::creatorVersionKey),
              QVariant(current));
}

TEST_F(StoreMigrationTest, TheStoredFixtureLibraryMigratesAndReadsBack) {
    const QString package = path(QStringLiteral("Fixture.nllibrary"));
    // The package is put together by hand, with just its store folder and the stored database,
    // instead of coming from `createLibrary`.
    ASSERT_TRUE(QDir().mkpath(QDir(package).filePath(package::storeFolder)));
    ASSERT_TRUE(QFile::copy(NL_TEST_PATH(NL_TEST_DATA_DIR, "/model/library-v1/persistentStore"),
                            package::storePath(package)));
    // QFile::copy takes over the permissions of its source. If the test data is read-only, the
    // store could not be edited or migrated without this.
    QFile::setPermissions(package::storePath(package), QFile::ReadOwner | QFile::WriteOwner);
    // No content is added, only the creator version is set: 1.9 makes both data steps run over the
    // fixture's own records.
    editStore(package, QStringLiteral("1.9"));
    auto document = open(package);
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->isLocked());
    EXPECT_EQ(analytics->texts().count(QStringLiteral("File/Library Migration")), 2);
    auto context = document->managedObjectContext();
    // Counted after the migration and before the save, so the comparison below tests whether the
    // migrated library survives being written and read again.
    const auto versions = contextops::countObjectsForEntity<MOVersion>(context);
    const auto masters = contextops::countObjectsForEntity<MOMaster>(context);
    ASSERT_OK(document->save());
    document->closeAndWait();
    forget(document);
    auto again = open(package);
    ASSERT_TRUE(again);
    EXPECT_EQ(contextops::countObjectsForEntity<MOVersion>(again->managedObjectContext()), versions);
    EXPECT_EQ(contextops::countObjectsForEntity<MOMaster>(again->managedObjectContext()), masters);
    // The recorder was not cleared, so the count still at 2 means the second opening ran no step.
    EXPECT_EQ(analytics->texts().count(QStringLiteral("File/Library Migration")), 2);
}

} // namespace
} // namespace nl::document::test
