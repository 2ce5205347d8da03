// The browser's commands that change where versions stand: trash, put back, favourites, moving
// and copying into albums, removing from the shown album, showing the album; and the frame every
// undoable version command shares.

#include "browser/AlbumMenuBuilder.h"
#include "browser/BrowserCommandStep.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/VersionDragPayload.h"
#include "document/LibraryDocument.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/ViewController.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>

namespace nl::browser {

namespace {

// The commands compare and store one of these values per version, while the tests read the
// selection's state as a mask, so the values must stay distinct bits.
constexpr int InLibrary = 1;
constexpr int Favorite = 4;
constexpr int Archived = 8;
constexpr int Trashed = 16;

// Counters count an album's members; a stack version stands for nothing of its own.
void adjustCounter(const std::shared_ptr<MOVersion>& version, int delta) {
    if (!version->isStackMasterVersion())
        album_counters::adjust(version, delta);
}

// The album UUID a command was sent with: the string itself, or the data() of an action.
QString albumUuidOf(const QVariant& sender) {
    // A step run again takes this branch, because moveToAlbum replaces its sender with the UUID
    // string it resolved the first time.
    if (sender.typeId() == QMetaType::QString)
        return sender.toString();
    // A variant that holds no object yields null here, and the cast passes null through, so an
    // unsuitable sender ends as an empty UUID.
    if (auto* action = qobject_cast<QAction*>(sender.value<QObject*>()))
        return action->data().toString();
    return {};
}

} // namespace

// ---- The frame of the undoable commands ----

void BrowserController::versionCommand(const QByteArray& name, const QVariant& sender,
                                       const QString& actionName, std::uint64_t flags, StepReload reload,
                                       StepChange change) {
    // Called again by undo or redo, the sender is the step the first run kept; a first run may
    // be handed a step made ready by its caller (a drop).
    auto step = sender.value<CommandStepPtr>();
    // The variant converts to a null pointer unless it really holds a step, so a plain menu or
    // album sender always gets a fresh one.
    if (!step) {
        step = std::make_shared<CommandStep>();
        // The sender is unwrapped before the change sees it, since the change functions look into
        // step.sender for an album UUID and know nothing of drops.
        step->sender = droppedVersionsInnerSender(sender);
        // Versions dropped on the navigator travel in the sender; the step acts on them.
        if (const auto dropped = droppedVersionUUIDs(sender))
            step->dropped = *dropped;
    }
    const auto manager = undoManager();
    // Read now and captured by value: the refresh may run on a later turn of the queue, when the
    // manager no longer reports that it is undoing or redoing. Without a manager it is a first
    // run.
    const bool replay = manager && (manager->isUndoing() || manager->isRedoing());
    // The undo manager runs a step's actions newest first, and this command's call was registered
    // after the model changes it made: on undo it comes before the model is put back, so its
    // refresh waits for the next turn of the main queue.
    undoableAction(
        name, QVariant::fromValue(step), actionName, flags | ReloadLaterOnUndo,
        [step, replay, reload = std::move(reload)] { reload(*step, replay); }, [&] { return change(*step); });
}

bool BrowserController::isLibraryLocked() const {
    const auto document = libraryDocument();
    // No document counts as locked, so the tests that begin with this check refuse without looking
    // at the selection.
    return !document || document->isLocked();
}

std::shared_ptr<graph::Context> BrowserController::context() const {
    const auto document = libraryDocument();
    return document ? document->managedObjectContext() : nullptr;
}

// The versions a step acts on: the dropped ones if it carries any, otherwise whatever is clicked
// or selected at the moment the change runs. The result can be empty, which callers must handle.
VersionSet BrowserController::stepVersions(const CommandStep& step) const {
    if (step.dropped.isEmpty())
        return clickedOrSelection();
    // A step keeps UUIDs rather than objects, so each run looks the versions up afresh in the
    // current context.
    VersionSet found = MOVersion::versionsWithUUIDs(step.dropped, context());
    // Versions deleted since the drop are left out, so a change never writes to them.
    std::erase_if(found, [](const auto& version) { return objectops::wasDeleted(*version); });
    return found;
}

VersionSet BrowserController::expandedSelection() const {
    const auto ctx = context();
    return ctx ? MOVersion::expandVersions(clickedOrSelection(), ctx) : VersionSet{};
}

Qt::KeyboardModifiers BrowserController::keyboardModifiers() const {
    if (const auto* window = libraryWindow())
        return window->modifiers();
    // Without a window the state of the keyboard itself is queried, which does not depend on the
    // last key event Qt has delivered.
    return QGuiApplication::queryKeyboardModifiers();
}

// ---- Tests ----

bool BrowserController::canMoveVersionsToTrash() const {
    // Editability is asked of the expanded selection because the command also trashes the members
    // of a selected stack version. Only an answer of 1 passes; a mixed answer disables the
    // command.
    return !isLibraryLocked() && selectionAnswers()->expandedFacts().triEditable() == 1;
}

bool BrowserController::canPutBackVersions() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    // At least one of the two bits must be set, so a selection with state 1 or 4 has nothing to
    // put back.
    if (!(facts.state & (Archived | Trashed)))
        return false;
    // Editability matters only when the archived bit is present: state 16 passes at once, while 24
    // (8 and 16 together) also needs triEditable() to be 1.
    return !(facts.state & Archived) || facts.triEditable() == 1;
}

