// Dragging the library navigator's folders, and dropping folders and versions on its rows: moving
// a folder, merging two albums after asking, handing a folder or versions to the commands of the
// Trash, the Archive, Favorites, the Inbox and the master folders, and moving or copying versions
// into an album.

#include "browser/VersionDragPayload.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"

#include <algorithm>

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>

namespace nl::navigators {

namespace events = nl::document::events;

namespace {

using Op = LibraryNavigatorViewController::DropOperation;

const QString DocumentKey = QStringLiteral("document");
const QString UuidKey = QStringLiteral("uuid");

constexpr int Favorite = 4;
constexpr int Archived = 8;
constexpr int Trashed = 16;

// Favorites (1), the Archive (2) or the Trash (3) themselves; 0 for any other folder.
int containerSubtype(const MOFolder& folder) {
    const int subtype = folder.folderSubtype();
    return folder.isSystemFolder() && subtype >= 1 && subtype <= 3 ? subtype : 0;
}

bool isInside(const TreeNode* node, const TreeNode* ancestor) {
    for (; node; node = node->parent())
        if (node == ancestor)
            return true;
    return false;
}

// The folder itself or one of its ancestors is `folder`.
bool isSelfOrInside(const MOFolder& candidate, const MOFolder& folder) {
    if (candidate.objectID() == folder.objectID())
        return true;
    for (auto parent = candidate.parent(); parent; parent = parent->parent())
        if (parent->objectID() == folder.objectID())
            return true;
    return false;
}

bool alive(const std::shared_ptr<MOFolder>& folder) {
    return folder && !objectops::wasDeleted(*folder);
}

} // namespace

// ---- Dragging ----

QStringList LibraryNavigatorViewController::dragTypes() const {
    return {FolderDragType, browser::VersionUUIDsMimeType};
}

QMimeData* LibraryNavigatorViewController::dragDataForNodes(const std::vector<TreeNode*>& nodes) {
    const auto document = libraryDocument();
    if (!document || document->isLocked() || nodes.size() != 1 || !nodes.front())
        return nullptr;
    // Only rows of "Albums"; the "Library" group's rows never move.
    TreeNode* node = nodes.front();
    if (!m_albumsNode || node == m_albumsNode || !isInside(node, m_albumsNode))
        return nullptr;
    const auto folder = node->objectAs<MOFolder>();
    if (!alive(folder) || !folder->isEditableFolder())
        return nullptr;
    auto* data = new QMimeData;
    const QJsonObject payload{{DocumentKey, document->packagePath()}, {UuidKey, folder->uuid()}};
    data->setData(FolderDragType, QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return data;
}

std::shared_ptr<MOFolder> LibraryNavigatorViewController::draggedFolder(const QMimeData* data) const {
    const auto document = libraryDocument();
    if (!document || !data || !data->hasFormat(FolderDragType))
        return nullptr;
    const QJsonDocument json = QJsonDocument::fromJson(data->data(FolderDragType));
    if (!json.isObject())
        return nullptr;
    const QJsonObject payload = json.object();
    // A row of another library's window names a folder of that library.
    if (payload.value(DocumentKey).toString() != document->packagePath())
        return nullptr;
    const QString uuid = payload.value(UuidKey).toString();
    if (uuid.isEmpty())
        return nullptr;
    auto folder = MOFolder::folderWithUUID(uuid, context());
    return alive(folder) ? folder : nullptr;
}

VersionSet NavigatorViewController::droppedVersions(const QMimeData* data) const {
    const auto document = libraryDocument();
    const auto payload = browser::VersionDragPayload::read(data);
    if (!document || !payload || payload->documentId != document->packagePath())
        return {};
    VersionSet found = MOVersion::versionsWithUUIDs(payload->uuids, context());
    std::erase_if(found, [](const auto& version) { return objectops::wasDeleted(*version); });
    return found;
}

Qt::KeyboardModifiers LibraryNavigatorViewController::keyboardModifiers() const {
    if (const auto* window = libraryWindow())
        return window->modifiers();
    return QGuiApplication::queryKeyboardModifiers();
}

// ---- Validating a drop ----

LibraryNavigatorViewController::DropOperation
LibraryNavigatorViewController::validateDrop(const QMimeData* data, TreeNode* target) const {
    if (!data || !target || !isDocumentUnlocked() || target->isGroup() || !rootNode())
        return Op::None;
    // Null for "All Images" and for the top level.
    const auto folder = target->objectAs<MOFolder>();
    if (target->representedObject() && !alive(folder))
        return Op::None;
    if (folder && folder->isLockedOrHasLockedAncestor() && !folder->isSystemFolder())
        return Op::None;
    if (data->hasFormat(FolderDragType)) {
        // A folder that is no longer found (or of another library) is refused, never taken for
        // something else.
        const auto dragged = draggedFolder(data);
        return dragged ? validateFolderDrop(dragged, target) : Op::None;
    }
    if (data->hasFormat(browser::VersionUUIDsMimeType))
        return validateVersionDrop(droppedVersions(data), target);
    return Op::None;
}

LibraryNavigatorViewController::DropOperation
LibraryNavigatorViewController::validateFolderDrop(const std::shared_ptr<MOFolder>& dragged,
                                                   const TreeNode* target) const {
    // Only a folder that could be dragged is dropped, whatever the payload names.
    if (!dragged->isEditableFolder())
        return Op::None;
    const auto folder = target->objectAs<MOFolder>();
    const int state = dragged->folderState();
    if (!folder)
        return Op::Move;
    switch (containerSubtype(*folder)) {
    case 3:
        return state & Trashed ? Op::None : Op::Delete;
    case 2:
        return state & Archived ? Op::None : Op::Move;
    case 1:
        return state & Favorite ? Op::None : Op::Copy;
    default:
        break;
    }
    if (folder->folderType() != 1 || !isInside(target, m_albumsNode) || isSelfOrInside(*folder, *dragged))
        return Op::None;
    if (dragged->folderType() == 1)
        return Op::Move; // asks whether to merge
    return folder->hasChildWithName(dragged->name(), dragged->folderType()) ? Op::None : Op::Move;
}

LibraryNavigatorViewController::DropOperation
LibraryNavigatorViewController::validateVersionDrop(const VersionSet& versions,
                                                    const TreeNode* target) const {
    const auto folder = target->objectAs<MOFolder>();
    // Versions dropped on "All Images" or at the top level have no album to go to.
    if (versions.empty() || !folder)
        return Op::None;
    const auto ctx = context();
    const VersionSet expanded = MOVersion::expandVersions(versions, ctx);
    const int subtype = folder->folderSubtype();
    if (folder->folderType() == 2) {
        if (subtype == 5) {
            // Taking versions out of the selected album.
            const auto album = std::dynamic_pointer_cast<MOAlbum>(selectedRowFolder());
            return album && album->isEditableFolder() && album->containsVersions(versions) &&
                           MOVersion::triEditableVersions(expanded) == 1 &&
                           MOVersion::isCompleteVersions(versions)
                       ? Op::Move
                       : Op::None;
        }
        if (subtype == 15 || subtype == 18 || subtype == 21)
            return MOVersion::triEditableVersions(versions) == 1 ? Op::Copy : Op::None;
        return Op::None;
    }
    if (folder->folderType() != 1)
        return Op::None;
    switch (containerSubtype(*folder)) {
    case 3:
        return MOVersion::triEditableVersions(expanded) == 1 ? Op::Delete : Op::None;
    case 2:
        return Op::None;
    case 1:
        return MOVersion::triExplicitVersions(versions) == 0 &&
                       !(MOVersion::selectedVersionsState(versions) & Favorite)
                   ? Op::Copy
                   : Op::None;
    default:
        break;
    }
    if (keyboardModifiers() & Qt::AltModifier)
        return MOVersion::triExplicitVersions(versions) == 0 ? Op::Copy : Op::None;
    if (MOVersion::triLockedVersions(expanded) != 0 || MOVersion::triExplicitVersions(versions) != 0)
        return Op::None;
    const bool already = std::ranges::any_of(versions, [&](const auto& version) {
        const auto album = version->album();
        return album && album->objectID() == folder->objectID();
    });
    return already ? Op::None : Op::Move;
}

bool LibraryNavigatorViewController::canDropData(const QMimeData* data, TreeNode* target) const {
    return validateDrop(data, target) != Op::None;
}

// ---- Accepting a drop ----

bool LibraryNavigatorViewController::sendToWindow(const QByteArray& action, const QVariant& sender) {
    if (app::LibraryWindow* window = libraryWindow())
        return window->sendAction(action, sender);
    return performAction(this, action, sender);
}

bool LibraryNavigatorViewController::dropData(const QMimeData* data, TreeNode* target) {
    // Checked again: the library may have changed since the drag was checked.
    if (validateDrop(data, target) == Op::None)
        return false;
    const auto folder = target->objectAs<MOFolder>();
    if (data->hasFormat(FolderDragType)) {
        const auto dragged = draggedFolder(data);
        if (folder) {
            switch (containerSubtype(*folder)) {
            case 3:
                sendToWindow("moveToTrash", dragged->uuid());
                return true;
            case 2:
                sendToWindow("moveToArchive", dragged->uuid());
                return true;
            case 1:
                sendToWindow("addToFavorites", dragged->uuid());
                return true;
            default:
                break;
            }
        }
        if (!folder)
            return moveFolder(dragged, nullptr);
        if (!folder->isEditableFolder())
            return false;
        if (dragged->folderType() == 1 && folder->folderType() == 1) {
            askMergeOrMove(dragged, folder);
            return true;
        }
        return moveFolder(dragged, folder);
    }

    // Versions: the browser's commands get them in their sender, not the browser's selection.
    const VersionSet versions = droppedVersions(data);
    const QSet<QString> uuids = MOVersion::uuidsFromVersions(versions);
    if (folder->folderType() == 2) {
        switch (folder->folderSubtype()) {
        case 5:
            if (const auto album = selectedRowFolder())
                sendToWindow("removeFromAlbum", browser::droppedVersionsSender(uuids, album->uuid()));
            return true;
        case 15:
            sendToWindow("selectImageType", browser::droppedVersionsSender(uuids, 0));
            return true;
        case 18:
            sendToWindow("selectImageType", browser::droppedVersionsSender(uuids, 1));
            return true;
        case 21:
            sendToWindow("selectImageType", browser::droppedVersionsSender(uuids, 2));
            return true;
        default:
            return false;
        }
    }
    switch (containerSubtype(*folder)) {
    case 3:
        sendToWindow("moveVersionsToTrash", browser::droppedVersionsSender(uuids));
        return true;
    case 2:
        return false;
    case 1:
        sendToWindow("addVersionsToFavorites", browser::droppedVersionsSender(uuids));
        return true;
    default:
        break;
    }
    const auto album = std::dynamic_pointer_cast<MOAlbum>(folder);
    if (!album)
        return false;
    return undoableMoveVersions(versions, album, keyboardModifiers() & Qt::AltModifier);
}

void LibraryNavigatorViewController::askMergeOrMove(const std::shared_ptr<MOFolder>& dragged,
                                                    const std::shared_ptr<MOFolder>& target) {
    const auto document = libraryDocument();
    if (!document)
        return;
    document::Alert alert;
    alert.messageText = tr("Merge or move “%1”?").arg(dragged->name());
    alert.informativeText = tr("Do you wish to merge “%1” with “%2” or move it into “%3”?")
                                .arg(dragged->name(), target->name(), target->name());
    alert.buttons = {tr("Move"), tr("Merge"), tr("Cancel")};
    // The question holds UUIDs only: when it ends both albums are fetched again and the drop is
    // checked again, so an album deleted, locked or moved meanwhile is left alone.
    const QString draggedUUID = dragged->uuid();
    const QString targetUUID = target->uuid();
    auto present = document->alertPresenter();
    const auto answer = [self = QPointer<LibraryNavigatorViewController>(this), draggedUUID,
                         targetUUID](document::AlertResponse response) {
        if (!self || response.button > 1 || !self->isDocumentUnlocked())
            return;
        const auto ctx = self->context();
        const auto dragged = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(draggedUUID, ctx));
        const auto target = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(targetUUID, ctx));
        if (!alive(dragged) || !alive(target) || !dragged->isEditableFolder() ||
            !target->isEditableFolder() || isSelfOrInside(*target, *dragged))
            return;
        if (response.button == 0)
            self->moveFolder(dragged, target);
        else
            self->mergeAlbum(target, dragged);
    };
    if (present)
        present->present(alert, document->mainWindowController().get(), answer);
    else
        answer(document::AlertResponse{});
}

