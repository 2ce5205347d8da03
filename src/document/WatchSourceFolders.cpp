/*
 * Imports images that appear in watched source folders. Write events from the file monitor gather
 * as paths on m_queue, a delay started on the main thread bundles them, and a pass on m_queue then
 * adopts new subfolders and imports new files in a private context. The pass saves on the main
 * thread, where the stacks it touched are brought up to date. Files that fail to import are looked
 * at again by a second timer, which can start another pass. A folder's autoImportDate drives it
 * all: null means not watched, otherwise entries changed after it are new.
 */
#include "document/WatchSourceFolders.h"

#include "document/ImportService.h"
#include "document/ImportSupport.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileBookmark.h"
#include "foundation/system/NativeNames.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/ShellServices.h"
#include "model/StackJoin.h"
#include "platform/DeveloperLog.h"
#include "render/engine/RenderEngine.h"
#include "renderoptions/OptionKeys.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace nl::document {

namespace {

const char* const logCategory = "LibraryDocument";

QString tr(const char* text) {
    return QCoreApplication::translate("LibraryDocument", text);
}

constexpr std::int64_t nanosecondsPerMillisecond = 1'000'000;

void logTraversalError(const QString& path, const QString& reason) {
    devlog::error(devlog::Subsystem::Nightloom, logCategory,
                  QStringLiteral("Error while traversing watched source folder '%1': %2").arg(path, reason));
}

} // namespace

// File times come from the kernel's coarse clock, which can lag the precise one by a tick; a
// millisecond less keeps "later than" true for anything made from now on.
QDateTime watchDateNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Whole milliseconds, cut off and not rounded, then one less: 100 s and 7,999,999 ns give
    // 100007, and the date becomes 100006.
    const std::int64_t ms = std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / nanosecondsPerMillisecond;
    return QDateTime::fromMSecsSinceEpoch(ms - 1, Qt::UTC);
}

namespace {

// A date just before the entry's date added, so that the entry is new again after it.
QDateTime dateBefore(std::int64_t changedNanoseconds) {
    // The extra millisecond matters because isNewSince asks for strictly later. A change at
    // 5,000,000,000 ns gives 4999 ms, so the entry is new again; 5000 ms would compare equal and
    // hide it.
    return QDateTime::fromMSecsSinceEpoch(changedNanoseconds / nanosecondsPerMillisecond - 1, Qt::UTC);
}

// The new stack options of a stack a pass made.
QVariantMap newStackOptions(QVariantMap options) {
    // Replaces these three values if they are there and keeps the remaining options. The map is a
    // copy, so the caller's own options do not change.
    options.insert(renderoptions::key::stackEnable.name, true);
    options.insert(renderoptions::key::stackThreshold.name, 3.0);
    options.insert(renderoptions::key::stackType.name, 0);
    return options;
}

} // namespace

