#pragma once

// The document of one open library: the owner of everything that exists once per library (the
// render engine, the activity list, the import and download services, the local and remote
// plate solvers, the note manager), the poster of the document notification bus, and the answer
// to the selection and update requests that views post on it (LibraryDocumentHandlers.cpp).
//
// Made by newDocument (a new package), openDocument (the store read off the main thread) or
// openDocumentAndWait (tools and benchmarks); makeWindowControllers then sets up the window
// through the factory given in the options and registers the handlers. close() is
// asynchronous: the window hides, services and render tasks are cancelled, a cancelled import
// ends (removing the pictures of the versions it dropped) and the render engine terminates on a
// background queue (their work may still hop to the main queue meanwhile), and
// the store closes on the main thread afterwards; quitting closes with a completion too.
// closeAndWait() is for tools and tests outside any event loop.
//
// Several libraries may be open at once: every handler first asks isTargetDocument.
//
// Main thread, except the service getters, hasActiveTasks/setHasActiveTasks, isLocked and
// updateStopTasksToolbarItem (any thread).

#include "document/AlertPresenter.h"
#include "document/BackgroundService.h"
#include "document/DocumentNotifications.h"
#include "document/DownloadService.h"
#include "document/ImportService.h"
#include "document/LibraryDocumentWindowController.h"
#include "document/PackageDocument.h"
#include "document/WatchSourceFolders.h"
#include "model/LibrarySchema.h"
#include "model/VersionRenderer.h"
#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace nl {
class NLFConsole;
class NLFAnalytics;
class MemoryPressureSource;
class UserDefaults;
} // namespace nl

namespace nl::document {

class LibraryDocument final : public PackageDocument {
    struct Token {};

public:
    using RenderEngineFactory =
        std::function<std::shared_ptr<VersionRenderer>(const std::shared_ptr<LibraryDocument>& document)>;

    struct Options : PackageDocument::Options {
        WindowControllerFactory windowControllerFactory; // null: a headless controller
        std::shared_ptr<AlertPresenter> alertPresenter;  // null: answers the first button
        RenderEngineFactory renderEngineFactory;         // null: the library's render engine
        // Null: the library's import and download services.
        std::shared_ptr<BackgroundService> importService;
        ImportService::Options importOptions; // for the library's own import service
        std::shared_ptr<BackgroundService> downloadService;
        DownloadService::Options downloadOptions; // for the library's own download service
        // Null: no solver (getters answer null, an idle stand-in answers for it).
        std::shared_ptr<NLWPlateSolverService> plateSolverService;
        std::shared_ptr<NLWRemoteAstrometryService> remotePlateSolverService;
        std::shared_ptr<ActivityService> activityService; // null: the library's own list
        std::shared_ptr<NLFConsole> console;              // null: the shared console
        std::shared_ptr<NLFAnalytics> analytics;          // null: the shared client
        // The user's preferences the render engine works with (the application's defaults);
        // null: the engine's own defaults.
        std::shared_ptr<UserDefaults> preferences;
        bool trackMemoryPressure = true;
        // The machine whose memory pressure is watched, and how often (the live one, 2 s).
        std::optional<MachineInfo> machine;
        std::chrono::milliseconds memoryPressureInterval{2000};
        // The one-time data steps of libraries made by older versions, run first in the window
        // set-up (after the alerts of the opening); YES when a step ran. Null: the library's own
        // steps (DataMigration.h).
        std::function<bool(LibraryDocument& document)> migrateData;
        // Watched source folders (the quiet period, a hook for tests).
        WatchSourceFolders::Options watchOptions;
    };
    using OpenCompletion = std::function<void(Expected<std::shared_ptr<LibraryDocument>>)>;

    // A new package at `path` (which must not exist) with the system folder tree and the tag
    // trees and no undoable action; main thread, synchronous.
    [[nodiscard]] static Expected<std::shared_ptr<LibraryDocument>> newDocument(const QString& path,
                                                                                Options options);
    // The same with the package built and opened on a background queue; the completion runs on
    // the main thread.
    static void newDocument(const QString& path, Options options, OpenCompletion completion);
    // Reads the package on a background queue; the completion runs on the main thread.
    static void openDocument(const QString& path, Options options, OpenCompletion completion);
    // The same, synchronously on the calling (main) thread.
    [[nodiscard]] static Expected<std::shared_ptr<LibraryDocument>> openDocumentAndWait(const QString& path,
                                                                                        Options options);

