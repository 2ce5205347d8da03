#pragma once

// RenderEngine: the one door into the render pipeline of a library. It keeps one render task per
// version UUID (made on demand together with the tasks of everything it depends on: calibration
// masters, the stack's pick, a stack's members), hands out rendered and master images and render
// options, stores changed options and attributes into live tasks, reports progress, bounds
// concurrent file writes and closes tasks when their versions are no longer shown.
//
// The task table lives on the serial lock queue. A lock-queue block never waits on a managed
// object context (Queue::sync may run its block on whichever thread drains the queue): the model
// is read first, outside the lock queue, and a new task then enters the table in one lock-queue
// block that checks again whether another thread was quicker, so there is one task per UUID.
// Only a canonical UUID text makes a task.
//
// Handlers of image requests and saves run on the main queue. Errors: the program's domain,
// code 101 ("Internal error: version unavailable.", "Internal error: image unavailable.",
// "Internal error: master image unavailable."); everything else comes from the tasks.
//
// Ownership: the library document owns the engine; the engine owns its tasks; tasks link back
// weakly. Threads: every operation may be called from any thread, but a caller passes versions
// of a context it may wait on (the main thread: the main context; a worker: its own child).

#include "model/VersionRenderer.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/MachineInfo.h"
#include "render/engine/RenderClock.h"
#include "render/engine/RenderPreferences.h"
#include "render/engine/RenderSeams.h"
#include "render/engine/Rendezvous.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <QSet>
#include <QString>

namespace nl {
namespace graph {
class Context;
class Store;
} // namespace graph
class LibraryOwner;
class MOImage;
class MOVersion;
} // namespace nl

namespace nl::render {

class CentroidCache;
class RenderTask;

struct RenderEngineSettings {
    // How long a render pass waits for the adjustment chain, and how long the chain's waits for
    // other tasks (stack, calibration masters, pick) last.
    std::chrono::milliseconds preprocessTimeout{30000};
    std::chrono::milliseconds dependencyTimeout{30000};
    // The clock those limits are measured on; the steady clock when null.
    std::shared_ptr<RenderClock> clock;
    // The user's choices (RenderPreferences.h); setPreferences hands them again.
    RenderPreferences preferences;
    // Replaces preferences.cores when set. A negative value counts as 0.
    std::optional<std::int64_t> cores;
    // The machine whose cores and memory give the write width; the live one when unset.
    std::optional<MachineInfo> machine;
    // How many renderForUse requests run at once; 0: twice the write width.
    std::int64_t useWidth = 0;
    // How long a version that is not shown waits, after a change of its settings, before its turn
    // to render again may start: a run of quicker changes (the choices of one section on a
    // selection, such as a night's bias, dark and flat) renders it once, with the last.
    std::chrono::milliseconds changeSettle{3000};
    // The stack cache folder; "<user caches>/Stacks" when empty.
    QString stackCacheFolder;
    // Null members take the defaults (RenderSeams::withDefaults).
    RenderSeams seams;
};

// The render work dispatched and not ended yet: passes on the tasks' queues and requests for use
// that wait for or hold a turn. Tells its handler whenever the engine becomes busy or idle.
class RenderActivity : public std::enable_shared_from_this<RenderActivity> {
public:
    // Counts one piece of work until the token goes (after it ran, or dropped unrun).
    std::shared_ptr<void> begin();
    bool isBusy() const { return m_count.load() > 0; }
    void setHandler(std::function<void()> handler);

private:
    void changed();
    std::atomic<std::int64_t> m_count{0};
    std::mutex m_mutex;
    std::function<void()> m_handler;
};

// What the engine shares with its tasks; fixed once the engine is made.
struct RenderEnvironment {
    std::chrono::milliseconds preprocessTimeout;
    std::chrono::milliseconds dependencyTimeout;
    std::shared_ptr<RenderClock> clock; // never null
    QString stackCacheFolder;
    RenderSeams seams;
    dispatch::QueuePtr preprocessQueue;
    // The preprocessing jobs queued or running, also those whose render pass stopped waiting
    // for them (cancelled, timed out); the engine's terminate waits for them.
    std::shared_ptr<dispatch::Group> preprocessJobs;
    std::shared_ptr<CentroidCache> centroids; // the pick centroids the versions share
    // One stacking at a time among those whose members wait for no other stacking (the masters of
    // a night): each keeps all its members' frames (in memory up to the stacker's limit, the rest
    // in its spill file) until its bands are done.
    std::shared_ptr<Turns> plainStackings;
    std::shared_ptr<RenderActivity> activity; // never null
};

class RenderEngine final : public VersionRenderer, public std::enable_shared_from_this<RenderEngine> {
    struct Token {};

public:
    using VersionPtr = std::shared_ptr<MOVersion>;
    using TaskPtr = std::shared_ptr<RenderTask>;
    using ImageHandler = ImageCompletion;
    using ErrorHandler = std::function<void(Expected<void> done)>;

