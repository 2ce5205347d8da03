#pragma once

// The package-document base: one package on disk, its store and main context, its edit state,
// autosave in place, save as, revert, the locks, coordinated access to its files and closing.
// LibraryDocument derives from it.
//
// - Opening reads the package off the main thread (lock file, store); the main context is made
//   and linked to the document on the main thread.
// - Every change of the main context (and every updateChangeCount(Done)) marks the document
//   edited and schedules an autosave `autosaveDelay` after the last change (5 s), and at the
//   latest `autosaveMaxDelay` after the first change not yet saved (15 s), so that a steady
//   stream of edits is saved too; closing saves as well. A save is one store transaction and
//   stamps "creatorVersion" in the store's metadata when it is missing or old.
// - Autosave: the main thread only takes a snapshot of the main context's changes
//   (graph::Context::snapshotChanges); the document's store queue keeps the document version
//   when asked, writes the snapshot (SQL and fsync) and hands the outcome back. Edits made
//   meanwhile stay pending for the next save. A failure keeps the document edited, goes to
//   saveDidFail (the library document tells the user once) and is tried again on the next
//   change or after a retry delay that grows with each failure; the next save that succeeds
//   goes to saveDidSucceed. save() and closing write (or wait for) a snapshot in flight first.
//   Closing with changes it cannot save logs them and keeps the error (changesLostAtClose).
// - Locks: a QLockFile in "StoreContent" (stale only when its process is gone) makes a second
//   process open the library locked; a package that cannot be written opens locked; the user's
//   document lock is the store metadata key "documentLocked". A locked document never writes
//   its store. isLocked() may be asked on any thread; lockHolder() names the other process.
// - Save as copies the package through the package-copy hook (a plain copy with the store
//   copied through SQLite's backup until the store's own copy is given), then the document
//   continues from the copy.
//
// Main thread, except isLocked(), the coordination operations (any thread; they block) and the
// static openPackage().

#include "document/DocumentClock.h"
#include "document/PackageCopy.h"
#include "document/StoreVersions.h"
#include "model/FileCoordinatedLibraryOwner.h"
#include "platform/graph/Context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>

class QLockFile;

namespace nl {
class FollowedFolder;
class NLFConsole;
} // namespace nl

namespace nl::document {

class PackageDocument : public nl::FileCoordinatedLibraryOwner {
public:
    // The process that holds a library's lock file, as far as the lock file tells.
    struct LockHolder {
        qint64 pid = 0;
        QString hostName;
        QString applicationName;
        // "Nightloom (process 1234 on host)", or the like with what is known.
        QString description() const;
    };
    // What a failed save of the store means, in words for the user ("The disk is full.").
    static QString saveFailureReason(const Error& error);

    // Copies the package at `source` into a new folder `target` (which does not exist yet).
    using PackageCopier = std::function<Expected<void>(const QString& source, const QString& target)>;

    struct Options {
        std::shared_ptr<DocumentClock> clock; // null: the system clock
        std::chrono::milliseconds autosaveDelay{5000};
        // The longest an unsaved change waits for its autosave, however many changes follow.
        std::chrono::milliseconds autosaveMaxDelay{15000};
        // The longest wait before a failed autosave is tried again (the wait starts at
        // autosaveDelay and doubles with each failure in a row).
        std::chrono::milliseconds autosaveMaxRetryDelay{60000};
        PackageCopier packageCopier; // null: copyPackage below
        QString shortVersion;        // empty: the application's short version
        // Where libraries of older versions are copied before they are migrated (empty: the
        // default, StoreVersions.h) and the console that reports it (null: the shared one).
        QString migrationBackupFolder;
        std::shared_ptr<NLFConsole> openingConsole;
        // Copies kept before saves in place (null: the user default "preserveDocumentVersions").
        std::optional<bool> preserveVersions;
        packagecopy::VersionsPolicy documentVersions;
    };

