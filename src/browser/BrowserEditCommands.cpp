// The browser's edit commands on versions: the note, attachments, the image type, the reset sheet,
// the lock and the canvas size, each with its test.

#include "browser/BrowserCommandStep.h"
#include "browser/BrowserController.h"
#include "browser/EditSheets.h"
#include "browser/ResetWindowController.h"
#include "browser/ResizeSheet.h"
#include "browser/SelectionAnswers.h"
#include "browser/VersionDragPayload.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QAction>
#include <QMainWindow>

namespace nl::browser {

namespace {

// The index a sender carries: a number, an action's data, else a "tag" property; -1 for none.
int indexOf(const QVariant& sender) {
    // A pointer to an action without data still falls through to the "tag" property, and a null
    // object pointer goes on to the number test below. Action data that is set but is no number
    // comes out as 0, the first index, and not as -1.
    if (auto* object = sender.value<QObject*>()) {
        if (auto* action = qobject_cast<QAction*>(object); action && action->data().isValid())
            return action->data().toInt();
        const QVariant tag = object->property("tag");
        return tag.isValid() ? tag.toInt() : -1;
    }
    // The flag tells a real 0 from a failed conversion: 0 is a valid index, so a sender without a
    // number has to give -1. A text such as "3" converts too and gives 3.
    bool ok = false;
    const int value = sender.toInt(&ok);
    return ok ? value : -1;
}

// Drops a sheet once the call that ended it has returned.
template <class T>
void releaseLater(T sheet) {
    // The queued block owns the sheet and does nothing else; the sheet goes when the block does,
    // on a later turn. The callers are inside the sheet's own completion callback, and destroying
    // it there could destroy the callback while it runs. The shared pointer keeps the lambda
    // copyable whatever kind of pointer came in, and a null sheet does no harm.
    dispatch::Queue::main()->async([sheet = std::shared_ptr(std::move(sheet))] {});
}

} // namespace

// The position in this list is what the senders of selectImageType carry: 0 sets "MasterBias", 6
// sets "Light". Moving an entry changes what an existing menu item or tag sets.
const QStringList& BrowserController::imageTypes() {
    static const QStringList types{QStringLiteral("MasterBias"), QStringLiteral("MasterDark"),
                                   QStringLiteral("MasterFlat"), QStringLiteral("Bias"),
                                   QStringLiteral("Dark"),       QStringLiteral("Flat"),
                                   QStringLiteral("Light")};
    return types;
}

ResetWindowController* BrowserController::resetSheet() const {
    return m_resetSheet;
}

// ---- Tests ----

bool BrowserController::canEditNoteForVersions(const VersionSet& versions) const {
    // Asks about the versions handed in, not about clickedOrSelection(), so it reads none of the
    // kept selection answers. Only the answer 1 allows the note; every other value refuses it.
    return !isLibraryLocked() && MOVersion::triEditableVersions(versions) == 1;
}

// The note and attachment items stay off until a library installs their sheets: without one the
// command could only do nothing.
bool BrowserController::canEditNote() const {
    return bool(service<NoteSheetFactory>()) && canSelectImageType();
}

bool BrowserController::canAttachFile() const {
    return bool(service<AttachmentSheetRunner>()) && canSelectImageType();
}

bool BrowserController::canSelectImageType() const {
    // The lock is asked first, so a locked library does not have the selection's answers worked
    // out. The note and attachment tests go through here and so share both conditions.
    return !isLibraryLocked() && selectionAnswers()->facts().triEditable() == 1;
}

bool BrowserController::canResetVersions() const {
    if (isLibraryLocked())
        return false;
    // Held in a local so that the two facts and the master-file answer come from the same set of
    // answers. The master files are asked last, only once both facts allow the reset.
    const auto answers = selectionAnswers();
    return answers->facts().triEditable() == 1 && answers->facts().triStack() == 0 &&
           answers->allMastersAvailable();
}

bool BrowserController::canToggleVersionLock() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    return facts.triEditableLock() == 1 && facts.triStack() == 0;
}

// Sharing only reads the versions, so unlike the tests around it this one does not ask for the
// library's lock.
bool BrowserController::canShareVersions() const {
    return selectionAnswers()->facts().count > 0;
}

bool BrowserController::canResizeCanvas() const {
    if (isLibraryLocked())
        return false;
    const VersionFacts& facts = selectionAnswers()->facts();
    return facts.triEditable() == 1 && facts.triSub() == 0;
}

// ---- Note ----

