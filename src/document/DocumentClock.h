#pragma once

// Time for the document: what autosave and the debounced toolbar revalidation wait on. The
// system clock runs blocks on the main queue; tests hand a clock they advance by hand.
//
// Main thread: schedule() and the blocks it runs.

#include <chrono>
#include <functional>
#include <memory>

namespace nl::document {

class ScheduledBlock {
public:
    virtual ~ScheduledBlock() = default;
    // The block will not run (when it has not run yet).
    virtual void cancel() = 0;
};

class DocumentClock {
public:
    using Duration = std::chrono::milliseconds;
    virtual ~DocumentClock() = default;

    // Runs the block on the main thread once the delay has passed, unless cancelled first.
    virtual std::shared_ptr<ScheduledBlock> schedule(Duration delay, std::function<void()> block) = 0;

    // The main queue's timers.
    static std::shared_ptr<DocumentClock> system();
};

} // namespace nl::document
