/*
 * Exercises the model's file objects against real files in a temporary directory: making and
 * resolving bookmarks, noticing changes on disk, synchronising, coordinated access and a package
 * that moves. Each test gets a new library document and context, writes files inside or outside
 * the package, mostly wraps them in file objects that have been synchronised once, then changes
 * the disk or the object and checks what the object reports. Synchronisation completes on the
 * test's own thread, so a test has to spin the event loop before it can look at the result. The
 * attribute reader and the log capture are swapped through scoped objects, whose lifetime bounds
 * what they affect.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// Restores the model's attribute reader when the test ends.
struct ScopedAttributeReader {
    // The reader is set for the model as a whole, not for one file, so it serves whatever file is
    // asked while this object lives. Lambdas passed in capture locals by reference, so those
    // locals must be declared before the guard.
    explicit ScopedAttributeReader(FileAttributeReader reader) { setFileAttributeReader(std::move(reader)); }
    // An empty function goes back in, not the reader that was set before, so two guards must
    // follow each other and not nest.
    ~ScopedAttributeReader() { setFileAttributeReader({}); }
};

class MOFileTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests can use the document and
    // context unchecked.
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    // The path is cleaned because tests compare it as text with the paths that bookmarks and URLs
    // report.
    QString outside(const QString& name) const { return QDir::cleanPath(m_dir.filePath("outside/" + name)); }
    QString inside(const QString& name) const {
        return QDir::cleanPath(m_document->packagePath() + "/" + name);
    }
    // Creates missing parent folders and truncates an existing file in place, so a second write to
    // the same path keeps the inode. The ASSERTs return from this helper alone; the calling test
    // runs on.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // Synchronises the file and waits for its completion, which runs on the main context's queue,
    // the test's thread.
    static Expected<void> sync(const std::shared_ptr<MOFile>& file) {
        // Empty until the completion runs, which keeps "not finished yet" apart from "finished
        // with an error".
        std::optional<Expected<void>> result;
        file->syncFile([&](Expected<void> done) {
            EXPECT_TRUE(dispatch::Queue::isMainThread());
            result = std::move(done);
        });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        // If the wait ran out, a default error is returned, so callers see a failed
        // synchronisation and not an empty optional.
        return result.value_or(fail(Error()));
    }
    // A file object of the file at `path`, synchronised.
    template <typename T = MOMasterFile>
    std::shared_ptr<T> fileAt(const QString& path) {
        // The managed flag and the bookmark have to be in place before the synchronisation, which
        // resolves the one and decides by the other whether to hash. EXPECT is used throughout
        // because ASSERT cannot return from a function with a result.
        auto file = contextops::newObject<T>(m_context);
        const QUrl url = QUrl::fromLocalFile(path);
        auto data = MOFile::bookmarkDataForURL(url, m_context);
        EXPECT_TRUE(data);
        file->setIsManaged(contextops::isManagedURL(m_context, url));
        file->setBookmarkData(data.value_or(QByteArray()));
        EXPECT_TRUE(sync(file));
        return file;
    }

    // Declared first and so destroyed last: the context and the document are released before the
    // directory under them is removed.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

TEST_F(MOFileTest, BookmarkFormsFollowTheManagedFlag) {
    write(outside("a.fits"), "x");
    write(inside("Masters/AB/a.FITS"), "y");
    auto unmanaged = FileBookmark::fromData(
        *MOFile::bookmarkDataForURL(QUrl::fromLocalFile(outside("a.fits")), m_context));
    ASSERT_TRUE(unmanaged);
    EXPECT_FALSE(unmanaged->isRelative());
    EXPECT_TRUE(unmanaged->isReadOnly());
    EXPECT_EQ(unmanaged->path(), outside("a.fits"));
    // Inside the package the recorded path drops the package folder, leaving "Masters/AB/a.FITS",
    // so it holds wherever the package lies.
    auto managed = FileBookmark::fromData(
        *MOFile::bookmarkDataForURL(QUrl::fromLocalFile(inside("Masters/AB/a.FITS")), m_context));
    ASSERT_TRUE(managed);
    EXPECT_TRUE(managed->isRelative());
    EXPECT_EQ(managed->path(), QStringLiteral("Masters/AB/a.FITS"));
}

// A stale bookmark is always used; it is stored only when the document allows it, and the store
// is no undoable change.
TEST_F(MOFileTest, StaleBookmarksAreStoredOnlyWhenTheDocumentAllowsAndNeverUndone) {
    struct Case {
        bool locked, viewing;
    };
    // The first two rounds each set one flag, to show that either alone blocks the store; the last
    // sets neither and must store at once.
    for (Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(testing::Message() << "locked " << c.locked << " viewing " << c.viewing);
        write(outside("s.fits"), "one");
        auto file = fileAt(outside("s.fits"));
        ASSERT_TRUE(m_context->save());
        const QByteArray before = file->bookmarkData();
        // A rename keeps the inode but changes the path, so the bookmark still finds the file
        // while its recorded path is out of date.
        ASSERT_TRUE(QFile::rename(outside("s.fits"), outside("renamed.fits")));

        m_document->locked = c.locked;
        m_document->viewing = c.viewing;
        auto undo = m_context->undoManager();
        // With grouping by event off, the explicit group below is the one that would catch a
        // registered change. Pending changes are flushed before the stack is cleared, otherwise
        // those from creating the file object could land in that group.
        undo->setGroupsByEvent(false);
        m_context->processPendingChanges();
        undo->removeAllActions();
        undo->beginUndoGrouping();
        EXPECT_EQ(file->resolveURL(), QUrl::fromLocalFile(outside("renamed.fits")));
        undo->endUndoGrouping();
        if (c.locked || c.viewing) {
            EXPECT_EQ(file->bookmarkData(), before);
            // The same object is asked again with both flags cleared: the refusal must not stick,
            // and this second resolve has to store the new bookmark.
            m_document->locked = m_document->viewing = false;
            EXPECT_EQ(file->resolveURL(), QUrl::fromLocalFile(outside("renamed.fits")));
        }
        const QByteArray stored = file->bookmarkData();
        EXPECT_NE(stored, before);
        EXPECT_EQ(FileBookmark::fromData(stored)->path(), outside("renamed.fits"));
        // Flushes the changes so that an undo action for the store, if one were registered, would
        // exist before the undo below.
        m_context->processPendingChanges();
        // Whether the empty group counts as undoable does not matter here: with or without an
        // undo, the stored bookmark has to survive.
        if (undo->canUndo())
            undo->undo();
        EXPECT_EQ(file->bookmarkData(), stored);
        // QFile::rename does not overwrite, so a leftover target would make the next round's
        // rename fail.
        ASSERT_TRUE(QFile::remove(outside("renamed.fits")));
        undo->setGroupsByEvent(true);
    }
}

TEST_F(MOFileTest, AnUnresolvedFileReportsItsRecordedPathAndRunsNoAccessor) {
    write(outside("gone/light_001.fits"), "x");
    auto file = fileAt(outside("gone/light_001.fits"));
    // The folder goes too, so neither the old path nor the old inode leads anywhere.
    ASSERT_TRUE(QDir(outside("gone")).removeRecursively());

    devlog::ScopedCapture capture;
    EXPECT_TRUE(file->resolveURL().isEmpty());
    // Just the start of the message is compared; the reason after the colon is left open.
    EXPECT_TRUE(capture.messages().front().startsWith(
        QStringLiteral("Failed to resolve file URL, created with path '%1': ")
            .arg(outside("gone/light_001.fits"))));
    // With nothing to resolve, path and name come from what the bookmark recorded when it was
    // made.
    EXPECT_EQ(file->path(), outside("gone/light_001.fits"));
    EXPECT_EQ(file->name(), QStringLiteral("light_001.fits"));
    EXPECT_FALSE(file->isAvailable());
    EXPECT_TRUE(file->isModified());

    bool ran = false;
    auto read = file->coordinateReadingWithOptions(0, [&](const QUrl&) { ran = true; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), Error::fileNoSuchFile);
    auto written = file->coordinateWritingWithOptions(0, [&](const QUrl&) { ran = true; });
    ASSERT_FALSE(written);
    EXPECT_FALSE(ran);

    // The digest from the first synchronisation must outlive a failed one.
    const QString hash = file->dataHash();
    auto synced = sync(file);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().domain(), Error::cocoaDomain);
    EXPECT_EQ(synced.error().code(), Error::fileNoSuchFile);
    EXPECT_EQ(file->dataHash(), hash);

    // Bytes that do not parse as a bookmark hold no recorded path either, so path and name have
    // nothing to fall back on and are empty.
    file->setBookmarkData("garbage");
    EXPECT_TRUE(file->resolveURL().isEmpty());
    EXPECT_TRUE(file->path().isEmpty());
    EXPECT_TRUE(file->name().isEmpty());
}

// Every menu check and redraw asks a missing file again: its failure is told once for the run,
// each missing file its own line, the first time it is met.
TEST_F(MOFileTest, AMissingFileIsLoggedOnceHoweverOftenItIsAsked) {
    write(outside("first.fits"), "x");
    write(outside("second.fits"), "y");
    auto first = fileAt(outside("first.fits"));
    auto second = fileAt(outside("second.fits"));
    ASSERT_TRUE(QFile::remove(outside("first.fits")));
    ASSERT_TRUE(QFile::remove(outside("second.fits")));

    devlog::ScopedCapture capture;
    // Three rounds of three questions ask nine times about one file and may add one line in all.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(first->resolveURL().isEmpty());
        EXPECT_TRUE(first->isMissing());
        EXPECT_FALSE(first->isAvailable());
    }
    EXPECT_TRUE(second->resolveURL().isEmpty());
    // A new object with the same bookmark bytes: what counts as already told is the missing file,
    // not the object asking, so the total stays at two lines.
    auto again = contextops::newObject<MOMasterFile>(m_context);
    again->setBookmarkData(second->bookmarkData());
    EXPECT_TRUE(again->resolveURL().isEmpty()) << "another record of the same missing file";
    const QStringList lines = capture.messages();
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(
        QStringLiteral("Failed to resolve file URL, created with path '%1': ").arg(outside("first.fits"))));
    EXPECT_TRUE(lines[1].startsWith(
        QStringLiteral("Failed to resolve file URL, created with path '%1': ").arg(outside("second.fits"))));
}

TEST_F(MOFileTest, ModificationComparesSizeAndTimesToTheMillisecond) {
    write(outside("m.fits"), "0123456789");
    // Nanoseconds that do not fill a whole millisecond must not count as a change.
    const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(outside("m.fits")).constData(), times, 0), 0);
    auto file = fileAt(outside("m.fits"));
    // 123,456,789 ns is cut to 123 ms, so the stored time is 1,700,000,000 × 1000 + 123.
    EXPECT_EQ(file->fileModifiedDate().toMSecsSinceEpoch(), 1'700'000'000'123LL);
    EXPECT_FALSE(file->isModified());

    // 124,000,000 ns is 124 ms, one millisecond after the stored 123, the smallest step that must
    // count.
    const struct timespec touched[2] = {{1'700'000'000, 124'000'000}, {1'700'000'000, 124'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(outside("m.fits")).constData(), touched, 0), 0);
    EXPECT_TRUE(file->isModified()) << "after touch";
    ASSERT_TRUE(sync(file));
    EXPECT_FALSE(file->isModified());
    // Writing moves the modification time, so it is set back afterwards. The comparison sees size
    // and times, not content.
    write(outside("m.fits"), "0123456789");
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(outside("m.fits")).constData(), touched, 0), 0);
    EXPECT_FALSE(file->isModified()) << "same size and times";
    // Eleven bytes instead of ten, with the time set back again, leaves the size as the one
    // difference.
    write(outside("m.fits"), "01234567890");
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(outside("m.fits")).constData(), touched, 0), 0);
    EXPECT_TRUE(file->isModified()) << "after a write that changed the size";
    ASSERT_TRUE(sync(file));

    // Creation times through an injected reader: missing on either side is no difference.
    const QDateTime modified = file->fileModifiedDate();
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1'600'000'000'000LL, Qt::UTC);
    // One row pairs the stored dates with what the injected reader reports. The stored size is 11
    // throughout, from the synchronisation above, and the disk's modification time stays the same.
    struct Case {
        const char* name;
        QDateTime storedCreated, diskCreated, storedModified;
        qint64 diskSize;
        bool modifiedExpected;
    };
    // A creation time counts only when both sides have one, and then a single millisecond is
    // enough. The modification time is stricter: a missing stored one makes the file modified.
    const Case cases[] = {
        {"same", created, created, modified, 11, false},
        {"none on disk", created, {}, modified, 11, false},
        {"none stored", {}, created, modified, 11, false},
        {"none at all", {}, {}, modified, 11, false},
        {"another creation", created, created.addMSecs(1), modified, 11, true},
        {"another size", created, created, modified, 12, true},
        {"no stored modification", created, created, {}, 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file->setFileCreatedDate(c.storedCreated);
        file->setFileModifiedDate(c.storedModified);
        ScopedAttributeReader reader([&](const QString&) -> Expected<FileAttributes> {
            return FileAttributes{c.diskSize, modified, c.diskCreated, FileAttributes::Type::Regular};
        });
        EXPECT_EQ(file->isModified(), c.modifiedExpected);
    }

    {
        // A file system without creation times clears the stored one on synchronisation.
        file->setFileCreatedDate(created);
        // Only the attributes are faked; the digest is still computed from the eleven real bytes.
        // The missing creation time is an ordinary outcome, so nothing may be logged.
        ScopedAttributeReader reader([&](const QString&) -> Expected<FileAttributes> {
            return FileAttributes{11, modified, {}, FileAttributes::Type::Regular};
        });
        devlog::ScopedCapture capture;
        ASSERT_TRUE(sync(file));
        EXPECT_FALSE(file->fileCreatedDate().isValid());
        EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join('\n').toStdString();
    }

    // Stays in force to the end of the test, for both the modification check and the
    // synchronisation.
    ScopedAttributeReader failing([](const QString&) -> Expected<FileAttributes> {
        return fail(Error::cocoa(Error::fileReadNoPermission, QStringLiteral("denied")));
    });
    devlog::ScopedCapture capture;
    // Attributes that cannot be read count as a modification, since nothing shows the file to be
    // unchanged.
    EXPECT_TRUE(file->isModified());
    EXPECT_TRUE(capture.contains(QStringLiteral("Unable to retrieve file attributes for '%1': denied")
                                     .arg(QUrl::fromLocalFile(outside("m.fits")).toString())));
    auto synced = sync(file);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().code(), Error::fileReadNoPermission);
}

TEST_F(MOFileTest, SyncHashesOnlyUnmanagedRegularFiles) {
    write(outside("u.fits"), "unmanaged");
    write(inside("Masters/AB/m.FITS"), "managed");
    QDir().mkpath(outside("package.dir"));
    auto unmanaged = fileAt(outside("u.fits"));
    auto managed = fileAt(inside("Masters/AB/m.FITS"));
    auto folder = fileAt(outside("package.dir"));
    EXPECT_EQ(unmanaged->dataHash(), hash::sha1String("unmanaged"));
    EXPECT_TRUE(managed->isManaged());
    for (const auto& file : {managed, folder}) {
        // No digest looks like this marker, so finding it afterwards shows that synchronising a
        // managed file or a folder left the digest alone.
        file->setDataHash(QStringLiteral("kept"));
        ASSERT_TRUE(sync(file));
        EXPECT_EQ(file->dataHash(), QStringLiteral("kept"));
    }
    write(inside("Masters/AB/m.FITS"), "managed and longer");
    ASSERT_TRUE(sync(managed));
    // "managed and longer" has 18 bytes: size is refreshed for a managed file even though its
    // digest is not.
    EXPECT_EQ(managed->fileSize(), 18);
    EXPECT_EQ(managed->dataHash(), QStringLiteral("kept"));

    // A regular file whose reads fail (this one does for root too): nothing changes.
    const QString unreadable = QStringLiteral("/proc/self/mem");
    if (QFileInfo(unreadable).isFile()) {
        // Built by hand because fileAt expects its synchronisation to succeed. The size of 5 and
        // the unset modification date are markers: when the checksum fails, none of the attributes
        // may be stored either.
        auto file = contextops::newObject<MOMasterFile>(m_context);
        file->setBookmarkData(*MOFile::bookmarkDataForURL(QUrl::fromLocalFile(unreadable), m_context));
        file->setDataHash(QStringLiteral("kept"));
        file->setFileSize(5);
        devlog::ScopedCapture capture;
        auto synced = sync(file);
        ASSERT_FALSE(synced);
        EXPECT_EQ(file->dataHash(), QStringLiteral("kept"));
        EXPECT_EQ(file->fileSize(), 5);
        EXPECT_FALSE(file->fileModifiedDate().isValid());
        EXPECT_TRUE(capture.messages().join('\n').contains(
            QStringLiteral("Error while trying to compute the checksum for '%1': ")
                .arg(QUrl::fromLocalFile(unreadable).toString())));
    }
}

// The file is read on a global queue while the context's queue (here the test's thread, the main
// thread) stays free; the values reach the object on the context's queue, found again by its ID,
// unless what happened meanwhile makes them wrong.
TEST_F(MOFileTest, SyncReadsOffTheContextsQueueAndWritesBackOnIt) {
    // 9,437,189 bytes, so the length does not fall on a mebibyte boundary. The bytes vary with
    // their position, so lost or swapped pieces would change the digest.
    QByteArray content(9 * 1024 * 1024 + 5, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 2654435761u) >> 11);
    write(outside("big.fits"), content);
    write(outside("other.fits"), "other");
    struct Case {
        const char* what;
        // Runs on the test's thread after syncFile has returned and before the event loop spins,
        // so it comes before the values can be written back.
        std::function<void(const std::shared_ptr<MOMasterFile>&, Progress&)> meanwhile;
        long code; // 0: synchronised
    };
    const Case cases[] = {
        {"nothing", [](auto&, Progress&) {}, 0},
        {"cancelled", [](auto&, Progress& progress) { progress.cancel(); }, Error::userCancelled},
        {"deleted", [this](auto& file, Progress&) { m_context->deleteObject(file); }, 4},
        {"linked to another file",
         [this](auto& file, Progress&) {
             // The values being read belong to big.fits; storing them now would describe
             // other.fits wrongly, so the synchronisation ends as cancelled.
             file->setBookmarkData(
                 *MOFile::bookmarkDataForURL(QUrl::fromLocalFile(outside("other.fits")), m_context));
         },
         Error::userCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = contextops::newObject<MOMasterFile>(m_context);
        file->setBookmarkData(
            *MOFile::bookmarkDataForURL(QUrl::fromLocalFile(outside("big.fits")), m_context));
        file->setDataHash(QStringLiteral("kept"));
        // Atomic because the reader sets it from another thread while the test's thread waits.
        std::atomic<bool> readOnMainThread = false;
        // Passes on to the real reader and merely notes the thread it was called on.
        ScopedAttributeReader reader([&](const QString& path) {
            if (dispatch::Queue::isMainThread())
                readOnMainThread = true;
            return readFileAttributes(path);
        });
        std::optional<Expected<void>> result;
        auto progress = file->syncFile([&](Expected<void> done) { result = std::move(done); });
        ASSERT_TRUE(progress);
        c.meanwhile(file, *progress);
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        EXPECT_FALSE(readOnMainThread);
        if (c.code == 0) {
            ASSERT_TRUE(*result) << result->error().debugDescription().toStdString();
            EXPECT_EQ(file->dataHash(), hash::sha1String(content));
            EXPECT_EQ(file->fileSize(), content.size());
            // Progress is counted in bytes, so the total equals the file's length.
            EXPECT_EQ(progress->totalUnitCount(), content.size());
            EXPECT_TRUE(progress->isFinished());
        } else {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().code(), c.code);
            // After any interruption the object keeps its old digest and the size of 0 it was
            // created with; a partial update would show here. The test's own pointer keeps even
            // the deleted object readable.
            EXPECT_EQ(file->dataHash(), QStringLiteral("kept"));
            EXPECT_EQ(file->fileSize(), 0);
        }
    }
}

// Digests, sizes and times against coreutils.
TEST_F(MOFileTest, AttributesAndDigestsMatchCoreutils) {
    const QString sha1sum = QStandardPaths::findExecutable(QStringLiteral("sha1sum"));
    const QString stat = QStandardPaths::findExecutable(QStringLiteral("stat"));
    if (sha1sum.isEmpty() || stat.isEmpty())
        GTEST_SKIP() << "coreutils absent";
    // 3,145,745 bytes, again off a mebibyte boundary and filled by position.
    QByteArray content(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 2654435761u) >> 13);
    write(outside("big.fits"), content);
    auto file = fileAt(outside("big.fits"));

    QProcess process;
    process.start(sha1sum, {outside("big.fits")});
    ASSERT_TRUE(process.waitForFinished());
    // sha1sum prints the digest, then the file name; the first field is the digest.
    EXPECT_EQ(file->dataHash(), QString::fromLatin1(process.readAllStandardOutput()).section(' ', 0, 0));

    // Asks for size, modification time and creation time, the times in whole seconds, hence the
    // comparison in seconds below.
    process.start(stat, {QStringLiteral("-c"), QStringLiteral("%s %Y %W"), outside("big.fits")});
    ASSERT_TRUE(process.waitForFinished());
    const QStringList fields = QString::fromLatin1(process.readAllStandardOutput()).trimmed().split(' ');
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(file->fileSize(), fields[0].toLongLong());
    EXPECT_EQ(file->fileModifiedDate().toSecsSinceEpoch(), fields[1].toLongLong());
    // stat prints 0 or - when the creation time is unknown, and the model must then hold an
    // invalid date, not 1970.
    if (fields[2] == QStringLiteral("0") || fields[2] == QStringLiteral("-"))
        EXPECT_FALSE(file->fileCreatedDate().isValid());
    else
        EXPECT_EQ(file->fileCreatedDate().toSecsSinceEpoch(), fields[2].toLongLong());
}

TEST_F(MOFileTest, CoordinatedAccessReachesTheFileAndLinksAreFollowed) {
    write(outside("target.fits"), "t");
    ASSERT_EQ(::symlink(QFile::encodeName(outside("target.fits")).constData(),
                        QFile::encodeName(outside("link.fits")).constData()),
              0);
    auto file = fileAt(outside("link.fits"));
    EXPECT_TRUE(file->isAvailable());
    QUrl seen;
    ASSERT_TRUE(file->coordinateReadingWithOptions(0, [&](const QUrl& url) { seen = url; }));
    // The accessor gets the link's own path, not the target's.
    EXPECT_EQ(seen, QUrl::fromLocalFile(outside("link.fits")));
    // Stored and current attributes must both come from the target: the link's own size is the
    // length of its target path, not the 1 byte of "t".
    EXPECT_FALSE(file->isModified());
    // The link itself is still in its folder, so availability has to depend on the target.
    ASSERT_TRUE(QFile::remove(outside("target.fits")));
    EXPECT_FALSE(file->isAvailable()) << "a dangling link";
}

TEST_F(MOFileTest, APackageThatMovedGetsNewBookmarksAndKeepsWhatCannotBeMade) {
    write(outside("u.fits"), "u");
    write(outside("v.fits"), "v");
    write(inside("Masters/AB/m.FITS"), "m");
    auto master = fileAt<MOMasterFile>(inside("Masters/AB/m.FITS"));
    auto attachment = fileAt<MOAttachmentFile>(outside("u.fits"));
    auto lost = fileAt<MOAttachmentFile>(outside("v.fits"));
    // Saved here so that the later check for unsaved changes speaks for the bookmark update alone.
    ASSERT_TRUE(m_context->save());

    const QUrl package = QUrl::fromLocalFile(m_document->packagePath());
    // The result maps each object's UUID to its URL, which lets the test redirect one file before
    // handing the map back.
    auto urls = MOFile::resolveURLs(package, m_context);
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[master->uuid()], QUrl::fromLocalFile(inside("Masters/AB/m.FITS")));
    EXPECT_EQ(urls[attachment->uuid()], QUrl::fromLocalFile(outside("u.fits")));

    // The package's files appear under a new package folder (hard links keep their inodes).
    const QString moved = m_dir.filePath(QStringLiteral("Moved.nllibrary"));
    QDir().mkpath(moved + "/Masters/AB");
    ASSERT_EQ(::link(QFile::encodeName(inside("Masters/AB/m.FITS")).constData(),
                     QFile::encodeName(moved + "/Masters/AB/m.FITS").constData()),
              0);
    urls[master->uuid()] = QUrl::fromLocalFile(moved + "/Masters/AB/m.FITS");
    // Removed after resolving, so the map still holds a URL for which no bookmark can be made.
    // That one file must not fail the whole update.
    ASSERT_TRUE(QFile::remove(outside("v.fits")));
    const QByteArray lostBefore = lost->bookmarkData();

    devlog::ScopedCapture capture;
    ASSERT_TRUE(MOFile::updateBookmarkDataForURLs(urls, QUrl::fromLocalFile(moved), m_context));
    EXPECT_EQ(lost->bookmarkData(), lostBefore);
    // The single line is for the lost file; the other two are updated silently.
    EXPECT_EQ(capture.messages().size(), 1);
    // The update must leave nothing unsaved in the context.
    EXPECT_FALSE(m_context->hasChanges());
    auto bookmark = FileBookmark::fromData(master->bookmarkData());
    ASSERT_TRUE(bookmark);
    EXPECT_TRUE(bookmark->isRelative());
    EXPECT_EQ(bookmark->path(), QStringLiteral("Masters/AB/m.FITS"));
    // Two of the three: the lost file keeps its old bookmark but no longer resolves, so it is left
    // out.
    EXPECT_EQ(MOFile::resolveURLs(QUrl::fromLocalFile(moved), m_context).size(), 2u);

    // A stale managed file resolved in the moved package keeps a package-relative bookmark.
    write(moved + "/Masters/AB/new", "replaced");
    // Renaming over the old file puts a new inode at the same path, which makes the bookmark stale
    // though its path is still right.
    ASSERT_EQ(::rename(QFile::encodeName(moved + "/Masters/AB/new").constData(),
                       QFile::encodeName(moved + "/Masters/AB/m.FITS").constData()),
              0);
    // The document still lies at its old place, so the moved package is passed as the base for
    // "Masters/AB/m.FITS".
    EXPECT_EQ(master->resolveURL(QUrl::fromLocalFile(moved)),
              QUrl::fromLocalFile(moved + "/Masters/AB/m.FITS"));
    auto refreshed = FileBookmark::fromData(master->bookmarkData());
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->isRelative());
    // Current again means the bookmark was rewritten for the new inode, measured against the moved
    // package.
    EXPECT_TRUE(refreshed->isCurrent(moved));
}

} // namespace
} // namespace nl::test