    // YES for the library type (its identifier or its name); for the image files the document
    // controller opens, NO while the user default "kImageLibrary" is on (YES when unset).
    static bool canConcurrentlyReadDocumentsOfType(const QString& typeName);

    LibraryDocument(Token, Options options);
    ~LibraryDocument() override;

    // Services (any thread).
    // The render engine (render/engine/RenderEngine.h unless the options gave another).
    std::shared_ptr<VersionRenderer> renderEngine() const override { return m_renderEngine; }
    // Changes the version's rendered image through the render engine
    // (VersionRenderer::editLiveImage) and asks for its re-render: WillUpdateImagesNotification
    // with the keys that changed, `sender` its object. Callers post nothing themselves.
    void editLiveImage(const std::shared_ptr<MOVersion>& version, VersionRenderer::ImageEdit edit,
                       const QStringList& keys, const void* sender);
    std::shared_ptr<NoteManager> noteManager() const override { return m_noteManager; }
    std::shared_ptr<NLWPlateSolverService> plateSolverService() const override { return m_plateSolver; }
    std::shared_ptr<NLWRemoteAstrometryService> remotePlateSolverService() const override {
        return m_remotePlateSolver;
    }
    std::shared_ptr<ActivityService> activityService() const override { return m_activityService; }
    const std::shared_ptr<BackgroundService>& importService() const { return m_services[0]; }
    // The library's own import service; null when the options gave another.
    std::shared_ptr<ImportService> libraryImportService() const {
        return std::dynamic_pointer_cast<ImportService>(m_services[0]);
    }
    const std::shared_ptr<BackgroundService>& downloadService() const { return m_services[1]; }
    // The library's own download service; null when the options gave another.
    std::shared_ptr<DownloadService> libraryDownloadService() const {
        return std::dynamic_pointer_cast<DownloadService>(m_services[1]);
    }
    const std::shared_ptr<BackgroundService>& plateSolverBackgroundService() const { return m_services[2]; }
    const std::shared_ptr<BackgroundService>& remotePlateSolverBackgroundService() const {
        return m_services[3];
    }
    const dispatch::QueuePtr& watchPathsQueue() const { return m_watchPathsQueue; }
    // The watched source folders (WatchSourceFolders.h) and their file monitor.
    const std::shared_ptr<WatchSourceFolders>& watchSourceFolders() const { return m_watchSourceFolders; }
    const std::shared_ptr<NLFFileMonitor>& fileMonitor() const { return m_watchSourceFolders->fileMonitor(); }
    // Rebuilds the watches and runs one pass over every source folder (main thread).
    void initWatchSourceFolders() { m_watchSourceFolders->initWatchSourceFolders(); }
    const std::shared_ptr<NLFConsole>& console() const { return m_console; }
    // Hands the render engine the preferences (Options::preferences) as they are now and the
    // document's console; the application calls it when a preference changes. Any thread.
    void preferencesChanged();
    // The preferences the document was handed (null: none).
    const std::shared_ptr<UserDefaults>& preferences() const { return m_libraryOptions.preferences; }
    const std::shared_ptr<NLFAnalytics>& analytics() const { return m_analytics; }
    // The presenter of the document's alerts (the options', else the default one).
    std::shared_ptr<AlertPresenter> alertPresenter() const;
    // Whether alerts reach someone: false when the library was made without a presenter (its
    // stand-in answers every alert with the first button unasked).
    bool hasAlertPresenter() const { return m_libraryOptions.alertPresenter != nullptr; }

    // Selection and focus; deleted versions are never answered.
    VersionSet selectedVersions() const;
    // How many versions selectedVersions() answers, without copying the set.
    std::size_t selectedVersionCount() const;
    // The same versions, shared instead of copied: the set last given while none of them is
    // deleted. A new set (another address) for every new selection. Main thread.
    std::shared_ptr<const VersionSet> sharedSelectedVersions() const;
    void setSelectedVersions(VersionSet versions);
    std::shared_ptr<MOVersion> focusedVersion() const;
    // A version was focused and has been deleted since (focusedVersion() answers none): the views
    // still show it until the focus moves.
    bool isFocusedVersionDeleted() const;
    void setFocusedVersion(std::shared_ptr<MOVersion> version) { m_focusedVersion = std::move(version); }
    // The document still waits for images it requested (any thread).
    bool hasActiveTasks() const { return m_hasActiveTasks.load(); }
    void setHasActiveTasks(bool active) { m_hasActiveTasks.store(active); }
    // What the stop command stops besides the services: the document still waits for images it
    // requested, or its renderer is at work (renders of the views, thumbnails, members of a
    // stack). Any thread.
    bool isRendering() const;

