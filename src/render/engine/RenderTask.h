#pragma once

// RenderTask: the render state of one version of a library: its identity and canvas, where its
// pixels come from (the master's file, or for a stack's own version the stacked file in the stack
// cache), its render options, the versions its render depends on, the loaded image document and
// the rendered image. Only the render engine makes tasks, one per version UUID.
//
// A render request (`image`) is taken at once but held until the task is first resumed, so that
// a whole dependency graph of tasks can be made without starting work; from the first `resume`
// on, requests run one after the other on the task's serial queue, in the order they were made.
// A render pass loads the source once, lets the preprocessing seam run the adjustment chain when
// it is needed (waiting at most the engine's limit, and not beyond a cancellation), writes
// previews when needed and calls back with the image.
//
// What a task keeps: a task that something shows (asked through the engine's image doors, which
// views, the document and its handlers use) or that several renders share (a calibration master,
// a stack's pick) keeps its loaded document for its life and its image until a cancellation,
// reset or synchronisation; `keepImages()` says so until `releaseImages()` takes it back (the
// version is no longer shown). Every other task —
// a stack member asked only by its stacking, a frame asked by a batch job — lets both go as its
// answer is handed over (the answer alone holds them while the handler runs): it holds them
// weakly from then on, so that a consumer that still holds them gets the same objects on its next
// request, and once nobody does, their memory goes back to the pool and the next request reads
// and renders again.
//
// Every pass and every cancellation has a generation: `cancel`, `reset` and both
// synchronisations start a new one at once, and a preprocessing result that comes back after
// its pass stopped waiting (time-out, cancellation) or after a new generation began is dropped
// whole: it changes neither image, options, error nor `dirty`.
//
// States: 0 new, 1 active, 2 done, 3 cancelled (until a synchronisation), 4 failed (a wait ran
// out of time; the next pass runs normally). A pass that fails otherwise (an unreadable master,
// a failed preprocessing) records its error and leaves the task idle again (0), so that it no
// longer counts as work in progress; the next request runs a new pass.
//
// Threads: every operation may be called from any thread. `state`, `dirty`, `isSuspended` and
// the progress are atomic; object-valued fields are read and written under one short lock.
// Construction reads the model in performAndWait on the version's context; nothing else here
// touches the model.

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "render/engine/Rendezvous.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace nl {
class ImageDocument;
class MOImage;
class MOVersion;
class Progress;
} // namespace nl

namespace nl::render {

class RenderEngine;
struct RenderEnvironment;

class RenderTask : public std::enable_shared_from_this<RenderTask> {
    struct Token {};

public:
    enum State : std::int64_t {
        StateNew = 0,
        StateActive = 1,
        StateDone = 2,
        StateCancelled = 3,
        StateFailed = 4,
    };
    using ImageHandler = std::function<void(Expected<std::shared_ptr<MOImage>> image)>;
    using ErrorHandler = std::function<void(Expected<void> done)>;

    // The version attributes a task keeps (stacking and calibration read them).
    struct Attributes {
        QString name;
        std::uint64_t canvasWidth = 0;
        std::uint64_t canvasHeight = 0;
        double weight = 1;
        double pedestal = 0;
        double exposureDuration = 0;
        double masterMedian = 0;
        double masterHFD = 0;
        QString parent;       // a stack member: the UUID of the stack's own version
        QString pick;         // the pick version's UUID of the version's stack
        QStringList children; // a stack's own version: its members' UUIDs
        bool operator==(const Attributes&) const = default;
    };

    // Reads the version (in performAndWait on its context) and its options: `unwritten` when
    // given (the options a closed task of the version has not written yet; the new task writes
    // them again), else the options file; nothing starts. Fails for a version without a canonical
    // UUID (101) and for a stack's own version whose stack cache folder cannot be made.
    [[nodiscard]] static Expected<std::shared_ptr<RenderTask>>
    initWithEngine(const std::shared_ptr<RenderEngine>& engine, const std::shared_ptr<MOVersion>& version,
                   const std::optional<QVariantMap>& unwritten = std::nullopt);

    RenderTask(Token, std::shared_ptr<const RenderEnvironment> environment);
    ~RenderTask();
    RenderTask(const RenderTask&) = delete;
    RenderTask& operator=(const RenderTask&) = delete;

