#include "navigators/EmptyTrashCommand.h"

#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ActivityService.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOAttachmentFile.h"
#include "model/MOFolder.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "model/PendingFileRemovals.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>

namespace nl::navigators {

namespace events = nl::document::events;

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("nl::navigators::EmptyTrashCommand", text);
}

// The package's folders whose two-letter subfolders hold one item per UUID.
const QStringList& structuralFolders() {
    static const QStringList folders{QStringLiteral("Masters"), QStringLiteral("Versions"),
                                     QStringLiteral("Notes"), QStringLiteral("Attachments")};
    return folders;
}

} // namespace

// ---- The model work ----

LibraryPurge::LibraryPurge(graph::ContextPtr context, std::shared_ptr<Progress> progress)
    : m_context(std::move(context)), m_progress(std::move(progress)) {
    m_package = contextops::libraryURL(m_context).toLocalFile();
}

bool LibraryPurge::isGone(const graph::ManagedObject& object) const {
    return object.isDeleted() || m_deleted.contains(object.objectID());
}

QString LibraryPurge::noteFile(const QString& uuid) const {
    const auto document = contextops::document(m_context);
    const auto notes = document ? document->noteManager() : nullptr;
    return notes ? notes->noteURL(uuid).toLocalFile() : QString();
}

void LibraryPurge::listItems(const graph::ManagedObject& object, const QStringList& paths) {
    std::vector<QUrl> urls;
    for (const QString& path : paths) {
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        urls.push_back(QUrl::fromLocalFile(path));
        m_touched.insert(path);
    }
    if (!urls.empty())
        PendingFileRemovals::removeWhenDeletionIsSaved(m_context, object.objectID(), urls);
}

void LibraryPurge::deleteVersion(const std::shared_ptr<MOVersion>& version) {
    if (!version || isGone(*version))
        return;
    const QString uuid = version->uuid();
    QString folder;
    if (MOMaster::isCanonicalUUID(uuid) && !m_package.isEmpty())
        folder = QDir(m_package).filePath(QStringLiteral("Versions/%1/%2").arg(uuid.left(2), uuid));
    // The render folder is listed here alone (the render engine's own removal of it would find
    // it gone).
    listItems(*version, {folder, noteFile(uuid)});
    detachAttachments(version);
    if (const auto master = version->master(); master && m_masterIDs.insert(master->objectID()).second)
        m_masters.push_back(master);
    m_deleted.insert(version->objectID());
    m_context->deleteObject(version);
    ++m_counts.versions;
    if (m_progress)
        m_progress->incrementCompletedUnitCount(1);
}

void LibraryPurge::releaseStackVersion(const std::shared_ptr<MOVersion>& stackVersion) {
    if (isGone(*stackVersion))
        return;
    listItems(*stackVersion, {noteFile(stackVersion->uuid())});
    detachAttachments(stackVersion);
}

void LibraryPurge::deleteFolder(const std::shared_ptr<MOFolder>& folder) {
    if (!folder || isGone(*folder) || folder->isSystemFolder())
        return;
    listItems(*folder, {noteFile(folder->uuid())});
    for (const auto& attachment : folder->attachments()) {
        attachment->removeAttachmentFromFolder(folder);
        noteDetached(*attachment);
    }
    m_deleted.insert(folder->objectID());
    m_context->deleteObject(folder);
    ++m_counts.folders;
}

void LibraryPurge::deleteMaster(const std::shared_ptr<MOMaster>& master) {
    if (!master || isGone(*master))
        return;
    // The hidden master version (and anything else left) goes with its folder and note.
    for (const auto& version : master->versions())
        deleteVersion(version);
    QString folder;
    if (const auto file = master->file(); file && file->isManaged()) {
        const QUrl container = master->masterContainerURL();
        // A managed file is ours only inside the package; one that lies elsewhere stays.
        if (container.isValid() && contextops::isManagedURL(m_context, container))
            folder = container.toLocalFile();
    }
    listItems(*master, {folder});
    m_deleted.insert(master->objectID());
    m_context->deleteObject(master);
    ++m_counts.masters;
}

