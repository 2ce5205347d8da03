#pragma once

// One turn of the main thread as the program's event loop gives it: the events waiting now, then
// the idle moment that delivers the documents' queued posts. processEvents() alone never waits
// for more events, so that idle moment never comes on its own.

#include "document/NotificationCenter.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace nl::bench {

inline void runEventTurn(int maxMilliseconds = 5) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, maxMilliseconds);
    document::NotificationQueue::defaultQueue().flush();
}

// A few turns: enough for a window to settle after a change (undo groups closed, queued reloads
// and posts run).
inline void serveEvents(int turns = 5) {
    for (int i = 0; i < turns; ++i)
        runEventTurn();
}

// Turns for `time`, however many fit.
inline void serveEventsFor(std::chrono::milliseconds time) {
    const QDeadlineTimer deadline(time);
    while (!deadline.hasExpired())
        runEventTurn();
}

// The event loop itself, run for `time`: what a window does while the user waits.
inline void runEventLoopFor(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// The event loop run until `done` (asked every 10 ms) or for `limit` at most; false when `done`
// never held.
inline bool runEventLoopUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        runEventLoopFor(std::chrono::milliseconds(10));
    }
    return true;
}

// The event loop run until `done` holds, asked every `tick`: between events and ticks the main
// thread sleeps in the event dispatcher as the program's does, where a loop of processEvents()
// would spin a whole core that the workers being waited for could use.
inline void waitForDone(const std::function<bool()>& done,
                        std::chrono::milliseconds tick = std::chrono::milliseconds(10)) {
    if (done())
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setInterval(tick);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    timer.start();
    loop.exec();
}

// Runs the event loop with a 1 ms timer until `done` holds (asked on each tick) and answers the
// longest time between two ticks in milliseconds: the longest the main thread kept its events
// waiting.
inline double longestTurn(const std::function<bool()>& done) {
    double longest = 0;
    QEventLoop loop;
    QElapsedTimer turn;
    turn.start();
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, double(turn.nsecsElapsed()) / 1e6);
        turn.restart();
        if (done())
            loop.quit();
    });
    tick.start();
    loop.exec();
    return longest;
}

} // namespace nl::bench
