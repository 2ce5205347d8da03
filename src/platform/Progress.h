#pragma once

// Progress: the progress and cancellation of one long job, a tree of units. A progress has a
// total and a completed unit count; a child attached with a pending unit count stands for that
// many units of its parent, which count as completed once the child finishes (and in proportion
// while it runs). Cancelling a progress cancels every descendant, also those attached later.
//
// Each thread has a stack of current progresses. Code that cannot be handed a progress (a catalog
// query, a star search) asks `Progress::current()` whether its caller has cancelled; a caller that
// wants a callee's own progress to join its tree makes itself current with a pending unit count
// (`ScopedCurrentProgress`), and a progress the callee creates with `Progress::make` becomes the
// child that stands for those units. When the current progress resigns without having gained a
// child, its pending units count as done.
//
// A progress whose total (or completed count) is below 0 is indeterminate: its job cannot say how
// far it is, and views show it busy rather than filled. A job may describe what it does now in an
// additional description ("Importing image 3 of 20"). Observers added with addChangeHandler run
// after each change of the counts, the description or the cancelled state, on the changing
// thread and outside every lock.
//
// Progresses are shared: parents hold children strongly, children their parent weakly. Every
// operation may be called from any thread; the current-progress stack belongs to its thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>

namespace nl {

class Progress : public std::enable_shared_from_this<Progress> {
public:
    // A progress with the total. When the calling thread has a current progress with pending
    // units, the new progress becomes its child for those units (each becoming-current attaches
    // at most one child).
    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount);
    // A progress with the total that never attaches to the current progress.
    static std::shared_ptr<Progress> makeDiscrete(std::int64_t totalUnitCount);

    // The innermost progress made current on this thread, or null.
    static std::shared_ptr<Progress> current();

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);
    // Completed units plus each running child's fraction of its pending units, over the total,
    // limited to 0 … 1; 0 when the total is 0 or less.
    double fractionCompleted() const;
    // True when the completed units reach a positive total.
    bool isFinished() const;
    // True when the total or the completed count is below 0.
    bool isIndeterminate() const;
    // Adds `delta` to the completed units in one step (safe against other threads doing the same).
    void incrementCompletedUnitCount(std::int64_t delta);

    // What the job does right now; empty for nothing.
    QString localizedAdditionalDescription() const;
    void setLocalizedAdditionalDescription(const QString& description);

    // Runs after each change (counts, description, cancel) on the changing thread, outside every
    // lock; answers a token for removeChangeHandler. Handlers must not add or remove handlers.
    int addChangeHandler(std::function<void()> handler);
    void removeChangeHandler(int token);

    // Attaches `child` for `pendingUnitCount` of this progress's units. A child of a cancelled
    // progress is cancelled. A child already attached elsewhere is left alone.
    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

    // Cancels this progress and all its descendants; runs each one's cancellation handler once.
    void cancel();
    // True when this progress or one of its ancestors was cancelled.
    bool isCancelled() const;
    // Runs on the cancelling thread, outside every lock, once. Set on a progress that is
    // cancelled already, it runs at once on the calling thread.
    void setCancellationHandler(std::function<void()> handler);

    // Makes this progress the thread's current one; a progress made with `make` until
    // `resignCurrent` stands for `pendingUnitCount` units of it. Calls nest.
    void becomeCurrent(std::int64_t pendingUnitCount);
    // Undoes the innermost `becomeCurrent` of this progress on this thread; when no child was
    // attached meanwhile, the pending units are added to the completed ones.
    void resignCurrent();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    explicit Progress(std::int64_t total) : m_total(total) {}
    void childChanged();
    void notifyChanged();

    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pending;
    };

    mutable std::mutex m_mutex;
    std::int64_t m_total = 0;
    std::int64_t m_completed = 0;
    bool m_cancelled = false;
    bool m_hasParent = false;
    std::weak_ptr<Progress> m_parent;
    std::vector<Child> m_children; // running children; finished ones fold into m_completed
    std::function<void()> m_cancellationHandler;
    QString m_additionalDescription;
    std::vector<std::pair<int, std::shared_ptr<std::function<void()>>>> m_changeHandlers;
    int m_nextHandlerToken = 1;
};

// Makes a progress current on this thread for a scope.
class ScopedCurrentProgress {
public:
    ScopedCurrentProgress(std::shared_ptr<Progress> progress, std::int64_t pendingUnitCount)
        : m_progress(std::move(progress)) {
        if (m_progress)
            m_progress->becomeCurrent(pendingUnitCount);
    }
    ~ScopedCurrentProgress() {
        if (m_progress)
            m_progress->resignCurrent();
    }
    ScopedCurrentProgress(const ScopedCurrentProgress&) = delete;
    ScopedCurrentProgress& operator=(const ScopedCurrentProgress&) = delete;

private:
    std::shared_ptr<Progress> m_progress;
};

} // namespace nl
