// Copies of a library package: masters hard-linked (copied where a link cannot be made), the
// render folders, attachments and notes copied, the store written through SQLite's backup so
// that what the log holds goes along; save as builds on it; managed masters are replaced, never
// changed in place, so that a copy's links keep their bytes; preserved document versions.

#include "DocumentTestSupport.h"
#include "LibraryTool.h"
#include "document/LibraryPackage.h"
#include "document/PackageCopy.h"
#include "foundation/system/FileCopy.h"
#include "foundation/system/FileOperations.h"
#include "support/ExpectedAssertions.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <QFile>
#include <QUuid>

namespace nl::document::test {
namespace {

using nl::test::holdsValue;

// The stat call follows links, so a symbolic link answers with the inode of its target. 0 stands
// for a path that cannot be read; two equal numbers mean one shared file only within one file
// system.
ino_t inode(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Inode numbers repeat between file systems and a hard link cannot cross them, so the link tests
// compare devices to find a folder where linking must really fail.
dev_t device(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev : 0;
}

// A file that cannot be opened gives a marker instead of empty bytes, so that a missing copy is
// not taken for a correct copy of an empty file.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Parent folders are made first, and an existing file is truncated. The assertion leaves only this
// helper, not the calling test; the bytes reach the disk when the QFile closes at the end of the
// scope.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Without braces, the first two characters are hex digits and can name the two-letter folder; with
// them, the folder name would start with a brace.
QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Fixture whose paths are kept relative to the package, so that one string finds the same item in
// the source and in each copy.
class PackageCopyTest : public DocumentFixture {
protected:
    // A library with one master file, one render folder and one note on disk (of a master and a
    // version the store holds), and a tag saved into the store's log (not yet folded into its
    // file).
    std::shared_ptr<LibraryDocument> makeFilledDocument() {
        auto document = makeDocument();
        if (!document)
            return nullptr;
        const QString package = document->packagePath();
        // The files written below take their names from the UUIDs of these two records. Without
        // the records, the library check would report the files as left behind, and the tests that
        // expect a clean copy would fail.
        const auto masterRecord = contextops::newObject<MOMaster>(document->managedObjectContext());
        const auto versionRecord = contextops::newObject<MOVersion>(document->managedObjectContext());
        versionRecord->setMaster(masterRecord);
        const QString master = masterRecord->uuid();
        // The second placeholder is used twice, for the folder and for the file: a UUID starting
        // with 3F gives Masters/3F/<uuid>/<uuid>.FITS.
        masterPath = QStringLiteral("Masters/%1/%2/%2.FITS").arg(master.left(2), master);
        writeFile(QDir(package).filePath(masterPath), QByteArray(4096, 'm'));
        const QString version = versionRecord->uuid();
        versionPath = QStringLiteral("Versions/%1/%2/%2.plist").arg(version.left(2), version);
        writeFile(QDir(package).filePath(versionPath), "options");
        notePath = QStringLiteral("Notes/%1/%2.rtf").arg(version.left(2), version);
        writeFile(QDir(package).filePath(notePath), "{\\rtf1 note}");
        auto tag = contextops::newObject<MOVersionTag>(document->managedObjectContext());
        tag->setName(QStringLiteral("Saved in the log"));
        document->managedObjectContext()->processPendingChanges();
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning a pointer cannot do.
        EXPECT_OK(document->save());
        // A log that is not empty is the precondition of the copy tests: a copy of the store's
        // main file alone could then miss the tag.
        EXPECT_GT(document->store()->walFileSize(), 0);
        return document;
    }

    // Looks the tag up through a read-only store of its own, so the answer comes from what was
    // saved and not from the objects a document has in memory. A store that fails to open also
    // answers false.
    static bool hasTag(const QString& package, const QString& name) {
        auto store = graph::Store::open(package::storePath(package), schema::libraryModel(),
                                        graph::StoreOptions{.readOnly = true});
        if (!store)
            return false;
        auto context = graph::Context::makePrivate(*store);
        bool found = false;
        // The lookup runs through the context's performAndWait, which returns only after the block
        // has run, so writing to the local variable by reference is sound.
        context->performAndWait([&] { found = MOVersionTag::tagWithName(name, context) != nullptr; });
        (*store)->close();
        return found;
    }

    // Empty until makeFilledDocument has run; a test that uses them has to call it first.
    QString masterPath, versionPath, notePath;
};

TEST_F(PackageCopyTest, ACopyLinksMastersCopiesTheRestAndCarriesTheStoresLog) {
    auto document = makeFilledDocument();
    ASSERT_TRUE(document);
    const QString source = document->packagePath();
    const QString target = path(QStringLiteral("Copy.nllibrary"));
    // The document is still open here. Its store is handed over so that the copy is made through
    // the live store, with the saved changes that are still in the log.
    ASSERT_OK(PackageDocument::copyPackage(source, target, document->store()));
    // The store is one file, without a log or the source's lock.
    EXPECT_FALSE(QFileInfo::exists(package::lockFilePath(target)));
    EXPECT_FALSE(QFileInfo::exists(package::storePath(target) + QStringLiteral("-wal")));

    // The check goes through the copy as a library of its own: the linked master, the render
    // folder and the note must all belong to records found in the copied store.
    const QStringList problems = librarytool::checkLibrary(target);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
    EXPECT_TRUE(hasTag(target, QStringLiteral("Saved in the log")));
    // Masters share their inode; everything else is a file of its own with the same bytes.
    EXPECT_EQ(inode(QDir(target).filePath(masterPath)), inode(QDir(source).filePath(masterPath)));
    // Equal bytes with different inodes show real copies: a later write to a render or a note in
    // one package cannot change the other.
    for (const QString& copied : {versionPath, notePath}) {
        EXPECT_EQ(readAll(QDir(target).filePath(copied)), readAll(QDir(source).filePath(copied)));
        EXPECT_NE(inode(QDir(target).filePath(copied)), inode(QDir(source).filePath(copied)));
    }
    // No "Attachments" in the source: none in the copy.
    EXPECT_FALSE(QFileInfo::exists(QDir(target).filePath(QStringLiteral("Attachments"))));
}

TEST_F(PackageCopyTest, CopiedFoldersKeepEveryFileWithItsBytesModeAndAttributes) {
    auto document = makeFilledDocument();
    ASSERT_TRUE(document);
    const QString source = document->packagePath();
    // No record carries this UUID. The copy goes by what is on disk, not by the store, so the
    // items must come along all the same; for that reason this test does not run the library
    // check.
    const QString folder = newUuid();
    const QString versions = QStringLiteral("Versions/%1/%2/").arg(folder.left(2), folder);
    // Three full blocks of 256 KiB and 17 bytes more, 786449 in all, so that a copy made in blocks
    // ends with a short one. The case of exactly 256 KiB ends on the block's edge.
    QByteArray large(3 * 256 * 1024 + 17, Qt::Uninitialized);
    // The first term repeats every 256 bytes, and the second shifts it by one every 4093. The 256
    // KiB blocks therefore start with 0, 64, 128 and 192, and a block that is repeated, dropped or
    // out of order changes the comparison.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + i / 4093);
    const struct {
        QString path;
        QByteArray bytes;
        mode_t mode;
    } files[] = {
        {versions + QStringLiteral("empty"), QByteArray(), 0644},
        {versions + QStringLiteral("small.plist"), QByteArray(300, 'o'), 0600},
        {versions + QStringLiteral("exactly-the-buffer"), large.left(256 * 1024), 0644},
        {versions + QStringLiteral("large.jpg"), large, 0640},
        {versions + QStringLiteral("deeper/still/preview.jpg"), large.left(5000), 0644},
        {QStringLiteral("Attachments/ab/file.pdf"), large.left(70000), 0644},
        {QStringLiteral("Notes/loose.rtf"), QByteArray("{\\rtf1 loose}"), 0644},
    };
    for (const auto& f : files) {
        writeFile(QDir(source).filePath(f.path), f.bytes);
        // The mode is set explicitly, since the one a new file gets depends on the umask of the
        // test run.
        ASSERT_EQ(::chmod(QFile::encodeName(QDir(source).filePath(f.path)).constData(), f.mode), 0);
    }
    const QByteArray small = QFile::encodeName(QDir(source).filePath(files[1].path));
    // The length 4 leaves out the terminator. On Linux, ordinary processes may set attributes on
    // their files in the "user." namespace, hence the prefix.
    ASSERT_EQ(::setxattr(small.constData(), "user.nightloom.test", "kept", 4, 0), 0);
    const QString link = versions + QStringLiteral("link-to-large");
    // The target is relative, so the same link text points into whichever package holds it; the
    // last expectation of the test relies on that.
    ASSERT_EQ(::symlink("large.jpg", QFile::encodeName(QDir(source).filePath(link)).constData()), 0);

    const QString target = path(QStringLiteral("Copy.nllibrary"));
    ASSERT_OK(PackageDocument::copyPackage(source, target, document->store()));
    for (const auto& f : files) {
        SCOPED_TRACE(f.path.toStdString());
        const QString copied = QDir(target).filePath(f.path);
        EXPECT_EQ(readAll(copied), f.bytes);
        struct stat info {};
        // With lstat, a symbolic link left in place of a file would be seen as a link and not as
        // the file behind it.
        ASSERT_EQ(::lstat(QFile::encodeName(copied).constData(), &info), 0);
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky.
        EXPECT_EQ(info.st_mode & 07777, f.mode);
        EXPECT_NE(info.st_ino, inode(QDir(source).filePath(f.path)));
    }
    // The attribute is stored without a terminator; the zeroed array supplies it for the string
    // comparison.
    char value[16] = {};
    EXPECT_EQ(::getxattr(QFile::encodeName(QDir(target).filePath(files[1].path)).constData(), "user.nightloom.test",
                         value, sizeof value),
              4);
    EXPECT_STREQ(value, "kept");
    // A link is made again as a link, never followed.
    EXPECT_EQ(QFileInfo(QDir(target).filePath(link)).symLinkTarget(), QDir(target).filePath(versions + QStringLiteral("large.jpg")));
}

TEST_F(PackageCopyTest, MastersAreCopiedWhereTheyCannotBeLinked) {
    auto document = makeFilledDocument();
    ASSERT_TRUE(document);
    const QString source = document->packagePath();
    const QString sourceMaster = QDir(source).filePath(masterPath);
    ASSERT_EQ(::setxattr(QFile::encodeName(sourceMaster).constData(), "user.com.quillfern.wcs", "CRVAL1", 6, 0), 0);

    struct Target {
        const char* what;
        QString folder;
        bool injectFailure;
    };
    // The first target lies in the source's own file system, where links work, so the failure
    // comes from the injected link function alone.
    std::vector<Target> targets{{"link refused (EXDEV)", m_folder.path(), true}};
    // A real second file system when the machine offers a writable one.
    for (const QString& candidate : {QStringLiteral("/dev/shm"), QStringLiteral("/run/user/%1").arg(::getuid())})
        if (QFileInfo(candidate).isDir() && QFileInfo(candidate).isWritable() &&
            device(candidate) != device(m_folder.path())) {
            // A folder on the same device is passed over, because a link would succeed there. One
            // real second file system is enough; without one, only the injected case runs.
            targets.push_back({"another file system", candidate, false});
            break;
        }
    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        QTemporaryDir folder(QDir(t.folder).filePath(QStringLiteral("nl-copy-XXXXXX")));
        ASSERT_TRUE(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("Copy.nllibrary"));
        // The options are filled by hand because the test has to replace the link step. On the
        // other file system that step is left as it is, and the system itself refuses the link.
        packagecopy::CopyOptions options;
        int refused = 0;
        if (t.injectFailure)
            options.link = [&](const QString&, const QString&) {
                // The function reports failure through its returned errno value. The count shows
                // that the link was tried once for the one master, and not skipped or repeated.
                ++refused;
                return EXDEV;
            };
        auto store = document->store();
        options.copyStore = [store](const QString& path) { return store->backup(path); };
        ASSERT_OK(packagecopy::copyPackage(source, target, options));
        const QString copied = QDir(target).filePath(masterPath);
        EXPECT_EQ(readAll(copied), readAll(sourceMaster));
        EXPECT_NE(inode(copied), inode(sourceMaster));
        // Attributes are compared only within the source's file system, since another one may not
        // support user attributes. The key here lacks the "user." prefix used above, which the
        // helper supplies.
        if (t.injectFailure) {
            EXPECT_EQ(refused, 1);
            auto attribute = foundation::stringXAttrForKey(QStringLiteral("com.quillfern.wcs"), QUrl::fromLocalFile(copied));
            ASSERT_OK(attribute);
            EXPECT_EQ(*attribute, QStringLiteral("CRVAL1"));
        }
        EXPECT_TRUE(librarytool::checkLibrary(target).isEmpty());
    }
}

TEST_F(PackageCopyTest, SaveAsLinksTheMastersOfTheCopyItContinuesIn) {
    auto document = makeFilledDocument();
    ASSERT_TRUE(document);
    const QString source = document->packagePath();
    const QString target = path(QStringLiteral("Saved As.nllibrary"));
    ASSERT_OK(document->saveAs(target));
    // After a save as, the open document belongs to the new package. The old one stays on disk,
    // and the two share the master's inode.
    EXPECT_EQ(document->packagePath(), target);
    EXPECT_EQ(inode(QDir(target).filePath(masterPath)), inode(QDir(source).filePath(masterPath)));
    EXPECT_TRUE(MOVersionTag::tagWithName(QStringLiteral("Saved in the log"), document->managedObjectContext()));
}

TEST_F(PackageCopyTest, AReplacedMasterLeavesTheCopysLinkWithTheOldBytes) {
    const QString original = m_folder.filePath(QStringLiteral("master.FITS"));
    const QString linked = m_folder.filePath(QStringLiteral("linked.FITS"));
    writeFile(original, "old bytes");
    // The second name stands for the master in a copied package: both names lead to one inode, so
    // a write in place, of bytes or attributes, would show through both.
    ASSERT_EQ(::link(QFile::encodeName(original).constData(), QFile::encodeName(linked).constData()), 0);
    ASSERT_EQ(inode(original), inode(linked));

    // A change that fails leaves everything as it was, and no stray copy.
    auto failed = foundation::replaceFileByCopy(original, [](const QString&) -> Expected<void> {
        return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("refused")));
    });
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(inode(original), inode(linked));
    // Hidden files are counted too, so a temporary copy with a leading dot would also be noticed.
    // Two are expected: the original and its link.
    EXPECT_EQ(QDir(m_folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // The callback is given the path of a fresh copy and changes only that; the copy then takes
    // over the original's name. The linked name keeps the old inode and does not get the new
    // attribute.
    ASSERT_OK(foundation::replaceFileByCopy(original, [](const QString& copy) {
        return foundation::setStringXAttr(QStringLiteral("solution"), QStringLiteral("com.quillfern.wcs"),
                                          QUrl::fromLocalFile(copy));
    }));
    EXPECT_NE(inode(original), inode(linked));
    EXPECT_EQ(readAll(original), QByteArray("old bytes"));
    EXPECT_EQ(*foundation::stringXAttrForKey(QStringLiteral("com.quillfern.wcs"), QUrl::fromLocalFile(original)),
              QStringLiteral("solution"));
    // A missing attribute may come back as an error or as another value, so an error is turned
    // into an empty string before the search.
    EXPECT_FALSE(foundation::stringXAttrForKey(QStringLiteral("com.quillfern.wcs"), QUrl::fromLocalFile(linked))
                     .value_or(QString())
                     .contains(QStringLiteral("solution")));
}

TEST_F(PackageCopyTest, DocumentVersionsAreKeptHourlyFiveAtMost) {
    auto document = makeFilledDocument();
    ASSERT_TRUE(document);
    QTemporaryDir versions;
    // Only the folder is set. The spacing of one hour and the limit of five that this test expects
    // are the policy's defaults.
    packagecopy::VersionsPolicy policy;
    policy.folder = versions.path();
    packagecopy::CopyOptions options;
    auto store = document->store();
    options.copyStore = [store](const QString& path) { return store->backup(path); };
    const QDateTime start = QDateTime::fromString(QStringLiteral("2026-01-01T20:00:00Z"), Qt::ISODate);
    const QString folder = packagecopy::documentVersionsFolder(document->packagePath(), policy);

    struct Step {
        int minutes;
        bool copied;
    };
    // Time is counted from the last version kept, not from the last attempt: 59 is too early after
    // 0, 60 is just enough, 130 comes 70 minutes after 60, and 401 comes one minute after 400.
    const Step steps[] = {{0, true}, {10, false}, {59, false}, {60, true}, {130, true},
                          {200, true}, {300, true}, {400, true}, {401, false}};
    for (const Step& step : steps) {
        auto kept = packagecopy::preserveDocumentVersion(document->packagePath(), start.addSecs(step.minutes * 60),
                                                         options, policy);
        ASSERT_OK(kept);
        EXPECT_EQ(*kept, step.copied) << step.minutes;
    }
    const QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Six steps make a version (0, 60, 130, 200, 300 and 400), so the oldest, 20.00, has been
    // dropped. The names carry the times passed in: 20:00 plus 300 minutes is 01.00 of the next
    // day. Sorting by name is sorting by time.
    EXPECT_EQ(names, (QStringList{QStringLiteral("2026-01-01 21.00.00.nllibrary"),
                                  QStringLiteral("2026-01-01 22.10.00.nllibrary"),
                                  QStringLiteral("2026-01-01 23.20.00.nllibrary"),
                                  QStringLiteral("2026-01-02 01.00.00.nllibrary"),
                                  QStringLiteral("2026-01-02 02.40.00.nllibrary")}));
    for (const QString& name : names)
        EXPECT_TRUE(librarytool::checkLibrary(QDir(folder).filePath(name)).isEmpty()) << name.toStdString();
}

TEST_F(PackageCopyTest, ASaveInPlaceKeepsAVersionWhenAsked) {
    QTemporaryDir versions;
    auto o = options();
    o.preserveVersions = true;
    o.documentVersions.folder = versions.path();
    auto document = makeDocument(QStringLiteral("Kept.nllibrary"), o);
    ASSERT_TRUE(document);
    contextops::newObject<MOVersionTag>(document->managedObjectContext())->setName(QStringLiteral("t"));
    document->managedObjectContext()->processPendingChanges();
    ASSERT_OK(document->save());
    const QString folder = packagecopy::documentVersionsFolder(document->packagePath(), o.documentVersions);
    const QStringList kept = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // One save gives one version; making the document adds none.
    ASSERT_EQ(kept.size(), 1);
    // The version shows the library before the save.
    EXPECT_FALSE(hasTag(QDir(folder).filePath(kept.front()), QStringLiteral("t")));
    EXPECT_TRUE(hasTag(document->packagePath(), QStringLiteral("t")));
}

} // namespace
} // namespace nl::document::test