// Reads the entry itself and does not follow a link, so a symbolic link is neither a regular file
// nor a directory to the callers. The change time is used because the kernel sets it when a file
// is moved or copied in, while the modification time may be carried over from the original and
// look old.
std::optional<EntryStatus> entryStatus(const QString& path) {
    const QByteArray native = nativeName(path);
    struct statx st {};
    if (::statx(AT_FDCWD, native.constData(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_CTIME, &st) != 0)
        return std::nullopt;
    EntryStatus status;
    status.changedNanoseconds = std::int64_t(st.stx_ctime.tv_sec) * 1'000'000'000 + st.stx_ctime.tv_nsec;
    status.isRegularFile = S_ISREG(st.stx_mode);
    status.isDirectory = S_ISDIR(st.stx_mode);
    return status;
}

// Without a change time or a valid date the entry counts as new, so missing information leads to a
// look at it and not to a skipped file. Otherwise the change must be strictly later: for a date of
// 5 ms, 5,000,000 ns is old and 5,000,001 ns is new.
bool isNewSince(std::optional<std::int64_t> changedNanoseconds, const QDateTime& since) {
    if (!changedNanoseconds || !since.isValid())
        return true;
    return *changedNanoseconds > since.toMSecsSinceEpoch() * nanosecondsPerMillisecond;
}

// The state of one pass.
struct WatchSourceFolders::Pass {
    // A strong reference, so the document outlives the pass even if its window goes meanwhile.
    // runPass lets go of it before handing its own reference to the main thread.
    std::shared_ptr<LibraryDocument> document;
    std::shared_ptr<graph::Context> context;
    std::chrono::steady_clock::time_point start;
    std::uint64_t imported = 0;
    // Subfolders were adopted. This alone is reason to save the pass and restart the watches, even
    // when no image was imported.
    bool grew = false;
    // Holds UUIDs and not objects, because the objects belong to the private context and
    // finishPassOnMain looks them up again in the document's context.
    StackChanges stacks;
    std::optional<Error> error;
    bool saved = false;
};

// Starts no watch yet: the monitor's delegate is a weak reference to this object, which does not
// exist before construction has finished. initWatchSourceFolders sets it. Without a clock the
// system clock is used.
WatchSourceFolders::WatchSourceFolders(std::weak_ptr<LibraryDocument> document, dispatch::QueuePtr queue,
                                       std::shared_ptr<DocumentClock> clock, Options options)
    : m_document(std::move(document)), m_queue(std::move(queue)),
      m_clock(clock ? std::move(clock) : DocumentClock::system()), m_options(std::move(options)),
      m_monitor(NLFFileMonitor::create()) {}

WatchSourceFolders::~WatchSourceFolders() {
    m_monitor->unwatchAll();
}

// ---- Starting the watches ----

void WatchSourceFolders::initWatchSourceFolders() {
    if (m_stopped)
        return;
    const auto document = m_document.lock();
    const auto context = document ? document->managedObjectContext() : nullptr;
    if (!context)
        return;
    m_monitor->setDelegate(weak_from_this());
    auto folders = contextops::fetchObjectsForEntity<MOSourceFolder>(context);
    // Begins from nothing on each call, so folders that were switched off, moved or removed since
    // the last call lose their watch. The list is rebuilt from the library alone.
    m_monitor->unwatchAll();
    std::vector<std::pair<std::shared_ptr<MOSourceFolder>, Error>> refused;
    for (const auto& folder : folders) {
        if (!folder || folder->autoImportDate().isNull())
            continue;
        // A folder that is not there now, such as one on a disk that is not mounted, is passed
        // over but keeps its date. A later call that finds it again watches it and imports what
        // has changed since that date.
        const QUrl url = folder->resolveURL();
        if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isDir())
            continue;
        if (auto allowed = ImportService::checkSourceFolder(url.toLocalFile(), document->packagePath());
            !allowed) {
            refused.emplace_back(folder, allowed.error());
            continue;
        }
        m_monitor->watchURL(url);
    }
    if (!refused.empty()) {
        stopWatching(*document, refused);
        // The refused folders have to leave the list as well: in a locked library their dates are
        // not cleared, and the pass below would otherwise receive them.
        std::erase_if(folders, [&](const auto& folder) {
            return std::ranges::any_of(refused, [&](const auto& entry) { return entry.first == folder; });
        });
    }
    std::weak_ptr<LibraryDocument> weak = document;
    // Watches only report what happens from now on, so one pass runs at once to catch up with
    // files that arrived while nothing was watching. Its completion can run on m_queue, hence the
    // step to the main thread before the document is touched.
    autoImportSourceFolders(folders, [weak](Expected<std::uint64_t> imported) {
        if (!imported || *imported == 0)
            return;
        dispatch::Queue::main()->async([weak] {
            const auto document = weak.lock();
            if (document && !document->isClosing() && !document->isClosed())
                document->updateChangeCount(LibraryOwner::ChangeType::Done);
        });
    });
}

void WatchSourceFolders::stopWatching(
    LibraryDocument& document,
    const std::vector<std::pair<std::shared_ptr<MOSourceFolder>, Error>>& refused) {
    // Their watch ends in the library (a locked library only skips them), and the Console says so
    // once: what is no longer watched is not found again at the next start.
    if (!document.isLocked()) {
        // Done without undo registration, so that an undo by the user does not switch the refused
        // watch on again.
        contextops::disableUndoRegistrationUsingBlockAndWait(document.managedObjectContext(), [&] {
            for (const auto& [folder, error] : refused)
                folder->setAutoImportDate(QDateTime());
        });
        document.updateChangeCount(LibraryOwner::ChangeType::Done);
    }
    std::vector<const Error*> unsaid;
    // Remembers by UUID what was reported. A locked library keeps the dates, so the same folders
    // are refused at each restart of the watches and would be reported each time. The number in
    // the message counts only the new ones: of five refused with one already reported, it says
    // four.
    for (const auto& [folder, error] : refused)
        if (!m_refusalsSaid.contains(folder->uuid())) {
            m_refusalsSaid.insert(folder->uuid());
            unsaid.push_back(&error);
        }
    if (unsaid.empty())
        return;
    devlog::error(devlog::Subsystem::Nightloom, logCategory,
                  QStringLiteral("Stopped watching %1 source folder(s): %2")
                      .arg(unsaid.size())
                      .arg(unsaid.front()->localizedDescription()));
    if (unsaid.size() == 1)
        document.console()->warning(QStringLiteral("import"),
                                    QStringLiteral("Stopped watching a source folder. %@"),
                                    unsaid.front()->localizedDescription());
    else
        document.console()->warning(
            QStringLiteral("import"),
            QStringLiteral("Stopped watching %lu source folders that are libraries, lie "
                           "inside a library or hold this library. The first: %@"),
            static_cast<qulonglong>(unsaid.size()), unsaid.front()->localizedDescription());
}

