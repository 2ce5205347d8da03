/*
 * Checks that a file bookmark keeps enough in its bytes to find the item again, and that it
 * reports properly when it cannot. The usual path is make(), data(), fromData() and then
 * resolve(), with the files changed in between. The tests work on real files in a temporary folder
 * of their own, because a bookmark records the device and inode next to the path. The byte format
 * is tested separately with hand-built and damaged data.
 */
#include "foundation/system/FileBookmark.h"
#include "platform/DeveloperLog.h"
#include "support/AsNobody.h"
#include "support/QtPrinters.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The members are public because the lambdas of the case table reach them through a
// FileBookmarkTest reference, which protected access from the derived test class would not allow.
class FileBookmarkTest : public ::testing::Test {
public:
    QString path(const QString& name) const { return QDir::cleanPath(m_dir.filePath(name)); }
    // Creates missing parent folders first. Opening with WriteOnly truncates an existing file but
    // keeps its inode, which the "rewritten in place" case depends on. A failed ASSERT leaves this
    // function alone; the calling test goes on.
    void write(const QString& name, const QByteArray& bytes = "data") {
        QDir().mkpath(QFileInfo(path(name)).path());
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir m_dir;
};

// Each case changes the folder after the bookmark of "a/file" was made, then resolves it.
TEST_F(FileBookmarkTest, ResolvesCurrentStaleRenamedAndMissingItems) {
    // One change to the folder and its expected outcome. A bookmark is stale when it still
    // resolves but the recorded path or inode no longer matches; `expected` is read just for cases
    // that resolve.
    struct Case {
        const char* name;
        std::function<void(FileBookmarkTest&)> change;
        bool resolves;
        bool stale;
        const char* expected; // path the bookmark resolves to
    };
    const Case cases[] = {
        {"untouched", [](FileBookmarkTest&) {}, true, false, "a/file"},
        {"rewritten in place", [](FileBookmarkTest& t) { t.write("a/file", "more data"); }, true, false,
         "a/file"},
        {"replaced by a new inode",
         [](FileBookmarkTest& t) {
             t.write("a/new", "other");
             // rename() puts the second file over the first, so the path stays while the inode
             // behind it changes. The bookmark then resolves by path and is stale.
             ASSERT_EQ(::rename(QFile::encodeName(t.path("a/new")), QFile::encodeName(t.path("a/file"))), 0);
         },
         true, true, "a/file"},
        {"renamed in place",
         [](FileBookmarkTest& t) { ASSERT_TRUE(QFile::rename(t.path("a/file"), t.path("a/renamed"))); }, true,
         true, "a/renamed"},
        {"moved to another folder",
         [](FileBookmarkTest& t) {
             // The file keeps its inode here too, but a rename is followed within the recorded
             // folder and not into another one.
             QDir().mkpath(t.path("b"));
             ASSERT_TRUE(QFile::rename(t.path("a/file"), t.path("b/file")));
         },
         false, false, ""},
        {"deleted", [](FileBookmarkTest& t) { ASSERT_TRUE(QFile::remove(t.path("a/file"))); }, false, false,
         ""},
        {"folder deleted", [](FileBookmarkTest& t) { ASSERT_TRUE(QDir(t.path("a")).removeRecursively()); },
         false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers of the previous case, such as "a/renamed" or "b/file", would otherwise be
        // there when the next one resolves.
        QDir(path("a")).removeRecursively();
        QDir(path("b")).removeRecursively();
        write("a/file");
        auto bookmark = FileBookmark::make(QUrl::fromLocalFile(path("a/file")), FileBookmark::ReadOnly);
        ASSERT_TRUE(bookmark);
        c.change(*this);
        // Resolving goes through the serialised bytes, so whatever the lookup needs has to be
        // contained in them.
        auto read = FileBookmark::fromData(bookmark->data());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->path(), path("a/file")) << "the recorded path is readable without resolving";
        auto resolved = read->resolve();
        // Has to be an ASSERT: the branches below read the value or the error, and each exists in
        // one of the two outcomes.
        ASSERT_EQ(resolved.has_value(), c.resolves);
        if (c.resolves) {
            EXPECT_EQ(resolved->path, path(c.expected));
            EXPECT_EQ(resolved->stale, c.stale);
        } else {
            EXPECT_EQ(resolved.error().domain(), Error::cocoaDomain);
            EXPECT_EQ(resolved.error().code(), Error::fileNoSuchFile);
        }
    }
}

TEST_F(FileBookmarkTest, RelativeBookmarksFollowTheirPackage) {
    write("Lib.pkg/Masters/AB/file.FITS");
    // With a base folder as third argument, the path is stored relative to that folder, so the
    // location of the package is not part of the bookmark.
    auto bookmark =
        FileBookmark::make(QUrl::fromLocalFile(path("Lib.pkg/Masters/AB/file.FITS")), 0, path("Lib.pkg"));
    ASSERT_TRUE(bookmark);
    EXPECT_TRUE(bookmark->isRelative());
    EXPECT_EQ(bookmark->path(), QStringLiteral("Masters/AB/file.FITS"));
    // After this the absolute path the bookmark was made from no longer exists; it can be found
    // only by joining the relative path to the new package folder.
    ASSERT_TRUE(QDir().rename(path("Lib.pkg"), path("Moved.pkg")));

    auto read = FileBookmark::fromData(bookmark->data());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *bookmark);
    auto resolved = read->resolve(path("Moved.pkg"));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, path("Moved.pkg/Masters/AB/file.FITS"));
    EXPECT_FALSE(resolved->stale);
    EXPECT_TRUE(read->isCurrent(path("Moved.pkg")));
    EXPECT_FALSE(read->resolve()) << "a relative bookmark needs its package";
}

