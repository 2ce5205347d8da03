/*
 * Turns a picture upright by its EXIF orientation, writing into a new buffer. Each output sample
 * is fetched from the source position that belongs there, so every output row can be computed on
 * its own. Large pictures are therefore split into bands of whole rows that run in parallel
 * without sharing any output.
 */
#include "image/system/ImageOrientation.h"

#include "image/PixelBuffer.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>

namespace nl {

bool orientationSwapsAxes(std::int64_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

Expected<std::shared_ptr<PixelBuffer>> orientedPixelBuffer(const std::shared_ptr<PixelBuffer>& source,
                                                           std::int64_t orientation) {
    // Orientation 1 and values out of range hand back the same buffer, not a copy, and a null
    // source comes back as null without an error.
    if (!source || orientation < 2 || orientation > 8)
        return source;
    const std::uint64_t w = source->width();
    const std::uint64_t h = source->height();
    const bool swap = orientationSwapsAxes(orientation);
    // With orientation 6, a source of 4000 × 3000 gives a result of 3000 × 4000.
    auto result = std::make_shared<PixelBuffer>(swap ? h : w, swap ? w : h);

    // Both locks stay held until the function returns, so they cover the work of all bands.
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
    // For every output sample (x, y), the source sample (sx, sy) that lands there. Rows are
    // turned in parallel bands of about 256 Ki samples.
    const auto turn = [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t y = first; y < end; ++y) {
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
                // Output (0, 0) reads row h - 1, column 0: the bottom left corner moves to the top
                // left.
                for (std::uint64_t x = 0; x < outW; ++x)
                    row[x] = s[(h - 1 - x) * ss + y];
                break;
            case 7: // transversed
                for (std::uint64_t x = 0; x < outW; ++x)
                    row[x] = s[(h - 1 - x) * ss + (w - 1 - y)];
                break;
            case 8: // a quarter counter-clockwise
                // Output (0, 0) reads row 0, column w - 1: the top right corner moves to the top
                // left.
                for (std::uint64_t x = 0; x < outW; ++x)
                    row[x] = s[x * ss + (w - 1 - y)];
                break;
            default:
                break;
            }
        }
    };
    // The inner maximum avoids a division by zero, the outer one gives very wide rows a band of
    // one row. For 6000 × 4000 a band has 262144 / 6000 = 43 rows, which makes 94 bands.
    const std::uint64_t perBand =
        std::max<std::uint64_t>(1, (std::uint64_t{1} << 18) / std::max<std::uint64_t>(outW, 1));
    const std::uint64_t bands = (outH + perBand - 1) / perBand;
    if (bands <= 1) {
        turn(0, outH);
    } else {
        // `turn` uses this function's locals by reference, so all bands must finish before the
        // call returns.
        dispatch::concurrentPerform(static_cast<std::size_t>(bands), [&](std::size_t k) {
            const std::uint64_t first = k * perBand;
            // The last band is cut at the picture's height: in the example it starts at row 3999
            // and holds one row.
            turn(first, std::min(first + perBand, outH));
        });
    }
    return result;
}

} // namespace nl