void WatchSourceFolders::followMovedFolders() {
    const auto document = m_document.lock();
    const auto context = document ? document->managedObjectContext() : nullptr;
    if (!context || document->isLocked() || document->isClosing() || document->isClosed())
        return;
    bool moved = false;
    for (const auto& folder : contextops::fetchObjectsForEntity<MOSourceFolder>(context)) {
        if (!folder || folder->autoImportDate().isNull())
            continue;
        // resolveURL is called for its side effect: it may renew the stored bookmark when the
        // folder has moved. Comparing the bytes before and after tells whether it did. The call
        // stands on its own line so that it runs for each watched folder, also after a first move
        // was found.
        const QByteArray before = folder->bookmarkData();
        (void)folder->resolveURL();
        moved = moved || folder->bookmarkData() != before;
    }
    if (!moved)
        return;
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    document->post(events::DidUpdateFolder{}, document.get());
    // The monitor still watches the old places, so the watches are set up again from the renewed
    // bookmarks.
    initWatchSourceFolders();
}

void WatchSourceFolders::stop() {
    // Set before the rest, because blocks already queued and a running pass test it: the blocks
    // return early, and the pass ends between two files and does not save. Cancelling the timers
    // alone would not reach those.
    m_stopped = true;
    m_monitor->setDelegate({});
    m_monitor->unwatchAll();
    if (m_delay)
        m_delay->cancel();
    m_delay.reset();
    if (m_recheck)
        m_recheck->cancel();
    m_recheck.reset();
}

// ---- Collecting change events ----

void WatchSourceFolders::fileChange(const std::shared_ptr<NLFFileMonitor>&,
                                    const std::shared_ptr<FileWatchSource>&, std::uint64_t flags,
                                    const QString& path) {
    // The hook comes before the stop test, so it sees events that are then ignored.
    if (m_options.eventHook)
        m_options.eventHook(flags, path);
    if (m_stopped)
        return;
    // One event can carry both flags, so this branch does not return. The work moves to the main
    // thread because it reads and changes folders of the document's context.
    if (flags & FileWatchRename) {
        std::weak_ptr<WatchSourceFolders> weak = weak_from_this();
        dispatch::Queue::main()->async([weak] {
            if (const auto self = weak.lock(); self && !self->m_stopped)
                self->followMovedFolders();
        });
    }
    if (!(flags & FileWatchWrite))
        return;
    std::weak_ptr<WatchSourceFolders> weak = weak_from_this();
    m_queue->async([weak, path] {
        const auto self = weak.lock();
        if (!self || self->m_stopped || self->m_document.expired())
            return;
        // A set, so many writes in one folder leave one path. Only the first event arms the delay;
        // later ones join it without pushing it back, so a steady stream of files cannot postpone
        // the pass for ever. m_watchPaths and m_delayArmed have no lock and rely on m_queue
        // running one block at a time.
        self->m_watchPaths.insert(path);
        if (self->m_delayArmed)
            return;
        self->m_delayArmed = true;
        self->scheduleProcessing();
    });
}

void WatchSourceFolders::scheduleProcessing() {
    std::weak_ptr<WatchSourceFolders> weak = weak_from_this();
    // The timer handle is set on the main thread, and the timer's block goes back to m_queue,
    // where the paths are kept. Each step holds only a weak reference, so a waiting delay does not
    // keep this object alive.
    dispatch::Queue::main()->async([weak] {
        const auto self = weak.lock();
        if (!self || self->m_stopped)
            return;
        self->m_delay = self->m_clock->schedule(self->m_options.delay, [weak] {
            if (const auto alive = weak.lock())
                alive->m_queue->async([weak] {
                    if (const auto again = weak.lock())
                        again->processWatchPaths();
                });
        });
    });
}

void WatchSourceFolders::processWatchPaths() {
    const QSet<QString> paths = m_watchPaths;
    std::vector<graph::ObjectID> folderIDs;
    const auto document = m_stopped ? nullptr : m_document.lock();
    const auto context = document ? document->managedObjectContext() : nullptr;
    if (context) {
        // The monitor's paths and the library's may spell the same folder differently, for
        // instance through a link, so both are made canonical before they are compared. Paths that
        // match no source folder are dropped.
        QSet<QString> wanted;
        for (const QString& path : paths)
            wanted.insert(import::canonicalPath(path));
        for (const auto& [folderPath, folder] : MOSourceFolder::sourceFoldersDictionary(context))
            if (wanted.contains(import::canonicalPath(folderPath)))
                folderIDs.push_back(folder->objectID());
    }
    // Runs to its end before the set is cleared. Events that arrive meanwhile wait on the queue,
    // then insert their paths and arm a new delay.
    if (!folderIDs.empty())
        runPass(folderIDs, {});
    m_watchPaths.clear();
    // Reset even when no folder matched or the document is gone. Left set, it would keep later
    // events from scheduling a pass.
    m_delayArmed = false;
    if (document)
        dispatch::Queue::main()->async([document] {}); // the last reference goes on the main thread
}

// ---- Files refused ----

