/*
 * Reads one lane of a provider's current texture into a new buffer; asking for that texture may
 * first run the upstream passes.
 */
#include "compute/NLCPixelBufferTextureConsumer.h"

#include "compute/TextureTransfer.h"
#include "platform/DeveloperLog.h"

namespace nl {

std::shared_ptr<PixelBuffer> NLCPixelBufferTextureConsumer::pixelBuffer() {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCPixelBufferTextureConsumer",
                              "pixelBuffer");
    // Tested before texture() is called, so a null or unsuitable provider is turned away without
    // running a pass.
    if (!std::dynamic_pointer_cast<NLCAbstractTextureProvider>(m_provider))
        return nullptr;
    const device::TexturePtr texture = m_provider->texture();
    if (!texture)
        return nullptr;
    const auto format = texture->pixelFormat();
    if (format != device::PixelFormat::RGBA32Float && format != device::PixelFormat::R32Float)
        return nullptr;
    auto buffer =
        texturetransfer::newPixelBuffer(*texture, format == device::PixelFormat::R32Float ? 0 : m_index);
    return buffer ? std::move(*buffer) : nullptr;
}

} // namespace nl