bool BrowserController::canAddVersionsToFavorites() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    // One set favourite bit is enough to refuse, so a partly favourite selection offers removal
    // instead of adding.
    return facts.count > 0 && facts.triEditable() == 1 && facts.triExplicit() == 0 &&
           !(facts.state & Favorite);
}

bool BrowserController::canRemoveVersionsFromFavorites() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    // Unlike adding, this asks nothing about editability or explicit stacks; a set favourite bit
    // in a non-empty selection is enough.
    return facts.count > 0 && (facts.state & Favorite);
}

bool BrowserController::canMoveToAlbum(bool add) const {
    if (isLibraryLocked())
        return false;
    const auto answers = selectionAnswers();
    if (answers->facts().count == 0)
        return false;
    // Adding leaves the versions in their present albums, so any non-empty selection will do.
    // Moving takes them out, hence the demand that all, stack members included, are editable and
    // that none answers as explicit.
    return add || (answers->expandedFacts().triEditable() == 1 && answers->facts().triExplicit() == 0);
}

bool BrowserController::canRemoveFromAlbum() const {
    if (isLibraryLocked())
        return false;
    // The cast gives null for a shown folder that is not an album, and also when no folder is
    // shown.
    const auto album = std::dynamic_pointer_cast<MOAlbum>(folder());
    if (!album || album->folderType() != 1 || !album->isEditableFolder())
        return false;
    const auto answers = selectionAnswers();
    return answers->facts().heldBy(*album) && answers->expandedFacts().triEditable() == 1 &&
           answers->isComplete();
}

bool BrowserController::canShowInAlbum() const {
    const auto album = selectionAnswers()->facts().commonAlbum();
    // The album already on screen is ruled out, as selecting it again would lead nowhere.
    return album && album != folder();
}

bool BrowserController::canMoveToNewAlbum(bool add) const {
    if (isLibraryLocked())
        return false;
    // A shown folder of type 1 becomes the parent of the new album in moveToNewAlbum, so it has to
    // be editable. Other types pass because their own parent is used instead.
    if (const auto shown = folder(); shown && shown->folderType() == 1 && !shown->isEditableFolder())
        return false;
    const auto answers = selectionAnswers();
    if (answers->facts().count == 0)
        return false;
    return add || (answers->expandedFacts().triEditable() == 1 && answers->facts().triExplicit() == 0);
}

// ---- Folder state ----

void BrowserController::moveVersionsToTrash(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Move Image To Trash"));
    versionCommand("moveVersionsToTrash", sender, tr("Move To Trash"), 0, folderStateReload(),
                   [this](CommandStep& step) {
                       const auto ctx = context();
                       VersionSet changed;
                       VersionSet explicitMembers;
                       // Stack versions are expanded so that their members go to the trash with
                       // them. Versions already there are skipped, which keeps their counters from
                       // being adjusted and their UUIDs from being recorded as changed.
                       for (const auto& version : MOVersion::expandVersions(stepVersions(step), ctx))
                           if (version->versionState() != Trashed) {
                               changed.insert(version);
                               if (version->isSubVersion())
                                   explicitMembers.insert(version);
                           }
                       // Members of explicit stacks first leave them for their albums' implicit stacks.
                       MOAlbum::enumerateVersions(explicitMembers, [&](const std::shared_ptr<MOAlbum>& album,
                                                                       const VersionSet& group, bool&) {
                           // The group without an album is passed over, as there is no album whose
                           // implicit stack could take it.
                           if (album)
                               MOStack::unstack(group, album, ctx);
                       });
                       for (const auto& version : changed) {
                           // The two adjustments must enclose the state change: a favourite going
                           // to the trash is first taken off under state 4 and then added under
                           // 16. Doing both on one side would count it in the wrong place.
                           adjustCounter(version, -1);
                           version->setVersionState(Trashed);
                           adjustCounter(version, +1);
                       }
                       step.versions = MOVersion::uuidsFromVersions(changed);
                       // Only a focused stack that belongs to no album makes the browser ask for
                       // the shown folder to be selected again.
                       if (const auto focused = stack(); focused && !focused->album())
                           if (const auto document = libraryDocument())
                               document->postWillSelectFolderNotification(this, folder());
                       return true;
                   });
}

