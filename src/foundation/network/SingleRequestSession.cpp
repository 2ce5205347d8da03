/*
 * Runs one request at a time on a URLSession made when first needed, and drops or reports the
 * answers of requests that lost their turn. start(), cancel() and reset() each raise a generation
 * counter under the mutex, and a finished transfer compares the number it captured with the
 * current one to learn whether it still counts. Tasks are cancelled, resumed and answered with the
 * mutex released, because a finishing transfer takes the same mutex.
 */
#include "foundation/network/SingleRequestSession.h"

#include <mutex>

namespace nl {

struct SingleRequestSession::State {
    QString threadName;
    Superseded superseded;
    std::mutex mutex;
    std::shared_ptr<URLSession> session;
    std::shared_ptr<URLSessionTask> task;
    std::uint64_t generation = 0;
    bool isReset = false;
};

SingleRequestSession::SingleRequestSession(QString threadName, Superseded superseded)
    : m_state(std::make_shared<State>()) {
    m_state->threadName = std::move(threadName);
    m_state->superseded = superseded;
}

SingleRequestSession::~SingleRequestSession() {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        m_state->isReset = true;
        m_state->task.reset();
        session = std::move(m_state->session);
    }
    // Destroyed here, outside the lock: what still runs is aborted without its completion.
    session.reset();
}

void SingleRequestSession::start(URLSession::Request request, URLSession::Completion completion) {
    std::shared_ptr<URLSessionTask> previous;
    std::shared_ptr<URLSessionTask> task;
    bool refused = false;
    {
        std::lock_guard lock(m_state->mutex);
        previous = std::move(m_state->task);
        const std::uint64_t generation = ++m_state->generation;
        if (m_state->isReset) {
            refused = true;
        } else {
            if (!m_state->session)
                m_state->session = URLSession::make(m_state->threadName);
            // A weak link: the state owns the task and the task its completion, so a strong one
            // would keep them all alive.
            std::weak_ptr<State> weak = m_state;
            const bool silent = m_state->superseded == Superseded::Silent;
            task = m_state->session->dataTask(std::move(request), [weak, generation, silent, completion](
                                                                      Expected<URLSession::Response> answer) {
                const auto state = weak.lock();
                if (!state)
                    return;
                {
                    std::lock_guard lock(state->mutex);
                    // If request 1 is running, a second start() raises the generation to 2, so the
                    // late answer of request 1 compares 2 with 1 and leaves the newer task in
                    // place.
                    const bool current = state->generation == generation;
                    if (current)
                        state->task.reset();
                    else if (silent)
                        return; // superseded, cancelled or reset meanwhile
                }
                if (!answer)
                    completion(fail(URLSession::callerError(answer.error())));
                else
                    completion(std::move(answer));
            });
            m_state->task = task;
        }
    }
    if (previous)
        previous->cancel();
    // A cancel() on another thread may come in before this; the task then answers as cancelled
    // once it is resumed.
    if (task)
        task->resume();
    else if (refused)
        completion(fail(Error::cancelled()));
}

void SingleRequestSession::cancel() {
    std::shared_ptr<URLSessionTask> task;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        task = std::move(m_state->task);
    }
    if (task)
        task->cancel();
}

void SingleRequestSession::reset() {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        m_state->isReset = true;
        m_state->task.reset();
        // Copied, not moved: the session stays in the state until the destructor takes it.
        session = m_state->session;
    }
    if (session)
        session->invalidateAndCancel();
}

} // namespace nl
