#pragma once

// A recorded thread of the program (Threads.h) that runs a Qt event loop, for objects that live on
// a thread of their own: a network session's access manager and replies. Unlike a QThread, whose
// system thread is detached and may still be running when wait() returns, its thread is joined:
// when quit() returns on another thread, nothing of it is left.
//
// Objects are moved to qthread(); queued calls to them (QMetaObject::invokeMethod, blockingCall)
// run on the thread while the application object exists (Qt delivers no events to any thread once
// it is gone; quit() still ends the loop then).
//
// Owned by one object; quit() and isCurrent() may be called from any thread, quit() by one at a
// time.

#include "platform/Threads.h"

#include <memory>

#include <QString>

class QThread;

namespace nl {

class EventLoopThread {
public:
    // Starts the thread; its loop runs when this returns.
    explicit EventLoopThread(const QString& name);
    // quit().
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    // The thread's QThread object, to move objects to.
    QThread* qthread() const;
    bool isCurrent() const { return m_thread.isCurrent(); }
    // Ends the loop once the event it delivers (if any) has returned. Called on another thread it
    // joins the thread; called on the thread itself (the owner let go inside a completion) it
    // leaves it to end on its own, joined by the thread registry. The objects that live on the
    // thread are the caller's to delete before. Further calls do nothing.
    void quit();

private:
    struct State;
    std::shared_ptr<State> m_state;
    threads::Thread m_thread;
};

} // namespace nl
