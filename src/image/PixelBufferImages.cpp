/*
 * Turns pixel planes into Qt images, gathers selected samples of a plane into a flat array, and
 * adds a synthetic star to a plane. The plane-to-image functions share one path: makeImage
 * allocates a zeroed image, then forEachImageRow hands stored rows to a lambda that converts
 * samples to bytes. Both compress overloads run through compressWith, which finds the region and
 * holds the locks, then compactRows and appendRow; they differ in the predicate they pass.
 * RenderTools works on raw byte planes instead, copying them row by row and scaling the copy if
 * needed.
 */
#include "image/PixelBufferImages.h"

#include "image/Gaussian.h"
#include "image/Normalization.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <QColorSpace>

namespace nl {

namespace {

// The specific reason goes to the developer log only; the returned error carries one general
// message, so its text does not tell a zero size from a failed allocation.
Error imageError(const QString& line) {
    devlog::error(line);
    return Error::nightloom(Error::internalError,
                            QStringLiteral("The image of the pixel plane could not be made."));
}

// A zero-filled Qt image of the buffer's size, or the failure with its log line.
Expected<QImage> makeImage(const PixelBuffer& buffer, QImage::Format format) {
    const std::uint64_t w = buffer.width();
    const std::uint64_t h = buffer.height();
    if (w == 0 || h == 0)
        return fail(
            imageError(QStringLiteral("Pixel buffer image not created because it has zero dimensions")));
    // QImage takes its size as int, so a larger dimension would change value in the cast. Such a
    // size skips the construction and leaves the image null, which the next check reports like a
    // failed allocation.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    QImage image;
    if (w <= limit && h <= limit)
        image = QImage(static_cast<int>(w), static_cast<int>(h), format);
    if (image.isNull())
        return fail(
            imageError(QStringLiteral("Pixel buffer image not created because context creation failed")));
    // QImage does not initialise its pixels, and forEachImageRow writes only rows that have
    // storage, so the others need this fill.
    image.fill(0);
    return image;
}

// Calls block(image row pointer, sample row, n) for every row of the buffer, in parallel bands
// for large planes. Rows the storage does not reach stay 0.
template <typename Fn>
void forEachImageRow(const PixelBuffer& buffer, QImage& image, Fn&& block) {
    uchar* base = image.bits(); // detaches once, before the workers start
    // Qt pads scan lines to a multiple of four bytes: a grayscale row of 5 samples takes 8 bytes.
    // Rows must therefore be stepped by this value, not by the width.
    const auto bytesPerLine = static_cast<std::uint64_t>(image.bytesPerLine());
    const std::int64_t y0 = buffer.y0();
    // The block can run on several threads at once, so it may write only to the image row it was
    // given. Subtracting y0 turns the canvas row into an image row counted from 0.
    buffer.rowsInRect(buffer.frame(), true,
                      [&](std::int64_t, std::int64_t y, const float* row, std::uint64_t n) {
                          block(base + static_cast<std::uint64_t>(y - y0) * bytesPerLine, row, n);
                      });
}

// Copies the selected samples of `rows` rows into `out`, in row order. rowFn(j, out, room)
// appends the selections of row j (at most `room`) and returns their number. Bands write from
// the largest offset they could reach and are moved together afterwards, which moves nothing
// when every sample was taken.
template <typename RowFn>
std::uint64_t compactRows(std::uint64_t rows, std::uint64_t rowWidth, std::span<float> out, RowFn&& rowFn) {
    const std::size_t bands = pixelbuffer_detail::bandCount(rows * rowWidth, rows);
    if (bands <= 1) {
        std::uint64_t k = 0;
        for (std::uint64_t j = 0; j < rows; ++j)
            k += rowFn(j, out.data() + k, out.size() - k);
        return k;
    }
    // Rounded up so that the bands cover all rows: 10 rows in 4 bands give 3 per band, starting at
    // rows 0, 3, 6 and 9. The division first / perBand below recovers the band number, so this
    // must match how runBands splits the rows.
    const std::uint64_t perBand = (rows + bands - 1) / bands;
    std::vector<std::uint64_t> starts(bands, 0);
    std::vector<std::uint64_t> counts(bands, 0);
    pixelbuffer_detail::runBands(rows, bands, [&](std::uint64_t first, std::uint64_t end) {
        const std::size_t band = first / perBand;
        // A band keeps at most rowWidth samples per row, so regions that start at first × rowWidth
        // cannot overlap and the bands need no lock between them. Clipping both ends to out.size()
        // keeps a short span from being overrun.
        const std::uint64_t start = std::min<std::uint64_t>(first * rowWidth, out.size());
        const std::uint64_t limit = std::min<std::uint64_t>(end * rowWidth, out.size());
        std::uint64_t k = 0;
        for (std::uint64_t j = first; j < end; ++j)
            k += rowFn(j, out.data() + start + k, limit - start - k);
        starts[band] = start;
        counts[band] = k;
    });
    std::uint64_t total = 0;
    // Ascending order matters: total never exceeds starts[b], so a move cannot overwrite a later
    // band's samples. Source and destination may overlap, hence memmove. With starts 0 and 400 and
    // counts 390 and 395, the second band moves from 400 to 390 and the total becomes 785.
    for (std::size_t b = 0; b < bands; ++b) {
        if (counts[b] && starts[b] != total)
            std::memmove(out.data() + total, out.data() + starts[b], counts[b] * sizeof(float));
        total += counts[b];
    }
    return total;
}

// Appends the samples of one row that `keep` selects, at most `room` of them.
template <typename Keep>
std::uint64_t appendRow(const float* row, const float* mask, std::uint64_t n, float* out, std::uint64_t room,
                        Keep&& keep) {
    std::uint64_t k = 0;
    // For the row 5, NaN, 7 the NaN is written to slot 1 and then replaced by 7, giving a count of
    // 2. A rejected sample at the end stays in memory just past the returned count, so entries
    // beyond the count mean nothing.
    if (room >= n) {
        // Room for the whole row: write every sample and advance only over the kept ones.
        for (std::uint64_t i = 0; i < n; ++i) {
            out[k] = row[i];
            k += keep(row[i], mask ? mask[i] : 1.0f) ? 1 : 0;
        }
    } else {
        for (std::uint64_t i = 0; i < n && k < room; ++i) {
            if (keep(row[i], mask ? mask[i] : 1.0f))
                out[k++] = row[i];
        }
    }
    return k;
}

// The read locks last until the return, so they cover all the bands that compactRows runs on the
// raw row pointers. Missing storage gives 0, just like an empty region.
template <typename Keep>
std::uint64_t compressWith(const PixelBuffer& buffer, std::span<float> out, const PixelBuffer* mask,
                           Keep&& keep) {
    if (!mask) {
        const PixelBuffer::Region r = buffer.regionInRect(buffer.frame());
        PixelBuffer::ReadLock lock(buffer);
        const float* p = r.isEmpty() ? nullptr : buffer.data(r.x, r.y);
        if (!p)
            return 0;
        const std::uint64_t stride = buffer.rowStride();
        return compactRows(r.height, r.width, out, [&](std::uint64_t j, float* o, std::uint64_t room) {
            return appendRow(p + j * stride, nullptr, r.width, o, room, keep);
        });
    }
    // Buffer and mask may differ in frame and stride, so each gets its own pointer to the shared
    // region's first sample and steps by its own stride.
    const PixelBuffer::Region r = PixelBuffer::sharedRegion(&buffer, mask);
    if (r.isEmpty())
        return 0;
    PixelBuffer::ReadLock bufferLock(buffer);
    PixelBuffer::ReadLock maskLock(*mask);
    const float* p = buffer.data(r.x, r.y);
    const float* m = mask->data(r.x, r.y);
    if (!p || !m)
        return 0;
    const std::uint64_t stride = buffer.rowStride();
    const std::uint64_t maskStride = mask->rowStride();
    return compactRows(r.height, r.width, out, [&](std::uint64_t j, float* o, std::uint64_t room) {
        return appendRow(p + j * stride, m + j * maskStride, r.width, o, room, keep);
    });
}

} // namespace

namespace pixel_buffer_images {

Expected<QImage> newGrayscaleImage(const PixelBuffer& buffer, float black, float white) {
    auto image = makeImage(buffer, QImage::Format_Grayscale8);
    if (!image)
        return image;
    const Normalization normalization(black, white);
    forEachImageRow(buffer, *image, [&](uchar* out, const float* row, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = normalizedToByte(normalization(row[i]));
    });
    return image;
}

Expected<QImage> newImage(const PixelBuffer& buffer, float black, float white, const QColor& color) {
    auto image = makeImage(buffer, QImage::Format_RGBA8888_Premultiplied);
    if (!image)
        return image;
    const double components[4] = {color.redF(), color.greenF(), color.blueF(), color.alphaF()};
    Normalization channel[4];
    bool zero[4];
    // Each component has its own range: with black 0, white 1 and a component of 0.5 it is 0 to
    // 0.5, so a sample of 1 clamps to 255. A component of 0 would collapse both levels to 0 and
    // give 255 for positive samples, which is why zero[k] forces the byte to 0.
    for (int k = 0; k < 4; ++k) {
        zero[k] = components[k] == 0.0;
        channel[k] = Normalization(static_cast<float>(black * components[k]),
                                   static_cast<float>(white * components[k]));
    }
    forEachImageRow(buffer, *image, [&](uchar* out, const float* row, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            for (int k = 0; k < 4; ++k)
                out[4 * i + k] = zero[k] ? 0 : normalizedToByte(channel[k](row[i]));
        }
    });
    return image;
}

Expected<QImage> newImageWithColor(const PixelBuffer& buffer, const QColor& color, float black, float white) {
    auto image = makeImage(buffer, QImage::Format_RGBX8888);
    if (!image)
        return image;
    const double red = color.redF();
    const double green = color.greenF();
    const double blue = color.blueF();
    const Normalization normalization(black, white);
    forEachImageRow(buffer, *image, [&](uchar* out, const float* row, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const float v = row[i];
            uchar* pixel = out + 4 * i;
            // Tested before normalizing, because +∞ would otherwise clamp to the white level and
            // show as the full colour.
            if (!isValidSample(v)) {
                pixel[0] = pixel[1] = pixel[2] = 0;
                pixel[3] = 255; // the skipped component reads as opaque in Qt
                continue;
            }
            // A level of 0.5 gives s = 127.5, and a red of 0.5 then gives 63.75, stored as 64. The
            // colour's alpha is not used.
            const float s = normalization(v) * 255.0f;
            pixel[0] = static_cast<uchar>(std::round(red * s));
            pixel[1] = static_cast<uchar>(std::round(green * s));
            pixel[2] = static_cast<uchar>(std::round(blue * s));
            pixel[3] = 255;
        }
    });
    return image;
}

