#pragma once

// Time for the render engine's waits: the deadlines of a render pass waiting for its
// preprocessing and of the waits for other tasks (a stack's members, calibration masters, the
// pick). The system clock is the steady clock; tests hand the engine a clock they advance by
// hand, so that a limit runs out when the test says and not when a loaded machine is slow.
//
// A wait on a clock goes through a WaitPoint, the mutex and condition variable of whatever is
// waited for: the clock wakes it when the deadline comes (the system clock by a timed wait, a
// hand-driven clock when it is advanced past the deadline).
//
// Threads: every operation may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace nl::render {

struct WaitPoint {
    std::mutex mutex;
    std::condition_variable changed;
    // Wakes every thread waiting on the point.
    void notify() {
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
};

class RenderClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~RenderClock() = default;
    virtual TimePoint now() const = 0;
    // Blocks on the point (its mutex held through `lock`) until it is notified or this clock
    // reaches `deadline`. May return early: callers look at their condition again.
    virtual void waitUntil(const std::shared_ptr<WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) = 0;

    // The steady clock.
    static std::shared_ptr<RenderClock> system();
};

} // namespace nl::render
