/*
 * Makes R32Float textures from pixel buffers in three ways: a copy of one buffer, a view over one
 * buffer's own samples, and a tall texture with several buffers stacked as bands. Samples are
 * reached only under the buffer's read lock, and a lock that fails counts as having no samples.
 * The copying and stacking forms are independent of the buffers afterwards, while the sharing form
 * stays tied to its buffer's storage.
 */
#include "compute/NLCPixelBufferTextureProvider.h"

#include "image/RectOperations.h"
#include "platform/DeveloperLog.h"
#include "platform/device/RowCopy.h"

namespace nl {

NLCPixelBufferTextureProvider::NLCPixelBufferTextureProvider(const std::shared_ptr<NLCContext>& context,
                                                             const PixelBuffer& pixelBuffer,
                                                             const NLCTextureLoaderOptions& options) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCPixelBufferTextureProvider",
                              "newTextureWithContext");
    // The error is dropped here, so a caller of the constructor sees a failure only as a null
    // texture; newTextureWithContext() gives the reason.
    if (auto made = newTextureWithContext(*context, pixelBuffer, options))
        m_texture = std::move(*made);
}

Expected<device::TexturePtr> NLCPixelBufferTextureProvider::newTextureWithContext(
    const NLCContext& context, const PixelBuffer& pixelBuffer, const NLCTextureLoaderOptions& options) {
    const std::uint64_t w = pixelBuffer.width(), h = pixelBuffer.height();
    // Held until the function returns, so the samples stay locked while they are copied into the
    // texture.
    PixelBuffer::ReadLock lock(pixelBuffer);
    const float* samples = lock.ok() ? pixelBuffer.data() : nullptr;
    if (!samples || w == 0 || h == 0) {
        devlog::error(devlog::Subsystem::ImageCompute, "NLCPixelBufferTextureProvider",
                      QStringLiteral("No texture for a pixel buffer of %1 x %2 samples").arg(w).arg(h));
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("The pixel buffer has no samples.")));
    }
    return texturetransfer::newTexture(*context.device(), device::PixelFormat::R32Float, samples, w, h,
                                       pixelBuffer.bytesPerRow(), options);
}

device::TexturePtr
NLCPixelBufferTextureProvider::newTextureSharingSamples(const NLCContext& context,
                                                        const std::shared_ptr<PixelBuffer>& pixelBuffer) {
    if (!pixelBuffer || pixelBuffer->width() == 0 || pixelBuffer->height() == 0)
        return nullptr;
    // This lock covers only the making of the texture. Later reads by the device happen without
    // it, so the samples must not change while the texture is in use.
    PixelBuffer::ReadLock lock(*pixelBuffer);
    const float* samples = lock.ok() ? pixelBuffer->data() : nullptr;
    if (!samples)
        return nullptr;
    const auto descriptor = device::TextureDescriptor{device::PixelFormat::R32Float, pixelBuffer->width(),
                                                       pixelBuffer->height(), device::TextureUsageShaderRead,
                                                       device::StorageMode::Shared};
    // The storage lives as long as the buffer and never moves; the texture only reads it.
    auto* bytes = reinterpret_cast<std::byte*>(const_cast<float*>(samples));
    // The buffer goes along with the bytes because the texture has no copy of its own and needs
    // that storage for as long as it is used. The row stride is the buffer's, so padded rows work
    // unchanged.
    return context.device()->newTextureOverBytes(descriptor, bytes, pixelBuffer->bytesPerRow(), pixelBuffer);
}

NLCPixelBufferArrayTextureProvider::NLCPixelBufferArrayTextureProvider(
    const std::shared_ptr<NLCContext>& context, const std::vector<std::shared_ptr<PixelBuffer>>& pixelBuffers,
    const Rect& frame) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCPixelBufferArrayTextureProvider",
                              "initWithContext");
    m_texture = newTextureWithContext(*context, pixelBuffers, frame);
}

device::TexturePtr NLCPixelBufferArrayTextureProvider::newTextureWithContext(
    const NLCContext& context, const std::vector<std::shared_ptr<PixelBuffer>>& pixelBuffers,
    const Rect& frame) {
    // A negative size is clamped to 0 before the cast, as converting a negative double to an
    // unsigned integer is undefined. Fractions are cut off: a width of 99.7 gives 99.
    const auto w = static_cast<std::uint64_t>(std::max(0.0, frame.size.width));
    const auto h = static_cast<std::uint64_t>(std::max(0.0, frame.size.height));
    const std::uint64_t n = pixelBuffers.size();
    if (w == 0 || h == 0 || n == 0)
        return nullptr;
    // Row y of buffer i lies at row i * h + y, so three buffers in a frame 100 high make a texture
    // 300 high, with buffer 2 starting at row 200.
    auto texture = context.device()->newTexture(
        device::TextureDescriptor::texture2D(device::PixelFormat::R32Float, w, n * h));
    std::byte* base = texture ? texture->deviceBytes() : nullptr;
    if (!base)
        return nullptr;
    const std::uint64_t stride = texture->bytesPerRow();
    const auto fx = static_cast<std::int64_t>(frame.origin.x), fy = static_cast<std::int64_t>(frame.origin.y);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::byte* band = base + i * h * stride;
        const PixelBuffer* buffer = pixelBuffers[i].get();
        const PixelBuffer::Region r = buffer ? buffer->regionInRect(frame) : PixelBuffer::Region{};
        // The whole band is filled first and the covered part then copied over it, so this must
        // stay ahead of the copy. A fully covered band skips the fill.
        if (r.width != w || r.height != h)
            device::fillRows(band, stride, 0xF0, w * 4, h); // the no-data pattern where not covered
        if (r.isEmpty())
            continue;
        PixelBuffer::ReadLock lock(*buffer);
        const float* source = lock.ok() ? buffer->data(r.x, r.y) : nullptr;
        if (!source)
            continue;
        // The region is in the same coordinates as the frame, so the frame's origin is taken off
        // to get the place in the band. With the frame at (10, 20) and the region at (12, 23), the
        // copy starts 3 rows down and 8 bytes in.
        std::byte* target = band + std::uint64_t(r.y - fy) * stride + std::uint64_t(r.x - fx) * 4;
        // The two strides differ in general, so rows are copied one by one by their used width, 4
        // bytes per sample.
        device::copyRows(target, stride, source, buffer->bytesPerRow(), r.width * 4, r.height);
    }
    return texture;
}

} // namespace nl
