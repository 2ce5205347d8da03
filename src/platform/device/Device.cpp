/*
 * Sets up the fixed pair of CPU devices on first use and makes the objects that work with them.
 * Textures, buffers, libraries and pipelines are made without reading the device's own members,
 * while a command queue receives a shared pointer to the device that made it.
 */
#include "platform/device/Device.h"

#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/device/CommandBuffer.h"

#include <cstring>

namespace nl::device {

const std::vector<std::shared_ptr<Device>>& Device::devices() {
    // Built once, on the first call, even when several threads arrive together. The order matters:
    // systemDefaultDevice() takes the front entry.
    static const std::vector<std::shared_ptr<Device>> list{
        std::make_shared<Device>(Token{}, QStringLiteral("CPU"), kAllCoresRegistryID, 0),
        std::make_shared<Device>(Token{}, QStringLiteral("CPU (one thread)"), kOneThreadRegistryID, 1),
    };
    return list;
}

std::shared_ptr<Device> Device::systemDefaultDevice() {
    return devices().front();
}

Device::Device(Token, QString name, std::uint64_t registryID, std::size_t width)
    : m_name(std::move(name)), m_registryID(registryID), m_width(width) {}

std::size_t Device::concurrency() const {
    // A width of 0 is looked up on each call rather than in the constructor, so two calls may
    // differ when the default changes.
    return m_width > 0 ? m_width : dispatch::defaultWidth();
}

std::shared_ptr<Texture> Device::newTexture(const TextureDescriptor& descriptor) const {
    return Texture::make(descriptor);
}

std::shared_ptr<Texture> Device::newTextureOverBytes(const TextureDescriptor& descriptor, std::byte* bytes,
                                                     std::uint64_t bytesPerRow,
                                                     std::shared_ptr<const void> owner) const {
    return Texture::makeOver(descriptor, bytes, bytesPerRow, std::move(owner));
}

std::shared_ptr<Buffer> Device::newBuffer(std::size_t length, StorageMode mode) const {
    if (length == 0)
        return nullptr;
    return Buffer::make(length, mode);
}

std::shared_ptr<Buffer> Device::newBuffer(const void* bytes, std::size_t length, StorageMode mode) const {
    auto buffer = newBuffer(length, mode);
    // With null bytes the buffer is still returned, its contents undefined.
    if (buffer && bytes)
        std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

std::shared_ptr<Library> Device::newDefaultLibrary() const {
    return std::make_shared<Library>();
}

Expected<std::shared_ptr<ComputePipelineState>>
Device::newComputePipelineState(const std::shared_ptr<Function>& function) const {
    // A function object without a kernel is refused like a null one, so a pipeline made here has a
    // kernel behind it.
    if (!function || !function->kernel())
        return fail(Error::nightloom(Error::adjustmentError, QStringLiteral("No kernel function to build.")));
    return std::make_shared<ComputePipelineState>(function);
}

std::shared_ptr<CommandQueue> Device::newCommandQueue() {
    // shared_from_this() needs a device already owned by a shared_ptr, which make_shared in
    // devices() provides.
    return CommandQueue::make(shared_from_this());
}

} // namespace nl::device