namespace {

// The file's size and modification time; none when it cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> fileSignature(const QString& path) {
    // Size and modification time together tell whether a file is still being written: two equal
    // readings, one recheck delay apart, are taken as finished.
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return std::pair{std::int64_t(status.st_size),
                     std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

} // namespace

void WatchSourceFolders::noteRefusals(const QString& folderPath, const std::vector<QString>& refused) {
    {
        std::lock_guard lock(m_refusedMutex);
        // Forgets files of this folder that were refused before but not this time, because they
        // were imported or have gone. Entries of other folders stay, since this pass over one
        // folder says nothing about them.
        std::erase_if(m_refused, [&](const auto& entry) {
            return entry.second.folderPath == folderPath &&
                   std::ranges::find(refused, entry.first) == refused.end();
        });
        for (const QString& path : refused) {
            const auto signature = fileSignature(path);
            if (!signature) {
                m_refused.erase(path);
                continue;
            }
            Refused& entry = m_refused[path];
            // A file gets one more try once it has stopped changing. Refused at 100 bytes, it is
            // noted; the recheck finds 100 bytes again, sets unchanged and starts a pass; refused
            // again with the same signature, it becomes broken and is not tried by rechecks until
            // it changes. A different signature starts over with a new entry, whose flags are back
            // at their defaults.
            const bool same =
                entry.size == signature->first && entry.modifiedNanoseconds == signature->second;
            if (same && entry.unchanged) {
                entry.broken = true;
                continue;
            }
            entry = Refused{folderPath, signature->first, signature->second};
        }
    }
    // Called after the block above has released the lock, because scheduleRecheck takes the same
    // mutex.
    scheduleRecheck();
}

void WatchSourceFolders::scheduleRecheck() {
    {
        std::lock_guard lock(m_refusedMutex);
        // One timer at a time, and none while no file is waiting. Broken files stay in the map and
        // keep the timer going, so that a later change to them is noticed.
        if (m_refused.empty() || m_recheckArmed || m_stopped)
            return;
        m_recheckArmed = true;
    }
    std::weak_ptr<WatchSourceFolders> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        const auto self = weak.lock();
        if (!self || self->m_stopped)
            return;
        self->m_recheck = self->m_clock->schedule(self->m_options.recheckDelay, [weak] {
            if (const auto alive = weak.lock())
                alive->m_queue->async([weak] {
                    if (const auto again = weak.lock())
                        again->recheckRefusedFiles();
                });
        });
    });
}

void WatchSourceFolders::recheckRefusedFiles() {
    QSet<QString> ready; // canonical folder paths
    {
        std::lock_guard lock(m_refusedMutex);
        // Cleared first, so that the pass below or the call at the end can arm the next timer.
        m_recheckArmed = false;
        for (auto it = m_refused.begin(); it != m_refused.end();) {
            Refused& entry = it->second;
            const auto signature = fileSignature(it->first);
            if (!signature) {
                it = m_refused.erase(it);
                continue;
            }
            // The file has changed since the last look: note the new signature, clear the flags
            // and wait another delay. Only a file that held still for a whole delay makes its
            // folder ready.
            if (entry.size != signature->first || entry.modifiedNanoseconds != signature->second) {
                entry = Refused{entry.folderPath, signature->first, signature->second};
            } else if (!entry.broken) {
                entry.unchanged = true;
                ready.insert(import::canonicalPath(entry.folderPath));
            }
            ++it;
        }
    }
    const auto document = m_stopped ? nullptr : m_document.lock();
    const auto context = document ? document->managedObjectContext() : nullptr;
    if (context && !ready.isEmpty()) {
        std::vector<graph::ObjectID> folderIDs;
        for (const auto& [folderPath, folder] : MOSourceFolder::sourceFoldersDictionary(context))
            if (ready.contains(import::canonicalPath(folderPath)))
                folderIDs.push_back(folder->objectID());
        // Runs outside the lock, because the pass reports its refusals through noteRefusals, which
        // takes it. The pass sees the file again because its refusal had moved the folder's date
        // back before the file's change.
        if (!folderIDs.empty())
            runPass(folderIDs, {});
    }
    if (document)
        dispatch::Queue::main()->async([document] {}); // the last reference goes on the main thread
    // If the pass has already armed the timer, this call does nothing.
    scheduleRecheck();
}

// ---- One pass ----

void WatchSourceFolders::autoImportSourceFolders(const Folders& folders, Completion completion) {
    // Only object IDs go to the queue: the folders belong to the caller's context, and the pass
    // fetches its own copies in a private one.
    std::vector<graph::ObjectID> ids;
    for (const auto& folder : folders)
        if (folder)
            ids.push_back(folder->objectID());
    std::weak_ptr<WatchSourceFolders> weak = weak_from_this();
    m_queue->async([weak, ids = std::move(ids), completion = std::move(completion)] {
        const auto self = weak.lock();
        // The completion still gets an answer when this object has gone before the block ran, so a
        // caller waiting for it does not hang.
        if (!self) {
            if (completion)
                completion(fail(Error::cancelled()));
            return;
        }
        self->runPass(ids, completion);
    });
}