// ---- The undoable operations ----

namespace {

// The undo of a step whose model changes the context records itself: undoing (and then redoing)
// only refreshes, and registers the same refresh for the other direction.
void registerRefresh(const std::shared_ptr<UndoManager>& manager, LibraryNavigatorViewController* target,
                     const QString& usage, std::function<void(LibraryNavigatorViewController&)> refresh) {
    if (!manager)
        return;
    manager->registerUndo(target, [weak = std::weak_ptr<UndoManager>(manager),
                                   self = QPointer<LibraryNavigatorViewController>(target), usage, refresh] {
        const auto manager = weak.lock();
        if (!self || !manager)
            return;
        if (!usage.isEmpty())
            self->trackAlbum(usage);
        refresh(*self);
        registerRefresh(manager, self, usage, refresh);
    });
}

} // namespace

bool LibraryNavigatorViewController::moveFolder(const std::shared_ptr<MOFolder>& folder,
                                                const std::shared_ptr<MOFolder>& parent) {
    trackAlbum(QStringLiteral("Move Album"));
    if (!alive(folder) || !isDocumentUnlocked())
        return false;
    // The counters count the albums' own versions, which stay where they are: a moved folder
    // changes no counter.
    folder->setParent(parent);
    const auto manager = undoManager();
    // Undo and redo put the model back themselves: the tree is rebuilt on the next turn.
    const auto reloadLater = [](LibraryNavigatorViewController& self) {
        dispatch::Queue::main()->async([self = QPointer<LibraryNavigatorViewController>(&self)] {
            if (self)
                self->reloadData();
        });
    };
    registerRefresh(manager, this, QStringLiteral("Move Album"), reloadLater);
    if (manager)
        manager->setActionName(tr("Move %1").arg(folder->folderTypeName()));
    reloadLater(*this);
    return true;
}