    // The engine of a library, with an empty task table.
    static std::shared_ptr<RenderEngine>
    initWithLibraryDocument(const std::shared_ptr<LibraryOwner>& document,
                            RenderEngineSettings settings = {});
    RenderEngine(Token, const std::shared_ptr<LibraryOwner>& document, RenderEngineSettings settings);
    ~RenderEngine() override;

    std::shared_ptr<LibraryOwner> libraryDocument() const { return m_document.lock(); }
    const std::shared_ptr<const RenderEnvironment>& environment() const { return m_environment; }
    const dispatch::QueuePtr& lockQueue() const { return m_lockQueue; }
    const dispatch::QueuePtr& preprocessQueue() const { return m_environment->preprocessQueue; }
    const dispatch::QueuePtr& writeQueue() const { return m_writeQueue; }
    // The smaller of the performance cores and "cores"; when that is 0, MaxConcurrentTasks.
    std::int64_t writeWidth() const { return m_writeWidth; }
    // Runs a file write on the write queue once one of the write-width slots is free.
    void write(dispatch::Block block);
    // Queues a file write on the write queue and then waits for a write-width slot: returns at
    // once while fewer than writeWidth() writes are outstanding, else when an earlier one ends.
    // Throttles a producer (an import) that makes images faster than they can be written.
    void writeThrottled(dispatch::Block block);
    // Returns once every file write handed to the engine so far has run (waiting at most a
    // minute), so that files a caller had written can be removed after them (a dropped import's
    // pictures). Not on the main thread.
    void waitForWrites();

    // ---- Images ----
    // Makes the version's task (and its dependencies' tasks) and queues a request; the handler
    // runs on the main queue once the task has rendered, failed or been cancelled. The request
    // does not start the task.
    void image(const VersionPtr& version, ImageHandler handler) override;
    // Resumes the version's task and returns its image only when the task is done; never waits
    // for rendering and never makes a task. Nil: still working; the task's error once it failed.
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> imageIfDone(const VersionPtr& version) override;
    // The decoded master image once the task is done; does not resume.
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> masterImage(const VersionPtr& version) override;
    // Makes the task and has it keep its images until this request has its answer; the task of
    // a version not shown then lets them go again. A shown task renders at once, any other in
    // turn (see showVersions). The handler runs on the main queue with the master image.
    void requestMasterImage(const VersionPtr& version, ImageHandler handler) override;
    // The three doors above are those of what is shown (the document, its handlers and the
    // views use them): a task asked through them keeps its images (RenderTask::keepImages) —
    // once showVersions has been called, only a task of a shown version does. A done task that
    // had let its images go renders again, and the two synchronous doors answer nil without
    // error (still working) meanwhile.
    // The versions shown now: their tasks keep their images, every other task lets them go
    // (RenderTask::releaseImages), also one kept open as a member of a shown stack. Returns at
    // once; the tasks change on the lock queue. From then on imageIfDone starts the task of a
    // version that is not shown in turn: at most useWidth() of them render at once (the rest of
    // a selection whose settings changed: sync suspends the task of a version not shown again,
    // and its turn comes once its settings have not changed for the settle time of the
    // settings), each holding its turn until the requests queued on it have been answered; what
    // a render waits for (its masters, its pick, a stack's members) is started by that render
    // itself and never waits for a turn.
    void showVersions(const VersionSet& shown) override;

    // For a job that uses each image once and shows none (calibrating and writing a night's
    // lights, an export): makes the task, queues a request and resumes it. At most useWidth()
    // such requests run at once, later ones wait in call order, and each holds its place until
    // its handler has returned, so a handler that writes the image bounds what the job holds.
    // The handler runs on a worker thread. Unless something shows the version meanwhile, its task
    // lets its images go once the handler has run. A stop (cancel, or closing every task) answers
    // the requests asked before it with the cancellation: none is asked again of a task made
    // anew, so nothing the user stopped (a stack a thumbnail asked for) runs on after it.
    void renderForUse(const VersionPtr& version, ImageHandler handler);
    std::int64_t useWidth() const { return m_useWidth; }