void BrowserController::putBackVersions(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Put Back Image"));
    setFolderState("putBackVersions", sender, tr("Put Back"), InLibrary,
                   [](int state) { return state != InLibrary; });
}

void BrowserController::addVersionsToFavorites(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Add Image To Favorites"));
    // A version that is a favourite already is not picked, so repeating the command neither
    // touches it nor adjusts a counter twice.
    setFolderState("addVersionsToFavorites", sender, tr("Add To Favorites"), Favorite,
                   [](int state) { return state != Favorite; });
}

void BrowserController::removeVersionsFromFavorites(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Remove Image From Favorites"));
    // Only favourites are picked: with states 4, 1 and 4 selected, two versions go back to 1 and
    // the middle one is left alone.
    setFolderState("removeVersionsFromFavorites", sender, tr("Remove From Favorites"), InLibrary,
                   [](int state) { return state == Favorite; });
}

// One step that moves the clicked or selected versions whose state `from` picks into `state`.
// The counters count no version in the library's own state.
void BrowserController::setFolderState(const QByteArray& name, const QVariant& sender,
                                       const QString& actionName, int state, bool (*from)(int)) {
    // The predicate is a plain function pointer, so it can be copied into the closure, but callers
    // can pass only lambdas that capture nothing.
    versionCommand(name, sender, actionName, 0, folderStateReload(), [this, state, from](CommandStep& step) {
        // The versions are taken as they stand, without expanding stack versions as the trash
        // command does.
        for (const auto& version : stepVersions(step)) {
            if (!from(version->versionState()))
                continue;
            // Taken off while the old state still holds; once the new state is set, this would no
            // longer match what was counted.
            adjustCounter(version, -1);
            version->setVersionState(state);
            if (state != InLibrary)
                adjustCounter(version, +1);
            // Only versions that really changed are recorded in the step.
            step.versions.insert(version->uuid());
        }
        return true;
    });
}

// The refresh of a step that changed which folders show the versions.
BrowserController::StepReload BrowserController::folderStateReload() {
    return [this](const CommandStep&, bool) {
        // The document is fetched when the refresh runs, not when it is made, since a deferred
        // refresh may find it gone.
        if (const auto document = libraryDocument())
            document->postDidUpdateFolderNotification(this, nullptr);
        reloadData();
    };
}

// ---- Albums ----

void BrowserController::moveToAlbum(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Move Image To Album"));
    moveToAlbum(sender, "moveToAlbum", false);
}

void BrowserController::addToAlbum(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Add Image To Album"));
    moveToAlbum(sender, "addToAlbum", true);
}

// Both album commands share this body; duplicate decides between adding, which keeps the old
// membership, and moving, which also has to refresh the shown versions.
void BrowserController::moveToAlbum(const QVariant& sender, const QByteArray& action, bool duplicate) {
    versionCommand(
        action, sender, duplicate ? tr("Add to Album") : tr("Move to Album"), ReloadLaterOnUndo,
        [this, duplicate](const CommandStep& step, bool) {
            const auto document = libraryDocument();
            if (!document)
                return;
            document->postDidUpdateFolderNotification(this, nullptr);
            // Adding takes nothing out of the shown folder, so the folder notification is enough
            // and the costlier reload is spared.
            if (duplicate)
                return;
            // Uses the UUIDs the change recorded, because the selection may be different by the
            // time this runs.
            document->postWillUpdateVersionsNotification(
                this, MOVersion::versionsWithUUIDs(step.versions, context()), std::nullopt);
            reloadData();
        },
        [this, duplicate](CommandStep& step) {
            const auto ctx = context();
            step.target = albumUuidOf(step.sender);
            step.sender = step.target; // keep the value, never the menu item
            // An empty or unknown UUID, or one of a folder that is no album, ends as null and is
            // refused below before the model is touched.
            const auto album = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(step.target, ctx));
            const VersionSet versions = clickedOrSelection();
            if (!album || !album->isEditableFolder() || versions.empty())
                return false;
            album->moveVersions(versions, duplicate);
            if (!duplicate) {
                // Recorded for a move only, since the refresh of an add returns before it reads
                // them.
                step.versions = MOVersion::uuidsFromVersions(versions);
                if (const auto document = libraryDocument())
                    document->postWillUpdateVersionsNotification(this, versions, std::nullopt);
            }
            return true;
        });
}

