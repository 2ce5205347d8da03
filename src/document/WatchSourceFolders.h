#pragma once

// Watched source folders of one library: new image files that appear in a watched source folder
// are imported into the folder's album (and stack, when asked), and new subfolders become watched
// source folders themselves.
//
// A source folder is watched while it has an autoImportDate. Entries added to it after that date
// are new; on Linux the "date added" of an entry is its status-change time (statx), which a copy
// or a move into the folder sets. Writes inside a file also move that time on, so a file still
// being copied stays new until the copy ends.
//
// Passes. One pass takes a set of source folders into its own work context (a private child of
// the document's context), makes source folders for new subfolders, imports the new files of
// every watched folder and saves the work context once, on the main thread with undo
// registration off; it ends with a console line, a usage event and a local notification. Every
// pass runs on the document's serial watch queue and holds it until it has ended, whoever started
// it (an event, initWatchSourceFolders, an import's end), so two passes never overlap and never
// import one file twice.
//
// Dates. A folder's new autoImportDate is the time its listing began, so files that arrive while
// a pass imports are new for the next one. A file that is listed but cannot be read (still being
// written) holds the date back to just before its own date added: the next pass tries it again.
//
// Files refused. Writing the rest of a file adds no entry, so no event starts that next pass: a
// file a pass refused is looked at again (its size and modification time) every recheckDelay on
// the document's clock. Once it has stopped changing between two looks, its folder gets a pass.
// A file refused again while it had not changed is broken, not being written: it gets no further
// pass until it changes again (it is still looked at, which costs one status read). A file that is
// imported or gone is no longer looked at.
//
// Events. The file monitor reports on the main queue; an event that added, removed or moved an
// entry of a watched folder is moved to the watch queue, where the folder's path is collected and
// the first event arms one delay (10 s, on the document's clock). When it ends, the collected
// folders get one pass; events that arrive meanwhile wait on the watch queue and arm a new delay.
//
// Closing. stop() (main thread, from the document's close) ends the watches, drops an armed delay
// and makes every later or running pass end without saving; a running pass checks that flag on
// the main thread right before its save. The document's close then waits off the main thread
// until the watch queue has drained before it closes the store.
//
// Residue of the status-change time: changing only an entry's status (chmod, a new link) makes it
// look new again. Files already imported from the folder and folders that already are source
// folders are never taken twice, but an old file that was never imported (or an old subfolder that
// was never a source folder) is taken after such a change.
//
// Threads: initWatchSourceFolders, fileChange and stop on the main thread; autoImportSourceFolders
// from any thread; the scanning functions on any thread.

#include "document/DocumentClock.h"
#include "foundation/system/NLFFileMonitor.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QUrl>