bool LibraryNavigatorViewController::mergeAlbum(const std::shared_ptr<MOAlbum>& kept,
                                                const std::shared_ptr<MOAlbum>& merged) {
    trackAlbum(QStringLiteral("Merge Album"));
    if (!alive(kept) || !alive(merged) || !isDocumentUnlocked())
        return false;
    // The merged album's members join the kept album's counters.
    const int favorite = merged->favoriteVersions();
    const int archived = merged->archivedVersions();
    const int deleted = merged->deletedVersions();
    if (!kept->mergeAlbum(merged))
        return false;
    kept->setFavoriteVersions(kept->favoriteVersions() + favorite);
    kept->setArchivedVersions(kept->archivedVersions() + archived);
    kept->setDeletedVersions(kept->deletedVersions() + deleted);
    const auto manager = undoManager();
    registerRefresh(manager, this, QStringLiteral("Merge Album"), [](LibraryNavigatorViewController& self) {
        dispatch::Queue::main()->async([self = QPointer<LibraryNavigatorViewController>(&self)] {
            if (self)
                self->reloadData();
        });
    });
    if (manager)
        manager->setActionName(tr("Merge %1").arg(kept->folderTypeName()));
    dispatch::Queue::main()->async(
        [self = QPointer<LibraryNavigatorViewController>(this), uuid = kept->uuid()] {
            if (!self)
                return;
            self->reloadData();
            if (self->selectFolder(MOFolder::folderWithUUID(uuid, self->context())))
                self->publishSelection();
        });
    return true;
}

bool LibraryNavigatorViewController::undoableMoveVersions(const VersionSet& versions,
                                                          const std::shared_ptr<MOAlbum>& album,
                                                          bool duplicate) {
    if (!alive(album) || versions.empty() || !isDocumentUnlocked())
        return false;
    album->moveVersions(versions, duplicate);
    const auto post = [](LibraryNavigatorViewController& self) {
        if (const auto document = self.libraryDocument())
            document->post(events::DidUpdateFolder{}, &self);
    };
    const auto manager = undoManager();
    registerRefresh(manager, this, QString(), post);
    if (manager)
        manager->setActionName(duplicate ? tr("Add to Album") : tr("Move to Album"));
    post(*this);
    return true;
}

} // namespace nl::navigators