    // ---- Identity and attributes ----
    const QString& uuid() const { return m_uuid; }
    Attributes attributes() const;
    QString name() const;
    std::uint64_t canvasWidth() const;
    std::uint64_t canvasHeight() const;
    // The master's layer type (0 without master) and layer count (at least 1).
    std::int64_t layerType() const { return m_layerType; }
    std::uint64_t layerCount() const { return m_layerCount; }
    bool isStackMasterVersion() const { return m_isStackMasterVersion; }
    // <library>/Versions/<first two of the UUID>/<UUID>.
    // Where the library lies now (RenderEngine::libraryPath), so a library renamed while open
    // keeps its render folders.
    QUrl baseURL() const { return QUrl::fromLocalFile(basePath()); }
    QUrl optionsURL() const;
    QUrl kxihURL() const;
    // The resolved master file; empty for a stack's own version. A managed master follows its
    // library when the library is renamed or moved while open.
    QUrl masterURL() const;
    // The master file's stored SHA-1, size and modification date as one text; empty for a
    // stack's own version.
    const QString& masterDigest() const { return m_masterDigest; }
    // Only for a stack's own version: "<stack cache>/<uuid>.kxif".
    const QUrl& scratchURL() const { return m_scratchURL; }
    std::shared_ptr<RenderEngine> engine() const { return m_engine.lock(); }

    // ---- Render state ----
    std::int64_t state() const { return m_state.load(); }
    bool isDirty() const { return m_dirty.load(); }
    void setDirty(bool dirty) { m_dirty.store(dirty); }
    bool isSuspended() const { return m_isSuspended.load(); }
    // Progress of the current render: 0, 0.5 once loaded, 1 when done; the preprocessing seam
    // reports within the second half.
    double fractionCompleted() const;
    // The progress of the current render pass (null before the first); cancelling the task
    // cancels it.
    std::shared_ptr<Progress> progress() const;
    QStringList dependencies() const;
    QStringList children() const;
    QString parent() const;
    QVariantMap options() const;
    // The options once the queue has taken over every change handed to `sync`: `options` with
    // those changes laid over it while some are still queued, else `options`.
    QVariantMap pendingOptions() const;
    std::optional<Error> error() const;
    // The loaded document; for a task that let it go (see keepImages), while something else
    // still holds it.
    std::shared_ptr<ImageDocument> imageDocument() const;
    // The preprocessed image; null when none was needed (or when it was let go and nobody holds
    // it any more).
    std::shared_ptr<MOImage> image() const;
    // image() when set, else the loaded document's image.
    std::shared_ptr<MOImage> renderedImage() const;
    std::shared_ptr<MOImage> masterImage() const;
    // From now on the task keeps its document and image as long as it lives (images it let go
    // that are still alive are taken back). Called for tasks that something shows or that
    // several renders share; until releaseImages().
    void keepImages();
    bool keepsImages() const { return m_keepsImages.load(); }
    // From now on the task keeps its rendered image as keepImages() does, but lets its loaded
    // document go like a task that keeps nothing once the image is a preprocessed one: for a
    // task whose result other renders share (a stack's pick). A later pass answers with the kept
    // image without reading the master again. Until releaseImages().
    void keepRenderedImage();
    // Takes back keepImages() and keepRenderedImage(): the task keeps nothing from now on, as
    // one never asked for what is shown, and lets its document and image go on its queue (after
    // a pass under way, which lets them go as it answers). For a task whose version is no longer
    // shown; a later keepImages() keeps again what is still alive.
    void releaseImages();
    double processingDuration() const;
    // The calibration masters that the options name when calibration is on.
    QStringList optionsDependencies() const;