    // ---- Options and attributes ----
    // The task's options with the changes handed to `sync` that its queue has not taken over yet
    // (the task is made when missing); empty when no task can be made.
    QVariantMap renderOptions(const VersionPtr& version) override;
    // New options into the task (made when missing); a stack member's stack version is reset.
    void sync(const VersionPtr& version, const QVariantMap& options) override;
    // The version's attributes into its live task; makes no task. A stack member whose
    // attributes changed other than its name (a weight, its size, its stack) resets the stack it
    // is in and the one it left, which are then made again.
    void sync(const VersionPtr& version);
    void syncAttributes(const VersionPtr& version) override { sync(version); }
    // The edit on the task's rendered image between its passes (RenderTask::editImage), then
    // sync(version). Without a live task, or without an edit, `done` gets false.
    void editLiveImage(const VersionPtr& version, ImageEdit edit,
                       std::function<void(bool edited)> done = {}) override;
    // Whether any of the 15 adjustment steps is on.
    static bool hasAdjustments(const QVariantMap& options);
    // Writes the version's options; the handler runs on the main queue (at once, on the
    // caller's thread, for a version without UUID).
    void save(const VersionPtr& version, ErrorHandler handler);
    // Writes the changed options of every live task, each on its task's queue (after a pass
    // under way), so that a save of the library holds what the user set on the versions it still
    // shows; `done` runs on the main queue once every write has ended. A locked library writes
    // nothing (its options stay changed). Any thread; never waits.
    void saveOptions(std::function<void()> done = {}) override;
    // A task's options changed (they are to be written): the library holds unsaved work
    // (LibraryOwner::renderOptionsDidChange). Any thread.
    void optionsDidChange();
    // Deletes the version's render folder under the document's coordinated write. The version is
    // gone for good: its task, open (it stays so) or still writing its options after closing,
    // writes nothing more, and the folder is looked at again behind the work the task had queued,
    // so that no write under way leaves it behind.
    void remove(const VersionPtr& version) override;
    void removeRenderFolder(const VersionPtr& version, const QString& uuid) override;

    // ---- Preferences ----
    // The user's choices as last handed in; any thread. A change counts from the next use: the
    // next task made, stacked file written, preview drawn or line logged. The write width stays
    // as the engine was made.
    RenderPreferences preferences() const;
    void setPreferences(RenderPreferences preferences);

    // ---- Closing ----
    // Closes the version's task later on the lock queue (with the tasks it depends on).
    void closeImageVersion(const VersionPtr& version);
    // Closes every task the kept versions do not need: a kept version's task and the tasks it
    // depends on (calibration masters, the pick, a stack's members), transitively, stay. A
    // closed task's dependencies close with it unless needed: a kept version is shown (a master
    // selected right after the lights it calibrates), and closing its task under the view would
    // leave it without a picture; a stack's members' masters name its cached file. Nothing kept
    // is the user's Stop (and the close at the end): a stop, see renderForUse.
    void closeExceptImageVersions(const VersionSet& keep) override;
    // Cancels every task; the table stays. A stop, see renderForUse.
    void cancel() override;
    // Closes every task and returns once each task's queued work (its options write), every
    // preprocessing job it started and every file write handed to the engine (previews, stack
    // caches) have run; later requests make no tasks.
    void terminate() override;

    // ---- Progress ----
    // -1, or 0 … 1 over the started tasks (a stack counts once, its members not at all).
    double fractionCompleted() override;
    double fractionCompletedForImageVersion(const VersionPtr& version) override;
    bool isRendering() override;
    void setActivityHandler(std::function<void()> handler) override;

    // ---- Tasks ----
    // The task of the UUID, made when missing (through the document's main context); the
    // handler runs on the lock queue or on that context's queue and must not block.
    void task(const QString& uuid, std::function<void(TaskPtr)> handler);
    // The live task of the UUID, or null; makes none.
    TaskPtr existingTask(const QString& uuid);
    std::size_t taskCount();

