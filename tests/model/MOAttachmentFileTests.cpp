/*
 * Checks how files and folder packages get attached to a library: hashed, linked or copied into
 * the library package, shared by equal content, and removed again once no folder or version holds
 * them. The tests share one fixture, which gives each test a fresh temporary directory with a
 * library document in it and a folder of source files beside it. A typical test writes sources,
 * changes the model inside step() so that one undo takes back one change, saves, and then compares
 * the model with what lies on the disk. The order of save, undo and history clearing matters
 * throughout, because a copy may leave the disk only when its deletion is saved and no undo can
 * bring it back.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "model/ContextOperations.h"
#include "model/FileRecording.h"
#include "model/LibrarySchema.h"
#include "model/PendingFileRemovals.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <climits>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using Members = std::vector<std::pair<QString, QByteArray>>;

// SHA-1 of zero bytes, the expected digest of a package without members. Hashing nothing thus
// gives a full 40 character value and not an empty string.
const QString emptySHA1 = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");

// Members are destroyed in reverse order of declaration, so the references to the undo manager,
// context and document go before m_dir deletes the directory they work in. Keep m_dir first.
class MOAttachmentFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
        m_undo = m_context->undoManager();
        // Leaves step() as the place where groups open and close, so that the tests can count on
        // one undo() matching one step.
        m_undo->setGroupsByEvent(false);
    }
    void TearDown() override {
        // The remover is static and would outlive the test that sets it. TearDown also runs after
        // a failed ASSERT, so a replaced remover can't leak into the next test.
        PendingFileRemovals::setRemover({});
        m_undo->setGroupsByEvent(true);
    }

    QString outside(const QString& name) const { return QDir::cleanPath(m_dir.filePath("outside/" + name)); }
    // With no name the trailing slash is cleaned away and the result is the package folder itself.
    // Any ".." is folded as text before a caller sees the path.
    QString package(const QString& name = {}) const {
        return QDir::cleanPath(m_document->packagePath() + QLatin1Char('/') + name);
    }
    // Missing parent folders are made first, so a member called "b/c" also creates "b". The
    // ASSERTs return from this helper only: the test is marked as failed but its body runs on.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // A folder whose members are written in the order given.
    static QString makeFolder(const QString& path, const Members& members) {
        // Made before the loop so that an empty member list still leaves an empty folder on the
        // disk.
        QDir().mkpath(path);
        for (const auto& [name, bytes] : members)
            write(path + QLatin1Char('/') + name, bytes);
        return path;
    }
    // The containers below "Attachments" ("<first two>/<uuid>").
    QStringList containers() const {
        // Stays empty when "Attachments" does not exist, because listing a missing folder gives no
        // entries. The second level lists files, hidden entries and broken links too, so a stray
        // leftover counts as a container and fails the test.
        QStringList found;
        const QDir root(package(QStringLiteral("Attachments")));
        for (const QString& two : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
            for (const QString& uuid :
                 QDir(root.filePath(two))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                found << two + QLatin1Char('/') + uuid;
        return found;
    }
    static QStringList contents(const QString& folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    std::shared_ptr<MOAttachmentFile> attach(const QString& path, bool managed) {
        return MOAttachmentFile::fileWithURL(QUrl::fromLocalFile(path), managed, m_context);
    }
    // One undoable step: the changes and everything they imply in one group.
    void step(const std::function<void()>& block) {
        // An ASSERT that fails inside the block returns from the block alone, so the group is
        // still closed. Code after step() must therefore check any pointer the block was meant to
        // fill, or rely on an ASSERT there having held.
        m_undo->beginUndoGrouping();
        block();
        m_undo->endUndoGrouping();
    }
    void save() { ASSERT_TRUE(m_context->save().has_value()); }
    std::uint64_t attachments() const {
        return contextops::countObjectsForEntity<MOAttachmentFile>(m_context);
    }
    // Asks the model by uuid instead of looking at an object, since a test's shared pointer stays
    // non-null after the object behind it is deleted.
    bool alive(const QString& uuid) const {
        return !contextops::fetchObjectsForEntity<MOAttachmentFile>(m_context, QStringLiteral("uuid == %@"),
                                                                    {uuid})
                    .empty();
    }
    // A failed digest becomes an empty string. Two failures would compare equal, so tests that
    // compare digests also check for the 40 hex characters of a SHA-1.
    static QString digestOf(const QString& path) {
        auto digest = MOAttachmentFile::dataHashForURL(QUrl::fromLocalFile(path));
        return digest ? *digest : QString();
    }
    static void setModified(const QString& path, qint64 seconds) {
        // The access time is left alone, and the modification time gets a quarter of a second
        // (250000000 ns) on top of the whole seconds. A copy that kept only whole seconds would
        // then differ from its source.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 250000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
    std::shared_ptr<UndoManager> m_undo;
};

// Embedded items are matched by content, linked ones by path: two equal files give one attachment
// when embedded and two when linked. Both attach calls run in one step without a save, so the
// second must find the first while it is still unsaved.
TEST_F(MOAttachmentFileTest, EmbeddedCopiesAreMadeOnceAndFoundByContent) {
    write(outside("notes.txt"), "guiding log");
    write(outside("other/notes copy.txt"), "guiding log");
    const QString plan = makeFolder(
        outside("Plan.rtfd"), {{"TXT.rtf", "{\\rtf1 plan}"}, {".hidden", "h"}, {"Pictures/m31.png", "png"}});
    // The target is relative, so the link also resolves within a copy of the package.
    ASSERT_EQ(::symlink("TXT.rtf", QFile::encodeName(plan + "/link.rtf").constData()), 0);
    // Set after the contents are complete, because adding an entry to a folder changes the
    // folder's own modification time. Both times lie in the past, so a copy that took the current
    // time would be noticed.
    setModified(outside("notes.txt"), 1600000000);
    setModified(plan, 1600000100);

    struct Case {
        const char* name;
        QString first;
        QString second;
        bool managed;
        bool same;
    };
    const Case cases[] = {
        {"a file embedded twice", outside("notes.txt"), outside("notes.txt"), true, true},
        {"two files with equal content embedded", outside("notes.txt"), outside("other/notes copy.txt"), true,
         true},
        {"a package embedded twice", plan, plan, true, true},
        {"a file linked twice", outside("notes.txt"), outside("notes.txt"), false, true},
        {"two files with equal content linked", outside("notes.txt"), outside("other/notes copy.txt"), false,
         false},
        {"a file linked by a path with dots", outside("notes.txt"), outside("other/../notes.txt"), false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing in this test is saved, so the rollback empties the model of the previous case.
        // The folder on disk is cleared separately, and both counts below start from zero.
        m_context->rollback();
        QDir(package(QStringLiteral("Attachments"))).removeRecursively();

        std::shared_ptr<MOAttachmentFile> first, second;
        step([&] {
            first = attach(c.first, c.managed);
            second = attach(c.second, c.managed);
        });
        ASSERT_TRUE(first && second);
        // Compares pointers: "same" means one shared object, not two objects with equal fields.
        EXPECT_EQ(first == second, c.same);
        EXPECT_EQ(attachments(), c.same ? 1u : 2u);
        EXPECT_EQ(first->isManaged(), c.managed);
        EXPECT_EQ(first->dataHash(), digestOf(c.first));
        EXPECT_EQ(first->dataHash().size(), 40);
        EXPECT_FALSE(first->isModified());
        auto bookmark = FileBookmark::fromData(first->bookmarkData());
        ASSERT_TRUE(bookmark);
        EXPECT_EQ(bookmark->isRelative(), c.managed);
        // A linked item resolves to the source itself and must not create a container, so the
        // checks on the copy below do not apply.
        if (!c.managed) {
            EXPECT_EQ(first->resolveURL().toLocalFile(), c.first);
            EXPECT_TRUE(containers().isEmpty());
            continue;
        }
        // One container holding one item, a copy of the first file under its own name.
        ASSERT_EQ(containers(), QStringList{first->uuid().left(2) + QLatin1Char('/') + first->uuid()});
        const QString container = first->attachmentContainerURL().toLocalFile();
        // For "notes.txt" and "notes copy.txt" with equal bytes, the container holds just
        // "notes.txt". The second attach adds neither a file nor its own name.
        EXPECT_EQ(contents(container), QStringList{QFileInfo(c.first).fileName()});
        const QString copy = container + QLatin1Char('/') + QFileInfo(c.first).fileName();
        EXPECT_EQ(first->resolveURL().toLocalFile(), copy);
        EXPECT_EQ(digestOf(copy), first->dataHash());
        EXPECT_EQ(QFileInfo(copy).lastModified(), QFileInfo(c.first).lastModified());
        // The digest check can't show a lost link, since links do not count in a package's digest.
        // That the link was copied, and as a link, has to be checked on the disk.
        if (c.first == plan) {
            EXPECT_TRUE(QFileInfo(copy + "/link.rtf").isSymLink());
            EXPECT_TRUE(QFileInfo::exists(copy + "/.hidden"));
        }
    }
}

// Equality must hold whatever order the members were created in, while names, folder structure and
// the border between one file and the next all have to count.
TEST_F(MOAttachmentFileTest, PackageDigestsIgnoreListingOrderButNotHowBytesAreSplit) {
    struct Case {
        const char* name;
        Members a;
        Members b;
        bool equal;
    };
    // In the split case both sides join to "abc" ("ab" + "c" and "a" + "bc"), so hashing the
    // joined bytes alone would wrongly match. Likewise "ab" and "a/b" hold the same letters and
    // differ only by the separator, and an empty file adds a name but no bytes.
    const Case cases[] = {
        {"created in another order",
         {{"a", "1"}, {"b/c", "2"}, {"d", "3"}, {".e", "4"}},
         {{".e", "4"}, {"d", "3"}, {"b/c", "2"}, {"a", "1"}},
         true},
        {"the same bytes split differently", {{"a", "ab"}, {"b", "c"}}, {{"a", "a"}, {"b", "bc"}}, false},
        {"a file renamed", {{"a", "x"}}, {{"b", "x"}}, false},
        {"a file moved into a folder", {{"ab", "x"}}, {{"a/b", "x"}}, false},
        {"a hidden file added", {{"a", "x"}}, {{"a", "x"}, {".DS_Store", ""}}, false},
        {"an empty file added", {{"a", "x"}}, {{"a", "x"}, {"b", ""}}, false},
    };
    // A file system that lists a folder in creation order (tmpfs does) shows what the order of
    // creation would change; one that lists by name hash (ext4) cannot.
    QTemporaryDir memory(QStringLiteral("/dev/shm/nightloom-XXXXXX"));
    // Without a usable /dev/shm the cases still run on the normal temporary directory, where the
    // first one may prove less.
    const QString base = memory.isValid() ? memory.path() : outside(QStringLiteral("order"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString a = makeFolder(QStringLiteral("%1/%2/A.bundle").arg(base).arg(n), c.a);
        // The counter moves on only here, so both packages of a case share a folder: the first
        // case uses "0/A.bundle" and "0/B.bundle". Their own names differ, so the equal case also
        // shows that a package's name is not part of its digest.
        const QString b = makeFolder(QStringLiteral("%1/%2/B.bundle").arg(base).arg(n++), c.b);
        const QString da = digestOf(a), db = digestOf(b);
        // Needed before the comparison: two failed digests are both empty and would pass as equal.
        ASSERT_EQ(da.size(), 40);
        ASSERT_EQ(db.size(), 40);
        EXPECT_EQ(da == db, c.equal);
    }

    // Known answers: a file is the SHA-1 of its bytes; a package as its format describes it
    // (computed apart with Python's hashlib); an empty package is the SHA-1 of nothing.
    write(outside("abc.txt"), "abc");
    EXPECT_EQ(digestOf(outside("abc.txt")), QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(digestOf(makeFolder(outside("Empty.pages"), {})), emptySHA1);
    const QString known =
        makeFolder(outside("Known.key"), {{"sub/b.txt", "c"}, {"a.txt", "ab"}, {".hidden", ""}});
    EXPECT_EQ(digestOf(known), QStringLiteral("c620dbfb722e7c662d99763b51d493baf6a43094"));
    EXPECT_EQ(digestOf(makeFolder(outside("Names.numbers"),
                                  {{QString::fromUtf8("Ünïcode name.txt"), QByteArray::fromHex("00ff")}})),
              QStringLiteral("c777c5f92091f5acdbf9a48ce621ac773f88d324"));
    // Fifteen files, created out of order: three nested ones first, then f11 down to f00. The file
    // name is padded to two digits but the content is not, so f07 holds "file 7".
    Members many{{"z/y", "zy"}, {"m/n/o", "deep"}, {"a/x", "ax"}};
    for (int i = 11; i >= 0; --i)
        many.push_back({QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')),
                        QByteArray("file ") + QByteArray::number(i)});
    EXPECT_EQ(digestOf(makeFolder(outside("Many.bundle"), many)),
              QStringLiteral("bf858f159d67c5531cc7a868245e4ae33bff0e00"));
    // Links inside a package are not followed, and empty folders hold no bytes.
    write(outside("elsewhere.txt"), "not in the package");
    // The link and the empty folder are added to the package hashed above, and the same digest is
    // expected again below. Following the link would add the bytes of "elsewhere.txt" and change
    // it.
    ASSERT_EQ(::symlink(QFile::encodeName(outside("elsewhere.txt")).constData(),
                        QFile::encodeName(known + "/outward").constData()),
              0);
    QDir().mkpath(known + "/empty folder");
    EXPECT_EQ(digestOf(known), QStringLiteral("c620dbfb722e7c662d99763b51d493baf6a43094"));
    // Extensions count in any case.
    EXPECT_EQ(digestOf(makeFolder(outside("Deck.KEY"), {})), emptySHA1);
    // Attaching must accept a package without members too: its digest is a valid one and must not
    // be mistaken for a failure to hash.
    std::shared_ptr<MOAttachmentFile> empty;
    step([&] { empty = attach(outside("Empty.pages"), true); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dataHash(), emptySHA1);
}

// Each refusal is tried embedded and linked. It must return null, leave model and package
// untouched, and log a message that names the item at fault.
TEST_F(MOAttachmentFileTest, OnlyFilesAndPackagesCanBeAttached) {
    write(outside("file.txt"), "x");
    makeFolder(outside("Folder"), {{"a.txt", "a"}});
    makeFolder(outside("data.set"), {{"a.txt", "a"}});
    makeFolder(outside("Linked.app"), {{"a", "a"}});
    ASSERT_EQ(::symlink(QFile::encodeName(outside("file.txt")).constData(),
                        QFile::encodeName(outside("link.txt")).constData()),
              0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside("Linked.app")).constData(),
                        QFile::encodeName(outside("Link.app")).constData()),
              0);
    const QString neither = QStringLiteral("Refusing to attach '%1': it is neither a file nor a package");
    struct Case {
        const char* name;
        QString path;
        QString logged;
    };
    // The %1 in each text is replaced by the item's URL in the loop. Texts that end in a colon
    // stop before the error's own description, so its wording is not pinned.
    std::vector<Case> cases = {
        {"a plain folder", outside("Folder"), neither},
        {"a folder with an extension that is no package's", outside("data.set"), neither},
        {"a link to a file", outside("link.txt"), neither},
        {"a link to a package", outside("Link.app"), neither},
        {"nothing at the path", outside("missing.txt"),
         QStringLiteral("Unable to retrieve file attributes for '%1': ")},
    };
    // A regular file whose reads fail (this one does for root too).
    if (QFileInfo(QStringLiteral("/proc/self/mem")).isFile())
        cases.push_back({"a file that cannot be read", QStringLiteral("/proc/self/mem"),
                         QStringLiteral("Error while trying to compute the hash for '%1': ")});
    // Root can read a file whatever its permission bits say, so this case would not fail for root
    // and is left out.
    if (::geteuid() != 0) {
        // "a" stays readable, so the package itself can be listed and the failure comes from one
        // member.
        makeFolder(outside("Locked.bundle"), {{"a", "a"}, {"b", "b"}});
        ::chmod(QFile::encodeName(outside("Locked.bundle/b")).constData(), 0);
        cases.push_back({"a package with a member that cannot be read", outside("Locked.bundle"),
                         QStringLiteral("Error while trying to update the hash for '%1': ")});
    }
    for (const Case& c : cases) {
        for (bool managed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (managed ? " (embedded)" : " (linked)"));
            devlog::ScopedCapture capture;
            EXPECT_FALSE(attach(c.path, managed));
            EXPECT_EQ(attachments(), 0u);
            EXPECT_TRUE(containers().isEmpty());
            // For the locked package the message must name the member that failed,
            // "Locked.bundle/b", and not the package. In the other cases it names the attached
            // path itself.
            const QString url =
                QUrl::fromLocalFile(c.path.endsWith("Locked.bundle") ? c.path + "/b" : c.path).toString();
            EXPECT_TRUE(capture.messages().join('\n').contains(c.logged.arg(url)))
                << capture.messages().join('\n').toStdString();
        }
    }
}

// Without blocking the caller: read, hashed and copied on a global queue, the completion on the
// context's queue; a cancel before the insertion leaves nothing in the model or the package.
TEST_F(MOAttachmentFileTest, AttachingOffTheCallersThreadCountsTheBytesAndCancels) {
    // 6 MiB and 11 bytes make 6291467, an odd number, so no read buffer with an even size divides
    // the file exactly and a short last read gets tested as well.
    QByteArray content(6 * 1024 * 1024 + 11, '\0');
    // The unsigned factor makes the product wrap modulo 2^32 instead of overflowing a signed int.
    // The varied bytes let blocks that are swapped or repeated show up in the digest.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 2654435761u) >> 7);
    write(outside("big.bin"), content);
    makeFolder(outside("Big.bundle"), {{"a.bin", content}, {"b.txt", "b"}});
    struct Case {
        const char* what;
        QString path;
        bool managed, cancel;
        std::int64_t bytes; // counted by the progress
    };
    // The expected total is the size of the contents: 6291467 for the file and 6291468 for the
    // package, whose second member adds one byte. Embedding also copies the item, yet that adds
    // nothing to the total. The zeros of the cancelled cases are not compared.
    const Case cases[] = {
        {"a file, linked", outside("big.bin"), false, false, content.size()},
        {"a package, embedded", outside("Big.bundle"), true, false, content.size() + 1},
        {"a file, embedded, cancelled", outside("big.bin"), true, true, 0},
        {"a package, linked, cancelled", outside("Big.bundle"), false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The attachments of earlier cases stay in the context, so each case measures against the
        // counts at its own start.
        const auto before = attachments();
        const QStringList containersBefore = containers();
        // Two layers: the optional tells whether the completion has run, the Expected inside it
        // whether attaching worked. Hence *result is tested for success and **result is the
        // attachment.
        std::optional<Expected<std::shared_ptr<MOAttachmentFile>>> result;
        auto progress = recordAttachmentFile(QUrl::fromLocalFile(c.path), c.managed, m_context,
                                             [&](Expected<std::shared_ptr<MOAttachmentFile>> made) {
                                                 EXPECT_TRUE(dispatch::Queue::isMainThread());
                                                 result = std::move(made);
                                             });
        ASSERT_TRUE(progress);
        EXPECT_FALSE(result) << "returned before the item was read";
        // The completion needs the main thread, which this test holds until spinUntil turns the
        // event loop. The cancel therefore arrives before the completion, however fast the reading
        // on the other queue is.
        if (c.cancel)
            progress->cancel();
        ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
        if (!c.cancel) {
            ASSERT_TRUE(*result) << result->error().debugDescription().toStdString();
            EXPECT_EQ((**result)->dataHash(), digestOf(c.path));
            EXPECT_EQ((**result)->isManaged(), c.managed);
            EXPECT_EQ(progress->totalUnitCount(), c.bytes);
            EXPECT_TRUE(progress->isFinished());
            EXPECT_EQ(attachments(), before + 1);
            EXPECT_EQ(containers().size(), containersBefore.size() + (c.managed ? 1 : 0));
        } else {
            // A cancel still calls the completion, with an error that says it was cancelled, so a
            // caller can wait for one answer in either case.
            ASSERT_FALSE(*result);
            EXPECT_TRUE(result->error().isCancelled()) << result->error().debugDescription().toStdString();
            EXPECT_EQ(attachments(), before);
            EXPECT_EQ(containers(), containersBefore) << "no copy left behind";
        }
    }

    // The digest alone stops at a cancel, for a file and for a package's members alike.
    for (const QString& path : {outside("big.bin"), outside("Big.bundle")}) {
        auto progress = Progress::make(-1);
        // Cancelled before the hashing starts, so the outcome does not depend on timing and not
        // one byte may be counted.
        progress->cancel();
        devlog::ScopedCapture capture;
        auto digest = attachmentDataHash(QUrl::fromLocalFile(path), progress);
        ASSERT_FALSE(digest) << path.toStdString();
        EXPECT_TRUE(digest.error().isCancelled());
        EXPECT_EQ(progress->completedUnitCount(), 0);
        EXPECT_TRUE(capture.messages().filter(QStringLiteral("hash")).isEmpty())
            << "a cancel is no error to log";
    }
}

// A package that can be read where it lies but whose copy would pass the path length limit in
// the library: the copy fails half way.
TEST_F(MOAttachmentFileTest, AFailedCopyLeavesNothingBehind) {
    // With a PATH_MAX of 4096, as on Linux, the loop adds 201 characters at a time while the path
    // is below 3876, so it ends between 3876 and 4076. "/last.txt" adds 9 more, at most 4085,
    // which can still be opened here. Each folder name has 200 characters, within the usual limit
    // of 255.
    QString deep = outside(QStringLiteral("Deep.bundle"));
    write(deep + "/first.txt", "copied before the failure");
    while (deep.size() < PATH_MAX - 220)
        deep += QLatin1Char('/') + QString(200, QLatin1Char('d'));
    write(deep + "/last.txt", "too deep for the library");
    // Proves that the source can be read and hashed in full, so the failure below must come from
    // the copying.
    ASSERT_EQ(digestOf(outside(QStringLiteral("Deep.bundle"))).size(), 40);

    devlog::ScopedCapture capture;
    std::shared_ptr<MOAttachmentFile> file;
    step([&] { file = attach(outside(QStringLiteral("Deep.bundle")), true); });
    EXPECT_FALSE(file);
    EXPECT_EQ(attachments(), 0u);
    EXPECT_TRUE(containers().isEmpty());
    // The text stops where the destination begins, because that path contains a uuid the test
    // can't know. Exactly one message is expected, so the failure must not be logged twice.
    EXPECT_EQ(capture.messages()
                  .filter(QStringLiteral("Error while copying file '%1' into library at '")
                              .arg(QUrl::fromLocalFile(outside("Deep.bundle")).toString()))
                  .size(),
              1);
    // Linking needs no copy.
    step([&] { file = attach(outside(QStringLiteral("Deep.bundle")), false); });
    EXPECT_TRUE(file);
}

// Folders and versions both count as owners. The attachment has to survive while either kind
// remains, and its container must outlast the deletion until the history is gone.
TEST_F(MOAttachmentFileTest, TheLastOwnerToLetGoDeletesTheAttachment) {
    write(outside("flat.fits"), "flat frame");
    std::shared_ptr<MOFolder> folder;
    std::shared_ptr<MOVersion> version;
    std::shared_ptr<MOAttachmentFile> file;
    step([&] {
        folder = contextops::newObject<MOFolder>(m_context);
        version = contextops::newObject<MOVersion>(m_context);
        file = attach(outside("flat.fits"), true);
        ASSERT_TRUE(file);
        file->addToFolders(folder);
        file->addToVersions(version);
    });
    save();
    // Read while the attachment still exists, since the checks on the disk go on after its
    // deletion.
    const QString container = file->attachmentContainerURL().toLocalFile();
    ASSERT_TRUE(QFileInfo::exists(container + "/flat.fits"));

    // The version still holds the file, so letting go of the folder may only cut that one
    // relation.
    step([&] { file->removeAttachmentFromFolder(folder); });
    EXPECT_FALSE(objectops::wasDeleted(*file));
    EXPECT_TRUE(file->folders().empty());
    // A null folder changes nothing: the version is still an owner, so the attachment must stay.
    step([&] { file->removeAttachmentFromFolder(nullptr); });
    EXPECT_FALSE(objectops::wasDeleted(*file));

    step([&] { file->removeAttachmentFromVersions({version}); });
    EXPECT_TRUE(objectops::wasDeleted(*file));
    EXPECT_EQ(attachments(), 0u);
    EXPECT_TRUE(QFileInfo::exists(container)) << "nothing leaves the disk before the save";
    save();
    EXPECT_TRUE(QFileInfo::exists(container)) << "undo can still bring the attachment back";
    // The history has to go first. While the detach can be undone the copy is kept, and
    // removeSavedDeletions() is expected to delete it only once that is no longer possible.
    m_undo->removeAllActions();
    PendingFileRemovals::removeSavedDeletions(m_context);
    EXPECT_FALSE(QFileInfo::exists(container));
    EXPECT_EQ(PendingFileRemovals::count(m_context), 0u);
}

TEST_F(MOAttachmentFileTest, FoldersAttachThroughTheSharedAttachment) {
    write(outside("notes.txt"), "seeing 2 arcsec");
    step([&] {
        const auto first = contextops::newObject<MOFolder>(m_context);
        const auto second = contextops::newObject<MOFolder>(m_context);
        ASSERT_TRUE(first->attachFileWithURL(QUrl::fromLocalFile(outside("notes.txt")), true));
        ASSERT_TRUE(second->attachFileWithURL(QUrl::fromLocalFile(outside("notes.txt")), true));
        // A missing source gives false, and the size check below shows that the failed call left
        // no attachment in the folder.
        EXPECT_FALSE(first->attachFileWithURL(QUrl::fromLocalFile(outside("missing.txt")), true));
        ASSERT_EQ(first->attachments().size(), 1u);
        ASSERT_EQ(second->attachments().size(), 1u);
        EXPECT_EQ(first->attachments().front(), second->attachments().front()) << "one copy for one content";
        EXPECT_EQ(first->attachments().front()->folders().size(), 2u);
    });
    EXPECT_EQ(attachments(), 1u);
}

// Linked instead of embedded, and with two kinds of owner: the folder attaches first, and the
// version must get the same object instead of a second one for the same path.
TEST_F(MOAttachmentFileTest, VersionsAttachThroughTheSharedAttachment) {
    write(outside("flat.txt"), "flats at dusk");
    step([&] {
        const auto folder = contextops::newObject<MOFolder>(m_context);
        const auto version = contextops::newObject<MOVersion>(m_context);
        ASSERT_TRUE(folder->attachFileWithURL(QUrl::fromLocalFile(outside("flat.txt")), false));
        ASSERT_TRUE(version->attachFileWithURL(QUrl::fromLocalFile(outside("flat.txt")), false));
        EXPECT_FALSE(version->attachFileWithURL(QUrl::fromLocalFile(outside("missing.txt")), false));
        ASSERT_EQ(version->attachments().size(), 1u);
        const auto file = version->attachments().front();
        EXPECT_EQ(folder->attachments().front(), file) << "a linked file is found again by its path";
        EXPECT_EQ(file->versions(), std::vector<std::shared_ptr<MOVersion>>{version});
        EXPECT_FALSE(file->isManaged());
        EXPECT_TRUE(version->hasAttachments());
    });
    EXPECT_EQ(attachments(), 1u);
}

// Deletions no undo can bring back: the copy goes with the first save after them.
TEST_F(MOAttachmentFileTest, SavedDeletionsRemoveTheCopy) {
    write(outside("dark.fits"), "dark frame");
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<MOAttachmentFile>&, const std::shared_ptr<MOFolder>&)>
            detach;
    };
    // Each function detaches the file from its only folder and must return with the container
    // gone. They differ in what rules out an undo: none was recorded, the change was made in
    // another context, the history was dropped, or the library is closing.
    const Case cases[] = {
        {"detached with undo off",
         [&](const auto& file, const auto& folder) {
             contextops::disableUndoRegistrationUsingBlockAndWait(
                 m_context, [&] { file->removeAttachmentFromFolder(folder); });
             save();
         }},
        {"detached in a private root context",
         [&](const auto& file, const auto& folder) {
             // Works directly on the store, so its save reaches the store without passing through
             // m_context or its undo manager. Objects belong to one context, which is why file and
             // folder are looked up again by their IDs.
             auto root = graph::Context::makePrivate(m_context->store());
             contextops::setDocument(root, m_document);
             root->performAndWait([&] {
                 auto f = std::dynamic_pointer_cast<MOAttachmentFile>(root->objectWithID(file->objectID()));
                 auto d = std::dynamic_pointer_cast<MOFolder>(root->objectWithID(folder->objectID()));
                 f->removeAttachmentFromFolder(d);
                 ASSERT_TRUE(root->save().has_value());
             });
         }},
        {"detached, saved, then the history dropped",
         [&](const auto& file, const auto& folder) {
             step([&] { file->removeAttachmentFromFolder(folder); });
             save();
             ASSERT_TRUE(QFileInfo::exists(file->attachmentContainerURL().toLocalFile()));
             // The save before this kept the container because the detach could still be undone.
             // With the history gone the next save is expected to remove it, and the new folder
             // gives that save a change to write.
             m_undo->removeAllActions();
             step([&] { contextops::newObject<MOFolder>(m_context); });
             save();
         }},
        {"detached, saved, then the library closed",
         [&](const auto& file, const auto& folder) {
             step([&] { file->removeAttachmentFromFolder(folder); });
             save();
             // The detach is still in the undo history here, so flush() must remove the container
             // without waiting for the history to be dropped.
             PendingFileRemovals::flush(m_context);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<MOFolder> folder;
        std::shared_ptr<MOAttachmentFile> file;
        step([&] {
            folder = contextops::newObject<MOFolder>(m_context);
            file = attach(outside("dark.fits"), true);
            ASSERT_TRUE(file);
            file->addToFolders(folder);
        });
        save();
        // Forgets the attach, so that what happens to the container depends on the detach under
        // test alone.
        m_undo->removeAllActions();
        const QString uuid = file->uuid();
        const QString container = file->attachmentContainerURL().toLocalFile();
        c.detach(file, folder);
        EXPECT_FALSE(alive(uuid));
        EXPECT_FALSE(QFileInfo::exists(container));
        EXPECT_TRUE(QFileInfo::exists(outside("dark.fits"))) << "the original is never touched";
    }
    EXPECT_TRUE(containers().isEmpty());
}

// Undone, rolled back or unsaved detaches keep the copy; an undone detach restores both.
TEST_F(MOAttachmentFileTest, DetachesThatDoNotLastKeepTheCopy) {
    const QString plan = makeFolder(outside("Session.bundle"), {{"plan.txt", "M42"}, {".log", "ok"}});
    std::shared_ptr<MOFolder> folder;
    std::shared_ptr<MOAttachmentFile> file;
    // Captures file and folder by reference, so it acts on the pair that the loop below makes anew
    // for each case.
    auto detach = [&] { step([&] { file->removeAttachmentFromFolder(folder); }); };
    // Saving a child passes its changes up to m_context only, and the store sees them with the
    // later save(). The step around it puts what reaches the parent into one undo group, which a
    // single undo() can take back.
    auto detachInChild = [&](bool saveChild) {
        auto child = contextops::privateManagedObjectContext(m_context);
        step([&] {
            child->performAndWait([&] {
                auto f = std::dynamic_pointer_cast<MOAttachmentFile>(child->objectWithID(file->objectID()));
                auto d = std::dynamic_pointer_cast<MOFolder>(child->objectWithID(folder->objectID()));
                f->removeAttachmentFromFolder(d);
                if (saveChild) {
                    ASSERT_TRUE(child->save().has_value());
                }
            });
        });
    };
    struct Case {
        const char* name;
        std::function<void()> run;
        bool alive;
    };
    // The flag says whether the attachment should be in the model afterwards. The copy has to be
    // on the disk in every case, even in the redone one, because that deletion can still be
    // undone.
    const Case cases[] = {
        {"undone before the save",
         [&] {
             detach();
             m_undo->undo();
         },
         true},
        {"rolled back",
         [&] {
             detach();
             m_context->rollback();
         },
         true},
        {"undone after the save",
         [&] {
             detach();
             save();
             m_undo->undo();
         },
         true},
        {"redone after an undo, and saved",
         [&] {
             detach();
             save();
             m_undo->undo();
             save();
             m_undo->redo();
             save();
         },
         false},
        {"made in a child that is never saved",
         [&] {
             // The child context belongs to the helper and is given up when it returns, so the
             // unsaved detach must never reach the parent.
             detachInChild(false);
             step([&] { contextops::newObject<MOFolder>(m_context); });
             save();
         },
         true},
        {"made in a child, saved, then undone",
         [&] {
             detachInChild(true);
             save();
             m_undo->undo();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        step([&] {
            folder = contextops::newObject<MOFolder>(m_context);
            file = attach(plan, true);
            ASSERT_TRUE(file);
            file->addToFolders(folder);
        });
        save();
        // Drops the attach from the history, so that the undo() in a case reverses the detach and
        // can't go further back.
        m_undo->removeAllActions();
        const QString uuid = file->uuid();
        const QString copy = file->attachmentContainerURL().toLocalFile() + "/Session.bundle";
        const QString digest = file->dataHash();

        c.run();
        // The second round repeats the checks after one more save, since a save is the moment at
        // which a wrongly queued removal would delete the copy.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(alive(uuid), c.alive) << round;
            EXPECT_EQ(digestOf(copy), digest) << round;
            if (c.alive) {
                EXPECT_EQ(file->folders(), std::vector<std::shared_ptr<MOFolder>>{folder});
                EXPECT_EQ(file->resolveURL().toLocalFile(), copy);
            }
            save();
        }
        // Cleared for the next case.
        m_undo->removeAllActions();
        // Undo is off, so this deletion is final. The redone case arrives with its attachment
        // already deleted and skips the detach; its copy is still waiting and goes with
        // removeSavedDeletions() below.
        contextops::disableUndoRegistrationUsingBlockAndWait(m_context, [&] {
            if (!objectops::wasDeleted(*file))
                file->removeAttachmentFromFolder(folder);
        });
        save();
        PendingFileRemovals::removeSavedDeletions(m_context);
        EXPECT_FALSE(QFileInfo::exists(copy));
    }
}

// The reverse of a detach: undoing the attach takes the object out of the model, and redo needs
// the copy to be in place still. Once redo is impossible, the next save must clear the container.
TEST_F(MOAttachmentFileTest, UndoingAnAttachKeepsTheCopyWhileRedoCanBringItBack) {
    write(outside("bias.fits"), "bias frame");
    std::shared_ptr<MOAttachmentFile> file;
    step([&] {
        auto folder = contextops::newObject<MOFolder>(m_context);
        file = attach(outside("bias.fits"), true);
        ASSERT_TRUE(file);
        file->addToFolders(folder);
    });
    const QString uuid = file->uuid();
    const QString copy = file->attachmentContainerURL().toLocalFile() + "/bias.fits";
    m_undo->undo();
    EXPECT_FALSE(alive(uuid));
    // Saves a model without the attachment. The copy must survive this, or the redo below would
    // bring back an object whose file is gone.
    save();
    EXPECT_TRUE(QFileInfo::exists(copy));
    m_undo->redo();
    EXPECT_TRUE(alive(uuid));
    save();
    EXPECT_EQ(file->resolveURL().toLocalFile(), copy);
    m_undo->undo();
    step([&] { contextops::newObject<MOFolder>(m_context); }); // a new change ends the chance of redo
    save();
    EXPECT_FALSE(alive(uuid));
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(containers().isEmpty());
}

TEST_F(MOAttachmentFileTest, AContainerWhoseRemovalFailsIsStillDeletedFromTheModel) {
    write(outside("light.fits"), "light frame");
    std::shared_ptr<MOFolder> folder;
    std::shared_ptr<MOAttachmentFile> file;
    step([&] {
        folder = contextops::newObject<MOFolder>(m_context);
        file = attach(outside("light.fits"), true);
        ASSERT_TRUE(file);
        file->addToFolders(folder);
    });
    save();
    m_undo->removeAllActions();
    const QUrl container = file->attachmentContainerURL();
    const QString uuid = file->uuid();
    // Stands in for the real removal and fails every time. TearDown puts the default back.
    PendingFileRemovals::setRemover([](const QString&) -> Expected<void> {
        return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The folder is busy.")));
    });
    step([&] { file->removeAttachmentFromFolder(folder); });
    // With the detach still undoable the save would keep the container and never call the remover.
    // Dropping the history makes the removal, and its failure, happen during save().
    m_undo->removeAllActions();
    devlog::ScopedCapture capture;
    save();
    EXPECT_FALSE(alive(uuid));
    // Also in the store, as a fresh context reads it.
    auto reader = graph::Context::makePrivate(m_context->store());
    EXPECT_EQ(contextops::countObjectsForEntity<MOAttachmentFile>(reader), 0u);
    // Compares the whole list, so the failure must be logged once and nothing else with it.
    EXPECT_EQ(
        capture.messages(),
        QStringList{QStringLiteral("Error while removing attachment container '%1': The folder is busy.")
                        .arg(container.toString())});
    EXPECT_EQ(PendingFileRemovals::count(m_context), 0u) << "a failed removal is not tried again";
}

TEST_F(MOAttachmentFileTest, OnlyCanonicalUUIDsNameAContainer) {
    // What "../x" would name: the folder beside the package.
    write(m_dir.filePath("x/keep.txt"), "keep");
    write(outside("a.txt"), "a");
    // Besides paths that climb out, near misses are refused too: a UUID in braces, one with "G" as
    // a digit, one with a slash in place of a dash, and the empty string.
    const char* crafted[] = {
        "../x",
        "../../../../tmp/x",
        "AB/../../../x/../x/../x/../x/../x",
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
        "E621E1F8/C36C-495A-93FC-0C247A3E6E5F",
        "",
    };
    for (const char* text : crafted) {
        const QString uuid = QString::fromLatin1(text);
        SCOPED_TRACE(text);
        std::shared_ptr<MOAttachmentFile> file;
        step([&] {
            file = contextops::newObject<MOAttachmentFile>(m_context);
            file->setUuid(uuid);
            file->setIsManaged(true);
        });
        save();
        {
            devlog::ScopedCapture capture;
            EXPECT_TRUE(file->attachmentContainerURL().isEmpty());
            EXPECT_EQ(
                capture.messages(),
                QStringList{
                    QStringLiteral("Refusing an attachment path for the malformed uuid '%1'").arg(uuid)});
        }
        EXPECT_FALSE(file->createAttachmentContainerFolders());
        // The attachment has no folder or version, so it is deleted. That must work although its
        // uuid names no container.
        step([&] { file->conditionallyRemoveAttachment(); });
        // Clears the way for the save to carry out a removal at once, had one been queued. Only
        // then do the empty queue and the surviving "keep.txt" prove anything.
        m_undo->removeAllActions();
        save();
        EXPECT_FALSE(alive(uuid));
        EXPECT_EQ(PendingFileRemovals::count(m_context), 0u);
        EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("x/keep.txt")));
    }
    EXPECT_FALSE(QFileInfo::exists(package(QStringLiteral("Attachments"))))
        << "no folder made for any of them";

    // Either case of a canonical UUID names the container.
    std::shared_ptr<MOAttachmentFile> file;
    step([&] {
        file = contextops::newObject<MOAttachmentFile>(m_context);
        file->setUuid(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    });
    // The first two characters are used as they are written, so "e621e1f8-..." lands in "e6" and
    // not in "E6".
    EXPECT_EQ(file->attachmentContainerURL().toLocalFile(),
              package(QStringLiteral("Attachments/e6/e621e1f8-c36c-495a-93fc-0c247a3e6e5f")));
    EXPECT_TRUE(file->createAttachmentContainerFolders());
    EXPECT_TRUE(QFileInfo(file->attachmentContainerURL().toLocalFile()).isDir());
    m_context->rollback();
}

TEST_F(MOAttachmentFileTest, PendingRemovalsStayInsideThePackage) {
    write(outside("precious/a.txt"), "a");
    // "inside" is not a UUID, yet its removal is expected to work: what counts here is where the
    // path lies, not the form of its name.
    write(package("Attachments/AB/inside/a.txt"), "a");
    std::shared_ptr<MOFolder> folder;
    // Any object can carry removals, here a plain folder. It is saved first so that its later
    // deletion is one that a save writes to the store.
    contextops::disableUndoRegistrationUsingBlockAndWait(
        m_context, [&] { folder = contextops::newObject<MOFolder>(m_context); });
    save();
    // The first path lies outside the package, the second is the package itself, and the third
    // folds to the folder that holds the package. Only the fourth is below the package and may be
    // removed.
    PendingFileRemovals::removeWhenDeletionIsSaved(m_context, folder->objectID(),
                                                   {QUrl::fromLocalFile(outside("precious")),
                                                    QUrl::fromLocalFile(package()),
                                                    QUrl::fromLocalFile(package("Attachments/../..")),
                                                    QUrl::fromLocalFile(package("Attachments/AB/inside"))});
    devlog::ScopedCapture capture;
    // With undo off nothing can bring the folder back, so the next save deals with its removals at
    // once.
    contextops::disableUndoRegistrationUsingBlockAndWait(m_context, [&] { m_context->deleteObject(folder); });
    save();
    EXPECT_TRUE(QFileInfo::exists(outside("precious/a.txt")));
    // This entry lies in the package, so it would be gone if either the package or the folder
    // around it had been removed.
    EXPECT_TRUE(QFileInfo::exists(package("StoreContent")));
    EXPECT_FALSE(QFileInfo::exists(package("Attachments/AB/inside")));
    // One refusal for each of the first three paths. One bad path must not keep the others in the
    // list from being handled.
    EXPECT_EQ(capture.messages().filter(QStringLiteral("Refusing to remove '")).size(), 3);
}

} // namespace
} // namespace nl::test
