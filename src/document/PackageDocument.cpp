/*
 * Keeps a library package open as a document: takes its lock, opens its store, tracks edits and
 * writes them back. Opening builds a plain result first, which is then adopted on the main thread,
 * where a context and a change observer are attached. Edits reported by that observer mark the
 * document edited and start timers; an autosave takes a snapshot on the main thread, writes it on
 * a serial queue and returns to the main thread to settle the outcome. Explicit saves, reverts and
 * closing settle an autosave under way before they touch the context. Lock flags decide whether a
 * save is attempted.
 */
#include "document/PackageDocument.h"

#include "document/LibraryPackage.h"
#include "document/PackageSweep.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/PendingFileRemovals.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "platform/FollowedFolder.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Model.h"

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>
#include <QUuid>

namespace nl::document {
namespace {

const char* const packageLogCategory = "LibraryDocument";

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, packageLogCategory, message);
}

// One error serves the different kinds of lock, so its advice names both remedies: unlocking the
// library and closing the other program.
Error lockedError(const QString& name) {
    return Error::cocoa(
        Error::fileWriteUnknown, QStringLiteral("The library “%1” is locked.").arg(name),
        QStringLiteral("Unlock the library, or close it in the other program that has it open."));
}

// Asks for permissions only and writes nothing; a path that does not exist counts as not writable.
bool isWritable(const QString& path) {
    return QFileInfo(path).isWritable();
}

} // namespace

// The host is named only when it differs from this machine. With process 4711 on host "attic" and
// no application name, the text is "Another program (process 4711 on attic)"; on this machine it
// is "Another program (process 4711)". Without a valid process number the name stands alone.
QString PackageDocument::LockHolder::description() const {
    const QString application =
        applicationName.isEmpty() ? QStringLiteral("Another program") : applicationName;
    if (pid <= 0)
        return application;
    if (hostName.isEmpty() || hostName == QSysInfo::machineHostName())
        return QStringLiteral("%1 (process %2)").arg(application).arg(pid);
    return QStringLiteral("%1 (process %2 on %3)").arg(application).arg(pid).arg(hostName);
}

// Turns the store's failure class into a sentence for the user. What falls under no known class
// keeps the error's own description.
QString PackageDocument::saveFailureReason(const Error& error) {
    using Failure = graph::GraphError::WriteFailure;
    switch (graph::GraphError::writeFailure(error)) {
    case Failure::diskFull:
        return QStringLiteral("The disk is full.");
    case Failure::noPermission:
        return QStringLiteral("Permission to write the library’s files was denied.");
    case Failure::readOnly:
        return QStringLiteral("The library’s files cannot be written: the disk or folder is read-only.");
    case Failure::ioError:
        return QStringLiteral("The disk reported an error while the library was being written.");
    case Failure::busy:
        return QStringLiteral("Another program is using the library’s store.");
    case Failure::damaged:
        return QStringLiteral("The library’s store is damaged.");
    case Failure::other:
        break;
    }
    return error.localizedDescription();
}

// The queue is serial, which the rest of the class relies on: an empty block run with sync returns
// only after the writes queued before it have ended.
PackageDocument::PackageDocument(Options options)
    : m_options(std::move(options)),
      m_storeQueue(
          dispatch::Queue::serial(QStringLiteral("LibraryDocument (store)"), dispatch::QoS::UserInitiated)) {
    if (!m_options.clock)
        m_options.clock = DocumentClock::system();
    // The version must be filled in before the first save, since prepareSave compares it with the
    // store's creator version and stamps it there.
    if (m_options.shortVersion.isEmpty())
        m_options.shortVersion =
            ApplicationInfo::objectForInfoDictionaryKey(ApplicationInfo::shortVersionKey).toString();
}

// Saves no pending edits; closePackage does that. The completion an autosave posts to the main
// queue holds only a weak pointer, so it does nothing once the document is gone.
PackageDocument::~PackageDocument() {
    // An autosave under way holds the store and the snapshot it writes: let it finish first.
    if (m_backgroundSave)
        m_storeQueue->sync([] {});
    if (m_store)
        m_store->close();
}

