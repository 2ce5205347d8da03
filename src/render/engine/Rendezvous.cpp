#include "render/engine/Rendezvous.h"

#include "platform/Dispatch.h"
#include "platform/Progress.h"

namespace nl::render {

namespace {

// Wakes the point's waiters once the progress (or an ancestor) is cancelled, for as long as it
// lives. The handler may still run after it ended (it runs outside the progress's lock), so it
// holds the point weakly.
class WakeOnCancel {
public:
    WakeOnCancel(const std::shared_ptr<Progress>& progress, const std::shared_ptr<WaitPoint>& point)
        : m_progress(progress) {
        if (!progress)
            return;
        std::weak_ptr<WaitPoint> weakPoint = point;
        std::weak_ptr<Progress> watched = progress;
        m_token = progress->addChangeHandler([weakPoint, watched] {
            const auto cancelled = watched.lock();
            if (!cancelled || !cancelled->isCancelled())
                return;
            if (const auto woken = weakPoint.lock())
                woken->notify();
        });
    }
    ~WakeOnCancel() {
        if (m_progress)
            m_progress->removeChangeHandler(m_token);
    }
    WakeOnCancel(const WakeOnCancel&) = delete;
    WakeOnCancel& operator=(const WakeOnCancel&) = delete;

private:
    std::shared_ptr<Progress> m_progress;
    int m_token = 0;
};

} // namespace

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
    const WakeOnCancel wake(progress, m_point);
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
    return outcome;
}

Turns::Turns(std::int64_t count) : m_free(count) {}

bool Turns::take(const std::shared_ptr<Progress>& progress) {
    {
        std::lock_guard lock(m_point->mutex);
        if (m_free > 0) {
            --m_free;
            return true;
        }
    }
    dispatch::BlockingScope blocking;
    const WakeOnCancel wake(progress, m_point);
    std::unique_lock lock(m_point->mutex);
    while (m_free == 0) {
        if (progress && progress->isCancelled())
            return false;
        m_point->changed.wait(lock);
    }
    --m_free;
    return true;
}

void Turns::give() {
    {
        std::lock_guard lock(m_point->mutex);
        ++m_free;
    }
    // Every waiter looks: one woken for a slot may leave cancelled without taking it.
    m_point->changed.notify_all();
}

std::int64_t Turns::available() const {
    std::lock_guard lock(m_point->mutex);
    return m_free;
}

} // namespace nl::render
