#include "render/engine/Rendezvous.h"

#include "platform/Dispatch.h"
#include "platform/Progress.h"

namespace nl::render {

RendezvousCore::RendezvousCore(std::shared_ptr<RenderClock> clock)
    : m_clock(clock ? std::move(clock) : RenderClock::system()) {}

void RendezvousCore::cancel() {
    {
        std::lock_guard lock(m_point->mutex);
        m_cancelled = true;
    }
    m_point->changed.notify_all();
}

void RendezvousCore::close() {
    std::lock_guard lock(m_point->mutex);
    m_closed = true;
}

bool RendezvousCore::isClosed() const {
    std::lock_guard lock(m_point->mutex);
    return m_closed;
}

bool RendezvousCore::change(const std::function<void()>& change) {
    {
        std::lock_guard lock(m_point->mutex);
        if (m_closed)
            return false;
        change();
    }
    m_point->changed.notify_all();
    return true;
}

RendezvousCore::Outcome RendezvousCore::waitUntil(TimePoint deadline,
                                                  const std::shared_ptr<Progress>& progress,
                                                  const std::function<bool()>& done) {
    dispatch::BlockingScope blocking;
    // A cancelled progress wakes the wait. The handler may still run after the wait ended (it
    // runs outside the progress's lock), so it holds the point weakly.
    int token = 0;
    if (progress) {
        std::weak_ptr<WaitPoint> point = m_point;
        std::weak_ptr<Progress> watched = progress;
        token = progress->addChangeHandler([point, watched] {
            const auto cancelled = watched.lock();
            if (!cancelled || !cancelled->isCancelled())
                return;
            if (const auto woken = point.lock())
                woken->notify();
        });
    }
    Outcome outcome = Outcome::Answered;
    {
        std::unique_lock lock(m_point->mutex);
        while (!done()) {
            if (m_cancelled || (progress && progress->isCancelled())) {
                outcome = Outcome::Cancelled;
                break;
            }
            if (m_clock->now() >= deadline) {
                outcome = Outcome::TimedOut;
                break;
            }
            m_clock->waitUntil(m_point, lock, deadline);
        }
        if (outcome != Outcome::Answered)
            m_closed = true;
    }
    if (progress)
        progress->removeChangeHandler(token);
    return outcome;
}

} // namespace nl::render
