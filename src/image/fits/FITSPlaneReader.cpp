#include "image/fits/FITSPlaneReader.h"

#include "image/SampleValues.h"

#include <cmath>
#include <limits>
#include <vector>

namespace nl::fits {

std::optional<ImageHDU> findImageHDU(FITSFile& file, const QString& path, int& status) {
    int count = 0;
    if (!file.hduCount(path, count, status))
        return std::nullopt;
    for (int n = 1; n <= count; ++n) {
        if (!file.moveToHDU(n, path, status))
            return std::nullopt;
        int type = 0;
        if (ffghdt(file.get(), &type, &status) != 0)
            return std::nullopt;
        if (type != IMAGE_HDU)
            continue;
        ImageHDU hdu;
        LONGLONG axes[3] = {0, 0, 0};
        if (ffgiprll(file.get(), 3, &hdu.bitpix, &hdu.naxis, axes, &status) != 0)
            return std::nullopt;
        if (hdu.naxis != 2 && hdu.naxis != 3)
            continue;
        hdu.index = n;
        hdu.width = axes[0];
        hdu.height = axes[1];
        hdu.planes = hdu.naxis == 3 ? axes[2] : 1;
        return hdu;
    }
    return std::nullopt;
}

namespace {

void replaceNaN(float* samples, std::int64_t count) {
    const float noData = noDataSample();
    for (std::int64_t i = 0; i < count; ++i) {
        const float v = samples[i];
        samples[i] = v != v ? noData : v;
    }
}

// a × b, or nothing when it overflows or either is negative.
std::optional<std::int64_t> product(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result))
        return std::nullopt;
    return result;
}

} // namespace

bool hasDataInFile(FITSFile& file, const ImageHDU& hdu, std::int64_t fileSize) {
    const auto pixels = product(hdu.width, hdu.height);
    const auto samples = pixels ? product(*pixels, hdu.planes) : std::nullopt;
    if (!samples)
        return false;
    int status = 0;
    int compressed = fits_is_compressed_image(file.get(), &status);
    if (status != 0)
        return false;
    if (compressed) {
        // Tile-compressed data lives in a table heap whose descriptors were checked against the
        // heap before the library opened the file; its size is bounded by the sample limit.
        return true;
    }
    const auto bytes = product(*samples, std::abs(hdu.bitpix) / 8);
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (!bytes || ffghadll(file.get(), &headStart, &dataStart, &dataEnd, &status) != 0)
        return false;
    std::int64_t end = 0;
    return !__builtin_add_overflow(std::int64_t(dataStart), *bytes, &end) && end <= fileSize;
}

std::int64_t reductionFactor(std::int64_t width, std::int64_t height, std::int64_t planes,
                             const ReadLimits& limits) {
    const std::int64_t multiplier = planes == 1 ? limits.maxMonoFactor : 1;
    std::int64_t factor = 1;
    if (limits.maxWidth) {
        const std::int64_t limit = *limits.maxWidth * multiplier;
        if (limit > 0 && limit < width)
            factor = std::int64_t(std::ceil(float(width) / float(limit)));
    }
    if (limits.maxHeight) {
        const std::int64_t limit = *limits.maxHeight * multiplier;
        if (limit > 0 && limit < height)
            factor = std::max(factor, std::int64_t(std::ceil(float(height) / float(limit))));
    }
    return std::max<std::int64_t>(factor, 1);
}

std::shared_ptr<PixelBuffer> readPlane(FITSFile& file, const ImageHDU& hdu, std::int64_t plane,
                                       std::int64_t factor, bool isCFA, int& status) {
    const std::int64_t f = std::max<std::int64_t>(factor, 1);
    const std::int64_t w = hdu.width / f;
    const std::int64_t h = hdu.height / f;
    if (w <= 0 || h <= 0)
        return nullptr;
    auto buffer = std::make_shared<PixelBuffer>(std::uint64_t(w), std::uint64_t(h));
    PixelBuffer::WriteLock lock(*buffer);
    float* out = buffer->mutableData();
    if (!lock.ok() || !out)
        return nullptr;
    const std::int64_t stride = std::int64_t(buffer->rowStride());

    // Integer data: the library puts the no-data word in place of every BLANK sample (it checks
    // only when the header has BLANK). Float data is read unchecked, which is much faster, and its
    // NaNs replaced afterwards in one plain loop.
    const bool isFloat = hdu.bitpix < 0;
    float null = isFloat ? 0.0f : noDataSample();
    int anyNull = 0;
    // Reads `count` samples from (column, row) on, both counted from 1; float data in pieces
    // small enough that the NaN pass finds them still in the cache.
    const auto read = [&](std::int64_t column, std::int64_t row, std::int64_t count, float* into) {
        if (!isFloat) {
            LONGLONG first[3] = {column, row, plane};
            ffgpxvll(file.get(), TFLOAT, first, count, &null, into, &anyNull, &status);
            return;
        }
        constexpr std::int64_t piece = 1 << 15;
        const std::int64_t start = (row - 1) * hdu.width + (column - 1);
        for (std::int64_t done = 0; done < count && status == 0; done += piece) {
            const std::int64_t n = std::min(piece, count - done);
            LONGLONG first[3] = {(start + done) % hdu.width + 1, (start + done) / hdu.width + 1, plane};
            ffgpxvll(file.get(), TFLOAT, first, n, &null, into + done, &anyNull, &status);
            replaceNaN(into + done, n);
        }
    };
    if (f == 1) {
        if (stride == w) {
            read(1, 1, w * h, out);
            return buffer;
        }
        for (std::int64_t y = 0; y < h && status == 0; ++y)
            read(1, y + 1, w, out + y * stride);
        return buffer;
    }

    std::vector<float> row(std::size_t(w * f));
    for (std::int64_t r = 0; r < h && status == 0; ++r) {
        const std::int64_t source = isCFA && (r & 1) ? (r - 1) * f + 1 : r * f;
        read(1, source + 1, std::int64_t(row.size()), row.data());
        float* target = out + r * stride;
        if (isCFA) {
            for (std::int64_t c = 0; c < w; ++c)
                target[c] = row[std::size_t(c & 1 ? (c - 1) * f + 1 : c * f)];
        } else {
            for (std::int64_t c = 0; c < w; ++c)
                target[c] = row[std::size_t(c * f)];
        }
    }
    return buffer;
}

} // namespace nl::fits