    // Window.
    void makeWindowControllers();
    std::shared_ptr<nl::LibraryDocumentWindowController> mainWindowController() const override;
    // Any thread: one toolbar revalidation one second after the last of a burst of calls.
    void updateStopTasksToolbarItem();
    void delayedUpdateStopTasksToolbarItem();

    // Background work and closing.
    void stopTasks();
    // Shows the error in an alert attached to the window (main thread).
    void presentError(const Error& error);
    // Shows the active-tasks alert when a background service is busy; YES when it did.
    bool showActiveTasksAlertIfNeeded();
    // Answers NO (after the alert) while background work runs; else, with changes that cannot
    // be saved, what the user answers to askToSaveBeforeClosing; else YES.
    void canCloseDocument(const std::function<void(bool)>& answer);
    // Saves the changes before a close or a quit. When the save fails, asks (Try Again, Close
    // Without Saving, Cancel): YES to close (saved, or the user let the changes go), NO to keep
    // the library open. Answers at once when there is nothing to save.
    void askToSaveBeforeClosing(std::function<void(bool close)> answer);
    // close() first commits what the user typed into a sheet that is still open, as its OK would,
    // before the window hides and anything of the library closes (a quit, a termination signal).
    void close(std::function<void()> completion = {});
    // Typing that close() commits: the sheet registers its commit while it is open and removes
    // it with the token when it ends. Main thread.
    int addPendingEdit(std::function<void()> commit);
    void removePendingEdit(int token);
    // close() and a local loop until the close has finished: for tools and tests that run no
    // event loop of their own. Never from inside an event handler of the program: a window's
    // handler below it would go on with what the close deleted (quit through close()).
    void closeAndWait();
    bool isClosing() const { return m_closing; }
    bool isClosed() const { return m_closed; }

    // The user's lock: after the lock or unlock, the caller's completion, then
    // DidChangeDocumentLock (sender: the document), whatever the outcome.
    void lockDocument(std::function<void(Expected<void> done)> completion) override;
    void unlockDocument(std::function<void(Expected<void> done)> completion) override;

    // Command validation.
    enum class Action {
        InsertTimeStamp,
        StopTasks,
        CompactLibrary,
        ExportAsMovie,
        SaveDocumentToPDF,
        PrintDocument,
        Other
    };
    bool validateUserInterfaceItem(Action action) const;

    // Restorable state: a property-list dictionary as coder, this document's part under
    // "LibraryDocument".
    void encodeRestorableState(QVariantMap& coder) const;
    void restoreState(const QVariantMap& coder);

    // ---- The bus: posting (main thread; another thread's posts hop to the main queue) ----
    using PostingStyle = NotificationQueue::PostingStyle;
    // The notification concerns this very document.
    bool isTargetDocument(const Notification& notification) const;
    // Posts a notification (DocumentNotifications.h) about this document, delivered as its
    // declaration says; `sender` is its object.
    template <class E>
    void post(E event, const void* sender = nullptr) {
        post(std::move(event), sender, E::delivery);
    }
    // The same, delivered as `how` says (a folder selection that must take effect before the
    // poster's next step is posted Now).
    template <class E>
    void post(E event, const void* sender, Delivery how) {
        Notification notification{E::name(), sender, weak_from_this(), {}};
        notification.payload = std::make_shared<const E>(std::move(event));
        notification.encodePayload = [](const void* payload, QVariantMap& info) {
            static_cast<const E*>(payload)->encode(info);
        };
        auto& queue = NotificationQueue::defaultQueue();
        if (how == Delivery::Now)
            NotificationCenter::defaultCenter().post(notification);
        else if (how == Delivery::IdleCoalesced) {
            NotificationQueue::Merge merge;
            if constexpr (requires { &E::Data::merge; })
                merge = &E::Data::merge;
            queue.enqueue(std::move(notification), PostingStyle::WhenIdle,
                          NotificationQueue::CoalescingOnName | NotificationQueue::CoalescingOnSender,
                          std::move(merge));
        } else
            queue.enqueue(std::move(notification), PostingStyle::WhenIdle);
    }

