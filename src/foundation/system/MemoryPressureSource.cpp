/*
 * Samples the machine's memory pressure on a timer and calls the handler when a sample differs
 * from the one before. The timer's block reaches the shared state through a weak pointer. Both the
 * block and cancel() take the state's mutex, so a cancel from another thread waits for a running
 * sample, its handler included.
 */
#include "foundation/system/MemoryPressureSource.h"

#include <atomic>
#include <mutex>

namespace nl {

struct MemoryPressureSource::State {
    MachineInfo machine;
    Handler handler;
    std::recursive_mutex mutex; // one sample at a time, none after cancel; cancel may run in the handler
    MemoryPressure last = MemoryPressureNormal;
    bool cancelled = false;
};

MemoryPressureSource::MemoryPressureSource(dispatch::QueuePtr queue, Handler handler, MachineInfo machine,
                                           std::chrono::milliseconds interval)
    : m_state(std::make_shared<State>()) {
    m_state->machine = std::move(machine);
    m_state->handler = std::move(handler);
    std::weak_ptr<State> weak = m_state;
    m_timer = std::make_unique<dispatch::Timer>(std::move(queue), [weak] {
        // Declared before the lock, so the mutex outlives its unlocking even if the handler
        // destroys the source.
        std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        if (state->cancelled)
            return;
        MemoryPressure level = state->machine.memoryPressure();
        if (level == state->last)
            return;
        state->last = level;
        if (state->handler)
            state->handler(level);
    });
    m_timer->schedule(interval, interval, interval / 10);
}

MemoryPressureSource::~MemoryPressureSource() {
    cancel();
}

void MemoryPressureSource::cancel() {
    m_timer->cancel();
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
}

} // namespace nl
