#pragma once

// The progress and cancellation of one network job: a total and a completed unit count, a
// cancellation flag with a handler, and children that each stand for a number of the parent's
// units (a download's byte count standing for one file of a catalog synchronisation).
//
// Shared between the job and whoever shows or cancels it; parents hold children strongly.
// Every operation may be called from any thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nl {

class TaskProgress : public std::enable_shared_from_this<TaskProgress> {
    struct Token {};

public:
    static std::shared_ptr<TaskProgress> makeDiscrete(std::int64_t totalUnitCount) {
        return std::make_shared<TaskProgress>(Token{}, totalUnitCount);
    }
    TaskProgress(Token, std::int64_t total) : m_total(total) {}
    TaskProgress(const TaskProgress&) = delete;
    TaskProgress& operator=(const TaskProgress&) = delete;

    std::int64_t totalUnitCount() const {
        std::lock_guard lock(m_mutex);
        return m_total;
    }
    void setTotalUnitCount(std::int64_t count) {
        std::lock_guard lock(m_mutex);
        m_total = count;
    }
    // The units completed, those of finished children included.
    std::int64_t completedUnitCount() const {
        std::lock_guard lock(m_mutex);
        std::int64_t completed = m_completed;
        for (const Child& child : m_children)
            if (child.progress->isFinished())
                completed += child.pending;
        return completed;
    }
    void setCompletedUnitCount(std::int64_t count) {
        std::lock_guard lock(m_mutex);
        m_completed = count;
    }
    void addCompletedUnitCount(std::int64_t count) {
        std::lock_guard lock(m_mutex);
        m_completed += count;
    }
    // Completed units plus each child's share of its pending units, over the total, in 0 … 1.
    double fractionCompleted() const {
        std::lock_guard lock(m_mutex);
        if (m_total <= 0)
            return 0;
        double done = double(m_completed);
        for (const Child& child : m_children)
            done += child.progress->fractionCompleted() * double(child.pending);
        return std::clamp(done / double(m_total), 0.0, 1.0);
    }
    bool isFinished() const {
        std::lock_guard lock(m_mutex);
        return m_total > 0 && m_completed >= m_total;
    }

    // Attaches the child for `pendingUnitCount` units; a child of a cancelled progress is
    // cancelled at once.
    void addChild(const std::shared_ptr<TaskProgress>& child, std::int64_t pendingUnitCount) {
        bool cancelled;
        {
            std::lock_guard lock(m_mutex);
            m_children.push_back({child, pendingUnitCount});
            cancelled = m_cancelled;
        }
        if (cancelled)
            child->cancel();
    }

    // Cancels this progress and its children; the handler runs once, on the cancelling thread.
    void cancel() {
        std::function<void()> handler;
        std::vector<Child> children;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled)
                return;
            m_cancelled = true;
            handler = std::move(m_cancellationHandler);
            children = m_children;
        }
        if (handler)
            handler();
        for (const Child& child : children)
            child.progress->cancel();
    }
    bool isCancelled() const {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }
    // Set before the job starts; runs at once when the progress is already cancelled.
    void setCancellationHandler(std::function<void()> handler) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_cancelled) {
                m_cancellationHandler = std::move(handler);
                return;
            }
        }
        if (handler)
            handler();
    }

private:
    struct Child {
        std::shared_ptr<TaskProgress> progress;
        std::int64_t pending;
    };
    mutable std::mutex m_mutex;
    std::int64_t m_total = 0;
    std::int64_t m_completed = 0;
    bool m_cancelled = false;
    std::vector<Child> m_children;
    std::function<void()> m_cancellationHandler;
};

} // namespace nl