std::uint64_t compress(const PixelBuffer& buffer, std::span<float> out, const PixelBuffer* mask) {
    return compressWith(buffer, out, mask, [](float v, float m) { return m != 0.0f && isValidSample(v); });
}

// Widening to double matters at the limits: the float nearest 0.1 is slightly above the double
// 0.1, so it passes low = 0.1 but fails high = 0.1. Nothing is kept if low exceeds high or either
// is NaN.
std::uint64_t compress(const PixelBuffer& buffer, std::span<float> out, const PixelBuffer* mask, double low,
                       double high) {
    return compressWith(buffer, out, mask, [low, high](float v, float m) {
        const double d = v;
        return m == 1.0f && isValidSample(v) && low <= d && d <= high;
    });
}

void generateStar(PixelBuffer& buffer, Point center, float peak, float sigma, float /*noise*/) {
    // Written as a negation so that a NaN sigma is refused as well.
    if (!(sigma > 0)) {
        devlog::error(QStringLiteral("Star not generated because sigma %1 is not positive").arg(sigma));
        return;
    }
    buffer.performMutableBlock([&] {
        float* p = buffer.mutableData();
        if (!p)
            return;
        const Rect frame = buffer.frame();
        const double cx = center.x - frame.origin.x;
        const double cy = center.y - frame.origin.y;
        const double radius = 7.0 * sigma;
        const PlaneDescriptor layout = buffer.buffer();
        const double rows = static_cast<double>(std::min(buffer.height(), layout.height));
        const double columns = static_cast<double>(std::min(buffer.width(), layout.width));
        // The loops cover a square box clipped to the stored samples: cy = 10.5 with sigma 1 gives
        // rows 3 to 17. Clipping in double comes before the unsigned casts, so a negative start
        // cannot wrap; a star wholly outside leaves an empty range.
        const double yBegin = std::max(std::floor(cy - radius), 0.0);
        const double yEnd = std::min(rows, std::ceil(cy + radius));
        const double xBegin = std::max(std::floor(cx - radius), 0.0);
        const double xEnd = std::min(columns, std::ceil(cx + radius));
        const std::uint64_t stride = buffer.rowStride();
        for (double y = yBegin; y < yEnd; ++y) {
            float* row = p + static_cast<std::uint64_t>(y) * stride;
            for (double x = xBegin; x < xEnd; ++x) {
                float& sample = row[static_cast<std::uint64_t>(x)];
                sample = static_cast<float>(sample + GaussianValue(x - cx, y - cy, sigma) * peak);
            }
        }
    });
}

} // namespace pixel_buffer_images

