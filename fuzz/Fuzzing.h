#pragma once

// What every fuzz target shares, with QtCore and the dispatch layer only: Qt's messages silenced, so
// that refusals of damaged input do not flood the run; the file that readers of files are given;
// and a run that depends only on the seed and the inputs, whatever the machine.
//
// libFuzzer keeps an input when it reaches new coverage, and checks for a leak when an input made
// more allocations than frees; so anything that changes the code run, or the allocations made,
// from one machine to the next makes the same seed explore other inputs there. Three such things
// are fixed here:
// - Qt's hash seed (also set by scripts/fuzz.sh for the hashes made before this runs), so that
//   hash tables iterate in the same order;
// - the width of parallel loops: it is the number of cores otherwise, which decides how work is
//   split into bands, and which worker fails first decides what the others still run. Every loop
//   runs on the calling thread; its iterations run the same code as on several threads;
// - the lifetime of pool workers (the serial queues of the console and the like run on them): a
//   worker that ends after idling frees its memory during whatever input runs at that moment, on
//   a schedule that follows the machine's speed, which hides a leak from libFuzzer's count or
//   shows it. Workers are kept for the whole run.

#include "platform/Dispatch.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QHashSeed>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace nl::fuzzing {

inline void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Silences Qt's messages and makes the run repeatable; for LLVMFuzzerInitialize.
inline int initialize() {
    qInstallMessageHandler(quiet);
    QHashSeed::setDeterministicGlobalSeed();
    nl::dispatch::setDefaultWidth(1);
    nl::dispatch::setIdleThreadTimeout(std::chrono::hours(24));
    return 0;
}

// The folder of this process's input files: made once in the temporary folder with a name of
// fixed length, and removed when the run ends. The file names in it are fixed, so that the path a
// reader is given is the same from one input to the next and does not grow with the process id.
inline const QString& inputFolder() {
    static const QTemporaryDir folder(QDir::temp().filePath(QStringLiteral("nl-fuzz-XXXXXX")));
    if (!folder.isValid())
        std::abort();
    static const QString path = folder.path();
    return path;
}

// Writes `data` as the file "<name>.<extension>" in this process's input folder; its path.
inline QString writeFile(const std::uint8_t* data, std::size_t size, const char* name,
                         const char* extension) {
    const QString path = QDir(inputFolder())
                             .filePath(QStringLiteral("%1.%2").arg(QString::fromLatin1(name),
                                                                   QString::fromLatin1(extension)));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    return path;
}

} // namespace nl::fuzzing
