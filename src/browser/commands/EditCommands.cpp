#include "browser/commands/EditCommands.h"

#include "app/Panes.h"
#include "browser/BrowserController.h"
#include "browser/EditSheets.h"
#include "browser/ResetWindowController.h"
#include "browser/ResizeSheet.h"
#include "browser/SelectionAnswers.h"
#include "browser/VersionDragPayload.h"
#include "browser/commands/CommandHost.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QAction>

namespace nl::browser {

namespace {

// The index a sender carries: a number, an action's data, else a "tag" property; -1 for none.
int indexOf(const QVariant& sender) {
    if (auto* object = sender.value<QObject*>()) {
        if (auto* action = qobject_cast<QAction*>(object); action && action->data().isValid())
            return action->data().toInt();
        const QVariant tag = object->property("tag");
        return tag.isValid() ? tag.toInt() : -1;
    }
    bool ok = false;
    const int value = sender.toInt(&ok);
    return ok ? value : -1;
}

// Drops a sheet once the call that ended it has returned.
template <class T>
void releaseLater(T sheet) {
    dispatch::Queue::main()->async([sheet = std::shared_ptr(std::move(sheet))] {});
}

// The service the pane registry offers (empty without one).
template <class Service>
Service serviceOf(const CommandHost& host) {
    const auto* registry = host.paneRegistry();
    const Service* found = registry ? registry->template service<Service>() : nullptr;
    return found ? *found : Service{};
}

} // namespace

EditCommands::EditCommands(CommandHost& host) : m_host(host) {}

EditCommands::~EditCommands() = default;

const QStringList& EditCommands::imageTypes() {
    static const QStringList types{QStringLiteral("MasterBias"), QStringLiteral("MasterDark"),
                                   QStringLiteral("MasterFlat"), QStringLiteral("Bias"),
                                   QStringLiteral("Dark"),       QStringLiteral("Flat"),
                                   QStringLiteral("Light")};
    return types;
}

ResetWindowController* EditCommands::resetSheet() const {
    return m_resetSheet;
}

// ---- Tests ----

bool EditCommands::canEditNoteForVersions(const VersionSet& versions) const {
    return !m_host.isLibraryLocked() && MOVersion::triEditableVersions(versions) == 1;
}

// The note and attachment items stay off until a library installs their sheets: without one the
// command could only do nothing.
bool EditCommands::canEditNote() const {
    return bool(serviceOf<NoteSheetFactory>(m_host)) && canSelectImageType();
}

bool EditCommands::canAttachFile() const {
    return bool(serviceOf<AttachmentSheetRunner>(m_host)) && canSelectImageType();
}

bool EditCommands::canSelectImageType() const {
    return !m_host.isLibraryLocked() && m_host.selectionAnswers()->facts().triEditable() == 1;
}

bool EditCommands::canResetVersions() const {
    if (m_host.isLibraryLocked())
        return false;
    const auto answers = m_host.selectionAnswers();
    return answers->facts().triEditable() == 1 && answers->facts().triStack() == 0 &&
           answers->allMastersAvailable();
}

bool EditCommands::canToggleVersionLock() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    return facts.triEditableLock() == 1 && facts.triStack() == 0;
}

