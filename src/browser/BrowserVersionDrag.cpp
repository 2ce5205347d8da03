// Dragging versions out of the browser and dropping them on a version, which stacks them with it
// after asking the user.

#include "browser/BrowserController.h"
#include "browser/VersionDragPayload.h"
#include "browser/commands/StackCommands.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"

#include <QMimeData>

namespace nl::browser {

// Locked versions may be dragged only with Alt held, the key that acceptDrop reads as a request
// for copies, which leaves the originals where they are.
bool BrowserController::canDragVersions(const VersionSet& versions) const {
    if (isLibraryLocked() || versions.empty() || MOVersion::triExplicitVersions(versions) != 0)
        return false;
    return (keyboardModifiers() & Qt::AltModifier) || MOVersion::triLockedVersions(versions) == 0;
}

// Puts UUIDs and the package path into the drag data, not objects. The path is what
// draggedVersions compares to recognize its own library.
bool BrowserController::writeVersions(const VersionSet& versions, QMimeData& data) const {
    const auto document = libraryDocument();
    if (!document || document->isLocked() || versions.empty())
        return false;
    VersionDragPayload{document->packagePath(), MOVersion::uuidsFromVersions(versions)}.writeTo(data);
    return true;
}

VersionSet BrowserController::draggedVersions(const QMimeData* data) const {
    const auto document = libraryDocument();
    const auto payload = VersionDragPayload::read(data);
    // A drag that began in another library has a different package path and gives an empty set,
    // which canStackDrop refuses.
    if (!document || !payload || payload->documentId != document->packagePath())
        return {};
    VersionSet found = MOVersion::versionsWithUUIDs(payload->uuids, context());
    // The lookup can still return objects that have been deleted, so these are filtered out here.
    std::erase_if(found, [](const auto& version) { return objectops::wasDeleted(*version); });
    return found;
}

// The rules for a stack drop, shared by the hover feedback, the drop itself and the check after
// the user's answer. The library's lock isn't among them; each caller tests that itself.
bool BrowserController::canStackDrop(const VersionSet& dragged,
                                     const std::shared_ptr<MOVersion>& target) const {
    if (dragged.empty() || !target || objectops::wasDeleted(*target))
        return false;
    // The target must be unlocked, in an album, not a subversion, and not one of the dragged
    // versions.
    if (target->isLockedOrHasLockedAncestor() || !target->album() || target->isSubVersion() ||
        dragged.contains(target))
        return false;
    // The dragged versions and the target are validated as one set, since they would end up in one
    // stack.
    VersionSet together = dragged;
    together.insert(target);
    return MOStackVersion::validate(together, context());
}

Qt::DropAction BrowserController::validateDrop(const QMimeData* data,
                                               const std::shared_ptr<MOVersion>& target) const {
    if (isLibraryLocked())
        return Qt::IgnoreAction;
    // Answers MoveAction with or without Alt; whether copies are made is decided in acceptDrop.
    return canStackDrop(draggedVersions(data), target) ? Qt::MoveAction : Qt::IgnoreAction;
}

// True means that the question was put to the user, not that anything was stacked.
bool BrowserController::acceptDrop(const QMimeData* data, const std::shared_ptr<MOVersion>& target) {
    const auto document = libraryDocument();
    if (!document || document->isLocked())
        return false;
    const VersionSet dragged = draggedVersions(data);
    if (!canStackDrop(dragged, target))
        return false;
    // Read now and kept for the callback, because the key will usually be released before the user
    // answers.
    const bool duplicate = keyboardModifiers() & Qt::AltModifier;
    // The expanded set is used for the wording only; the callback expands again from the dragged
    // UUIDs.
    const VersionSet versions = MOVersion::expandVersions(dragged, context());
    const auto count = qulonglong(versions.size());

    QString message;
    if (target->isStackMasterVersion()) {
        if (count == 1)
            message = duplicate ? tr("Add a copy of this image to stack “%1”?").arg(target->name())
                                : tr("Move this image to stack “%1”?").arg(target->name());
        else
            message = duplicate
                          ? tr("Add copies of these %1 images to stack “%2”?").arg(count).arg(target->name())
                          : tr("Move these %1 images to stack “%2”?").arg(count).arg(target->name());
    } else if (duplicate) {
        // The two names are filled in by a single arg() call, so a "%2" inside the first one isn't
        // replaced by the second.
        message = count == 1
                      ? tr("Stack a copy of “%1” with “%2”?").arg((*versions.begin())->name(), target->name())
                      : tr("Stack copies of these %1 images with “%2”?").arg(count).arg(target->name());
    } else {
        // The target joins the new stack, so it is counted too: three dragged images give "Stack
        // these 4 images?".
        message = tr("Stack these %1 images?").arg(count + 1);
    }
    document::Alert alert;
    alert.messageText = message;
    // The order matters: the callback takes button 0 as consent.
    alert.buttons = {tr("Stack"), tr("Cancel")};

    // The sheet holds UUIDs only: when it ends, the versions and the target are found again and
    // checked again, so a library changed meanwhile is never stacked as it was.
    const QSet<QString> draggedUUIDs = MOVersion::uuidsFromVersions(dragged);
    const QString targetUUID = target->uuid();
    QPointer<BrowserController> self(this);
    document->alertPresenter()->present(
        alert, document->mainWindowController().get(),
        [self, draggedUUIDs, targetUUID, duplicate](document::AlertResponse response) {
            if (!self || response.button != 0 || self->isLibraryLocked())
                return;
            const auto ctx = self->context();
            const VersionSet found = MOVersion::versionsWithUUIDs(draggedUUIDs, ctx);
            const auto target = MOVersion::versionWithUUID(targetUUID, ctx);
            // All or nothing: if three versions were dragged and only two are still found, nothing
            // is stacked. A target that has vanished is null and is refused by canStackDrop.
            if (found.size() != std::size_t(draggedUUIDs.size()) ||
                std::ranges::any_of(found, [](const auto& v) { return objectops::wasDeleted(*v); }) ||
                !self->canStackDrop(found, target))
                return;
            // Expanded from the versions just found, so the stack command gets their present state
            // and not the one behind the message.
            self->m_stack->stackDrop(MOVersion::expandVersions(found, ctx), target, duplicate);
            self->reloadData();
        });
    return true;
}

} // namespace nl::browser