void WatchSourceFolders::runPass(const std::vector<graph::ObjectID>& folderIDs,
                                 const Completion& completion) {
    const auto finish = [&](Expected<std::uint64_t> imported) {
        if (completion)
            completion(std::move(imported));
    };
    auto document = m_stopped ? nullptr : m_document.lock();
    const auto mainContext = document ? document->managedObjectContext() : nullptr;
    if (!mainContext) {
        finish(fail(Error::cancelled()));
        return;
    }
    Pass pass;
    pass.document = document;
    pass.start = std::chrono::steady_clock::now();
    pass.context = contextops::privateManagedObjectContext(mainContext);
    Folders folders;
    pass.context->performAndWait([&] {
        for (const auto& id : folderIDs)
            if (auto object = pass.context->existingObjectWithID(id))
                if (auto folder = std::dynamic_pointer_cast<MOSourceFolder>(*object))
                    folders.push_back(folder);
    });

    folders = expandAutoImportSourceFolders(folders, pass.context, pass.grew);
    for (const auto& folder : folders) {
        if (m_stopped)
            break;
        bool watched = false;
        // Folders given without a date are not watched and are left out. The ones just adopted
        // carry the date of the folder they were found in, so their files are imported in this
        // same pass.
        pass.context->performAndWait([&] { watched = !folder->autoImportDate().isNull(); });
        if (watched)
            pass.imported += autoImportSourceFolder(folder, pass.context, pass.stacks);
    }

    // Nothing worth saving: the private context goes, and with it the later dates the folders were
    // given. The next pass then starts from the stored dates again, which costs a repeated listing
    // but loses no file.
    if (pass.imported == 0 && !pass.grew) {
        pass.context.reset();
        dispatch::Queue::main()->async([document = std::move(document)] {});
        finish(0);
        return;
    }

    // The save, on the main thread, unless the document began closing meanwhile.
    bool closing = false;
    contextops::disableUndoRegistrationUsingBlockAndWait(mainContext, [&] {
        // Tested here on the main thread and not earlier, because the document may have begun to
        // close while the files were imported. The queue waits for this block, so main-thread code
        // must not wait for m_queue at the same time, or both would stand still.
        if (m_stopped || document->isClosing() || document->isClosed()) {
            closing = true;
            return;
        }
        Expected<void> saved;
        pass.context->performAndWait([&] { saved = pass.context->save(); });
        if (!saved) {
            pass.error = saved.error();
            return;
        }
        pass.saved = true;
        // Comes before finishPassOnMain, which looks up the saved stacks and versions by UUID in
        // this context.
        mainContext->processPendingChanges();
        finishPassOnMain(pass);
    });
    pass.context.reset();
    const std::uint64_t imported = pass.imported;
    std::optional<Error> error = pass.error;
    // Drops the pass's reference here, so that the one moved into the next block is the last this
    // method holds.
    pass.document.reset();
    dispatch::Queue::main()->async([document = std::move(document)] {});
    // Closing is reported as cancelled and nothing of the pass is stored. The folders' dates stay
    // as they were, so the same files are new again when the library is next opened.
    if (closing) {
        finish(fail(Error::cancelled()));
        return;
    }
    if (error) {
        devlog::error(devlog::Subsystem::Nightloom, logCategory,
                      QStringLiteral("Error while saving auto imported versions: %1")
                          .arg(error->localizedDescription()));
        finish(fail(*error));
        return;
    }
    finish(imported);
}

void WatchSourceFolders::finishPassOnMain(Pass& pass) {
    auto& document = *pass.document;
    const auto mainContext = document.managedObjectContext();
    // Measured from the start of the pass, so it includes the wait for the main thread.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass.start).count();
    document.console()->log(QStringLiteral("import"),
                            QStringLiteral("Automatically imported %lu image(s) [%.0f ms]"),
                            static_cast<qulonglong>(pass.imported), ms);
    document.analytics()->track(QStringLiteral("File"), QStringLiteral("Auto Import Source Folder Images"),
                                std::int64_t(pass.imported));
    document.updateChangeCount(LibraryOwner::ChangeType::Done);

    // The stacks the pass made or added to, now that their models are in the document's context.
    // The versions that joined a stack take its pick and its members' settings, so that the stack
    // is made of them aligned as its other members are.
    const auto model = document.renderEngine();
    // Saving and syncing need the full engine. With another kind of model, stacks are still joined
    // and options set, but those two steps are left out.
    const auto engine = std::dynamic_pointer_cast<render::RenderEngine>(model);
    const qint64 stackType = import::stackTypePreference(document.preferences().get());
    if (model)
        for (const auto& [stackUUID, joined] : pass.stacks.joined)
            if (const auto stack = MOStack::stackWithUUID(stackUUID, mainContext))
                stack_join::joinStack(*model, stack, MOVersion::versionsWithUUIDs(joined, mainContext),
                                      stackType, nullptr, document.console());
    // Stacks made by this pass get their stack options after their members have joined, on top of
    // the options the model already holds for them. The result of the save is not looked at.
    for (const QString& uuid : pass.stacks.newStackVersions)
        if (const auto version = MOVersion::versionWithUUID(uuid, mainContext); version && model) {
            model->sync(version, newStackOptions(model->renderOptions(version)));
            if (engine)
                engine->save(version, [](const Expected<void>&) {});
        }
    // Stacks that existed before keep their options and are only synced, now that they have new
    // members.
    if (engine)
        for (const QString& uuid : pass.stacks.joinedStackVersions)
            if (const auto version = MOVersion::versionWithUUID(uuid, mainContext))
                engine->sync(version);

    const QString body = pass.imported == 1
                             ? tr("%1 image has been automatically imported").arg(pass.imported)
                             : tr("%1 images have been automatically imported").arg(pass.imported);
    PostUserNotification(QStringLiteral("LibraryDocument"), tr("Auto Import"), body);
    document.post(events::DidUpdateFolder{}, &document);
    // Adopted subfolders are in the library now but have no watch yet. The restart runs another
    // pass, which ends the chain: it finds them among the known paths and does not adopt them
    // again.
    if (pass.grew)
        initWatchSourceFolders();
}