// Uses no state of a document, so saveAs can open the copy while the old package is still in use.
// Nothing takes effect until adoptPackage receives the result. On a failing return the local
// result goes away and with it the lock, because QLockFile unlocks when destroyed.
Expected<PackageDocument::OpenedPackage>
PackageDocument::openPackage(const QString& path, const storeversions::OpeningOptions& opening) {
    OpenedPackage opened;
    opened.path = QFileInfo(path).absoluteFilePath();
    const QString store = package::storePath(opened.path);
    if (!QFileInfo(opened.path).isDir() || !QFileInfo(store).isFile())
        return fail(Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("“%1” is not a library.").arg(QFileInfo(path).fileName())));
    const QString storeFolder = QFileInfo(store).absolutePath();
    // The folder must be writable as well as the store file: SQLite creates its journal or log
    // files beside the store.
    opened.readOnly = !isWritable(storeFolder) || !isWritable(store);
    // A lock file left by a process that is gone: the last session ended without closing.
    bool leftByADeadSession = false;
    opened.folder = std::make_shared<FollowedFolder>(opened.path);
    if (!opened.readOnly) {
        // Has to be asked before tryLock, which creates this very file. The file alone proves
        // nothing, as a running process may own it; only together with a lock obtained below does
        // it mean a dead session.
        leftByADeadSession = QFileInfo::exists(package::lockFilePath(opened.path));
        // Named through the held folder: unlocking removes it wherever the package went meanwhile.
        auto lock = std::make_shared<QLockFile>(package::lockFilePath(opened.folder->heldPath()));
        // Stale only when the process that made it is gone, however long it has been held.
        lock->setStaleLockTime(0);
        // A timeout of 0 means no waiting: a lock held elsewhere is reported at once.
        if (lock->tryLock(0))
            opened.lock = std::move(lock);
        else if (lock->error() == QLockFile::LockFailedError) {
            // A lock held by another process is kept apart from readOnly so that the holder can be
            // named to the user. Other lock errors, such as a refused permission, end in plain
            // read-only below.
            opened.lockedByAnotherProcess = true;
            lock->getLockInfo(&opened.lockHolder.pid, &opened.lockHolder.hostName,
                              &opened.lockHolder.applicationName);
        } else
            opened.readOnly = true;
    }
    // The creator version decides before the store is opened: a newer library, or an older one
    // whose backup failed, is opened read-only, and an older one is copied before migrating.
    auto plan =
        storeversions::planOpening(opened.path, opened.readOnly, opened.lockedByAnotherProcess, opening);
    if (plan.failure)
        return fail(*plan.failure);
    opened.report = plan.report;
    graph::StoreOptions storeOptions = storeversions::libraryStoreOptions();
    storeOptions.readOnly = plan.openReadOnly;
    auto storeOpened = graph::Store::open(store, schema::libraryModel(), storeOptions);
    if (!storeOpened)
        return fail(storeOpened.error());
    opened.store = *storeOpened;
    // The plan can demand read-only for a package whose files are writable, and that has to reach
    // the document's flags. When another process holds the lock, its own flag already blocks
    // saving.
    if (plan.openReadOnly && !opened.lockedByAnotherProcess)
        opened.readOnly = true;
    // The user's lock lives in the store's metadata, so it goes along with a copy of the package.
    // A missing value reads as false.
    opened.documentLocked = opened.store->metadata().value(package::documentLockedKey).toBool();
    // A session that died may have been stopped between a deletion's save and the removal of its
    // files: once the store it left passed its check, what no record names goes. (A copy of a
    // package has no lock file, and a store closed cleanly is not checked.)
    if (leftByADeadSession && opened.lock && opened.store->integrityCheckedAtOpen() &&
        !opened.store->isReadOnly() && !opened.readOnly && !opened.documentLocked)
        if (auto swept = sweepUnreferencedItems(opened.path, opened.store, QDateTime::currentDateTime());
            !swept)
            logError(QStringLiteral("Unable to sweep the library '%1': %2")
                         .arg(opened.path, swept.error().localizedDescription()));
    return opened;
}

storeversions::OpeningOptions PackageDocument::openingOptions() const {
    storeversions::OpeningOptions opening;
    opening.shortVersion = m_options.shortVersion;
    opening.migrationBackupFolder = m_options.migrationBackupFolder;
    opening.console = m_options.openingConsole;
    return opening;
}

// The store's part of the copy comes from the connection already open. The callback shares
// ownership of the store, which therefore stays alive as long as the copy options do.
Expected<void> PackageDocument::copyPackage(const QString& source, const QString& target,
                                            const std::shared_ptr<graph::Store>& store) {
    packagecopy::CopyOptions copy;
    copy.copyStore = [store](const QString& targetStore) { return store->backup(targetStore); };
    return packagecopy::copyPackage(source, target, copy);
}

