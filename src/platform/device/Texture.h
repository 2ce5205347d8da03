#pragma once

// A 2-D texture of the CPU compute device: rows of texels of one pixel format, 64-byte aligned,
// with a usage, a storage mode, a label and a purgeable state.
//
// The CPU side reads and writes a texture only through getBytes() and replaceRegion(), and only
// when its storage mode is not Private: a private texture belongs to the device, and those calls
// fail. Kernels and blits (the device side) reach the memory through deviceBytes() whatever the
// mode. Setting the purgeable state Empty gives the memory back to the storage pool at once; a
// later use makes new memory holding the no-data pattern 0xF0F0F0F0.
//
// A texture may also show rows of memory it does not own (Device::newTextureOverBytes), at their
// own row stride, kept alive by an owner object: a read-only view of samples that no longer
// change, made without copying them. replaceRegion() refuses such a texture; emptying it lets
// the memory go, and a later use makes its own.
//
// Made by Device::newTexture(); shared by whoever binds or keeps it. The bookkeeping (label,
// state, memory) is locked, so a texture may be bound on one thread and run on the queue's; the
// texel contents are not synchronised beyond the command buffer's commit and wait.

#include "platform/Error.h"
#include "platform/device/ComputeTypes.h"
#include "platform/device/PurgeableStorage.h"

#include <cstddef>
#include <memory>

namespace nl::device {

struct TextureDescriptor {
    PixelFormat pixelFormat = PixelFormat::RGBA32Float;
    std::uint64_t width = 1;
    std::uint64_t height = 1;
    std::uint64_t usage = TextureUsageShaderRead;
    StorageMode storageMode = StorageMode::Managed; // the default of textures

    static TextureDescriptor texture2D(PixelFormat format, std::uint64_t width, std::uint64_t height) {
        return {format, width, height, TextureUsageShaderRead, StorageMode::Managed};
    }
};

class Texture : public PurgeableStorage {
    struct Token {};

public:
    // Use Device::newTexture(). Null when the format is not one of the four, a side is 0, or
    // the memory cannot be had.
    static std::shared_ptr<Texture> make(const TextureDescriptor& descriptor);
    // Use Device::newTextureOverBytes(). Null when the format is not one of the four, a side is
    // 0, the memory is null or the stride is shorter than a row.
    static std::shared_ptr<Texture> makeOver(const TextureDescriptor& descriptor, std::byte* bytes,
                                             std::uint64_t bytesPerRow, std::shared_ptr<const void> owner);
    Texture(Token, const TextureDescriptor& descriptor, StorageBlock storage);
    Texture(Token, const TextureDescriptor& descriptor, std::byte* bytes, std::uint64_t bytesPerRow,
            std::shared_ptr<const void> owner);

    PixelFormat pixelFormat() const { return m_descriptor.pixelFormat; }
    std::uint64_t width() const { return m_descriptor.width; }
    std::uint64_t height() const { return m_descriptor.height; }
    std::uint64_t usage() const { return m_descriptor.usage; }
    StorageMode storageMode() const { return m_descriptor.storageMode; }
    const TextureDescriptor& descriptor() const { return m_descriptor; }
    // Bytes from one row to the next: width × bytes per pixel rounded up to 64 (or the stride of
    // the memory it shows).
    std::uint64_t bytesPerRow() const { return m_bytesPerRow; }
    // bytesPerRow() × height().
    std::uint64_t allocatedSize() const { return m_bytesPerRow * m_descriptor.height; }

    // CPU read of a region into rows `targetBytesPerRow` apart (at least width × bytes per pixel).
    // Fails for private storage, a region outside the texture or a short stride.
    [[nodiscard]] Expected<void> getBytes(void* target, std::uint64_t targetBytesPerRow,
                                          const TextureRegion& region) const;
    // CPU write of a region from rows `sourceBytesPerRow` apart. Fails like getBytes(), and for a
    // texture showing memory it does not own.
    [[nodiscard]] Expected<void> replaceRegion(const TextureRegion& region, const void* source,
                                               std::uint64_t sourceBytesPerRow);

    // The device side: texel (0, 0), rows bytesPerRow() apart. For kernels, blits and the
    // upload and read-back code of the compute library that plays the texture loader's part;
    // never null (memory emptied before is made again and filled with the no-data pattern).
    // Null only when that memory cannot be had.
    std::byte* deviceBytes();

private:
    [[nodiscard]] Expected<void> checkAccess(const TextureRegion& region, std::uint64_t stride,
                                             const char* operation) const;

    TextureDescriptor m_descriptor;
    std::uint64_t m_bytesPerRow = 0;
};

using TexturePtr = std::shared_ptr<Texture>;

} // namespace nl::device
