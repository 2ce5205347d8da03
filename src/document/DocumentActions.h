#pragma once

// The document's own commands that reach it from the library window: compacting the package,
// stopping the background tasks (after a question the user can turn off), inserting a time
// stamp into the text being edited, and the search field's action (which does nothing).
//
// Compaction removes what no object of the library names any more: folders "Masters/xx/<uuid>"
// and "Versions/xx/<uuid>" whose UUID is no master's or version's, and note files
// "Notes/xx/<uuid>.rtf" whose UUID is no version's or folder's; only names that are canonical
// UUID text count, so nothing else in the package is ever touched. Then every version's preview
// and thumbnails are deleted (they are written again when the version is next rendered) and
// empty folders of the package are removed. It is refused while a background service works
// (an import could be writing a master the library does not name yet), and it saves pending
// changes first, so that the store and the scan agree. The objects of the library never change.
// The scan and the deletions run on a background queue, inside the package's coordinated
// writing; their failures go to the developer log and the rest goes on.
//
// Main thread.

#include "platform/Error.h"

#include <functional>
#include <memory>

#include <QDateTime>
#include <QLocale>
#include <QSet>
#include <QString>
#include <QStringList>

namespace nl {
class MOVersion;
class UserDefaults;
} // namespace nl

namespace nl::document {

class LibraryDocument;

namespace actions {

// ---- Compaction ----

struct CompactionResult {
    bool refused = false;     // a service was busy, the library locked, or the save failed
    std::optional<Error> error; // why it was refused
    QStringList removed;      // the paths deleted
    QStringList failures;     // the paths that could not be deleted
    int compactedVersions = 0;
};

struct CompactionOptions {
    // Deletes one version's preview and thumbnails (null: the render engine's pictures,
    // nothing for an engine without them).
    std::function<void(const std::shared_ptr<MOVersion>& version)> compactVersion;
    // Runs on the main thread when the compaction has ended (or was refused or cancelled).
    std::function<void(const CompactionResult& result)> completion;
};

// Whether a compaction may start now: the library is open and unlocked, no background service
// works and no compaction runs.
bool canCompact(const LibraryDocument& document);

// Asks "Are you sure you want to compact the library?", then compacts.
void compactLibrary(LibraryDocument& document, CompactionOptions options = {});
// Compacts without asking.
void startCompaction(LibraryDocument& document, CompactionOptions options = {});

// The items of the package that no object names (the scan of a compaction). Any thread.
struct ReferencedUUIDs {
    QSet<QString> masters;
    QSet<QString> versions;
    QSet<QString> folders;
};
QStringList unreferencedItems(const QString& packagePath, const ReferencedUUIDs& referenced);

// ---- Stopping tasks ----

// Stops at once when "stopTasksAlertSuppression" is on; otherwise asks, with a suppression box
// that is kept whichever button ends the question. Null defaults: the standard ones.
void stopTasks(LibraryDocument& document, std::shared_ptr<UserDefaults> defaults = {});

// ---- Time stamps ----

// The date and time as the tag asks (0 short date, 1 short date and time, 2 medium time,
// 3 long date, 4 long date and time); empty for any other tag.
QString timeStampText(int tag, const QDateTime& when, const QLocale& locale = QLocale());
// Inserts timeStampText(tag, now) into the window's editable text, when there is one.
void insertTimeStamp(LibraryDocument& document, int tag, const QDateTime& now = QDateTime::currentDateTime(),
                     const QLocale& locale = QLocale());

// ---- Search field ----

// The search field's own action: the field's filter works elsewhere, so this does nothing.
void searchFieldChanged(LibraryDocument& document);

} // namespace actions
} // namespace nl::document
