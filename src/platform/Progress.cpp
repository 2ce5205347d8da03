/*
 * Keeps the counts, the child tree, the change handlers and the cancelled state of a job, with a
 * per-thread stack that links new progresses to a caller's. A count change travels upward: the
 * setter stores it, then childChanged runs on the parent and on each ancestor in turn. Cancelling
 * travels downward through the list of children. Fractions and the finished test lock a parent
 * first and its child second, so code that calls upward or runs handlers first lets go of its own
 * mutex.
 */
#include "platform/Progress.h"

#include <algorithm>

namespace nl {

namespace {

// One becomeCurrent call. The shared pointer keeps the progress alive while it is on the stack,
// and childAttached records whether the pending units already have a child to stand for them.
struct CurrentEntry {
    std::shared_ptr<Progress> progress;
    std::int64_t pending = 0;
    bool childAttached = false;
};

thread_local std::vector<CurrentEntry> t_current;

} // namespace

std::shared_ptr<Progress> Progress::makeDiscrete(std::int64_t totalUnitCount) {
    return std::shared_ptr<Progress>(new Progress(totalUnitCount));
}

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
    auto progress = makeDiscrete(totalUnitCount);
    if (!t_current.empty() && !t_current.back().childAttached) {
        CurrentEntry& entry = t_current.back();
        // Set before addChild, which can run change handlers: a handler that called make on this
        // thread would otherwise attach a second child for the same units.
        entry.childAttached = true;
        entry.progress->addChild(progress, entry.pending);
    }
    return progress;
}

std::shared_ptr<Progress> Progress::current() {
    return t_current.empty() ? nullptr : t_current.back().progress;
}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(m_mutex);
    return m_total;
}

void Progress::setTotalUnitCount(std::int64_t count) {
    {
        std::lock_guard lock(m_mutex);
        m_total = count;
    }
    // The mutex is released by now. The parent's childChanged calls isFinished on this progress,
    // which takes the same non-recursive mutex.
    if (auto parent = m_parent.lock())
        parent->childChanged();
    notifyChanged();
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(m_mutex);
    return m_completed;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    {
        std::lock_guard lock(m_mutex);
        m_completed = count;
    }
    if (auto parent = m_parent.lock())
        parent->childChanged();
    notifyChanged();
}

void Progress::incrementCompletedUnitCount(std::int64_t delta) {
    {
        std::lock_guard lock(m_mutex);
        m_completed += delta;
    }
    if (auto parent = m_parent.lock())
        parent->childChanged();
    notifyChanged();
}

bool Progress::isIndeterminate() const {
    std::lock_guard lock(m_mutex);
    return m_total < 0 || m_completed < 0;
}

QString Progress::localizedAdditionalDescription() const {
    std::lock_guard lock(m_mutex);
    return m_additionalDescription;
}

void Progress::setLocalizedAdditionalDescription(const QString& description) {
    {
        std::lock_guard lock(m_mutex);
        if (m_additionalDescription == description)
            return;
        m_additionalDescription = description;
    }
    notifyChanged();
}

int Progress::addChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(m_mutex);
    const int token = m_nextHandlerToken++;
    m_changeHandlers.emplace_back(token, std::make_shared<std::function<void()>>(std::move(handler)));
    return token;
}

void Progress::removeChangeHandler(int token) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_changeHandlers, [token](const auto& entry) { return entry.first == token; });
}

void Progress::notifyChanged() {
    // The handlers are copied under the lock and run after it, so a handler may read this
    // progress. The shared pointers keep a handler alive if another thread removes it during the
    // round.
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
        std::lock_guard lock(m_mutex);
        if (m_changeHandlers.empty())
            return;
        for (const auto& entry : m_changeHandlers)
            handlers.push_back(entry.second);
    }
    for (const auto& handler : handlers)
        (*handler)();
}

bool Progress::isFinished() const {
    std::lock_guard lock(m_mutex);
    // Units of children still running do not count here, only those already in m_completed.
    return m_total > 0 && m_completed >= m_total;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(m_mutex);
    if (m_total <= 0)
        return 0;
    double done = double(m_completed);
    for (const Child& child : m_children)
        done += child.progress->fractionCompleted() * double(child.pending);
    return std::clamp(done / double(m_total), 0.0, 1.0);
}

void Progress::childChanged() {
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_children.begin(); it != m_children.end();) {
            if (it->progress->isFinished()) {
                m_completed += it->pending;
                // Folding and erasing happen under one lock, so no reader of the fraction sees the
                // child's units twice or not at all.
                it = m_children.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A running child's fraction is part of this progress's fraction too, so the parent is told
    // either way; it folds only children that finished.
    if (auto parent = m_parent.lock())
        parent->childChanged();
    notifyChanged();
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    if (!child || child.get() == this)
        return;
    {
        std::lock_guard lock(child->m_mutex);
        if (child->m_hasParent)
            return;
        // Nothing clears this flag, even after the child is folded or the parent is gone, so a
        // progress is attached at most once in its life.
        child->m_hasParent = true;
        child->m_parent = weak_from_this();
    }
    bool cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_children.push_back({child, pendingUnitCount});
        cancelled = m_cancelled;
    }
    if (cancelled)
        child->cancel();
    else
        childChanged(); // a child that is already finished counts at once
}

void Progress::cancel() {
    std::function<void()> handler;
    std::vector<std::shared_ptr<Progress>> children;
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled) {
            m_cancelled = true;
            changed = true;
            // Moved out under the lock, so of two threads cancelling at once only one gets the
            // handler to run.
            handler = std::move(m_cancellationHandler);
            m_cancellationHandler = nullptr;
        }
        for (const Child& child : m_children)
            children.push_back(child.progress);
    }
    if (handler)
        handler();
    // Children folded earlier are not in this list, but their isCancelled still finds the answer
    // through the parent while that lives.
    for (const auto& child : children)
        child->cancel();
    if (changed)
        notifyChanged();
}

bool Progress::isCancelled() const {
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return true;
        parent = m_parent.lock();
    }
    return parent && parent->isCancelled();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled) {
            m_cancellationHandler = std::move(handler);
            return;
        }
    }
    // Cancelled before the handler came: it runs now, once, like a late observer would expect.
    if (handler)
        handler();
}

void Progress::becomeCurrent(std::int64_t pendingUnitCount) {
    t_current.push_back({shared_from_this(), pendingUnitCount, false});
}

void Progress::resignCurrent() {
    // Searched from the top, so nested calls on the same progress are undone innermost first. When
    // this thread has no entry for it, nothing happens.
    for (auto it = t_current.rbegin(); it != t_current.rend(); ++it) {
        if (it->progress.get() != this)
            continue;
        const CurrentEntry entry = *it;
        // A reverse iterator's base lies one element further on, so the base of the next one
        // points at the entry itself. The entry was copied above because erasing destroys it.
        t_current.erase(std::next(it).base());
        if (!entry.childAttached) {
            {
                std::lock_guard lock(m_mutex);
                m_completed += entry.pending;
            }
            if (auto parent = m_parent.lock())
                parent->childChanged();
            notifyChanged();
        }
        return;
    }
}

} // namespace nl
