/*
 * Provides repeating timers, version comparison, processor and memory figures, and the
 * process-wide memory-pressure level. The level is one atomic value, written by the monitor's
 * handler and by callers of ExchangeMemoryPressureLevel. The figures without a MachineInfo
 * argument are computed on first use and kept in function statics, while the overloads that take
 * one compute afresh.
 */
#include "foundation/system/SystemFunctions.h"

#include "foundation/system/MemoryPressureSource.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include <QStringList>

namespace nl {

namespace {

std::atomic<std::uint64_t> g_memoryPressureLevel{MemoryPressureNormal};
std::atomic<MemoryPressureSource*> g_memoryPressureMonitor{nullptr};

// The leading decimal integer of a version component, as a 32-bit integer: white space first,
// an optional sign, then digits; 0 without digits; saturated at the ends of the range.
std::int32_t leadingInteger(const QString& component) {
    qsizetype i = 0;
    const qsizetype n = component.size();
    while (i < n && component.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < n && (component.at(i) == QLatin1Char('+') || component.at(i) == QLatin1Char('-'))) {
        negative = component.at(i) == QLatin1Char('-');
        ++i;
    }
    std::int64_t value = 0;
    for (; i < n; ++i) {
        char16_t c = component.at(i).unicode();
        if (c < u'0' || c > u'9')
            break;
        // Capping after each digit keeps a long run of digits from overflowing 64 bits. The cap is
        // one above the 32-bit maximum so that -2147483648 can still be reached; the clamp below
        // brings a positive value back to 2147483647.
        value = value * 10 + (c - u'0');
        if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1)
            value = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    }
    if (negative)
        value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

} // namespace

std::unique_ptr<dispatch::Timer> CreateDispatchTimer(const dispatch::QueuePtr& queue, dispatch::Block handler,
                                                     double interval) {
    if (!queue) {
        devlog::error(QStringLiteral("Cannot create a timer without a queue"));
        return nullptr;
    }
    // Seconds to whole nanoseconds, truncated toward zero; the timer repeats, so it needs at
    // least one.
    double nanoseconds = std::trunc(interval * 1e9);
    // Written as a negated comparison so that NaN is refused too. An interval of 0.5 gives
    // 500000000 ns and passes; 1e-10 truncates to 0 and is refused. The upper bound keeps the
    // conversion to a 64-bit integer in range.
    if (!(nanoseconds >= 1) ||
        nanoseconds > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) {
        devlog::error(QStringLiteral("Cannot create a timer with the interval %1 s").arg(interval));
        return nullptr;
    }
    const dispatch::Duration period(static_cast<std::int64_t>(nanoseconds));
    auto timer = std::make_unique<dispatch::Timer>(queue, std::move(handler));
    timer->schedule(period, period, std::chrono::milliseconds(100));
    return timer;
}

std::int64_t CompareVersionStrings(const QString& a, const QString& b) {
    const QStringList ca = a.split(QLatin1Char('.'));
    const QStringList cb = b.split(QLatin1Char('.'));
    const qsizetype n = std::max(ca.size(), cb.size());
    // The first component that differs decides, by number and not by text: "1.10" is higher than
    // "1.9" because 10 > 9. An empty string counts as "0".
    for (qsizetype i = 0; i < n; ++i) {
        std::int32_t va = i < ca.size() ? leadingInteger(ca.at(i)) : 0;
        std::int32_t vb = i < cb.size() ? leadingInteger(cb.at(i)) : 0;
        if (va != vb)
            return va < vb ? -1 : 1;
    }
    return 0;
}

std::uint64_t PhysicalCPUCount(const MachineInfo& machine) {
    return machine.usableCoreCount();
}

std::uint64_t PhysicalCPUCount() {
    static const std::uint64_t count = PhysicalCPUCount(MachineInfo());
    return count;
}

std::uint64_t MaxConcurrentTasks(const MachineInfo& machine) {
    // Whole 8 GiB units of memory; a smaller machine still runs one task at a time.
    std::uint64_t memoryUnits = machine.physicalMemory() >> 33;
    // With 8 cores, 36 GiB gives 4 whole units and so 4 tasks, and 128 GiB gives 16 units but 8
    // tasks. With 4 GiB the units are 0 and the result is raised to 1.
    return std::max<std::uint64_t>(std::min(PhysicalCPUCount(machine), memoryUnits), 1);
}

std::uint64_t MaxConcurrentTasks() {
    static const std::uint64_t count = MaxConcurrentTasks(MachineInfo());
    return count;
}

void MemoryPressureMonitorStart() {
    static dispatch::OnceFlag flag;
    dispatch::once(flag, [] {
        // The source compares its first sample with normal and reports only differences, so the
        // stored level has to start at normal as well. For the same reason a level stored by
        // another caller stands until the machine's level next changes.
        ExchangeMemoryPressureLevel(MemoryPressureNormal);
        // Lives as long as the process.
        g_memoryPressureMonitor.store(
            new MemoryPressureSource(dispatch::Queue::global(dispatch::QoS::UserInitiated),
                                     [](MemoryPressure level) { ExchangeMemoryPressureLevel(level); }));
    });
}

std::uint64_t MemoryPressureLevel() {
    return g_memoryPressureLevel.load();
}

std::uint64_t ExchangeMemoryPressureLevel(std::uint64_t level) {
    // Reading and replacing are one atomic step, so when two threads reset the level at once, only
    // one of them gets the raised value back.
    return g_memoryPressureLevel.exchange(level);
}

} // namespace nl
