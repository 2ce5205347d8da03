#pragma once

// An event loop that runs until a condition holds, for the tests of work delivered on the main
// queue (the idle queue of the document bus among it). Apart from DocumentTestSupport.h, so that
// tests that only wait include nothing of the document.

#include <chrono>
#include <functional>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace nl::document::test {

using namespace std::chrono_literals;

// Runs a real event loop (so the idle queue delivers) until the predicate holds.
inline bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
    if (predicate())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (predicate())
            loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    poll.start(2);
    loop.exec();
    return predicate();
}

// Lets the loop go idle a few times: everything queued so far is delivered.
inline void drain() {
    int turns = 0;
    runUntil([&] { return ++turns > 20; });
}

} // namespace nl::document::test