Expected<QImage> RenderTools::newImage(const PlaneDescriptor& descriptor) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // The width test comes before 4 * width, so that product cannot overflow. Rows shorter than
    // four bytes per pixel are refused because the copy below would read past them.
    if (!descriptor.data || descriptor.width == 0 || descriptor.height == 0 || descriptor.width > limit / 4 ||
        descriptor.height > limit || descriptor.rowBytes < 4 * descriptor.width) {
        devlog::error(QStringLiteral("Rendered image not created because its pixel layout is invalid"));
        return fail(
            Error::nightloom(Error::previewError, QStringLiteral("The rendered image has no valid pixels.")));
    }
    QImage image(static_cast<int>(descriptor.width), static_cast<int>(descriptor.height),
                 QImage::Format_ARGB32);
    if (image.isNull()) {
        devlog::error(QStringLiteral("Rendered image not created because memory ran out"));
        return fail(Error::nightloom(Error::previewError,
                                     QStringLiteral("There is not enough memory for the image.")));
    }
    const auto* in = static_cast<const unsigned char*>(descriptor.data);
    // ARGB32 is one 32-bit word 0xAARRGGBB per pixel: in little-endian memory blue, green, red,
    // alpha — the layout of the rendered planes.
    for (std::uint64_t y = 0; y < descriptor.height; ++y)
        std::memcpy(image.scanLine(static_cast<int>(y)), in + y * descriptor.rowBytes, 4 * descriptor.width);
    // This only labels the pixels as sRGB; it does not convert them.
    image.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return image;
}