    // What opening a package off the main thread gives.
    struct OpenedPackage {
        QString path;
        std::shared_ptr<graph::Store> store;
        // The package folder, followed through renames while the library is open: its lock file
        // is named through it, so that a moved library is unlocked where it lies.
        std::shared_ptr<FollowedFolder> folder;
        std::shared_ptr<QLockFile> lock; // null when another process holds it or it cannot be made
        bool lockedByAnotherProcess = false;
        LockHolder lockHolder; // who holds it, when another process does
        bool readOnly = false;
        bool documentLocked = false;
        // The library's creator version, and the migration backup made (or not) before opening.
        storeversions::OpeningReport report;
    };
    // Any thread: takes the package's lock file (or notes who holds it), reads the creator
    // version, makes the migration backup an older library needs, and opens its store (locked
    // when it comes from a newer version or its backup failed; see StoreVersions.h).
    [[nodiscard]] static Expected<OpenedPackage>
    openPackage(const QString& path, const storeversions::OpeningOptions& opening = {});
    // What openPackage needs of this document's options.
    storeversions::OpeningOptions openingOptions() const;
    // The package copy with the store of `store` written through its online backup
    // (PackageCopy.h).
    [[nodiscard]] static Expected<void> copyPackage(const QString& source, const QString& target,
                                                    const std::shared_ptr<graph::Store>& store);

    ~PackageDocument() override;

    // Where the package lies now: a package renamed or moved while open is followed (any thread).
    QString packagePath() const;
    // The package's name without extension.
    QString displayName() const;
    std::shared_ptr<graph::Context> managedObjectContext() const override { return m_context; }
    const std::shared_ptr<graph::Store>& store() const { return m_store; }
    const Options& options() const { return m_options; }
    bool isOpen() const { return m_context != nullptr; }
    // What the opening found (creator version, migration backup); kept until the next opening.
    const storeversions::OpeningReport& openingReport() const { return m_openingReport; }
    storeversions::OpeningReport& openingReport() { return m_openingReport; }
    // Whether saves in place first keep a document version (PackageCopy.h).
    bool preservesVersions() const;

    void updateChangeCount(ChangeType change) override;
    // A version's render options changed: edited (an autosave is scheduled), unless the library
    // is locked, which writes nothing. Never an undoable change. Any thread.
    void renderOptionsDidChange() override;
    bool isDocumentEdited() const { return m_edited; }
    bool hasScheduledAutosave() const { return m_autosave != nullptr; }
    // An autosave whose snapshot is being written on the store queue.
    bool isAutosaving() const { return m_backgroundSave != nullptr; }
    // The serial queue that writes autosaves.
    const dispatch::QueuePtr& storeQueue() const { return m_storeQueue; }
    // Saves that wrote the store, since opening.
    int completedSaveCount() const { return m_saveCount; }

    // Saves in place now (one transaction); nothing to do when not edited. Fails for a locked
    // document that is edited.
    [[nodiscard]] Expected<void> save();
    // Starts an autosave of what is changed now (after the one under way, if any) and gives the
    // completion its outcome on the main thread: nothing when there was nothing to save.
    void autosaveNow(std::function<void(Expected<void> saved)> completion);
    // Autosaves that failed in a row since the last save that succeeded.
    int failedSaveCount() const { return m_failedSaves; }
    // Main thread: runs `saved` after the next save that writes the store succeeds (an autosave,
    // its retry or a save by hand), however many fail before it; dropped unrun when the document
    // closes first.
    void whenNextSaved(std::function<void()> saved);
    // The error of the changes that closing could not save (and did not save); none otherwise.
    const std::optional<Error>& changesLostAtClose() const { return m_lostAtClose; }
    // Saves, copies the package to `path` (which must not exist) and continues there; the
    // document's objects are those of the new store afterwards.
    [[nodiscard]] Expected<void> saveAs(const QString& path);
    // Drops every change since the last save and the undo history.
    void revertToSaved();