    // What the model and the render engine post through LibraryOwner.
    void versionsWillUpdate(const void* sender, const std::vector<std::shared_ptr<MOVersion>>& versions,
                            const QStringList* propertyKeys) override;
    void previewDidUpdate(const void* sender, const QString& versionUUID) override;
    void thumbnailDidUpdate(const void* sender, const QString& versionUUID) override;
    void channelThumbnailsDidUpdate(const void* sender, const QString& versionUUID) override;

    // ---- Handlers of the requests (registered by makeWindowControllers) ----
    void willSelectVersions(const events::WillSelectVersions& event);
    void didSelectVersions(const events::DidSelectVersions& event);
    void willUpdateVersions(const events::WillUpdateVersions& event);
    void didUpdateVersions(const events::DidUpdateVersions& event);
    void willUpdateImages(const events::WillUpdateImages& event);
    void willFocusVersion(const events::WillFocusVersion& event);

protected:
    // Tells the user once per run of failures (an alert and a console line); a success ends
    // the run.
    void saveDidFail(const Error& error) override;
    void saveDidSucceed() override;
    void willSaveStore() override;
    // Tells the render engine of changed stack memberships and picks.
    void objectsDidChange(const graph::Changeset& changes) override;

private:
    void init();
    void trackMemoryPressure();
    void finishClose();
    void cancelServices();
    // A selection none of whose versions is deleted as the context is now (the caller checked).
    void setCheckedSelectedVersions(VersionSet versions);
    // Asks the engine for the version's image: WillReadImage now, DidReadImage once it answered.
    void readImage(const std::shared_ptr<MOVersion>& version);
    void imageDidLoad(const std::shared_ptr<MOVersion>& version, const std::shared_ptr<MOImage>& image);
    // The version's decoded master arrived: its master learns its layer type and count, without
    // undo, unless the version is gone or its master already knows them (main thread).
    void masterImageDidLoad(const QString& versionUUID, const std::shared_ptr<MOImage>& masterImage);
    // The renderer became busy or idle (main thread): idle, the document waits for nothing
    // either; the toolbar is validated again.
    void renderActivityChanged();
    // One of the document's image requests was answered (main thread).
    void imageRequestEnded();
    std::shared_ptr<LibraryDocument> self() {
        return std::static_pointer_cast<LibraryDocument>(shared_from_this());
    }

    Options m_libraryOptions;
    std::shared_ptr<VersionRenderer> m_renderEngine;
    std::shared_ptr<ActivityService> m_activityService;
    std::shared_ptr<BackgroundService> m_services[4];
    std::shared_ptr<NLWPlateSolverService> m_plateSolver;
    std::shared_ptr<NLWRemoteAstrometryService> m_remotePlateSolver;
    std::shared_ptr<NoteManager> m_noteManager;
    std::shared_ptr<NLFConsole> m_console;
    std::shared_ptr<NLFAnalytics> m_analytics;
    dispatch::QueuePtr m_watchPathsQueue;
    std::shared_ptr<WatchSourceFolders> m_watchSourceFolders;
    std::unique_ptr<MemoryPressureSource> m_memoryPressureSource;
    std::vector<std::shared_ptr<nl::LibraryDocumentWindowController>> m_windowControllers;
    std::shared_ptr<const VersionSet> m_selectedVersions = std::make_shared<const VersionSet>();
    // The selection without deleted versions, and the context's change count it was found at.
    mutable std::shared_ptr<const VersionSet> m_aliveSelection;
    mutable std::uint64_t m_aliveSelectionChanges = 0;
    std::shared_ptr<MOVersion> m_focusedVersion;
    std::atomic<bool> m_hasActiveTasks{false};
    std::shared_ptr<ScheduledBlock> m_toolbarUpdate;
    bool m_observing = false;
    // The user has been told of the autosave failures since the last success.
    bool m_saveFailureShown = false;
    bool m_closing = false;
    bool m_closed = false;
    std::vector<std::function<void()>> m_closeCompletions;
    std::map<int, std::function<void()>> m_pendingEdits;
    int m_nextPendingEdit = 0;
};

} // namespace nl::document
