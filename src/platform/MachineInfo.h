#pragma once

// What the program needs to know about the machine: its performance cores, logical processors,
// physical memory and current memory pressure, read from the kernel's sysfs and proc trees.
// The roots of both trees can be given, so tests feed a fake tree laid out like /sys and /proc.
//
// A small value; every query reads the files again. Thread-safe: queries may run on any thread.

#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

namespace nl {

// The levels of memory pressure, as bits (1 normal, 2 warning, 4 critical).
enum MemoryPressure : std::uint64_t {
    MemoryPressureNormal = 1,
    MemoryPressureWarning = 2,
    MemoryPressureCritical = 4,
};

class MachineInfo {
public:
    // The live system ("/sys" and "/proc").
    MachineInfo();
    // A tree laid out like /sys and /proc below the two roots.
    MachineInfo(QString sysRoot, QString procRoot);

    const QString& sysRoot() const { return m_sysRoot; }
    const QString& procRoot() const { return m_procRoot; }

    // Distinct physical cores of the online processors; on a hybrid processor only those of the
    // performance type. On the live system only the processors this process may run on (its
    // processor affinity, as `taskset` or a container sets it) count; when none of them is of the
    // performance type, the allowed ones of the other type do. 0 when the topology cannot be read.
    std::uint64_t performanceCoreCount() const;
    // The cores that parallel work should use: the performance cores, else half the schedulable
    // logical processors, and at least 1.
    std::uint64_t usableCoreCount() const;
    // Online logical processors. 0 when unknown.
    std::uint64_t logicalProcessorCount() const;
    // The logical processors this process may run on: on the live system its processor affinity,
    // else (and for a tree) the online ones. 0 when unknown.
    std::uint64_t schedulableProcessorCount() const;
    // Physical memory in bytes ("MemTotal"). 0 when unknown.
    std::uint64_t physicalMemory() const;
    // The current level from the pressure-stall figures and the available memory; normal when
    // neither can be read.
    MemoryPressure memoryPressure() const;

    // The names of this process's threads other than the calling one, one per thread (from
    // <proc>/self/task/<id>/comm; a tree holds them under "self" the same way), other libraries'
    // included. For tests and diagnostics that look at the system's view; the program's end check
    // judges only its own threads (Threads.h).
    QStringList otherThreadNames() const;

    // Parses a kernel CPU list such as "0-3,8,10-11" into sorted numbers; empty when malformed.
    static std::vector<int> parseCPUList(const QString& text);

private:
    bool m_live;
    QString m_sysRoot;
    QString m_procRoot;
};

} // namespace nl
