/*
 * Guards a buffer's or texture's memory, label and state with one mutex. Memory is either an owned
 * pool block or a borrowed pointer, and setting Empty drops whichever is held.
 */
#include "platform/device/PurgeableStorage.h"

namespace nl::device {

QString PurgeableStorage::label() const {
    std::lock_guard lock(m_mutex);
    return m_label;
}

void PurgeableStorage::setLabel(const QString& label) {
    std::lock_guard lock(m_mutex);
    m_label = label;
}

PurgeableState PurgeableStorage::setPurgeableState(PurgeableState state) {
    // Declared before the lock: the memory goes back after it is let go.
    StorageBlock released;
    // Released outside the lock too: the owner's destructor may be foreign code, and the mutex is
    // not recursive.
    std::shared_ptr<const void> owner;
    std::lock_guard lock(m_mutex);
    const PurgeableState previous = m_state;
    if (state == PurgeableState::KeepCurrent)
        return previous;
    m_state = state;
    if (state == PurgeableState::Empty) {
        released = std::move(m_storage);
        owner = std::move(m_owner);
        // Otherwise storageBytes() would keep returning the borrowed address after its owner was
        // let go.
        m_borrowed = nullptr;
    }
    return previous;
}

PurgeableState PurgeableStorage::purgeableState() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool PurgeableStorage::hasStorage() const {
    std::lock_guard lock(m_mutex);
    return m_borrowed || static_cast<bool>(m_storage);
}

StorageBlock PurgeableStorage::takeStorage() {
    std::lock_guard lock(m_mutex);
    // Borrowed memory belongs to its owner and cannot leave as a pool block; the state stays
    // unchanged here.
    if (m_borrowed || !m_storage)
        return {};
    m_state = PurgeableState::Empty;
    return std::move(m_storage);
}

bool PurgeableStorage::borrowsStorage() const {
    std::lock_guard lock(m_mutex);
    return m_borrowed != nullptr;
}

} // namespace nl::device
