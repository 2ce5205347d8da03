/*
 * Exercises the file helpers against real entries on disk: free names, pruning of empty folders,
 * trimming of cache folders, extended attributes, digests, bookmarks and read errors. Tests built
 * on the fixture put their entries in a temporary folder of their own, call a helper, then look at
 * the disk or at the returned value or error. Where logging is part of the contract, a scoped
 * capture is opened just before the call and its lines are compared, so setup must come before it.
 * The last test checks permissions as an unprivileged user, in a child process when the suite runs
 * as root.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/internal/SHA1.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;

namespace {

// GoogleTest builds a new fixture object for each test, so m_dir starts empty every time and is
// deleted with its contents when the test ends. Entries made by one test cannot disturb another.
class FileOperationsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
    // folder that could not be created.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    QUrl url(const QString& relative) const { return QUrl::fromLocalFile(path(relative)); }

    // Creates missing parent folders first, so nested paths can be given directly. An existing
    // file is truncated. A failed ASSERT returns from this helper alone and marks the test as
    // failed; the calling test still goes on to its next line.
    void makeFile(const QString& relative, qint64 size = 0) const {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << relative.toStdString();
        ASSERT_EQ(file.write(QByteArray(size, 'x')), size);
    }
    void makeFolder(const QString& relative) const { ASSERT_TRUE(QDir().mkpath(path(relative))); }
    // Uses lstat so that a symbolic link counts as an entry in its own right, even when its target
    // is gone. QFile::exists follows links and would report a dangling one as absent.
    bool exists(const QString& relative) const {
        struct stat st {};
        return ::lstat(QFile::encodeName(path(relative)).constData(), &st) == 0;
    }
    // Sets the access time of an entry (seconds since 1970), leaving the modification time.
    void setAccessTime(const QString& relative, time_t seconds) const {
        timespec times[2] = {{seconds, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(
            ::utimensat(AT_FDCWD, QFile::encodeName(path(relative)).constData(), times, AT_SYMLINK_NOFOLLOW),
            0);
    }
    QStringList visibleEntries() const {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    }

    QTemporaryDir m_dir;
};

// --- unique names -------------------------------------------------------------------------

TEST_F(FileOperationsTest, UniqueNamesSkipEveryTakenNameAndKeepTheExtension) {
    struct Case {
        QStringList existing;
        QString given;
        bool fromTwo; // uniqueFileURL counts from 2, uniqueURL from 1
        QString expected;
    };
    // The counter goes before the last extension only, so archive.tar.gz becomes "archive.tar
    // 1.gz", and a leading dot starts no extension, so .config gets its number at the end. With x,
    // x 2 and x 3 taken, counting from 2 arrives at "x 4.fits". The "50%d.txt" case shows that a
    // percent sign in a name is not treated as a format.
    const Case cases[] = {
        {{}, "notes.txt", false, "notes.txt"},
        {{"notes.txt", "notes 1.txt"}, "notes.txt", false, "notes 2.txt"},
        {{"x.fits"}, "x.fits", true, "x 2.fits"},
        {{"x.fits", "x 2.fits", "x 3.fits"}, "x.fits", true, "x 4.fits"},
        {{"50%d.txt"}, "50%d.txt", false, "50%d 1.txt"},
        {{"README"}, "README", false, "README 1"},
        {{".config"}, ".config", false, ".config 1"},
        {{"archive.tar.gz"}, "archive.tar.gz", false, "archive.tar 1.gz"},
        {{"Migration Backup.kxlib"}, "Migration Backup.kxlib", true, "Migration Backup 2.kxlib"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder because the cases share names: x.fits left over from one
        // would change the number expected in the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const QString& name : c.existing) {
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        QUrl given = QUrl::fromLocalFile(dir.filePath(c.given));
        QUrl result = c.fromTwo ? foundation::uniqueFileURL(given) : foundation::uniqueURL(given);
        EXPECT_EQ(result, QUrl::fromLocalFile(dir.filePath(c.expected))) << c.given.toStdString();
    }
}

TEST_F(FileOperationsTest, UniqueNamesCountFoldersAndDanglingLinksAsTaken) {
    makeFolder("Backup");
    // The target does not exist, so a check that follows links would call "Backup 1" free. With
    // the folder and the link both counted as taken, the next free name is "Backup 2".
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(path("Backup 1")).constData()), 0);
    // A folder URL keeps its trailing slash.
    QUrl folder = QUrl::fromLocalFile(path("Backup") + QLatin1Char('/'));
    EXPECT_EQ(foundation::uniqueURL(folder), QUrl::fromLocalFile(path("Backup 2") + QLatin1Char('/')));
    // Nothing is created.
    EXPECT_FALSE(exists("Backup 2"));
}

// --- removing empty folders -----------------------------------------------------------------

TEST_F(FileOperationsTest, RemoveEmptyDirectoriesKeepsOnlyThePathsToContent) {
    makeFile("root/keep/deeper/image.fits", 10);
    makeFolder("root/keep/empty");
    makeFolder("root/gone/a/b");
    makeFolder("root/gone/c");
    makeFile("root/hidden/.DS_Store");
    // This folder is empty itself, so a walk that followed root/link would delete it. That makes
    // its survival at the end a real check that links are left alone.
    makeFolder("outside");
    ASSERT_EQ(::symlink(QFile::encodeName(path("outside")).constData(),
                        QFile::encodeName(path("root/link")).constData()),
              0);

    ASSERT_OK(foundation::removeEmptyDirectoriesAtURL(url("root")));

    EXPECT_TRUE(exists("root/keep/deeper/image.fits"));
    // An empty folder goes even when its parent stays because of a sibling that has content.
    EXPECT_FALSE(exists("root/keep/empty"));
    EXPECT_FALSE(exists("root/gone"));
    // A folder holding only a hidden file is not empty; a link to a folder is not followed.
    EXPECT_TRUE(exists("root/hidden/.DS_Store"));
    EXPECT_TRUE(exists("root/link"));
    EXPECT_TRUE(exists("outside"));
}

// A folder can be removed only once it is empty, so the tree has to go from the bottom up: z, then
// y, then x, and the root after both of its branches.
TEST_F(FileOperationsTest, RemoveEmptyDirectoriesRemovesAnEntirelyEmptyTreeWithItsRoot) {
    makeFolder("tree/x/y/z");
    makeFolder("tree/w");
    ASSERT_OK(foundation::removeEmptyDirectoriesAtURL(url("tree")));
    EXPECT_FALSE(exists("tree"));
}

TEST_F(FileOperationsTest, RemoveEmptyDirectoriesFailsForAFolderThatCannotBeListed) {
    makeFile("plain.txt", 3);
    // A path that does not exist and a path that is a plain file both fail the listing. Each must
    // return a Cocoa-domain error and write exactly one log line, and the plain file must not be
    // deleted in place of a folder.
    for (const QString& name : {QStringLiteral("missing"), QStringLiteral("plain.txt")}) {
        devlog::ScopedCapture capture;
        Expected<void> result = foundation::removeEmptyDirectoriesAtURL(url(name));
        ASSERT_FALSE(result.has_value()) << name.toStdString();
        EXPECT_EQ(result.error().domain(), Error::cocoaDomain);
        EXPECT_EQ(capture.messages().size(), 1);
    }
    EXPECT_TRUE(exists("plain.txt"));
}

// --- trimming cache folders ------------------------------------------------------------------

struct TrimCase {
    const char* name;
    std::vector<std::pair<const char*, qint64>> entries; // oldest access first: name, size (-1 folder)
    // In both limits -1 means no limit, while 0 is a real limit: zero files, or zero bytes in
    // total.
    std::int64_t fileLimit;
    std::int64_t sizeLimit;
    // May be listed in any order, since the test sorts it before comparing.
    QStringList kept;
};

TEST_F(FileOperationsTest, ManageFolderRemovesTheLeastRecentlyAccessedEntries) {
    // Entries are weighed from the newest back, and the first to pass a limit goes together with
    // everything older. For "size limit 0", newest0 and new0 keep the total at 0, five raises it
    // to 5, and old0 goes as well though it is empty. For "both limits", d and c add up to 95, and
    // b would make it 105, so b and a go although the file limit alone would have kept b.
    const TrimCase cases[] = {
        {"no limits", {{"a", 1}, {"b", 2}}, -1, -1, {"a", "b"}},
        {"file limit 0", {{"a", 1}, {"b", 2}, {"c", -1}}, 0, -1, {}},
        {"file limit 3 of 5", {{"e", 1}, {"d", 1}, {"c", 1}, {"b", 1}, {"a", 1}}, 3, -1, {"a", "b", "c"}},
        {"file limit above count", {{"a", 1}, {"b", 1}}, 5, -1, {"a", "b"}},
        // Newest first 60, 50, 10 bytes: the total passes 100 at the 50-byte entry, and the
        // 10-byte entry after it goes too.
        {"size limit", {{"ten", 10}, {"fifty", 50}, {"sixty", 60}}, -1, 100, {"sixty"}},
        {"size limit 0", {{"old0", 0}, {"five", 5}, {"new0", 0}, {"newest0", 0}}, -1, 0, {"new0", "newest0"}},
        {"folders weigh nothing",
         {{"big", 500}, {"folder", -1}, {"small", 10}},
         -1,
         100,
         {"folder", "small"}},
        {"both limits", {{"a", 10}, {"b", 10}, {"c", 90}, {"d", 5}}, 3, 100, {"c", "d"}},
    };
    for (const TrimCase& c : cases) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        // A fixed start in the past, raised by a minute per entry, makes the table order the
        // access order. Entries created in quick succession would otherwise have access times too
        // close to rely on.
        time_t when = 1'600'000'000;
        for (const auto& [name, size] : c.entries) {
            QString entry = dir.filePath(QString::fromLatin1(name));
            if (size < 0) {
                // The folder is given a subfolder so that it is not empty; removing it takes a
                // recursive delete, not a plain rmdir.
                ASSERT_TRUE(QDir().mkpath(entry + QStringLiteral("/inside")));
            } else {
                QFile file(entry);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(QByteArray(size, 'x'));
            }
            // Set after the entry has been filled, so that creating its contents cannot disturb
            // the chosen time. UTIME_OMIT leaves the modification time as it is.
            timespec times[2] = {{when, 0}, {0, UTIME_OMIT}};
            when += 60;
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(entry).constData(), times, 0), 0);
        }
        // A hidden entry is never counted or removed.
        QFile hidden(dir.filePath(".hidden"));
        ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
        // This file has the current access time, so if it were counted it would come first, and
        // its 1000 bytes would pass the 100-byte limit at once and push out every visible entry.
        hidden.write(QByteArray(1000, 'h'));
        // QFile buffers its writes, so the size on disk is certain only after closing.
        hidden.close();

        devlog::ScopedCapture capture;
        foundation::manageFolder(QUrl::fromLocalFile(dir.path()), c.fileLimit, c.sizeLimit);

        // Without QDir::Hidden the listing leaves .hidden out, which is why that file is checked
        // separately below.
        QStringList kept = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        QStringList expected = c.kept;
        expected.sort();
        EXPECT_EQ(kept, expected) << c.name;
        EXPECT_TRUE(QFile::exists(dir.filePath(".hidden"))) << c.name;
        // Removing entries in the normal course of trimming is not worth a log line; only failures
        // are.
        EXPECT_TRUE(capture.messages().isEmpty()) << c.name;
    }
}

TEST_F(FileOperationsTest, ManageFolderOnAMissingFolderLogsAndRemovesNothing) {
    devlog::ScopedCapture capture;
    // Limits of 0 would clear an existing folder completely, so this is the strictest request that
    // can meet a folder that is not there.
    foundation::manageFolder(url("missing"), 0, 0);
    ASSERT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages().front().startsWith(
        QStringLiteral("Storage maintenance failed to obtain shallow contents of '%1': ")
            .arg(url("missing").toString())));

    // An empty URL does nothing at all.
    devlog::ScopedCapture quiet;
    foundation::manageFolder(QUrl(), 0, 0);
    EXPECT_TRUE(quiet.messages().isEmpty());
}

// --- extended attributes -------------------------------------------------------------------

TEST(XAttrNameTest, BareKeysGoToTheUserNamespace) {
    EXPECT_EQ(foundation::xattrName("com.quillfern.wcs"), "user.com.quillfern.wcs");
    EXPECT_EQ(foundation::xattrName("user.com.quillfern.wcs"), "user.com.quillfern.wcs");
    EXPECT_EQ(foundation::xattrName("trusted.x"), "trusted.x");
    // The prefix test has to include the dot: "username" begins with "user" but names no
    // namespace, so it still gets "user." in front.
    EXPECT_EQ(foundation::xattrName("username"), "user.username");
}

TEST_F(FileOperationsTest, StringXAttrsRoundTripThroughTheUserNamespace) {
    makeFile("master.fits", 100);
    const QUrl file = url("master.fits");
    // Probe whether this file system takes user attributes at all.
    if (::setxattr(QFile::encodeName(path("master.fits")).constData(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";

    // Covers line breaks and quotes, text of several bytes per character, and no text at all. The
    // empty value must stay last, because the raw read after the loop expects the attribute to be
    // present with zero bytes.
    const QString values[] = {
        QStringLiteral("SIMPLE  =                    T\nCTYPE1  = 'RA---TAN'"),
        QStringLiteral("Ångström ✓ 星雲 — “M 31”"),
        QString(),
    };
    for (const QString& value : values) {
        ASSERT_OK(foundation::setStringXAttr(value, "com.quillfern.wcs", file));
        Expected<QString> read = foundation::stringXAttrForKey("com.quillfern.wcs", file);
        ASSERT_OK(read);
        EXPECT_EQ(*read, value);
    }
    // Stored as the bare UTF-8 bytes under the user name, without a terminating zero.
    char raw[64] = {};
    ssize_t n = ::getxattr(QFile::encodeName(path("master.fits")).constData(), "user.com.quillfern.wcs", raw,
                           sizeof raw);
    // A result of 0 means the attribute exists and is empty; an absent one would give -1.
    EXPECT_EQ(n, 0);
    ASSERT_OK(foundation::setStringXAttr("é", "com.quillfern.wcs", file));
    n = ::getxattr(QFile::encodeName(path("master.fits")).constData(), "user.com.quillfern.wcs", raw,
                   sizeof raw);
    // The character takes two bytes in UTF-8. A stored terminating zero would make n 3 and the
    // comparison fail.
    EXPECT_EQ(QByteArray(raw, int(n)), QByteArray("\xc3\xa9"));

    ASSERT_OK(foundation::removeXAttrForKey("com.quillfern.wcs", file));
}

// Most files carry no attribute: reading (or removing) one that is not there is an error for the
// caller, with ENODATA beneath it, but no error line in the log. Real failures stay error lines.
TEST_F(FileOperationsTest, AnAbsentXAttrIsNoErrorLineButRealFailuresAre) {
    makeFile("plain.fits", 10);
    if (::setxattr(QFile::encodeName(path("plain.fits")).constData(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
    struct Case {
        const char* what;
        QUrl url;
        bool remove;
        int err;          // beneath the error
        const char* line; // the error line, or none
    };
    const Case cases[] = {
        {"absent, read", url("plain.fits"), false, ENODATA, nullptr},
        {"absent, removed", url("plain.fits"), true, ENODATA, nullptr},
        {"missing file", url("missing.fits"), false, ENOENT, "getxattr failed with error 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devlog::ScopedCapture capture;
        // A default Error has an empty domain, so the domain check below tells whether the call
        // failed at all before the details are examined.
        Error error;
        if (c.remove) {
            if (auto removed = foundation::removeXAttrForKey("com.quillfern.wcs", c.url); !removed)
                error = removed.error();
        } else if (auto read = foundation::stringXAttrForKey("com.quillfern.wcs", c.url); !read) {
            error = read.error();
        }
        ASSERT_FALSE(error.domain().isEmpty()) << "no error";
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(error.underlyingError(), nullptr);
        EXPECT_EQ(error.underlyingError()->code(), c.err);
        // Compares the whole list, so an unexpected extra line fails as surely as a missing one.
        EXPECT_EQ(capture.messages(), c.line ? QStringList(QString::fromLatin1(c.line)) : QStringList());
    }
}

TEST_F(FileOperationsTest, StringXAttrRejectsAValueThatIsNotUTF8) {
    makeFile("master.fits", 1);
    const QByteArray native = QFile::encodeName(path("master.fits"));
    // Writes the raw bytes through the system call, since the setter takes text and could not
    // produce them. The bytes 0xFF and 0xFE never occur in valid UTF-8, so the two good letters
    // before them must not be returned as a partial value. The call also serves as the probe for
    // attribute support.
    if (::setxattr(native.constData(), "user.com.quillfern.wcs", "ok\xff\xfe", 4, 0) != 0)
        GTEST_SKIP() << "the temporary folder's file system has no user extended attributes";
    devlog::ScopedCapture capture;
    Expected<QString> read = foundation::stringXAttrForKey("com.quillfern.wcs", url("master.fits"));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), Error::fileReadCorruptFile);
    EXPECT_EQ(capture.messages().size(), 1);
}

TEST(XAttrTest, FailsCleanlyWhereTheFileSystemHasNoUserAttributes) {
    // The proc file system takes no user attributes.
    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/proc/self/status"));
    if (!QFile::exists(file.toLocalFile()))
        GTEST_SKIP() << "no /proc";
    devlog::ScopedCapture capture;
    Expected<void> written = foundation::setStringXAttr("x", "com.quillfern.wcs", file);
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(foundation::stringXAttrForKey("com.quillfern.wcs", file).has_value());
    const QStringList lines = capture.messages();
    // Fatal, so that the indexing below stays within the list. The write comes first and the read
    // second, in the order of the calls; the error number is left open.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("setxattr failed with error ")));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("getxattr failed with error ")));

    // A URL that is not a local file fails without touching anything.
    EXPECT_FALSE(foundation::setStringXAttr("x", "k", QUrl("https://127.0.0.1/file")).has_value());
}

// --- digests ------------------------------------------------------------------------------

TEST(HashTest, DigestsMatchTheFIPSVectors) {
    struct Case {
        QByteArray message;
        const char* sha1;
        const char* sha256;
    };
    // The lengths also try the padding. The 56-byte message has no room in its block for the
    // marker byte and the 8-byte length (56 + 1 + 8 = 65), so a second block is needed. One
    // million bytes are exactly 15625 blocks of 64, so the padding fills a block of its own.
    const Case cases[] = {
        {QByteArray(), "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash::sha1String(c.message), QLatin1String(c.sha1));
        EXPECT_EQ(hash::sha256String(c.message), QLatin1String(c.sha256));
        EXPECT_EQ(hash::sha1Hash(c.message).size(), 20);
        EXPECT_EQ(hash::sha256Hash(c.message).size(), 32);
    }
    // The length is passed explicitly because the first byte is zero and would end a C string. The
    // result also shows that each byte gives two digits, with its leading zero kept.
    EXPECT_EQ(hash::hexString(QByteArray("\x00\xab", 2)), "00ab");
    EXPECT_EQ(hash::hexString(QByteArray()), "");
}

// The SHA-1 of the processor's SHA instructions (where it has them) against Qt's: every length
// about the padding's edges (55, 56, 63, 64 … bytes), fed whole and in uneven pieces that leave
// partial blocks pending between calls.
TEST(HashTest, SHA1AgreesWithQtForEveryLengthAndEverySplit) {
    // 317 bytes, so the lengths tried run from 0 through several full blocks and nearly to the end
    // of a fifth.
    QByteArray bytes(4 * 64 + 61, '\0');
    // A varying pattern makes the blocks differ from each other, so that blocks or bytes taken in
    // the wrong order change the digest. A constant fill would hide that.
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 167 + 13) ^ (i >> 3));
    for (qsizetype n = 0; n <= bytes.size(); ++n) {
        const QByteArray message = bytes.left(n);
        const QByteArray expected = QCryptographicHash::hash(message, QCryptographicHash::Sha1);
        ASSERT_EQ(hash::sha1Hash(message), expected) << "length " << n;
        // Sizes on either side of the 64-byte block. Pieces of 63 leave 63 bytes pending, then
        // complete a block with one byte and leave 62; pieces of 65 fill a block and leave one
        // over.
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(63), std::size_t(65)}) {
            hash::SHA1 sha1;
            // The last piece is cut to what remains. For n = 0 the loop adds nothing, and the
            // result must still be the digest of an empty message.
            for (qsizetype at = 0; at < n; at += qsizetype(piece))
                sha1.addData(message.constData() + at, std::min<std::size_t>(piece, std::size_t(n - at)));
            ASSERT_EQ(sha1.result(), expected) << "length " << n << " in pieces of " << piece;
        }
    }
}

TEST_F(FileOperationsTest, FileDigestsEqualTheDigestsOfTheContents) {
    // Larger than one read, and not a multiple of it.
    QByteArray contents(9 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < contents.size(); ++i)
        contents[i] = char((i * 131) ^ (i >> 11));
    QFile file(path("data.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(contents), contents.size());
    // Closing flushes the buffered bytes, so that the digests below read the complete file.
    file.close();

    // The fallback "failed" can never equal a hexadecimal digest, so an error shows up as a plain
    // mismatch without reading a value that is not there.
    EXPECT_EQ(hash::fileSHA1String(path("data.bin")).value_or("failed"), hash::sha1String(contents));
    EXPECT_EQ(hash::fileSHA256String(path("data.bin")).value_or("failed"), hash::sha256String(contents));

    makeFile("empty");
    EXPECT_EQ(hash::fileSHA1String(path("empty")).value_or("failed"),
              QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));

    devlog::ScopedCapture capture;
    Expected<QString> missing = hash::fileSHA1String(path("missing"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code(), Error::fileReadNoSuchFile);
    EXPECT_EQ(capture.messages().size(), 1);

    // A progress counts the bytes of the file; cancelled, it stops the reading at the next piece
    // (here after the first of three) without a log line.
    auto progress = Progress::makeDiscrete(0);
    EXPECT_EQ(hash::fileSHA1String(path("data.bin"), progress).value_or("failed"),
              hash::sha1String(contents));
    // The progress was created with a total of 0, so the hashing itself must set the total to the
    // size of the file, here 9437201 bytes.
    EXPECT_EQ(progress->totalUnitCount(), contents.size());
    EXPECT_EQ(progress->completedUnitCount(), contents.size());
    auto cancelling = Progress::makeDiscrete(0);
    // Waits for the first counted bytes, so a change that merely sets the total does not cancel
    // before anything is read. The lambda holds the local variable by reference, which must
    // therefore outlive the hashing call.
    cancelling->addChangeHandler([&] {
        if (cancelling->completedUnitCount() > 0)
            cancelling->cancel();
    });
    devlog::ScopedCapture quiet;
    Expected<QString> cancelled = hash::fileSHA256String(path("data.bin"), cancelling);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().isCancelled());
    // Exactly one 4 MiB piece was counted: cancelling during its report prevents the second from
    // being read.
    EXPECT_EQ(cancelling->completedUnitCount(), 4 * 1024 * 1024);
    EXPECT_TRUE(quiet.messages().isEmpty());
}

// --- bookmark digests ------------------------------------------------------------------------

TEST_F(FileOperationsTest, BookmarkDigestIdentifiesTheItemNotItsContents) {
    // Both files hold the same ten bytes, so a digest of the contents could not tell them apart.
    makeFile("a.fits", 10);
    makeFile("b.fits", 10);
    auto digest = [&](const char* name) { return foundation::sha1String(url(name)).value_or("failed"); };
    const QString a = digest("a.fits");
    EXPECT_EQ(a.size(), 40);
    EXPECT_EQ(digest("a.fits"), a);
    // Same contents, other file: another digest.
    EXPECT_NE(digest("b.fits"), a);
    // Changed contents, same file: the same digest.
    {
        // Appending changes the size and contents but keeps the same file on disk. The enclosing
        // block closes it, and so writes the bytes out, before the digest is taken again.
        QFile file(path("a.fits"));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("more");
    }
    EXPECT_EQ(digest("a.fits"), a);
    // Another file put at the same path: another digest.
    ASSERT_TRUE(QFile::remove(path("a.fits")));
    // A rename carries the identity of b.fits over to the path of a.fits. The old file has to be
    // removed first, because QFile::rename does not overwrite an existing one.
    ASSERT_TRUE(QFile::rename(path("b.fits"), path("a.fits")));
    EXPECT_NE(digest("a.fits"), a);
}

TEST_F(FileOperationsTest, BookmarkDigestFailsForItemsThatCannotBeBookmarked) {
    // Three different reasons to fail: a local path with nothing there, an address that is not a
    // local file, and an empty URL. Each must leave one log line that quotes the URL as given.
    for (const QUrl& bad : {url("missing.fits"), QUrl("https://127.0.0.1/x.fits"), QUrl()}) {
        devlog::ScopedCapture capture;
        EXPECT_FALSE(foundation::sha1String(bad).has_value()) << bad.toString().toStdString();
        ASSERT_EQ(capture.messages().size(), 1);
        EXPECT_TRUE(capture.messages().front().startsWith(
            QStringLiteral("Failed to create SHA1 hash for '%1'; ").arg(bad.toString())));
    }
}

TEST_F(FileOperationsTest, BookmarksRoundTripAndRejectDamagedData) {
    makeFile("a.fits", 1);
    Expected<FileBookmark> made = FileBookmark::make(url("a.fits"));
    ASSERT_OK(made);
    // The bookmark is expected to hold a cleaned path, so the expectation is cleaned in the same
    // way.
    EXPECT_EQ(made->path(), QDir::cleanPath(path("a.fits")));
    EXPECT_TRUE(made->isCurrent());

    QByteArray data = made->data();
    Expected<FileBookmark> read = FileBookmark::fromData(data);
    ASSERT_OK(read);
    EXPECT_EQ(*read, *made);

    // The stored length must match the path bytes exactly, so one byte too few and one too many
    // are both refused. The last entry swaps four bytes at offset 21 for four others and continues
    // at 25, so the total size stays right and the length alone is wrong.
    const QByteArray damaged[] = {
        QByteArray(),
        data.left(10),                                                    // truncated header
        data.left(data.size() - 1),                                       // truncated path
        data + "x",                                                       // trailing bytes
        QByteArray("XXXX") + data.mid(4),                                 // no signature
        data.left(21) + QByteArray("\xff\xff\xff\x7f", 4) + data.mid(25), // huge length
    };
    for (const QByteArray& bytes : damaged) {
        devlog::ScopedCapture capture;
        Expected<FileBookmark> read = FileBookmark::fromData(bytes);
        ASSERT_FALSE(read.has_value()) << bytes.toHex().toStdString();
        EXPECT_EQ(read.error().code(), Error::fileReadCorruptFile);
        EXPECT_EQ(capture.messages().size(), 1);
    }

    ASSERT_TRUE(QFile::remove(path("a.fits")));
    // The bookmark object itself is unchanged; whether it is current is judged against the disk at
    // the time of the call.
    EXPECT_FALSE(made->isCurrent());
}

} // namespace

namespace {

// The file's read error as the user 65534 (nobody) meets it: the code and the description, or
// "readable". Run in a child process that gives up root, so that permissions hold.
std::string readErrorAsNobody(const QString& path) {
    // The group must be given up first, because once the user is no longer root the process may
    // not change its group. The change cannot be undone in this process. A second call finds a
    // user other than root and skips this step, so two files can be checked in a row.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return "could not become nobody";
    const auto error = foundation::fileReadError(path);
    if (!error)
        return "readable";
    const QString suggestion = error->localizedRecoverySuggestion();
    return std::to_string(error->code()) + " " + error->localizedDescription().toStdString() +
           (suggestion.isEmpty() ? "" : " | " + suggestion.toStdString());
}

} // namespace

TEST_F(FileOperationsTest, AFileThatCannotBeReadSaysWhyAndAMissingOneSaysItIsMissing) {
    makeFile("ok.fits", 4);
    makeFolder("dir.fits");
    EXPECT_FALSE(foundation::fileReadError(path("ok.fits")));
    // Besides a name that does not exist, a path leading through a plain file, a folder in place
    // of a file and an empty path must all be reported as a missing file.
    for (const QString& missing : {path("none.fits"), path("ok.fits/below"), path("dir.fits"), QString()}) {
        const auto error = foundation::fileReadError(missing);
        ASSERT_TRUE(error) << missing.toStdString();
        EXPECT_EQ(error->code(), Error::fileReadNoSuchFile);
        EXPECT_TRUE(error->localizedDescription().endsWith(QStringLiteral("doesn’t exist.")));
    }

    // Readable by its owner alone, in a folder anyone may pass through: the suggestion names only
    // what mends it (locating is for missing files). Root reads every file,
    // so the check runs in a child process as nobody.
    makeFile("private.fits", 4);
    // QTemporaryDir creates its folder for the owner alone. Without this, another user could not
    // pass through it, and even the readable file would fail.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path("private.fits")).constData(), 0600), 0);
    const std::string expected =
        std::to_string(Error::fileReadNoPermission) + " The file “" + path("private.fits").toStdString() +
        "” cannot be read: Permission denied. | Give your user permission to read it.";
    const QString unreadable = path("private.fits");
    const QString readable = path("ok.fits");
    // Sets the mode outright so that the result does not depend on the umask of the process that
    // created the file.
    ASSERT_EQ(::chmod(QFile::encodeName(readable).constData(), 0644), 0);
    // An owner could still read a file of mode 0600, so an ordinary user takes away every
    // permission and checks in this process. As root, EXPECT_EXIT runs the statement in a child,
    // so the test process keeps the rights it needs for later tests and cleanup, and the exit code
    // carries the verdict back.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(unreadable).constData(), 0000), 0);
        EXPECT_EQ(readErrorAsNobody(unreadable), expected);
        EXPECT_EQ(readErrorAsNobody(readable), "readable");
    } else {
        // Owned by root: nobody may not read it, but may read the other.
        EXPECT_EXIT(
            std::exit(readErrorAsNobody(unreadable) == expected && readErrorAsNobody(readable) == "readable"
                          ? 0
                          : 1),
            ::testing::ExitedWithCode(0), "");
    }
}
