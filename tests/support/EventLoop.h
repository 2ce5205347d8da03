#pragma once

// Helpers for tests that wait for work delivered through the Qt event loop (the main queue).

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define NL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define NL_TEST_SANITIZED 1
#endif

namespace nl::test {

// How long a test waits by default for work handed to queues and the event loop. Sanitized builds
// run several times slower, and the thread sanitizer's first report in a process (also one its
// suppressions then drop) stops the reporting thread for many seconds while it reads the program's
// debug information: there the wait is far longer. A wait that ends in time ends as early as
// before; only a failing one takes longer to say so.
#if NL_TEST_SANITIZED
inline constexpr std::chrono::milliseconds kWorkTimeout = std::chrono::seconds(90);
#else
inline constexpr std::chrono::milliseconds kWorkTimeout = std::chrono::seconds(10);
#endif

// Processes events of the main thread until the predicate holds or the time-out passes.
// Returns the predicate's last value.
inline bool spinUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = kWorkTimeout) {
    QDeadlineTimer deadline(timeout);
    while (!predicate()) {
        if (deadline.hasExpired())
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace nl::test