void BrowserController::editNote(QVariant) {
    const auto document = libraryDocument();
    const auto factory = service<NoteSheetFactory>();
    const VersionSet versions = clickedOrSelection();
    if (!document || !factory || versions.empty())
        return;
    track(QStringLiteral("Image"), QStringLiteral("Edit Image Note"), std::int64_t(versions.size()));
    // The note goes to the versions the sheet was opened for, whatever is selected when it ends.
    const QSet<QString> uuids = MOVersion::uuidsFromVersions(versions);
    m_noteSheet = factory(document, NoteTarget{nullptr, MOVersion::sortVersions(versions)}, sheetParent());
    if (!m_noteSheet)
        return;
    // The sheet outlives this call, so the callback holds the browser weakly and the versions as
    // UUIDs. It does nothing when the browser is gone.
    m_noteSheet->open([self = QPointer<BrowserController>(this), uuids](bool saved) {
        if (!self)
            return;
        // Moving the sheet out empties the member before the notes are written, so whatever the
        // notifications set off finds no open note sheet. The local keeps it alive for its text
        // until releaseLater takes it.
        auto sheet = std::move(self->m_noteSheet);
        if (sheet && saved)
            self->writeNotes(uuids, sheet->attributedString());
        releaseLater(std::move(sheet));
    });
}

