/*
 * Copies pixels between plain rows, textures and pixel buffers, and gives direct access to a
 * single lane where no copy is wanted. Each function checks format, stride, lane and memory before
 * it touches a pixel. The texture form of the read-back only checks that the memory can be read,
 * then hands its rows to the form that takes a pointer. Refusals made here go through one helper
 * that logs the details and returns a general error.
 */
#include "compute/TextureTransfer.h"

#include "platform/DeveloperLog.h"
#include "platform/device/RowCopy.h"

namespace nl::texturetransfer {

namespace {

// The exact reason goes only to the developer log; the caller gets the same general message for
// every refusal.
Error transferError(const QString& reason) {
    devlog::error(devlog::Subsystem::ImageCompute, "TextureTransfer", reason);
    return Error::nightloom(Error::internalError,
                            QStringLiteral("The pixels could not be moved to or from the "
                                           "compute device."));
}

} // namespace

Expected<device::TexturePtr> newTexture(const device::Device& device, device::PixelFormat format,
                                         const void* source, std::uint64_t width, std::uint64_t height,
                                         std::uint64_t sourceBytesPerRow,
                                         const NLCTextureLoaderOptions& options) {
    const std::uint64_t rowBytes = width * device::bytesPerPixel(format);
    // A zero width is caught through rowBytes. A stride larger than the row is accepted as
    // padding: 100 texels of RGBA32Float need 1600 bytes, so 1600 and 1664 both pass while 1599 is
    // refused.
    if (!source || rowBytes == 0 || height == 0 || sourceBytesPerRow < rowBytes)
        return fail(transferError(QStringLiteral("Upload of %1 x %2 texels with row stride %3 refused")
                                      .arg(width)
                                      .arg(height)
                                      .arg(sourceBytesPerRow)));
    device::TextureDescriptor descriptor = device::TextureDescriptor::texture2D(format, width, height);
    descriptor.usage = options.usage;
    descriptor.storageMode = options.storageMode;
    auto texture = device.newTexture(descriptor);
    // A texture that was not made and one without memory both end as a null target, so one check
    // covers the two cases.
    std::byte* target = texture ? texture->deviceBytes() : nullptr;
    if (!target)
        return fail(transferError(
            QStringLiteral("Upload texture of %1 x %2 texels not made").arg(width).arg(height)));
    // The two strides are passed separately because the texture may pad its rows differently from
    // the source.
    device::copyRows(target, texture->bytesPerRow(), source, sourceBytesPerRow, rowBytes, height);
    return texture;
}

Expected<std::shared_ptr<PixelBuffer>> newPixelBuffer(device::PixelFormat format, const std::byte* source,
                                                      std::uint64_t sourceBytesPerRow, std::uint64_t width,
                                                      std::uint64_t height, std::uint64_t lane) {
    if (format != device::PixelFormat::RGBA32Float && format != device::PixelFormat::R32Float)
        return fail(transferError(QStringLiteral("Read-back of format %1 into a pixel buffer refused")
                                      .arg(device::pixelFormatName(format))));
    // The lane is checked for R32Float too, although it is not used there: lane 4 is refused for
    // either format.
    if (!source || sourceBytesPerRow < width * device::bytesPerPixel(format) || lane > 3)
        return fail(transferError(QStringLiteral("Read-back with row stride %1 or lane %2 refused")
                                      .arg(sourceBytesPerRow)
                                      .arg(lane)));
    // A storage failure is passed on with its own error, without the helper's log entry.
    auto storage = PixelBuffer::makeStorage(width, height);
    if (!storage)
        return fail(storage.error());
    auto* target = reinterpret_cast<float*>(storage->bytes().data());
    if (format == device::PixelFormat::R32Float) {
        // Pixel buffer rows are written without padding, at four bytes a sample, so only the
        // source stride can exceed the row length.
        device::copyRows(target, width * 4, source, sourceBytesPerRow, width * 4, height);
    } else {
        // The bands cover separate rows and so write to separate parts of the target, which needs
        // no lock.
        device::forEachRowBand(height, width * 16, 0, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t y = first; y < end; ++y) {
                // The stride counts bytes, so it is applied before the cast; the lane counts
                // floats, so it is added after. In lane 2, the sample at x = 3 is float 2 + 4 · 3
                // = 14 of the row.
                const float* s = reinterpret_cast<const float*>(source + y * sourceBytesPerRow) + lane;
                float* d = target + y * width;
                for (std::uint64_t x = 0; x < width; ++x)
                    d[x] = s[4 * x];
            }
        });
    }
    return PixelBuffer::initWithStorage(std::move(*storage));
}

Expected<std::shared_ptr<PixelBuffer>> newPixelBuffer(device::Texture& texture, std::uint64_t lane) {
    if (texture.storageMode() == device::StorageMode::Private)
        return fail(
            transferError(QStringLiteral("Read-back of private texture %1 refused").arg(texture.label())));
    const std::byte* bytes = texture.deviceBytes();
    if (!bytes)
        return fail(transferError(QStringLiteral("Texture %1 has no memory").arg(texture.label())));
    return newPixelBuffer(texture.pixelFormat(), bytes, texture.bytesPerRow(), texture.width(),
                          texture.height(), lane);
}

Expected<LaneRows> laneRows(device::Texture& texture, std::uint64_t lane) {
    const auto format = texture.pixelFormat();
    if (format != device::PixelFormat::RGBA32Float && format != device::PixelFormat::R32Float)
        return fail(transferError(
            QStringLiteral("Reading format %1 in place refused").arg(device::pixelFormatName(format))));
    if (texture.storageMode() == device::StorageMode::Private)
        return fail(transferError(
            QStringLiteral("Reading private texture %1 in place refused").arg(texture.label())));
    if (lane > 3)
        return fail(transferError(QStringLiteral("Reading lane %1 in place refused").arg(lane)));
    const std::byte* bytes = texture.deviceBytes();
    if (!bytes)
        return fail(transferError(QStringLiteral("Texture %1 has no memory").arg(texture.label())));
    const bool plane = format == device::PixelFormat::R32Float;
    LaneRows rows;
    rows.first = reinterpret_cast<const float*>(bytes) + (plane ? 0 : lane);
    rows.width = texture.width();
    rows.height = texture.height();
    // LaneRows counts in floats, so a stride of 1600 bytes becomes 400. A reader finds sample (x,
    // y) at first + y · rowStride + x · step.
    rows.rowStride = texture.bytesPerRow() / sizeof(float);
    rows.step = plane ? 1 : 4;
    return rows;
}

} // namespace nl::texturetransfer