bool EditCommands::canResizeCanvas() const {
    if (m_host.isLibraryLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    return facts.triEditable() == 1 && facts.triSub() == 0;
}

// ---- Note ----

void EditCommands::editNote(const QVariant&) {
    const auto document = m_host.libraryDocument();
    const auto factory = serviceOf<NoteSheetFactory>(m_host);
    const VersionSet versions = m_host.clickedOrSelection();
    if (!document || !factory || versions.empty())
        return;
    m_host.track(QStringLiteral("Image"), QStringLiteral("Edit Image Note"), std::int64_t(versions.size()));
    // The note goes to the versions the sheet was opened for, whatever is selected when it ends.
    const QSet<QString> uuids = MOVersion::uuidsFromVersions(versions);
    m_noteSheet =
        factory(document, NoteTarget{nullptr, MOVersion::sortVersions(versions)}, m_host.sheetParent());
    if (!m_noteSheet)
        return;
    // The browser owns this unit: while it is there, so is the unit.
    m_noteSheet->open([this, self = QPointer<QObject>(m_host.browserObject()), uuids](bool saved) {
        if (!self)
            return;
        auto sheet = std::move(m_noteSheet);
        if (sheet && saved)
            writeNotes(uuids, sheet->attributedString());
        releaseLater(std::move(sheet));
    });
}

void EditCommands::writeNotes(const QSet<QString>& uuids, const AttributedString& note) {
    const auto document = m_host.libraryDocument();
    const auto notes = document ? document->noteManager() : nullptr;
    if (!notes)
        return;
    const VersionSet versions = MOVersion::versionsWithUUIDs(uuids, m_host.context());
    QStringList failures;
    VersionSet written;
    for (const auto& version : versions) {
        if (auto result = notes->writeNote(note, version->uuid()); result)
            written.insert(version);
        else
            failures << result.error().localizedDescription();
    }
    if (!written.empty())
        document->post(document::events::WillUpdateVersions{document::versionUUIDs(written),
                                                            QStringList{document::propertyKeys::notes}},
                       m_host.browserObject());
    if (failures.isEmpty() || !document->alertPresenter())
        return;
    document::Alert alert;
    alert.messageText = tr("The note could not be saved.");
    failures.removeDuplicates();
    alert.informativeText = failures.join(QLatin1Char('\n'));
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

// ---- Attachments ----

void EditCommands::attachFile(const QVariant& sender) {
    m_host.track(QStringLiteral("Image"), QStringLiteral("Attach To Image"));
    const auto manager = m_host.undoManager();
    auto* browser = m_host.browserObject();
    const auto registerAgain = [browser, manager](const QVariant& step) {
        if (!manager)
            return;
        manager->registerUndo(browser, [self = QPointer<QObject>(browser), step] {
            if (self)
                performAction(self, "attachFile", step);
        });
    };
    if (manager && (manager->isUndoing() || manager->isRedoing())) {
        registerAgain(sender);
        // The undo manager puts the links back after this call (its actions run newest first).
        dispatch::Queue::main()->async([this, self = QPointer<QObject>(browser)] {
            if (self)
                m_host.reloadData();
        });
        return;
    }
    const auto document = m_host.libraryDocument();
    const auto runner = serviceOf<AttachmentSheetRunner>(m_host);
    if (!document || !runner)
        return;
    const VersionSet versions = m_host.clickedOrSelection();
    auto step = std::make_shared<EditStep>();
    step->versions = MOVersion::uuidsFromVersions(versions);
    AttachmentRequest request{document, false, m_host.folder(), MOVersion::sortVersions(versions),
                              m_host.sheetParent()};
    runner(request, [this, self = QPointer<QObject>(browser), step, registerAgain](bool embedded) {
        if (!self)
            return;
        m_host.reloadData();
        // The panes that list the versions' attachments (the inspector's) read them again.
        if (const auto document = m_host.libraryDocument())
            document->post(
                document::events::WillUpdateVersions{
                    document::versionUUIDs(MOVersion::versionsWithUUIDs(step->versions, m_host.context())),
                    QStringList{document::propertyKeys::attachments}},
                m_host.browserObject());
        if (embedded)
            return;
        registerAgain(QVariant::fromValue(step));
        if (const auto manager = m_host.undoManager())
            manager->setActionName(tr("Attach File"));
    });
}

// ---- Image type ----

void EditCommands::selectImageType(const QVariant& sender) {
    const auto step = sender.value<EditStepPtr>();
    const bool dropped = droppedVersionUUIDs(sender).has_value();
    const int index = step ? step->sender.toInt() : indexOf(droppedVersionsInnerSender(sender));
    // Only the seven types of the table; any other index changes nothing.
    if (index < 0 || index >= imageTypes().size())
        return;
    m_host.track(QStringLiteral("Image"), QStringLiteral("Select Image Type"));
    runVersionStep<EditStep>(
        m_host, "selectImageType", step || dropped ? sender : QVariant(index), tr("Image Type"), 0,
        [this](const EditStep& step, bool) {
            if (const auto document = m_host.libraryDocument())
                document->post(
                    document::events::WillUpdateVersions{
                        document::versionUUIDs(MOVersion::versionsWithUUIDs(step.versions, m_host.context())),
                        QStringList{document::propertyKeys::imageType}},
                    m_host.browserObject());
        },
        [this, index](EditStep& step) {
            const QString type = imageTypes().at(index);
            for (const auto& version : stepVersions(m_host, step)) {
                version->setImageType(type);
                step.versions.insert(version->uuid());
            }
            return !step.versions.isEmpty();
        });
}

// ---- Lock ----

void EditCommands::toggleVersionLock(const QVariant& sender) {
    const auto manager = m_host.undoManager();
    const bool replay = manager && (manager->isUndoing() || manager->isRedoing());
    // Ends any text editing first (the rename of a cell).
    if (!replay)
        m_host.endTextEditing();
    const VersionSet versions = m_host.clickedOrSelection();
    const bool lock = MOVersion::triLockedVersions(versions) == 0;
    if (!replay)
        m_host.track(QStringLiteral("Image"), QStringLiteral("Lock Image"), std::int64_t(versions.size()));
    const QString name = QStringLiteral("%1 %2").arg(lock ? tr("Lock") : tr("Unlock"),
                                                     versions.size() < 2 ? tr("Version") : tr("Versions"));
    runVersionStep<EditStep>(
        m_host, "toggleVersionLock", sender, name, 0,
        [this](const EditStep& step, bool) {
            m_host.reloadData();
            if (const auto document = m_host.libraryDocument())
                document->post(
                    document::events::WillUpdateVersions{
                        document::versionUUIDs(MOVersion::versionsWithUUIDs(step.versions, m_host.context())),
                        QStringList{document::propertyKeys::lock}},
                    m_host.browserObject());
        },
        [versions, lock](EditStep& step) {
            for (const auto& version : versions) {
                version->setLocked(lock);
                step.versions.insert(version->uuid());
            }
            return !step.versions.isEmpty();
        });
}

// ---- Reset ----

void EditCommands::resetVersions(const QVariant& sender) {
    const auto manager = m_host.undoManager();
    if (const auto step = sender.value<EditStepPtr>();
        step && manager && (manager->isUndoing() || manager->isRedoing())) {
        // The store puts the model back; the notes are written back here.
        const bool undoing = manager->isUndoing();
        if (const auto document = m_host.libraryDocument(); document && document->noteManager())
            for (const auto& [uuid, change] : step->notes)
                (void)document->noteManager()->writeNote(
                    (undoing ? change.first : change.second).value_or(AttributedString()), uuid);
        runVersionStep<EditStep>(
            m_host, "resetVersions", sender, tr("Reset"), 0,
            [this](const EditStep& step, bool) { resetReload(step); }, [](EditStep&) { return true; });
        return;
    }
    const auto document = m_host.libraryDocument();
    const VersionSet versions = m_host.clickedOrSelection();
    if (!document || versions.empty())
        return;
    m_host.track(QStringLiteral("Image"), QStringLiteral("Reset Image"), std::int64_t(versions.size()));
    if (m_resetSheet)
        m_resetSheet->deleteLater();
    m_resetSheet = new ResetWindowController(document, versions, m_host.sheetParent());
    m_resetSheet->setAttribute(Qt::WA_DeleteOnClose, false);
    QPointer<ResetWindowController> sheet = m_resetSheet;
    QObject::connect(sheet, &QDialog::finished, m_host.browserObject(), [this, sheet](int response) {
        if (!sheet)
            return;
        sheet->hide();
        if (response != ResetWindowController::OKResponse) {
            sheet->deleteLater();
            return;
        }
        const QSet<QString> uuids = sheet->versionUUIDs();
        sheet->applyWithCompletionHandler(
            [this, self = QPointer<QObject>(m_host.browserObject()), sheet, uuids](bool undoable) {
                // The sheet lives until its changes are applied: with master sync that is once
                // the images are made, turns later.
                if (sheet)
                    sheet->deleteLater();
                if (!self)
                    return;
                auto step = std::make_shared<EditStep>();
                step->versions = uuids;
                if (sheet)
                    for (const auto& [uuid, change] : sheet->noteChanges())
                        step->notes[uuid] = {change.before, change.after};
                if (undoable) {
                    runVersionStep<EditStep>(
                        m_host, "resetVersions", QVariant::fromValue(step), tr("Reset"), 0,
                        [this](const EditStep& step, bool) { resetReload(step); },
                        [](EditStep&) { return true; });
                    return;
                }
                resetReload(*step);
            });
    });
    m_resetSheet->open();
}

void EditCommands::resetReload(const EditStep& step) {
    const auto document = m_host.libraryDocument();
    if (!document)
        return;
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    document->post(document::events::WillUpdateVersions{document::versionUUIDs(
                       MOVersion::versionsWithUUIDs(step.versions, m_host.context()))},
                   m_host.browserObject());
}

// ---- Canvas size ----

void EditCommands::resizeCanvas(const QVariant&) {
    const auto document = m_host.libraryDocument();
    const auto factory = serviceOf<ResizeSheetFactory>(m_host);
    const VersionSet versions = m_host.clickedOrSelection();
    if (!document || !factory || versions.empty())
        return;
    m_host.track(QStringLiteral("Image"), QStringLiteral("Resize Canvas"), std::int64_t(versions.size()));
    const QSet<QString> uuids = MOVersion::uuidsFromVersions(versions);
    m_resizeSheet = factory(document, MOVersion::sortVersions(versions), m_host.sheetParent());
    if (!m_resizeSheet)
        return;
    m_resizeSheet->open([this, self = QPointer<QObject>(m_host.browserObject()), uuids](bool accepted) {
        if (!self)
            return;
        auto sheet = std::move(m_resizeSheet);
        const auto document = m_host.libraryDocument();
        const auto ctx = m_host.context();
        if (sheet && accepted && sheet->hasChanges() && document && ctx) {
            // Attributes only, outside undo.
            contextops::disableUndoRegistrationUsingBlockAndWait(ctx, [&] { sheet->apply(); });
            document->updateChangeCount(LibraryOwner::ChangeType::Done);
            const VersionSet changed = MOVersion::versionsWithUUIDs(uuids, ctx);
            document->post(
                document::events::WillUpdateVersions{document::versionUUIDs(changed),
                                                     QStringList{document::propertyKeys::canvasSize}},
                self.data());
            document->post(
                document::events::WillUpdateImages{
                    document::versionUUIDs(changed),
                    QStringList{document::propertyKeys::canvasWidth, document::propertyKeys::canvasHeight}},
                self.data());
        }
        releaseLater(std::move(sheet));
    });
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

std::optional<int> imageTypeState(B& b, const In& in) {
    if (in.tag < 0 || in.tag >= EditCommands::imageTypes().size())
        return 0;
    const VersionFacts& facts = b.selectionAnswers()->facts();
    const std::size_t having = facts.imageTypes.at(std::size_t(in.tag));
    if (having == 0)
        return 0;
    return having == facts.count ? 1 : -1;
}

const BrowserActionValidator::Row editRows[]{
    {"resetVersions", P::NotSearch, [](B& b, const In&) { return b.editCommands().canResetVersions(); }},
    {"editNote", P::NotSearch,
     [](B& b, const In& in) { return !in.locked && b.editCommands().canEditNote(); }},
    {"attachFile", P::NotSearch,
     [](B& b, const In& in) { return !in.locked && b.editCommands().canAttachFile(); }},
    {"selectImageType", P::NotSearch, [](B& b, const In&) { return b.editCommands().canSelectImageType(); },
     imageTypeState},
    {"resizeCanvas", P::NotSearch, [](B& b, const In&) { return b.editCommands().canResizeCanvas(); }},
    // The lock follows its own test (disabled in a locked library).
    {"toggleVersionLock", P::Any, [](B& b, const In&) { return b.editCommands().canToggleVersionLock(); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> EditCommands::validationRows() {
    return editRows;
}

namespace {

constexpr UnitAction<EditCommands> kEditActions[] = {
    {"editNote", &EditCommands::editNote},
    {"attachFile", &EditCommands::attachFile},
    {"selectImageType", &EditCommands::selectImageType},
    {"resetVersions", &EditCommands::resetVersions},
    {"toggleVersionLock", &EditCommands::toggleVersionLock},
    {"resizeCanvas", &EditCommands::resizeCanvas},
};

} // namespace

std::span<const UnitAction<EditCommands>> EditCommands::actions() {
    return kEditActions;
}

} // namespace nl::browser
