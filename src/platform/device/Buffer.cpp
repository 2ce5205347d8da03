#include "platform/device/Buffer.h"

#include "platform/DeveloperLog.h"

#include <cstring>

namespace nl::device {

std::shared_ptr<Buffer> Buffer::make(std::size_t length, StorageMode mode) {
    StorageBlock storage = StoragePool::shared().take(length);
    if (!storage) {
        devlog::error(QStringLiteral("Buffer of %1 bytes could not be made").arg(length));
        return nullptr;
    }
    return std::make_shared<Buffer>(Token{}, length, std::move(storage), mode);
}

Buffer::Buffer(Token, std::size_t length, StorageBlock storage, StorageMode mode)
    : PurgeableStorage(std::move(storage)), m_length(length), m_mode(mode) {}

void* Buffer::contents() {
    std::byte* bytes = storageBytes(m_length, [this](std::byte* data) { std::memset(data, 0xF0, m_length); });
    if (!bytes)
        devlog::error(QStringLiteral("Buffer of %1 bytes could not be made").arg(m_length));
    return bytes;
}

} // namespace nl::device