bool WatchSourceFolders::mayWatch(const QString& folderPath) const {
    // The same rule initWatchSourceFolders applies, asked again in each pass because a folder may
    // have become part of a library since. Without a document the answer is no.
    const auto document = m_document.lock();
    return document && ImportService::checkSourceFolder(folderPath, document->packagePath()).has_value();
}

// ---- New subfolders ----

WatchSourceFolders::Folders WatchSourceFolders::expandAutoImportSourceFolders(
    const Folders& folders, const std::shared_ptr<graph::Context>& context, bool& grew) {
    Folders result = folders;
    grew = false;
    // Holds all source folders of the library, watched or not, so a subfolder the user already
    // added and left unwatched is not adopted a second time.
    std::set<QString> known;
    for (const auto& [path, folder] : MOSourceFolder::sourceFoldersDictionary(context))
        known.insert(import::canonicalPath(path));
    for (const auto& folder : folders) {
        QDateTime since;
        QUrl url;
        QString albumUUID, stackUUID, folderUUID;
        std::int16_t options = 0;
        // Model values are read inside the context's block and the disk is searched outside it, so
        // a slow folder tree does not hold up the context.
        context->performAndWait([&] {
            since = folder->autoImportDate();
            if (since.isNull())
                return;
            url = folder->resolveURL();
            albumUUID = folder->autoImportAlbumUUID();
            stackUUID = folder->autoImportStackUUID();
            folderUUID = folder->autoImportFolderUUID();
            options = folder->options();
        });
        if (since.isNull() || !url.isLocalFile() || !QFileInfo(url.toLocalFile()).isDir() ||
            !mayWatch(url.toLocalFile()))
            continue;
        SecurityScopedAccess access(url);
        for (const QString& path : newFoldersInSourceFolder(url.toLocalFile(), since, known)) {
            const QUrl folderURL = QUrl::fromLocalFile(path);
            auto bookmark = MOSourceFolder::bookmarkDataForURL(folderURL);
            if (!bookmark) {
                devlog::error(devlog::Subsystem::Nightloom, logCategory,
                              QStringLiteral("Error while creating source folder '%1': %2")
                                  .arg(path, bookmark.error().localizedDescription()));
                continue;
            }
            std::shared_ptr<MOSourceFolder> made;
            context->performAndWait([&] {
                made = contextops::newObject<MOSourceFolder>(context);
                if (!made)
                    return;
                made->setBookmarkData(*bookmark);
                // Takes the date of the folder above and not the present time. The files that came
                // along with the new subfolder are later than that date; with the present time
                // they would count as old and never be imported.
                made->setAutoImportDate(since);
                made->setAutoImportAlbumUUID(albumUUID);
                made->setAutoImportStackUUID(stackUUID);
                made->setAutoImportFolderUUID(folderUUID);
                made->setOptions(options);
                // Without this option, or when no album can be made, the new folder keeps the
                // settings copied above, so its images go to the same album as those of the folder
                // it was found in.
                if (!(options & 2))
                    return;
                const auto album = MOAlbum::albumWithManagedObjectContext(context);
                if (!album)
                    return;
                album->setFolderState(1);
                album->setParent(folderUUID.isEmpty() ? nullptr
                                                      : MOFolder::folderWithUUID(folderUUID, context));
                album->setName(album->uniqueNameWithPrefix(QFileInfo(path).fileName()));
                // The new album receives the images and is also the parent for albums of
                // subfolders later found through this folder. The stack is cleared because the
                // copied one belongs to the other album; the first import then finds or makes one
                // here.
                made->setAutoImportAlbumUUID(album->uuid());
                made->setAutoImportFolderUUID(album->uuid());
                made->setAutoImportStackUUID(QString());
            });
            if (!made)
                continue;
            // If two watched folders overlap, the second one meets this path again and must not
            // adopt it twice. The path is already canonical, being built from a canonical parent
            // without following links.
            known.insert(path);
            result.push_back(made);
        }
    }
    grew = result.size() > folders.size();
    return result;
}

