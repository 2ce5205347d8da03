#include "platform/EventLoopThread.h"

#include <atomic>
#include <latch>
#include <mutex>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QThread>

namespace nl {

struct EventLoopThread::State {
    std::latch ready{1};
    std::mutex mutex;
    std::atomic<bool> quitting = false;
    QThread* qthread = nullptr;
    QAbstractEventDispatcher* dispatcher = nullptr; // while the loop runs
};

EventLoopThread::EventLoopThread(const QString& name) : m_state(std::make_shared<State>()) {
    m_thread = threads::Thread(name, [state = m_state] {
        // The loop makes the thread's event dispatcher (Qt adopts the thread).
        QEventLoop loop;
        {
            const std::lock_guard lock(state->mutex);
            state->qthread = QThread::currentThread();
            state->dispatcher = QAbstractEventDispatcher::instance();
        }
        state->ready.count_down();
        // A wake-up given before the wait is kept by the dispatcher, so a quit between the test
        // and the wait is not lost.
        while (!state->quitting.load(std::memory_order_acquire))
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        const std::lock_guard lock(state->mutex);
        state->dispatcher = nullptr;
    });
    m_state->ready.wait();
}

EventLoopThread::~EventLoopThread() {
    quit();
}

QThread* EventLoopThread::qthread() const {
    const std::lock_guard lock(m_state->mutex);
    return m_state->qthread;
}

void EventLoopThread::quit() {
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->quitting.store(true, std::memory_order_release);
        if (m_state->dispatcher)
            m_state->dispatcher->wakeUp();
    }
    if (!m_thread.joinable())
        return;
    if (m_thread.isCurrent())
        m_thread.detach();
    else
        m_thread.join();
}

} // namespace nl
