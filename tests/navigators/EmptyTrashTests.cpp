// Empty Trash and Delete Rejected Masters over a real package with files: the exact rows and
// files left, a master file outside the package and the package's own folders untouched, a
// master that still has a visible version kept, the store saved before any file goes (a failed
// save removes nothing; a process killed in between leaves a sound library), and the pruning of
// emptied folders.

#include "LibraryTool.h"
#include "NavigatorTestSupport.h"
#include "document/LibraryActivityService.h"
#include "document/LibraryPackage.h"
#include "model/ActivityService.h"
#include "model/MOAttachmentFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOStackVersion.h"
#include "model/PendingFileRemovals.h"
#include "navigators/EmptyTrashCommand.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "support/QtPrinters.h"

#include <csignal>

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

namespace nl::navigators::test {
namespace {

using namespace document::notifications;

const QStringList structural{QStringLiteral("Masters"), QStringLiteral("Versions"), QStringLiteral("Notes"),
                             QStringLiteral("Attachments")};

void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// Every file below the folder (the store's own folder left out), relative to it, sorted.
QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(folder).relativeFilePath(it.next());
        if (!path.startsWith(QStringLiteral("StoreContent/")))
            files << path;
    }
    files.sort();
    return files;
}

// The empty folders below the package other than its structural ones.
QStringList emptyFoldersBelow(const QString& folder) {
    QStringList empty;
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!structural.contains(relative) && QDir(path).isEmpty())
            empty << relative;
    }
    return empty;
}

class EmptyTrash : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        package = document->packagePath();
        for (const QString& folder : structural)
            QDir().mkpath(QDir(package).filePath(folder));
    }
    void TearDown() override {
        PendingFileRemovals::setRemover(nullptr);
        NavigatorFixture::TearDown();
    }

    QString versionFile(const std::shared_ptr<MOVersion>& version) {
        const QString uuid = version->uuid();
        return QStringLiteral("Versions/%1/%2/preview_%2.jpg").arg(uuid.left(2), uuid);
    }
    QString noteFile(const QString& uuid) {
        return QStringLiteral("Notes/%1/%2.rtf").arg(uuid.left(2), uuid);
    }
    QString masterFile(const std::shared_ptr<MOMaster>& master) {
        const QString uuid = master->uuid();
        return QStringLiteral("Masters/%1/%2/%2.FITS").arg(uuid.left(2), uuid);
    }
    // A version with its render folder written.
    std::shared_ptr<MOVersion> version(const std::shared_ptr<MOStack>& stack, int number,
                                       const std::shared_ptr<MOMaster>& master, int state = 1) {
        auto made = build().version(stack, number, master);
        made->setVersionState(state);
        touch(QDir(package).filePath(versionFile(made)));
        return made;
    }
    std::shared_ptr<MOMaster> master(bool managed) {
        auto made = build().master();
        auto file = build().make<MOMasterFile>();
        file->setIsManaged(managed);
        made->setFile(file);
        if (managed)
            touch(QDir(package).filePath(masterFile(made)));
        return made;
    }
    void note(const QString& uuid) { touch(QDir(package).filePath(noteFile(uuid))); }
    // Runs the command and waits until the object it must delete is gone from the main context.
    void run(const QByteArray& action, const std::shared_ptr<graph::ManagedObject>& goes) {
        ASSERT_TRUE(performAction(navigator, action, QVariant()));
        ASSERT_TRUE(document::test::runUntil([&] { return objectops::wasDeleted(*goes); }));
        drain();
    }
    QStringList uuids(const QString& entity) {
        QStringList result;
        for (const auto& object : contextops::fetchObjectsForEntityName(context, entity))
            result << object->value(QStringLiteral("uuid")).toString();
        result.sort();
        return result;
    }

    QString package;
};

