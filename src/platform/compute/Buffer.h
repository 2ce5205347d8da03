#pragma once

// A linear block of device memory: a kernel's data or result buffer. Shared and managed buffers
// are readable and writable from the CPU through contents(); private ones only by kernels and
// blits (contents() still answers, for the device side). Label and purgeable state as textures.
//
// Made by Device::newBuffer(); shared by whoever binds or keeps it. Bookkeeping is locked; the
// contents are not synchronised beyond the command buffer's commit and wait.

#include "platform/compute/ComputeTypes.h"
#include "platform/compute/StoragePool.h"

#include <cstddef>
#include <memory>
#include <mutex>

#include <QString>

namespace nl::compute {

class Buffer {
    struct Token {};

public:
    // Null for length 0 or when the memory cannot be had. The contents are undefined.
    static std::shared_ptr<Buffer> make(std::size_t length, StorageMode mode);
    Buffer(Token, StorageBlock storage, StorageMode mode);
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::size_t length() const { return m_length; }
    StorageMode storageMode() const { return m_mode; }
    // The first byte; memory emptied before is made again holding the no-data pattern. Null
    // only when that memory cannot be had.
    void* contents();

    QString label() const;
    void setLabel(const QString& label);
    PurgeableState setPurgeableState(PurgeableState state);
    PurgeableState purgeableState() const;
    bool hasStorage() const;

private:
    std::size_t m_length;
    StorageMode m_mode;
    mutable std::mutex m_mutex;
    StorageBlock m_storage;
    QString m_label;
    PurgeableState m_state = PurgeableState::NonVolatile;
};

using BufferPtr = std::shared_ptr<Buffer>;

} // namespace nl::compute