    // ---- Operations ----
    // Queues a render request: held while the task is suspended (until the first resume, or the
    // next one after suspend), then run in call order on the task's queue. The handler runs once
    // on that queue.
    void image(ImageHandler handler);
    // For a request whose pass answered with the cancellation: when a synchronisation or reset
    // is under way (its immediate part done, its queued part not yet), the handler is asked
    // again, as by image(), once the last of them has been taken over, and true is answered;
    // false, with nothing kept, when none is (the task was cancelled for good: Stop, a close).
    // A task that goes before then answers the handler with the cancellation. Never waits.
    bool imageAfterChanges(ImageHandler handler);
    // Releases the held requests; later calls do nothing until the task is suspended again.
    // Never waits.
    void resume();
    // Holds the requests queued from now on until the next resume, as before the first one (a
    // pass already queued still runs). Never waits.
    void suspend();
    // Runs the block on the task's queue once the requests queued before it have been answered
    // (held like them while the task is suspended). Never waits.
    void afterQueuedRequests(dispatch::Block block);
    // For a request that other renders wait for (a calibration master, a pick): what the task's
    // queue holds now runs ahead of the render passes queued on other tasks (Queue::expedite).
    // Order and serialisation of the task's own work stay as they are. Never waits.
    void expedite();
    // State 3 at once and a new generation (the running pass stops waiting); then, on the
    // queue, the progress, image and error are cleared.
    void cancel();
    // As cancel; on the queue also drops a stack's stacked file and loaded document, removes
    // previews, marks the options dirty and makes the state 1, so that the next request renders
    // (stacks) anew.
    void reset();
    // Returns when everything queued on the task's queue before it has run.
    void wait();
    // The version is gone for good: as cancel, and from now on nothing is written for it (no
    // options, no pictures); `after` then runs on the task's queue, behind the work queued before
    // (an options write under way), without waiting for it here.
    void discard(std::function<void()> after);
    bool isDiscarded() const { return m_discarded.load(); }
    // New options: when they differ from the pending options, state 3 and a new generation at
    // once; on the queue the options are replaced, marked dirty, the rendered image (and a stack's
    // stacked file) is dropped and the state becomes 1.
    void sync(const QVariantMap& options);
    // New version attributes: as above when they differ; attributes() answers them at once.
    void sync(const Attributes& attributes);
    // On the task's queue, so between render passes: runs the edit on the rendered image
    // (renderedImage(), what the engine's imageIfDone answers), then takes the image's layer
    // settings into the options, marking them dirty when they changed (a later pass hands the
    // options' layer settings to its image, so an edit left out of them would be undone). The
    // handler runs there with whether there was an image to edit.
    void editImage(std::function<void(MOImage& image)> edit, std::function<void(bool edited)> handler);
    // Writes the options through the options seam when they are dirty, on the task's queue;
    // the handler gets the error or nothing.
    void writeOptions(ErrorHandler handler);

    // ---- Helpers shared with the engine and the seams ----
    // Reads a master or stacked file under coordinated read: Cocoa 260 when it is not readable,
    // the type from the file's extension (image/TypeIdentifiers.h), then ImageDocument's read.
    [[nodiscard]] static Expected<std::shared_ptr<ImageDocument>> readImageDocument(const QUrl& url);
    // Removes the computed results of a step ("Align." → "Align.solutionX.", "Align.solutionX.L0").
    static void removeComputedOptionsWithKeyPrefix(QVariantMap& options, const QString& prefix);
    // The 19 enable keys of the steps, and the 21 step prefixes, in chain order.
    static const QStringList& enableKeys();
    static const QStringList& stepPrefixes();

    const dispatch::QueuePtr& queue() const { return m_queue; }

private:
    // What a render pass waits for from its preprocessing job.
    using PreprocessAnswer = std::optional<Expected<std::shared_ptr<MOImage>>>;
    using PreprocessRun = Rendezvous<PreprocessAnswer>;
    struct Pass;
    // Whether a phase of a pass lets the next one run, or answered the handler itself.
    enum class PassFlow { Continue, Answered };
    enum class StackingTurn { NotTaken, Taken, Interrupted };