// An option that is set wins even when it is false; the user default counts only when the option
// was left open.
bool PackageDocument::preservesVersions() const {
    if (m_options.preserveVersions)
        return *m_options.preserveVersions;
    return UserDefaults::standard()->boolForKey(QStringLiteral("preserveDocumentVersions"));
}

// Only the last suffix is dropped: "Trip.2024.nllibrary" shows as "Trip.2024".
QString PackageDocument::displayName() const {
    return QFileInfo(packagePath()).completeBaseName();
}

// While a package is open the followed folder gives the path, so callers should ask again rather
// than keep an old answer. After closing, the last path seen is returned.
QString PackageDocument::packagePath() const {
    std::lock_guard lock(m_folderMutex);
    return m_folder ? m_folder->path() : m_packagePath;
}

// Puts an opened package into use, with the previous one already closed. The document must be
// owned by a shared pointer, since shared_from_this and weak_from_this are used here; calling this
// from the constructor would not work.
void PackageDocument::adoptPackage(OpenedPackage opened) {
    Q_ASSERT(dispatch::Queue::isMainThread());
    m_packagePath = opened.path;
    {
        std::lock_guard lock(m_folderMutex);
        m_folder = std::move(opened.folder);
    }
    m_openingReport = std::move(opened.report);
    m_store = std::move(opened.store);
    m_lock = std::move(opened.lock);
    m_lockHolder = opened.lockedByAnotherProcess ? opened.lockHolder : LockHolder{};
    // The causes are separate bits because several can hold at once. Unlocking the document clears
    // its own bit and leaves a read-only bit standing.
    m_lockFlags = (opened.lockedByAnotherProcess ? LockedByAnotherProcess : 0) |
                  (opened.readOnly ? ReadOnly : 0) | (opened.documentLocked ? DocumentLocked : 0);
    m_context = graph::Context::makeMain(m_store);
    contextops::setDocument(m_context, shared_from_this());
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    // Captures a weak pointer: the document owns the context, so a strong one held by the observer
    // would keep both alive. Empty changesets are dropped, or they would mark the document edited
    // and start an autosave with nothing to write.
    m_changeObserver = m_context->addObserver(graph::ContextEvent::ObjectsDidChange,
                                              [weak](const graph::Changeset& changes) {
                                                  if (changes.isEmpty())
                                                      return;
                                                  auto self = weak.lock();
                                                  if (!self)
                                                      return;
                                                  self->updateChangeCount(ChangeType::Done);
                                                  if (auto package =
                                                          std::dynamic_pointer_cast<PackageDocument>(self))
                                                      package->objectsDidChange(changes);
                                              });
    // Saving state starts afresh, so failures and a lost-changes error of the previous package do
    // not carry over.
    m_edited = false;
    m_failedSaves = 0;
    m_lostAtClose.reset();
    recordModificationDate();
}