TEST_F(FileBookmarkTest, ReadsVersionOneAndKeepsWritingItForPlainBookmarks) {
    write("f");
    // Version 1 as earlier builds wrote it: magic, 1, device, inode, length, path.
    const QByteArray p = path("f").toUtf8();
    QByteArray v1("NLBK\x01", 5);
    // The fixed part after the five leading bytes: 8 for the device, 8 for the inode and 4 for the
    // path length, all little-endian, so the path starts at byte 25.
    QByteArray numbers(20, '\0');
    qToLittleEndian<quint64>(7, numbers.data());
    qToLittleEndian<quint64>(9, numbers.data() + 8);
    qToLittleEndian<quint32>(quint32(p.size()), numbers.data() + 16);
    v1 += numbers + p;
    auto read = FileBookmark::fromData(v1);
    ASSERT_TRUE(read);
    // 7 and 9 are not the real device and inode of the file. Reading the bytes takes them as they
    // are and does not compare them with the disk.
    EXPECT_EQ(*read, FileBookmark(path("f"), 7, 9));
    // A bookmark without flags is written back byte for byte as version 1.
    EXPECT_EQ(read->data(), v1);

    FileBookmark flagged(path("f"), 7, 9, FileBookmark::ReadOnly | FileBookmark::Minimal);
    const QByteArray v2 = flagged.data();
    // Byte 4 holds the version. Setting flags needs version 2, which adds them from byte 5 on.
    EXPECT_EQ(v2[4], '\x02');
    auto back = FileBookmark::fromData(v2);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, flagged);
    EXPECT_TRUE(back->isReadOnly());
    EXPECT_TRUE(back->isMinimal());

    QByteArray unknownFlag = v2;
    unknownFlag[5] = char(0x80);
    // An absolute path is expected unless the relative flag is set, so a relative path with
    // ReadOnly alone contradicts itself and must be refused when read.
    QByteArray relativeWithoutFlag = FileBookmark(QStringLiteral("x/y"), 1, 2, FileBookmark::ReadOnly).data();
    QByteArray badVersion = v2;
    badVersion[4] = 3;
    // The last input is cut to 24 bytes, fewer than the 25 that even version 1 needs before its
    // path.
    for (const QByteArray& bytes : {unknownFlag, relativeWithoutFlag, badVersion, v2.left(24)}) {
        // Created anew in each round, so the count below shows that each damaged input logs
        // exactly one message.
        devlog::ScopedCapture capture;
        auto damaged = FileBookmark::fromData(bytes);
        ASSERT_FALSE(damaged) << bytes.toHex().toStdString();
        EXPECT_EQ(damaged.error().code(), Error::fileReadCorruptFile);
        EXPECT_EQ(capture.messages().size(), 1);
    }
}

// An item behind a folder the user may not enter is refused, not missing: resolving and making a
// bookmark say so.
TEST_F(FileBookmarkTest, AnItemBehindAFolderTheUserMayNotEnterIsRefusedNotMissing) {
    write("closed/file");
    // Made while the folder is still open, since make() itself is refused once it is closed.
    auto bookmark = FileBookmark::make(QUrl::fromLocalFile(path("closed/file")), FileBookmark::ReadOnly);
    ASSERT_TRUE(bookmark);
    // QTemporaryDir creates its folder for the owner alone. Opening it to others leaves "closed"
    // as the one folder that refuses access.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    // Permission bits do not hold back root, so as root the folder stays 0700, which shuts out
    // other users. An ordinary user takes the rights away from itself with 0000.
    ASSERT_EQ(::chmod(QFile::encodeName(path("closed")).constData(), ::geteuid() == 0 ? 0700 : 0000), 0);
    const auto open = [&] { ::chmod(QFile::encodeName(path("closed")).constData(), 0700); };
    // Reopens the folder if the test ends early; otherwise the temporary folder could not be
    // removed.
    auto restore = qScopeGuard(open);
    const QString refused = QStringLiteral("The item “%1” cannot be reached: access is refused. (%2)")
                                .arg(path("closed/file"), QString::fromLocal8Bit(std::strerror(EACCES)));
    // Resolving and making must give the same code and the same text. Both checks are folded into
    // one bool so that they can run together as the other user.
    const auto says = [&] {
        const auto resolved = bookmark->resolve();
        const auto made = FileBookmark::make(QUrl::fromLocalFile(path("closed/file")));
        return !resolved && resolved.error().code() == Error::fileReadNoPermission &&
               resolved.error().localizedDescription() == refused && !made &&
               made.error().code() == Error::fileReadNoPermission &&
               made.error().localizedDescription() == refused;
    };
    test::expectAsNobody(says);
    // Missing stays missing.
    open();
    // The folder is about to be deleted, so the guard has nothing left to reopen.
    restore.dismiss();
    ASSERT_TRUE(QDir(path("closed")).removeRecursively());
    const auto gone = bookmark->resolve();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), Error::fileNoSuchFile);
}

} // namespace
} // namespace nl