// Each version is written on its own and one failure does not stop the rest. With three versions
// of which one fails, two are named in the notification and the alert still appears with the one
// message.
void BrowserController::writeNotes(const QSet<QString>& uuids, const AttributedString& note) {
    const auto document = libraryDocument();
    const auto notes = document ? document->noteManager() : nullptr;
    if (!notes)
        return;
    const VersionSet versions = MOVersion::versionsWithUUIDs(uuids, context());
    QStringList failures;
    VersionSet written;
    for (const auto& version : versions) {
        if (auto result = notes->writeNote(note, version->uuid()); result)
            written.insert(version);
        else
            failures << result.error().localizedDescription();
    }
    if (!written.empty())
        document->postWillUpdateVersionsNotification(this, written, QStringList{QStringLiteral("notes")});
    if (failures.isEmpty() || !document->alertPresenter())
        return;
    document::Alert alert;
    alert.messageText = tr("The note could not be saved.");
    // Versions often fail for the same reason; ten equal errors become one line in the alert.
    failures.removeDuplicates();
    alert.informativeText = failures.join(QLatin1Char('\n'));
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

// ---- Attachments ----

void BrowserController::attachFile(QVariant sender) {
    track(QStringLiteral("Image"), QStringLiteral("Attach To Image"));
    const auto manager = undoManager();
    // Registering while the manager undoes puts the action on the redo side, and the other way
    // round, so a step that registers itself each time it runs can go back and forth without end.
    // The step travels as the sender that performAction hands back to attachFile.
    const auto registerAgain = [this, manager](const QVariant& step) {
        if (!manager)
            return;
        manager->registerUndo(this, [self = QPointer<BrowserController>(this), step] {
            if (self)
                performAction(self, "attachFile", step);
        });
    };
    // On undo and redo no sheet is shown: the sender is the kept step, which is only registered
    // again for the opposite direction.
    if (manager && (manager->isUndoing() || manager->isRedoing())) {
        registerAgain(sender);
        // The undo manager puts the links back after this call (its actions run newest first).
        dispatch::Queue::main()->async([self = QPointer<BrowserController>(this)] {
            if (self)
                self->reloadData();
        });
        return;
    }
    const auto document = libraryDocument();
    const auto runner = service<AttachmentSheetRunner>();
    if (!document || !runner)
        return;
    const VersionSet versions = clickedOrSelection();
    auto step = std::make_shared<CommandStep>();
    step->versions = MOVersion::uuidsFromVersions(versions);
    AttachmentRequest request{document, false, folder(), MOVersion::sortVersions(versions), sheetParent()};
    // An embedded result reloads the list but leaves no undo step. Otherwise the step is
    // registered first and named after, since the name belongs to the undo group that the
    // registration fills.
    runner(request, [self = QPointer<BrowserController>(this), step, registerAgain](bool embedded) {
        if (!self)
            return;
        self->reloadData();
        if (embedded)
            return;
        registerAgain(QVariant::fromValue(step));
        if (const auto manager = self->undoManager())
            manager->setActionName(tr("Attach File"));
    });
}

// ---- Image type ----

void BrowserController::selectImageType(QVariant sender) {
    // Three kinds of sender arrive here: the kept step on undo and redo, whose own sender holds
    // the index; versions dropped on a target, with the index in the inner sender; and a plain
    // menu item or number.
    const auto step = sender.value<CommandStepPtr>();
    const bool dropped = droppedVersionUUIDs(sender).has_value();
    const int index = step ? step->sender.toInt() : indexOf(droppedVersionsInnerSender(sender));
    // Only the seven types of the table; any other index changes nothing.
    if (index < 0 || index >= imageTypes().size())
        return;
    track(QStringLiteral("Image"), QStringLiteral("Select Image Type"));
    // A plain sender is cut down to its index, so a number is handed on and not a pointer to a
    // menu item that may be gone by the time of an undo. A step or a drop passes whole, because it
    // also carries its versions.
    versionCommand(
        "selectImageType", step || dropped ? sender : QVariant(index), tr("Image Type"), 0,
        [this](const CommandStep& step, bool) {
            if (const auto document = libraryDocument())
                document->postWillUpdateVersionsNotification(
                    this, MOVersion::versionsWithUUIDs(step.versions, context()),
                    QStringList{QStringLiteral("imageType")});
        },
        [this, index](CommandStep& step) {
            const QString type = imageTypes().at(index);
            // The UUIDs are collected while the type is set, so the notification names exactly the
            // versions touched. The block answers false when there were none.
            for (const auto& version : stepVersions(step)) {
                version->setImageType(type);
                step.versions.insert(version->uuid());
            }
            return !step.versions.isEmpty();
        });
}

// ---- Lock ----

void BrowserController::toggleVersionLock(QVariant sender) {
    const auto manager = undoManager();
    const bool replay = manager && (manager->isUndoing() || manager->isRedoing());
    // Ends any text editing first (the rename of a cell).
    if (!replay)
        if (QWidget* focused = view() && view()->window() ? view()->window()->focusWidget() : nullptr)
            focused->clearFocus();
    // Read after the focus was cleared, since ending a rename can still change the versions.
    const VersionSet versions = clickedOrSelection();
    // One direction for the whole set: only the answer 0 locks, and any other unlocks every
    // version, so versions never swap states among themselves.
    const bool lock = MOVersion::triLockedVersions(versions) == 0;
    if (!replay)
        track(QStringLiteral("Image"), QStringLiteral("Lock Image"), std::int64_t(versions.size()));
    // One version that is not locked gives "Lock Version", three give "Lock Versions".
    const QString name = QStringLiteral("%1 %2").arg(lock ? tr("Lock") : tr("Unlock"),
                                                     versions.size() < 2 ? tr("Version") : tr("Versions"));
    versionCommand(
        "toggleVersionLock", sender, name, 0,
        [this](const CommandStep& step, bool) {
            reloadData();
            if (const auto document = libraryDocument())
                document->postWillUpdateVersionsNotification(
                    this, MOVersion::versionsWithUUIDs(step.versions, context()),
                    QStringList{QStringLiteral("lock")});
        },
        [versions, lock](CommandStep& step) {
            // Works on the copy taken above and does not ask for the selection again, so the
            // versions changed are those the direction and the name were found for.
            for (const auto& version : versions) {
                version->setLocked(lock);
                step.versions.insert(version->uuid());
            }
            return !step.versions.isEmpty();
        });
}

// ---- Reset ----

void BrowserController::resetVersions(QVariant sender) {
    const auto manager = undoManager();
    // A step counts as a replay only while the manager is undoing or redoing; in any other case
    // the call opens the sheet.
    if (const auto step = sender.value<CommandStepPtr>();
        step && manager && (manager->isUndoing() || manager->isRedoing())) {
        // The store puts the model back; the notes are written back here.
        const bool undoing = manager->isUndoing();
        // Each change holds the note before the reset first and the note after it second: undo
        // writes the first, redo the second. A side without a note is written as an empty one.
        if (const auto document = libraryDocument(); document && document->noteManager())
            for (const auto& [uuid, change] : step->notes)
                (void)document->noteManager()->writeNote(
                    (undoing ? change.first : change.second).value_or(AttributedString()), uuid);
        // The block has nothing left to change and only answers true, so that the command goes
        // through with its step and its reload.
        versionCommand("resetVersions", sender, tr("Reset"), 0, resetReload(),
                       [](CommandStep&) { return true; });
        return;
    }
    const auto document = libraryDocument();
    const VersionSet versions = clickedOrSelection();
    if (!document || versions.empty())
        return;
    track(QStringLiteral("Image"), QStringLiteral("Reset Image"), std::int64_t(versions.size()));
    if (m_resetSheet)
        m_resetSheet->deleteLater();
    m_resetSheet = new ResetWindowController(document, versions, sheetParent());
    // The sheet is still needed after it closes, for its UUIDs, its apply and its note changes.
    // Closing must not delete it; the paths below do so themselves with deleteLater.
    m_resetSheet->setAttribute(Qt::WA_DeleteOnClose, false);
    // The callbacks hold this very sheet, because a later reset puts another one into
    // m_resetSheet.
    QPointer<ResetWindowController> sheet = m_resetSheet;
    connect(sheet, &QDialog::finished, this, [this, sheet](int response) {
        if (!sheet)
            return;
        sheet->hide();
        if (response != ResetWindowController::OKResponse) {
            sheet->deleteLater();
            return;
        }
        const QSet<QString> uuids = sheet->versionUUIDs();
        sheet->applyWithCompletionHandler(
            [self = QPointer<BrowserController>(this), sheet, uuids](bool undoable) {
                // The sheet lives until its changes are applied: with master sync that is once
                // the images are made, turns later.
                if (sheet)
                    sheet->deleteLater();
                if (!self)
                    return;
                auto step = std::make_shared<CommandStep>();
                step->versions = uuids;
                // The sheet can still be read after the deleteLater above, which takes effect only
                // when control is back in the event loop.
                if (sheet)
                    for (const auto& [uuid, change] : sheet->noteChanges())
                        step->notes[uuid] = {change.before, change.after};
                // The sheet has already applied the changes, so the command only records the step
                // under its name. Without undo, the reload part is run by hand so that the library
                // still counts the change and the panes hear of it.
                if (undoable) {
                    self->versionCommand("resetVersions", QVariant::fromValue(step), tr("Reset"), 0,
                                         self->resetReload(), [](CommandStep&) { return true; });
                    return;
                }
                self->resetReload()(*step, false);
            });
    });
    m_resetSheet->open();
}

// The closure holds the browser by a bare pointer, so it must be run while the browser lives; the
// sheet's completion checks that before it asks for one. It names no keys, unlike the note or the
// lock, which each name the one they changed.
BrowserController::StepReload BrowserController::resetReload() {
    return [this](const CommandStep& step, bool) {
        const auto document = libraryDocument();
        if (!document)
            return;
        document->updateChangeCount(LibraryOwner::ChangeType::Done);
        document->postWillUpdateVersionsNotification(
            this, MOVersion::versionsWithUUIDs(step.versions, context()), std::nullopt);
    };
}

// ---- Canvas size ----

void BrowserController::resizeCanvas(QVariant) {
    const auto document = libraryDocument();
    const auto factory = service<ResizeSheetFactory>();
    const VersionSet versions = clickedOrSelection();
    if (!document || !factory || versions.empty())
        return;
    track(QStringLiteral("Image"), QStringLiteral("Resize Canvas"), std::int64_t(versions.size()));
    const QSet<QString> uuids = MOVersion::uuidsFromVersions(versions);
    m_resizeSheet = factory(document, MOVersion::sortVersions(versions), sheetParent());
    if (!m_resizeSheet)
        return;
    m_resizeSheet->open([self = QPointer<BrowserController>(this), uuids](bool accepted) {
        if (!self)
            return;
        auto sheet = std::move(self->m_resizeSheet);
        const auto document = self->libraryDocument();
        const auto ctx = self->context();
        // A cancelled sheet, one without changes, or a library closed meanwhile skips all of this
        // and only lets the sheet go.
        if (sheet && accepted && sheet->hasChanges() && document && ctx) {
            // Attributes only, outside undo.
            contextops::disableUndoRegistrationUsingBlockAndWait(ctx, [&] { sheet->apply(); });
            // The change was kept out of undo, so the library's change count is told of it here.
            document->updateChangeCount(LibraryOwner::ChangeType::Done);
            const VersionSet changed = MOVersion::versionsWithUUIDs(uuids, ctx);
            document->postWillUpdateVersionsNotification(self.data(), changed,
                                                         QStringList{QStringLiteral("canvasSize")});
            // The same versions are announced twice: above as changed versions under one key, here
            // for their images under the two dimensions.
            document->postWillUpdateImagesNotification(
                self.data(), changed,
                QStringList{QStringLiteral("canvasWidth"), QStringLiteral("canvasHeight")});
        }
        releaseLater(std::move(sheet));
    });
}

} // namespace nl::browser