// Ends the session in a fixed order: settle and save, release waiters, detach the context, close
// the store, unlock. A save that fails does not stop the closing; its error is kept in
// m_lostAtClose. A second call finds no context and returns early.
void PackageDocument::closePackage() {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (m_context) {
        // The autosave under way first (a failed one leaves its changes pending), then the edits
        // of this turn, so that the final save below writes them all.
        settleBackgroundSave();
        m_context->processPendingChanges();
    }
    // Comes after settling, because a failed autosave has just scheduled a retry and the pending
    // changes may have started the timers again.
    cancelAutosaveTimers();
    if (!m_context)
        return;
    // A locked library can still hold edits in memory, for instance when another process has it
    // open. They cannot be written, so the loss is logged and recorded instead.
    if (m_edited && isLocked()) {
        logError(QStringLiteral("Changes to the locked library '%1' were not saved").arg(displayName()));
        m_lostAtClose = lockedError(displayName());
    } else if (m_edited) {
        if (auto saved = save(); !saved) {
            logError(QStringLiteral("Unable to save the library at close: %1")
                         .arg(saved.error().localizedDescription()));
            m_lostAtClose = saved.error();
        }
    }
    // The undo history goes with the library: the files of deletions it could still have taken
    // back (a replaced stack's pictures and note, an embedded attachment) go now, once every
    // deletion is saved.
    if (!m_lostAtClose && !isLocked())
        PendingFileRemovals::flush(m_context);
    // Those still waiting for an autosave get an error rather than silence. The callbacks of
    // whenNextSaved are dropped uncalled, since they report only success.
    answer(m_saveWaiters,
           fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The library is closed."))));
    m_nextSavedWaiters.clear();
    m_context->removeObserver(m_changeObserver);
    contextops::setDocument(m_context, nullptr);
    m_context.reset();
    // The store is closed before the lock is given up; otherwise another process could take the
    // package while this one still had its store open.
    m_store->close();
    m_store.reset();
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
    // The folder is let go after its lock file; the path stays where the package was last seen.
    std::lock_guard lock(m_folderMutex);
    if (m_folder)
        m_packagePath = m_folder->path();
    m_folder.reset();
}

// May be called from any thread. Off the main thread the call is passed on and takes effect later,
// so the caller cannot count on the edited mark being set on return.
void PackageDocument::updateChangeCount(ChangeType change) {
    if (!dispatch::Queue::isMainThread()) {
        std::weak_ptr<LibraryOwner> weak = weak_from_this();
        dispatch::Queue::main()->async([weak, change] {
            if (auto self = weak.lock())
                self->updateChangeCount(change);
        });
        return;
    }
    if (change == ChangeType::Cleared) {
        m_edited = false;
        cancelAutosaveTimers();
        return;
    }
    // Despite the name nothing is counted: a change of any kind but Cleared sets the same mark and
    // restarts the idle wait.
    m_edited = true;
    scheduleAutosave();
}

void PackageDocument::renderOptionsDidChange() {
    if (isLocked())
        return; // nothing to write: the options stay changed in memory
    // Marks the document edited without an object having changed, so the save that follows may
    // have only metadata to write.
    updateChangeCount(ChangeType::Done);
}

// The pointers are reset as well as cancelled: scheduleAutosave starts a new bound only when
// m_autosaveBound is null.
void PackageDocument::cancelAutosaveTimers() {
    for (auto* timer : {&m_autosave, &m_autosaveBound}) {
        if (*timer)
            (*timer)->cancel();
        timer->reset();
    }
}

// Two timers work together, an idle wait restarted by each call and a bound that is not. With a
// delay of 5 s and a maximum of 30 s, edits every 3 s would push the idle wait back without end,
// but the bound still saves 30 s after the first edit. A maximum below the delay is raised to the
// delay.
void PackageDocument::scheduleAutosave() {
    if (!m_context)
        return;
    if (m_autosave)
        m_autosave->cancel();
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    auto run = [weak] {
        if (auto self = weak.lock())
            static_cast<PackageDocument&>(*self).autosave();
    };
    m_autosave = m_options.clock->schedule(m_options.autosaveDelay, run);
    // The first change not yet saved starts the bound; later changes move only the idle wait.
    if (!m_autosaveBound)
        m_autosaveBound =
            m_options.clock->schedule(std::max(m_options.autosaveMaxDelay, m_options.autosaveDelay), run);
}

// The wait doubles with consecutive failures, counted before this is called. With a delay of 5 s
// and a maximum of 60 s, failures one to four wait 5, 10, 20 and 40 s; the fifth reaches 80 s and
// is cut to 60 s.
void PackageDocument::scheduleAutosaveRetry() {
    if (!m_context)
        return;
    cancelAutosaveTimers();
    auto delay = m_options.autosaveDelay;
    for (int i = 1; i < m_failedSaves && delay < m_options.autosaveMaxRetryDelay; ++i)
        delay *= 2;
    // If the retry maximum is set below the normal delay, the normal delay is the ceiling, so a
    // retry does not come sooner than an ordinary autosave.
    delay = std::min(delay, std::max(m_options.autosaveMaxRetryDelay, m_options.autosaveDelay));
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    // A change meanwhile brings the next try forward (scheduleAutosave).
    m_autosave = m_options.clock->schedule(delay, [weak] {
        if (auto self = weak.lock())
            static_cast<PackageDocument&>(*self).autosave();
    });
}

// The list is moved out before the calls, because a waiter may ask for another autosave and so
// append to the member list. Such a request stays queued for the next answer.
void PackageDocument::answer(SaveWaiters& waiters, const Expected<void>& outcome) {
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& waiter : waiting)
        waiter(outcome);
}

