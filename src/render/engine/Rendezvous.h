#pragma once

// Rendezvous: asking other tasks and waiting for their answers, with a deadline and
// cancellation. The asker makes one (shared: every answer holds it), hands it to the requests it
// makes, and waits until its condition over the gathered answers holds, the deadline on the
// engine's clock passes or the wait is cancelled: by cancel(), or by the cancellation of the
// progress it waits under (or of one of that progress's ancestors). Nothing polls: answers,
// cancellations and the deadline each wake the waiter.
//
// Answers change the record under the rendezvous's lock. Once a wait gave up (timed out or
// cancelled), or once the asker closes the rendezvous, later answers are ignored: an answer
// that comes too late never touches a wait that has ended. The asker takes large answers (images)
// out of the record rather than copying them, so that the record, which every answerer holds
// until its handler has returned, does not keep them alive behind the asker's back.
//
// When several things hold at once the outcome is, in this order: answered, cancelled, timed
// out.
//
// Threads: answer, cancel and close from any thread; one thread waits at a time.
//
// Turns: a number of slots that threads take in turn (one stacking at a time, a chain per
// writing worker). Taking waits while none is free; giving one back and cancelling the progress
// a taker waits under each wake it, so nothing polls here either. Any number of threads may
// take and give at once.

#include "render/engine/RenderClock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace nl {
class Progress;
}

namespace nl::render {

// The part that does not depend on the record: lock, wake-ups, closing and the wait.
class RendezvousCore {
public:
    enum class Outcome { Answered, Cancelled, TimedOut };
    using Duration = RenderClock::Duration;
    using TimePoint = RenderClock::TimePoint;

    explicit RendezvousCore(std::shared_ptr<RenderClock> clock);
    RendezvousCore(const RendezvousCore&) = delete;
    RendezvousCore& operator=(const RendezvousCore&) = delete;

    // The wait in progress and every later one end with Cancelled (unless already answered).
    void cancel();
    // Later answers are ignored.
    void close();
    bool isClosed() const;
    const std::shared_ptr<RenderClock>& clock() const { return m_clock; }
    // The deadline `limit` from now on the rendezvous's clock.
    TimePoint deadlineAfter(Duration limit) const { return m_clock->now() + limit; }

protected:
    ~RendezvousCore() = default;
    // Runs `change` under the lock and wakes the waiter; false, without running it, once closed.
    bool change(const std::function<void()>& change);
    // `done` runs under the lock. A wait that does not end Answered closes the rendezvous.
    Outcome waitUntil(TimePoint deadline, const std::shared_ptr<Progress>& progress,
                      const std::function<bool()>& done);
    std::mutex& mutex() const { return m_point->mutex; }

private:
    std::shared_ptr<RenderClock> m_clock;
    std::shared_ptr<WaitPoint> m_point = std::make_shared<WaitPoint>();
    bool m_cancelled = false; // under the point's mutex
    bool m_closed = false;    // under the point's mutex
};

template <typename Record>
class Rendezvous final : public RendezvousCore {
public:
    explicit Rendezvous(std::shared_ptr<RenderClock> clock, Record record = {})
        : RendezvousCore(std::move(clock)), m_record(std::move(record)) {}

    // An answer: `change(record)` runs under the lock and the waiter wakes. False, and the
    // answer ignored, once the rendezvous is closed.
    template <typename Change>
    bool answer(Change&& change) {
        return RendezvousCore::change([&] { change(m_record); });
    }
    // Waits until `done(record)` holds (Answered), the progress or the rendezvous is cancelled,
    // or the deadline passes. `done` runs under the lock; the progress may be null.
    template <typename Done>
    Outcome wait(TimePoint deadline, const std::shared_ptr<Progress>& progress, Done&& done) {
        return waitUntil(deadline, progress, [&] { return done(std::as_const(m_record)); });
    }
    // Reads the record under the lock.
    template <typename Read>
    auto read(Read&& read) const {
        std::lock_guard lock(mutex());
        return read(m_record);
    }
    // For the asker once its wait is over: `take(record)` runs under the lock and may move out
    // what the asker keeps. An answerer may hold the rendezvous a moment after its answer woke the
    // asker (its handler still returning on another thread); what was taken out is not held by it.
    template <typename Take>
    auto take(Take&& take) {
        std::lock_guard lock(mutex());
        return take(m_record);
    }

private:
    Record m_record;
};

class Turns {
public:
    explicit Turns(std::int64_t count);
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // Takes a slot: at once when one is free, else once one is given back (true). False, with
    // no slot taken, when the progress (or an ancestor) is cancelled before one is free; the
    // progress may be null.
    bool take(const std::shared_ptr<Progress>& progress);
    // Gives a taken slot back.
    void give();
    std::int64_t available() const;

private:
    std::shared_ptr<WaitPoint> m_point = std::make_shared<WaitPoint>();
    std::int64_t m_free; // under the point's mutex
};

} // namespace nl::render
