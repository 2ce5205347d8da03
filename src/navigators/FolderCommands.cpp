// The library navigator's commands that make and reorganise the user's folders: New Album, New
// Smart Album, Edit, Duplicate, Move to Trash, Move to Archive and Put Back, each one named undo
// step; and the entries of Empty Trash and Delete Rejected Masters (EmptyTrashCommand.cpp).
//
// A replayed step (undo or redo sends the command again) never looks at the selection to decide
// whether to go on: the model is put back by the context's undo manager, and the command only
// registers the opposite direction and refreshes.

#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOSmartAlbum.h"
#include "navigators/EmptyTrashCommand.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SmartAlbumViewController.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

namespace nl::navigators {

namespace events = nl::document::events;

namespace {

bool isReplaying(const std::shared_ptr<UndoManager>& undo) {
    return undo && (undo->isUndoing() || undo->isRedoing());
}

const QString uuidKey = QStringLiteral("uuid");
const QString duplicateKey = QStringLiteral("duplicate");

} // namespace

std::shared_ptr<MOFolder>
LibraryNavigatorViewController::senderOrSelectedFolder(const QVariant& sender) const {
    if (sender.metaType() == QMetaType::fromType<std::shared_ptr<MOFolder>>())
        if (auto folder = sender.value<std::shared_ptr<MOFolder>>())
            return folder;
    if (sender.metaType() == QMetaType::fromType<QString>())
        if (auto folder = MOFolder::folderWithUUID(sender.toString(), context()))
            return folder;
    return selectedFolder();
}

// ---- Creating ----

void LibraryNavigatorViewController::newAlbum(QVariant) {
    trackAlbum(QStringLiteral("New Album"));
    const auto ctx = context();
    if (!ctx || !isDocumentUnlocked())
        return;
    // Inside the selected album; beside any other folder.
    std::shared_ptr<MOFolder> parent = selectedFolder();
    if (parent && parent->folderType() != 1)
        parent = parent->parent();
    if (parent && !parent->isEditableFolder())
        return;
    const auto album = MOAlbum::albumWithManagedObjectContext(ctx);
    if (!album)
        return;
    album->setParent(parent);
    album->setFolderType(1);
    album->setFolderState(1);
    album->setName(album->uniqueNameWithPrefix(QStringLiteral("untitled album")));
    finishNewFolder(album, false);
}

void LibraryNavigatorViewController::newSmartAlbum(QVariant sender) {
    trackAlbum(QStringLiteral("New Smart Album"));
    graph::PredicatePtr predicate;
    if (sender.metaType() == QMetaType::fromType<graph::PredicatePtr>())
        predicate = sender.value<graph::PredicatePtr>();
    if (!predicate) {
        // Without criteria nothing is made: the editor opens, and its Save comes back here.
        if (app::LibraryWindow* window = libraryWindow())
            window->sendAction("newSmartImageSearch", sender);
        return;
    }
    const auto ctx = context();
    if (!ctx || !isDocumentUnlocked())
        return;
    std::shared_ptr<MOSmartAlbum> album;
    ctx->performAndWait([&] {
        album = contextops::newObject<MOSmartAlbum>(ctx);
        if (!album)
            return;
        album->setParent(nullptr);
        album->setFolderType(2);
        album->setFolderState(1);
        album->setName(album->uniqueNameWithPrefix(QStringLiteral("untitled smart album")));
        album->setEditorPredicate(predicate);
    });
    if (album)
        finishNewFolder(album, false);
}

void LibraryNavigatorViewController::duplicateFolder(QVariant) {
    trackAlbum(QStringLiteral("Duplicate Album"));
    const auto folder = selectedFolder();
    // A locked album may be copied; one inside a locked folder (or a system folder) may not.
    if (!folder || !isDocumentUnlocked() || folder->hasLockedAncestor())
        return;
    std::shared_ptr<MOFolder> copy;
    if (const auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(folder))
        copy = smart->duplicateSmartAlbum();
    else if (const auto album = std::dynamic_pointer_cast<MOAlbum>(folder); album && album->folderType() == 1)
        copy = album->duplicateAlbum();
    if (!copy)
        return;
    copy->setName(copy->uniqueNameWithPrefix(QStringLiteral("Copy of ") + folder->name()));
    finishNewFolder(copy, true);
}

void LibraryNavigatorViewController::finishNewFolder(const std::shared_ptr<MOFolder>& folder,
                                                     bool duplicate) {
    insertFolder(QVariantMap{{uuidKey, folder->uuid()}, {duplicateKey, duplicate}});
}

void LibraryNavigatorViewController::insertFolder(QVariant sender) {
    const QVariantMap step = sender.toMap();
    const QString uuid = step.value(uuidKey).toString();
    const bool duplicate = step.value(duplicateKey).toBool();
    const auto undo = undoManager();
    // Undo and redo refresh once the whole step has run (the folder's own insertion or removal
    // comes back in the same step).
    const bool replaying = isReplaying(undo);
    const auto reload = [this, uuid, replaying] {
        reloadData();
        if (replaying) {
            // The folder came or went with the step: the Inbox is shown instead.
            if (selectFolder(MOFolder::inboxFolder(context())))
                publishSelection();
            return;
        }
        const auto folder = MOFolder::folderWithUUID(uuid, context());
        if (!folder || !selectFolder(folder))
            return;
        publishSelection();
        // The name is edited at once, the whole text selected.
        if (TreeNode* node = findFolder(folder.get(), albumsNode()))
            outlineView()->edit(model()->indexOf(node));
    };
    QString name;
    if (!replaying) {
        const auto folder = MOFolder::folderWithUUID(uuid, context());
        if (!folder)
            return;
        name = tr("%1 %2").arg(duplicate ? tr("Duplicate") : tr("New"), folder->folderTypeName());
    }
    undoableAction("insertFolder", sender, name, ReloadLaterOnUndo | ReloadLaterOnRedo, reload,
                   [] { return true; });
}

// ---- Editing ----

void LibraryNavigatorViewController::editFolder(QVariant) {
    trackAlbum(QStringLiteral("Edit Album"));
    const auto folder = selectedFolder();
    if (!folder || !folder->isEditableFolder() || !isDocumentUnlocked())
        return;
    if (const auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(folder);
        smart && smart->folderType() == 2) {
        app::LibraryWindow* window = libraryWindow();
        if (!window)
            return;
        if (auto* editor = qobject_cast<SmartAlbumViewController*>(window->smartAlbumViewController()))
            editor->setSmartAlbum(smart);
        if (app::GalleryPane* gallery = window->galleryViewController())
            gallery->showSmartAlbum();
        return;
    }
    if (TreeNode* node = selectedItem())
        outlineView()->edit(model()->indexOf(node));
}

// ---- Trash, Archive, Put Back ----

void LibraryNavigatorViewController::setSubtreeState(const QByteArray& action, const QVariant& sender,
                                                     int state, const QString& title) {
    const auto undo = undoManager();
    const auto folder = senderOrSelectedFolder(sender);
    // The step is kept by UUID: a folder object must not outlive the turn in the undo history.
    QVariant kept = sender;
    if (sender.metaType() == QMetaType::fromType<std::shared_ptr<MOFolder>>())
        kept = folder ? QVariant(folder->uuid()) : QVariant();
    const QString uuid = folder ? folder->uuid() : QString();
    const auto reload = [this, uuid] {
        if (const auto document = libraryDocument())
            document->post(events::DidUpdateFolder{nl::document::folderUUID(MOFolder::folderWithUUID(uuid, context()))}, this);
    };
    if (!isReplaying(undo) &&
        (!folder || !folder->isEditableFolder() || !isDocumentUnlocked() || folder->folderState() == state))
        return;
    undoableAction(action, kept, title.arg(folder ? folder->folderTypeName() : QString()), 0, reload,
                   [folder, state] {
                       folder->enumerateFolderUsingBlock([state](const std::shared_ptr<MOFolder>& each,
                                                                 bool&) { each->setFolderState(state); });
                       // Shown under the Trash or the Archive, as a top-level folder.
                       if (folder->parent())
                           folder->setParent(nullptr);
                       return true;
                   });
}

void LibraryNavigatorViewController::moveToTrash(QVariant sender) {
    trackAlbum(QStringLiteral("Move Album To Trash"));
    setSubtreeState("moveToTrash", sender, 16, tr("Move %1 To Trash"));
}

void LibraryNavigatorViewController::moveToArchive(QVariant sender) {
    trackAlbum(QStringLiteral("Move Album To Archive"));
    setSubtreeState("moveToArchive", sender, 8, tr("Move %1 To Archive"));
}

void LibraryNavigatorViewController::putBack(QVariant sender) {
    trackAlbum(QStringLiteral("Put Back Album"));
    const auto undo = undoManager();
    const auto folder = selectedFolder();
    const int state = folder ? folder->folderState() : 0;
    if (!isReplaying(undo) && (!folder || !isDocumentUnlocked() || (state != 16 && state != 8)))
        return;
    const QString uuid = folder ? folder->uuid() : QString();
    QString title;
    if (state == 16)
        title = tr("Put Back %1 From Trash").arg(folder->folderTypeName());
    else if (state == 8)
        title = tr("Put Back %1 From Archive").arg(folder->folderTypeName());
    undoableAction(
        "putBack", sender, title, 0,
        [this, uuid] {
            reloadData();
            if (const auto document = libraryDocument())
                document->post(events::DidUpdateFolder{nl::document::folderUUID(MOFolder::folderWithUUID(uuid, context()))}, this);
        },
        [folder] {
            // Back at the top level of "Albums", its former favourite state not restored.
            folder->enumerateFolderUsingBlock(
                [](const std::shared_ptr<MOFolder>& each, bool&) { each->setFolderState(1); });
            if (folder->parent())
                folder->setParent(nullptr);
            return true;
        });
}

// ---- Destroying ----

void LibraryNavigatorViewController::emptyTrash(QVariant) {
    EmptyTrashCommand::run(*this, EmptyTrashCommand::Kind::EmptyTrash);
}

void LibraryNavigatorViewController::deleteRejectedMasters(QVariant) {
    EmptyTrashCommand::run(*this, EmptyTrashCommand::Kind::DeleteRejectedMasters);
}

} // namespace nl::navigators