void PackageDocument::autosaveNow(std::function<void(Expected<void> saved)> completion) {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (completion)
        m_saveWaiters.push_back(std::move(completion));
    // One at a time: the one under way starts this one when it ends.
    if (!m_backgroundSave)
        autosave();
}

// Runs on the main thread from a timer, from autosaveNow or after a previous autosave. Waiters are
// answered at once when there is nothing to write or writing is refused; otherwise they travel
// with the job and hear the result of its write.
void PackageDocument::autosave() {
    // The changes of this turn first: they belong to this save, not to a timer of their own.
    if (m_context)
        m_context->processPendingChanges();
    cancelAutosaveTimers();
    if (!m_context) {
        answer(m_saveWaiters,
               fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The library is closed."))));
        return;
    }
    if (!m_edited) {
        answer(m_saveWaiters, {});
        return;
    }
    if (isLocked()) {
        answer(m_saveWaiters, fail(lockedError(displayName())));
        return;
    }
    // The waiters stay in m_saveWaiters; didAutosave starts another autosave for them.
    if (m_backgroundSave) {
        // One at a time: the changes since that snapshot follow after the delay.
        scheduleAutosave();
        return;
    }
    // Both steps belong to the main thread, where the context lives. The version is stamped first,
    // so that it is in the store's metadata when the write begins.
    auto snapshot = [&]() -> Expected<std::shared_ptr<graph::SaveSnapshot>> {
        if (auto ready = prepareSave(); !ready)
            return fail(ready.error());
        return m_context->snapshotChanges();
    }();
    if (!snapshot) {
        logError(QStringLiteral("Autosave of the library failed: %1")
                     .arg(snapshot.error().localizedDescription()));
        // m_edited is still true here, so the retry finds work to do.
        ++m_failedSaves;
        scheduleAutosaveRetry();
        answer(m_saveWaiters, fail(snapshot.error()));
        saveDidFail(snapshot.error());
        return;
    }
    // Changes from here on mark the document edited again and are saved by the next autosave.
    m_edited = false;
    auto job = std::make_shared<BackgroundSave>();
    job->snapshot = std::move(*snapshot);
    // Only those who asked before the snapshot go with this job. A later request may concern later
    // changes and has to wait for the next write.
    job->waiters = std::move(m_saveWaiters);
    m_saveWaiters.clear();
    m_backgroundSave = job;
    willSaveStore();
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    // The values the block needs are copied on the main thread, so it reads no members of the
    // document. The captured store pointer keeps the store object alive until the block is done.
    m_storeQueue->async([weak, job, store = m_store, path = packagePath(), name = displayName(),
                         keepVersion = preservesVersions(), versions = m_options.documentVersions] {
        // The version is copied before the write, so it shows the library as it was before this
        // save. A failure is only logged and the write goes ahead.
        if (keepVersion) {
            auto kept = packagecopy::preserveDocumentVersion(
                path, QDateTime::currentDateTimeUtc(),
                {.link = {}, .copyStore = [store](const QString& target) { return store->backup(target); }},
                versions);
            if (!kept)
                logError(QStringLiteral("Unable to keep a version of the library '%1': %2")
                             .arg(name, kept.error().localizedDescription()));
        }
        FileCoordinator::coordinate({{package::storePath(path), FileCoordinator::Access::Write}}, [&] {
            // Without a snapshot there are no object changes to write, as after a change of render
            // options, but the metadata still has to reach the store.
            job->result = job->snapshot ? job->snapshot->write() : store->writeMetadata();
        });
        dispatch::Queue::main()->async([weak, job] {
            if (auto self = weak.lock())
                static_cast<PackageDocument&>(*self).didAutosave(job);
        });
    });
}

// Settles a finished job once, whoever comes first: the block posted to the main queue or
// settleBackgroundSave. The one that comes second finds another job, or none, in m_backgroundSave
// and returns.
void PackageDocument::didAutosave(const std::shared_ptr<BackgroundSave>& job) {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (job != m_backgroundSave)
        return; // already taken
    m_backgroundSave.reset();
    if (job->snapshot && m_context)
        m_context->finishSnapshot(job->snapshot);
    if (!job->result) {
        logError(QStringLiteral("Autosave of the library failed: %1")
                     .arg(job->result.error().localizedDescription()));
        // The mark was cleared when the snapshot was taken; without setting it again the retry
        // would see nothing to save.
        m_edited = true;
        ++m_failedSaves;
        scheduleAutosaveRetry();
        answer(job->waiters, job->result);
        // Asked again because a waiter just answered may have closed the package.
        if (m_context)
            saveDidFail(job->result.error());
    } else {
        ++m_saveCount;
        m_failedSaves = 0;
        recordModificationDate();
        answer(job->waiters, job->result);
        if (m_context)
            didSave();
    }
    // Those who asked while this one was under way get the next one.
    if (!m_saveWaiters.empty() && m_context)
        autosave();
}

// Waits for the queue and takes the result here. The block that the write posted to the main queue
// cannot run while this thread is busy, and finds the job already taken when it does.
void PackageDocument::settleBackgroundSave() {
    if (!m_backgroundSave)
        return;
    m_storeQueue->sync([] {});
    // A copy: didAutosave clears m_backgroundSave.
    auto job = m_backgroundSave;
    didAutosave(job);
}

// Must succeed before a write of changes. An older or missing creator version is replaced by this
// program's; an equal one is left untouched.
Expected<void> PackageDocument::prepareSave() {
    if (isLocked())
        return fail(lockedError(displayName()));
    // Never stamped down: a newer program's library opens locked, and is refused here as well.
    const QString creator = m_store->metadata().value(package::creatorVersionKey).toString();
    if (storeversions::isFromNewerVersion(creator, m_options.shortVersion))
        return fail(lockedError(displayName()));
    if (creator != m_options.shortVersion)
        m_store->setMetadataValue(package::creatorVersionKey, m_options.shortVersion);
    return {};
}

// Writes on the calling thread and returns when the store is written. With nothing to save it
// succeeds even for a locked library, because the lock is checked only afterwards.
Expected<void> PackageDocument::save() {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (!m_context)
        return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The library is closed.")));
    settleBackgroundSave();
    m_context->processPendingChanges();
    // Either condition alone is enough: render options mark the document edited without a changed
    // object, and the context may have changes of its own.
    if (!m_edited && !m_context->hasChanges())
        return {};
    if (auto ready = prepareSave(); !ready)
        return ready;
    willSaveStore();
    // A kept version shows the library as it was before this save. Its failure is logged and
    // does not hold back the save: the user's changes matter more than the extra copy.
    if (preservesVersions()) {
        auto kept = packagecopy::preserveDocumentVersion(
            packagePath(), QDateTime::currentDateTimeUtc(),
            {.link = {}, .copyStore = [store = m_store](const QString& path) { return store->backup(path); }},
            m_options.documentVersions);
        if (!kept)
            logError(QStringLiteral("Unable to keep a version of the library '%1': %2")
                         .arg(displayName(), kept.error().localizedDescription()));
    }
    Expected<void> saved;
    FileCoordinator::coordinate({{package::storePath(packagePath()), FileCoordinator::Access::Write}}, [&] {
        saved = m_context->hasChanges() ? m_context->save() : m_store->writeMetadata();
    });
    // The edited mark and any running timer are left as they are, so the changes still count as
    // unsaved.
    if (!saved)
        return saved;
    m_edited = false;
    cancelAutosaveTimers();
    ++m_saveCount;
    m_failedSaves = 0;
    recordModificationDate();
    didSave();
    return {};
}

// Shared by both ways of saving. The callbacks are moved out first, so one that registers again
// from within its call waits for the following save.
void PackageDocument::didSave() {
    saveDidSucceed();
    auto waiters = std::move(m_nextSavedWaiters);
    m_nextSavedWaiters.clear();
    for (const auto& saved : waiters)
        saved();
}

// The callback runs once, after a save that succeeds; a failed save leaves it waiting. With no
// package open it is dropped at once.
void PackageDocument::whenNextSaved(std::function<void()> saved) {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (saved && m_context)
        m_nextSavedWaiters.push_back(std::move(saved));
}

// Saves, copies the package under a temporary name, renames the copy into place, opens it and only
// then switches over. Until that switch an error leaves the current package in use. A locked
// library skips the save and is copied as its store stands.
Expected<void> PackageDocument::saveAs(const QString& path) {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (!m_context)
        return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The library is closed.")));
    if (!isLocked())
        if (auto saved = save(); !saved)
            return saved;
    if (auto checkpointed = m_store->checkpoint(); !checkpointed)
        return checkpointed;
    const QFileInfo target(path);
    // A link whose target is missing does not count as existing, so links are asked for
    // separately.
    if (target.exists() || target.isSymLink())
        return fail(
            Error::cocoa(Error::fileWriteFileExists,
                         QStringLiteral("An item named “%1” already exists.").arg(target.fileName())));
    // The temporary folder lies beside the target, so the rename stays within one file system. The
    // unique part keeps it apart from other attempts at the same name.
    const QString temporary =
        QDir(target.absolutePath())
            .filePath(QStringLiteral(".%1.%2.partial")
                          .arg(target.fileName(), QUuid::createUuid().toString(QUuid::WithoutBraces)));
    Expected<void> copied;
    FileCoordinator::coordinate({{packagePath(), FileCoordinator::Access::Read}}, [&] {
        copied = m_options.packageCopier ? m_options.packageCopier(packagePath(), temporary)
                                         : copyPackage(packagePath(), temporary, m_store);
    });
    // The earlier check may be out of date after a long copy; this rename refuses a target that
    // has appeared meanwhile.
    if (copied)
        copied = package::renameNoReplace(temporary, target.absoluteFilePath());
    if (!copied) {
        QDir(temporary).removeRecursively();
        return copied;
    }
    // The copy is opened before the old package is closed, so a failure here leaves the document
    // as it was.
    auto opened = openPackage(target.absoluteFilePath(), openingOptions());
    if (!opened)
        return fail(opened.error());
    // The copy was made of the saved store, so nothing is lost by leaving the old one unsaved.
    m_edited = false;
    closePackage();
    adoptPackage(std::move(*opened));
    return {};
}

// An autosave under way is settled first, so its snapshot is finished before the context rolls
// back. The undo actions go because they refer to edits that no longer exist. Clearing comes last
// and also removes an edited mark set on the way.
void PackageDocument::revertToSaved() {
    Q_ASSERT(dispatch::Queue::isMainThread());
    if (!m_context)
        return;
    settleBackgroundSave();
    m_context->rollback();
    if (m_context->undoManager())
        m_context->undoManager()->removeAllActions();
    updateChangeCount(ChangeType::Cleared);
}

// Changes one bit atomically and leaves the other lock causes alone. This is the state in memory;
// the callers write the metadata first.
void PackageDocument::setDocumentLocked(bool locked) {
    if (locked)
        m_lockFlags.fetch_or(DocumentLocked);
    else
        m_lockFlags.fetch_and(~DocumentLocked);
}

// Edits are saved before the flag is set, because a locked library refuses to save. The flag in
// memory follows only after the metadata was written. Locking a locked document succeeds without
// writing, and the completion runs before this returns.
void PackageDocument::lockDocument(std::function<void(Expected<void> done)> completion) {
    std::optional<Error> error;
    if (!m_context || isReadOnly() || isLockedByAnotherProcess()) {
        error = lockedError(displayName());
    } else if (!isDocumentLocked()) {
        if (auto saved = save(); !saved) {
            error = saved.error();
        } else {
            m_store->setMetadataValue(package::documentLockedKey, true);
            if (auto written = m_store->writeMetadata(); !written)
                error = written.error();
            else
                setDocumentLocked(true);
        }
    }
    if (completion)
        completion(error ? Expected<void>(fail(std::move(*error))) : Expected<void>());
}

// Writes the metadata directly: save would be refused while the lock is still set. The invalid
// value reads as false at the next opening.
void PackageDocument::unlockDocument(std::function<void(Expected<void> done)> completion) {
    std::optional<Error> error;
    if (!m_context || isReadOnly() || isLockedByAnotherProcess()) {
        error = lockedError(displayName());
    } else if (isDocumentLocked()) {
        m_store->setMetadataValue(package::documentLockedKey, QVariant());
        if (auto written = m_store->writeMetadata(); !written)
            error = written.error();
        else
            setDocumentLocked(false);
    }
    if (completion)
        completion(error ? Expected<void>(fail(std::move(*error))) : Expected<void>());
}

// Takes the date of the package folder itself, not of the store inside it. If the folder cannot be
// read, the previous date is kept.
void PackageDocument::recordModificationDate() {
    const QFileInfo info(packagePath());
    const QDateTime date = info.lastModified();
    if (!date.isValid())
        return;
    std::lock_guard lock(m_dateMutex);
    m_fileModificationDate = date;
}

// Answers the date recorded at the last opening or successful save, without looking at the disk.
QDateTime PackageDocument::fileModificationDate() const {
    std::lock_guard lock(m_dateMutex);
    return m_fileModificationDate;
}

} // namespace nl::document
