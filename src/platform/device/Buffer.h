#pragma once

// A linear block of device memory: a kernel's data or result buffer. Shared and managed buffers
// are readable and writable from the CPU through contents(); private ones only by kernels and
// blits (contents() still answers, for the device side). Label and purgeable state as textures
// (PurgeableStorage).
//
// Made by Device::newBuffer(); shared by whoever binds or keeps it. Bookkeeping is locked; the
// contents are not synchronised beyond the command buffer's commit and wait.

#include "platform/device/ComputeTypes.h"
#include "platform/device/PurgeableStorage.h"

#include <cstddef>
#include <memory>

namespace nl::device {

class Buffer : public PurgeableStorage {
    struct Token {};

public:
    // Null for length 0 or when the memory cannot be had. The contents are undefined.
    static std::shared_ptr<Buffer> make(std::size_t length, StorageMode mode);
    Buffer(Token, std::size_t length, StorageBlock storage, StorageMode mode);

    std::size_t length() const { return m_length; }
    StorageMode storageMode() const { return m_mode; }
    // The first byte; memory emptied before is made again holding the no-data pattern. Null
    // only when that memory cannot be had.
    void* contents();

private:
    std::size_t m_length;
    StorageMode m_mode;
};

using BufferPtr = std::shared_ptr<Buffer>;

} // namespace nl::device