TEST_F(EmptyTrash, RemovesExactlyTheTrashedRowsTheirFilesAndTheMastersLeftWithoutVisibleVersions) {
    const QString outside = m_folder.filePath(QStringLiteral("outside.fits"));
    touch(outside);
    const QString attachmentUUID = MOObject::newUUIDString();
    const QString attachment =
        QStringLiteral("Attachments/%1/%2/notes.txt").arg(attachmentUUID.left(2), attachmentUUID);
    touch(QDir(package).filePath(attachment));
    auto keep = build().album(QStringLiteral("Keep"));
    // The copy is the kept album's attachment.
    const auto attached = contextops::newObject<MOAttachmentFile>(context);
    attached->setUuid(attachmentUUID);
    attached->setIsManaged(true);
    attached->addToFolders(keep);
    auto old = build().album(QStringLiteral("Old"), 16);
    auto older = build().album(QStringLiteral("Older"), 16, old);
    // A managed master whose only visible version lies in a trashed album: it goes whole.
    auto managed = master(true);
    auto managed0 = version(nullptr, 0, managed);
    auto managed1 = version(old->implicitStack(), 1, managed);
    note(managed1->uuid());
    // A master whose file lies outside the package, its visible version trashed in a kept album.
    auto referenced = master(false);
    auto referenced0 = version(nullptr, 0, referenced);
    auto referenced1 = version(keep->implicitStack(), 1, referenced, 16);
    // A master without version 0: its untrashed version keeps it.
    auto split = master(false);
    auto split1 = version(keep->implicitStack(), 1, split, 16);
    auto split2 = version(keep->implicitStack(), 2, split);
    keep->setDeletedVersions(2);
    // A master that had no visible version before: not this command's business.
    auto hidden = master(true);
    auto hidden0 = version(nullptr, 0, hidden);
    // A version in the trashed album's child.
    auto inner = master(true);
    auto inner1 = version(older->implicitStack(), 1, inner);
    // A trashed smart album and the trashed album, both with notes.
    auto smart = build().make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Smart"));
    smart->setFolderType(2);
    smart->setFolderState(16);
    note(smart->uuid());
    note(old->uuid());
    ASSERT_TRUE(document->save());
    drain();
    const auto undo = context->undoManager();
    navigator->newAlbum({}); // something to undo
    drain();
    ASSERT_TRUE(undo->canUndo());
    const QStringList filesBefore = filesBelow(package);
    const QStringList foldersBefore = uuids(QStringLiteral("MOFolder"));

    // Cancel changes nothing.
    alerts->answer = 1;
    navigator->emptyTrash({});
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("Are you sure you want to permanently erase the items in the Trash?"));
    EXPECT_EQ(alerts->alerts[0].informativeText, QStringLiteral("You can't undo this action."));
    EXPECT_EQ(alerts->alerts[0].buttons,
              (QStringList{QStringLiteral("Empty Trash"), QStringLiteral("Cancel")}));
    EXPECT_EQ(filesBelow(package), filesBefore);
    EXPECT_EQ(uuids(QStringLiteral("MOFolder")), foldersBefore);
    EXPECT_TRUE(undo->canUndo());

    alerts->answer = 0;
    BusRecorder recorder;
    run("emptyTrash", referenced1);
    EXPECT_EQ(alerts->alerts.size(), 2u); // the question, no error

    QStringList versionsLeft{split2->uuid(), hidden0->uuid()};
    versionsLeft.sort();
    EXPECT_EQ(uuids(QStringLiteral("MOVersion")), versionsLeft);
    QStringList mastersLeft{split->uuid(), hidden->uuid()};
    mastersLeft.sort();
    EXPECT_EQ(uuids(QStringLiteral("MOMaster")), mastersLeft);
    for (const auto& folder : {old, older})
        EXPECT_TRUE(objectops::wasDeleted(*folder));
    EXPECT_TRUE(objectops::wasDeleted(*smart));
    EXPECT_FALSE(objectops::wasDeleted(*keep));
    EXPECT_EQ(keep->deletedVersions(), 0);
    EXPECT_FALSE(undo->canUndo());
    EXPECT_FALSE(document->isDocumentEdited()); // saved

    QStringList filesLeft{versionFile(split2), versionFile(hidden0), masterFile(hidden), attachment};
    filesLeft.sort();
    EXPECT_EQ(filesBelow(package), filesLeft);
    EXPECT_TRUE(QFileInfo::exists(outside));
    for (const QString& folder : structural)
        EXPECT_TRUE(QFileInfo(QDir(package).filePath(folder)).isDir()) << folder.toStdString();
    EXPECT_EQ(emptyFoldersBelow(package), QStringList());
    EXPECT_EQ(librarytool::checkLibrary(package), QStringList());

    // The views are told: the Inbox, no selection, a rebuild.
    const auto selects = recorder.named(WillSelectFolderNotification);
    ASSERT_FALSE(selects.empty());
    EXPECT_EQ(document::FolderFromNotification(selects.back()), MOFolder::inboxFolder(context));
    ASSERT_FALSE(recorder.named(WillSelectVersionsNotification).empty());
    EXPECT_TRUE(document::test::uuidsIn(recorder.named(WillSelectVersionsNotification).back()).isEmpty());
    EXPECT_FALSE(recorder.named(DidUpdateFolderNotification).empty());
    (void)managed0;
    (void)referenced0;
    (void)split1;
    (void)inner1;
}

