#pragma once

// The masters of the benchmarks that calibrate a frame set of nl_skyframes: the mean of the
// frames of one kind, written with the FITS library itself as 32-bit floats, so that our side and
// the peer's start from the same files.

#include "FrameFiles.h"

#include <cstdint>
#include <fitsio.h>
#include <vector>

#include <QDir>
#include <QFile>
#include <QString>

namespace nl::bench {

// A 32-bit float FITS file of w x h values written with the FITS library.
inline bool writeFloatFITS(const QString& target, std::int64_t w, std::int64_t h, const float* values) {
    int status = 0;
    fitsfile* file = nullptr;
    const QByteArray native = QFile::encodeName(target);
    long axes[2] = {long(w), long(h)};
    long first[2] = {1, 1};
    ffdkinit(&file, native.constData(), &status);
    ffcrim(file, FLOAT_IMG, 2, axes, &status);
    ffppx(file, TFLOAT, first, LONGLONG(w * h), const_cast<float*>(values), &status);
    ffclos(file, &status);
    return status == 0;
}

// "<folder>/master_<kind>.fits".
inline QString masterPath(const QString& folder, const QString& kind) {
    return QDir(folder).filePath(QStringLiteral("master_%1.fits").arg(kind));
}

// Writes the mean of the folder's frames of the kind to its master path, once: an existing master
// is kept. False when there is no frame of the kind or one cannot be read.
inline bool makeMeanMaster(const QString& folder, const QString& kind) {
    const QString target = masterPath(folder, kind);
    if (QFile::exists(target))
        return true;
    std::vector<double> sum;
    std::int64_t w = 0, h = 0;
    int count = 0;
    for (int i = 1; QFile::exists(framePath(folder, kind, i)); ++i, ++count) {
        auto plane = readPlane(framePath(folder, kind, i));
        if (!plane)
            return false;
        w = std::int64_t(plane->width());
        h = std::int64_t(plane->height());
        sum.resize(std::size_t(w * h));
        PixelBuffer::ReadLock lock(*plane);
        for (std::int64_t y = 0; y < h; ++y) {
            const float* p = plane->data() + std::uint64_t(y) * plane->rowStride();
            for (std::int64_t x = 0; x < w; ++x)
                sum[std::size_t(y * w + x)] += p[x];
        }
    }
    if (count == 0)
        return false;
    std::vector<float> mean(sum.size());
    for (std::size_t k = 0; k < sum.size(); ++k)
        mean[k] = float(sum[k] / count);
    return writeFloatFITS(target, w, h, mean.data());
}

} // namespace nl::bench
