#pragma once

// Providers that move pixel buffers onto the compute device.
//
// NLCPixelBufferTextureProvider makes an R32Float texture from one PixelBuffer, texel (x, y) =
// sample (x, y), whatever the buffer's row stride; it is the entry of every chain that starts
// from an in-memory image. NLCPixelBufferArrayTextureProvider stacks the parts of several
// buffers that fall in a frame into one R32Float texture of the frame's width and n × its
// height (buffer i in band i, rows i·H to i·H + H − 1), the uncovered parts of a band holding
// the no-data pattern.
//
// The texture is made once, when the provider is made; later changes of the buffer's samples
// do not reach it, and the provider does not keep the buffer. Made and used on one thread; the
// buffers are read under their read lock only while they are copied.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "compute/TextureTransfer.h"
#include "image/PixelBuffer.h"

#include <memory>
#include <vector>

namespace nl {

class NLCPixelBufferTextureProvider : public NLCTextureProvider {
public:
    // Makes the texture (null on failure: callers test texture()).
    NLCPixelBufferTextureProvider(const std::shared_ptr<NLCContext>& context, const PixelBuffer& pixelBuffer,
                                  const NLCTextureLoaderOptions& options = {});

    [[nodiscard]] static Expected<device::TexturePtr>
    newTextureWithContext(const NLCContext& context, const PixelBuffer& pixelBuffer,
                          const NLCTextureLoaderOptions& options = {});
    // A read-only texture that shows the buffer's own samples instead of a copy and keeps the
    // buffer alive while it does: for buffers whose samples no longer change, such as an image
    // just read from a file. Null when the buffer has no samples.
    static device::TexturePtr newTextureSharingSamples(const NLCContext& context,
                                                        const std::shared_ptr<PixelBuffer>& pixelBuffer);

    device::TexturePtr texture() override { return m_texture; }
    void setTexture(device::TexturePtr texture) {
        m_texture = std::move(texture);
        advanceGeneration();
    }

private:
    device::TexturePtr m_texture;
};

class NLCPixelBufferArrayTextureProvider : public NLCTextureProvider {
public:
    NLCPixelBufferArrayTextureProvider(const std::shared_ptr<NLCContext>& context,
                                       const std::vector<std::shared_ptr<PixelBuffer>>& pixelBuffers,
                                       const Rect& frame);

    // Null for an empty frame or list, or when no texture can be made.
    static device::TexturePtr
    newTextureWithContext(const NLCContext& context,
                          const std::vector<std::shared_ptr<PixelBuffer>>& pixelBuffers, const Rect& frame);

    device::TexturePtr texture() override { return m_texture; }
    void setTexture(device::TexturePtr texture) {
        m_texture = std::move(texture);
        advanceGeneration();
    }

private:
    device::TexturePtr m_texture;
};

} // namespace nl
