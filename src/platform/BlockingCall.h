#pragma once

// Runs a block on the thread of a QObject and waits until it has run, as a
// Qt::BlockingQueuedConnection call does, in a way the thread sanitizer can follow. Qt hands the
// call over and wakes the caller through futexes inside the library, which the sanitizer does not
// see: everything the caller set up looked as if it raced with the block, and everything the
// block wrote as if it raced with what the caller did next (reading a result, deleting what the
// block used). Here the hand-over is announced to the sanitizer and the caller waits on a
// std::latch, which the queued call counts down once the block has run (or when Qt drops the call
// unrun with its object). The order is the same as with Qt's wait.
// Called on the object's own thread, the block runs at once.

#include "platform/Dispatch.h"

#include <latch>
#include <memory>
#include <optional>
#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace nl {

namespace handover {
// What the sending thread did before sending(key) happens before what the receiving thread does
// after received(key). Nothing outside a thread sanitizer build.
#if defined(__SANITIZE_THREAD__)
inline void sending(void* key) {
    __tsan_release(key);
}
inline void received(void* key) {
    __tsan_acquire(key);
}
#else
inline void sending(void*) {}
inline void received(void*) {}
#endif
} // namespace handover

template <typename Fn>
void blockingCall(QObject* context, Fn fn) {
    if (context->thread() == QThread::currentThread()) {
        fn();
        return;
    }
    std::latch gone(1);
    // Qt keeps a reference to the call until invokeMethod returns, so the last one may go on
    // either thread: the call counts down on the object's thread as soon as the block has run
    // (and its captures are gone); only a call dropped unrun counts down where it is destroyed.
    struct Call {
        std::shared_ptr<void> countDown; // declared first, so it goes after the block
        std::optional<Fn> block;
        std::latch* key;
        void operator()() {
            handover::received(key);
            (*block)();
            block.reset();
            countDown.reset();
        }
    };
    std::shared_ptr<void> countDown(nullptr, [&gone](void*) {
        handover::received(&gone);
        gone.count_down();
    });
    Call call{std::move(countDown), std::move(fn), &gone};
    handover::sending(&gone);
    QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
    // The object's thread may be waiting for a pool worker itself (the main thread, in a nested
    // loop): a waiting worker lets the pool start another.
    dispatch::BlockingScope blocking;
    gone.wait();
}

} // namespace nl
