/*
 * Allocates zeroed pixel storage for a packed bitmap and copies such a bitmap into a QImage.
 * make() stores the geometry first, because the byte count is derived from it, and returns a
 * Bitmap only once its storage exists. toQImage() then reads that storage row by row into an image
 * that owns its own memory.
 */
#include "image/Bitmap.h"

#include "platform/DeveloperLog.h"

#include <cstring>
#include <limits>

namespace nl {

Expected<Bitmap> Bitmap::make(std::uint64_t width, std::uint64_t height, ColorSpace colorSpace,
                              Component component) {
    Bitmap bitmap;
    bitmap.m_width = width;
    bitmap.m_height = height;
    bitmap.m_colorSpace = colorSpace;
    bitmap.m_component = component;
    std::uint64_t bytes = 0;
    // bytes holds first the size of one row, then of all rows, and each product is checked for
    // 64-bit overflow. A 6000 x 4000 float RGB bitmap gives 6000 * 16 = 96000, then 384000000
    // bytes.
    if (width == 0 || height == 0 || __builtin_mul_overflow(width, bitmap.bytesPerPixel(), &bytes) ||
        __builtin_mul_overflow(bytes, height, &bytes)) {
        devlog::error(QStringLiteral("Bitmap not made because its size is invalid"));
        return fail(
            Error::cocoa(Error::fileReadTooLarge,
                         QStringLiteral("The bitmap size %1 x %2 is not supported.").arg(width).arg(height)));
    }
    // Must stay a C allocation, since FreeDeleter releases it with std::free.
    auto* bits = static_cast<std::byte*>(std::calloc(bytes, 1));
    if (!bits) {
        devlog::error(QStringLiteral("Bitmap not made because memory ran out"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    bitmap.m_bits.reset(bits);
    return bitmap;
}

QImage Bitmap::toQImage() const {
    // QImage takes int sides, so the casts below would garble a larger one.
    if (m_width > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
        m_height > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        return {};
    const int w = static_cast<int>(m_width);
    const int h = static_cast<int>(m_height);
    if (!isFloat()) {
        QImage image(w, h,
                     m_colorSpace == ColorSpace::Gray ? QImage::Format_Grayscale8 : QImage::Format_RGBX8888);
        if (image.isNull())
            return {};
        for (int y = 0; y < h; ++y) {
            // Copied per row because QImage pads scan lines to 4 bytes: a gray row of 5 pixels
            // takes 5 bytes here and 8 there.
            std::memcpy(image.scanLine(y), byteRow(static_cast<std::uint64_t>(y)), bytesPerRow());
            if (m_colorSpace == ColorSpace::RGB) {
                std::uint8_t* out = image.scanLine(y);
                for (int x = 0; x < w; ++x)
                    out[4 * x + 3] = 255; // the skipped component reads as opaque in Qt
            }
        }
        return image;
    }
    QImage image(w, h, QImage::Format_RGBX32FPx4);
    if (image.isNull())
        return {};
    for (int y = 0; y < h; ++y) {
        auto* out = reinterpret_cast<float*>(image.scanLine(y));
        const float* in = floatRow(static_cast<std::uint64_t>(y));
        for (int x = 0; x < w; ++x) {
            if (m_colorSpace == ColorSpace::Gray) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[x];
            } else {
                out[4 * x] = in[4 * x];
                out[4 * x + 1] = in[4 * x + 1];
                out[4 * x + 2] = in[4 * x + 2];
            }
            out[4 * x + 3] = 1.0f;
        }
    }
    return image;
}

} // namespace nl
