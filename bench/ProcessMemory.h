#pragma once

// This process's resident memory as the kernel states it in /proc/self/status, and the reset
// of its high-water mark, so that each row or phase of a benchmark can report its own peak.

#include <cstring>

#include <QByteArray>
#include <QFile>

namespace nl::bench {

// A value of /proc/self/status given in kB ("VmHWM:" the peak, "VmRSS:" the resident size now),
// in bytes; 0 when unknown.
inline double statusBytes(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Read whole: a file of /proc has no size, so QFile::atEnd() holds from the start.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toDouble() * 1024;
    return 0;
}

// The same in MiB.
inline double statusMiB(const char* field) {
    return statusBytes(field) / (1 << 20);
}

// Lets the peak resident memory ("VmHWM:") start again from the current one.
inline void resetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace nl::bench
