#pragma once

// What every fuzz target shares, with QtCore only: Qt's messages silenced, so that refusals of
// damaged input do not flood the run.

#include <QString>
#include <QtGlobal>

namespace nl::fuzzing {

inline void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Silences Qt's messages; for LLVMFuzzerInitialize.
inline int initialize() {
    qInstallMessageHandler(quiet);
    return 0;
}

} // namespace nl::fuzzing
