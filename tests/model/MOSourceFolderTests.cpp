/*
 * Checks what happens to source folders, and to the masters imported from them, when directories
 * are renamed, moved or deleted. A folder holds a bookmark; relocating it gives it a new one and
 * then tries to point the masters' files at the matching places under the new path. The tests
 * build real directories and files, change them behind the library's back, and compare paths, raw
 * bookmark bytes and reports before and after. Two kinds of report are examined, developer log
 * messages and console lines, and both must be captured before the call that produces them.
 */
#include "foundation/system/FileBookmark.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"
#include "support/ConsoleLines.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

class MOSourceFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
    }
    QString disk(const QString& name) const { return QDir::cleanPath(m_dir.filePath("disk/" + name)); }
    static void write(const QString& path, const QByteArray& bytes = "pixels") {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The directory is made first so that there is something to take a bookmark of. The check is a
    // non-fatal one because a fatal assertion cannot be used in a function that returns a value;
    // on failure the folder gets an empty bookmark.
    std::shared_ptr<MOSourceFolder> folderAt(const QString& path) {
        QDir().mkpath(path);
        auto folder = contextops::newObject<MOSourceFolder>(m_context);
        auto data = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path));
        EXPECT_TRUE(data);
        folder->setBookmarkData(data.value_or(QByteArray()));
        return folder;
    }
    // A master imported from the folder, its file at `path`.
    std::shared_ptr<MOMaster> masterIn(const std::shared_ptr<MOSourceFolder>& folder, const QString& path) {
        // The file must exist before its record is made, since a missing file yields no record.
        // The path need not lie in the folder: the link to the folder and the place of the file
        // are set independently.
        write(path);
        auto master = contextops::newObject<MOMaster>(m_context);
        auto file = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), m_context);
        EXPECT_TRUE(file);
        master->setFile(file);
        master->setSourceFolder(folder);
        return master;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
};

TEST_F(MOSourceFolderTest, RecursiveRelocationMovesTheFolderAndThoseBelowItOnly) {
    auto b = folderAt(disk("A/B"));
    auto d = folderAt(disk("A/B/D"));
    // A/BC begins with the same characters as A/B but is not inside it. Comparing plain text
    // prefixes would move it too; the match has to end at a path separator.
    auto bc = folderAt(disk("A/BC"));
    auto moved = masterIn(d, disk("A/B/D/light_1.fits"));
    auto elsewhere = masterIn(b, disk("E/light_2.fits")); // imported from B, file lies elsewhere
    const QByteArray elsewhereBookmark = elsewhere->file()->bookmarkData();
    ASSERT_TRUE(m_context->save());

    ASSERT_TRUE(QDir().rename(disk("A/B"), disk("C")));
    EXPECT_FALSE(moved->file()->isAvailable());
    EXPECT_EQ(b->path(), disk("A/B")) << "the recorded path while it does not resolve";

    // The flag includes the folders below. Their new path is the new root plus the remainder of
    // the old one: A/B/D becomes C/D, and the master's file there becomes C/D/light_1.fits.
    ASSERT_TRUE(b->relocateToURL(QUrl::fromLocalFile(disk("C")), true));
    EXPECT_EQ(b->path(), disk("C"));
    EXPECT_EQ(d->path(), disk("C/D"));
    EXPECT_EQ(bc->path(), disk("A/BC"));
    EXPECT_TRUE(moved->file()->isAvailable());
    EXPECT_EQ(moved->file()->path(), disk("C/D/light_1.fits"));
    // Compared byte for byte: a master whose file lies outside the moved tree must not have its
    // bookmark written again, even though it belongs to the relocated folder.
    EXPECT_EQ(elsewhere->file()->bookmarkData(), elsewhereBookmark);
    EXPECT_EQ(MOSourceFolder::sourceFolderWithURL(QUrl::fromLocalFile(disk("C/D")), m_context), d);
    EXPECT_EQ(MOSourceFolder::sourceFolderWithURL(QUrl::fromLocalFile(disk("A/B/D")), m_context), nullptr);
}