void LibraryPurge::detachAttachments(const std::shared_ptr<MOVersion>& version) {
    for (const auto& attachment : version->attachments()) {
        attachment->removeAttachmentFromVersions({version});
        noteDetached(*attachment);
    }
}

void LibraryPurge::noteDetached(const MOAttachmentFile& attachment) {
    // Detaching deleted the attachment when nothing else holds it; an embedded copy then leaves
    // the disk with the save (a linked file is the user's own and stays where it is).
    if (!attachment.isDeleted())
        return;
    ++m_counts.attachments;
    if (attachment.isManaged())
        if (const QUrl container = attachment.attachmentContainerURL(); container.isLocalFile())
            m_touched.insert(container.toLocalFile());
}

void LibraryPurge::leaveAlbum(const std::shared_ptr<MOVersion>& version) {
    const auto album = version->album();
    if (!album) {
        // A stack outside albums (the Inbox's) may be left empty too.
        m_stacksOutsideAlbums = m_stacksOutsideAlbums || version->objectID(MOVersion::Key::stack.index);
        return;
    }
    album_counters::adjust(version, -1);
    if (m_albumIDs.insert(album->objectID()).second)
        m_albums.push_back(album);
}

void LibraryPurge::compactTouchedAlbums() {
    // The deletions reach the stacks' relationships first, so emptied stacks show as empty.
    m_context->processPendingChanges();
    // Compacting deletes the stack version of a stack left without members: its note and
    // attachments go with it.
    const auto compact = [&](const std::vector<std::shared_ptr<MOStack>>& stacks,
                             const std::shared_ptr<MOAlbum>& album) {
        for (const auto& stack : stacks)
            if (!stack->isImplicit() && stack->objectIDs(MOStack::Key::versions).empty())
                if (const auto stackVersion = stack->stackVersion())
                    releaseStackVersion(stackVersion);
        MOStack::compactStacks(album, m_context);
    };
    for (const auto& album : m_albums)
        if (!isGone(*album))
            compact(album->stacks(), album);
    if (m_stacksOutsideAlbums)
        compact(contextops::fetchObjectsForEntity<MOStack>(m_context, QStringLiteral("%K == nil"),
                                                           {MOStack::Key::album.name()}),
                nullptr);
}

void LibraryPurge::deleteMastersWithoutVisibleVersions() {
    // Only the masters of this run's versions: a master that kept no visible version before is
    // not this command's business, and one that keeps any version numbered 1 or more stays.
    for (const auto& master : m_masters) {
        if (cancelled())
            return;
        if (isGone(*master))
            continue;
        bool keeps = false;
        for (const auto& version : master->versions())
            if (!isGone(*version) && version->versionNumber() >= 1) {
                keeps = true;
                break;
            }
        if (!keeps)
            deleteMaster(master);
    }
}

bool LibraryPurge::emptyTrash() {
    const auto trashedAlbums = contextops::fetchObjectsForEntity<MOFolder>(
        m_context, QStringLiteral("folderState == %@ AND folderType == %@"), {qint64(16), qint64(1)});
    const auto trashedVersions = contextops::fetchObjectsForEntity<MOVersion>(
        m_context, QStringLiteral("versionState == %@"), {qint64(16)});
    if (m_progress)
        m_progress->setTotalUnitCount(std::int64_t(trashedVersions.size()) + 1);

    for (const auto& folder : trashedAlbums) {
        if (cancelled())
            return false;
        const auto album = std::dynamic_pointer_cast<MOAlbum>(folder);
        if (!album || isGone(*album) || album->isSystemFolder())
            continue;
        for (const auto& version : album->versions())
            deleteVersion(version);
        deleteFolder(album);
    }
    for (const auto& version : trashedVersions) {
        if (cancelled())
            return false;
        // A stack version stands for its members: a stack trashed whole goes with the last of
        // them when its album's stacks are compacted.
        if (isGone(*version) || !version->master())
            continue;
        leaveAlbum(version);
        deleteVersion(version);
    }
    compactTouchedAlbums();
    deleteMastersWithoutVisibleVersions();
    if (cancelled())
        return false;
    for (const auto& folder : contextops::fetchObjectsForEntity<MOFolder>(
             m_context, QStringLiteral("folderState == %@"), {qint64(16)}))
        deleteFolder(folder);
    // The last unit is the save and the removal of the files.
    if (m_progress)
        m_progress->setCompletedUnitCount(m_progress->totalUnitCount() - 1);
    return !cancelled();
}

