#include "measure/DelayedCalls.h"

namespace nl {

DelayedCalls::DelayedCalls(std::shared_ptr<document::DocumentClock> clock)
    : m_clock(clock ? std::move(clock) : document::DocumentClock::system()) {}

DelayedCalls::~DelayedCalls() {
    *m_alive = false;
    cancelAll();
}

void DelayedCalls::perform(const QString& operation, const void* argument, Duration delay,
                           std::function<void()> block) {
    cancel(operation, argument);
    Key key{operation, argument};
    std::weak_ptr<bool> alive = m_alive;
    // The entry is gone before the block runs, so the block may schedule the same call again.
    auto scheduled = m_clock->schedule(delay, [this, alive, key, block = std::move(block)] {
        if (alive.expired())
            return;
        m_pending.erase(key);
        block();
    });
    m_pending[std::move(key)] = std::move(scheduled);
}

void DelayedCalls::cancel(const QString& operation, const void* argument) {
    const auto it = m_pending.find(Key{operation, argument});
    if (it == m_pending.end())
        return;
    if (it->second)
        it->second->cancel();
    m_pending.erase(it);
}

void DelayedCalls::cancelAll() {
    auto pending = std::exchange(m_pending, {});
    for (auto& [key, block] : pending)
        if (block)
            block->cancel();
}

bool DelayedCalls::isPending(const QString& operation, const void* argument) const {
    return m_pending.contains(Key{operation, argument});
}

} // namespace nl
