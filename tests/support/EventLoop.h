#pragma once

// Helpers for tests that wait for work delivered through the Qt event loop (the main queue).

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace nl::test {

// Processes events of the main thread until the predicate holds or the time-out passes.
// Returns the predicate's last value.
inline bool spinUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(timeout);
    while (!predicate()) {
        if (deadline.hasExpired())
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace nl::test
