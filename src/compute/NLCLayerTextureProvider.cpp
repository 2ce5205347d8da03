/*
 * Turns the channels of a layer into one texture, and cuts the rows of a texture or byte span back
 * into planes. A gray layer needs one plane texture; a colour layer wraps three of them in simple
 * providers and runs a combination pass over them. Both ways back to a layer end in
 * layerFromRows(), which picks the channel count from the pixel format. The context must not be
 * null once a plane has a buffer to turn into a texture.
 */
#include "compute/NLCLayerTextureProvider.h"

#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCRGBTextureProvider.h"
#include "compute/TextureTransfer.h"
#include "image/MOChannel.h"
#include "platform/DeveloperLog.h"

namespace nl {

namespace {

// Builds a layer from the planes of a texture's rows.
std::shared_ptr<MOLayer> layerFromRows(device::PixelFormat format, const std::byte* rows,
                                       std::uint64_t stride, std::uint64_t width, std::uint64_t height) {
    // Null rows or a format with no lanes still give a layer with its frame set, but with no
    // channels and type 2.
    auto layer = std::make_shared<MOLayer>();
    layer->setFrame(Rect::make(0, 0, double(width), double(height)));
    const int lanes = format == device::PixelFormat::R32Float      ? 1
                      : format == device::PixelFormat::RGBA32Float ? 3
                                                                    : 0;
    for (int lane = 0; lane < lanes && rows; ++lane) {
        auto buffer =
            texturetransfer::newPixelBuffer(format, rows, stride, width, height, std::uint64_t(lane));
        if (!buffer)
            break;
        auto channel = std::make_shared<MOChannel>(std::move(*buffer));
        layer->appendChannel(channel);
        channel->setLayer(layer);
    }
    layer->setLayerType(layer->channels().size() == 1 ? 1 : 2);
    return layer;
}

} // namespace

NLCLayerTextureProvider::NLCLayerTextureProvider(const std::shared_ptr<NLCContext>& context,
                                                 const MOLayer& layer, bool shareSamples) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCLayerTextureProvider", "initWithContext");
    m_texture = newTextureWithContext(context, layer, shareSamples);
}

device::TexturePtr NLCLayerTextureProvider::newTextureWithContext(const std::shared_ptr<NLCContext>& context,
                                                                   const MOLayer& layer, bool shareSamples) {
    const auto channels = layer.channels();
    // A missing or null channel counts as no buffer, so a layer with too few channels ends in a
    // null texture instead of an out-of-range read.
    auto bufferOf = [&](std::size_t i) {
        return i < channels.size() && channels[i] ? channels[i]->pixelBuffer() : nullptr;
    };
    auto textureOf = [&](const std::shared_ptr<PixelBuffer>& buffer) -> device::TexturePtr {
        if (!buffer)
            return nullptr;
        return shareSamples ? NLCPixelBufferTextureProvider::newTextureSharingSamples(*context, buffer)
                            : NLCPixelBufferTextureProvider(context, *buffer).texture();
    };
    if (layer.layerType() == 1)
        return textureOf(bufferOf(0));
    if (layer.layerType() != 2)
        return nullptr;
    // Hidden channels need a plane texture too: one missing plane gives up the whole combination.
    NLCTextureProviderPtr inputs[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto texture = textureOf(bufferOf(i));
        if (!texture)
            return nullptr;
        inputs[i] = std::make_shared<NLCSimpleTextureProvider>(std::move(texture));
    }
    // No null check is needed, because the loop above has already returned for a null channel.
    // With only green hidden the factors are {1, 0, 1, 1}.
    auto visible = [&](std::size_t i) { return channels[i]->isVisible() ? 1.0f : 0.0f; };
    auto combined = NLCRGBTextureProvider::initWithContext(
        context, device::float4{visible(0), visible(1), visible(2), 1.0f});
    if (!combined)
        return nullptr;
    combined->setRedProvider(inputs[0]);
    combined->setGreenProvider(inputs[1]);
    combined->setBlueProvider(inputs[2]);
    auto texture = combined->texture();
    // texture() has to come before error(), since it runs the pass; a failed pass can still leave
    // a texture, filled with the no-data pattern, that must not be handed on.
    return combined->error() ? nullptr : texture;
}

std::shared_ptr<MOLayer> NLCLayerTextureProvider::newLayerWithTexture(const device::TexturePtr& texture) {
    if (!texture || texture->storageMode() == device::StorageMode::Private) {
        devlog::error(devlog::Subsystem::ImageCompute, "NLCLayerTextureProvider",
                      QStringLiteral("No layer from a texture that cannot be read back"));
        return nullptr;
    }
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCLayerTextureProvider", "newLayerWithData");
    return layerFromRows(texture->pixelFormat(), texture->deviceBytes(), texture->bytesPerRow(),
                         texture->width(), texture->height());
}

std::shared_ptr<MOLayer> NLCLayerTextureProvider::newLayerWithData(std::span<const std::byte> data,
                                                                   device::PixelFormat format,
                                                                   std::uint64_t width,
                                                                   std::uint64_t height) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCLayerTextureProvider", "newLayerWithData");
    // Whole bytes per row, so padded rows are accepted. For 100 x 50 R32Float texels a row needs
    // 400 bytes: 25600 bytes give a stride of 512 and fit, while 19999 give 399 and the layer gets
    // no channels.
    const std::uint64_t stride = height > 0 ? std::uint64_t(data.size()) / height : 0;
    const bool fits = stride >= width * device::bytesPerPixel(format) && width > 0 && height > 0;
    return layerFromRows(format, fits ? data.data() : nullptr, stride, width, height);
}

} // namespace nl