std::vector<QString>
WatchSourceFolders::newFoldersInSourceFolder(const QString& folderPath, const QDateTime& since,
                                             const std::set<QString>& sourceFolderPaths) {
    std::vector<QString> result;
    // Depth first without following links, so every folder is seen once and loops end.
    std::vector<QString> pending{import::canonicalPath(folderPath)};
    // pending is a stack of folders still to be listed. One that cannot be read is logged and left
    // out, and the search goes on with the others.
    while (!pending.empty()) {
        const QString parent = pending.back();
        pending.pop_back();
        const auto names = import::entryNames(parent);
        if (!names) {
            logTraversalError(parent, QStringLiteral("The folder cannot be read."));
            continue;
        }
        for (const QString& name : *names) {
            const QString path = parent + QLatin1Char('/') + name;
            if (ImportService::isHidden(path))
                continue;
            const auto status = entryStatus(path);
            if (!status) {
                logTraversalError(path, QString::fromLocal8Bit(std::strerror(errno)));
                continue;
            }
            // Packages are not entered, so nothing inside them becomes a source folder. Links fail
            // the directory test, as entryStatus does not follow them.
            if (!status->isDirectory || ImportService::isPackage(path))
                continue;
            // A directory's change time also moves when an entry is added to it, so an older
            // subfolder that has just received a file counts as new too.
            if (isNewSince(status->changedNanoseconds, since) && !sourceFolderPaths.contains(path))
                result.push_back(path);
            // Old and already known folders are searched as well, because a new one may lie deeper
            // inside them.
            pending.push_back(path);
        }
    }
    // Gives an order that does not depend on how the disk lists its entries, and puts a folder
    // before those inside it: "/a/b" comes before "/a/b/c".
    std::sort(result.begin(), result.end());
    return result;
}

// ---- New files ----

std::vector<WatchSourceFolders::NewFile>
WatchSourceFolders::newFilesInSourceFolder(const QString& folderPath, const QDateTime& since,
                                           const std::set<QString>& masterPaths) {
    std::vector<NewFile> result;
    // Looks only at the folder's own entries. Files in subfolders are found through the source
    // folders made for them.
    const QString folder = import::canonicalPath(folderPath);
    // Every name the folder holds, also those that are not UTF-8.
    const auto names = import::entryNames(folder);
    if (!names)
        return result;
    for (const QString& name : *names) {
        const QString path = folder + QLatin1Char('/') + name;
        if (ImportService::isHidden(path))
            continue;
        const auto status = entryStatus(path);
        if (!status) {
            logTraversalError(path, QString::fromLocal8Bit(std::strerror(errno)));
            continue;
        }
        if (!status->isRegularFile || !isNewSince(status->changedNanoseconds, since))
            continue;
        // Leaves out files the library already has in this folder. This matters after a refusal,
        // when the date moves back and files imported earlier look new again.
        if (masterPaths.contains(path) || !ImportService::isImportableImageFile(path))
            continue;
        // The change time goes along, because a refused file moves the folder's date back to just
        // before it.
        result.push_back({path, status->changedNanoseconds});
    }
    return result;
}

// ---- Importing one folder ----