Expected<QImage> RenderTools::newScaledImage(const PlaneDescriptor& descriptor, Size maxSize) {
    const double width = static_cast<double>(descriptor.width);
    const double height = static_cast<double>(descriptor.height);
    // The smaller ratio wins: 4000 × 3000 into 1000 × 600 compares 0.25 with 0.2 and gives 800 ×
    // 600. A zero dimension makes a ratio infinite or NaN, but newImage rejects that descriptor
    // before the scale is used.
    double scale = maxSize.width / width;
    if (std::isnan(scale) || maxSize.height / height < scale)
        scale = maxSize.height / height;
    auto image = newImage(descriptor);
    if (!image || !(scale < 1))
        return image;
    // The lower bound keeps very thin images from losing a dimension: 3000 × 1 scaled to a width
    // of 100 would round to a height of 0.
    const int w = static_cast<int>(std::max(1.0, std::round(width * scale)));
    const int h = static_cast<int>(std::max(1.0, std::round(height * scale)));
    QImage scaled = image->scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull()) {
        devlog::error(QStringLiteral("Rendered image not scaled because memory ran out"));
        return fail(Error::nightloom(Error::previewError,
                                     QStringLiteral("There is not enough memory for the image.")));
    }
    return scaled;
}

} // namespace nl
