// The sweep of a package's managed folders at opening: only items of the layout whose UUID no
// record carries go; referenced items, items outside the layout, attachments, links (and what
// they point to) and items newer than the opening stay.

#include "DocumentTestSupport.h"
#include "document/LibraryPackage.h"
#include "document/PackageSweep.h"
#include "model/LibrarySchema.h"
#include "model/MOMaster.h"
#include "model/MOObject.h"

#include <thread>

#include <QFile>

namespace nl::document::test {
namespace {

void write(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

class PackageSweep : public DocumentFixture {};

TEST_F(PackageSweep, RemovesOnlyUnreferencedItemsOfTheManagedFoldersLayout) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    nl::test::LibraryBuilder build(document->managedObjectContext());
    const QString version = build.version()->uuid();
    const QString master = build.master()->uuid();
    const QString album = build.album(QStringLiteral("Noted"))->uuid();
    ASSERT_TRUE(document->save());
    const QString package = document->packagePath();
    document->closeAndWait();
    forget(document);

    const auto in = [&](const QString& folder, const QString& uuid, const QString& suffix = {}) {
        return QStringLiteral("%1/%2/%3%4").arg(folder, uuid.left(2), uuid, suffix);
    };
    const QString lost = MOObject::newUUIDString();
    // In a two-letter folder of its own (not the album's), which the sweep empties.
    QString lostNote = MOObject::newUUIDString();
    while (lostNote.left(2) == album.left(2))
        lostNote = MOObject::newUUIDString();
    const QString lostMaster = MOObject::newUUIDString();
    const QString lostAttachment = MOObject::newUUIDString();
    const QString linked = MOObject::newUUIDString();
    const QString late = MOObject::newUUIDString();
    const QString outside = m_folder.filePath(QStringLiteral("outside.fits"));
    write(outside);

    struct Case {
        QString path; // relative to the package
        bool kept;
    };
    const std::vector<Case> cases{
        {in(QStringLiteral("Versions"), version, QStringLiteral("/preview.jpg")), true},
        {in(QStringLiteral("Masters"), master, QStringLiteral("/") + master + QStringLiteral(".fits")), true},
        {in(QStringLiteral("Notes"), album, QStringLiteral(".rtf")), true},
        {in(QStringLiteral("Versions"), lost, QStringLiteral("/preview.jpg")), false},
        {in(QStringLiteral("Notes"), lostNote, QStringLiteral(".rtf")), false},
        {in(QStringLiteral("Masters"), lostMaster,
            QStringLiteral("/") + lostMaster + QStringLiteral(".fits")),
         false},
        // Attachments are never swept (as a compaction never scans them).
        {in(QStringLiteral("Attachments"), lostAttachment, QStringLiteral("/notes.txt")), true},
        // Outside the layout: another folder, a name that is no UUID, an item directly in a
        // managed folder.
        {in(QStringLiteral("Other"), lost, QStringLiteral("/file")), true},
        {QStringLiteral("Versions/ab/not-a-uuid/file"), true},
        {QStringLiteral("Masters/%1").arg(lostMaster), true},
    };
    for (const Case& c : cases)
        write(QDir(package).filePath(c.path));
    // A link named like a lost UUID, pointing outside: neither it nor its target goes.
    const QString link = QDir(package).filePath(in(QStringLiteral("Masters"), linked));
    QDir().mkpath(QFileInfo(link).path());
    ASSERT_TRUE(QFile::link(outside, link));
    const QDateTime opened = QDateTime::currentDateTime();
    // Written after the opening began: work under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const QString newer = QDir(package).filePath(in(QStringLiteral("Versions"), late, QStringLiteral("/x")));
    write(newer);

    auto store = graph::Store::open(package::storePath(package), schema::libraryModel());
    ASSERT_TRUE(store.has_value());
    auto swept = sweepUnreferencedItems(package, *store, opened);
    ASSERT_TRUE(swept.has_value());
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo::exists(QDir(package).filePath(c.path)), c.kept) << c.path.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(newer));
    EXPECT_EQ(swept->removed.size(), 3);
    // The emptied two-letter folder went with its item; the managed folders stay.
    EXPECT_FALSE(QFileInfo::exists(QDir(package).filePath(QStringLiteral("Notes/") + lostNote.left(2))));
    EXPECT_TRUE(QFileInfo(QDir(package).filePath(QStringLiteral("Notes"))).isDir());
}

} // namespace
} // namespace nl::document::test
