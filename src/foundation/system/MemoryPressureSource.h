#pragma once

// Watches the machine's memory pressure and calls a handler on a queue whenever the level
// changes (to warning, to critical, or back to normal). The kernel gives no event for this, so
// the source samples the level at a fixed interval.
//
// Owned by whoever creates it; destroying or cancelling it stops the handler calls (a call
// already running finishes). Thread-safe.

#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"

#include <chrono>
#include <functional>
#include <memory>

namespace nl {

class MemoryPressureSource {
public:
    using Handler = std::function<void(MemoryPressure level)>;

    // Starts at once; the first sample is taken one interval from now, compared with normal.
    MemoryPressureSource(dispatch::QueuePtr queue, Handler handler, MachineInfo machine = {},
                         std::chrono::milliseconds interval = std::chrono::seconds(2));
    ~MemoryPressureSource();
    MemoryPressureSource(const MemoryPressureSource&) = delete;
    MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

    void cancel();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<dispatch::Timer> m_timer;
};

} // namespace nl