// A stack trashed whole goes with its stack version, the stack version's note and render files
// with it, in an album and outside albums (the Inbox's stacks) alike.
TEST_F(EmptyTrash, AStackTrashedWholeGoesWithItsStackVersion) {
    const auto album = build().album(QStringLiteral("Nights"));
    std::vector<std::shared_ptr<MOStack>> stacks;
    std::vector<std::shared_ptr<MOVersion>> stackVersions;
    std::shared_ptr<MOVersion> member;
    for (const auto& owner : {album, std::shared_ptr<MOAlbum>()}) {
        auto stack = build().make<MOStack>();
        stack->setAlbum(owner);
        for (int i = 0; i < 2; ++i)
            member = version(stack, 1, master(false), 16);
        const auto stackVersion = MOStackVersion::stackVersionWithStack(stack);
        stackVersion->setVersionState(16);
        note(stackVersion->uuid());
        stacks.push_back(stack);
        stackVersions.push_back(stackVersion);
    }
    album->setDeletedVersions(2);
    ASSERT_TRUE(document->save());
    drain();

    run("emptyTrash", member);
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "in an album" : "outside albums");
        EXPECT_TRUE(objectops::wasDeleted(*stacks[i]));
        EXPECT_TRUE(objectops::wasDeleted(*stackVersions[i]));
    }
    EXPECT_TRUE(uuids(QStringLiteral("MOVersion")).isEmpty());
    EXPECT_EQ(album->deletedVersions(), 0);
    EXPECT_EQ(filesBelow(package), QStringList()) << "the stack versions' notes went with them";
    EXPECT_EQ(librarytool::checkLibrary(package), QStringList());
}

