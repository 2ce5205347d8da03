#pragma once

// The sweep of a library package's own folders: items that no record of the store references.
//
// Empty Trash and the other deletions remove an object's files only after the store dropped its
// row; a process killed in between leaves files in the package that nothing refers to. Opening
// sweeps them when the last session died (it left its lock file) without closing the store
// cleanly, and the store has just passed its integrity check.
//
// Conservative by design: only what a compaction's scan finds (DocumentActions.h: the items of
// the layout "<folder>/<xx>/<UUID>" in "Masters" and "Versions" and the note files
// "Notes/<xx>/<UUID>.rtf", named by a canonical UUID; never links or other names, never
// "Attachments"), and of those only items whose UUID no record of any entity carries and that were
// not changed after `notAfter`. The two-letter folders they leave empty go too; rmdir leaves any
// other. When the store cannot be read, nothing is removed.

#include "platform/Error.h"
#include "platform/graph/Store.h"

#include <memory>

#include <QDateTime>
#include <QStringList>

namespace nl::document {

struct SweepResult {
    QStringList removed; // paths relative to the package
};

// Any thread; call before anything else works in the package.
[[nodiscard]] Expected<SweepResult> sweepUnreferencedItems(const QString& packagePath,
                                                           const std::shared_ptr<graph::Store>& store,
                                                           const QDateTime& notAfter);

} // namespace nl::document
