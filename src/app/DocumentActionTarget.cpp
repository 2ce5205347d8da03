/*
 * Carries window commands to the document's actions through a weak pointer, so a command that
 * arrives after the document is gone has nothing to act on. The involved one is compactLibrary,
 * which fills an options object with two callbacks: runWork puts the file work behind a progress
 * sheet, and completion reports the outcome. Both may run after compactLibrary has returned, so
 * they hold weak references to this object, the window and the document.
 */
#include "app/DocumentActionTarget.h"

#include "app/LibraryWindowController.h"
#include "app/NLAProgressSheet.h"
#include "document/DocumentActions.h"
#include "document/LibraryDocument.h"

#include <QAction>
#include <QPointer>

namespace nl::app {

namespace {

// Looks for a number in order: the action's data, the object's "tag" property, then the sender
// itself as a number. A menu action with data 3 gives 3, a plain 2 gives 2, and a sender with none
// of these gives -1.
int tagOf(const QVariant& sender) {
    if (auto* action = qobject_cast<QAction*>(sender.value<QObject*>()); action && action->data().isValid())
        return action->data().toInt();
    if (auto* object = sender.value<QObject*>(); object && object->property("tag").isValid())
        return object->property("tag").toInt();
    return sender.canConvert<int>() ? sender.toInt() : -1;
}

} // namespace

DocumentActionTarget::DocumentActionTarget(const std::shared_ptr<document::LibraryDocument>& document,
                                           QObject* parent)
    : QObject(parent), m_document(document) {
    setObjectName(QStringLiteral("LibraryDocument"));
}

void DocumentActionTarget::compactLibrary(QVariant) {
    const auto doc = m_document.lock();
    if (!doc)
        return;
    document::actions::CompactionOptions options;
    QPointer<DocumentActionTarget> self(this);
    std::weak_ptr<document::LibraryDocument> weak = doc;
    options.completion = [self, weak](const document::actions::CompactionResult& result) {
        if (!self)
            return;
        // A handler set here takes over all reporting, cancellations included. Without one, a
        // cancelled compaction ends silently and other errors are shown if the document is still
        // alive.
        if (self->compactionEnded) {
            self->compactionEnded(result);
        } else if (result.error && !result.error->isCancelled()) {
            if (const auto alive = weak.lock())
                alive->presentError(*result.error);
        }
        if (self->afterCommand)
            self->afterCommand();
    };
    // The file work behind the window's progress sheet: indeterminate while the package is
    // scanned, then one unit per item and per version; Stop ends it between two files.
    auto* controller = dynamic_cast<LibraryWindowController*>(parent());
    // Null when the parent is no LibraryWindowController, and also once the window has been
    // destroyed.
    QPointer<QWidget> window = controller ? controller->mainWindow() : nullptr;
    auto clock = doc->options().clock;
    options.runWork = [window, clock](const std::shared_ptr<document::actions::CompactionWork>& work) {
        auto sheet = NLAProgressSheet::make(window, nullptr, clock);
        // The sheet is given the callback below, so a strong pointer in it could make the sheet
        // keep itself alive.
        std::weak_ptr<NLAProgressSheet> weakSheet = sheet;
        // Shared by the two callbacks: the first stores the result, the second hands it to finish.
        // It stays empty if the work never ran.
        auto result = std::make_shared<std::optional<document::actions::CompactionResult>>();
        sheet->begin(
            tr("Compacting Library"), tr("Removing unreferenced data, previews and thumbnails…"), -1, nullptr,
            [work, weakSheet, result]() -> Expected<bool> {
                auto sheet = weakSheet.lock();
                *result = work->run(sheet ? sheet->progress().get() : nullptr);
                return true;
            },
            [work, result](Expected<void>) {
                if (*result)
                    work->finish(**result);
                // Stopped before the work began: dropping the work ends the compaction.
            });
    };
    // Comes last so that a test can replace any of the options, the callbacks included.
    if (compactionOptionsForTesting)
        compactionOptionsForTesting(options);
    document::actions::compactLibrary(*doc, std::move(options));
}

void DocumentActionTarget::stopTasks(QVariant) {
    if (const auto doc = m_document.lock())
        document::actions::stopTasks(*doc);
    // Runs even when the document is gone, so the window can still refresh.
    if (afterCommand)
        afterCommand();
}

void DocumentActionTarget::insertTimeStamp(QVariant sender) {
    if (const auto doc = m_document.lock())
        document::actions::insertTimeStamp(*doc, tagOf(sender));
}

void DocumentActionTarget::searchFieldChanged(QVariant) {
    if (const auto doc = m_document.lock())
        document::actions::searchFieldChanged(*doc);
}

bool DocumentActionTarget::validateAction(const QByteArray& name, QObject*) {
    const auto doc = m_document.lock();
    if (!doc)
        return false;
    using Action = document::LibraryDocument::Action;
    if (name == "compactLibrary")
        return doc->validateUserInterfaceItem(Action::CompactLibrary);
    if (name == "stopTasks")
        return doc->validateUserInterfaceItem(Action::StopTasks);
    if (name == "insertTimeStamp")
        return doc->validateUserInterfaceItem(Action::InsertTimeStamp);
    // Names without a rule of their own, such as the search field's action, are enabled while the
    // document lives.
    return true;
}

} // namespace nl::app
