#pragma once

// NLCLayerTextureProvider: the texture of a whole image layer, and new layers from textures.
//
// A gray layer (type 1) gives the R32Float texture of its channel 0; a colour layer (type 2)
// the RGBA32Float combination of channels 0, 1, 2 (NLCRGBTextureProvider, hidden channels 0,
// alpha 1, CPU-readable); any other type no texture. newLayerWithTexture() and
// newLayerWithData() go the other way, making the layer's planes straight from the texels
// (R32Float: one channel, type 1; RGBA32Float: R, G, B channels, type 2, alpha dropped).
//
// Made and used on one thread.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "image/MOLayer.h"

#include <memory>
#include <span>

namespace nl {

class NLCLayerTextureProvider : public NLCAbstractTextureProvider {
public:
    // Makes the texture; texture() is null when none could be made. With `shareSamples` a gray
    // layer's texture shows its channel's samples instead of a copy (and a colour layer's
    // combination reads them there): for layers that no longer change, such as those of an
    // image just read from a file (see NLCPixelBufferTextureProvider::newTextureSharingSamples).
    NLCLayerTextureProvider(const std::shared_ptr<NLCContext>& context, const MOLayer& layer,
                            bool shareSamples = false);

    // Null for other layer types or failures; never an error.
    static device::TexturePtr newTextureWithContext(const std::shared_ptr<NLCContext>& context,
                                                     const MOLayer& layer, bool shareSamples = false);
    // A new layer holding the pixels of a CPU-readable texture; null for a private texture.
    static std::shared_ptr<MOLayer> newLayerWithTexture(const device::TexturePtr& texture);
    // A new layer from rows of texels (row stride: data length ÷ height) at frame (0, 0, w, h):
    // R32Float one channel, RGBA32Float three, any other format none.
    static std::shared_ptr<MOLayer> newLayerWithData(std::span<const std::byte> data,
                                                     device::PixelFormat format, std::uint64_t width,
                                                     std::uint64_t height);

    device::TexturePtr texture() override { return m_texture; }
    void setTexture(device::TexturePtr texture) {
        m_texture = std::move(texture);
        advanceGeneration();
    }

protected:
    const char* className() const override { return "NLCLayerTextureProvider"; }

private:
    device::TexturePtr m_texture;
};

} // namespace nl
