/*
 * Exercises how a master derives its place on disk from its uuid and type, how file records are
 * made from real files, and which version a master treats as its own. Every test runs against a
 * new library document in a temporary directory; files below the package count as managed, files
 * below "outside" do not. Failures are checked from three sides: the returned value, the captured
 * log, and the number of file records in the context, which must not grow. A log capture has to be
 * created before the call whose messages it is to hold.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/FileRecording.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <optional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

class MOMasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        // A fatal failure here makes the framework skip the test body, so the tests can use the
        // context without checking it.
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    // With the default empty name the joined path ends in a slash; cleanPath drops it, so results
    // compare equal as text with paths taken from URLs.
    QString package(const QString& name = {}) const {
        return QDir::cleanPath(m_document->packagePath() + QLatin1Char('/') + name);
    }
    QString outside(const QString& name) const { return QDir::cleanPath(m_dir.filePath("outside/" + name)); }
    // Missing parent folders are made first, because opening a file does not create them. The
    // assertion leaves only this helper, not the calling test. The file is flushed and closed when
    // f goes out of scope, so callers can read it at once.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    std::uint64_t masterFiles() const { return contextops::countObjectsForEntity<MOMasterFile>(m_context); }

    // Declared first and therefore destroyed last: the context and the document are released
    // before the directory is deleted.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

TEST_F(MOMasterTest, ExtensionsMapToMasterTypesInAnyCase) {
    // Type 4 is the fallback for whatever is not recognised, including no extension at all. The
    // last entry shows that the text is not trimmed: "fits" gives 1, but "fits " with a trailing
    // space gives 4.
    const std::pair<const char*, int> cases[] = {
        {"kxif", 0}, {"KXIF", 0}, {"Kxif", 0}, {"fits", 1}, {"Fit", 1}, {"FTS", 1},   {"sbig", 2},
        {"st7", 2},  {"xisf", 3}, {"XISF", 3}, {"tiff", 4}, {"", 4},    {"fits ", 4},
    };
    for (const auto& [extension, type] : cases)
        EXPECT_EQ(MOMasterFile::fileTypeFromExtension(QString::fromLatin1(extension)), type) << extension;

    const QStringList allowed = MOMasterFile::allowedFileTypes();
    // Seven entries are checked at the front and four at the back, so more than eleven means that
    // the two ranges cannot overlap and at least one further type lies between them.
    ASSERT_GT(allowed.size(), 11);
    EXPECT_EQ(allowed.mid(0, 7), (QStringList{"kxif", "FITS", "FIT", "FTS", "SBIG", "ST7", "XISF"}));
    EXPECT_EQ(allowed.mid(allowed.size() - 4),
              (QStringList{"gov.nasa.gsfc.fits", "com.sbig.sbig", "com.pixinsight.xisf",
                           "com.quillfern.nightloom.image"}));
}

TEST_F(MOMasterTest, ManagedMastersLieInTheirContainerUnlessTheirFileResolvesElsewhere) {
    auto master = contextops::newObject<MOMaster>(m_context);
    const QString id = master->uuid();
    ASSERT_TRUE(MOMaster::isCanonicalUUID(id));
    // The first two characters of the uuid form a folder level of their own: a uuid starting with
    // 3F lies in Masters/3F, in a folder named after the whole uuid.
    const QString container = package(QStringLiteral("Masters/%1/%2").arg(id.left(2), id));
    EXPECT_EQ(master->masterContainerURL(), QUrl::fromLocalFile(container));
    // No file is attached yet, so the URL follows from uuid and type alone. Type 1 yields the
    // upper-case FITS extension, types 0 and 3 both yield kxif. The loop leaves the type at 3,
    // which the fallback check further down relies on.
    for (auto [type, extension] : {std::pair{1, "FITS"}, std::pair{0, "kxif"}, std::pair{3, "kxif"}}) {
        master->setMasterType(type);
        EXPECT_EQ(master->managedMasterURL(), QUrl::fromLocalFile(container + "/" + id + "." + extension));
    }
    ASSERT_TRUE(master->createMasterContainerFolders());
    EXPECT_TRUE(QFileInfo(container).isDir());
    EXPECT_TRUE(master->createMasterContainerFolders()) << "an existing container is fine";

    write(outside("light.fits"), "pixels");
    auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(outside("light.fits")), m_context);
    ASSERT_TRUE(file);
    // From here the attached file decides: as long as it resolves, its own location is the answer,
    // although uuid and type still describe a place in the package.
    master->setFile(file);
    EXPECT_EQ(master->managedMasterURL(), QUrl::fromLocalFile(outside("light.fits")));
    ASSERT_TRUE(QFile::remove(outside("light.fits")));
    EXPECT_EQ(master->managedMasterURL(), QUrl::fromLocalFile(container + "/" + id + ".kxif"))
        << "a file that no longer resolves falls back to the layout";

    auto other = contextops::newObject<MOMaster>(m_context);
    EXPECT_EQ(MOMaster::uuidsFromMasters({master, other}), (QSet<QString>{id, other->uuid()}));
}

// A uuid is data from the store: only canonical UUID text may name a path.
TEST_F(MOMasterTest, MalformedUUIDsNameNoPath) {
    auto master = contextops::newObject<MOMaster>(m_context);
    // The values fail for different reasons: relative paths, empty or too short text, and three of
    // the right length, 36 characters. Of those, one ends in a slash, one contains G and H, which
    // are not hexadecimal, and one has a digit where the first hyphen belongs. A check of the
    // length alone would accept the last three.
    for (const char* bad : {"../../x", "", "AB", "../../../../../../tmp/evil-0000-0000-0000-000000000000",
                            "ABCDEFGH-1234-1234-1234-1234567890A/", "ABCDEFGH-1234-1234-1234-1234567890AB",
                            "0123456701234-1234-1234-123456789012"}) {
        SCOPED_TRACE(bad);
        master->setUuid(QString::fromLatin1(bad));
        // A new capture for each value, so a message left by an earlier one cannot satisfy the
        // check below.
        devlog::ScopedCapture capture;
        EXPECT_TRUE(master->masterContainerURL().isEmpty());
        EXPECT_TRUE(master->managedMasterURL().isEmpty());
        EXPECT_FALSE(master->createMasterContainerFolders());
        EXPECT_FALSE(capture.messages().isEmpty());
    }
    // Looked at once after the loop, which covers all values: a refused uuid must not even leave
    // the top folder behind.
    EXPECT_FALSE(QFileInfo::exists(package("Masters")));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("x")));
    master->setUuid(QStringLiteral("0a1b2c3d-4e5f-6789-abcd-ef0123456789"));
    EXPECT_FALSE(master->masterContainerURL().isEmpty()) << "lower case is still a UUID";
}

TEST_F(MOMasterTest, AContainerThatCannotBeMadeIsLogged) {
    // A regular file with the folder's name makes creation fail whatever the user's permissions
    // are, so the test also holds when run as root.
    write(package("Masters"), "a file where the folder belongs");
    auto master = contextops::newObject<MOMaster>(m_context);
    devlog::ScopedCapture capture;
    EXPECT_FALSE(master->createMasterContainerFolders());
    // One failure, one message. Only its beginning is compared, since the reason after the colon
    // comes from the failed operation.
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages().front().startsWith(QStringLiteral("Failed to create master container %1: ")
                                                          .arg(master->masterContainerURL().toString())));
}

TEST_F(MOMasterTest, MasterFilesRecordTheirFormAndDigest) {
    write(package("Masters/AB/inside.FITS"), "managed");
    write(outside("light.fits"), "unmanaged");
    QDir().mkpath(outside("bundle.kxif"));
    write(outside("bundle.kxif/data"), "x");
    struct Case {
        QString path;
        bool managed, relative;
        // An empty string means that no digest is expected. QString compares null and empty as
        // equal, so the check does not tell these two apart.
        QString hash;
    };
    // Only the regular file outside the package gets a SHA-1 digest of its contents. The managed
    // file has none, and neither has the bundle, which is a directory.
    const Case cases[] = {
        {package("Masters/AB/inside.FITS"), true, true, QString()},
        {outside("light.fits"), false, false, hash::sha1String("unmanaged")},
        {outside("bundle.kxif"), false, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(c.path), m_context);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->isManaged(), c.managed);
        EXPECT_EQ(file->dataHash(), c.hash);
        auto bookmark = FileBookmark::fromData(file->bookmarkData());
        ASSERT_TRUE(bookmark);
        EXPECT_EQ(bookmark->isRelative(), c.relative);
        // Form and access go together: a managed file has a relative, writable bookmark, an
        // unmanaged one an absolute, read-only bookmark.
        EXPECT_EQ(bookmark->isReadOnly(), !c.managed);
        EXPECT_EQ(file->resolveURL(), QUrl::fromLocalFile(c.path));
        EXPECT_EQ(file->fileSize(), QFileInfo(c.path).size());
        EXPECT_EQ(file->fileModifiedDate().toMSecsSinceEpoch(),
                  QFileInfo(c.path).lastModified().toMSecsSinceEpoch());
        EXPECT_FALSE(file->isModified());
    }
    EXPECT_EQ(masterFiles(), 3u);

    devlog::ScopedCapture capture;
    EXPECT_FALSE(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(outside("missing.fits")), m_context));
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages().front().startsWith(
        QStringLiteral("Unable to retrieve file attributes for '%1': ")
            .arg(QUrl::fromLocalFile(outside("missing.fits")).toString())));
    EXPECT_EQ(masterFiles(), 3u) << "nothing inserted";

    // A regular file whose reads fail (this one does for root too).
    const QString unreadable = QStringLiteral("/proc/self/mem");
    // The path exists only where the system offers /proc; elsewhere this part is passed over. The
    // file's attributes can be read but its contents cannot, so the failure arises in the checksum
    // step and not in the attribute step tested above.
    if (QFileInfo(unreadable).isFile()) {
        devlog::ScopedCapture failed;
        EXPECT_FALSE(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(unreadable), m_context));
        EXPECT_TRUE(failed.messages().join('\n').contains(
            QStringLiteral("Error while trying to compute the checksum for '%1': ")
                .arg(QUrl::fromLocalFile(unreadable).toString())));
        EXPECT_EQ(masterFiles(), 3u);
    }
}

// Without blocking the caller: the file is read on a global queue, the object inserted and the
// completion run on the context's queue (the test's thread for the main context).
TEST_F(MOMasterTest, MasterFilesAreReadOffTheCallersThread) {
    // The length is odd, 9,437,187 bytes, so a reader working in blocks of any even size ends with
    // a partial block. The digest below is right only if that remainder is included.
    QByteArray content(9 * 1024 * 1024 + 3, '\0');
    // The index is converted to unsigned, so the product wraps modulo 2^32 instead of overflowing.
    // Byte 0 becomes 0 and byte 1 becomes 188, the low eight bits of 2654435761 >> 9.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 2654435761u) >> 9);
    write(outside("big.fits"), content);
    struct Case {
        const char* what;
        QString path;
        bool cancel;
        long code; // 0: inserted
    };
    const Case cases[] = {
        {"read and hashed", outside("big.fits"), false, 0},
        {"cancelled", outside("big.fits"), true, Error::userCancelled},
        {"missing", outside("missing.fits"), false, 260},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew in each round, because the first case leaves its record in the context and
        // the later ones start from that count.
        const auto before = masterFiles();
        // Atomic because the hook below may set it on a worker thread while the test's thread
        // reads it. It is never cleared within a round, so a single read on the main thread is
        // enough to fail the check.
        std::atomic<bool> readOnMainThread = false;
        setFileAttributeReader([&](const QString& path) {
            if (dispatch::Queue::isMainThread())
                readOnMainThread = true;
            return readFileAttributes(path);
        });
        devlog::ScopedCapture capture;
        // Two layers: the optional stays empty until the completion has run, and the Expected
        // inside it holds either the file or the error. Hence *result is the outcome and **result
        // the file pointer.
        std::optional<Expected<std::shared_ptr<MOMasterFile>>> result;
        auto progress = recordMasterFile(QUrl::fromLocalFile(c.path), m_context,
                                         [&](Expected<std::shared_ptr<MOMasterFile>> made) {
                                             EXPECT_TRUE(dispatch::Queue::isMainThread());
                                             result = std::move(made);
                                         });
        ASSERT_TRUE(progress);
        // The completion is due on this thread, which has not run its event loop since the call.
        // The result is therefore still empty even if the worker has finished, and the cancel
        // below comes before the completion.
        EXPECT_FALSE(result) << "returned before the file was read";
        if (c.cancel)
            progress->cancel();
        // The wait has to keep the event loop running; simply blocking this thread would also
        // block the completion it waits for.
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        // The hook refers to a local variable of this round, so it is taken out before that
        // variable goes away.
        setFileAttributeReader({});
        EXPECT_FALSE(readOnMainThread);
        if (c.code == 0) {
            ASSERT_TRUE(*result) << result->error().debugDescription().toStdString();
            const auto& file = **result;
            EXPECT_EQ(file->dataHash(), hash::sha1String(content));
            EXPECT_EQ(file->fileSize(), content.size());
            EXPECT_EQ(file->resolveURL(), QUrl::fromLocalFile(c.path));
            // Progress is counted in bytes, so the total equals the length of the file.
            EXPECT_EQ(progress->totalUnitCount(), content.size());
            EXPECT_TRUE(progress->isFinished());
            EXPECT_EQ(masterFiles(), before + 1);
        } else {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().code(), c.code) << result->error().debugDescription().toStdString();
            EXPECT_EQ(masterFiles(), before) << "nothing inserted";
            if (c.cancel) {
                EXPECT_TRUE(capture.messages().filter(QStringLiteral("checksum")).isEmpty())
                    << "a cancel is no error to log";
            }
        }
    }
}

TEST_F(MOMasterTest, TheMasterVersionIsNumberZero) {
    auto master = contextops::newObject<MOMaster>(m_context);
    for (int number : {1, 2}) {
        auto version = contextops::newObject<MOVersion>(m_context);
        version->setVersionNumber(number);
        version->setMaster(master);
    }
    EXPECT_EQ(master->masterVersion(), nullptr);
    auto zero = contextops::newObject<MOVersion>(m_context);
    zero->setVersionNumber(0);
    zero->setMaster(master);
    // Number zero but no master: this version must not be picked, so the lookup has to go through
    // the relationship and not the number alone.
    auto unrelated = contextops::newObject<MOVersion>(m_context);
    unrelated->setVersionNumber(0);
    EXPECT_EQ(master->masterVersion(), zero);
    // The same question is asked before and after saving, so the answer must not depend on whether
    // the versions are stored yet.
    ASSERT_TRUE(m_context->save());
    EXPECT_EQ(master->masterVersion(), zero);
}

} // namespace
} // namespace nl::test