bool LibraryPurge::deleteRejectedMasters() {
    const auto rejected = contextops::fetchObjectsForEntity<MOVersion>(
        m_context, QStringLiteral("weight == %@ AND versionNumber >= %@"), {0.0, qint64(1)});
    if (m_progress)
        m_progress->setTotalUnitCount(std::int64_t(rejected.size()) + 1);
    std::unordered_set<graph::ObjectID> seen;
    std::vector<std::shared_ptr<MOMaster>> masters;
    for (const auto& version : rejected)
        if (const auto master = version->master(); master && seen.insert(master->objectID()).second)
            masters.push_back(master);
    for (const auto& master : masters) {
        if (cancelled())
            return false;
        const auto versions = master->versions();
        const bool allRejected = std::ranges::all_of(versions, [](const std::shared_ptr<MOVersion>& version) {
            return version->versionNumber() < 1 || version->weight() == 0;
        });
        if (!allRejected)
            continue;
        for (const auto& version : versions) {
            leaveAlbum(version);
            deleteVersion(version);
        }
        deleteMaster(master);
    }
    compactTouchedAlbums();
    // The last unit is the save and the removal of the files.
    if (m_progress)
        m_progress->setCompletedUnitCount(m_progress->totalUnitCount() - 1);
    return !cancelled();
}

// ---- Pruning ----

void EmptyTrashCommand::pruneEmptyFolders(const graph::ContextPtr& context, const QSet<QString>& paths) {
    const QString package = QFileInfo(contextops::libraryURL(context).toLocalFile()).canonicalFilePath();
    if (package.isEmpty())
        return;
    const auto document = contextops::document(context);
    const auto removeIfEmpty = [&](const QString& path) {
        const QFileInfo info(path);
        if (!info.isDir() || info.isSymLink() ||
            !QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden))
            return;
        const auto remove = [&](const QUrl& url) {
            // rmdir refuses a folder that filled up meanwhile.
            if (!QDir().rmdir(url.toLocalFile()))
                devlog::error(
                    QStringLiteral("Error while removing the empty folder '%1'").arg(url.toLocalFile()));
        };
        const QUrl url = QUrl::fromLocalFile(path);
        if (document) {
            if (auto done = document->coordinateWritingItemAtURL(url, 0, remove); !done)
                devlog::error(QStringLiteral("Error while removing the empty folder '%1': %2")
                                  .arg(path, done.error().localizedDescription()));
        } else {
            remove(url);
        }
    };
    // The canonical path of a two-letter folder directly inside one of the structural folders of
    // the package; empty for anything else (or a folder that is gone).
    const auto prefixFolder = [&](const QString& path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        const QFileInfo info(canonical);
        if (canonical.isEmpty() || info.fileName().size() != 2)
            return QString();
        const QFileInfo parent(info.path());
        if (parent.path() != package || !structuralFolders().contains(parent.fileName()))
            return QString();
        return canonical;
    };
    QSet<QString> parents;
    for (const QString& given : paths) {
        const QFileInfo item(QDir::cleanPath(given));
        // Only items of the layout "<structural folder>/<xx>/<item>" are looked at.
        const QString parent = prefixFolder(item.path());
        if (parent.isEmpty())
            continue;
        removeIfEmpty(QDir(parent).filePath(item.fileName()));
        parents.insert(parent);
    }
    for (const QString& parent : parents)
        removeIfEmpty(parent);
}

