#pragma once

// What one undoable browser command keeps for its undo and redo (internal to the browser's
// command files). The first run fills it; the undo manager calls the command again with it as the
// sender, so undo and redo refresh the versions the step changed, never the selection of that
// moment. It holds values only: UUIDs, never model objects or menu items.

#include "foundation/text/AttributedString.h"
#include "model/MOObject.h"

#include <map>
#include <memory>
#include <optional>

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariant>

namespace nl::browser {

struct CommandStep {
    QVariant sender;        // the first sender (a value)
    QSet<QString> versions; // the versions the step changed
    QString target;         // the target's UUID (an album or a version), when there is one
    bool duplicate = false; // the step copied versions
    QSet<QString> dropped;  // the dragged versions of a drop
    // Notes live outside the store, so no undo puts them back: a step that wrote notes keeps each
    // version's note before and after (none: no note) and writes them again on undo and redo.
    std::map<QString, std::pair<std::optional<AttributedString>, std::optional<AttributedString>>> notes;
};
using CommandStepPtr = std::shared_ptr<CommandStep>;

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::CommandStepPtr)
