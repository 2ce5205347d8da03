#pragma once

// The browser's edit commands on versions: the note, attachments, the image type, the reset sheet,
// the lock and the canvas size, each with its test. Sheets open window-modal through the seams of
// EditSheets.h and ResizeSheet.h (nothing opens without one) and keep the UUIDs of the versions
// they were opened for: what a sheet ends with goes to those versions only. Owned by the browser,
// which registers actions() as its action handlers. Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/commands/UnitActions.h"
#include "browser/commands/VersionStep.h"
#include "foundation/text/AttributedString.h"
#include "model/MOObject.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <QCoreApplication>
#include <QMetaType>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace nl::browser {

class CommandHost;
class NoteSheet;
class ResetWindowController;
class ResizeSheet;

// What an edit step keeps for its undo and redo. Notes live outside the store, so no undo puts
// them back: a step that wrote notes (a reset) keeps each version's note before and after (none:
// no note) and writes them again on undo and redo.
struct EditStep : VersionStep {
    std::map<QString, std::pair<std::optional<AttributedString>, std::optional<AttributedString>>> notes;
};
using EditStepPtr = std::shared_ptr<EditStep>;

class EditCommands {
    Q_DECLARE_TR_FUNCTIONS(nl::browser::BrowserController)
public:
    explicit EditCommands(CommandHost& host);
    ~EditCommands();

    // Writes the note to every version the sheet was opened for; failed writes are shown.
    void editNote(const QVariant& sender);
    // Linked files make the undo step "Attach File"; embedded ones leave none.
    void attachFile(const QVariant& sender);
    // The index (a number, or an action's data) into imageTypes(); another index does nothing.
    void selectImageType(const QVariant& sender);
    // The reset sheet (ResetWindowController.h): one step "Reset" that also puts the notes back,
    // or no step when the master files were read again.
    void resetVersions(const QVariant& sender);
    // Locks all when none is locked, else unlocks all.
    void toggleVersionLock(const QVariant& sender);
    // Attributes only, outside undo.
    void resizeCanvas(const QVariant& sender);
    bool canEditNoteForVersions(const VersionSet& versions) const;
    // canEditNoteForVersions of clickedOrSelection().
    bool canEditNote() const;
    bool canAttachFile() const;
    bool canSelectImageType() const;
    bool canResetVersions() const;
    bool canToggleVersionLock() const;
    bool canResizeCanvas() const;
    // "MasterBias", "MasterDark", "MasterFlat", "Bias", "Dark", "Flat", "Light".
    static const QStringList& imageTypes();
    // The open reset sheet (null when none is open).
    ResetWindowController* resetSheet() const;

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<EditCommands>> actions();

private:
    void writeNotes(const QSet<QString>& uuids, const AttributedString& note);
    void resetReload(const EditStep& step);
    CommandHost& m_host;
    std::unique_ptr<NoteSheet> m_noteSheet;
    std::unique_ptr<ResizeSheet> m_resizeSheet;
    QPointer<ResetWindowController> m_resetSheet;
};

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::EditStepPtr)
