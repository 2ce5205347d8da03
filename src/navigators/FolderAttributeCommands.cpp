// The library navigator's commands on a folder's attributes: favourites, the note, attachments
// and the lock; and the enabling of every folder command.

#include "browser/EditSheets.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOFolder.h"
#include "model/NoteManager.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/NavigatorActionValidator.h"
#include "platform/UndoManager.h"

#include <QApplication>
#include <QTimer>

namespace nl::navigators {

namespace events = nl::document::events;

namespace {

// Folder states are written as whole values, so marking a favourite replaces the state the folder
// had. 1 is also what new and put-back folders get; the folder commands write 8 for the Archive
// and 16 for the Trash.
constexpr int InLibrary = 1;
constexpr int Favorite = 4;

// The folder a sender names (a folder UUID string), else null.
std::shared_ptr<MOFolder> folderOfSender(const QVariant& sender,
                                         const std::shared_ptr<graph::Context>& context) {
    // An empty sender, or one of another type, names no folder; addToFavorites then falls back to
    // the selection.
    if (sender.typeId() != QMetaType::QString || !context)
        return nullptr;
    auto folder = MOFolder::folderWithUUID(sender.toString(), context);
    // A lookup by UUID can still find a folder already deleted in the context, so that counts as
    // no folder.
    return folder && !objectops::wasDeleted(*folder) ? folder : nullptr;
}

} // namespace

// Does nothing without a window or an analytics client. The commands call it before their own
// checks, so refused commands and undo replays are tracked too.
void LibraryNavigatorViewController::trackAlbum(const QString& action) const {
    auto* window = const_cast<LibraryNavigatorViewController*>(this)->libraryWindow();
    if (window && window->analyticsClient())
        window->analyticsClient()->track(QStringLiteral("Album"), action);
}

// ---- Validation ----

bool LibraryNavigatorViewController::validateAction(const QByteArray& name, QObject*) {
    // Without the note and attachment sheets (another library installs them) the items could only
    // do nothing.
    if (name == "attachFolderFile" && !service<browser::AttachmentSheetRunner>())
        return false;
    if (name == "editFolderNote" && !service<browser::NoteSheetFactory>())
        return false;
    // The rules live in NavigatorActionValidator; this only gathers the state they need. Without a
    // window the navigator type and persona keep their defaults.
    NavigatorValidationInput input;
    input.unlocked = isDocumentUnlocked();
    if (app::LibraryWindow* window = libraryWindow()) {
        input.navigatorType = window->navigatorType();
        input.persona = window->persona();
    }
    input.filtered = filterPredicate() != nullptr;
    // While the context menu is open this is the clicked row's folder, so a menu item is judged
    // for the folder it will act on.
    input.folder = selectedFolder();
    input.context = context();
    return NavigatorActionValidator::validate(name, input);
}

bool LibraryNavigatorViewController::canEditNoteForFolder(const std::shared_ptr<MOFolder>& folder) const {
    return NavigatorActionValidator::canEditNoteForFolder(folder.get(), isDocumentUnlocked());
}

// ---- Favourites ----

void LibraryNavigatorViewController::addToFavorites(QVariant sender) {
    trackAlbum(QStringLiteral("Add Album To Favorites"));
    // A folder named by the sender wins over the selection, so a folder that is not selected can
    // be made a favourite.
    auto folder = folderOfSender(sender, context());
    if (!folder)
        folder = selectedFolder();
    setFavoriteState("addToFavorites", sender, folder, Favorite, tr("Add %1 To Favorites"));
}

void LibraryNavigatorViewController::removeFromFavorites(QVariant sender) {
    trackAlbum(QStringLiteral("Remove Album From Favorites"));
    setFavoriteState("removeFromFavorites", sender, selectedFolder(), InLibrary,
                     tr("Remove %1 From Favorites"));
}

// Shared by both favourite commands: registers the step under the given command name, changes the
// states in the last block and refreshes through reload.
void LibraryNavigatorViewController::setFavoriteState(const QByteArray& name, const QVariant& sender,
                                                      const std::shared_ptr<MOFolder>& folder, int state,
                                                      const QString& actionName) {
    // Undo and redo send the command again with what the first run registered: the folder's
    // UUID, a value that outlives any menu item.
    const QVariant registered = folder ? QVariant(folder->uuid()) : sender;
    // The tree shows the new state, and so do the inspectors that show the folder.
    const QString uuid = folder ? folder->uuid() : QString();
    // Keeps the UUID and not the folder, because on undo and redo the reload runs later and must
    // look the folder up afresh.
    const auto reload = [this, uuid] {
        reloadData();
        if (const auto document = libraryDocument())
            document->post(events::DidUpdateFolder{nl::document::folderUUID(MOFolder::folderWithUUID(uuid, context()))}, this);
    };
    // The kind fills the title, so an album gives "Add Album To Favorites". Without a folder, the
    // name of type 1 is used.
    undoableAction(name, registered,
                   actionName.arg(folder ? folder->folderTypeName() : MOFolder::folderTypeName(1)),
                   ReloadLaterOnUndo | ReloadLaterOnRedo, reload, [&] {
                       // Checked here, just before the model would change; false means nothing was
                       // changed. The block captures locals by reference, so it must run before
                       // undoableAction returns.
                       if (!folder || objectops::wasDeleted(*folder) || !isDocumentUnlocked())
                           return false;
                       // Sets the state on each folder the enumeration visits, not on the chosen
                       // one alone.
                       folder->enumerateFolderUsingBlock([state](const std::shared_ptr<MOFolder>& each,
                                                                 bool&) { each->setFolderState(state); });
                       return true;
                   });
}

// ---- Note ----

void LibraryNavigatorViewController::editFolderNote(QVariant) {
    trackAlbum(QStringLiteral("Edit Album Note"));
    const auto document = libraryDocument();
    const auto folder = selectedFolder();
    const auto factory = service<browser::NoteSheetFactory>();
    // A sheet held in m_folderNoteSheet is still open, so a second request is ignored until the
    // first one ends.
    if (!document || !factory || m_folderNoteSheet || !canEditNoteForFolder(folder))
        return;
    app::LibraryWindow* window = libraryWindow();
    m_folderNoteSheet =
        factory(document, browser::NoteTarget{folder, {}}, window ? window->mainWindow() : view());
    if (!m_folderNoteSheet)
        return;
    // The note goes to the folder the sheet was opened for, found again by its UUID.
    m_folderNoteSheet->open(
        [self = QPointer<LibraryNavigatorViewController>(this), uuid = folder->uuid()](bool saved) {
            // The controller may be destroyed while the sheet is open; the answer is then dropped.
            if (!self)
                return;
            // Moving the sheet out empties the member, so the next edit can open a new sheet,
            // while the local pointer keeps this one alive to read its text and finish its
            // callback.
            std::shared_ptr<browser::NoteSheet> sheet = std::move(self->m_folderNoteSheet);
            if (sheet && saved)
                self->writeFolderNote(uuid, sheet->attributedString());
            // Dropped once the call that ended it has returned.
            QTimer::singleShot(0, [sheet] {});
        });
}

void LibraryNavigatorViewController::writeFolderNote(const QString& uuid, const AttributedString& note) {
    const auto document = libraryDocument();
    const auto notes = document ? document->noteManager() : nullptr;
    if (!notes)
        return;
    // The folder may have been deleted while the sheet was open; its note is then not written.
    const auto folder = MOFolder::folderWithUUID(uuid, context());
    if (!folder || objectops::wasDeleted(*folder))
        return;
    if (const auto written = notes->writeNote(note, uuid); !written) {
        // Unlike a failed removal, a note the user typed and lost must be told.
        document::Alert alert;
        alert.messageText = tr("The note could not be saved.");
        alert.informativeText = written.error().localizedDescription();
        alert.buttons = {tr("OK")};
        if (const auto presenter = document->alertPresenter())
            presenter->present(alert, document->mainWindowController().get(), [](document::AlertResponse) {});
        return;
    }
    // Reached only after a successful write, so observers are not told of a note that was not
    // saved.
    document->post(events::DidUpdateFolder{nl::document::folderUUID(folder)}, this);
}

// ---- Attachments ----

void LibraryNavigatorViewController::attachFolderFile(QVariant sender) {
    // The sheet's result arrives in a callback, so this command registers its undo step by hand
    // instead of through undoableAction. A replay opens no sheet and only registers the opposite
    // step.
    trackAlbum(QStringLiteral("Attach To Album"));
    const auto manager = undoManager();
    // Registering during an undo makes the redo step, and during a redo the undo step. The step
    // holds the controller weakly but registerAgain itself uses this directly, so callers must
    // know the controller is alive.
    const auto registerAgain = [this, manager](const QVariant& step) {
        if (!manager)
            return;
        manager->registerUndo(this, [self = QPointer<LibraryNavigatorViewController>(this), step] {
            if (self)
                performAction(self, "attachFolderFile", step);
        });
    };
    if (manager && (manager->isUndoing() || manager->isRedoing())) {
        // The sender here is the UUID registered by the first run, passed on unchanged so that
        // undo and redo can alternate.
        registerAgain(sender);
        // The undo manager puts the links back after this call.
        QTimer::singleShot(0, this, [this] { reloadData(); });
        return;
    }
    const auto document = libraryDocument();
    const auto folder = selectedFolder();
    const auto runner = service<browser::AttachmentSheetRunner>();
    // Asked again although the menu validates the command, since it can also arrive by another
    // route.
    if (!document || !runner || !folder || !folder->isEditableFolder() || !isDocumentUnlocked())
        return;
    app::LibraryWindow* window = libraryWindow();
    browser::AttachmentRequest request{document, true, folder, {}, window ? window->mainWindow() : view()};
    runner(request, [self = QPointer<LibraryNavigatorViewController>(this), registerAgain,
                     uuid = folder->uuid()](bool embedded) {
        // This check must come before registerAgain, which uses the controller's raw pointer.
        if (!self)
            return;
        self->reloadData();
        // An embedded file gets no undo step; the tree is refreshed either way.
        if (embedded)
            return;
        // The step has to be registered before it is named, and it carries the UUID so that no
        // folder object stays in the undo history.
        registerAgain(QVariant(uuid));
        if (const auto manager = self->undoManager())
            manager->setActionName(tr("Attach File"));
    });
}

// ---- Lock ----

void LibraryNavigatorViewController::toggleFolderLock(QVariant sender) {
    trackAlbum(QStringLiteral("Lock Album"));
    const auto manager = undoManager();
    const bool replay = manager && (manager->isUndoing() || manager->isRedoing());
    // Posts the update for one folder, or with null when no particular folder is named.
    const auto post = [this](const std::shared_ptr<MOFolder>& folder) {
        if (const auto document = libraryDocument())
            document->post(events::DidUpdateFolder{nl::document::folderUUID(folder)}, this);
    };
    // The context's undo manager restores the lock itself. A replay therefore passes no change
    // block, since toggling here would reverse that, and does not consult the selection.
    if (replay) {
        undoableAction(
            "toggleFolderLock", sender, QString(), NoReloadOnFirstRun, [post] { post(nullptr); }, nullptr);
        return;
    }
    // Any edit in the window ends first; an edit that cannot end (a refused name) stops the toggle.
    if (QWidget* focused = QApplication::focusWidget(); focused && view() && view()->isAncestorOf(focused))
        focused->clearFocus();
    // Still editing after the focus was cleared means the edit did not end, so the lock is left
    // alone.
    if (outlineView()->isEditing())
        return;
    const auto folder = selectedFolder();
    if (!NavigatorActionValidator::canToggleFolderLock(folder.get(), isDocumentUnlocked()))
        return;
    // Read once before the change, since both the title and the new value depend on it: an
    // unlocked album gives "Lock Album" and then setLocked(true).
    const bool locked = folder->locked();
    const QString name = locked ? tr("Unlock %1") : tr("Lock %1");
    // The first run skips the reload, which would post null, because the change block already
    // posts the folder itself.
    undoableAction(
        "toggleFolderLock", QVariant(folder->uuid()), name.arg(folder->folderTypeName()), NoReloadOnFirstRun,
        [post] { post(nullptr); },
        [&] {
            folder->setLocked(!locked);
            post(folder);
            return true;
        });
}

} // namespace nl::navigators
