#pragma once

// The program's view of the machine and of time: repeating timers, the comparison of dotted
// version strings, the number of performance cores, the default concurrency width and the
// process-wide memory-pressure level.
//
// Thread-safe: every function may be called from any thread.

#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"

#include <cstdint>
#include <memory>

#include <QString>

namespace nl {

// A new, already running repeating timer that calls the handler on the queue every `interval`
// seconds, the first time one interval from now, with 100 ms leeway. The caller owns the timer
// and stops it by cancelling or destroying it. Null when the queue is missing or the interval
// is not a positive number of nanoseconds.
[[nodiscard]] std::unique_ptr<dispatch::Timer> CreateDispatchTimer(const dispatch::QueuePtr& queue,
                                                                   dispatch::Block handler, double interval);

// -1 when a is the lower version, 0 when both are equal, 1 when a is the higher one. Components
// are split at "." and compared by their leading integer (0 for a missing or non-numeric one),
// so "1.2" equals "1.2.0" and "1.2b".
std::int64_t CompareVersionStrings(const QString& a, const QString& b);

// The number of performance cores of this machine (at least 1); read once and kept.
std::uint64_t PhysicalCPUCount();
// The same for the machine that `machine` describes: its performance cores, else half its
// logical processors, never less than 1.
std::uint64_t PhysicalCPUCount(const MachineInfo& machine);

// The default concurrency width: the smaller of the performance cores and the physical memory
// counted in whole 8 GiB units, never less than 1. Read once and kept.
std::uint64_t MaxConcurrentTasks();
std::uint64_t MaxConcurrentTasks(const MachineInfo& machine);

// Starts the process's memory-pressure monitor, once; later calls return at once. It sets the
// level to normal and then keeps it equal to the machine's current level.
void MemoryPressureMonitorStart();

// The last reported memory-pressure level (a MemoryPressure bit; normal before the monitor runs).
std::uint64_t MemoryPressureLevel();
// Stores a level atomically and returns the previous one (the library document sets it back
// to normal a while after each event that it receives).
std::uint64_t ExchangeMemoryPressureLevel(std::uint64_t level);

} // namespace nl
