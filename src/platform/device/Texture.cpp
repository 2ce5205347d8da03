/*
 * Makes textures over pooled or borrowed memory and copies regions of texels into and out of them.
 * The factories check the descriptor before constructing anything and answer null after logging a
 * refusal. CPU access passes through checkAccess() first and deviceBytes() second, so a refused
 * call does not make emptied memory again. The row stride is settled at construction, and a
 * texel's address is always worked out as y × stride + x × bytes per pixel.
 */
#include "platform/device/Texture.h"

#include "platform/DeveloperLog.h"
#include "platform/device/RowCopy.h"

#include <cstring>

namespace nl::device {

std::shared_ptr<Texture> Texture::make(const TextureDescriptor& descriptor) {
    // The cap of 2^24 a side keeps stride × height within 64 bits: a row of 2^24 texels of 16
    // bytes is 2^28 bytes, and 2^24 such rows make 2^52. A format without a texel size is refused
    // here, before a stride is computed from it.
    if (bytesPerPixel(descriptor.pixelFormat) == 0 || descriptor.width == 0 || descriptor.height == 0 ||
        descriptor.width > (std::uint64_t(1) << 24) || descriptor.height > (std::uint64_t(1) << 24)) {
        devlog::error(QStringLiteral("Texture not made for %1 x %2 texels of format %3")
                          .arg(descriptor.width)
                          .arg(descriptor.height)
                          .arg(pixelFormatName(descriptor.pixelFormat)));
        return nullptr;
    }
    const std::uint64_t stride = alignedBytesPerRow(descriptor.pixelFormat, descriptor.width);
    StorageBlock storage = StoragePool::shared().take(stride * descriptor.height);
    if (!storage) {
        devlog::error(
            QStringLiteral("Texture memory of %1 bytes could not be had").arg(stride * descriptor.height));
        return nullptr;
    }
    return std::make_shared<Texture>(Token{}, descriptor, std::move(storage));
}

// Works the stride out with the same function as make(), so that the block taken there is as long
// as allocatedSize() says. The two must change together.
Texture::Texture(Token, const TextureDescriptor& descriptor, StorageBlock storage)
    : PurgeableStorage(std::move(storage)), m_descriptor(descriptor),
      m_bytesPerRow(alignedBytesPerRow(descriptor.pixelFormat, descriptor.width)) {}

std::shared_ptr<Texture> Texture::makeOver(const TextureDescriptor& descriptor, std::byte* bytes,
                                           std::uint64_t bytesPerRow, std::shared_ptr<const void> owner) {
    // The given stride may exceed a row but not fall short of it, or rows would overlap: 100
    // texels of 16 bytes need at least 1600. It is kept as given, without the rounding make()
    // applies.
    if (bytesPerPixel(descriptor.pixelFormat) == 0 || descriptor.width == 0 || descriptor.height == 0 ||
        descriptor.width > (std::uint64_t(1) << 24) || descriptor.height > (std::uint64_t(1) << 24) ||
        !bytes || bytesPerRow < descriptor.width * bytesPerPixel(descriptor.pixelFormat)) {
        devlog::error(QStringLiteral("Texture not made over %1 x %2 texels of format %3, rows %4 bytes apart")
                          .arg(descriptor.width)
                          .arg(descriptor.height)
                          .arg(pixelFormatName(descriptor.pixelFormat))
                          .arg(bytesPerRow));
        return nullptr;
    }
    return std::make_shared<Texture>(Token{}, descriptor, bytes, bytesPerRow, std::move(owner));
}

Texture::Texture(Token, const TextureDescriptor& descriptor, std::byte* bytes, std::uint64_t bytesPerRow,
                 std::shared_ptr<const void> owner)
    : PurgeableStorage(bytes, std::move(owner)), m_descriptor(descriptor), m_bytesPerRow(bytesPerRow) {}

std::byte* Texture::deviceBytes() {
    // The filler passes the full stride as the row length too, so the padding after the texels
    // gets the pattern as well.
    std::byte* bytes = storageBytes(allocatedSize(), [this](std::byte* data) {
        fillRows(data, m_bytesPerRow, 0xF0, m_bytesPerRow, m_descriptor.height);
    });
    if (!bytes)
        devlog::error(QStringLiteral("Texture memory of %1 bytes could not be had").arg(allocatedSize()));
    return bytes;
}

Expected<void> Texture::checkAccess(const TextureRegion& region, std::uint64_t stride,
                                    const char* operation) const {
    if (m_descriptor.storageMode == StorageMode::Private) {
        devlog::error(
            QStringLiteral("%1 refused on private texture %2").arg(QLatin1String(operation), label()));
        return fail(Error::nightloom(Error::internalError,
                                     QStringLiteral("The texture is private to the compute device.")));
    }
    const std::uint64_t rowBytes = region.width * bytesPerPixel(m_descriptor.pixelFormat);
    // The start is tested before it is subtracted, so the unsigned difference cannot wrap, and x +
    // width is never formed, so it cannot overflow. In a texture 100 wide, x 90 and width 20
    // compare 20 > 10 and fail. The stride matters only when there is a second row to step to.
    if (region.x > m_descriptor.width || region.width > m_descriptor.width - region.x ||
        region.y > m_descriptor.height || region.height > m_descriptor.height - region.y ||
        (region.height > 1 && stride < rowBytes)) {
        devlog::error(QStringLiteral("%1 outside texture %2").arg(QLatin1String(operation), label()));
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("The region lies outside the texture.")));
    }
    return {};
}

Expected<void> Texture::getBytes(void* target, std::uint64_t targetBytesPerRow,
                                 const TextureRegion& region) const {
    if (auto ok = checkAccess(region, targetBytesPerRow, "getBytes"); !ok)
        return ok;
    const std::uint64_t bpp = bytesPerPixel(m_descriptor.pixelFormat);
    // Reading may have to make emptied memory again, which alters the storage; hence the cast in a
    // const method.
    const std::byte* base = const_cast<Texture*>(this)->deviceBytes();
    if (!base)
        return fail(Error::nightloom(Error::internalError, QStringLiteral("The texture has no memory.")));
    copyRows(target, targetBytesPerRow, base + region.y * m_bytesPerRow + region.x * bpp, m_bytesPerRow,
             region.width * bpp, region.height);
    return {};
}

Expected<void> Texture::replaceRegion(const TextureRegion& region, const void* source,
                                      std::uint64_t sourceBytesPerRow) {
    if (auto ok = checkAccess(region, sourceBytesPerRow, "replaceRegion"); !ok)
        return ok;
    // Tested before deviceBytes() is asked for, so a refusal leaves the borrowed rows and the
    // storage state as they were.
    if (borrowsStorage()) {
        devlog::error(
            QStringLiteral("replaceRegion refused on texture %1 over memory it does not own").arg(label()));
        return fail(Error::nightloom(Error::internalError,
                                     QStringLiteral("The texture shows memory it does not own.")));
    }
    const std::uint64_t bpp = bytesPerPixel(m_descriptor.pixelFormat);
    std::byte* base = deviceBytes();
    if (!base)
        return fail(Error::nightloom(Error::internalError, QStringLiteral("The texture has no memory.")));
    copyRows(base + region.y * m_bytesPerRow + region.x * bpp, m_bytesPerRow, source, sourceBytesPerRow,
             region.width * bpp, region.height);
    return {};
}

} // namespace nl::device
