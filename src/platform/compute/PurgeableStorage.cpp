#include "platform/compute/PurgeableStorage.h"

namespace nl::compute {

QString PurgeableStorage::label() const {
    std::lock_guard lock(m_mutex);
    return m_label;
}

void PurgeableStorage::setLabel(const QString& label) {
    std::lock_guard lock(m_mutex);
    m_label = label;
}

PurgeableState PurgeableStorage::setPurgeableState(PurgeableState state) {
    StorageBlock released; // declared before the lock: the memory goes back after it is let go
    std::lock_guard lock(m_mutex);
    const PurgeableState previous = m_state;
    if (state == PurgeableState::KeepCurrent)
        return previous;
    m_state = state;
    if (state == PurgeableState::Empty)
        released = std::move(m_storage);
    return previous;
}

PurgeableState PurgeableStorage::purgeableState() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool PurgeableStorage::hasStorage() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_storage);
}

} // namespace nl::compute
