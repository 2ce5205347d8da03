#pragma once

// The document's own commands that reach it from the library window: compacting the package,
// stopping the background tasks (after a question the user can turn off), inserting a time
// stamp into the text being edited, and the search field's action (which does nothing).
//
// Compaction removes what no object of the library names any more: folders "Masters/xx/<uuid>"
// and "Versions/xx/<uuid>" whose UUID is no master's or version's, and note files
// "Notes/xx/<uuid>.rtf" whose UUID is no version's or folder's; only names that are canonical
// UUID text count, so nothing else in the package is ever touched. Attachments that no folder and
// no version holds any more are deleted first, their embedded copies with them (a linked file
// stays where the user keeps it); when there were any, the undo history is cleared, since no step
// may link them again. Then every version's preview
// and thumbnails are deleted (they are written again when the version is next rendered) and
// empty folders of the package are removed. It is refused while a background service works
// (an import could be writing a master the library does not name yet), and it saves pending
// changes first, so that the store and the scan agree. No other object of the library changes.
// The file work (scan, deletions, pictures, empty folders) runs off the main thread -- on a
// background queue, or behind the window's progress sheet -- inside the package's coordinated
// writing; its failures go to the developer log and the rest goes on. It reports its progress
// (one unit per item and per version) and can be stopped between two files: what was deleted by
// then is gone, everything else stays, and the library stays whole, since only what no object
// names and pictures that are rendered again are ever deleted.
//
// Main thread, except CompactionWork::run.

#include "platform/Error.h"
#include "platform/Progress.h"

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
    bool refused = false;       // a service was busy, the library locked, or the save failed
    bool cancelled = false;     // not confirmed, or stopped between two files
    std::optional<Error> error; // why it was refused (Error::cancelled() when cancelled)
    QStringList removed;        // the paths deleted
    QStringList failures;       // the paths that could not be deleted
    int compactedVersions = 0;
};

class CompactionWork;

struct CompactionOptions {
    // Deletes the preview and thumbnails of the version with this UUID; runs where the file work
    // runs. Null: the picture files of its render folder, each inside the coordinated writing.
    std::function<void(const QString& versionUUID)> compactVersion;
    // Runs the prepared file work (work->run off the main thread, then work->finish on it). Null:
    // on a background queue, reporting to `progress`.
    std::function<void(const std::shared_ptr<CompactionWork>& work)> runWork;
    // Told the file work's units and checked for cancellation between files (null: none).
    std::shared_ptr<Progress> progress;
    // Runs on the main thread when the compaction has ended (or was refused or cancelled).
    std::function<void(const CompactionResult& result)> completion;
};

// The file work of one compaction, prepared on the main thread by startCompaction.
class CompactionWork : public std::enable_shared_from_this<CompactionWork> {
public:
    struct Prepared;
    explicit CompactionWork(std::unique_ptr<Prepared> prepared);
    ~CompactionWork();
    CompactionWork(const CompactionWork&) = delete;
    CompactionWork& operator=(const CompactionWork&) = delete;

    // Scans and deletes; any thread but the main one, once. Sets the progress's total once the
    // scan is done (one unit per unreferenced item and per version) and stops between two files
    // when the progress is cancelled.
    CompactionResult run(Progress* progress);
    // Ends the compaction on the main thread: the completion runs with the result. Work dropped
    // without finish ends as cancelled.
    void finish(const CompactionResult& result);

private:
    std::unique_ptr<Prepared> m_prepared;
    bool m_finished = false;
};

// Whether a compaction may start now: the library is open and unlocked, no background service
// works and no compaction runs.
bool canCompact(const LibraryDocument& document);

// Asks "Are you sure you want to compact the library?", then compacts.
void compactLibrary(LibraryDocument& document, CompactionOptions options = {});
// Compacts without asking: checks, saves and lists what the library names on the main thread,
// then runs the file work as the options say.
void startCompaction(LibraryDocument& document, CompactionOptions options = {});

// The items of the package that no object names (the scan of a compaction). Any thread.
struct ReferencedUUIDs {
    QSet<QString> masters;
    QSet<QString> versions;
    QSet<QString> folders;
};
QStringList unreferencedItems(const QString& packagePath, const ReferencedUUIDs& referenced);

// Deletes the preview, thumbnail, channel-thumbnail and layer-thumbnail files of one version of
// the library at packagePath, each inside the document's coordinated writing. Any thread.
void deleteVersionPictures(LibraryDocument& document, const QString& packagePath, const QString& versionUUID);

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
