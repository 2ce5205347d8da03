/*
 * Makes display images off the main thread, one pass at a time, and hands each finished one back
 * on the main thread through finished(). Waiting work is at most one drawn and one full pass, so a
 * newer submission replaces an older one of its kind. The submitter, the serial queue's drain loop
 * and the delivery block share a State under its mutex.
 */
#include "canvas/DisplayRenderQueue.h"

#include "platform/Dispatch.h"

namespace nl::canvas {

namespace {

std::shared_ptr<dispatch::Queue> displayQueue(const std::shared_ptr<void>& opaque) {
    return std::static_pointer_cast<dispatch::Queue>(opaque);
}

} // namespace

DisplayRenderQueue::DisplayRenderQueue(QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>()),
      m_queue(dispatch::Queue::serial(QStringLiteral("nl.canvas.display"), dispatch::QoS::UserInteractive)) {
    m_state->owner = this;
}

// The drain and delivery blocks hold the State themselves and may outlive this object; clearing
// the owner makes late deliveries do nothing.
DisplayRenderQueue::~DisplayRenderQueue() {
    cancelAll();
    std::lock_guard lock(m_state->mutex);
    m_state->owner = nullptr;
}

void DisplayRenderQueue::submit(Pass pass) {
    std::lock_guard lock(m_state->mutex);
    if (pass.drawn) {
        // Only a running full pass is interrupted; a running drawn pass finishes, so a quick
        // series of submissions still yields pictures.
        if (m_state->running && m_state->runningFull && m_state->cancelRunning)
            m_state->cancelRunning->store(true);
        m_state->full.reset();
        m_state->drawn = std::move(pass);
    } else {
        m_state->full = std::move(pass);
    }
    // drain() clears this flag under the same mutex once it finds nothing waiting, so a pass
    // stored above is never stranded.
    if (m_state->running)
        return;
    m_state->running = true;
    displayQueue(m_queue)->async([state = m_state] { drain(state); });
}

void DisplayRenderQueue::cancelAll() {
    std::lock_guard lock(m_state->mutex);
    m_state->drawn.reset();
    m_state->full.reset();
    if (m_state->cancelRunning)
        m_state->cancelRunning->store(true);
}

bool DisplayRenderQueue::busy() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

void DisplayRenderQueue::drain(const std::shared_ptr<State>& state) {
    for (;;) {
        Pass pass;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(state->mutex);
            std::optional<Pass>& next = state->drawn ? state->drawn : state->full;
            if (!next) {
                state->running = false;
                state->cancelRunning.reset();
                return;
            }
            pass = std::move(*next);
            next.reset();
            // Each pass gets its own flag, so cancelling one cannot stop the next.
            state->cancelRunning = cancel;
            state->runningFull = !pass.drawn;
        }
        QImage image;
        if (pass.stretch && pass.level)
            image = pass.stretch->apply(*pass.level, cancel.get());
        else if (pass.stretch && pass.source)
            image = pass.stretch->apply(*pass.source, cancel.get());
        if (cancel->load() || image.isNull())
            continue;
        state->completed.fetch_add(1);
        dispatch::Queue::main()->async(
            [state, serial = pass.serial, image = std::move(image), drawn = pass.drawn] {
                DisplayRenderQueue* owner = nullptr;
                {
                    std::lock_guard lock(state->mutex);
                    owner = state->owner;
                }
                // Emitted after the lock is released, since a slot may call submit(), which takes
                // the same mutex.
                if (owner)
                    emit owner->finished(serial, image, drawn);
            });
    }
}

} // namespace nl::canvas