    bool isLocked() const override { return m_lockFlags.load() != 0; }
    bool isInViewingMode() const override { return false; }
    bool isLockedByAnotherProcess() const { return m_lockFlags.load() & LockedByAnotherProcess; }
    // The process that held the lock when the library was opened (empty when none did).
    const LockHolder& lockHolder() const { return m_lockHolder; }
    bool isReadOnly() const { return m_lockFlags.load() & ReadOnly; }
    bool isDocumentLocked() const { return m_lockFlags.load() & DocumentLocked; }
    // The user's lock, kept in the store (saved first); the completion gets the error or nothing.
    virtual void lockDocument(std::function<void(Expected<void> done)> completion);
    virtual void unlockDocument(std::function<void(Expected<void> done)> completion);

    // The package's modification date as last recorded after one of the document's own writes.
    QDateTime fileModificationDate() const;

protected:
    explicit PackageDocument(Options options);
    // Main thread: takes over an opened package (makes and links the main context).
    void adoptPackage(OpenedPackage opened);
    // Main thread: saves when edited, closes the store, unlinks the context, frees the lock.
    void closePackage();
    void setDocumentLocked(bool locked);
    // Main thread: an autosave failed (the document stays edited and tries again), or a save
    // succeeded after failures or not. The library document tells the user.
    virtual void saveDidFail(const Error& error) { (void)error; }
    virtual void saveDidSucceed() {}
    // Main thread: a save (an autosave too) is about to write the store of an unlocked library:
    // what the document keeps beside the store is written now too, off the main thread (the
    // library document: its render engine's changed options).
    virtual void willSaveStore() {}
    // Main thread: the main context processed changes (never an empty set).
    virtual void objectsDidChange(const graph::Changeset& changes) { (void)changes; }
    // Records the package's modification date after each of the document's own writes.
    void didCoordinateWriting() override { recordModificationDate(); }

private:
    enum LockFlag { LockedByAnotherProcess = 1, ReadOnly = 2, DocumentLocked = 4 };
    void scheduleAutosave();
    void scheduleAutosaveRetry();
    void cancelAutosaveTimers();
    void autosave();
    using SaveWaiters = std::vector<std::function<void(Expected<void>)>>;
    static void answer(SaveWaiters& waiters, const Expected<void>& outcome);
    // A save wrote the store: tells the subclass, then those waiting for it (whenNextSaved).
    void didSave();
    struct BackgroundSave;
    // Main thread: takes the outcome of an autosave written on the store queue.
    void didAutosave(const std::shared_ptr<BackgroundSave>& job);
    // Main thread: waits for the autosave under way, if any, and takes its outcome.
    void settleBackgroundSave();
    // Checks the lock and the creator version and stamps the current version (main thread).
    [[nodiscard]] Expected<void> prepareSave();
    void recordModificationDate();

    Options m_options;
    QString m_packagePath; // as opened; packagePath() follows the folder
    mutable std::mutex m_folderMutex;
    std::shared_ptr<FollowedFolder> m_folder;
    storeversions::OpeningReport m_openingReport;
    std::shared_ptr<graph::Store> m_store;
    std::shared_ptr<graph::Context> m_context;
    std::shared_ptr<QLockFile> m_lock;
    int m_changeObserver = 0;
    std::atomic<int> m_lockFlags{0};
    bool m_edited = false;
    int m_saveCount = 0;
    std::shared_ptr<ScheduledBlock> m_autosave;
    // The latest the first unsaved change waits (autosaveMaxDelay), kept across later changes.
    std::shared_ptr<ScheduledBlock> m_autosaveBound;
    int m_failedSaves = 0;
    // Completions waiting for the next autosave to start (autosaveNow).
    SaveWaiters m_saveWaiters;
    std::vector<std::function<void()>> m_nextSavedWaiters;
    std::optional<Error> m_lostAtClose;
    LockHolder m_lockHolder;
    dispatch::QueuePtr m_storeQueue;
    // The autosave under way: its snapshot (null when it writes only the metadata), or null.
    struct BackgroundSave {
        std::shared_ptr<graph::SaveSnapshot> snapshot;
        Expected<void> result; // set on the store queue before the outcome is posted
        SaveWaiters waiters;   // told the outcome on the main thread
    };
    std::shared_ptr<BackgroundSave> m_backgroundSave;
    mutable std::mutex m_dateMutex;
    QDateTime m_fileModificationDate;
};

} // namespace nl::document
