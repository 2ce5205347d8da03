#pragma once

// The frame of the browser's undoable commands on versions (folder state, albums, review, the
// image type, the lock, reset): what every such step keeps and how it runs. A unit derives its own
// step from VersionStep with what its undo and redo need besides. The first run fills the step;
// the undo manager calls the browser's action again with it as the sender, so undo and redo refresh
// the versions the step changed, never the selection of that moment. A step holds values only:
// UUIDs, never model objects or menu items. Main thread only.

#include "browser/VersionDragPayload.h"
#include "browser/commands/CommandHost.h"
#include "model/MOObject.h"
#include "platform/UndoManager.h"
#include "widgets/ViewController.h"

#include <functional>
#include <memory>

#include <QSet>
#include <QString>
#include <QVariant>

namespace nl::browser {

struct VersionStep {
    QVariant sender;        // the first sender (a value)
    QSet<QString> versions; // the versions the step changed
    QSet<QString> dropped;  // the versions dropped on the navigator that the step acts on
};

// The versions a step acts on: those dropped on the navigator that it carries (the deleted ones
// left out), else clickedOrSelection().
VersionSet stepVersions(const CommandHost& host, const VersionStep& step);
// The same with stack versions standing for their members (MOVersion::expandVersions); empty
// without a document.
VersionSet expandedStepVersions(const CommandHost& host, const VersionStep& step);

// One undoable step named `name`: its refresh gets what the first run kept and whether it runs for
// undo or redo. Called again by undo or redo, the sender is the step the first run kept; a first
// run may be handed a step made ready by its caller (a drop).
template <class Step>
void runVersionStep(CommandHost& host, const QByteArray& name, const QVariant& sender,
                    const QString& actionName, std::uint64_t flags,
                    std::function<void(const Step& step, bool replay)> reload,
                    const std::function<bool(Step& step)>& change) {
    auto step = sender.value<std::shared_ptr<Step>>();
    if (!step) {
        step = std::make_shared<Step>();
        step->sender = droppedVersionsInnerSender(sender);
        // Versions dropped on the navigator travel in the sender; the step acts on them.
        if (const auto dropped = droppedVersionUUIDs(sender))
            step->dropped = *dropped;
    }
    const auto manager = host.undoManager();
    const bool replay = manager && (manager->isUndoing() || manager->isRedoing());
    // The undo manager runs a step's actions newest first, and this command's call was registered
    // after the model changes it made: on undo it comes before the model is put back, so its
    // refresh waits for the next turn of the main queue.
    host.undoableAction(
        name, QVariant::fromValue(step), actionName, flags | ReloadLaterOnUndo,
        [step, replay, reload = std::move(reload)] { reload(*step, replay); }, [&] { return change(*step); });
}

} // namespace nl::browser