std::uint64_t WatchSourceFolders::autoImportSourceFolder(const std::shared_ptr<MOSourceFolder>& folder,
                                                         const std::shared_ptr<graph::Context>& context,
                                                         StackChanges& stacks) {
    const auto document = m_document.lock();
    const auto importService = document ? document->libraryImportService() : nullptr;
    QUrl url;
    QDateTime since;
    QString name, albumUUID, stackUUID;
    std::int16_t options = 0;
    std::set<QString> masterPaths;
    // Masters whose files were not found, by file name: their recorded size and time.
    std::map<QString, std::pair<std::int64_t, QDateTime>> missing;
    context->performAndWait([&] {
        url = folder->resolveURL();
        since = folder->autoImportDate();
        name = folder->name();
        albumUUID = folder->autoImportAlbumUUID();
        stackUUID = folder->autoImportStackUUID();
        options = folder->options();
        // Masters whose file still resolves are compared by path. For the others only the last
        // known file name is left, taken from the bookmark, with size and time to tell them from a
        // different file of that name. Of two with the same name the later one is kept.
        for (const auto& master : folder->masters()) {
            const auto file = master ? master->file() : nullptr;
            const QUrl fileURL = file ? file->resolveURL() : QUrl();
            if (fileURL.isLocalFile())
                masterPaths.insert(import::canonicalPath(fileURL.toLocalFile()));
            else if (file)
                if (const auto bookmark = FileBookmark::fromData(file->bookmarkData()))
                    missing[QFileInfo(bookmark->path()).fileName()] = {file->fileSize(),
                                                                       file->fileModifiedDate()};
        }
    });
    // Leaving here keeps the folder's date unchanged, so a folder that is away for a while misses
    // nothing.
    if (!importService || !url.isLocalFile() || !QFileInfo(url.toLocalFile()).isDir() ||
        !mayWatch(url.toLocalFile()))
        return 0;
    SecurityScopedAccess access(url);

    // The new date is when the listing began: what arrives from now on is new for the next pass.
    QDateTime nextDate = watchDateNow();
    auto files = newFilesInSourceFolder(url.toLocalFile(), since, masterPaths);
    // A file of the folder that is in the library already under its name, with its size and time,
    // is that master's file even where its record no longer leads to it: not imported twice.
    std::erase_if(files, [&](const NewFile& file) {
        // Name, size and time must all agree. A new frame that reuses the name of a lost file but
        // differs in size is imported as a file of its own.
        const auto found = missing.find(QFileInfo(file.path).fileName());
        if (found == missing.end())
            return false;
        const auto attributes = modelFileAttributes(file.path);
        return attributes && attributes->size == found->second.first &&
               attributes->modified == found->second.second;
    });

    std::shared_ptr<MOAlbum> album;
    std::shared_ptr<MOStack> stack;
    context->performAndWait([&] {
        // A UUID that leads to a plain folder gives null here, because only an album can take
        // versions; the images are then imported without one.
        album = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(albumUUID, context));
        if (!(options & 1))
            return;
        // A stack in the Trash (its stack version there with its members) takes no new frames:
        // they would lie there unseen.
        const auto trashed = [](const MOStack& candidate) {
            const auto stackVersion = candidate.stackVersion();
            return stackVersion && stackVersion->versionState() == 16;
        };
        // The stack used last time is preferred, since its UUID still fits after a rename. It must
        // still be in the chosen album and not in the Trash. Otherwise the first stack there whose
        // stack version bears the folder's name is taken, and if there is none a new one is made
        // below.
        if (auto stored = MOStack::stackWithUUID(stackUUID, context);
            stored && stored->album() == album && !trashed(*stored)) {
            stack = stored;
            return;
        }
        const auto candidates =
            album ? album->stacks()
                  : contextops::fetchObjectsForEntity<MOStack>(context, QStringLiteral("album == nil"));
        for (const auto& candidate : candidates) {
            const auto stackVersion = candidate ? candidate->stackVersion() : nullptr;
            if (stackVersion && stackVersion->name() == name && !trashed(*candidate)) {
                stack = candidate;
                break;
            }
        }
    });

    VersionSet versions;
    std::vector<QString> refused;
    for (const auto& file : files) {
        // The files not reached are not lost, although nextDate lies after them: once stopped,
        // runPass does not save, and the date goes with the private context.
        if (m_stopped)
            break;
        if (m_options.fileHook)
            m_options.fileHook(file.path);
        auto version = importService->importImage(context, QUrl::fromLocalFile(file.path), folder);
        // Example: the listing began at 9000 ms and a refused file changed at 5000 ms, so nextDate
        // becomes 4999 ms. With several refusals the earliest counts.
        if (!version) {
            // Most likely still being written: the next pass looks at it again, and so does a
            // look once it has stopped changing.
            nextDate = std::min(nextDate, dateBefore(file.changedNanoseconds));
            refused.push_back(file.path);
            continue;
        }
        // A null version without an error is neither counted nor noted as refused, so it does not
        // hold the date back.
        if (*version)
            versions.insert(*version);
    }
    // After a stop the list is incomplete, and noteRefusals would take the files not reached for
    // settled ones and forget them.
    if (!m_stopped)
        noteRefusals(url.toLocalFile(), refused);

    context->performAndWait([&] {
        // Set even when nothing was imported, but it lasts only if the pass as a whole is saved.
        folder->setAutoImportDate(nextDate);
        if (versions.empty())
            return;
        if (album)
            album->moveVersions(versions, false);
        if (!(options & 1))
            return;
        if (!stack) {
            const auto made = MOStack::stack(versions, album, context);
            const auto stackVersion = made ? made->stackVersion() : nullptr;
            if (stackVersion) {
                stackVersion->setName(name);
                stacks.newStackVersions << stackVersion->uuid();
            }
            // The files of later passes join this stack, whatever it is named by then.
            if (made) {
                // The joined versions are recorded for a new stack too, so finishPassOnMain treats
                // its members like those added to an older one. unite gathers them under one key
                // when several folders feed the same stack in one pass.
                folder->setAutoImportStackUUID(made->uuid());
                stacks.joined[made->uuid()].unite(MOVersion::uuidsFromVersions(versions));
            }
        } else {
            // Stored also when the stack was found by its name, so that from now on it is found by
            // its UUID.
            folder->setAutoImportStackUUID(stack->uuid());
            album_counters::moveStackVersions(stack, versions, false);
            if (const auto stackVersion = stack->stackVersion())
                stacks.joinedStackVersions << stackVersion->uuid();
            stacks.joined[stack->uuid()].unite(MOVersion::uuidsFromVersions(versions));
        }
    });
    return versions.size();
}

} // namespace nl::document