void BrowserController::removeFromAlbum(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Remove Image From Album"));
    versionCommand("removeFromAlbum", sender, tr("Remove from Album"), 0, folderStateReload(),
                   [this](CommandStep& step) {
                       // A drop names the album the versions leave; a menu, the shown one.
                       const QString named =
                           step.sender.typeId() == QMetaType::QString ? step.sender.toString() : QString();
                       // An empty name means the command came without an album UUID, as from a
                       // menu item, and falls back to the folder on screen.
                       const auto album = std::dynamic_pointer_cast<MOAlbum>(
                           named.isEmpty() ? folder() : MOFolder::folderWithUUID(named, context()));
                       const VersionSet versions = stepVersions(step);
                       if (!album || versions.empty())
                           return false;
                       // The members leave the album's counters with the album.
                       for (const auto& version : MOVersion::expandVersions(versions, context()))
                           if (version->album() == album)
                               adjustCounter(version, -1);
                       album->removeVersions(versions);
                       step.target = album->uuid();
                       step.versions = MOVersion::uuidsFromVersions(versions);
                       return true;
                   });
}

// Changes only which folder is shown, not the model, so it needs no undo step. Without a common
// album it does nothing.
void BrowserController::showInAlbum(QVariant) {
    track(QStringLiteral("Image"), QStringLiteral("Show Image In Album"));
    const auto album = MOVersion::albumForVersions(clickedOrSelection());
    if (const auto document = libraryDocument(); document && album)
        document->postWillSelectFolderNotification(this, album);
}

void BrowserController::moveToNewAlbum(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Move Image To New Album"));
    moveToNewAlbum(sender, "moveToNewAlbum", false);
}

void BrowserController::addToNewAlbum(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Add Image To New Album"));
    moveToNewAlbum(sender, "addToNewAlbum", true);
}

void BrowserController::moveToNewAlbum(const QVariant& sender, const QByteArray& action, bool duplicate) {
    versionCommand(
        action, sender, duplicate ? tr("Add to New Album") : tr("Move to New Album"), ReloadLaterOnUndo,
        [this, duplicate](const CommandStep&, bool) {
            if (const auto document = libraryDocument())
                document->postDidUpdateFolderNotification(this, nullptr);
            if (!duplicate)
                reloadData();
        },
        [this, duplicate](CommandStep& step) {
            const auto ctx = context();
            const VersionSet versions = clickedOrSelection();
            if (!ctx || versions.empty())
                return false;
            std::shared_ptr<MOFolder> parent = folder();
            // The new album goes inside a shown folder of type 1, and beside a shown folder of any
            // other type, under that folder's parent.
            if (parent && parent->folderType() != 1)
                parent = parent->parent();
            // Created only after the selection has been checked, so a refused command leaves no
            // empty album behind.
            const auto album = MOAlbum::albumWithManagedObjectContext(ctx);
            if (!album)
                return false;
            album->moveVersions(versions, duplicate);
            album->setParent(parent);
            album->setName(album->uniqueNameWithPrefix(tr("untitled album")));
            step.target = album->uuid();
            if (!duplicate)
                step.versions = MOVersion::uuidsFromVersions(versions);
            return true;
        });
}

void BrowserController::populateAlbumMenu(QMenu* menu, const QByteArray& command) {
    // A stack version stands for its members: an album holding all of them is left out.
    const auto answers = selectionAnswers();
    const VersionFacts& expanded = answers->expandedFacts();
    // Guards the handler against a browser that is gone by the time the item is triggered.
    QPointer<BrowserController> self(this);
    AlbumMenuBuilder::populateMenuWithAlbums(
        menu, context(), [&](const std::shared_ptr<MOAlbum>& album, QMenu* parent) -> QAction* {
            // Returning null offers no item for this album. Albums that cannot be edited are left
            // out because moveToAlbum would refuse them anyway.
            if (!album->isEditableFolder() || expanded.heldBy(*album))
                return nullptr;
            auto* item = new QAction(album->name(), parent);
            // The handler captures the UUID instead of the album, so an open menu keeps no model
            // object alive; moveToAlbum looks the album up again from this string.
            const QString uuid = album->uuid();
            connect(item, &QAction::triggered, this, [self, command, uuid] {
                if (self)
                    performAction(self, command, uuid);
            });
            return item;
        });
}

} // namespace nl::browser
