#include "image/system/ImageOrientation.h"

#include "image/PixelBuffer.h"
#include "platform/DeveloperLog.h"

namespace nl {

bool orientationSwapsAxes(std::int64_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

Expected<std::shared_ptr<PixelBuffer>> orientedPixelBuffer(const std::shared_ptr<PixelBuffer>& source,
                                                           std::int64_t orientation) {
    if (!source || orientation < 2 || orientation > 8)
        return source;
    const std::uint64_t w = source->width();
    const std::uint64_t h = source->height();
    const bool swap = orientationSwapsAxes(orientation);
    auto result = std::make_shared<PixelBuffer>(swap ? h : w, swap ? w : h);

    PixelBuffer::ReadLock in(*source);
    PixelBuffer::WriteLock out(*result);
    const float* s = source->data();
    float* d = result->mutableData();
    if (!in.ok() || !out.ok() || !s || !d) {
        devlog::error(QStringLiteral("Picture not turned upright because its storage could not be made"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    const std::uint64_t ss = source->rowStride();
    const std::uint64_t ds = result->rowStride();
    const std::uint64_t outW = result->width();
    const std::uint64_t outH = result->height();
    // For every output sample (x, y), the source sample (sx, sy) that lands there.
    for (std::uint64_t y = 0; y < outH; ++y) {
        float* row = d + y * ds;
        switch (orientation) {
        case 2: // mirrored left to right
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[y * ss + (w - 1 - x)];
            break;
        case 3: // turned by 180°
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[(h - 1 - y) * ss + (w - 1 - x)];
            break;
        case 4: // mirrored top to bottom
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[(h - 1 - y) * ss + x];
            break;
        case 5: // transposed
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[x * ss + y];
            break;
        case 6: // a quarter clockwise
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[(h - 1 - x) * ss + y];
            break;
        case 7: // transversed
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[(h - 1 - x) * ss + (w - 1 - y)];
            break;
        case 8: // a quarter counter-clockwise
            for (std::uint64_t x = 0; x < outW; ++x)
                row[x] = s[x * ss + (w - 1 - y)];
            break;
        default:
            break;
        }
    }
    return result;
}

} // namespace nl