// ---- The command ----

namespace {

struct Texts {
    QString message;
    QString informative;
    QString button;
    QString activity;
    QString event;
    QString done; // the activity's title once it ended
};

Texts textsFor(EmptyTrashCommand::Kind kind) {
    if (kind == EmptyTrashCommand::Kind::EmptyTrash)
        return {tr("Are you sure you want to permanently erase the items in the Trash?"),
                tr("You can't undo this action."),
                tr("Empty Trash"),
                tr("Emptying the Trash"),
                QStringLiteral("Empty Trash"),
                tr("Emptied the Trash")};
    return {tr("Are you sure you want to permanently delete the masters whose versions are all rejected?"),
            tr("Their files in the library and all their versions are erased. You can't undo this action."),
            tr("Delete"),
            tr("Deleting Rejected Masters"),
            QStringLiteral("Delete Rejected Masters"),
            tr("Deleted Rejected Masters")};
}

// The main context takes in what the purge saved, touching only the objects it holds: those the
// purge changed read their stored rows again unless changed here meanwhile; those it deleted turn
// into faults whose rows are gone, so that they count as deleted (objectops::wasDeleted) without
// being deleted again here, which would only run the delete rules over rows that no longer exist.
// Whoever still holds one (a view about to let it go) reads it empty, as a deleted object.
void takeIn(const graph::ContextPtr& main, const graph::Changeset& saved) {
    for (const graph::ObjectChange& change : saved.changes) {
        const auto object = main->registeredObject(change.id);
        if (!object || object->isDeleted())
            continue;
        if (change.operation == graph::ChangeOperation::Delete)
            main->forgetDeletedObject(object);
        else
            main->refreshObject(object, true);
    }
}

// After the purge, on the main thread: the main context takes in what the purge saved, the
// history is cleared, the views are told.
void finish(QPointer<LibraryNavigatorViewController> navigator,
            const std::weak_ptr<document::LibraryDocument>& weakDocument, const graph::Changeset& saved) {
    const auto document = weakDocument.lock();
    if (!document || !document->isOpen())
        return;
    const auto main = document->managedObjectContext();
    if (const auto undo = main->undoManager())
        undo->removeAllActions();
    // First the main context takes in what was saved: whatever the window reads from now on (the
    // views below, the toolbar when the activity ends) finds an erased object known to be gone.
    takeIn(main, saved);
    const auto inbox = MOFolder::inboxFolder(main);
    document->post(document::events::WillSelectFolder{document::uuidOf(inbox)}, navigator.data());
    // The Inbox is what the window shows next (the navigator is told to leave the notification
    // to others, and nobody else selects): the browser and its header no longer name a folder
    // that was in the Trash and is gone.
    if (navigator) {
        navigator->reloadData();
        navigator->selectFolder(inbox);
        navigator->publishSelection();
    }
    auto* window = app::libraryWindowOf(document);
    document->post(events::WillSelectVersions{}, navigator.data());
    document->post(events::DidUpdateFolder{}, navigator.data());
    if (window)
        window->sendAction("refreshSourceFolderNavigator", QVariant());
}

// On the purge's queue: deletes, saves, and (through the save) removes the files, then prunes.
// Answers the saved changes, or nothing when cancelled or failed.
struct PurgeResult {
    bool done = false;
    Expected<void> saved;
    graph::Changeset changes;
};

PurgeResult purgeAndSave(const graph::ContextPtr& root, const std::shared_ptr<Progress>& progress,
                         EmptyTrashCommand::Kind kind, const std::weak_ptr<document::LibraryDocument>& weak) {
    PurgeResult result;
    LibraryPurge work(root, progress);
    result.done =
        kind == EmptyTrashCommand::Kind::EmptyTrash ? work.emptyTrash() : work.deleteRejectedMasters();
    if (!result.done) {
        root->rollback(); // cancelled: nothing of it is kept
        return result;
    }
    const auto document = weak.lock();
    if (!document || document->isLocked()) {
        root->rollback();
        result.done = false;
        return result;
    }
    const int observer =
        root->addObserver(graph::ContextEvent::DidSave,
                          [&result](const graph::Changeset& changes) { result.changes = changes; });
    // The store drops the rows first; the save's own pass then removes the registered files.
    result.saved = root->save();
    root->removeObserver(observer);
    if (result.saved)
        EmptyTrashCommand::pruneEmptyFolders(root, work.touchedPaths());
    else
        root->rollback();
    if (progress)
        progress->setCompletedUnitCount(progress->totalUnitCount());
    return result;
}

void purge(LibraryNavigatorViewController& navigator,
           const std::shared_ptr<document::LibraryDocument>& document, EmptyTrashCommand::Kind kind) {
    const Texts texts = textsFor(kind);
    if (auto* window = app::libraryWindowOf(document); window && window->analyticsClient())
        window->analyticsClient()->track(QStringLiteral("File"), texts.event);
    // The purge works on the store in a context of its own, off this thread.
    // The purge reads the store: the main context's changes go there first. Saved as edited, so
    // that a store this program may not write is refused before anything is deleted.
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (auto saved = document->save(); !saved) {
        document->presentError(saved.error());
        return;
    }
    const auto root = graph::Context::makePrivate(document->store());
    contextops::setDocument(root, document);
    const auto progress = Progress::makeDiscrete(1);
    const auto activities = document->activityService();
    const auto item = activities ? activities->addActivity(texts.activity, progress, {}) : nullptr;
    QPointer<LibraryNavigatorViewController> self(&navigator);
    std::weak_ptr<document::LibraryDocument> weak = document;
    QElapsedTimer started;
    started.start();
    root->perform([self, weak, root, progress, activities, item, kind, texts, started] {
        auto result = std::make_shared<PurgeResult>(purgeAndSave(root, progress, kind, weak));
        contextops::setDocument(root, nullptr);
        const double seconds = double(started.elapsed()) / 1000.0;
        // The activity ends on the main thread once the window took in what was erased: its end
        // has the toolbar ask the selection's answers, which read the selected versions' masters.
        const auto endActivity = [activities, item, texts, seconds](bool erased) {
            if (item && erased) {
                // The row says it ended, as an import's does.
                item->setTitle(texts.done);
                item->setSubtitle(tr("Completed in %1 seconds").arg(seconds, 0, 'f', 1));
            }
            if (activities && item)
                activities->deactivateItem(item);
        };
        if (!result->done) {
            endActivity(false);
            return;
        }
        dispatch::Queue::main()->async([self, weak, result, endActivity] {
            if (!result->saved) {
                endActivity(false);
                // Nothing changed: the store refused the purge as a whole.
                if (const auto document = weak.lock())
                    document->presentError(result->saved.error());
                return;
            }
            finish(self, weak, result->changes);
            endActivity(true);
        });
    });
}

} // namespace

void EmptyTrashCommand::run(LibraryNavigatorViewController& navigator, Kind kind) {
    const auto document = std::dynamic_pointer_cast<document::LibraryDocument>(navigator.document());
    if (!document || document->isLocked())
        return;
    const Texts texts = textsFor(kind);
    document::Alert alert;
    alert.messageText = texts.message;
    alert.informativeText = texts.informative;
    alert.buttons = {texts.button, tr("Cancel")};
    QPointer<LibraryNavigatorViewController> self(&navigator);
    std::weak_ptr<document::LibraryDocument> weak = document;
    document->alertPresenter()->present(
        alert, document->mainWindowController().get(), [self, weak, kind](document::AlertResponse response) {
            const auto document = weak.lock();
            if (response.button != 0 || !self || !document || document->isLocked())
                return;
            purge(*self, document, kind);
        });
}

} // namespace nl::navigators
