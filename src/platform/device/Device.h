#pragma once

// The compute devices of the machine. There is no GPU: the CPU stands in for one, in two forms
// with fixed registry identifiers so that a stored choice ("ComputeDeviceRegistryID") finds the
// same device on every run:
//
//   "CPU"               0x4E4C430000000001  every pass on all performance cores (the parallel
//                                          loop's default width, followed as it changes)
//   "CPU (one thread)"  0x4E4C430000000002  every pass on the thread that runs the queue
//
// Both give bit-identical results: kernels see bands, never threads (Kernel.h).
//
// A device makes textures, buffers, the default kernel library, pipelines and command queues.
// The two devices live as long as the process. Thread-safe.

#include "platform/Error.h"
#include "platform/device/Buffer.h"
#include "platform/device/Library.h"
#include "platform/device/Texture.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>

namespace nl::device {

class CommandQueue;

class Device : public std::enable_shared_from_this<Device> {
    struct Token {};

public:
    static constexpr std::uint64_t kAllCoresRegistryID = 0x4E4C430000000001ull;
    static constexpr std::uint64_t kOneThreadRegistryID = 0x4E4C430000000002ull;

    // Every device, the all-cores one first.
    static const std::vector<std::shared_ptr<Device>>& devices();
    // The all-cores device.
    static std::shared_ptr<Device> systemDefaultDevice();

    Device(Token, QString name, std::uint64_t registryID, std::size_t width);

    const QString& name() const { return m_name; }
    std::uint64_t registryID() const { return m_registryID; }
    // The parallel width of a pass: the parallel loop's default (0 stands for it) or 1.
    std::size_t concurrency() const;

    // Null when the descriptor is unusable or memory runs out (with a developer-log line).
    std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor) const;
    // A texture showing `bytes` (rows `bytesPerRow` apart) without copying them, which `owner`
    // keeps alive as long as the texture uses them (see Texture.h).
    std::shared_ptr<Texture> newTextureOverBytes(const TextureDescriptor& descriptor, std::byte* bytes,
                                                 std::uint64_t bytesPerRow,
                                                 std::shared_ptr<const void> owner) const;
    // A buffer of `length` undefined bytes; null for 0 or without memory.
    std::shared_ptr<Buffer> newBuffer(std::size_t length, StorageMode mode = StorageMode::Shared) const;
    // A buffer holding a copy of the bytes.
    std::shared_ptr<Buffer> newBuffer(const void* bytes, std::size_t length,
                                      StorageMode mode = StorageMode::Shared) const;
    std::shared_ptr<Library> newDefaultLibrary() const;
    // Fails for a null function.
    [[nodiscard]] Expected<std::shared_ptr<ComputePipelineState>>
    newComputePipelineState(const std::shared_ptr<Function>& function) const;
    std::shared_ptr<CommandQueue> newCommandQueue();

private:
    QString m_name;
    std::uint64_t m_registryID;
    std::size_t m_width;
};

using DevicePtr = std::shared_ptr<Device>;

} // namespace nl::device
