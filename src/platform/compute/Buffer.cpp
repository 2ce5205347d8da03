#include "platform/compute/Buffer.h"

#include "platform/DeveloperLog.h"

#include <cstring>

namespace nl::compute {

std::shared_ptr<Buffer> Buffer::make(std::size_t length, StorageMode mode) {
    StorageBlock storage = StoragePool::shared().take(length);
    if (!storage) {
        devlog::error(QStringLiteral("Buffer of %1 bytes could not be made").arg(length));
        return nullptr;
    }
    return std::make_shared<Buffer>(Token{}, std::move(storage), mode);
}

Buffer::Buffer(Token, StorageBlock storage, StorageMode mode)
    : m_length(storage.length()), m_mode(mode), m_storage(std::move(storage)) {}

void* Buffer::contents() {
    std::lock_guard lock(m_mutex);
    if (!m_storage) {
        m_storage = StoragePool::shared().take(m_length);
        if (!m_storage) {
            devlog::error(QStringLiteral("Buffer of %1 bytes could not be made").arg(m_length));
            return nullptr;
        }
        std::memset(m_storage.data(), 0xF0, m_length);
        if (m_state == PurgeableState::Empty)
            m_state = PurgeableState::NonVolatile;
    }
    return m_storage.data();
}

QString Buffer::label() const {
    std::lock_guard lock(m_mutex);
    return m_label;
}

void Buffer::setLabel(const QString& label) {
    std::lock_guard lock(m_mutex);
    m_label = label;
}

PurgeableState Buffer::setPurgeableState(PurgeableState state) {
    StorageBlock released;
    std::lock_guard lock(m_mutex);
    const PurgeableState previous = m_state;
    if (state == PurgeableState::KeepCurrent)
        return previous;
    m_state = state;
    if (state == PurgeableState::Empty)
        released = std::move(m_storage);
    return previous;
}

PurgeableState Buffer::purgeableState() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool Buffer::hasStorage() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_storage);
}

} // namespace nl::compute
