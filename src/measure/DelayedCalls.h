#pragma once

// DelayedCalls: "perform after a delay, cancelling the previous request of the same operation and
// argument". Each (operation, argument) pair has at most one pending call, a cancellable block of
// the DocumentClock handed in; a burst of requests therefore runs the operation once, the delay
// after the last one. The argument is only compared, never dereferenced.
//
// Owned by the object whose calls it schedules; dropping it cancels everything pending.
// Main thread only.

#include "document/DocumentClock.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <QString>

namespace nl {

class DelayedCalls {
public:
    using Duration = document::DocumentClock::Duration;

    explicit DelayedCalls(std::shared_ptr<document::DocumentClock> clock);
    ~DelayedCalls();
    DelayedCalls(const DelayedCalls&) = delete;
    DelayedCalls& operator=(const DelayedCalls&) = delete;

    // Cancels the pending call of `operation` with `argument`, then runs `block` after `delay`.
    void perform(const QString& operation, const void* argument, Duration delay, std::function<void()> block);
    void cancel(const QString& operation, const void* argument);
    void cancelAll();

    bool isPending(const QString& operation, const void* argument) const;
    std::size_t pendingCount() const { return m_pending.size(); }
    const std::shared_ptr<document::DocumentClock>& clock() const { return m_clock; }

private:
    using Key = std::pair<QString, const void*>;

    std::shared_ptr<document::DocumentClock> m_clock;
    std::map<Key, std::shared_ptr<document::ScheduledBlock>> m_pending;
    // Lets a block that runs after its owner has gone see that.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace nl