    // One render request, in phases.
    void renderPass(const ImageHandler& handler, const Error& cancellation);
    // A new progress for the running pass, cancelled when the task was cancelled meanwhile.
    std::shared_ptr<Progress> freshPassProgress();
    // The cancellation error recorded and answered.
    void answerCancelled(const Pass& pass);
    // The master file or stacked file read (a stack's own version stacks when its file is not
    // in the stack cache); nothing to do when the document or a kept rendered image is there.
    PassFlow loadSource(Pass& pass);
    // Waits for this stack's turn among the stackings that take one; Interrupted by a
    // cancellation or a new generation.
    StackingTurn takeStackingTurn(const Pass& pass);
    // Runs the preprocessing when the task needs it and waits for it (at most the engine's limit
    // plus the preprocessing's own waits, and not beyond a cancellation).
    PassFlow preprocess(Pass& pass);
    // Queues the preprocessing job; its answer comes through the run.
    std::shared_ptr<PreprocessRun> startPreprocessing(const std::shared_ptr<MOImage>& master,
                                                      const QVariantMap& options,
                                                      const std::shared_ptr<Progress>& progress);
    // Takes over a preprocessing answer of the pass's own generation: image, options, error.
    void adoptPreprocessed(Pass& pass, const Expected<std::shared_ptr<MOImage>>& answer,
                           const QVariantMap& options);
    void logPreprocessing(const Pass& pass, double seconds);
    // Previews, state and layer options of a rendered image, then the answer.
    void finishPass(Pass& pass);
    // Whether a member of this stack, or anything a member waits for, is a stack's own version.
    bool membersWaitForStacking() const;
    // A pass that failed: the error recorded and the task idle again (unless it was cancelled).
    void endFailedPass(const Error& error);
    // A new generation: drops what the running pass still waits for.
    void interrupt();
    // The queued part of a synchronisation or reset is done: when it was the last one under way,
    // the requests of imageAfterChanges are queued.
    void changeTaken();
    void setError(std::optional<Error> error);
    void setImage(std::shared_ptr<MOImage> image);
    std::shared_ptr<Progress> freshProgress();
    void dropStackedFile();
    // For a task that does not keep its images: they are held weakly from now on.
    void letImagesGo();
    // Takes back for this pass what was let go and is still alive. A master image alive without
    // its document gets a new document.
    void retakeImages();
    // Whether the task holds a preprocessed image (not one let go).
    bool holdsProcessedImage() const;
    QString basePath() const;
    // The options changed and are to be written: marks them dirty and tells the engine, whose
    // library then holds unsaved work.
    void markDirty();
    // Under m_mutex.
    void retakeImagesLocked();
    void forgetLetGoImageLocked(); // with the result: m_processed becomes false
    void forgetLetGoDocumentLocked();
    std::shared_ptr<MOImage> masterImageLocked() const;
    // Queues a block on the task's queue, counted as the engine's work until it has run.
    void dispatchCounted(dispatch::Block block);
    // A reset or synchronisation queued before a cancellation leaves the task cancelled: only
    // one that was asked after the last cancellation makes the task active again.
    std::uint64_t cancellations() const;
    void reactivateUnlessCancelledSince(std::uint64_t cancellations);

    std::shared_ptr<const RenderEnvironment> m_environment;
    std::weak_ptr<RenderEngine> m_engine;

    // Fixed after construction.
    QString m_uuid;
    std::int64_t m_layerType = 0;
    std::uint64_t m_layerCount = 1;
    bool m_isStackMasterVersion = false;
    QString m_basePath;
    QString m_libraryPath; // the library's place when the task was made
    QUrl m_masterURL;
    QString m_masterDigest;
    QUrl m_scratchURL;
    dispatch::QueuePtr m_queue;

    std::atomic<std::int64_t> m_state{StateNew};
    std::atomic<bool> m_dirty{false};
    std::atomic<bool> m_discarded{false};
    std::atomic<bool> m_isSuspended{true};
    std::atomic<bool> m_keepsImages{false};
    std::atomic<bool> m_keepsRenderedImage{false};
    std::atomic<std::uint64_t> m_generation{0};
    // The pass progress is replaced, never changed in place (its fraction is atomic inside).
    mutable std::mutex m_progressMutex;
    std::shared_ptr<Progress> m_progress;

    // Object fields, under m_mutex.
    mutable std::mutex m_mutex;
    Attributes m_attributes;
    QStringList m_dependencies;
    QVariantMap m_options;
    // What `sync` predicts the options become, while `m_pendingSyncs` of its changes are queued.
    QVariantMap m_pendingOptions;
    int m_pendingSyncs = 0;
    // Synchronisations and resets whose queued part has not run yet (counted before their state
    // 3 is set), and the requests that wait for them (imageAfterChanges).
    int m_changesUnderWay = 0;
    std::vector<ImageHandler> m_afterChanges;
    std::uint64_t m_cancellations = 0; // the calls of cancel
    std::optional<Error> m_error;
    std::shared_ptr<ImageDocument> m_imageDocument;
    std::shared_ptr<MOImage> m_image;
    // What a task that does not keep its images let go, while somebody else holds it.
    std::weak_ptr<ImageDocument> m_letGoDocument;
    std::weak_ptr<MOImage> m_letGoMaster;
    std::weak_ptr<MOImage> m_letGoImage;
    // The last pass answered with a preprocessed image (not the master image); stays so after
    // the image was let go, until a cancellation, reset or synchronisation drops the result.
    bool m_processed = false;
    double m_processingDuration = 0;
    std::vector<dispatch::Block> m_held; // requests made before the first resume
};

} // namespace nl::render