// What Empty Trash erases lets go of its attachments: one that nothing else holds goes, its
// record and (embedded) its copy in the package, a large file and an odd name among them; a
// linked file stays where the user keeps it, and an attachment that a kept version still holds
// stays whole. The stack version that compacting deletes with its emptied stack takes its
// attachment and note along.
TEST_F(EmptyTrash, ErasedVersionsAndAlbumsTakeTheirAttachmentsWithThem) {
    const QDir outside(m_folder.path());
    const auto file = [&](const QString& name, const QByteArray& content) {
        const QString path = outside.filePath(name);
        QFile made(path);
        EXPECT_TRUE(made.open(QIODevice::WriteOnly));
        made.write(content);
        return QUrl::fromLocalFile(path);
    };
    const QUrl large = file(QStringLiteral("guiding log.bin"), "guide");
    {
        QFile grown(large.toLocalFile());
        ASSERT_TRUE(grown.resize(50'000'000));
    }
    const QUrl odd = file(QStringLiteral("-odd \"q\" 'x' \u00f1\u00e9.txt"), "odd");
    const QUrl linked = file(QStringLiteral("linked.txt"), "linked");
    const QUrl shared = file(QStringLiteral("shared.txt"), "shared");
    const QUrl albumLog = file(QStringLiteral("album log.txt"), "album");
    const QUrl stackLog = file(QStringLiteral("stack log.txt"), "stack");

    auto keep = build().album(QStringLiteral("Keep"));
    auto old = build().album(QStringLiteral("Old"), 16);
    auto trashed = version(keep->implicitStack(), 1, master(false), 16);
    auto kept = version(keep->implicitStack(), 1, master(false));
    version(old->implicitStack(), 1, master(false));
    // A stack of the kept album whose members are all trashed: compacting deletes its stack version.
    auto emptied = build().explicitStack(keep, 2);
    for (const auto& member : emptied->versions())
        member->setVersionState(16);
    keep->setDeletedVersions(3);
    auto stackVersion = emptied->stackVersion();
    note(stackVersion->uuid());
    ASSERT_TRUE(trashed->attachFileWithURL(large, true));
    ASSERT_TRUE(trashed->attachFileWithURL(odd, true));
    ASSERT_TRUE(trashed->attachFileWithURL(linked, false));
    ASSERT_TRUE(trashed->attachFileWithURL(shared, true));
    ASSERT_TRUE(kept->attachFileWithURL(shared, true));
    ASSERT_TRUE(old->attachFileWithURL(albumLog, true));
    ASSERT_TRUE(stackVersion->attachFileWithURL(stackLog, true));
    ASSERT_EQ(kept->attachments().size(), 1u);
    const QString sharedUUID = kept->attachments().front()->uuid();
    ASSERT_TRUE(document->save());
    drain();
    ASSERT_EQ(uuids(QStringLiteral("MOAttachmentFile")).size(), 6);
    QStringList embedded;
    for (const QString& each : filesBelow(package))
        if (each.startsWith(QStringLiteral("Attachments/")))
            embedded << QFileInfo(each).fileName();
    embedded.sort();
    EXPECT_EQ(embedded, (QStringList{QStringLiteral("-odd \"q\" 'x' \u00f1\u00e9.txt"),
                                     QStringLiteral("album log.txt"), QStringLiteral("guiding log.bin"),
                                     QStringLiteral("shared.txt"), QStringLiteral("stack log.txt")}));

    alerts->answer = 0;
    run("emptyTrash", trashed);

    EXPECT_EQ(uuids(QStringLiteral("MOAttachmentFile")), QStringList{sharedUUID});
    EXPECT_TRUE(objectops::wasDeleted(*stackVersion));
    const QString sharedCopy =
        QStringLiteral("Attachments/%1/%2/shared.txt").arg(sharedUUID.left(2), sharedUUID);
    QStringList filesLeft{versionFile(kept), sharedCopy};
    filesLeft.sort();
    EXPECT_EQ(filesBelow(package), filesLeft);
    EXPECT_EQ(emptyFoldersBelow(package), QStringList());
    for (const QUrl& url : {large, odd, linked, shared, albumLog, stackLog})
        EXPECT_TRUE(QFileInfo::exists(url.toLocalFile()))
            << "the user's own file " << url.toLocalFile().toStdString();
    ASSERT_EQ(kept->attachments().size(), 1u);
    EXPECT_EQ(kept->attachments().front()->uuid(), sharedUUID);
    EXPECT_EQ(librarytool::checkLibrary(package), QStringList());
}

// Emptied while one of its albums is shown: the browser (and its header) shows the Inbox
// instead of the deleted album, the activity item of the emptying has ended, finished, and a
// version that was never rendered is no error.
TEST_F(EmptyTrash, AShownTrashedAlbumGivesWayToTheInboxAndTheActivityEnds) {
    auto old = build().album(QStringLiteral("Old M31"));
    version(old->implicitStack(), 1, master(false));
    build().version(old->implicitStack(), 1, master(false)); // never rendered: no render folder
    old->setFolderState(16);
    navigator->reloadData();
    click(node(old));
    drain();
    ASSERT_EQ(browser->folder(), old);
    ASSERT_TRUE(browser->focusSelection()->text().contains(QStringLiteral("Old M31")));
    alerts->answer = 0;
    devlog::ScopedCapture capture;
    run("emptyTrash", old);
    drain();
    EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
    const auto inbox = MOFolder::inboxFolder(context);
    EXPECT_EQ(window->selectedFolder(), inbox);
    EXPECT_EQ(browser->folder(), inbox);
    EXPECT_FALSE(browser->focusSelection()->text().contains(QStringLiteral("Old M31")));
    const auto activities =
        std::dynamic_pointer_cast<document::LibraryActivityService>(document->activityService());
    ASSERT_TRUE(activities);
    ASSERT_TRUE(document::test::runUntil([&] { return activities->snapshot().activeCount == 0; }));
    const auto snapshot = activities->snapshot();
    ASSERT_EQ(snapshot.items.size(), 1u);
    const auto& item = snapshot.items.front();
    EXPECT_EQ(item->title(), QStringLiteral("Emptied the Trash"));
    const auto progress = item->progress();
    EXPECT_TRUE(!progress || progress->isFinished());
}