    // The version's UUID, read on its context's queue; empty for none.
    static QString uuid(const VersionPtr& version);
    // The package folder of the context's store, where it lies now. Any thread.
    QString libraryPath(const std::shared_ptr<graph::Context>& context);
    // The package folder of the last store asked above, where it lies now (a library renamed
    // or moved while open is followed); empty before any was asked. Any thread.
    QString libraryPath();

private:
    // Resets the members of the pick's stack that are aligned or normalized to it: their
    // pictures were made on the pick's former picture.
    void resetAlignedToPick(const RenderTask& pick);
    // Finds or makes the task and, for a new one, the tasks of its dependencies. Reads the model
    // outside the lock queue; inserts in one lock-queue block after a re-check.
    TaskPtr recursiveVersionImageTask(const VersionPtr& version);
    // On the lock queue.
    TaskPtr lookup(const QString& uuid) const;
    // Closes the task of the UUID (writing its changed options), and the tasks it depends on
    // unless told otherwise, except those in `kept`.
    void closeImage(const QString& uuid, bool withDependencies = true, const QSet<QString>& kept = {});
    double fractionCompleted(const QString& uuid, QSet<QString>& visiting) const;
    // Whether the doors keep the images of the UUID's task: a shown version's, or any before
    // showVersions was first called.
    bool isShown(const QString& uuid) const;
    struct UseRequest {
        VersionPtr version;
        ImageHandler handler;
        std::shared_ptr<void> activity; // counts the request from its arrival to its answer
        std::uint64_t stops = 0;        // the stops before its arrival
    };
    // A stop: the requests for use asked before it end with the cancellation.
    void stopUseRequests();
    void startUseRequestsLocked(std::unique_lock<std::mutex>& lock);
    void startUseRequest(UseRequest request);
    // The request's task made (again) and asked; `finished` ends the request's turn.
    void askForUse(const VersionPtr& version, ImageHandler handler, std::function<void()> finished,
                   std::uint64_t stops);
    // The handler of a request for use asked of `task`: a render that a newer change of settings
    // cancelled waits for the render that change brings, one whose task was closed meanwhile is
    // asked of a new task, unless a stop came after the request (`stops`, the stops before it);
    // the request's own handler gets any other answer.
    ImageHandler useAnswer(const TaskPtr& task, const VersionPtr& version, ImageHandler handler,
                           std::function<void()> finished, std::uint64_t stops);
    // Starts a task of a version that is not shown when a turn is free (see showVersions).
    void resumeInTurn(const TaskPtr& task);
    // Makes the version's task (and its dependencies' tasks) on the version's context and hands it
    // to `request` there; a version that has no task gets the error on the main queue instead.
    using TaskRequest =
        std::function<void(RenderEngine& self, const TaskPtr& task, const ImageHandler& handler)>;
    void withTask(const VersionPtr& version, ImageHandler handler, TaskRequest request);
    // Starts the waiting tasks whose settings have settled while turns are free, and looks again
    // when the next of the others has settled.
    void startTurnsLocked(std::unique_lock<std::mutex>& lock);

    std::weak_ptr<LibraryOwner> m_document;
    std::shared_ptr<const RenderEnvironment> m_environment;
    dispatch::QueuePtr m_lockQueue;
    dispatch::QueuePtr m_writeQueue;
    std::int64_t m_writeWidth = 1;
    std::shared_ptr<dispatch::Semaphore> m_writeSema;
    std::shared_ptr<dispatch::Group> m_writes; // the writes not yet run
    std::atomic<bool> m_terminated{false};
    mutable std::mutex m_preferencesMutex;
    RenderPreferences m_preferences;
    std::mutex m_libraryMutex;
    std::weak_ptr<graph::Store> m_libraryStore;
    QString m_libraryPath;
    std::unordered_map<QString, TaskPtr> m_tasks; // on the lock queue only
    // The options of closed tasks whose write has not ended yet, by UUID, with the number of the
    // close (on the lock queue only): a task made again meanwhile starts from them, never from
    // the file the write is about to replace.
    struct Unwritten {
        std::uint64_t close = 0;
        QVariantMap options;
        std::weak_ptr<RenderTask> task; // held by its write until the write has ended
    };
    std::unordered_map<QString, Unwritten> m_unwrittenOptions;
    std::uint64_t m_closes = 0;
    mutable std::mutex m_shownMutex;
    std::optional<QSet<QString>> m_shown;         // the UUIDs of showVersions; none before its first call
    std::mutex m_useMutex;                        // the renderForUse requests
    std::deque<UseRequest> m_useRequests;
    std::int64_t m_useWidth = 2;
    std::int64_t m_useRunning = 0;
    std::atomic<std::uint64_t> m_stops{0}; // cancel, and closes that keep nothing
    std::mutex m_turnMutex; // the tasks of versions not shown, started in turn
    std::deque<TaskPtr> m_turnWaiting;
    QSet<QString> m_turnWaitingKeys;
    std::int64_t m_turnsRunning = 0;
    using SteadyTime = std::chrono::steady_clock::time_point;
    std::chrono::milliseconds m_changeSettle{0};
    // By UUID: when the settings of a task not shown have settled (its last change and the settle
    // time); gone once its turn started.
    std::unordered_map<QString, SteadyTime> m_settling;
    std::optional<SteadyTime> m_settleCheck; // the look scheduled for the next settled task
};

} // namespace nl::render