// Every folder is tried; the first failure is the answer and each failure is reported.
TEST_F(MOSourceFolderTest, FailedRelocationsChangeNothingAndAreReported) {
    auto b = folderAt(disk("A/B"));
    auto d = folderAt(disk("A/B/D"));
    auto e = folderAt(disk("A/B/E"));
    ASSERT_TRUE(m_context->save());
    QDir().mkpath(disk("C/E")); // the new place has E but not D
    const QByteArray dBefore = d->bookmarkData();

    ConsoleLines console;
    devlog::ScopedCapture capture;
    auto relocated = b->relocateToURL(QUrl::fromLocalFile(disk("C")), true);
    // A failed result does not mean that nothing moved. b and e already point to their new places
    // and are not rolled back; only d, whose target C/D does not exist, keeps its old bookmark.
    ASSERT_FALSE(relocated);
    EXPECT_EQ(relocated.error().code(), Error::fileReadNoSuchFile);
    EXPECT_EQ(d->bookmarkData(), dBefore);
    EXPECT_EQ(b->path(), disk("C"));
    EXPECT_EQ(e->path(), disk("C/E"));
    EXPECT_TRUE(capture.messages().contains(QStringLiteral("Error while locating source folder URL '%1': %2")
                                                .arg(disk("C/D"), relocated.error().localizedDescription())));
    const auto lines = console.lines();
    // Three folders were tried and one failed, so there is a single line. It names the place that
    // was looked for, C/D, not the folder's old path.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].ns, QStringLiteral("import"));
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].s, QStringLiteral("An error occured while locating “%1”: %2")
                              .arg(disk("C/D"), relocated.error().localizedDescription()));

    // Without the flag only the folder itself, and a missing target changes nothing.
    const QByteArray bBefore = b->bookmarkData();
    EXPECT_FALSE(b->relocateToURL(QUrl::fromLocalFile(disk("nowhere")), false));
    EXPECT_EQ(b->bookmarkData(), bBefore);
}

TEST_F(MOSourceFolderTest, MissingMasterFilesThatCannotBeFoundKeepTheirBookmark) {
    auto folder = folderAt(disk("old"));
    auto found = masterIn(folder, disk("old/a.fits"));
    auto lost = masterIn(folder, disk("old/b.fits"));
    ASSERT_TRUE(m_context->save());
    // Only a.fits reappears, with the same default contents it was imported with; b.fits has no
    // counterpart in the new place.
    write(disk("new/a.fits"));
    ASSERT_TRUE(QDir(disk("old")).removeRecursively());
    const QByteArray lostBefore = lost->file()->bookmarkData();

    auto undo = m_context->undoManager();
    undo->setGroupsByEvent(false);
    // Changes left over from the setup are processed before the undo stack is emptied, so that the
    // explicit group below contains the relocation and nothing else. Grouping by event is off for
    // the same reason.
    m_context->processPendingChanges();
    undo->removeAllActions();
    ConsoleLines console;
    devlog::ScopedCapture capture;
    undo->beginUndoGrouping();
    // The relocation succeeds although one master could not be found: a lost file is reported, but
    // it does not fail the folder.
    ASSERT_TRUE(folder->relocateToURL(QUrl::fromLocalFile(disk("new"))));
    undo->endUndoGrouping();
    EXPECT_TRUE(found->file()->isAvailable());
    EXPECT_EQ(lost->file()->bookmarkData(), lostBefore);
    EXPECT_TRUE(capture.messages()
                    .filter(QStringLiteral("Error while creating master file bookmark data for '%1': ")
                                .arg(disk("new/b.fits")))
                    .size() == 1);
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Lost masters are reported at level 1, whereas a folder that cannot be located gets level 2.
    // This line names the new folder, while the log message above names the file.
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_TRUE(
        lines[0].s.startsWith(QStringLiteral("An error occured while locating “%1”: ").arg(disk("new"))));

    // Re-pointing is an undoable change.
    undo->undo();
    // The old directory is deleted by now, so this is the path recorded in the restored bookmark,
    // not one found on disk.
    EXPECT_EQ(folder->path(), disk("old"));
    undo->setGroupsByEvent(true);
}

