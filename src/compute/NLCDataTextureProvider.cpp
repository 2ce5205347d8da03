/*
 * Builds a float texture from raw rows and wraps it in a provider that hands it out as the start
 * of a filter chain. The factory delegates to the static texture maker, which can also be called
 * alone, and passes its error on unchanged.
 */
#include "compute/NLCDataTextureProvider.h"

#include "compute/TextureTransfer.h"
#include "platform/DeveloperLog.h"

namespace nl {

Expected<std::shared_ptr<NLCDataTextureProvider>>
NLCDataTextureProvider::initWithContext(const std::shared_ptr<NLCContext>& context,
                                        std::span<const std::byte> data, device::PixelFormat format,
                                        std::uint64_t width, std::uint64_t height) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCDataTextureProvider", "initWithContext");
    auto texture = newTextureWithContext(*context, data, format, width, height);
    if (!texture)
        return fail(texture.error());
    // The constructor is public for make_shared, but its private Token type keeps construction
    // inside the class.
    return std::make_shared<NLCDataTextureProvider>(Token{}, std::move(*texture));
}

Expected<device::TexturePtr> NLCDataTextureProvider::newTextureWithContext(const NLCContext& context,
                                                                            std::span<const std::byte> data,
                                                                            device::PixelFormat format,
                                                                            std::uint64_t width,
                                                                            std::uint64_t height) {
    const device::PixelFormat made =
        format == device::PixelFormat::RGBA32Float ? format : device::PixelFormat::R32Float;
    // Checked before the stride, because a height of 0 would divide by zero.
    if (height == 0 || width == 0)
        return fail(Error::nightloom(Error::internalError, QStringLiteral("The texture data has no size.")));
    // Integer quotient: 48 bytes in 3 rows give a stride of 16, and so do 50 bytes, with the last
    // 2 left over.
    const std::uint64_t stride = std::uint64_t(data.size()) / height;
    return texturetransfer::newTexture(*context.device(), made, data.data(), width, height, stride, {});
}

} // namespace nl