TEST_F(EmptyTrash, AStoreThatMayNotBeWrittenKeepsTheTrashAndItsFilesAndSaysSo) {
    auto keep = build().album(QStringLiteral("Keep"));
    auto owner = master(true);
    auto trashed = version(keep->implicitStack(), 1, owner, 16);
    keep->setDeletedVersions(1);
    ASSERT_TRUE(document->save());
    drain();
    const QStringList filesBefore = filesBelow(package);
    const QVariant creator = document->store()->metadata().value(document::package::creatorVersionKey);
    // A store stamped by a newer program is never written.
    document->store()->setMetadataValue(document::package::creatorVersionKey, QStringLiteral("999.0"));

    ASSERT_TRUE(performAction(navigator, "emptyTrash", QVariant()));
    ASSERT_TRUE(document::test::runUntil([&] { return alerts->alerts.size() == 2u; }));
    drain();
    EXPECT_EQ(alerts->alerts[1].buttons, QStringList{QStringLiteral("OK")}); // the question, then the error
    EXPECT_FALSE(objectops::wasDeleted(*trashed));
    EXPECT_EQ(filesBelow(package), filesBefore);

    // Once the store may be written, the Trash empties.
    document->store()->setMetadataValue(document::package::creatorVersionKey, creator);
    run("emptyTrash", trashed);
    EXPECT_EQ(filesBelow(package), QStringList());
}