TEST_F(MOSourceFolderTest, MissingMastersAreRePointedOnlyAtFilesWithTheirRecordedSizeAndContents) {
    auto folder = folderAt(disk("old"));
    struct Case {
        const char* name;
        QByteArray now; // what lies under the name in the new place ("pixels" was imported)
        bool repointed;
    };
    // "pixelz" has six bytes like "pixels", so only the digest can tell them apart; "pixels and
    // more" has fifteen and already differs in size.
    const Case cases[] = {
        {"same.fits", "pixels", true},
        {"edited.fits", "pixelz", false}, // the same size, other contents
        {"longer.fits", "pixels and more", false},
    };
    std::vector<std::shared_ptr<MOMaster>> masters;
    for (const Case& c : cases)
        masters.push_back(masterIn(folder, disk(QStringLiteral("old/") + c.name)));
    ASSERT_TRUE(m_context->save());
    for (const Case& c : cases)
        write(disk(QStringLiteral("new/") + c.name), c.now);
    // Once the old tree is gone the recorded places no longer resolve, so a master can be
    // available afterwards only if it was re-pointed.
    ASSERT_TRUE(QDir(disk("old")).removeRecursively());
    devlog::ScopedCapture capture;
    ASSERT_TRUE(folder->relocateToURL(QUrl::fromLocalFile(disk("new"))));
    // The masters were added in the order of the cases, so one index serves both.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(masters[i]->file()->isAvailable(), cases[i].repointed);
        // Each refused file is logged exactly once under its name, and an accepted one not at all.
        EXPECT_EQ(capture.messages()
                      .filter(QStringLiteral("Master file '%1' was not re-pointed")
                                  .arg(QString::fromLatin1(cases[i].name)))
                      .size(),
                  cases[i].repointed ? 0 : 1);
    }
}

TEST_F(MOSourceFolderTest, AnUnresolvedFolderIsFoundByItsRecordedPathButNotAvailable) {
    auto folder = folderAt(disk("gone"));
    ASSERT_TRUE(QDir(disk("gone")).removeRecursively());
    EXPECT_EQ(MOSourceFolder::sourceFolderWithURL(QUrl::fromLocalFile(disk("gone")), m_context), folder);
    EXPECT_EQ(MOSourceFolder::sourceFolderWithUUID(folder->uuid(), m_context), folder);
    EXPECT_EQ(MOSourceFolder::sourceFolderWithUUID(QStringLiteral("nope"), m_context), nullptr);
    EXPECT_EQ(folder->name(), QStringLiteral("gone"));
    // Started only after the lookups, so that the first message is the one from isAvailable().
    devlog::ScopedCapture capture;
    EXPECT_FALSE(folder->isAvailable());
    EXPECT_TRUE(capture.messages().front().startsWith(
        QStringLiteral("Failed to resolve source folder URL, created with path '%1': ").arg(disk("gone"))));
    // Shared by both calls: neither block may run when the folder cannot be resolved, and the
    // caller learns of it from the returned error. The code is fileNoSuchFile here, but
    // fileReadNoSuchFile for a failed relocation.
    bool ran = false;
    auto read = folder->coordinateReadingWithOptions(0, [&](const QUrl&) { ran = true; });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code(), Error::fileNoSuchFile);
    EXPECT_FALSE(folder->coordinateWritingWithOptions(0, [&](const QUrl&) { ran = true; }));
    EXPECT_FALSE(ran);
}

// Only the lock keeps a refreshed folder bookmark from being stored.
TEST_F(MOSourceFolderTest, StaleFolderBookmarksAreStoredUnlessTheDocumentIsLocked) {
    for (auto [locked, viewing] : {std::pair{true, false}, std::pair{false, true}}) {
        SCOPED_TRACE(locked ? "locked" : "viewing");
        // Both rounds use the same names, so what the first one left must go, or the second rename
        // would find its target already there.
        QDir(disk("")).removeRecursively();
        auto folder = folderAt(disk("night"));
        // Renamed within its parent directory, the folder is still found through its bookmark. In
        // the recursive test above it moves to another parent and is not.
        ASSERT_TRUE(QDir().rename(disk("night"), disk("night renamed")));
        m_document->locked = locked;
        m_document->viewing = viewing;
        // Copied before resolving, because resolveURL() itself may replace the stored bookmark
        // with a refreshed one.
        const QByteArray before = folder->bookmarkData();
        EXPECT_EQ(folder->resolveURL(), QUrl::fromLocalFile(disk("night renamed")));
        EXPECT_TRUE(folder->isAvailable());
        // The lock affects only what is stored: the folder resolves and is available in both
        // rounds, but a locked document keeps the old bytes.
        if (locked)
            EXPECT_EQ(folder->bookmarkData(), before);
        else
            EXPECT_EQ(FileBookmark::fromData(folder->bookmarkData())->path(), disk("night renamed"));
        // Reset so that the next round creates its folder with neither flag set.
        m_document->locked = m_document->viewing = false;
    }
}

} // namespace
} // namespace nl::test
