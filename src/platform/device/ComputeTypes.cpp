/*
 * Answers size and name questions about pixel formats by switching on the enumeration, and builds
 * the padded row stride from the texel size.
 */
#include "platform/device/ComputeTypes.h"

namespace nl::device {

std::uint64_t bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::R32Float:
    case PixelFormat::BGRA8Unorm:
        return 4;
    case PixelFormat::RGBA16Float:
        return 8;
    case PixelFormat::RGBA32Float:
        return 16;
    case PixelFormat::Invalid:
        break;
    }
    return 0;
}

QString pixelFormatName(PixelFormat format) {
    switch (format) {
    case PixelFormat::R32Float:
        return QStringLiteral("R32Float");
    case PixelFormat::BGRA8Unorm:
        return QStringLiteral("BGRA8Unorm");
    case PixelFormat::RGBA16Float:
        return QStringLiteral("RGBA16Float");
    case PixelFormat::RGBA32Float:
        return QStringLiteral("RGBA32Float");
    case PixelFormat::Invalid:
        break;
    }
    return QString::number(static_cast<std::uint64_t>(format));
}

std::uint64_t alignedBytesPerRow(PixelFormat format, std::uint64_t width) {
    const std::uint64_t tight = width * bytesPerPixel(format);
    // Adding 63 before the whole-number division rounds up: 17 BGRA8Unorm texels are 68 bytes, 131
    // / 64 gives 2, so the stride is 128. 16 texels are exactly 64 and stay 64; a format without a
    // size gives 0.
    return (tight + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

} // namespace nl::device