TEST_F(EmptyTrash, PruningRemovesOnlyEmptiedItemFoldersAndTheirTwoLetterParents) {
    const QDir root(package);
    for (const char* folder :
         {"Versions/ab/emptied", "Versions/cd/emptied", "Masters/ef/emptied", "Other/gh/emptied", "Notes/ij"})
        root.mkpath(QString::fromLatin1(folder));
    touch(root.filePath(QStringLiteral("Versions/cd/kept/file")));
    touch(root.filePath(QStringLiteral("Versions/kl/full/file")));
    QSet<QString> given;
    for (const char* path :
         {"Versions/ab/emptied", "Versions/cd/emptied", "Versions/kl/full", "Masters/ef/emptied",
          "Other/gh/emptied", "Notes/ij/gone.rtf", "Versions", "Masters/ef"})
        given.insert(root.filePath(QString::fromLatin1(path)));
    EmptyTrashCommand::pruneEmptyFolders(context, given);

    struct Case {
        const char* path;
        bool exists;
    };
    const Case cases[] = {
        {"Versions/ab", false},         // emptied item and then its parent
        {"Versions/cd/emptied", false}, // the item, while its parent holds another
        {"Versions/cd", true},
        {"Versions/kl/full", true}, // not empty
        {"Masters/ef", false},
        {"Notes/ij", false},        // the note file was removed before
        {"Other/gh/emptied", true}, // not a folder of the layout
        {"Versions", true},
        {"Masters", true},
        {"Notes", true},
        {"Attachments", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo::exists(root.filePath(QString::fromLatin1(c.path))), c.exists) << c.path;
}

TEST_F(EmptyTrash, DeleteRejectedMastersTakesMastersWhoseVisibleVersionsAllWeighZero) {
    auto album = build().album(QStringLiteral("Frames"));
    auto rejected = master(true);
    auto rejected0 = version(nullptr, 0, rejected);
    auto rejected1 = version(album->implicitStack(), 1, rejected, 4);
    auto rejected2 = version(album->implicitStack(), 2, rejected);
    rejected0->setWeight(1);
    rejected1->setWeight(0);
    rejected2->setWeight(0);
    album->setFavoriteVersions(1);
    auto mixed = master(true);
    auto mixed1 = version(album->implicitStack(), 1, mixed);
    auto mixed2 = version(album->implicitStack(), 2, mixed);
    mixed1->setWeight(0);
    mixed2->setWeight(0.5);
    // A stack whose pick is rejected gets a new pick.
    auto stack = build().explicitStack(album, 2);
    std::shared_ptr<MOVersion> pick = stack->pickVersion();
    ASSERT_TRUE(pick);
    pick->setWeight(0);
    ASSERT_TRUE(document->save());
    drain();

    // Never while the library is locked.
    document->lockDocument({});
    drain();
    navigator->deleteRejectedMasters({});
    drain();
    EXPECT_TRUE(alerts->alerts.empty());
    EXPECT_FALSE(objectops::wasDeleted(*rejected));
    document->unlockDocument({});
    drain();

    const QString rejectedMasterFile = masterFile(rejected);
    const QString rejectedVersionFile = versionFile(rejected1);
    navigator->reloadData();
    click(node(album));
    drain();
    run("deleteRejectedMasters", rejected);
    {
        // What its holders still read of a deleted object is empty, and no error: it is known gone.
        devlog::ScopedCapture capture;
        EXPECT_TRUE(rejected->uuid().isEmpty());
        EXPECT_TRUE(rejected1->uuid().isEmpty());
        EXPECT_FALSE(rejected1->master());
        EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
    }
    for (const auto& version : {rejected0, rejected1, rejected2, pick})
        EXPECT_TRUE(objectops::wasDeleted(*version));
    for (const auto& version : {mixed1, mixed2})
        EXPECT_FALSE(objectops::wasDeleted(*version));
    EXPECT_EQ(album->favoriteVersions(), 0);
    ASSERT_FALSE(objectops::wasDeleted(*stack));
    ASSERT_TRUE(stack->pickVersion());
    EXPECT_NE(stack->pickVersion(), pick);
    EXPECT_FALSE(QFileInfo::exists(QDir(package).filePath(rejectedMasterFile)));
    EXPECT_TRUE(QFileInfo::exists(QDir(package).filePath(masterFile(mixed))));
    EXPECT_FALSE(QFileInfo::exists(QDir(package).filePath(rejectedVersionFile)));
    EXPECT_FALSE(context->undoManager()->canUndo());
}

// ---- A process killed between the save and the removal of the files ----

const char* const childPackageVariable = "NL_TEST_EMPTY_TRASH_PACKAGE";

// An activity list that, as the library's own does, has the window revalidated on the main queue
// when an item ends: `onEnd` stands for the toolbar, which asks the selection's answers.
class RevalidatingActivities final : public ActivityService {
public:
    class Item final : public ActivityItem {
    public:
        QString title() const override { return {}; }
        void setTitle(const QString&) override {}
        QString subtitle() const override { return {}; }
        void setSubtitle(const QString&) override {}
        std::shared_ptr<Progress> progress() const override { return nullptr; }
        void remove() override {}
    };
    std::shared_ptr<ActivityItem> addActivity(const QString&, const std::shared_ptr<Progress>&,
                                              const QVariantMap&) override {
        return std::make_shared<Item>();
    }
    void deactivateItem(const std::shared_ptr<ActivityItem>&) override {
        dispatch::Queue::main()->async([end = onEnd] {
            if (end)
                end();
        });
    }
    std::function<void()> onEnd;
};

class EmptyTrashWithActivities : public EmptyTrash {
protected:
    void adjustOptions(document::LibraryDocument::Options& o) override { o.activityService = activities; }
    std::shared_ptr<RevalidatingActivities> activities = std::make_shared<RevalidatingActivities>();
};

// The window reads what it still holds of the erased versions when the activity ends (the toolbar
// asks whether the selection can be matched, which reads each selected version's master file):
// by then it knows them gone, and nothing is logged as a row that could not be read. The master
// is a fault, as a library opened anew holds it until something reads it.
TEST_F(EmptyTrashWithActivities, TheWindowKnowsWhatWasErasedBeforeTheActivityEnds) {
    const struct {
        const char* action;
        int state;
        double weight;
    } cases[] = {{"emptyTrash", 16, 1}, {"deleteRejectedMasters", 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto album = build().album(QStringLiteral("Frames %1").arg(QLatin1String(c.action)));
        auto erased = master(true);
        version(nullptr, 0, erased);
        auto shown = version(album->implicitStack(), 1, erased, c.state);
        shown->setWeight(c.weight);
        album->setDeletedVersions(c.state == 16 ? 1 : 0);
        ASSERT_TRUE(document->save());
        drain();
        context->refreshObject(erased, false);
        QStringList read;
        activities->onEnd = [&] {
            const auto master = shown->master();
            read << (master && master->file() ? QStringLiteral("a file") : QStringLiteral("none"));
        };
        devlog::ScopedCapture capture;
        run(c.action, erased);
        EXPECT_EQ(read, QStringList{QStringLiteral("none")}) << "the erased version has no master";
        EXPECT_TRUE(capture.messages().filter(QStringLiteral("could not be read")).isEmpty())
            << capture.messages().join(u'\n').toStdString();
        activities->onEnd = nullptr;
    }
}

TEST_F(EmptyTrash, AProcessKilledAfterTheSaveLeavesASoundLibrary) {
    auto keep = build().album(QStringLiteral("Keep"));
    auto old = build().album(QStringLiteral("Old"), 16);
    auto owner = master(true);
    auto trashed = version(keep->implicitStack(), 1, owner, 16);
    keep->setDeletedVersions(1);
    auto inOld = version(old->implicitStack(), 1, master(true));
    auto kept = version(keep->implicitStack(), 1, master(true));
    ASSERT_TRUE(document->save());
    const QString trashedUUID = trashed->uuid();
    const QString keptUUID = kept->uuid();
    QStringList keptFiles{versionFile(kept), masterFile(kept->master())};
    keptFiles.sort();
    ASSERT_NE(filesBelow(package), keptFiles); // the trashed ones have files too
    (void)inOld;
    const QStringList filesBefore = filesBelow(package);
    document->closeAndWait();
    forget(document);
    document.reset();

    // The child is killed before its fixture can remove its folders: they go below one of ours.
    QTemporaryDir childTemp;
    ASSERT_TRUE(childTemp.isValid());
    QProcess child;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childPackageVariable), package);
    environment.insert(QStringLiteral("TMPDIR"), childTemp.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=EmptyTrashChild.EmptiesTheTrashAndIsKilledAtTheFirstRemoval")});
    ASSERT_TRUE(child.waitForFinished(60'000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // The save went through; no file was removed: the check names what the kill left behind.
    EXPECT_EQ(filesBelow(package), filesBefore);
    const QStringList leftBehind = librarytool::checkLibrary(package);
    EXPECT_TRUE(leftBehind.contains(
        QStringLiteral("Versions/%1/%2: the render folder of a version that no longer exists")
            .arg(trashedUUID.left(2), trashedUUID)))
        << leftBehind.join(u'\n').toStdString();
    for (const QString& problem : leftBehind)
        EXPECT_TRUE(problem.endsWith(QStringLiteral("that no longer exists"))) << problem.toStdString();
    auto reopened = document::LibraryDocument::openDocumentAndWait(package, options());
    ASSERT_TRUE(reopened) << reopened.error().localizedDescription().toStdString();
    const auto ctx = (*reopened)->managedObjectContext();
    QStringList versions;
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(ctx))
        versions << version->uuid();
    EXPECT_EQ(versions, QStringList{keptUUID});
    EXPECT_FALSE(versions.contains(trashedUUID));
    // The reopening swept what the killed run left: only the kept version's files remain.
    EXPECT_EQ(filesBelow(package), keptFiles);
    EXPECT_EQ(emptyFoldersBelow(package), QStringList());
    (*reopened)->closeAndWait();
    EXPECT_EQ(librarytool::checkLibrary(package), QStringList());
}

// Runs only as the child of the test above.
class EmptyTrashChild : public document::test::DocumentFixture {};

TEST_F(EmptyTrashChild, EmptiesTheTrashAndIsKilledAtTheFirstRemoval) {
    const QString path = qEnvironmentVariable(childPackageVariable);
    if (path.isEmpty())
        GTEST_SKIP() << "the child of AProcessKilledAfterTheSaveLeavesASoundLibrary";
    app::PaneRegistry::shared().clear();
    browser::installPanes();
    installPanes();
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    auto opened = document::LibraryDocument::openDocumentAndWait(path, o);
    ASSERT_TRUE(opened);
    (*opened)->makeWindowControllers();
    m_documents.push_back(*opened);
    auto* window = dynamic_cast<app::LibraryWindowController*>((*opened)->mainWindowController().get());
    ASSERT_TRUE(window);
    auto* sidebar = qobject_cast<SidebarViewController*>(window->sidebarViewController());
    auto* navigator = qobject_cast<LibraryNavigatorViewController*>(
        sidebar->viewControllerWithNavigatorType(app::NavigatorType::Library));
    ASSERT_TRUE(navigator);
    navigator->viewWillAppear();
    PendingFileRemovals::setRemover([](const QString&) -> Expected<void> {
        std::raise(SIGKILL);
        return {};
    });
    navigator->emptyTrash({});
    document::test::runUntil([] { return false; }, std::chrono::seconds(20));
    ADD_FAILURE() << "no file removal was reached";
}

} // namespace
} // namespace nl::navigators::test