namespace nl::document {

class LibraryDocument;

// The status-change time of the item at the path in nanoseconds since the epoch, links not
// followed; with the item's kind. None when the item cannot be read.
struct EntryStatus {
    std::int64_t changedNanoseconds = 0;
    bool isRegularFile = false;
    bool isDirectory = false;
};
std::optional<EntryStatus> entryStatus(const QString& path);
// An entry whose date added is later than the date is new; a missing date (either) makes it new.
bool isNewSince(std::optional<std::int64_t> changedNanoseconds, const QDateTime& since);
// Now, as a watch date: entries made from this moment on are new against it (file times come from
// the kernel's coarse clock, which can lag the precise one by a tick).
QDateTime watchDateNow();

class WatchSourceFolders final : public NLFFileMonitorDelegate,
                                 public std::enable_shared_from_this<WatchSourceFolders> {
public:
    // The number of files a pass imported and saved, or why it saved nothing (Error::cancelled()
    // when the watches or the document closed first).
    using Completion = std::function<void(Expected<std::uint64_t> imported)>;
    using Folders = std::vector<std::shared_ptr<MOSourceFolder>>;

    struct Options {
        std::chrono::milliseconds delay{10000}; // the quiet period before a pass
        // Between two looks at a file a pass refused (see Files refused).
        std::chrono::milliseconds recheckDelay{5000};
        // Called on the pass's thread before each new file is imported (tests add files or wait).
        std::function<void(const QString& path)> fileHook;
        // Called on the main thread with every change the monitor reports, before it is looked
        // at (tests wait for changes to have arrived).
        std::function<void(std::uint64_t flags, const QString& path)> eventHook;
    };

    // A new file of a folder, with its date added.
    struct NewFile {
        QString path;
        std::int64_t changedNanoseconds = 0;
        bool operator<(const NewFile& other) const { return path < other.path; }
    };

    WatchSourceFolders(std::weak_ptr<LibraryDocument> document, dispatch::QueuePtr queue,
                       std::shared_ptr<DocumentClock> clock, Options options);
    ~WatchSourceFolders() override;

    // Rebuilds the watches from the source folders of the document's context and queues a pass
    // over all of them; marks the document changed when it imported anything. Main thread.
    void initWatchSourceFolders();
    // NLFFileMonitorDelegate (main queue). A watched folder renamed or moved is followed at once
    // (followMovedFolders); a change of its entries starts the quiet period before a pass.
    void fileChange(const std::shared_ptr<NLFFileMonitor>& monitor,
                    const std::shared_ptr<FileWatchSource>& source, std::uint64_t flags,
                    const QString& path) override;
    // Queues one pass over the folders (of any context) on the watch queue and returns at once;
    // the completion runs on the watch queue when the pass has ended.
    void autoImportSourceFolders(const Folders& folders, Completion completion);

    // Resolves every watched folder in the document's context: one found elsewhere stores its new
    // place and takes its masters along (MOSourceFolder::resolveURL); then the document is marked
    // changed, the browser told, and the watches rebuilt. Main thread.
    void followMovedFolders();

    // Ends the watches and every pass to come; a running pass ends without saving. Main thread.
    void stop();
    bool isStopped() const { return m_stopped.load(); }

    // ---- The parts of a pass (any thread; the folders belong to `context`) ----
    // The folders extended by new source folders for their new subfolders; `grew` says whether
    // any was made.
    Folders expandAutoImportSourceFolders(const Folders& folders,
                                          const std::shared_ptr<graph::Context>& context, bool& grew);
    // What passes did to stacks (UUIDs): the stack versions of the stacks made and of those added
    // to, and for each stack (by its UUID) the versions that joined it, every member of a new one.
    struct StackChanges {
        QStringList newStackVersions;
        QStringList joinedStackVersions;
        std::map<QString, QSet<QString>> joined;
    };
    // Imports the new files of one watched folder; answers how many versions were made.
    std::uint64_t autoImportSourceFolder(const std::shared_ptr<MOSourceFolder>& folder,
                                         const std::shared_ptr<graph::Context>& context,
                                         StackChanges& stacks);
    // Folders at any depth below the folder (hidden items and package contents left out) that
    // are new since the date and are not source folders (canonical paths in `sourceFolderPaths`).
    static std::vector<QString> newFoldersInSourceFolder(const QString& folderPath, const QDateTime& since,
                                                         const std::set<QString>& sourceFolderPaths);
    // The folder's own regular image files that are new since the date and are not among the
    // masters' files (canonical paths).
    static std::vector<NewFile> newFilesInSourceFolder(const QString& folderPath, const QDateTime& since,
                                                       const std::set<QString>& masterPaths);

    const std::shared_ptr<NLFFileMonitor>& fileMonitor() const { return m_monitor; }
    const dispatch::QueuePtr& queue() const { return m_queue; }

private:
    struct Pass;
    void scheduleProcessing();
    void processWatchPaths();
    // One pass, run to its end on the calling thread (the watch queue).
    void runPass(const std::vector<graph::ObjectID>& folderIDs, const Completion& completion);
    void finishPassOnMain(Pass& pass);
    // Ends the watch of folders that may not be source folders of the library
    // (ImportService::checkSourceFolder) and says so on the console, once per folder. Main thread.
    void stopWatching(LibraryDocument& document,
                      const std::vector<std::pair<std::shared_ptr<MOSourceFolder>, Error>>& refused);
    // Whether a pass may read the folder (ImportService::checkSourceFolder). Any thread.
    bool mayWatch(const QString& folderPath) const;
    // After a pass over the folder: the files it refused are looked at again, those it did not
    // are forgotten. Any thread.
    void noteRefusals(const QString& folderPath, const std::vector<QString>& refused);
    // Arms the next look at the refused files, when there are any and none is armed. Any thread.
    void scheduleRecheck();
    // The look itself, on the watch queue: a pass over the folders of files that stopped changing.
    void recheckRefusedFiles();

    const std::weak_ptr<LibraryDocument> m_document;
    const dispatch::QueuePtr m_queue;
    const std::shared_ptr<DocumentClock> m_clock;
    const Options m_options;
    const std::shared_ptr<NLFFileMonitor> m_monitor;
    std::atomic<bool> m_stopped{false};
    // Watch queue only.
    QSet<QString> m_watchPaths;
    bool m_delayArmed = false;
    // A file a pass refused, as it was at the last look.
    struct Refused {
        QString folderPath;
        std::int64_t size = -1;
        std::int64_t modifiedNanoseconds = 0;
        bool unchanged = false; // the last look found it as the one before
        bool broken = false;    // refused again while unchanged
    };
    std::mutex m_refusedMutex;
    std::map<QString, Refused> m_refused; // by the file's path
    bool m_recheckArmed = false;
    // Main thread only.
    std::shared_ptr<ScheduledBlock> m_delay;
    std::shared_ptr<ScheduledBlock> m_recheck;
    QSet<QString> m_refusalsSaid; // UUIDs of the folders whose watch was ended and said so
};

} // namespace nl::document
