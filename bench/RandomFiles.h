#pragma once

// Files of pseudo-random content for the benchmarks that read or move large files (they do not
// compress), and the system's sha1sum of a file to compare our digest with.

#include <algorithm>
#include <cstdint>
#include <random>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

namespace nl::bench {

// Writes `size` bytes of 64-bit words from a generator seeded with `seed` (the same words for the
// same seed and size); false when the file cannot be written whole.
inline bool writeRandomFile(const QString& path, qint64 size, std::uint64_t seed) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 random(seed);
    QByteArray chunk(8 * 1024 * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        const qsizetype length = qsizetype(std::min<qint64>(chunk.size(), size - written));
        auto* words = reinterpret_cast<std::uint64_t*>(chunk.data());
        for (qsizetype i = 0; i < (length + 7) / 8; ++i)
            words[i] = random();
        if (file.write(chunk.constData(), length) != length)
            return false;
        written += length;
    }
    return file.flush();
}

// The hexadecimal digest sha1sum prints for the file; empty when it fails.
inline QString sha1sum(const QString& path) {
    QProcess process;
    process.start(QStringLiteral("sha1sum"), {path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return {};
    return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

} // namespace nl::bench
