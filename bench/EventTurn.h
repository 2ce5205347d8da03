#pragma once

// One turn of the main thread as the program's event loop gives it: the events waiting now, then
// the idle moment that delivers the documents' queued posts. processEvents() alone never waits
// for more events, so that idle moment never comes on its own.

#include "document/NotificationCenter.h"

#include <QCoreApplication>

namespace nl::bench {

inline void runEventTurn(int maxMilliseconds = 5) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, maxMilliseconds);
    document::NotificationQueue::defaultQueue().flush();
}

} // namespace nl::bench
